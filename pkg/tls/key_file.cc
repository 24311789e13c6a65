/*
 * Reads a private key file into memory through one descriptor: open, check type, mode and size
 * with fstat, then read to the end. A failure at any stage becomes the error, and the value
 * returned with it is empty.
 */
#include "pkg/tls/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace hostagent::tls {

Result<std::string> ReadPrivateKeyFile(const std::string& path, std::string_view name) {
  const std::string what = std::string(name) + " " + path;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the file type check below is
  // reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, ErrnoError(what, errno)};
  Result<std::string> r;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    r.err = ErrnoError(what, errno);
  } else if (!S_ISREG(st.st_mode)) {
    // Mode 0640 masked with 077 leaves 040 and is refused; 0600 and 0400 leave 0 and pass.
    r.err = Error(what + " is not a regular file");
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    r.err = Error(what + " is accessible by group or others (mode " + mode +
                  "); it must be 0600 or stricter");
  } else if (st.st_size > static_cast<off_t>(kMaxKeyFile)) {
    r.err = Error(what + " is larger than " + std::to_string(kMaxKeyFile) + " bytes");
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.err = ErrnoError(what, errno);
        break;
      }
      if (n == 0) break;
      r.value.append(buf, static_cast<size_t>(n));
      // Checked again because the file can grow after fstat; exactly 65536 bytes still passes.
      if (r.value.size() > kMaxKeyFile) {
        r.err = Error(what + " is larger than " + std::to_string(kMaxKeyFile) + " bytes");
        break;
      }
    }
  }
  ::close(fd);
  if (!r.ok()) r.value.clear();
  return r;
}

}  // namespace hostagent::tls
