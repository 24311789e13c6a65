// Decoding of the params of "socket.list". Keys match exactly; each value is checked against
// what its member may hold, and the first fault is reported with the member, the index and the
// value, so that a caller can tell which of 100 000 ports was wrong.
#include <algorithm>
#include <cstdint>
#include <string>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {
namespace {

using json::Type;
using json::Value;

// The longest piece of a faulty value quoted back in an error.
constexpr size_t kQuotedMax = 64;

const char* KindWord(Type t) {
  switch (t) {
    case Type::kString:
      return "a string";
    case Type::kNumber:
      return "a number";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
    case Type::kBool:
      return "a boolean";
    case Type::kNull:
      break;
  }
  return "null";
}

class FilterDecoder {
 public:
  FilterDecoder(const Value& root, std::string_view source) : root_(root), source_(source) {}

  Error Decode(SocketFilter& out) {
    const Value& root = root_;
    if (root.type == Type::kNull) return Error();
    if (root.type != Type::kObject) {
      return Error(std::string("params: want an object, got ") + KindWord(root.type));
    }
    // Of repeated members the last counts: Find gives the last.
    if (const Value* v = root.Find("ports")) {
      Each(*v, "ports", "port numbers", [&](const Value& item, size_t i) {
        int64_t n = 0;
        if (item.type != Type::kNumber || !item.AsInt64(source_, &n) || n < 1 || n > 65535) {
          return Fault("ports", i, item, "is not a port number (1..65535)");
        }
        out.Ports.push_back(static_cast<uint32_t>(n));
        return true;
      });
    }
    if (const Value* v = root.Find("states")) {
      Words(*v, "states", kSocketStates, "is not a state word", out.States);
    }
    if (const Value* v = root.Find("protos")) {
      Words(*v, "protos", kSocketProtos, "is not a protocol (tcp, tcp6, udp, udp6, unix)",
            out.Protos);
    }
    if (const Value* v = root.Find("pids")) {
      Each(*v, "pids", "PIDs", [&](const Value& item, size_t i) {
        int64_t n = 0;
        if (item.type != Type::kNumber || !item.AsInt64(source_, &n) || n < 1 || n > INT32_MAX) {
          return Fault("pids", i, item, "is not a PID (1..2147483647)");
        }
        out.PIDs.push_back(static_cast<int32_t>(n));
        return true;
      });
    }
    if (const Value* v = root.Find("listening")) {
      if (v->type == Type::kBool) {
        out.Listening = v->boolean;
      } else if (v->type != Type::kNull) {
        err_ =
            Error(std::string("params: \"listening\" must be a boolean, got ") + KindWord(v->type));
      }
    }
    return err_;
  }

 private:
  // Calls fn(item, index) for each element of an array member until it returns false. null is
  // a member not given.
  template <class Fn>
  void Each(const Value& v, const char* key, const char* what, Fn&& fn) {
    if (err_ || v.type == Type::kNull) return;
    if (v.type != Type::kArray) {
      err_ = Error("params: \"" + std::string(key) + "\" must be an array of " + what + ", got " +
                   KindWord(v.type));
      return;
    }
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (!fn(v.items[i], i)) return;
    }
  }

  template <size_t N>
  void Words(const Value& v, const char* key, const std::array<std::string_view, N>& known,
             const char* fault, std::vector<std::string>& out) {
    Each(v, key, "strings", [&](const Value& item, size_t i) {
      if (item.type != Type::kString ||
          std::find(known.begin(), known.end(), item.str) == known.end()) {
        return Fault(key, i, item, fault);
      }
      out.push_back(item.str);
      return true;
    });
  }

  // Records `"key"[i]: <value> why`, the value as JSON text cut to kQuotedMax bytes; false.
  bool Fault(const char* key, size_t i, const Value& item, const char* why) {
    std::string shown;
    if (item.type == Type::kString) {
      std::string_view text = item.str;
      const bool cut = text.size() > kQuotedMax;
      if (cut) {
        text = text.substr(0, kQuotedMax);
        // Not within a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
          text.remove_suffix(1);
        }
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
          text.remove_suffix(1);
        }
      }
      json::AppendQuoted(shown, text);
      if (cut) shown += "...";
    } else {
      std::string_view raw = source_.substr(item.begin, item.end - item.begin);
      shown = std::string(raw.substr(0, kQuotedMax));
      if (raw.size() > kQuotedMax) shown += "...";
    }
    err_ = Error("params: \"" + std::string(key) + "\"[" + std::to_string(i) + "]: " + shown + " " +
                 why);
    return false;
  }

  const Value& root_;
  std::string_view source_;
  Error err_;
};

}  // namespace

Result<SocketFilter> DecodeSocketFilter(const json::Value& params, std::string_view source) {
  SocketFilter filter;
  FilterDecoder decoder(params, source);
  if (Error err = decoder.Decode(filter)) return {SocketFilter{}, err};
  return {std::move(filter), Error()};
}

Result<SocketFilter> DecodeSocketFilter(std::string_view json) {
  auto parsed = json::Document::Parse(std::string(json));
  if (!parsed.ok()) return {SocketFilter{}, parsed.err};
  const json::Document& doc = *parsed.value;
  return DecodeSocketFilter(doc.root(), doc.text());
}

}  // namespace hostagent::protocol
