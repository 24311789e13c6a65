#include "pkg/errors/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace hostagent {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text ? text : "unknown error");
  // Lower-case the first letter so texts read well after a colon.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error ErrnoError(std::string_view what, int errnum) {
  ErrorKind kind = errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric;
  std::string msg(what);
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg), kind);
}

}  // namespace hostagent
