// An established TLS session over a connected non-blocking socket, as the byte stream under
// the message framing. The library's session object takes one call at a time, so every call
// runs under a lock that is held only while the call runs: waiting for the socket happens
// outside it, and one reader and one writer can each block without holding up the other.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/rpc/transport/transport.h"

namespace hostagent::tls {

// The send timeout set on socket `fd` in milliseconds, or -1 when none is set.
int SendTimeoutMillis(int fd);

class Session final : public rpc::Transport {
 public:
  // Takes ownership of `ssl`, whose handshake is done, and of the socket `fd` under it.
  // Records are read ahead: the library takes what the socket holds in one read, rather than a
  // record's header and then its body.
  // A send timeout set on the socket (SO_SNDTIMEO) bounds each wait of a write, as it bounds a
  // blocking send on the plain socket.
  Session(SSL* ssl, int fd) : ssl_(ssl), fd_(fd), sendTimeoutMillis_(SendTimeoutMillis(fd)) {
    SSL_set_read_ahead(ssl_, 1);
  }
  ~Session() override;  // frees the session, then closes the descriptor
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  // `head` goes out in one record with the start of `tail` (a whole small message is one record
  // and one send), the rest of `tail` after it.
  Error Write(std::string_view head, std::string_view tail) override;
  Error Gone() const override;
  // Sends the closing alert when no write is under way, then shuts the socket down.
  Error Shutdown() override;

 private:
  // One SSL_read_ex or SSL_write_ex of at most `n` bytes at `buf`, under the session's lock:
  // the bytes moved, the library's error code and errno after the call.
  struct Step {
    size_t done = 0;
    int code = SSL_ERROR_NONE;
    int sysErr = 0;
  };
  Step Transfer(bool write, char* buf, size_t n);
  Error WriteAll(std::string_view data);
  // Records `err` as the end of the session and returns it.
  Error Broken(Error err);

  SSL* const ssl_;
  const int fd_;
  const int sendTimeoutMillis_;  // -1: none
  std::mutex sslMu_;             // held for each library call on ssl_, never while waiting
  bool writePending_ = false;    // a record is half sent; guarded by sslMu_
  std::atomic<bool> shut_{false};
  std::string firstRecord_;  // the writer's: head and the start of tail
  mutable std::mutex goneMu_;
  std::string gone_;  // the error of a write that broke the session, else empty
};

// Waits for the socket to be readable (`forWrite` false) or writable; -1 waits for ever.
// False when the wait timed out.
bool WaitSocket(int fd, bool forWrite, int timeoutMillis);

}  // namespace hostagent::tls
