#include "pkg/tls/library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace hostagent::tls {

Error InitLibrary() {
  // The flags of the first call count; the static agent must not look for openssl.cnf, whose
  // directives could load modules built for another library.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return Error("tls: cannot initialise the library: " + TakeLibraryError("unknown error"));
  }
  return Error();
}

std::string TakeLibraryError(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // A failed system call (a file that cannot be opened) carries its errno as the reason.
  if (ERR_SYSTEM_ERROR(code)) return ErrnoText(static_cast<int>(ERR_GET_REASON(code)));
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace hostagent::tls
