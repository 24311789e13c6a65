/*
 * Checks the decoded query of a search and builds typed results from it, stopping at the first
 * error. DecodeSocketSearch works in two stages: it settles listening and timeout_ms while
 * collecting the filter values, then reads those into a SocketFilter, from which SocketListParams
 * writes the agent's params. DecodeHostPick needs one pass, as its values are only copied.
 */
#include "tools/hostctl/http/web_query.h"

#include <charconv>

#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/query/socket_filter.h"

namespace hostagent::hostctl::http {
namespace {

// T appears only in the return type, so callers have to name it.
template <class T>
Result<T> Bad(std::string text) {
  Result<T> out;
  out.err = Error(std::move(text));
  return out;
}

}  // namespace

Result<SocketSearch> DecodeSocketSearch(const Query& query) {
  // Each filter value is read as `hostctl sockets --KEY=VALUE` reads it (query/socket_filter.h),
  // and in the same order: the other parameters first, then the filter values as given, states
  // last.
  SocketFilter filter;
  // These point into `query`, which outlives the call and is not changed during it.
  std::vector<const std::pair<std::string, std::string>*> values;
  int64_t timeoutMs = kDefaultCallTimeoutMs;
  for (const auto& param : query) {
    const auto& [key, value] = param;
    if (key == "port" || key == "state" || key == "proto" || key == "pid") {
      values.push_back(&param);
    } else if (key == "listening") {
      // An empty value counts as yes, so a bare "listening" works as a switch.
      if (value == "1" || value == "true" || value.empty()) {
        filter.listening = true;
      } else if (value != "0" && value != "false") {
        return Bad<SocketSearch>("listening takes 1 or 0, not \"" + value + "\"");
      }
    } else if (key == "timeout_ms") {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that is no digit, so "100ms" parses as 100 and is
      // caught by the end check; ec catches an empty or overflowing value. 300000 is the largest
      // accepted.
      if (ec != std::errc() || end != value.data() + value.size() || v < 1 ||
          v > kMaxSearchTimeoutMs) {
        return Bad<SocketSearch>("timeout_ms takes a number of milliseconds from 1 to " +
                                 std::to_string(kMaxSearchTimeoutMs) + ", not \"" + value + "\"");
      }
      timeoutMs = v;
    } else {
      return Bad<SocketSearch>("unknown parameter \"" + key + "\"");
    }
  }
  // The first pass skips the states and the second takes only them, so with a bad state sent ahead
  // of a bad port, the port's error is the one reported.
  for (const bool states : {false, true}) {
    for (const auto* param : values) {
      const auto& [key, value] = *param;
      if ((key == "state") != states) continue;
      Error e;
      if (key == "port") {
        // The reader fills the new slot in place; if it fails, the whole filter is discarded by
        // the return below.
        e = ReadPort(value, &filter.ports.emplace_back());
      } else if (key == "pid") {
        e = ReadPID(value, &filter.pids.emplace_back());
      } else if (key == "proto") {
        e = ReadProto(value, &filter.protos.emplace_back());
      } else {
        e = ReadSocketState(value, &filter.states.emplace_back());
      }
      if (e) return Bad<SocketSearch>(e.message());
    }
  }
  Result<SocketSearch> out;
  out.value.params = SocketListParams(filter);
  out.value.timeoutMs = timeoutMs;
  return out;
}

Result<HostPick> DecodeHostPick(const Query& query) {
  Result<HostPick> out;
  for (const auto& [key, value] : query) {
    if (key == "id") {
      out.value.id = value;
    } else if (key == "address") {
      out.value.address = value;
    } else {
      return Bad<HostPick>("unknown parameter \"" + key + "\"");
    }
  }
  // Catches both a missing id and an empty one.
  if (out.value.id.empty()) return Bad<HostPick>("id is required");
  return out;
}

}  // namespace hostagent::hostctl::http
