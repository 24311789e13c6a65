/*
 * Writes a decoded scan as JSON through one writer that is handed down from the response to each
 * process and on to each connection. Every helper closes what it opens, so the nesting stays
 * balanced. The naming functions are pure, and the text tables use ProtoName as well, so a changed
 * name shows in both outputs.
 */
#include "tools/hostctl/show/console_json.h"

#include "pkg/json/writer.h"

namespace hostagent::hostctl {
namespace {

// Address family and socket type numbers as Linux defines them. Spelled out here, they do not vary
// with the system this is built on, where AF_INET6 may be another number.
constexpr uint32_t kFamilyUnix = 1;
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kFamilyInet6 = 10;
constexpr uint32_t kTypeStream = 1;
constexpr uint32_t kTypeDgram = 2;
constexpr uint32_t kTypeSeqpacket = 5;

void WriteConnection(json::Writer& w, const protocol::ConnectionInfo& c) {
  w.BeginObject();
  w.Key("fd");
  w.Uint(c.FD);
  w.Key("proto");
  w.String(ProtoName(c.Family, c.Type));
  w.Key("type");
  w.String(SocketTypeName(c.Type));
  w.Key("localaddr");
  protocol::WriteJSON(w, c.Laddr);
  w.Key("remoteaddr");
  protocol::WriteJSON(w, c.Raddr);
  w.Key("status");
  w.String(c.Status);
  w.EndObject();
}

void WriteProcess(json::Writer& w, const protocol::ProcessInfo& p) {
  w.BeginObject();
  w.Key("pid");
  w.Int(p.PID);
  w.Key("name");
  w.String(p.Name);
  w.Key("cmdline");
  w.String(p.Cmdline);
  w.Key("cpu_percent");
  w.Double(p.CPUPercent);
  w.Key("memory_percent");
  w.Float(p.MemoryPercent);
  w.Key("status");
  w.String(p.Status);
  w.Key("create_time");
  w.Int(p.CreateTime);
  w.Key("connections");
  w.BeginArray();
  // Only the loop depends on the list being there; the array is opened and closed regardless,
  // which turns a null list into [].
  if (p.Connections) {
    for (const protocol::ConnectionInfo& c : *p.Connections) WriteConnection(w, c);
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// Unix is decided by family alone, whatever the type. Family 10 with type 2 gives "udp6", while
// family 2 with type 5 is neither TCP nor UDP here and gives "family2/type5".
std::string ProtoName(uint32_t family, uint32_t type) {
  if (family == kFamilyUnix) return "unix";
  if ((family == kFamilyInet || family == kFamilyInet6) &&
      (type == kTypeStream || type == kTypeDgram)) {
    return std::string(type == kTypeStream ? "tcp" : "udp") + (family == kFamilyInet6 ? "6" : "");
  }
  return "family" + std::to_string(family) + "/type" + std::to_string(type);
}

std::string SocketTypeName(uint32_t type) {
  switch (type) {
    case kTypeStream:
      return "stream";
    case kTypeDgram:
      return "dgram";
    case kTypeSeqpacket:
      return "seqpacket";
    default:
      return "type" + std::to_string(type);
  }
}

std::string ScanResultJSON(const protocol::ScanResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("processes");
  w.BeginArray();
  if (r.Processes) {
    for (const protocol::ProcessInfo& p : *r.Processes) WriteProcess(w, p);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace hostagent::hostctl
