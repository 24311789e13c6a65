/*
 * Turns JSON text answered by the agent into records. Each decoder parses the text with
 * ParseAnswer and returns at once with its error if that fails. The record decoders then walk the
 * root object with one checker, handing down the path of the current value so that a fault can
 * name its place. A fault does not stop the walk: the readers return what they have, and the
 * decoder asks the checker once at the end whether to swap the record for an empty one. The two
 * decoders that build no checker set the error themselves.
 */
#include "pkg/protocol/decode_results.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "pkg/json/value.h"
#include "pkg/protocol/answer_checker.h"

namespace hostagent::protocol {
namespace {

using json::Type;
using json::Value;
using Checker = AnswerChecker;

Addr ReadAddr(Checker& c, const Value& obj, std::string_view key, const std::string& path) {
  Addr a;
  const Value* v = c.Object(obj, key, path);
  if (v == nullptr) return a;
  std::string p = Checker::Join(path, key);
  c.String(*v, "ip", p, &a.IP);
  c.Integer(*v, "port", p, &a.Port);
  // 65535 passes and 65536 fails. The value stays in the field, so the fault recorded here is what
  // keeps it from the caller.
  if (a.Port > 65535) c.Fail(p + ".port", "is not a port number");
  return a;
}

ConnectionInfo ReadConnection(Checker& c, const Value& v, const std::string& path) {
  ConnectionInfo ci;
  // Elements are taken straight from the array's items, which may be of mixed types, so each
  // reader checks for an object itself before reading members.
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return ci;
  }
  c.Integer(v, "fd", path, &ci.FD);
  c.Integer(v, "family", path, &ci.Family);
  c.Integer(v, "type", path, &ci.Type);
  ci.Laddr = ReadAddr(c, v, "localaddr", path);
  ci.Raddr = ReadAddr(c, v, "remoteaddr", path);
  c.String(v, "status", path, &ci.Status);
  return ci;
}

ProcessInfo ReadProcess(Checker& c, const Value& v, const std::string& path) {
  ProcessInfo p;
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return p;
  }
  c.Integer(v, "pid", path, &p.PID);
  c.String(v, "name", path, &p.Name);
  c.String(v, "cmdline", path, &p.Cmdline);
  c.Number(v, "cpu_percent", path, &p.CPUPercent);
  // The field is a float, so the number is read into a double first and then narrowed, which may
  // drop digits.
  double mem = 0;
  c.Number(v, "memory_percent", path, &mem);
  p.MemoryPercent = static_cast<float>(mem);
  c.String(v, "status", path, &p.Status);
  c.Integer(v, "create_time", path, &p.CreateTime);
  if (const Value* conns = c.Array(v, "connections", path)) {
    // Engaged before the loop so that [] gives an empty list, while no array leaves the optional
    // unset. The encoder writes these two back as [] and null.
    p.Connections.emplace();
    p.Connections->reserve(conns->items.size());
    for (size_t i = 0; i < conns->items.size(); i++) {
      // For the second connection of the fourth process this gives "processes[3].connections[1]".
      std::string where = path + ".connections[" + std::to_string(i) + "]";
      p.Connections->push_back(ReadConnection(c, conns->items[i], where));
    }
  }
  return p;
}

// An answer that must be a JSON object, its members read by `fill` through a checker; on any
// fault the value is the empty record beside the first fault.
template <class T, class Fill>
Result<T> DecodeObject(std::string_view json, Fill fill) {
  Result<T> out;
  auto doc = ParseAnswer(json);
  if (!doc.ok()) {
    out.err = doc.err;
    return out;
  }
  Checker c(*doc.value);
  // A reference into the document that `doc` holds, so `doc` must stay in scope until the walk is
  // over.
  const Value& root = doc.value->root();
  if (root.type != Type::kObject) {
    c.Fail("", "is not an object");
  } else {
    fill(c, root, out.value);
  }
  // `fill` writes straight into out.value, which may be half filled by now; clearing it keeps a
  // caller from using a record with a fault.
  if (c.err()) {
    out.value = {};
    out.err = c.err();
  }
  return out;
}

}  // namespace

// Follows the same steps as DecodeObject, with the walk over the list written out in place.
Result<ScanResponse> DecodeScanResult(std::string_view json) {
  Result<ScanResponse> out;
  auto doc = ParseAnswer(json);
  if (!doc.ok()) {
    out.err = doc.err;
    return out;
  }
  Checker c(*doc.value);
  const Value& root = doc.value->root();
  if (root.type != Type::kObject) {
    c.Fail("", "is not an object");
  } else if (const Value* list = c.Array(root, "processes", "")) {
    out.value.Processes.emplace();
    out.value.Processes->reserve(list->items.size());
    for (size_t i = 0; i < list->items.size(); i++) {
      std::string where = "processes[" + std::to_string(i) + "]";
      out.value.Processes->push_back(ReadProcess(c, list->items[i], where));
    }
  }
  if (c.err()) {
    out.value = {};
    out.err = c.err();
  }
  return out;
}

Result<HeartbeatRequest> DecodeHeartbeat(std::string_view json) {
  return DecodeObject<HeartbeatRequest>(json,
                                        [](Checker& c, const Value& root, HeartbeatRequest& hb) {
                                          c.Integer(root, "timestamp", "", &hb.Timestamp);
                                          c.String(root, "client_id", "", &hb.ClientID);
                                          c.Integer(root, "load", "", &hb.Load);
                                        });
}

Result<Identity> DecodeIdentity(std::string_view json) {
  return DecodeObject<Identity>(json, [](Checker& c, const Value& root, Identity& id) {
    c.BoundedString(root, "machine_id", "", kIdentityTextMax, &id.machineID);
    c.BoundedString(root, "boot_id", "", kIdentityTextMax, &id.bootID);
    c.BoundedString(root, "agent_version", "", kIdentityTextMax, &id.agentVersion);
    c.BoundedString(root, "kernel", "", kIdentityTextMax, &id.kernel);
    c.BoundedString(root, "os_name", "", kIdentityTextMax, &id.osName);
    c.Integer(root, "boot_time", "", &id.bootTime);
    // The console tells agents apart by the machine id, so a malformed one is refused rather
    // than taken as a name.
    if (!id.machineID.empty() && !IsMachineID(id.machineID)) {
      c.Fail("machine_id", "is not a machine id");
    }
    if (!id.bootID.empty() && !IsBootID(id.bootID)) c.Fail("boot_id", "is not a boot id");
  });
}

Result<std::string> DecodeStringResult(std::string_view json) {
  Result<std::string> out;
  auto doc = ParseAnswer(json);
  if (!doc.ok()) {
    out.err = doc.err;
    return out;
  }
  if (doc.value->root().type != Type::kString) {
    out.err = Error("unexpected answer from the agent: the value is not a string");
    return out;
  }
  out.value = doc.value->root().str;
  return out;
}

// Repeated keys are kept as separate pairs, since nothing is merged here. The pairs do not tell
// types apart: {"a":"5","b":5} gives ("a","5") and ("b","5").
Result<std::vector<std::pair<std::string, std::string>>> DecodeObjectMembers(
    std::string_view json) {
  Result<std::vector<std::pair<std::string, std::string>>> out;
  auto doc = ParseAnswer(json);
  if (!doc.ok()) {
    out.err = doc.err;
    return out;
  }
  const Value& root = doc.value->root();
  if (root.type != Type::kObject) {
    out.err = Error("unexpected answer from the agent: the value is not an object");
    return out;
  }
  for (const json::Member& m : root.members) {
    const Value& v = *m.value;
    // Both branches yield a string of its own, which must outlive `doc`.
    out.value.emplace_back(m.key, v.type == Type::kString ? v.str : std::string(doc.value->Raw(v)));
  }
  return out;
}

}  // namespace hostagent::protocol
