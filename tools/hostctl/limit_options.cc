/*
 * Drives the parsing, checking and display of the hub's limits from one table, kLimits. SetLimit
 * finds the option's row, parses the text as the row's kind requires and stores the number through
 * the row's setter; LimitUsage goes the other way, reading each default through the getter and
 * formatting it by the same kind. CheckLimits compares limits with each other, so it belongs after
 * the last SetLimit, when the order in which options were given no longer matters. The table is
 * constant and the values live in the caller's HubLimits.
 */
#include "tools/hostctl/limit_options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tools/hostctl/option_values.h"
#include "tools/hostctl/show/age.h"

namespace hostagent::hostctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The smallest input a connection may buffer: an agent's first answers must fit.
constexpr uint64_t kMinInput = 4 * 1024;
// The largest count any of them takes.
constexpr uint64_t kMaxCount = 100'000'000;

// The kind fixes three things together: the parser SetLimit uses, the unit of the number that
// passes through get and set, and the way ShowValue prints it. A row whose lambdas use another
// unit than its kind would store a wrong time without any error.
enum class Kind { kCount, kSize, kMillis, kSeconds };

// One option: its name, what it sets and how it reads and shows that field.
struct LimitOption {
  std::string_view name;
  Kind kind;
  std::string_view meaning;
  uint64_t (*get)(const HubLimits&);  // counts and sizes: the value; times: ms or s
  // Stores the number as it comes; the range and unit checks are done in SetLimit before this is
  // called.
  void (*set)(HubLimits&, uint64_t);
};

// The order here is the order of the usage text and of LimitOptionNames. Names are written without
// dashes and must be unique, since Find stops at the first match. A new limit needs only a row
// here to be parsed, listed and shown; a rule that ties it to another limit goes in CheckLimits.
const LimitOption kLimits[] = {
    {"max-conns", Kind::kCount, "connections held at once",
     [](const HubLimits& l) -> uint64_t { return l.maxConnections; },
     [](HubLimits& l, uint64_t v) { l.maxConnections = v; }},
    {"max-unproven", Kind::kCount, "per address, connections yet to answer",
     [](const HubLimits& l) -> uint64_t { return l.maxUnprovenPerAddress; },
     [](HubLimits& l, uint64_t v) { l.maxUnprovenPerAddress = v; }},
    {"max-queued", Kind::kCount, "per address, waiting past --max-unproven",
     [](const HubLimits& l) -> uint64_t { return l.maxQueuedPerAddress; },
     [](HubLimits& l, uint64_t v) { l.maxQueuedPerAddress = v; }},
    {"queue-timeout", Kind::kMillis, "a connection waiting its turn: closed",
     [](const HubLimits& l) -> uint64_t { return l.queueTimeout.count(); },
     [](HubLimits& l, uint64_t v) { l.queueTimeout = milliseconds(v); }},
    {"hello-timeout", Kind::kMillis, "accept to agent held, TLS included",
     [](const HubLimits& l) -> uint64_t { return l.helloTimeout.count(); },
     [](HubLimits& l, uint64_t v) { l.helloTimeout = milliseconds(v); }},
    {"message-timeout", Kind::kMillis, "a begun message must be whole within it",
     [](const HubLimits& l) -> uint64_t { return l.messageTimeout.count(); },
     [](HubLimits& l, uint64_t v) { l.messageTimeout = milliseconds(v); }},
    {"max-input", Kind::kSize, "input buffered per connection",
     [](const HubLimits& l) -> uint64_t { return l.maxInput; },
     [](HubLimits& l, uint64_t v) { l.maxInput = v; }},
    {"max-input-total", Kind::kSize, "input buffered for all connections",
     [](const HubLimits& l) -> uint64_t { return l.maxInputTotal; },
     [](HubLimits& l, uint64_t v) { l.maxInputTotal = v; }},
    {"max-reply", Kind::kSize, "one scan or socket answer; over: refused",
     [](const HubLimits& l) -> uint64_t { return l.maxReply; },
     [](HubLimits& l, uint64_t v) { l.maxReply = v; }},
    {"max-replies-total", Kind::kSize, "large answers being decoded at once",
     [](const HubLimits& l) -> uint64_t { return l.maxRepliesTotal; },
     [](HubLimits& l, uint64_t v) { l.maxRepliesTotal = v; }},
    {"notify-rate", Kind::kSize, "per agent, notification bytes a second",
     [](const HubLimits& l) -> uint64_t { return l.notifyRate; },
     [](HubLimits& l, uint64_t v) { l.notifyRate = v; }},
    {"max-control", Kind::kCount, "control clients at once; one more: busy",
     [](const HubLimits& l) -> uint64_t { return l.maxControlClients; },
     [](HubLimits& l, uint64_t v) { l.maxControlClients = v; }},
    {"stale-after", Kind::kSeconds, "silence before an agent is stale",
     [](const HubLimits& l) -> uint64_t { return static_cast<uint64_t>(l.staleAfter.count()); },
     [](HubLimits& l, uint64_t v) { l.staleAfter = seconds(v); }},
    {"keep-lost", Kind::kSeconds, "how long a lost agent stays listed",
     [](const HubLimits& l) -> uint64_t { return static_cast<uint64_t>(l.keepLost.count()); },
     [](HubLimits& l, uint64_t v) { l.keepLost = seconds(v); }},
    {"watch-backlog", Kind::kSize, "held per watcher; newer events are dropped",
     [](const HubLimits& l) -> uint64_t { return l.watchBacklogBytes; },
     [](HubLimits& l, uint64_t v) { l.watchBacklogBytes = v; }},
    {"control-stall", Kind::kMillis, "a control client's write stalls: dropped",
     [](const HubLimits& l) -> uint64_t { return l.controlSendStall.count(); },
     [](HubLimits& l, uint64_t v) { l.controlSendStall = milliseconds(v); }},
    {"max-lost", Kind::kCount, "lost agents listed; past it the oldest go",
     [](const HubLimits& l) -> uint64_t { return l.maxLost; },
     [](HubLimits& l, uint64_t v) { l.maxLost = v; }},
    {"brief-link", Kind::kSeconds, "unverified and held less: a brief lost row",
     [](const HubLimits& l) -> uint64_t { return static_cast<uint64_t>(l.briefLink.count()); },
     [](HubLimits& l, uint64_t v) { l.briefLink = seconds(v); }},
    {"max-lost-brief", Kind::kCount, "brief lost rows, every address together",
     [](const HubLimits& l) -> uint64_t { return l.maxLostBrief; },
     [](HubLimits& l, uint64_t v) { l.maxLostBrief = v; }},
    {"max-lost-per-addr", Kind::kCount, "brief lost rows from one address",
     [](const HubLimits& l) -> uint64_t { return l.maxLostPerAddress; },
     [](HubLimits& l, uint64_t v) { l.maxLostPerAddress = v; }},
    {"http-max-conns", Kind::kCount, "web connections at once",
     [](const HubLimits& l) -> uint64_t { return l.maxWebConnections; },
     [](HubLimits& l, uint64_t v) { l.maxWebConnections = v; }},
    {"http-max-searches", Kind::kCount, "web searches and host views at once",
     [](const HubLimits& l) -> uint64_t { return l.maxWebSearches; },
     [](HubLimits& l, uint64_t v) { l.maxWebSearches = v; }},
    {"http-head-timeout", Kind::kMillis, "a begun request head must be whole in it",
     [](const HubLimits& l) -> uint64_t { return l.webHeadTimeout.count(); },
     [](HubLimits& l, uint64_t v) { l.webHeadTimeout = milliseconds(v); }},
    {"http-idle-timeout", Kind::kMillis, "a web connection with no request is closed",
     [](const HubLimits& l) -> uint64_t { return l.webIdleTimeout.count(); },
     [](HubLimits& l, uint64_t v) { l.webIdleTimeout = milliseconds(v); }},
    {"http-rate", Kind::kCount, "web requests a second per address, 2x bursts",
     [](const HubLimits& l) -> uint64_t { return l.webRate; },
     [](HubLimits& l, uint64_t v) { l.webRate = v; }},
    {"http-max-output", Kind::kSize, "web output held per connection, sent too",
     [](const HubLimits& l) -> uint64_t { return l.maxWebOutput; },
     [](HubLimits& l, uint64_t v) { l.maxWebOutput = v; }},
    {"http-max-per-client", Kind::kCount, "web connections per address, /64 or user",
     [](const HubLimits& l) -> uint64_t { return l.maxWebPerClient; },
     [](HubLimits& l, uint64_t v) { l.maxWebPerClient = v; }},
    {"http-max-busy", Kind::kCount, "web requests answered at once, all clients",
     [](const HubLimits& l) -> uint64_t { return l.maxWebBusy; },
     [](HubLimits& l, uint64_t v) { l.maxWebBusy = v; }},
    {"http-bytes-rate", Kind::kSize, "web answer bytes a second, all clients",
     [](const HubLimits& l) -> uint64_t { return l.webBytesPerSecond; },
     [](HubLimits& l, uint64_t v) { l.webBytesPerSecond = v; }},
};

// Matches the whole name exactly, so an abbreviation such as "max-con" finds nothing. The pointer
// returned leads into the static table and stays valid.
const LimitOption* Find(std::string_view name) {
  for (const LimitOption& o : kLimits) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Takes v in the unit of the option's kind, as get returns it.
std::string ShowValue(const LimitOption& o, uint64_t v) {
  switch (o.kind) {
    case Kind::kCount:
      return std::to_string(v);
    case Kind::kSize:
      return FormatSize(v);
    case Kind::kMillis:
      // Whole seconds are shown as an age and anything finer in milliseconds, so no part of the
      // value is lost: 30000 goes to FormatAge as 30, while 1500 is shown as "1500ms".
      return v % 1000 == 0 ? FormatAge(static_cast<int64_t>(v / 1000)) : std::to_string(v) + "ms";
    case Kind::kSeconds:
      return FormatAge(static_cast<int64_t>(v));
  }
  return {};
}

}  // namespace

bool IsLimitOption(std::string_view name) {
  return Find(name) != nullptr;
}

std::vector<std::string> LimitOptionNames() {
  std::vector<std::string> names;
  for (const LimitOption& o : kLimits) names.emplace_back(o.name);
  return names;
}

// On every error path `limits` is left as it was, because the setter runs only after the value has
// passed its checks. Setting the same option twice keeps the later value.
Error SetLimit(std::string_view name, std::string_view value, HubLimits& limits) {
  const LimitOption* o = Find(name);
  if (o == nullptr) return Error("unknown limit --" + std::string(name));
  // Put before each error about the value, as in "--max-conns: ", so the user sees which option is
  // at fault.
  const std::string option = "--" + std::string(name) + ": ";
  switch (o->kind) {
    case Kind::kCount: {
      auto n = ParseCount(value, kMaxCount);
      if (!n.ok()) return n.err.Wrap(option);
      o->set(limits, n.value);
      return Error();
    }
    case Kind::kSize: {
      auto n = ParseSize(value);
      if (!n.ok()) return n.err.Wrap(option);
      // The floor holds for every size option, not only for the input buffers: --notify-rate and
      // --http-bytes-rate are also refused below it. A value of 4096 bytes passes and 4095 does
      // not.
      if (n.value < kMinInput) {
        return Error(option + "at least " + FormatSize(kMinInput) + ", not \"" +
                     std::string(value) + "\"");
      }
      o->set(limits, n.value);
      return Error();
    }
    case Kind::kMillis:
    case Kind::kSeconds: {
      auto d = ParseDuration(value);
      if (!d.ok()) return d.err.Wrap(option);
      const bool inSeconds = o->kind == Kind::kSeconds;
      // Nanoseconds in one unit of the field, as the parsed duration counts in nanoseconds. For
      // 1500 ms the count is 1,500,000,000: a kMillis option stores 1500, but a kSeconds option
      // leaves a remainder of 500,000,000 and is refused.
      const int64_t unit = inSeconds ? 1'000'000'000 : 1'000'000;
      // Refused rather than rounded, since the division below would silently drop the remainder
      // and turn a duration shorter than one unit into 0.
      if (d.value.count() % unit != 0) {
        return Error(option + "a whole number of " + (inSeconds ? "seconds" : "milliseconds") +
                     ", not \"" + std::string(value) + "\"");
      }
      o->set(limits, static_cast<uint64_t>(d.value.count() / unit));
      return Error();
    }
  }
  return Error();
}

// Equal values pass: a total of the same size still lets one connection fill its whole buffer.
// With a smaller total, a single connection could never reach its own limit.
Error CheckLimits(const HubLimits& limits) {
  if (limits.maxInputTotal < limits.maxInput) {
    return Error("--max-input-total (" + FormatSize(limits.maxInputTotal) +
                 ") is below --max-input (" + FormatSize(limits.maxInput) + ")");
  }
  return Error();
}

std::string LimitUsage() {
  // A default-constructed HubLimits supplies the defaults shown, so the text follows the struct
  // and no default is repeated in the table.
  static const HubLimits kDefaults;
  std::string out;
  for (const LimitOption& o : kLimits) {
    const char* value = o.kind == Kind::kCount ? " N" : (o.kind == Kind::kSize ? " SIZE" : " D");
    std::string head = "  --" + std::string(o.name) + value;
    // Pads the head so that the meanings line up from column 31, counted from 0, and keeps at
    // least one space after a longer head. "  --max-conns N" has 15 characters and gets 16 spaces;
    // a head of 31 would grow to 32 and push its meaning one column right.
    head.resize(std::max<size_t>(head.size() + 1, 31), ' ');
    out += head + std::string(o.meaning) + " (" + ShowValue(o, o.get(kDefaults)) + ")\n";
  }
  return out;
}

}  // namespace hostagent::hostctl
