// agent_sim: many simulated agents in one process, one thread, one epoll set, each on a
// non-blocking socket of its own, dialling one hub or a list of them. It measures the hub at
// thousands of agents without thousands of agent processes.
//
// Each simulated agent speaks the agent's framing and answers as the agent does: "ping",
// "system.os_info", "system.identity", "process.scan" and "socket.list" (recorded answers,
// whatever the params), anything else "method not found". It sends "system.heartbeat" on the
// agent's schedule, the agents' heartbeats spread evenly over the interval, and dials again one
// second after a lost link. Given several hub addresses, agent i first dials address i mod n and
// each redial moves on to the next address, as an agent dialling a name that resolves to every
// hub would. Dials (first ones and redials alike) leave at most --ramp per second,
// so a hub that drops every agent at once is not met by a flood of them coming back together.
//
// What an agent keeps between messages is its descriptor, a few counters, and the input and
// output it has not yet handled or sent; a buffer is released once it is empty, so an idle
// plain agent costs a few hundred bytes here, its timer included (the kernel's socket buffers
// are not counted in the process's memory).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/codec.h"
#include "pkg/rpc/message.h"
#include "pkg/tls/credentials.h"
#include "pkg/tls/library.h"

#ifndef AGENT_SIM_DEFAULT_SCAN_ANSWER
#define AGENT_SIM_DEFAULT_SCAN_ANSWER "bench/sim_scan_answer.json"
#endif
#ifndef AGENT_SIM_DEFAULT_SOCKET_ANSWER
#define AGENT_SIM_DEFAULT_SOCKET_ANSWER "bench/sim_socket_answer.json"
#endif

namespace hostagent::sim {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMilli = 1'000'000;

// The agent's own rhythm: a lost link is dialled again after 1 s, a failed dial after 5 s.
constexpr int64_t kRedialAfterLoss = kSecond;
constexpr int64_t kRedialAfterFailure = 5 * kSecond;
// A dial (TCP connect and TLS handshake) that has not made a link by then is given up.
constexpr int64_t kDialDeadline = 15 * kSecond;

// The agent's limits on what it reads.
constexpr size_t kMaxHeaderLine = 8 * 1024;
constexpr uint64_t kMaxBody = 16 * 1024 * 1024;
// A header block longer than this is refused, so a peer sending header lines for ever cannot
// make an agent buffer them for ever.
constexpr size_t kMaxHeaderBlock = 64 * 1024;

// Input is read through one buffer shared by every agent; only the unfinished tail of a
// message stays with its agent.
constexpr size_t kReadBuffer = 64 * 1024;
// While more than this waits to be sent, an agent handles no further request and reads
// nothing (as the agent, which writes each answer before it reads the next request).
constexpr size_t kOutHighWater = 256 * 1024;
// TLS reads per readiness event before the agent yields to the others.
constexpr int kTlsReadsPerTurn = 16;

int64_t MonoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// ---- options ----

enum class MachineIds { kUnique, kSame, kNone };

// One hub address of --server.
struct Target {
  std::string text;  // HOST:PORT
  std::string host;
  std::string port;
};

// More addresses than anyone would list by hand is a mistake in the command line.
constexpr size_t kMaxTargets = 64;

struct Options {
  std::string server;  // HOST:PORT[,HOST:PORT...]
  std::vector<Target> targets;
  uint32_t agents = 1;
  uint32_t indexBase = 0;
  int64_t heartbeat = 5 * kSecond;  // 0: none
  double ramp = 500;                // dials per second; 0: no limit
  bool tls = false;
  std::string tlsCa, tlsCert, tlsKey, tlsServerName;
  std::string namePrefix = "sim";
  std::string scanAnswerFile = AGENT_SIM_DEFAULT_SCAN_ANSWER;
  std::string socketAnswerFile = AGENT_SIM_DEFAULT_SOCKET_ANSWER;
  MachineIds machineIds = MachineIds::kUnique;
  int64_t duration = 0;    // 0: until SIGINT or SIGTERM
  int64_t statsEvery = 0;  // 0: only at exit
};

constexpr const char* kUsage =
    "usage: agent_sim --server HOST:PORT[,HOST:PORT...] --agents N [--heartbeat 5s] [--ramp "
    "500/s]\n"
    "                 [--tls --tls-ca FILE [--tls-cert FILE --tls-key FILE]\n"
    "                  [--tls-server-name NAME]]\n"
    "                 [--name-prefix sim] [--index-base 0] [--scan-answer FILE]\n"
    "                 [--socket-answer FILE]\n"
    "                 [--machine-ids unique|same|none] [--duration 0] [--stats-every 0]\n";

// "5s", "200ms", "1.5s", "2m", "1h", "750us"; a bare number counts seconds.
std::optional<int64_t> ParseDuration(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string number(text.substr(0, i));
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  std::string_view unit = text.substr(i);
  double scale;
  if (unit.empty() || unit == "s") {
    scale = 1e9;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return std::nullopt;
  }
  double ns = v * scale;
  if (ns > 1e18) return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// HOST:PORT or [V6]:PORT.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || addr.find(':') != colon) return false;
    *host = addr.substr(0, colon);
    *port = addr.substr(colon + 1);
  }
  return !host->empty() && ParseCount(*port, 65535).has_value();
}

// The options, or the reason they are refused.
Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto fail = [](std::string why) { return Result<Options>{Options{}, Error(std::move(why))}; };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    auto take = [&]() -> std::optional<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--tls") {
      o.tls = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return fail("");
    std::optional<std::string> v = take();
    if (!v) return fail(arg + " needs a value");
    if (arg == "--server") {
      o.server = *v;
      o.targets.clear();
      size_t from = 0;
      while (true) {
        size_t comma = v->find(',', from);
        Target t;
        t.text = v->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!SplitHostPort(t.text, &t.host, &t.port)) {
          return fail("--server " + *v + ": expected HOST:PORT or [V6]:PORT, comma-separated");
        }
        o.targets.push_back(std::move(t));
        if (o.targets.size() > kMaxTargets) {
          return fail("--server " + *v + ": at most " + std::to_string(kMaxTargets) + " addresses");
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (arg == "--agents") {
      auto n = ParseCount(*v, 1'000'000);
      if (!n || *n == 0) return fail("--agents " + *v + ": expected 1 to 1000000");
      o.agents = static_cast<uint32_t>(*n);
    } else if (arg == "--index-base") {
      auto n = ParseCount(*v, 1'000'000'000);
      if (!n) return fail("--index-base " + *v + ": expected a count");
      o.indexBase = static_cast<uint32_t>(*n);
    } else if (arg == "--heartbeat") {
      auto d = ParseDuration(*v);
      if (!d || (*d != 0 && *d < kMilli)) {
        return fail("--heartbeat " + *v + ": expected a duration of 1ms or more, or 0");
      }
      o.heartbeat = *d;
    } else if (arg == "--ramp") {
      std::string r = *v;
      if (r.size() > 2 && r.compare(r.size() - 2, 2, "/s") == 0) r.resize(r.size() - 2);
      auto n = ParseCount(r, 10'000'000);
      if (!n) return fail("--ramp " + *v + ": expected dials per second, e.g. 500/s (0: no limit)");
      o.ramp = static_cast<double>(*n);
    } else if (arg == "--tls-ca") {
      o.tlsCa = *v;
    } else if (arg == "--tls-cert") {
      o.tlsCert = *v;
    } else if (arg == "--tls-key") {
      o.tlsKey = *v;
    } else if (arg == "--tls-server-name") {
      o.tlsServerName = *v;
    } else if (arg == "--name-prefix") {
      o.namePrefix = *v;
    } else if (arg == "--scan-answer") {
      o.scanAnswerFile = *v;
    } else if (arg == "--socket-answer") {
      o.socketAnswerFile = *v;
    } else if (arg == "--machine-ids") {
      if (*v == "unique") {
        o.machineIds = MachineIds::kUnique;
      } else if (*v == "same") {
        o.machineIds = MachineIds::kSame;
      } else if (*v == "none") {
        o.machineIds = MachineIds::kNone;
      } else {
        return fail("--machine-ids " + *v + ": expected unique, same or none");
      }
    } else if (arg == "--duration" || arg == "--stats-every") {
      auto d = ParseDuration(*v);
      if (!d) return fail(arg + " " + *v + ": expected a duration such as 30s, 500ms or 0");
      (arg == "--duration" ? o.duration : o.statsEvery) = *d;
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (o.server.empty()) return fail("--server is required");
  if (o.tls && o.tlsCa.empty()) return fail("--tls needs --tls-ca");
  if (!o.tls && (!o.tlsCa.empty() || !o.tlsCert.empty() || !o.tlsKey.empty())) {
    return fail("--tls-ca, --tls-cert and --tls-key need --tls");
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  return {std::move(o), Error()};
}

// ---- what an agent answers ----

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

// 32 lowercase hex digits, fixed for agent index `i`.
std::string MachineIdOf(uint64_t i) {
  std::string id;
  id.reserve(32);
  AppendHex(id, SplitMix64(i * 4 + 0x6d61), 16);
  AppendHex(id, SplitMix64(i * 4 + 0x6d62), 16);
  return id;
}

// A random-looking (version 4) UUID, fixed for agent index `i`.
std::string BootIdOf(uint64_t i) {
  uint64_t hi = SplitMix64(i * 4 + 0x6269);
  uint64_t lo = SplitMix64(i * 4 + 0x626a);
  hi = (hi & ~0xf000ULL) | 0x4000ULL;            // version 4
  lo = (lo & ~(0xcULL << 60)) | (0x8ULL << 60);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  AppendHex(id, hi >> 32, 8);
  id.push_back('-');
  AppendHex(id, (hi >> 16) & 0xffff, 4);
  id.push_back('-');
  AppendHex(id, hi & 0xffff, 4);
  id.push_back('-');
  AppendHex(id, lo >> 48, 4);
  id.push_back('-');
  AppendHex(id, lo & 0xffffffffffffULL, 12);
  return id;
}

struct OsInfo {
  std::string hostname;
};
void WriteJSON(json::Writer& w, const OsInfo& v) {
  w.BeginObject();
  w.Key("hostname");
  w.String(v.hostname);
  w.Key("os");
  w.String("linux");
  w.Key("arch");
  w.String("amd64");
  w.Key("cpus");
  w.Int(2);
  w.EndObject();
}

struct Identity {
  std::string machineId;
  std::string bootId;
};
void WriteJSON(json::Writer& w, const Identity& v) {
  w.BeginObject();
  w.Key("machine_id");
  w.String(v.machineId);
  w.Key("boot_id");
  w.String(v.bootId);
  w.Key("agent_version");
  w.String("0.1.0");
  w.Key("kernel");
  w.String("6.1.0-sim");
  w.Key("os_name");
  w.String("Simulated Linux");
  w.Key("boot_time");
  w.Int(1700000000);
  w.EndObject();
}

struct HeartbeatParams {
  int64_t timestamp = 0;
};
void WriteJSON(json::Writer& w, const HeartbeatParams& v) {
  w.BeginObject();
  w.Key("timestamp");
  w.Int(v.timestamp);
  w.Key("client_id");
  w.String("cli-client-1");
  w.Key("load");
  w.Int(0);
  w.EndObject();
}

// A recorded answer, checked JSON, shared by every agent without a copy per answer.
struct SharedRawJSON {
  const std::string* text = nullptr;
};
void WriteJSON(json::Writer& w, const SharedRawJSON& v) {
  w.Raw(*v.text);
}

// Writes `v` again through the writer: compact, with the agent's escaping; numbers keep their
// digits.
void WriteValue(json::Writer& w, const json::Document& doc, const json::Value& v) {
  switch (v.type) {
    case json::Type::kNull:
      w.Null();
      break;
    case json::Type::kBool:
      w.Bool(v.boolean);
      break;
    case json::Type::kNumber:
      w.Raw(doc.Raw(v));
      break;
    case json::Type::kString:
      w.String(v.str);
      break;
    case json::Type::kArray:
      w.BeginArray();
      for (const json::Value& item : v.items) WriteValue(w, doc, item);
      w.EndArray();
      break;
    case json::Type::kObject:
      w.BeginObject();
      for (const json::Member& m : v.members) {
        w.Key(m.key);
        WriteValue(w, doc, *m.value);
      }
      w.EndObject();
      break;
  }
}

// The file's one JSON value (an object), as the agent would write it. `what` names the answer in
// errors ("scan answer").
Result<std::string> LoadAnswer(const std::string& what, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {std::string(), Error("cannot read the " + what + " " + path)};
  std::ostringstream ss;
  ss << f.rdbuf();
  auto doc = json::Document::Parse(ss.str());
  if (!doc.ok()) return {std::string(), doc.err.Wrap(what + " " + path + ": ")};
  const json::Value& root = doc.value->root();
  if (root.type != json::Type::kObject) {
    return {std::string(), Error(what + " " + path + ": expected a JSON object")};
  }
  json::Writer w;
  WriteValue(w, *doc.value, root);
  if (w.err()) return {std::string(), w.err().Wrap(what + " " + path + ": ")};
  return {w.Take(), Error()};
}

// The recorded "socket.list" answer, one entry per socket with what a filter looks at, so that
// a request is answered with the sockets it asks for.
struct SimSocket {
  std::string text;  // the socket's JSON object, as the agent would write it
  std::string proto, state;
  uint32_t localPort = 0, remotePort = 0;
  std::vector<int32_t> holders;
};

Result<std::vector<SimSocket>> LoadSocketAnswer(const std::string& path) {
  Result<std::string> text = LoadAnswer("socket answer", path);
  if (!text.ok()) return {{}, text.err};
  auto doc = json::Document::Parse(text.value);
  if (!doc.ok()) return {{}, doc.err};
  const json::Value* list = doc.value->root().Find("sockets");
  if (list == nullptr || list->type != json::Type::kArray) {
    return {{}, Error("socket answer " + path + ": expected {\"sockets\":[...]}")};
  }
  std::vector<SimSocket> out;
  for (const json::Value& v : list->items) {
    SimSocket s;
    json::Writer w;
    WriteValue(w, *doc.value, v);
    s.text = w.Take();
    auto str = [&](const char* key) {
      const json::Value* m = v.Find(key);
      return m != nullptr && m->type == json::Type::kString ? m->str : std::string();
    };
    auto number = [&](const json::Value* n) -> int64_t {
      return n != nullptr && n->type == json::Type::kNumber
                 ? std::strtoll(std::string(doc.value->Raw(*n)).c_str(), nullptr, 10)
                 : 0;
    };
    auto port = [&](const char* key) {
      const json::Value* m = v.Find(key);
      return static_cast<uint32_t>(number(m != nullptr ? m->Find("port") : nullptr));
    };
    s.proto = str("proto");
    s.state = str("state");
    s.localPort = port("local");
    s.remotePort = port("remote");
    if (const json::Value* h = v.Find("holders"); h != nullptr && h->type == json::Type::kArray) {
      for (const json::Value& holder : h->items) {
        s.holders.push_back(static_cast<int32_t>(number(holder.Find("pid"))));
      }
    }
    out.push_back(std::move(s));
  }
  return {std::move(out), Error()};
}

// The agent's filter rules: each given list matches any of its values, all lists must match.
bool Matches(const SimSocket& s, const protocol::SocketFilter& f) {
  auto any = [](const auto& list, auto pred) {
    return list.empty() || std::any_of(list.begin(), list.end(), pred);
  };
  const bool udp = s.proto == "udp" || s.proto == "udp6";
  if (f.Listening && !(s.state == "LISTEN" || (udp && s.remotePort == 0))) return false;
  return any(f.Ports,
             [&](uint32_t p) {
               return s.proto != "unix" && (p == s.localPort || p == s.remotePort);
             }) &&
         any(f.States, [&](const std::string& st) { return st == s.state; }) &&
         any(f.Protos, [&](const std::string& pr) { return pr == s.proto; }) &&
         any(f.PIDs, [&](int32_t pid) {
           return std::find(s.holders.begin(), s.holders.end(), pid) != s.holders.end();
         });
}

std::string SocketAnswer(const std::vector<SimSocket>& all, const protocol::SocketFilter& f) {
  std::string out = "{\"sockets\":[";
  bool first = true;
  for (const SimSocket& s : all) {
    if (!Matches(s, f)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(s.text);
  }
  out.append("]}");
  return out;
}

// ---- framing ----

// The first framed message at the start of `data`.
struct Frame {
  enum class Kind { kComplete, kPartial, kBad };
  Kind kind = Kind::kPartial;
  size_t headerLen = 0;  // kComplete: where the body starts
  size_t bodyLen = 0;    // kComplete: the body's length
  std::string why;       // kBad
};

Frame NextFrame(std::string_view data) {
  constexpr std::string_view kPrefix = "Content-Length: ";
  Frame f;
  uint64_t length = 0;
  size_t pos = 0;
  for (;;) {
    size_t cr = data.find('\r', pos);
    if (cr == std::string_view::npos) {
      if (data.size() - pos >= kMaxHeaderLine || data.size() > kMaxHeaderBlock) {
        f.kind = Frame::Kind::kBad;
        f.why = "header line or block too long";
      }
      return f;
    }
    if (cr + 1 - pos > kMaxHeaderLine || cr > kMaxHeaderBlock) {
      f.kind = Frame::Kind::kBad;
      f.why = "header line or block too long";
      return f;
    }
    if (cr + 1 == data.size()) return f;
    if (data[cr + 1] != '\n') {
      f.kind = Frame::Kind::kBad;
      f.why = "header line endings must be CR LF";
      return f;
    }
    std::string_view line = data.substr(pos, cr - pos);
    pos = cr + 2;
    if (line.empty()) break;
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      std::string_view v = line.substr(kPrefix.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      auto n = ParseCount(v, UINT32_MAX);
      if (!n) {
        f.kind = Frame::Kind::kBad;
        f.why = "invalid Content-Length value";
        return f;
      }
      length = *n;
    }
  }
  if (length == 0 || length > kMaxBody) {
    f.kind = Frame::Kind::kBad;
    f.why = length == 0 ? "no Content-Length header found" : "Content-Length over the limit";
    return f;
  }
  if (data.size() - pos < length) return f;
  f.kind = Frame::Kind::kComplete;
  f.headerLen = pos;
  f.bodyLen = static_cast<size_t>(length);
  return f;
}

// ---- the simulator ----

struct Stats {
  uint64_t connects = 0;        // links made (TCP connected, and the TLS handshake done)
  uint64_t disconnects = 0;     // links lost after they were made
  uint64_t dialFailures = 0;    // dials refused, failed or timed out
  uint64_t tlsFailures = 0;     // handshakes that failed (also counted as dial failures)
  uint64_t protocolErrors = 0;  // links ended for malformed input
  uint64_t requests = 0;        // requests answered
  uint64_t ping = 0, osInfo = 0, identity = 0, scan = 0, socketList = 0, unknown = 0;
  uint64_t notificationsIn = 0;  // notifications from the hub (never answered)
  uint64_t responsesIn = 0;      // responses from the hub (dropped, as the agent does)
  uint64_t heartbeats = 0;       // heartbeats sent
  uint64_t bytesIn = 0, bytesOut = 0;
};

enum class State : uint8_t { kWaiting, kQueued, kConnecting, kHandshake, kUp };

struct Agent {
  std::string in;   // read and not yet handled: the start of a message
  std::string out;  // to send, from outPos on
  SSL* ssl = nullptr;
  size_t outPos = 0;
  int fd = -1;
  uint32_t gen = 0;          // bumped at every close, so that stale events and timers are known
  uint32_t interest = 0;     // the events registered with epoll
  uint32_t sslWriteLen = 0;  // the length of a TLS write to repeat, 0: none pending
  State state = State::kWaiting;
  bool paused = false;  // output backlogged: requests wait in `in`, nothing is read
  bool sslReadWantsWrite = false;
  bool sslWriteWantsRead = false;
  bool handshakeWantsWrite = false;
  bool resumeQueued = false;
  uint16_t target = 0;  // the index of the address dialled next, or held now
};

struct Timer {
  enum class Kind : uint8_t { kHeartbeat, kRedial, kDeadline };
  int64_t at = 0;
  uint32_t agent = 0;
  uint32_t gen = 0;
  Kind kind = Kind::kHeartbeat;
  bool operator>(const Timer& o) const { return at > o.at; }
};

constexpr uint64_t kSignalTag = UINT64_MAX;

long ReadStatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

class Simulator {
 public:
  Simulator(Options opts, std::string scanAnswer, std::vector<SimSocket> socketAnswer, SSL_CTX* ctx)
      : o_(std::move(opts)),
        scanAnswer_(std::move(scanAnswer)),
        socketAnswer_(std::move(socketAnswer)),
        ctx_(ctx) {}

  // Runs until SIGINT, SIGTERM or --duration; the exit status.
  // `targets` are the resolved addresses of the options' targets, in their order.
  int Run(const std::vector<const addrinfo*>& targets, int signalFd);

 private:
  void Dial(uint32_t i);
  void OnConnected(uint32_t i);
  void StartHandshake(uint32_t i);
  void ContinueHandshake(uint32_t i);
  void LinkUp(uint32_t i);
  void HandleEvent(uint32_t i, uint32_t events);
  // Reads what the socket holds; false when the link was lost.
  bool ReadSome(uint32_t i);
  // Handles the framed messages in `data` and keeps the rest; false when the link was lost.
  bool Consume(uint32_t i, const char* data, size_t n);
  // Handles whole messages at the start of `data`: the bytes used, or nullopt when the link was
  // lost. Stops early while output is backlogged.
  std::optional<size_t> HandleFrames(uint32_t i, std::string_view data);
  // False when the link was lost.
  bool HandleMessage(uint32_t i, std::string_view body);
  void Answer(uint32_t i, const rpc::RPCRequest& req);
  void Queue(uint32_t i, const rpc::OutgoingMessage& msg);
  // Sends what is queued; false when the link was lost.
  bool Flush(uint32_t i);
  void Resume(uint32_t i);
  void SendHeartbeat(uint32_t i);
  // Ends agent i's link (or dial) and schedules its next dial `after` from now.
  void Drop(uint32_t i, int64_t after, const std::string& why, bool failedDial);
  void UpdateInterest(uint32_t i);
  void Schedule(Timer t) { timers_.push(t); }
  void RunTimers(int64_t now);
  void DialQueued(int64_t now);
  void Note(uint32_t i, const std::string& what, const std::string& why);
  void PrintStats(const char* when, int64_t now);
  std::string Hostname(uint32_t i) const {
    return o_.namePrefix + "-" + std::to_string(static_cast<uint64_t>(o_.indexBase) + i);
  }

  const Options o_;
  const std::string scanAnswer_;
  const std::vector<SimSocket> socketAnswer_;
  SSL_CTX* const ctx_;
  std::vector<const addrinfo*> targets_;
  int epoll_ = -1;
  int64_t start_ = 0;
  long baseRssKiB_ = 0;
  std::vector<Agent> agents_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::deque<uint32_t> dialQueue_;
  std::vector<uint32_t> resume_;
  double tokens_ = 1;
  int64_t lastRefill_ = 0;
  uint64_t up_ = 0;
  Stats s_;
  uint64_t notes_ = 0;
  std::string lastError_;
  char buf_[kReadBuffer];
};

void Simulator::Note(uint32_t i, const std::string& what, const std::string& why) {
  lastError_ = what + ": " + why;
  // The first few reasons are shown; after that the stats lines count them.
  if (++notes_ <= 5) {
    std::fprintf(stderr, "agent_sim: %s: %s: %s%s\n", Hostname(i).c_str(), what.c_str(),
                 why.c_str(), notes_ == 5 ? " (further ones are only counted)" : "");
  }
}

void Simulator::UpdateInterest(uint32_t i) {
  Agent& a = agents_[i];
  if (a.fd < 0) return;
  uint32_t want = 0;
  switch (a.state) {
    case State::kConnecting:
      want = EPOLLOUT;
      break;
    case State::kHandshake:
      want = a.handshakeWantsWrite ? EPOLLOUT : EPOLLIN;
      break;
    case State::kUp:
      if (!a.paused || a.sslWriteWantsRead) want |= EPOLLIN;
      if (a.outPos < a.out.size() || a.sslReadWantsWrite) want |= EPOLLOUT;
      break;
    default:
      return;
  }
  if (want == a.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = (static_cast<uint64_t>(a.gen) << 32) | i;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, a.fd, &ev);
  a.interest = want;
}

void Simulator::Drop(uint32_t i, int64_t after, const std::string& why, bool failedDial) {
  Agent& a = agents_[i];
  if (a.state == State::kUp) {
    ++s_.disconnects;
    --up_;
  }
  if (failedDial) ++s_.dialFailures;
  Note(i, failedDial ? "dial" : "link lost", why);
  if (a.ssl != nullptr) {
    SSL_free(a.ssl);
    a.ssl = nullptr;
  }
  if (a.fd >= 0) ::close(a.fd);  // also leaves the epoll set
  a.fd = -1;
  ++a.gen;
  a.interest = 0;
  a.sslWriteLen = 0;
  a.paused = a.sslReadWantsWrite = a.sslWriteWantsRead = a.handshakeWantsWrite = false;
  std::string().swap(a.in);
  std::string().swap(a.out);
  a.outPos = 0;
  a.state = State::kWaiting;
  // The next dial, after a lost link or a failed dial alike, goes to the next address.
  a.target = static_cast<uint16_t>((a.target + 1) % targets_.size());
  Schedule(Timer{MonoNow() + after, i, a.gen, Timer::Kind::kRedial});
}

void Simulator::Dial(uint32_t i) {
  Agent& a = agents_[i];
  const addrinfo* target = targets_[a.target];
  int fd = ::socket(target->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    a.state = State::kWaiting;
    Drop(i, kRedialAfterFailure, std::string("socket: ") + std::strerror(errno), true);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  a.fd = fd;
  a.state = State::kConnecting;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = (static_cast<uint64_t>(a.gen) << 32) | i;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Drop(i, kRedialAfterFailure, std::string("epoll: ") + std::strerror(errno), true);
    return;
  }
  a.interest = EPOLLOUT;
  Schedule(Timer{MonoNow() + kDialDeadline, i, a.gen, Timer::Kind::kDeadline});
  if (::connect(fd, target->ai_addr, target->ai_addrlen) == 0) {
    OnConnected(i);
  } else if (errno != EINPROGRESS) {
    Drop(i, kRedialAfterFailure, std::string("connect: ") + std::strerror(errno), true);
  }
}

void Simulator::OnConnected(uint32_t i) {
  if (ctx_ != nullptr) {
    StartHandshake(i);
  } else {
    LinkUp(i);
  }
}

void Simulator::StartHandshake(uint32_t i) {
  Agent& a = agents_[i];
  a.ssl = SSL_new(ctx_);
  if (a.ssl == nullptr) {
    ++s_.tlsFailures;
    Drop(i, kRedialAfterFailure, tls::TakeLibraryError("cannot create a TLS session"), true);
    return;
  }
  const std::string& name = o_.tlsServerName.empty() ? o_.targets[a.target].host : o_.tlsServerName;
  X509_VERIFY_PARAM* param = SSL_get0_param(a.ssl);
  unsigned char addr[16];
  bool ok;
  if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
         SSL_set_tlsext_host_name(a.ssl, name.c_str()) == 1;
  }
  if (!ok || SSL_set_fd(a.ssl, a.fd) != 1) {
    ++s_.tlsFailures;
    Drop(i, kRedialAfterFailure, tls::TakeLibraryError("cannot set up the TLS session"), true);
    return;
  }
  SSL_set_connect_state(a.ssl);
  a.state = State::kHandshake;
  ContinueHandshake(i);
}

void Simulator::ContinueHandshake(uint32_t i) {
  Agent& a = agents_[i];
  ERR_clear_error();
  int rc = SSL_do_handshake(a.ssl);
  int sysErr = errno;
  if (rc == 1) {
    LinkUp(i);
    return;
  }
  int code = SSL_get_error(a.ssl, rc);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    a.handshakeWantsWrite = code == SSL_ERROR_WANT_WRITE;
    UpdateInterest(i);
    return;
  }
  long verify = SSL_get_verify_result(a.ssl);
  std::string why;
  if (verify != X509_V_OK) {
    ERR_clear_error();
    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  } else {
    why = tls::TakeLibraryError(code == SSL_ERROR_SYSCALL && sysErr != 0
                                    ? std::string(std::strerror(sysErr))
                                    : std::string("the hub closed the connection"));
  }
  ++s_.tlsFailures;
  Drop(i, kRedialAfterFailure, "tls: handshake failed: " + why, true);
}

void Simulator::LinkUp(uint32_t i) {
  Agent& a = agents_[i];
  a.state = State::kUp;
  ++s_.connects;
  ++up_;
  UpdateInterest(i);
}

void Simulator::Queue(uint32_t i, const rpc::OutgoingMessage& msg) {
  Result<std::string> body = rpc::EncodeMessage(msg);
  if (!body.ok()) {
    Note(i, "encode", body.err.message());
    return;
  }
  Agent& a = agents_[i];
  if (a.outPos > 0 && a.sslWriteLen == 0) {
    a.out.erase(0, a.outPos);
    a.outPos = 0;
  }
  a.out.append("Content-Length: ");
  a.out.append(std::to_string(body.value.size()));
  a.out.append("\r\n\r\n");
  a.out.append(body.value);
}

void Simulator::Answer(uint32_t i, const rpc::RPCRequest& req) {
  rpc::OutgoingMessage msg;
  msg.kind = rpc::OutgoingMessage::Kind::kResponse;
  msg.id = req.id;
  const std::string& m = req.method;
  if (m == "ping") {
    ++s_.ping;
    msg.result = json::Encodable::Of(std::string("pong"));
  } else if (m == "system.os_info") {
    ++s_.osInfo;
    msg.result = json::Encodable::Of(OsInfo{Hostname(i)});
  } else if (m == "system.identity") {
    ++s_.identity;
    uint64_t index = static_cast<uint64_t>(o_.indexBase) + i;
    Identity id;
    if (o_.machineIds == MachineIds::kUnique) id.machineId = MachineIdOf(index);
    if (o_.machineIds == MachineIds::kSame) id.machineId = MachineIdOf(0);
    id.bootId = BootIdOf(index);
    msg.result = json::Encodable::Of(std::move(id));
  } else if (m == "process.scan") {
    ++s_.scan;
    if (!req.params) {
      msg.error = rpc::RPCError{rpc::kInvalidParams, "params is required", std::nullopt};
    } else {
      msg.result = json::Encodable::Of(SharedRawJSON{&scanAnswer_});
    }
  } else if (m == "socket.list") {
    ++s_.socketList;
    auto filter = protocol::DecodeSocketFilter(req.params.value_or("{}"));
    if (!filter.ok()) {
      msg.error = rpc::RPCError{rpc::kInvalidParams, filter.err.message(), std::nullopt};
    } else {
      msg.result = json::Encodable::Of(json::RawJSON{SocketAnswer(socketAnswer_, filter.value)});
    }
  } else {
    ++s_.unknown;
    msg.error = rpc::RPCError{rpc::kMethodNotFound, "method not found: " + m, std::nullopt};
  }
  ++s_.requests;
  Queue(i, msg);
}

bool Simulator::HandleMessage(uint32_t i, std::string_view body) {
  Result<rpc::Message> msg = rpc::DecodeMessage(std::string(body));
  if (!msg.ok()) {
    ++s_.protocolErrors;
    Drop(i, kRedialAfterLoss, "malformed message: " + msg.err.message(), false);
    return false;
  }
  if (auto* req = std::get_if<rpc::RPCRequest>(&msg.value)) {
    if (req->notification) {
      ++s_.notificationsIn;
    } else {
      Answer(i, *req);
    }
  } else {
    ++s_.responsesIn;
  }
  return true;
}

std::optional<size_t> Simulator::HandleFrames(uint32_t i, std::string_view data) {
  size_t used = 0;
  while (used < data.size()) {
    Agent& a = agents_[i];
    if (a.out.size() - a.outPos > kOutHighWater) {
      a.paused = true;
      break;
    }
    Frame f = NextFrame(data.substr(used));
    if (f.kind == Frame::Kind::kPartial) break;
    if (f.kind == Frame::Kind::kBad) {
      ++s_.protocolErrors;
      Drop(i, kRedialAfterLoss, f.why, false);
      return std::nullopt;
    }
    if (!HandleMessage(i, data.substr(used + f.headerLen, f.bodyLen))) return std::nullopt;
    used += f.headerLen + f.bodyLen;
  }
  return used;
}

bool Simulator::Consume(uint32_t i, const char* data, size_t n) {
  s_.bytesIn += n;
  Agent& a = agents_[i];
  if (a.in.empty()) {
    // The usual case: whole messages straight from the shared buffer, only a tail kept.
    std::optional<size_t> used = HandleFrames(i, std::string_view(data, n));
    if (!used) return false;
    agents_[i].in.assign(data + *used, n - *used);
  } else {
    a.in.append(data, n);
    std::optional<size_t> used = HandleFrames(i, a.in);
    if (!used) return false;
    agents_[i].in.erase(0, *used);
  }
  Agent& b = agents_[i];
  // An emptied buffer is given back at once, so an idle agent holds no heap of its own.
  if (b.in.empty()) std::string().swap(b.in);
  return Flush(i);
}

bool Simulator::ReadSome(uint32_t i) {
  Agent& a = agents_[i];
  if (a.ssl == nullptr) {
    ssize_t n = ::recv(a.fd, buf_, sizeof buf_, 0);
    if (n > 0) return Consume(i, buf_, static_cast<size_t>(n));
    if (n == 0) {
      Drop(i, kRedialAfterLoss, "the hub closed the connection", false);
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    Drop(i, kRedialAfterLoss, std::string("read: ") + std::strerror(errno), false);
    return false;
  }
  a.sslReadWantsWrite = false;
  for (int turn = 0; turn < kTlsReadsPerTurn; ++turn) {
    Agent& b = agents_[i];
    if (b.paused) break;
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read_ex(b.ssl, buf_, sizeof buf_, &got);
    int sysErr = errno;
    if (rc == 1) {
      if (!Consume(i, buf_, got)) return false;
      continue;
    }
    int code = SSL_get_error(b.ssl, rc);
    if (code == SSL_ERROR_WANT_READ) break;
    if (code == SSL_ERROR_WANT_WRITE) {
      b.sslReadWantsWrite = true;
      break;
    }
    std::string why = code == SSL_ERROR_ZERO_RETURN ? "the hub closed the TLS session"
                      : code == SSL_ERROR_SYSCALL
                          ? tls::TakeLibraryError(sysErr != 0 ? std::strerror(sysErr)
                                                              : "the hub closed the connection")
                          : "tls: " + tls::TakeLibraryError("protocol error");
    Drop(i, kRedialAfterLoss, why, false);
    return false;
  }
  Agent& c = agents_[i];
  if (!c.paused && SSL_has_pending(c.ssl) && !c.resumeQueued) {
    c.resumeQueued = true;
    resume_.push_back(i);
  }
  UpdateInterest(i);
  return true;
}

bool Simulator::Flush(uint32_t i) {
  Agent& a = agents_[i];
  a.sslWriteWantsRead = false;
  while (a.outPos < a.out.size()) {
    size_t left = a.out.size() - a.outPos;
    if (a.ssl == nullptr) {
      ssize_t n = ::send(a.fd, a.out.data() + a.outPos, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        a.outPos += static_cast<size_t>(n);
        s_.bytesOut += static_cast<uint64_t>(n);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      Drop(i, kRedialAfterLoss, std::string("write: ") + std::strerror(errno), false);
      return false;
    }
    // A write the library could not finish is repeated with the same length.
    size_t len = a.sslWriteLen != 0 ? a.sslWriteLen : std::min<size_t>(left, 16 * 1024);
    size_t done = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(a.ssl, a.out.data() + a.outPos, len, &done);
    if (rc == 1) {
      a.sslWriteLen = 0;
      a.outPos += done;
      s_.bytesOut += done;
      continue;
    }
    int code = SSL_get_error(a.ssl, rc);
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      a.sslWriteLen = static_cast<uint32_t>(len);
      a.sslWriteWantsRead = code == SSL_ERROR_WANT_READ;
      break;
    }
    Drop(i, kRedialAfterLoss, "tls: write: " + tls::TakeLibraryError("failed"), false);
    return false;
  }
  if (a.outPos == a.out.size()) {
    a.outPos = 0;
    std::string().swap(a.out);
    if (a.paused) {
      a.paused = false;
      if (!a.resumeQueued) {
        a.resumeQueued = true;
        resume_.push_back(i);
      }
    }
  }
  UpdateInterest(i);
  return true;
}

// Handles the requests that waited while output was backlogged, then reads on.
void Simulator::Resume(uint32_t i) {
  Agent& a = agents_[i];
  a.resumeQueued = false;
  if (a.state != State::kUp || a.paused) return;
  if (!a.in.empty()) {
    std::string held;
    held.swap(a.in);
    s_.bytesIn -= held.size();  // counted when read; Consume counts them again
    if (!Consume(i, held.data(), held.size())) return;
    if (agents_[i].paused) return;
  }
  ReadSome(i);
}

void Simulator::SendHeartbeat(uint32_t i) {
  rpc::OutgoingMessage msg;
  msg.kind = rpc::OutgoingMessage::Kind::kNotification;
  msg.method = "system.heartbeat";
  msg.params = json::Encodable::Of(HeartbeatParams{static_cast<int64_t>(::time(nullptr))});
  Queue(i, msg);
  ++s_.heartbeats;
  Flush(i);
}

void Simulator::HandleEvent(uint32_t i, uint32_t events) {
  Agent& a = agents_[i];
  switch (a.state) {
    case State::kConnecting: {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Drop(i, kRedialAfterFailure, std::string("connect: ") + std::strerror(err), true);
      } else if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        OnConnected(i);
      }
      return;
    }
    case State::kHandshake:
      ContinueHandshake(i);
      return;
    case State::kUp:
      if (a.outPos < a.out.size() && !Flush(i)) return;
      if (!agents_[i].paused) ReadSome(i);
      return;
    default:
      return;
  }
}

void Simulator::RunTimers(int64_t now) {
  while (!timers_.empty() && timers_.top().at <= now) {
    Timer t = timers_.top();
    timers_.pop();
    Agent& a = agents_[t.agent];
    switch (t.kind) {
      case Timer::Kind::kHeartbeat:
        if (a.state == State::kUp) SendHeartbeat(t.agent);
        t.at += o_.heartbeat;
        if (t.at <= now) t.at = now + o_.heartbeat;
        Schedule(t);
        break;
      case Timer::Kind::kRedial:
        if (a.state == State::kWaiting && a.gen == t.gen) {
          a.state = State::kQueued;
          dialQueue_.push_back(t.agent);
        }
        break;
      case Timer::Kind::kDeadline:
        if (a.gen == t.gen && (a.state == State::kConnecting || a.state == State::kHandshake)) {
          if (a.state == State::kHandshake) ++s_.tlsFailures;
          Drop(t.agent, kRedialAfterFailure, "no link within 15s", true);
        }
        break;
    }
  }
}

void Simulator::DialQueued(int64_t now) {
  if (o_.ramp <= 0) {
    tokens_ = static_cast<double>(dialQueue_.size());
  } else {
    // A bucket of at most 10 ms of dials, so a pause in the loop does not become a burst.
    double cap = std::max(1.0, o_.ramp / 100.0);
    tokens_ = std::min(cap, tokens_ + static_cast<double>(now - lastRefill_) * o_.ramp / 1e9);
  }
  lastRefill_ = now;
  while (!dialQueue_.empty() && tokens_ >= 1) {
    uint32_t i = dialQueue_.front();
    dialQueue_.pop_front();
    tokens_ -= 1;
    Dial(i);
  }
}

void Simulator::PrintStats(const char* when, int64_t now) {
  long rss = ReadStatusKiB("VmRSS");
  long hwm = ReadStatusKiB("VmHWM");
  long perAgent = (rss - baseRssKiB_) * 1024 / static_cast<long>(agents_.size());
  std::fprintf(
      stderr,
      "agent_sim: %s t=%.1fs agents=%zu up=%" PRIu64 " connects=%" PRIu64 " disconnects=%" PRIu64
      " dial_failures=%" PRIu64 " tls_failures=%" PRIu64 " protocol_errors=%" PRIu64
      " requests=%" PRIu64 " ping=%" PRIu64 " os_info=%" PRIu64 " identity=%" PRIu64
      " scan=%" PRIu64 " socket_list=%" PRIu64 " unknown=%" PRIu64 " notifications_in=%" PRIu64
      " responses_in=%" PRIu64 " heartbeats=%" PRIu64 " bytes_in=%" PRIu64 " bytes_out=%" PRIu64
      " rss_kib=%ld hwm_kib=%ld base_rss_kib=%ld rss_per_agent_bytes=%ld\n",
      when, static_cast<double>(now - start_) / 1e9, agents_.size(), up_, s_.connects,
      s_.disconnects, s_.dialFailures, s_.tlsFailures, s_.protocolErrors, s_.requests, s_.ping,
      s_.osInfo, s_.identity, s_.scan, s_.socketList, s_.unknown, s_.notificationsIn,
      s_.responsesIn, s_.heartbeats, s_.bytesIn, s_.bytesOut, rss, hwm, baseRssKiB_, perAgent);
  if (!lastError_.empty()) {
    std::fprintf(stderr, "agent_sim: last error: %s\n", lastError_.c_str());
  }
}

int Simulator::Run(const std::vector<const addrinfo*>& targets, int signalFd) {
  targets_ = targets;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::fprintf(stderr, "agent_sim: epoll: %s\n", std::strerror(errno));
    return 1;
  }
  epoll_event sev{};
  sev.events = EPOLLIN;
  sev.data.u64 = kSignalTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, signalFd, &sev);

  baseRssKiB_ = ReadStatusKiB("VmRSS");
  start_ = MonoNow();
  lastRefill_ = start_;
  agents_.resize(o_.agents);
  for (uint32_t i = 0; i < o_.agents; ++i) {
    agents_[i].state = State::kQueued;
    agents_[i].target = static_cast<uint16_t>(i % targets_.size());
    dialQueue_.push_back(i);
    if (o_.heartbeat > 0) {
      // Agent i's heartbeats fall at i/N of the interval, so the hub sees an even stream.
      int64_t phase = static_cast<int64_t>(static_cast<double>(o_.heartbeat) * (i + 1) /
                                           static_cast<double>(o_.agents));
      Schedule(Timer{start_ + phase, i, 0, Timer::Kind::kHeartbeat});
    }
  }
  std::fprintf(stderr, "agent_sim: %u agents dialling %s%s at %s per second\n", o_.agents,
               o_.tls ? "tls://" : "", o_.server.c_str(),
               o_.ramp > 0 ? std::to_string(static_cast<uint64_t>(o_.ramp)).c_str() : "any");

  int64_t nextStats = o_.statsEvery > 0 ? start_ + o_.statsEvery : INT64_MAX;
  int64_t end = o_.duration > 0 ? start_ + o_.duration : INT64_MAX;
  std::vector<epoll_event> events(1024);
  bool stop = false;
  while (!stop) {
    int64_t now = MonoNow();
    RunTimers(now);
    DialQueued(now);
    for (size_t k = 0; k < resume_.size(); ++k) Resume(resume_[k]);
    std::vector<uint32_t>().swap(resume_);
    now = MonoNow();
    if (now >= nextStats) {
      PrintStats("stats", now);
      nextStats += o_.statsEvery;
      if (nextStats <= now) nextStats = now + o_.statsEvery;
    }
    if (now >= end) break;

    int64_t wake = std::min({nextStats, end, now + kSecond});
    if (!timers_.empty()) wake = std::min(wake, timers_.top().at);
    if (!dialQueue_.empty()) {
      wake = o_.ramp <= 0
                 ? now
                 : std::min(wake, now + static_cast<int64_t>((1 - tokens_) * 1e9 / o_.ramp));
    }
    int timeout = 0;
    if (resume_.empty() && wake > now) {
      timeout = static_cast<int>((wake - now + kMilli - 1) / kMilli);
    }
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "agent_sim: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int k = 0; k < n; ++k) {
      uint64_t tag = events[k].data.u64;
      if (tag == kSignalTag) {
        signalfd_siginfo si;
        if (::read(signalFd, &si, sizeof si) == sizeof si) {
          std::fprintf(stderr, "agent_sim: %s, stopping\n",
                       strsignal(static_cast<int>(si.ssi_signo)));
        }
        stop = true;
        continue;
      }
      uint32_t i = static_cast<uint32_t>(tag & 0xffffffffu);
      uint32_t gen = static_cast<uint32_t>(tag >> 32);
      if (i >= agents_.size() || agents_[i].gen != gen || agents_[i].fd < 0) continue;
      HandleEvent(i, events[k].events);
    }
  }
  PrintStats("exit", MonoNow());
  for (Agent& a : agents_) {
    if (a.ssl != nullptr) SSL_free(a.ssl);
    if (a.fd >= 0) ::close(a.fd);
  }
  ::close(epoll_);
  return 0;
}

// The TLS client context: TLS 1.2 or newer, the hub verified against the CA file, an optional
// client certificate, buffers given back while a session is idle.
Result<SSL_CTX*> MakeContext(const Options& o) {
  if (Error err = tls::InitLibrary()) return {nullptr, err};
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return {nullptr, Error(tls::TakeLibraryError("cannot create a context"))};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, o.tlsCa.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return {nullptr,
            Error("tls: trust store " + o.tlsCa + ": " + tls::TakeLibraryError("no certificates"))};
  }
  if (!o.tlsCert.empty()) {
    if (Error err = tls::UseCredentials(ctx, o.tlsCert, o.tlsKey, "client")) {
      SSL_CTX_free(ctx);
      return {nullptr, err};
    }
  }
  return {ctx, Error()};
}

int Main(int argc, char** argv) {
  Result<Options> opts = ParseOptions(argc, argv);
  if (!opts.ok()) {
    if (!opts.err.message().empty()) {
      std::fprintf(stderr, "agent_sim: %s\n", opts.err.message().c_str());
    }
    std::fputs(kUsage, stderr);
    return opts.err.message().empty() ? 0 : 2;
  }
  const Options& o = opts.value;

  Result<std::string> scan = LoadAnswer("scan answer", o.scanAnswerFile);
  if (!scan.ok()) {
    std::fprintf(stderr, "agent_sim: %s\n", scan.err.message().c_str());
    return 1;
  }
  Result<std::vector<SimSocket>> sockets = LoadSocketAnswer(o.socketAnswerFile);
  if (!sockets.ok()) {
    std::fprintf(stderr, "agent_sim: %s\n", sockets.err.message().c_str());
    return 1;
  }

  // One descriptor per agent, and a few for the simulator itself.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(o.agents) + 16 > rl.rlim_cur) {
    std::fprintf(stderr,
                 "agent_sim: %u agents need %u descriptors; the limit is %llu (ulimit -Hn)\n",
                 o.agents, o.agents + 16, static_cast<unsigned long long>(rl.rlim_cur));
    return 1;
  }

  // Each address is resolved once, at start; the first of its results is dialled.
  std::vector<addrinfo*> resolved;
  auto freeResolved = [&resolved] {
    for (addrinfo* r : resolved) freeaddrinfo(r);
  };
  for (const Target& t : o.targets) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res); rc != 0) {
      std::fprintf(stderr, "agent_sim: %s: %s\n", t.text.c_str(), gai_strerror(rc));
      freeResolved();
      return 1;
    }
    resolved.push_back(res);
  }

  SSL_CTX* ctx = nullptr;
  if (o.tls) {
    Result<SSL_CTX*> c = MakeContext(o);
    if (!c.ok()) {
      std::fprintf(stderr, "agent_sim: %s\n", c.err.message().c_str());
      freeResolved();
      return 1;
    }
    ctx = c.value;
  }

  // SIGINT and SIGTERM arrive through a descriptor in the event loop; writes to a closed
  // socket fail instead of killing the process.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  int status;
  {
    // The simulator holds a 64 KiB read buffer: on the heap.
    auto sim = std::make_unique<Simulator>(o, std::move(scan.value), std::move(sockets.value), ctx);
    status = sim->Run(std::vector<const addrinfo*>(resolved.begin(), resolved.end()), sfd);
  }
  ::close(sfd);
  freeResolved();
  if (ctx != nullptr) SSL_CTX_free(ctx);
  return status;
}

}  // namespace
}  // namespace hostagent::sim

int main(int argc, char** argv) {
  return hostagent::sim::Main(argc, argv);
}
