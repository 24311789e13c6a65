// The store's errors, as values with a kind the hub branches on: a file it must refuse (and never
// touch), or a disk it cannot write (it logs one line and keeps serving from memory).
#pragma once

#include <string>
#include <utility>

namespace hostagent::hostctl::store {

enum class FaultKind {
  kNone = 0,
  kNotOurs,      // the file is not an SQLite file, or another application's
  kNewerSchema,  // the file was written by a newer hostctl
  kCorrupt,      // the file is damaged
  kReadOnly,     // the directory or the file cannot be written
  kDiskFull,     // no space left
  kIo,           // any other failure of the file or the library
};

// The kind's short name, for tests and log lines: "not ours", "newer schema", ...
const char* FaultKindName(FaultKind k);

class Fault {
 public:
  Fault() = default;
  Fault(FaultKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  explicit operator bool() const { return kind_ != FaultKind::kNone; }
  bool ok() const { return kind_ == FaultKind::kNone; }
  FaultKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  FaultKind kind_ = FaultKind::kNone;
  std::string message_;
};

}  // namespace hostagent::hostctl::store
