// Percent escapes as URLs carry them: "%41" is 'A', with hexadecimal digits of either case.
#pragma once

#include <string>
#include <string_view>

namespace hostagent::text {

// How a '+' reads: as itself, or as a blank (a form-encoded query's convention).
enum class PlusSign { kAsIs, kBlank };

// Decodes the escapes of `in` into `out`, which it replaces: "%XX" becomes the byte of the two
// hexadecimal digits XX, and with PlusSign::kBlank a lone '+' becomes ' ' ("%2B" stays '+').
// Every other byte, NUL and bytes from 0x80 up included, is copied as it is. False at the first
// '%' that is not followed by two hexadecimal digits; `out` then holds what came before it,
// decoded.
bool PercentDecode(std::string_view in, std::string* out, PlusSign plus = PlusSign::kAsIs);

}  // namespace hostagent::text
