#include "procinfo/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "utils/fd/unique_fd.h"

namespace hostagent::procinfo {
namespace {

using fd::UniqueFd;

int OpenForRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// One read(2) retried on EINTR; returns the byte count or -1 with errno set.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

FileFailure TooLarge(size_t maxBytes) {
  return FileFailure{"read", "larger than " + std::to_string(maxBytes) + " bytes",
                     ErrorKind::kGeneric};
}

// Size of the first read of a whole file. Most files of a process (stat, status, statm) hold
// well under this; starting with a full chunk would zero, and fault in, 64 KiB per small read.
constexpr size_t kFirstRead = size_t{4} << 10;

// Reads up to limit bytes into out; sets more when the file holds at least one byte beyond.
Error ReadUpTo(const std::string& path, size_t limit, std::string& out, bool& more) {
  more = false;
  UniqueFd fd(OpenForRead(path));
  if (!fd.valid()) return ErrnoError("open " + path, errno);
  // Each read asks for twice as much as the last, up to one chunk.
  size_t step = kFirstRead;
  for (;;) {
    size_t have = out.size();
    // One spare byte beyond the limit tells a file of exactly limit bytes from a longer one.
    size_t want = std::min(step, limit + 1 - have);
    out.resize(have + want);
    ssize_t got = ReadSome(fd.get(), out.data() + have, want);
    if (got < 0) {
      int e = errno;
      out.resize(have);
      return ErrnoError("read " + path, e);
    }
    out.resize(have + static_cast<size_t>(got));
    if (got == 0) return Error();
    if (out.size() > limit) {
      out.resize(limit);
      more = true;
      return Error();
    }
    step = std::min(step * 2, kReadChunk);
  }
}

}  // namespace

Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes) {
  Result<std::string> r;
  bool more = false;
  r.err = ReadUpTo(path, maxBytes, r.value, more);
  if (r.err) {
    r.value.clear();
  } else if (more) {
    r.err = TooLarge(maxBytes).At(path);
  }
  return r;
}

Result<std::string> ReadFilePrefix(const std::string& path, size_t maxBytes) {
  Result<std::string> r;
  bool more = false;
  r.err = ReadUpTo(path, maxBytes, r.value, more);
  if (r.err) r.value.clear();
  return r;
}

Error FileFailure::At(std::string_view path) const {
  if (kind == ErrorKind::kNone) return Error();
  std::string msg = op;
  msg += ' ';
  msg.append(path);
  msg += ": ";
  msg += reason;
  return Error(std::move(msg), kind);
}

FileFailure ErrnoFailure(std::string op, int errnum) {
  return FileFailure{std::move(op), ErrnoText(errnum),
                     errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric};
}

Error ForEachLine(const std::string& path, size_t maxBytes,
                  const std::function<bool(std::string_view line)>& fn, size_t chunkSize) {
  return ReadLines(path, maxBytes, fn, chunkSize).At(path);
}

FileFailure ReadLines(const std::string& path, size_t maxBytes,
                      const std::function<bool(std::string_view line)>& fn, size_t chunkSize) {
  if (chunkSize == 0) chunkSize = kReadChunk;
  UniqueFd fd(OpenForRead(path));
  if (!fd.valid()) return ErrnoFailure("open", errno);

  std::vector<char> chunk(chunkSize);
  std::string carry;  // the start of a line that began in an earlier chunk
  size_t total = 0;
  for (;;) {
    // Never read beyond the cap plus one byte (which only proves the file is too large).
    size_t want = chunkSize;
    if (total <= maxBytes) want = std::min(want, maxBytes + 1 - total);
    ssize_t got = ReadSome(fd.get(), chunk.data(), want);
    if (got < 0) return ErrnoFailure("read", errno);
    if (got == 0) break;
    size_t n = static_cast<size_t>(got);
    bool over = false;
    if (total + n > maxBytes) {
      n = maxBytes - total;
      over = true;
    }
    total += n;

    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(data);
        break;
      }
      bool go;
      if (carry.empty()) {
        go = fn(data.substr(0, nl));
      } else {
        carry.append(data.substr(0, nl));
        go = fn(carry);
        carry.clear();
      }
      if (!go) return {};
      data.remove_prefix(nl + 1);
    }
    if (over) return TooLarge(maxBytes);
  }
  if (!carry.empty()) fn(carry);
  return {};
}

}  // namespace hostagent::procinfo
