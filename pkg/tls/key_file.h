// Reading a private key file that only its owner may read.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::tls {

// Largest key file read.
inline constexpr size_t kMaxKeyFile = 64 * 1024;

// The contents of the key file at `path`, or an error when it cannot be read, is not a regular
// file, is larger than kMaxKeyFile, or grants any access to its group or to others ("client key
// /k.pem is accessible by group or others (mode 0640); it must be 0600 or stricter"). The mode
// is taken from the opened file, so it is the mode of the bytes read. `what` names the key in
// errors.
Result<std::string> ReadPrivateKeyFile(const std::string& path,
                                       std::string_view what = "client key");

}  // namespace hostagent::tls
