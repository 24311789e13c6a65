#include "tools/hostctl/http/web_query.h"

#include <charconv>

#include "tools/hostctl/commands.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl::http {
namespace {

template <class T>
Result<T> Bad(std::string text) {
  Result<T> out;
  out.err = Error(std::move(text));
  return out;
}

}  // namespace

Result<SocketSearch> DecodeSocketSearch(const Query& query) {
  // The filter goes through the console's own command line reader: each value is one option's
  // value (after "="), so no value can stand for another option.
  std::vector<std::string> args{"sockets"};
  int64_t timeoutMs = kDefaultCallTimeoutMs;
  for (const auto& [key, value] : query) {
    if (key == "port" || key == "state" || key == "proto" || key == "pid") {
      args.push_back("--" + key + "=" + value);
    } else if (key == "listening") {
      if (value == "1" || value == "true" || value.empty()) {
        args.push_back("--listening");
      } else if (value != "0" && value != "false") {
        return Bad<SocketSearch>("listening takes 1 or 0, not \"" + value + "\"");
      }
    } else if (key == "timeout_ms") {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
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
  ParseOutcome parsed = ParseArgs(args);
  if (parsed.action != ParseOutcome::Action::kRun) {
    // The console's words name its options ("--port needs ..."); here they are parameters.
    std::string_view why = parsed.error;
    if (why.substr(0, 2) == "--") why.remove_prefix(2);
    return Bad<SocketSearch>(std::string(why));
  }
  const CommandDef* def = FindCommand(Command::kSockets);
  auto params = def->params(parsed.options);
  if (!params.ok() || !params.value) return Bad<SocketSearch>("cannot write the filter");
  Result<SocketSearch> out;
  out.value.params = std::move(*params.value);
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
  if (out.value.id.empty()) return Bad<HostPick>("id is required");
  return out;
}

}  // namespace hostagent::hostctl::http
