// JSON text from a peer, read and written again through the one Writer: compact, every string
// escaped by the Writer's rules (control bytes, '<', '>', '&', U+2028/U+2029 escaped, invalid
// UTF-8 replaced), so nothing the peer chose byte by byte (line breaks between tokens, raw
// markup, broken sequences) passes through. It keeps no tree: memory is the output plus one
// entry per open container, whatever the number of values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/lexer.h"
#include "pkg/json/writer.h"

namespace hostagent::json {

// A member of an object's top level: its key (unescaped) and its value's span in the output.
struct MemberSpan {
  std::string key;
  size_t begin = 0;
  size_t end = 0;
};

struct TranscodeOptions {
  // The output may not pass this many bytes; reading stops with an error when it would.
  size_t maxOutput = static_cast<size_t>(-1);
  // When set and the value is an object, its top-level members in source order, duplicates
  // included, with spans relative to where the value begins in the output.
  std::vector<MemberSpan>* members = nullptr;
};

// Reads the value at the lexer's position (after optional white space) and writes it through
// `w`; with `w` null the value is checked and skipped, and nothing is kept. The lexer is left
// just after the value. Errors are the document parser's for the same text, or the output bound.
Error TranscodeValue(Lexer& lex, Writer* w, const TranscodeOptions& o = {});

// A whole text: one value with optional white space around it.
Result<std::string> Transcode(std::string_view text, const TranscodeOptions& o = {});

// The last member named `key` among `members`, or null.
const MemberSpan* FindMember(const std::vector<MemberSpan>& members, std::string_view key);

}  // namespace hostagent::json
