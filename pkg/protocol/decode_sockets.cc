#include "pkg/protocol/decode_sockets.h"

#include <string>

#include "pkg/json/value.h"
#include "pkg/protocol/answer_checker.h"

namespace hostagent::protocol {
namespace {

using json::Type;
using json::Value;

ListedEnd ReadEnd(AnswerChecker& c, const Value& obj, std::string_view key,
                  const std::string& path) {
  ListedEnd e;
  const Value* v = c.Object(obj, key, path);
  if (v == nullptr) return e;
  const std::string p = AnswerChecker::Join(path, key);
  c.String(*v, "ip", p, &e.ip);
  c.Integer(*v, "port", p, &e.port);
  if (e.port > 65535) c.Fail(p + ".port", "is not a port number");
  return e;
}

ListedHolder ReadHolder(AnswerChecker& c, const Value& v, const std::string& path) {
  ListedHolder h;
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return h;
  }
  c.Integer(v, "pid", path, &h.pid);
  c.String(v, "name", path, &h.name);
  c.Integer(v, "fd", path, &h.fd);
  return h;
}

ListedSocket ReadSocket(AnswerChecker& c, const Value& v, const std::string& path) {
  ListedSocket s;
  if (v.type != Type::kObject) {
    c.Fail(path, "is not an object");
    return s;
  }
  c.Integer(v, "netns", path, &s.netns);
  c.String(v, "proto", path, &s.proto);
  c.String(v, "type", path, &s.type);
  s.local = ReadEnd(c, v, "local", path);
  s.remote = ReadEnd(c, v, "remote", path);
  c.String(v, "path", path, &s.path);
  c.String(v, "state", path, &s.state);
  c.Integer(v, "inode", path, &s.inode);
  if (const Value* holders = c.Array(v, "holders", path)) {
    s.holders.reserve(holders->items.size());
    for (size_t i = 0; i < holders->items.size(); i++) {
      s.holders.push_back(
          ReadHolder(c, holders->items[i], path + ".holders[" + std::to_string(i) + "]"));
    }
  }
  return s;
}

}  // namespace

Result<SocketListing> DecodeSocketList(std::string_view json) {
  Result<SocketListing> out;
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
    out.value.sockets.reserve(list->items.size());
    for (size_t i = 0; i < list->items.size(); i++) {
      out.value.sockets.push_back(
          ReadSocket(c, list->items[i], "sockets[" + std::to_string(i) + "]"));
    }
  }
  if (c.err()) {
    out.value = {};
    out.err = c.err();
  }
  return out;
}

}  // namespace hostagent::protocol
