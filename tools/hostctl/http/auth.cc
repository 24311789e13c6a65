/*
 * Holds the checks that guard the web console: where its token comes from, whether a request
 * carries it, and whether a listener may do without it. ReadTokenFile opens the file, has
 * CheckTokenFileMode judge the open descriptor's owner and mode, and only then reads and trims the
 * token that BearerMatches compares with a header. CheckExposure takes plain answers, such as the
 * one IsLoopback gives, and no function here keeps state between calls.
 */
#include "tools/hostctl/http/auth.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/fd/unique_fd.h"

namespace hostagent::hostctl::http {
namespace {

constexpr size_t kMaxTokenFile = 4096;
constexpr size_t kMinToken = 16;

std::string Octal(mode_t mode) {
  char buf[16];
  // The mask drops the file type bits, so a regular file's 0100644 prints as "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Error CheckTokenFileMode(const std::string& path, mode_t mode, uid_t owner, uid_t self) {
  if (owner != self) {
    return Error("token file " + path + " belongs to uid " + std::to_string(owner) +
                 ", not to this user (uid " + std::to_string(self) + ")");
  }
  // Only the bits of group and others count: 0640 & 077 leaves 040 and is refused, while 0600 and
  // 0400 leave 0 and pass.
  if ((mode & 077) != 0) {
    return Error("token file " + path + " is accessible by group or others (mode " + Octal(mode) +
                 "); make it 0600");
  }
  return Error();
}

Result<std::string> ReadTokenFile(const std::string& path) {
  Result<std::string> out;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting for a writer when the path is a FIFO, which the regular file test then turns
  // down.
  fd::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    out.err = Error("token file " + path + ": " + ErrnoText(errno));
    return out;
  }
  struct stat st {};
  // The descriptor is examined, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) {
    out.err = Error("token file " + path + ": " + ErrnoText(errno));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = Error("token file " + path + " is not a regular file");
    return out;
  }
  if (Error e = CheckTokenFileMode(path, st.st_mode, st.st_uid, geteuid())) {
    out.err = e;
    return out;
  }
  // One byte above the limit tells a file of exactly 4096 bytes, which passes, from a longer one,
  // which fills the buffer.
  char buf[kMaxTokenFile + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = Error("token file " + path + ": " + ErrnoText(errno));
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxTokenFile) {
    out.err = Error("token file " + path + " is over " + std::to_string(kMaxTokenFile) + " bytes");
    return out;
  }
  std::string_view text(buf, got);
  // Without a newline find gives npos, and substr then keeps the whole text.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  for (char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as positive ones above 0x7f.
    if (c <= 0x20 || c >= 0x7f) {
      out.err = Error("token file " + path +
                      ": the token holds a blank or a byte that is not "
                      "printable ASCII");
      return out;
    }
  }
  if (text.size() < kMinToken) {
    out.err = Error("token file " + path + ": the token is shorter than " +
                    std::to_string(kMinToken) + " characters");
    return out;
  }
  out.value = std::string(text);
  return out;
}

bool BearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // An empty token matches nothing; otherwise a bare "Bearer " would pass.
  if (token.empty() || header.size() < kScheme.size()) return false;
  // The scheme's name is not secret and matches in any letter case.
  for (size_t i = 0; i < kScheme.size(); i++) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char k = kScheme[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    if (c != k) return false;
  }
  std::string_view given = header.substr(kScheme.size());
  // Every byte of the token is compared whatever the given text's length, so the time tells
  // neither how much of it matched nor the token's length.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); i++) {
    // Past the end of the given text 0 stands in, and the differing length has already made diff
    // nonzero.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

bool IsLoopback(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // A mapped address carries its IPv4 octets in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

Error CheckExposure(bool loopback, bool token, bool clientCertificates, std::string_view where) {
  if (loopback || token || clientCertificates) return Error();
  return Error("--http " + std::string(where) +
               " is not a loopback address: give --http-token FILE, or --tls-cert, --tls-key "
               "and --tls-client-ca so that browsers show a client certificate");
}

}  // namespace hostagent::hostctl::http
