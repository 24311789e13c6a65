#include "tools/hostctl/serve_client.h"

#include <sys/socket.h>

#include <algorithm>

#include "pkg/rpc/caller.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/link/session.h"
#include "utils/fd/socket_timeout.h"

namespace hostagent::hostctl {
namespace {

// What the client accepts from the serve in one message: an agent's scan answer, as large as
// the one-shot console takes it, with room for the serve's wrapping.
constexpr rpc::ReadLimits kFromServe{kScanReplyLimits.maxBody + 64 * 1024,
                                     kScanReplyLimits.maxValues + 1024};

}  // namespace

ServeClient::ServeClient(int fd, Interrupt& interrupt)
    : fd_(fd), interrupt_(interrupt), stream_(fd) {
  stream_.SetReadLimits(kFromServe);
  interrupt_.SetWaker([this] { stream_.Close(); });
}

ServeClient::~ServeClient() {
  interrupt_.ClearWaker();
}

void ServeClient::Send(std::string_view method, std::optional<json::Encodable> params) {
  rpc::OutgoingMessage req =
      rpc::MakeRequest(rpc::RequestID::Number(1), std::string(method), std::move(params));
  if (Error e = stream_.WriteMessage(req)) sendErr_ = e.Wrap("cannot reach the serve: ");
}

Result<rpc::Message> ServeClient::Next(std::optional<std::chrono::milliseconds> wait) {
  // Zero waits for ever; a wait below a millisecond would be that too.
  fd::SetReceiveTimeout(
      fd_, wait ? std::max(*wait, std::chrono::milliseconds(1)) : std::chrono::milliseconds(0));
  const auto start = std::chrono::steady_clock::now();
  Result<rpc::Message> m = stream_.ReadMessage();
  if (m.ok()) return m;
  const bool waitedOut = wait && !m.err.Is(ErrorKind::kEndOfStream) &&
                         std::chrono::steady_clock::now() - start >= *wait;
  if (interrupt_.Raised()) {
    m.err = Error("interrupted", ErrorKind::kCanceled);
  } else if (!sendErr_.ok()) {
    m.err = sendErr_;
  } else if (waitedOut) {
    m.err = Error("the serve sent nothing for " + timeutil::FormatDuration(*wait));
  } else {
    m.err = m.err.Wrap("the serve's connection ended: ");
  }
  return m;
}

}  // namespace hostagent::hostctl
