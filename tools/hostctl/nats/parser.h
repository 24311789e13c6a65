// Reading what a NATS server sends: its control lines and the message bodies behind MSG and
// HMSG, fed in whatever pieces the socket gives. Every size comes from the peer and is checked
// against the limits before a byte is kept for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::nats {

// Longest control line taken: an INFO that lists a cluster's other servers runs to a few KiB.
inline constexpr size_t kMaxControlLine = 64 * 1024;

enum class OpKind { kInfo, kMsg, kPing, kPong, kOk, kErr };

struct Op {
  OpKind kind = OpKind::kOk;
  std::string text;     // kInfo: the JSON object; kErr: the reason, its quotes taken off
  std::string subject;  // kMsg
  std::string reply;    // kMsg: empty when the sender wants no answer
  uint64_t sid = 0;     // kMsg
  std::string headers;  // kMsg sent as HMSG: the header block, "NATS/1.0\r\n...\r\n\r\n"
  std::string payload;  // kMsg
};

class Parser {
 public:
  // Bodies larger than `maxPayload` (headers and payload together) are refused.
  explicit Parser(size_t maxPayload, size_t maxLine = kMaxControlLine)
      : maxPayload_(maxPayload), maxLine_(maxLine) {}

  // The server's own limit, once its INFO has told it.
  void SetMaxPayload(size_t n) { maxPayload_ = n; }
  size_t MaxPayload() const { return maxPayload_; }

  // Takes the next bytes of the stream and appends each operation they complete to `out`.
  // An error ("protocol: ...") means the stream is not the protocol or breaks a limit;
  // the connection must then be dropped, and later calls repeat the error.
  Error Feed(std::string_view data, std::vector<Op>* out);

  // Forgets everything read, for a new connection.
  void Reset();

 private:
  Error ParseLine(std::string_view line, std::vector<Op>* out);
  Error Fail(std::string why);

  size_t maxPayload_;
  size_t maxLine_;
  std::string line_;     // the control line read so far
  bool inBody_ = false;  // reading the body of pending_
  size_t headerLen_ = 0;
  size_t bodyLen_ = 0;  // headers and payload, without the CRLF after them
  std::string body_;    // the body read so far, and then its CRLF
  Op pending_;
  Error err_;
};

}  // namespace hostagent::nats
