// Content-Length framing of JSON-RPC messages over a connected socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/message.h"

namespace hostagent::rpc {

// Longest header line accepted (bytes up to and including its CR).
inline constexpr size_t kMaxHeaderLine = 8 * 1024;
// Largest body accepted.
inline constexpr uint64_t kMaxBody = 16 * 1024 * 1024;
// Most JSON values (scalars, arrays and objects) one body may hold. Together with kMaxBody this
// bounds what a peer can make the reader allocate for one message. The parsed tree costs 112
// bytes per value, up to three times that while an array doubles its storage, so a body at this
// cap holds at most about 170 MiB of tree (bench/json_memory measures it). A scan naming a
// million processes, more than any host runs, still fits.
inline constexpr size_t kMaxBodyValues = 1024 * 1024;

// What one stream accepts from its peer.
struct ReadLimits {
  uint64_t maxBody = kMaxBody;
  size_t maxValues = kMaxBodyValues;
};

// A message to write: a request or notification (method, optional params, id unless a
// notification) or a response (id and a result or an error).
struct OutgoingMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  RequestID id;
  std::string method;
  std::optional<json::Encodable> params;  // requests and notifications; nullopt: no member
  std::optional<json::Encodable> result;  // responses: exactly one of result and error
  std::optional<RPCError> error;
};

// The JSON body of a message, or the encoding error with nothing produced.
Result<std::string> EncodeMessage(const OutgoingMessage& msg);
// Classifies and decodes one JSON body into a request or a response.
Result<Message> DecodeMessage(std::string body, size_t maxValues = kMaxBodyValues);

class MessageStream {
 public:
  // Takes ownership of the connected socket `fd`; does no input or output.
  explicit MessageStream(int fd);
  ~MessageStream();  // closes the descriptor
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Encodes, frames and flushes one message under the write lock. Nothing is written when the
  // message cannot be encoded; after a failed socket write every later call fails with that error.
  Error WriteMessage(const OutgoingMessage& msg);
  // Reads the next framed message. One reader only; takes no lock.
  Result<Message> ReadMessage();
  // Replaces the limits on what ReadMessage accepts. Safe from any thread: a read takes both
  // limits once it has its message's headers. The agent keeps the defaults; the operator
  // console raises them while it waits for a scan result.
  void SetReadLimits(ReadLimits limits) {
    maxBody_.store(limits.maxBody);
    maxValues_.store(limits.maxValues);
  }
  // Shuts the socket down so blocked reads and writes fail; takes no lock. The descriptor
  // itself is closed when the stream is destroyed, so its number is never reused under a reader.
  Error Close();

 private:
  static constexpr size_t kBufferSize = 4096;

  // Refills the empty input buffer with at least one byte.
  Error Fill();
  // Reads one header line: every byte up to and including the next CR.
  Error ReadHeaderLine(std::string& line);
  Error ReadByte(char* out);
  Error ReadBody(size_t length, std::string& body);
  // Sends `head` then `tail` in as few socket writes as the socket allows.
  Error SendAll(std::string_view head, std::string_view tail);

  const int fd_;
  std::mutex writeMu_;
  std::string outBuf_;  // output buffer of kBufferSize bytes
  Error writeErr_;      // once set, every later write fails with it
  // The errno of a write that found the connection shut both ways (reset, or closed by the
  // peer), else 0. Requests still queued in the socket can never be answered then, so the next
  // read fails with it.
  std::atomic<int> peerGone_{0};
  char inBuf_[kBufferSize];
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  std::atomic<uint64_t> maxBody_{kMaxBody};
  std::atomic<size_t> maxValues_{kMaxBodyValues};
};

}  // namespace hostagent::rpc
