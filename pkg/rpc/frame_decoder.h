// Content-Length framing read from bytes as they arrive: a connection handled by an event loop
// feeds whatever its socket gave, and takes whole message bodies out. The rules are those of
// MessageStream (CR LF line ends, header lines of at most kMaxHeaderLine bytes, a decimal
// Content-Length above zero), plus a bound on the header lines of one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"

namespace hostagent::rpc {

// Most header lines one message may carry, the blank line that ends them included.
inline constexpr size_t kMaxHeaderLines = 32;

// An unsigned decimal of at most 32 bits (surrounding blanks ignored): the Content-Length value.
// Errors read "invalid Content-Length value "x"".
Result<uint64_t> ParseContentLength(std::string_view raw);

class FrameDecoder {
 public:
  // Largest body taken; may change between messages (a reply that was asked for may be larger).
  void SetMaxBody(uint64_t maxBody) { maxBody_ = maxBody; }
  uint64_t maxBody() const { return maxBody_; }

  // Appends the bytes a read gave.
  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // The next whole body, nullopt while more bytes are needed, or an error when the input breaks
  // the framing (the connection is then unusable: every later call fails the same way).
  Result<std::optional<std::string>> Next();

  // Bytes held: a message begun and not yet taken. Zero between messages.
  size_t Buffered() const { return buf_.size() - pos_; }
  // True once the header of a message has begun to arrive and until its body is taken.
  bool InMessage() const { return Buffered() > 0 || length_ != 0; }
  // The Content-Length of the message whose body is arriving, else 0.
  uint64_t AnnouncedBody() const { return length_; }
  // Gives back the memory of an empty buffer (an idle connection keeps none).
  void Trim();

 private:
  Error fail(std::string why, ErrorKind kind = ErrorKind::kGeneric);

  std::string buf_;
  size_t pos_ = 0;              // start of what has not been consumed
  size_t scanned_ = 0;          // header bytes after pos_ known to hold no complete line
  size_t lines_ = 0;            // header lines of the current message seen so far
  uint64_t length_ = 0;         // the current message's length once its header is complete
  uint64_t pendingLength_ = 0;  // the Content-Length read so far from the current header
  uint64_t maxBody_ = kMaxBody;
  Error err_;
};

}  // namespace hostagent::rpc
