// The framing reader fed an arbitrary byte stream: ReadMessage is called until it fails, as the
// connection's read task does. The stream is a socketpair whose far end is written whole and
// then shut, so every read ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "pkg/rpc/stream.h"

namespace {

constexpr size_t kMaxInput = 128 * 1024;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  int buf = static_cast<int>(kMaxInput * 2);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  FUZZ_CHECK(WriteAll(sv[1], data, size), "socketpair too small for %zu bytes", size);
  ::close(sv[1]);

  hostagent::rpc::MessageStream stream(sv[0]);
  // Every message consumes at least one framing byte, so the loop is bounded by the input.
  for (size_t i = 0; i <= size; ++i) {
    hostagent::Result<hostagent::rpc::Message> m = stream.ReadMessage();
    if (!m.ok()) {
      FUZZ_CHECK(!m.err.message().empty());
      return 0;
    }
    if (auto* req = std::get_if<hostagent::rpc::RPCRequest>(&m.value)) {
      FUZZ_CHECK(!req->params || !req->params->empty());
    }
  }
  FUZZ_CHECK(false, "more messages than input bytes");
  return 0;
}
