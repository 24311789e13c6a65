// Errors as values: an error text plus a kind that callers may branch on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace hostagent {

// Kinds that some caller branches on; everything else is Generic.
enum class ErrorKind {
  kNone = 0,
  kGeneric,
  kEndOfStream,       // the peer closed the stream (also mid-message)
  kUnexpectedEnd,     // a JSON text ended inside a value
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kConnClosed,        // the RPC connection is closed
  kNotExist,          // a file or directory does not exist
  kUnsupportedValue,  // JSON cannot encode the value (NaN, +Inf, -Inf)
  kTooLarge,          // a text is over the bound its reader was given
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : kind_(kind == ErrorKind::kNone ? ErrorKind::kGeneric : kind),
        message_(std::move(message)) {}

  // True when this holds an error.
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

  // A new error whose text is prefix + this error's text, same kind.
  Error Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    return Error(std::string(prefix) + message_, kind_);
  }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
};

// An error from errno, as "<what>: <strerror(errnum)>".
Error ErrnoError(std::string_view what, int errnum);
// The system's text for errnum, e.g. "no such file or directory".
std::string ErrnoText(int errnum);

// A value with the error beside it. On failure `value` still holds the defined fallback value.
template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace hostagent
