// The byte stream under the message framing: a connected socket, or an encrypted session over
// one. The stream owns the descriptor and closes it when it is destroyed, never before, so the
// number cannot be reused under a reader that still holds the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "pkg/errors/error.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::rpc {

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at least one byte and at most `n` into `buf`: the count, or an error (kind
  // kEndOfStream once the peer has ended the stream). One reader at a time.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes `head` then `tail`, whole. One writer at a time; may run beside a reader.
  virtual Error Write(std::string_view head, std::string_view tail) = 0;
  // An error once a write has found the peer gone for good, so that nothing still queued for
  // reading could be answered; no error otherwise. Safe beside a writer.
  virtual Error Gone() const = 0;
  // Makes blocked and later reads and writes fail at once. Safe from any thread beside a reader
  // and a writer; keeps the descriptor open.
  virtual Error Shutdown() = 0;
};

// A plain connected socket.
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}

  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view head, std::string_view tail) override;
  Error Gone() const override;
  Error Shutdown() override;

 private:
  const fd::UniqueFd fd_;
  // The errno of a write that found the connection shut both ways (reset, or closed by the
  // peer), else 0.
  std::atomic<int> peerGone_{0};
};

}  // namespace hostagent::rpc
