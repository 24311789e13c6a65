// Bounded readers for files of the process file system. Nothing read from there is trusted to
// be small: every read stops at a caller-given cap, and large tables are read in fixed chunks so
// that at most one line plus one chunk is held in memory at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::procinfo {

// Cap for one socket table or any other table that grows with the host: 256 MiB.
inline constexpr size_t kTableMax = size_t{256} << 20;
// Size of one read when going through a file line by line: 64 KiB.
inline constexpr size_t kReadChunk = size_t{64} << 10;

// The whole file, if it holds at most maxBytes bytes. Errors: "open <path>: <reason>" (kind
// kNotExist when the file does not exist), "read <path>: <reason>", or
// "read <path>: larger than <maxBytes> bytes" (the value then holds the first maxBytes bytes).
Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes);

// The first maxBytes bytes of the file (or all of it when shorter); a longer file is not an
// error. Same open/read errors as ReadFileBounded.
Result<std::string> ReadFilePrefix(const std::string& path, size_t maxBytes);

// A failed read of a file, held apart from the file's path so that one failure can be reported
// for whichever path names the file: At(path) gives "<op> <path>: <reason>".
struct FileFailure {
  std::string op;      // "open" or "read"
  std::string reason;  // the system's text, or "larger than <maxBytes> bytes"
  ErrorKind kind = ErrorKind::kNone;

  explicit operator bool() const { return kind != ErrorKind::kNone; }
  bool Is(ErrorKind k) const { return kind == k; }
  // No error when nothing failed.
  Error At(std::string_view path) const;
};

// The failure of <op> from errno (kind kNotExist for ENOENT).
FileFailure ErrnoFailure(std::string op, int errnum);

// Calls fn with each line of the file, in order, without its '\n' (a last line without '\n' is
// passed too; a '\r' is kept). fn returns false to stop early, which is not an error. Reads
// chunkSize bytes at a time (0 means kReadChunk). Reading more than maxBytes in total stops
// with "read <path>: larger than <maxBytes> bytes" after the lines within the cap were passed.
// The view passed to fn is valid only during the call.
Error ForEachLine(const std::string& path, size_t maxBytes,
                  const std::function<bool(std::string_view line)>& fn, size_t chunkSize = 0);
// ForEachLine with the failure kept apart from the path.
FileFailure ReadLines(const std::string& path, size_t maxBytes,
                      const std::function<bool(std::string_view line)>& fn, size_t chunkSize = 0);

}  // namespace hostagent::procinfo
