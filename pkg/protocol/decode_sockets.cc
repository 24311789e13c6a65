/*
 * Turns the JSON answer listing sockets into records. The decoder parses the text, then reads each
 * list element through ReadSocket, which in turn calls ReadEnd for both addresses and ReadHolder
 * for each process. They share one checker and extend the path as they go down, so that a fault
 * can name its place. Faults do not stop the walk; the checker is asked once at the end.
 */
#include "pkg/protocol/decode_sockets.h"

#include <string>

#include "pkg/json/value.h"
#include "pkg/protocol/answer_checker.h"

namespace hostagent::protocol {
namespace {

using json::Type;
using json::Value;

Addr ReadEnd(AnswerChecker& c, const Value& obj, std::string_view key, const std::string& path) {
  Addr e;
  const Value* v = c.Object(obj, key, path);
  if (v == nullptr) return e;
  const std::string p = AnswerChecker::Join(path, key);
  c.String(*v, "ip", p, &e.IP);
  c.Integer(*v, "port", p, &e.Port);
  // 65535 is the highest port accepted; 0 passes too, as in an address left empty.
  if (e.Port > 65535) c.Fail(p + ".port", "is not a port number");
  return e;
}

SocketHolderInfo ReadHolder(AnswerChecker& c, const Value& v, const std::string& path) {
  SocketHolderInfo h;
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return h;
  }
  c.Integer(v, "pid", path, &h.PID);
  c.String(v, "name", path, &h.Name);
  c.Integer(v, "fd", path, &h.FD);
  return h;
}

SocketInfo ReadSocket(AnswerChecker& c, const Value& v, const std::string& path) {
  SocketInfo s;
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return s;
  }
  c.Integer(v, "netns", path, &s.Netns);
  c.String(v, "proto", path, &s.Proto);
  c.String(v, "type", path, &s.Type);
  s.Local = ReadEnd(c, v, "local", path);
  s.Remote = ReadEnd(c, v, "remote", path);
  c.String(v, "path", path, &s.Path);
  c.String(v, "state", path, &s.State);
  c.Integer(v, "inode", path, &s.Inode);
  // Holders is a plain list, so a missing one and [] end up the same here.
  if (const Value* holders = c.Array(v, "holders", path)) {
    s.Holders.reserve(holders->items.size());
    for (size_t i = 0; i < holders->items.size(); i++) {
      s.Holders.push_back(
          ReadHolder(c, holders->items[i], path + ".holders[" + std::to_string(i) + "]"));
    }
  }
  return s;
}

}  // namespace

Result<SocketListResponse> DecodeSocketList(std::string_view json) {
  Result<SocketListResponse> out;
  auto doc = ParseAnswer(json);
  if (!doc.ok()) {
    out.err = doc.err;
    return out;
  }
  AnswerChecker c(*doc.value);
  const Value& root = doc.value->root();
  if (root.type != Type::kObject) {
    c.Fail("", "is not an object");
  } else if (const Value* list = c.Array(root, "sockets", "")) {
    out.value.Sockets.reserve(list->items.size());
    for (size_t i = 0; i < list->items.size(); i++) {
      out.value.Sockets.push_back(
          ReadSocket(c, list->items[i], "sockets[" + std::to_string(i) + "]"));
    }
  }
  // One fault in one socket discards the whole list, so a caller gets either the full answer or an
  // error.
  if (c.err()) {
    out.value = {};
    out.err = c.err();
  }
  return out;
}

}  // namespace hostagent::protocol
