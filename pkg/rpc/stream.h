// Content-Length framing of JSON-RPC messages over a connected byte stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/codec.h"
#include "pkg/rpc/transport/transport.h"

namespace hostagent::rpc {

// Longest header line accepted (bytes up to and including its CR).
inline constexpr size_t kMaxHeaderLine = 8 * 1024;
// Largest body accepted.
inline constexpr uint64_t kMaxBody = 16 * 1024 * 1024;

// What one stream accepts from its peer.
struct ReadLimits {
  uint64_t maxBody = kMaxBody;
  size_t maxValues = kMaxBodyValues;
};

class MessageStream {
 public:
  // Takes ownership of the connected socket `fd`; does no input or output.
  explicit MessageStream(int fd);
  // Takes ownership of the byte stream, an encrypted session for example.
  explicit MessageStream(std::unique_ptr<Transport> transport);
  ~MessageStream();  // releases the transport, which closes the descriptor
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Encodes, frames and flushes one message under the write lock. Nothing is written when the
  // message cannot be encoded; after a failed socket write every later call fails with that error.
  Error WriteMessage(const OutgoingMessage& msg);
  // Frames and flushes one body already encoded (EncodeMessage), under the write lock.
  Error WriteBody(std::string_view body);
  // Reads the next framed message. One reader only; takes no lock.
  Result<Message> ReadMessage();
  // Replaces the limits on what ReadMessage accepts. Safe from any thread: a read takes both
  // limits once it has its message's headers. The agent keeps the defaults; the operator
  // console raises them while it waits for a scan result.
  void SetReadLimits(ReadLimits limits) {
    maxBody_.store(limits.maxBody);
    maxValues_.store(limits.maxValues);
  }
  // Shuts the transport down so blocked reads and writes fail; takes no lock. The descriptor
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

  // Requests still queued once a write has found the peer gone can never be answered, so the
  // next read fails then (Transport::Gone).
  const std::unique_ptr<Transport> transport_;
  std::mutex writeMu_;
  std::string outBuf_;  // output buffer of kBufferSize bytes
  Error writeErr_;      // once set, every later write fails with it
  char inBuf_[kBufferSize];
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  std::atomic<uint64_t> maxBody_{kMaxBody};
  std::atomic<size_t> maxValues_{kMaxBodyValues};
};

}  // namespace hostagent::rpc
