// The query parameters of the web console's searches, read with the console's own checks (the
// same words, ranges and error texts as `hostctl sockets` and `--agent`) and written again as
// the params an agent is sent. No text of a query reaches an agent as it came.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tools/hostctl/http/route.h"

namespace hostagent::hostctl::http {

// The longest wait for answers a search may ask for with timeout_ms.
inline constexpr int64_t kMaxSearchTimeoutMs = 5 * 60 * 1000;

struct SocketSearch {
  std::string params;  // "socket.list" params, JSON text
  int64_t timeoutMs = 0;
};

// port, state, proto and pid (each repeatable), listening (1, true or 0, false) and
// timeout_ms; any other parameter is an error.
Result<SocketSearch> DecodeSocketSearch(const Query& query);

struct HostPick {
  std::string id;       // required
  std::string address;  // optional: which of several links of the id
};

// id (required) and address; any other parameter is an error.
Result<HostPick> DecodeHostPick(const Query& query);

}  // namespace hostagent::hostctl::http
