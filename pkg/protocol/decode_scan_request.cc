// Decoding of the params of "process.scan". Members are matched to fields by exact key first,
// then case-insensitively; unknown members are skipped; a member holding null leaves its field
// empty; among several members for one field the last wins. A value of the wrong kind is a
// mismatch: the first one is reported, after the whole value has been walked.
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/json/value.h"
#include "pkg/protocol/key_match.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {

namespace {

using json::Type;
using json::Value;

// Holds the state of one walk: the text and the first mismatch. The offsets in the values index
// into the text, so `source` must be the very text they were parsed from and must outlive the
// decoder. Nothing resets the mismatch, so each decode needs a fresh decoder.
class ScanRequestDecoder {
 public:
  explicit ScanRequestDecoder(std::string_view source) : source_(source) {}

  Error Decode(const Value& root, ScanRequest* out) {
    // A null in place of the whole request is no error and leaves the record as it was passed in.
    if (root.type == Type::kNull) return Error();
    if (root.type != Type::kObject) {
      // Returned directly rather than through Mismatch, because there is no field to name yet.
      return Error("json: cannot unmarshal " + Kind(root, false) +
                   " into value of type ScanRequest");
    }
    for (const auto& m : root.members) {
      if (MatchField(m.key, {"rule"}) != 0) continue;
      const Value& v = *m.value;
      // Emptied before the value is looked at, so nothing of an earlier "rule" survives:
      // {"rule":{"pids":[1]},"rule":{}} ends with no PIDs. A mismatch found in the earlier one is
      // still reported.
      out->Rule = ScanRule{};
      if (v.type == Type::kNull) continue;
      if (v.type != Type::kObject) {
        Mismatch(v, "ScanRequest", "rule", "ScanRule");
        continue;
      }
      DecodeRule(v, &out->Rule);
    }
    return first_;
  }

 private:
  // The kind word of a value; with `numberText`, a number is followed by its literal.
  std::string Kind(const Value& v, bool numberText) const {
    switch (v.type) {
      case Type::kString:
        return "string";
      case Type::kNumber:
        // The number is cut out of the source by its offsets, so the message shows it as it was
        // written.
        return numberText ? "number " + std::string(source_.substr(v.begin, v.end - v.begin))
                          : "number";
      case Type::kArray:
        return "array";
      case Type::kObject:
        return "object";
      case Type::kBool:
        return "bool";
      case Type::kNull:
        break;
    }
    return "null";
  }

  void Mismatch(const Value& v, const char* record, const char* path, const char* type,
                bool numberText = false) {
    // Later mismatches are dropped, yet the callers carry on with the walk. A string among the
    // PIDs reads "json: cannot unmarshal string into field ScanRule.rule.pids of type int32".
    if (!first_.ok()) return;
    first_ = Error("json: cannot unmarshal " + Kind(v, numberText) + " into field " + record + "." +
                   path + " of type " + type);
  }

  void DecodeRule(const Value& rule, ScanRule* out) {
    for (const auto& m : rule.members) {
      const Value& v = *m.value;
      switch (MatchField(m.key, {"pids", "cmd_line_rules"})) {
        case 0:
          // Reset first, so a later null undoes an earlier list. Null leaves the optional unset,
          // whereas [] engages it with no elements.
          out->PIDs.reset();
          if (v.type == Type::kNull) break;
          if (v.type != Type::kArray) {
            Mismatch(v, "ScanRule", "rule.pids", "list of int32");
            break;
          }
          out->PIDs.emplace();
          // Each item adds one element, a faulty one as 0, so the walk goes on to the end of the
          // list.
          for (const Value& item : v.items) out->PIDs->push_back(DecodePID(item));
          break;
        case 1:
          out->Processes.reset();
          if (v.type == Type::kNull) break;
          if (v.type != Type::kArray) {
            Mismatch(v, "ScanRule", "rule.cmd_line_rules", "list of ProcessRule");
            break;
          }
          out->Processes.emplace();
          for (const Value& item : v.items) out->Processes->push_back(DecodeProcessRule(item));
          break;
        default:
          break;
      }
    }
  }

  int32_t DecodePID(const Value& v) {
    if (v.type == Type::kNull) return 0;
    if (v.type != Type::kNumber) {
      Mismatch(v, "ScanRule", "rule.pids", "int32");
      return 0;
    }
    int64_t n = 0;
    // The first test guards the others, as `n` counts only once AsInt64 has succeeded. The bounds
    // are those of int32, not of real PIDs: -1 passes, while 2147483648 is a mismatch that quotes
    // the literal.
    if (!v.AsInt64(source_, &n) || n < std::numeric_limits<int32_t>::min() ||
        n > std::numeric_limits<int32_t>::max()) {
      Mismatch(v, "ScanRule", "rule.pids", "int32", true);
      return 0;
    }
    return static_cast<int32_t>(n);
  }

  // A null element is an empty rule, like any null decoded into a record.
  ProcessRule DecodeProcessRule(const Value& v) {
    ProcessRule rule;
    if (v.type == Type::kNull) return rule;
    if (v.type != Type::kObject) {
      Mismatch(v, "ScanRule", "rule.cmd_line_rules", "ProcessRule");
      return rule;
    }
    for (const auto& m : v.members) {
      const int field = MatchField(m.key, {"process_name", "arg_keyword"});
      if (field < 0) continue;
      // A reference to the chosen field, so that one body serves both keys; index 0 is
      // "process_name" and 1 is "arg_keyword".
      std::string& text = field == 0 ? rule.ProcessName : rule.ArgKeyword;
      const Value& s = *m.value;
      // Cleared before the type check, so that "a" followed by null under the same key ends as
      // empty text.
      text.clear();
      if (s.type == Type::kNull) continue;
      if (s.type != Type::kString) {
        Mismatch(
            s, "ProcessRule",
            field == 0 ? "rule.cmd_line_rules.process_name" : "rule.cmd_line_rules.arg_keyword",
            "string");
        continue;
      }
      text = s.str;
    }
    return rule;
  }

  std::string_view source_;
  Error first_;
};

}  // namespace

Result<ScanRequest> DecodeScanRequest(const json::Value& params, std::string_view source) {
  ScanRequest req;
  ScanRequestDecoder decoder(source);
  // The decoder may have filled part of `req` before or after the mismatch, so a new empty request
  // is returned with the error.
  if (Error err = decoder.Decode(params, &req)) return {ScanRequest{}, err};
  return {std::move(req), Error()};
}

Result<ScanRequest> DecodeScanRequest(std::string_view json) {
  auto parsed = json::Document::Parse(std::string(json));
  if (!parsed.ok()) return {ScanRequest{}, parsed.err};
  // `parsed` owns the document, and the call below finishes before it goes away; root and text
  // come from the same document, as the offsets require.
  const json::Document& doc = *parsed.value;
  return DecodeScanRequest(doc.root(), doc.text());
}

}  // namespace hostagent::protocol
