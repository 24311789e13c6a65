// Who may use the web console: a bearer token read from a file only its owner can read, compared
// in constant time, and the rule that a listener off loopback needs a token or client
// certificates.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl::http {

// A token file's owner and mode: the file must belong to `self` and be readable by its owner
// alone (mode 0600 or stricter). The error names the file and its mode.
Error CheckTokenFileMode(const std::string& path, mode_t mode, uid_t owner, uid_t self);

// Reads the token from `path`: a regular file passing CheckTokenFileMode for this process's
// user, of at most 4 KiB, its first line without surrounding blanks, 16 bytes or longer,
// printable ASCII.
Result<std::string> ReadTokenFile(const std::string& path);

// Whether an Authorization header's value is "Bearer <token>" with this token. The time taken
// does not depend on how much of the token matches.
bool BearerMatches(std::string_view header, std::string_view token);

// Whether a bound socket address is a loopback one (127.0.0.0/8, ::1, or ::ffff:127.x.x.x).
bool IsLoopback(const sockaddr* sa, socklen_t len);

// Whether the web listener may serve: on loopback always; off loopback only with a token or
// with TLS that requires client certificates. `where` names the address for the error.
Error CheckExposure(bool loopback, bool token, bool clientCertificates, std::string_view where);

}  // namespace hostagent::hostctl::http
