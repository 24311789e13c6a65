/*
 * Turns the messages of the control socket into JSON text and back. The writers put members
 * straight into a json::Writer; the decoders parse the text into a document, copy members into a
 * struct and return it in a Result. For messages that are objects, decoding goes through Reader,
 * whose accessors leave a field at its default when the member is absent, so each decoder tests
 * for itself what must be there. A member of the wrong type fails the whole message, except for
 * the numbers of an agent list.
 */
#include "tools/hostctl/control/protocol.h"

#include <memory>

#include "pkg/json/value.h"
#include "pkg/rpc/caller.h"

namespace hostagent::hostctl {
namespace {

// The most values a decoded control message may hold besides raw results, which are kept as
// text and never walked.
constexpr size_t kMaxValues = 16 * 1024 * 1024;

// A parsed message whose root is known to be an object. The accessors dereference the document, so
// they may be used only after Parse has returned ok.
class Reader {
 public:
  static Result<Reader> Parse(std::string_view text, std::string_view what) {
    Result<Reader> out;
    auto doc = json::Document::Parse(std::string(text), kMaxValues);
    if (!doc.ok()) {
      out.err = doc.err.Wrap(std::string(what) + ": ");
      return out;
    }
    out.value.doc_ = doc.value;
    if (doc.value->root().type != json::Type::kObject) {
      out.err = Error(std::string(what) + ": not an object");
    }
    return out;
  }
  const json::Value& root() const { return doc_->root(); }
  const json::Document& doc() const { return *doc_; }

  // Each reads member `key` of `v` (the root by default) into `out` when it is present with
  // the right type; false when it is present with another type.
  bool Str(std::string_view key, std::string* out, const json::Value* v = nullptr) const {
    const json::Value* m = (v ? v : &root())->Find(key);
    // Absence counts as success and leaves `out` untouched, so a default set by the struct
    // survives. A caller that needs the member must check the field afterwards.
    if (m == nullptr) return true;
    if (m->type != json::Type::kString) return false;
    *out = m->str;
    return true;
  }
  bool Int(std::string_view key, int64_t* out, const json::Value* v = nullptr) const {
    const json::Value* m = (v ? v : &root())->Find(key);
    // Unlike Str and Bool, a null here counts as absent: "timeout_ms": null keeps the default,
    // while "method": null is refused.
    if (m == nullptr || m->type == json::Type::kNull) return true;
    // The conversion needs the document's text as well as the value, and a number that AsInt64
    // cannot convert is refused like a wrong type.
    return m->type == json::Type::kNumber && m->AsInt64(doc_->text(), out);
  }
  bool Bool(std::string_view key, bool* out) const {
    const json::Value* m = root().Find(key);
    if (m == nullptr) return true;
    if (m->type != json::Type::kBool) return false;
    *out = m->boolean;
    return true;
  }
  bool Raw(std::string_view key, std::optional<std::string>* out) const {
    const json::Value* m = root().Find(key);
    // No type is refused, null included: "params": null sets `out`, and only a missing member
    // leaves it nullopt. It returns true regardless, so that it can stand in the same condition
    // chains as the others.
    if (m != nullptr) *out = std::string(doc_->Raw(*m));
    return true;
  }

 private:
  // Copies of a Reader share one document, which keeps the values that root() and Find point to
  // alive.
  std::shared_ptr<json::Document> doc_;
};

// A fleet's hub, after the members a single serve writes: absent for an agent of one serve.
void WriteHub(json::Writer& w, const std::string& id, const std::string& name) {
  // The id alone decides: a hub name without an id is not written.
  if (id.empty()) return;
  w.Key("hub_id");
  w.String(id);
  w.Key("hub");
  w.String(name);
}

// Builds a fresh Result, so a half-filled message is dropped with the decoder's local one. The
// error names the kind of message but not the member at fault.
template <class T>
Result<T> Bad(std::string_view what) {
  Result<T> out;
  out.err = Error("malformed " + std::string(what) + " from the control socket");
  return out;
}

}  // namespace

void WriteJSON(json::Writer& w, const CallRequest& r) {
  w.BeginObject();
  w.Key("method");
  w.String(r.method);
  if (r.params) {
    w.Key("params");
    // Written as it stands, without quoting, so `params` must already be valid JSON text or the
    // whole request is broken.
    w.Raw(*r.params);
  }
  w.Key("agents");
  w.BeginArray();
  for (const std::string& a : r.agents) w.String(a);
  w.EndArray();
  w.Key("all_named");
  w.BeginArray();
  for (const std::string& a : r.allNamed) w.String(a);
  w.EndArray();
  w.Key("all");
  w.Bool(r.all);
  w.Key("timeout_ms");
  w.Int(r.timeoutMs);
  if (!r.nonce.empty()) {
    w.Key("nonce");
    w.String(r.nonce);
  }
  w.EndObject();
}

Result<CallRequest> DecodeCallRequest(std::string_view json) {
  Result<CallRequest> out;
  auto r = Reader::Parse(json, "call request");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  CallRequest& c = out.value;
  // The order matters: method and timeoutMs are tested only after they have been read. A missing
  // timeout_ms passes with the default of 10000, while 0 or -5 is refused; a missing method is
  // refused because the string stays empty.
  if (!r.value.Str("method", &c.method) || c.method.empty() || !r.value.Raw("params", &c.params) ||
      !r.value.Bool("all", &c.all) || !r.value.Int("timeout_ms", &c.timeoutMs) ||
      !r.value.Str("nonce", &c.nonce) || c.timeoutMs <= 0) {
    return Bad<CallRequest>("call request");
  }
  // The pairs hold pointers to the request's own vectors, so push_back below fills `out` directly.
  // A missing list stays empty, and one element that is not a string refuses the request.
  for (auto [key, list] : {std::pair{"agents", &c.agents}, std::pair{"all_named", &c.allNamed}}) {
    const json::Value* v = r.value.root().Find(key);
    if (v == nullptr) continue;
    if (v->type != json::Type::kArray) return Bad<CallRequest>("call request");
    for (const json::Value& a : v->items) {
      if (a.type != json::Type::kString) return Bad<CallRequest>("call request");
      list->push_back(a.str);
    }
  }
  return out;
}

void WriteJSON(json::Writer& w, const Answer& a) {
  w.BeginObject();
  w.Key("index");
  w.Int(a.index);
  WriteAnswerAgentMembers(w, a);
  // One outcome is written, with result taking precedence over error and error over failure. The
  // round trip time goes out only with a result.
  if (a.result) {
    w.Key("rtt_us");
    w.Int(a.rttMicros);
    w.Key("result");
    // Room for the whole answer and what is written around it, once: a large result is
    // neither copied as the text doubles nor framed into a second copy.
    if (a.result->size() > 64 * 1024) {
      // Moving out of a const Answer works because `room` is mutable. The room is spent here, so a
      // second write of the same answer has none to hand over, and Reserve then has to provide the
      // space.
      w.ReserveIn(std::move(a.room));
      // A result of 100000 bytes reserves 104096; one of exactly 65536 bytes does not reach this
      // branch. The extra 4096 is for the members around the result.
      w.Reserve(a.result->size() + 4096);
    }
    w.Raw(*a.result);
  } else if (a.error) {
    w.Key("error");
    // Only the code and message are passed on; the third member is left out whatever a.error holds
    // in it.
    rpc::WriteErrorObject(w, rpc::RPCError{a.error->code, a.error->message, std::nullopt});
  } else {
    w.Key("failure");
    w.String(a.failure);
  }
  WriteHub(w, a.hubID, a.hub);
  w.EndObject();
}

void WriteAnswerAgentMembers(json::Writer& w, const Answer& a) {
  w.Key("id");
  w.String(a.id);
  w.Key("verified");
  w.Bool(a.verified);
  w.Key("agent");
  w.String(a.agent);
  w.Key("address");
  w.String(a.address);
}

Result<Answer> DecodeAnswer(std::string_view json) {
  Result<Answer> out;
  auto r = Reader::Parse(json, "answer");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  Answer& a = out.value;
  if (!r.value.Int("index", &a.index) || !r.value.Str("id", &a.id) ||
      !r.value.Bool("verified", &a.verified) || !r.value.Str("agent", &a.agent) ||
      !r.value.Str("address", &a.address) || !r.value.Int("rtt_us", &a.rttMicros) ||
      !r.value.Raw("result", &a.result) || !r.value.Str("failure", &a.failure) ||
      !r.value.Str("hub_id", &a.hubID) || !r.value.Str("hub", &a.hub)) {
    return Bad<Answer>("answer");
  }
  if (const json::Value* e = r.value.root().Find("error")) {
    rpc::RPCError err;
    // The error must be an object, so "error": null is refused too. The code and message are read
    // from `e` instead of the root, and either may be missing.
    if (e->type != json::Type::kObject || !r.value.Int("code", &err.code, e) ||
        !r.value.Str("message", &err.message, e)) {
      return Bad<Answer>("answer");
    }
    a.error = err;
  }
  // An answer must carry an outcome. An empty failure string does not count as one, so whoever
  // writes a failure must give it text.
  if (!a.result && !a.error && a.failure.empty()) return Bad<Answer>("answer");
  return out;
}

void WriteJSON(json::Writer& w, const CallSummary& s) {
  w.BeginObject();
  WriteCallSummaryMembers(w, s);
  w.EndObject();
}

void WriteCallSummaryMembers(json::Writer& w, const CallSummary& s) {
  w.Key("agents");
  w.Int(s.agents);
  w.Key("answered");
  w.Int(s.answered);
  w.Key("errors");
  w.Int(s.errors);
  w.Key("timeouts");
  w.Int(s.timeouts);
}

Result<CallSummary> DecodeCallSummary(std::string_view json) {
  Result<CallSummary> out;
  auto r = Reader::Parse(json, "call summary");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  CallSummary& s = out.value;
  // Counts that are missing or null stay 0, so an empty object decodes as a summary of zeros.
  if (!r.value.Int("agents", &s.agents) || !r.value.Int("answered", &s.answered) ||
      !r.value.Int("errors", &s.errors) || !r.value.Int("timeouts", &s.timeouts)) {
    return Bad<CallSummary>("call summary");
  }
  return out;
}

namespace {

// Zero and negative times mean that there is none and are written as null, which DecodeAgentList
// skips, leaving the field at its initial value.
void OptionalTime(json::Writer& w, int64_t t) {
  if (t > 0) {
    w.Int(t);
  } else {
    w.Null();
  }
}

}  // namespace

void WriteJSON(json::Writer& w, const AgentInfo& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.id);
  w.Key("verified");
  w.Bool(a.verified);
  w.Key("conflict");
  w.Bool(a.conflict);
  w.Key("name");
  w.String(a.name);
  w.Key("address");
  w.String(a.address);
  w.Key("state");
  w.String(a.state);
  w.Key("connected");
  w.Int(a.connectedAt);
  w.Key("last_heartbeat");
  OptionalTime(w, a.lastHeartbeat);
  w.Key("last_seen");
  OptionalTime(w, a.lastSeen);
  w.Key("cpus");
  // Zero is written as a number here, unlike the times above; only a negative count becomes null.
  if (a.cpus >= 0) {
    w.Int(a.cpus);
  } else {
    w.Null();
  }
  WriteHub(w, a.hubID, a.hub);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AgentList& l) {
  w.BeginArray();
  for (const AgentInfo& a : l.agents) WriteJSON(w, a);
  w.EndArray();
}

Result<std::vector<AgentInfo>> DecodeAgentList(std::string_view json) {
  Result<std::vector<AgentInfo>> out;
  // Parsed without Reader, which accepts only an object at the root, while this message is a bare
  // array. A parse error is reported as the same malformed list, without its details.
  auto doc = json::Document::Parse(std::string(json), kMaxValues);
  if (!doc.ok() || doc.value->root().type != json::Type::kArray) {
    return Bad<std::vector<AgentInfo>>("agent list");
  }
  const std::string& text = doc.value->text();
  for (const json::Value& v : doc.value->root().items) {
    if (v.type != json::Type::kObject) return Bad<std::vector<AgentInfo>>("agent list");
    AgentInfo a;
    // Stricter than Reader::Str when `required` is set: the member must then be present, though
    // its string may be empty.
    auto str = [&](std::string_view key, std::string* dst, bool required) {
      const json::Value* m = v.Find(key);
      if (m == nullptr) return !required;
      if (m->type != json::Type::kString) return false;
      *dst = m->str;
      return true;
    };
    auto flag = [&](std::string_view key, bool* dst) {
      const json::Value* m = v.Find(key);
      if (m == nullptr) return true;
      if (m->type != json::Type::kBool) return false;
      *dst = m->boolean;
      return true;
    };
    if (!str("id", &a.id, true) || !str("name", &a.name, true) ||
        !str("address", &a.address, true) || !str("state", &a.state, true) ||
        !flag("verified", &a.verified) || !flag("conflict", &a.conflict) ||
        !str("hub_id", &a.hubID, false) || !str("hub", &a.hub, false)) {
      return Bad<std::vector<AgentInfo>>("agent list");
    }
    // Lenient on purpose of the format: the writer sends null for an unknown time or CPU count, so
    // anything but a number is passed over and never fails the list.
    auto num = [&](std::string_view key, int64_t* dst) {
      const json::Value* m = v.Find(key);
      if (m != nullptr && m->type == json::Type::kNumber) m->AsInt64(text, dst);
    };
    num("connected", &a.connectedAt);
    num("last_heartbeat", &a.lastHeartbeat);
    num("last_seen", &a.lastSeen);
    num("cpus", &a.cpus);
    out.value.push_back(std::move(a));
  }
  return out;
}

void WriteJSON(json::Writer& w, const WatchEvent& e) {
  w.BeginObject();
  w.Key("time");
  w.Int(e.time);
  w.Key("event");
  w.String(e.event);
  w.Key("id");
  w.String(e.id);
  w.Key("agent");
  w.String(e.agent);
  w.Key("address");
  w.String(e.address);
  // The event name picks the extra members, so a method or reason set on another kind of event is
  // not sent.
  if (e.event == "notification") {
    w.Key("method");
    w.String(e.method);
    w.Key("params");
    if (e.params) {
      w.Raw(*e.params);
    } else {
      w.Null();
    }
  }
  if (e.event == "disconnected") {
    w.Key("reason");
    w.String(e.reason);
  }
  w.EndObject();
}

Result<WatchEvent> DecodeWatchEvent(std::string_view json) {
  Result<WatchEvent> out;
  auto r = Reader::Parse(json, "event");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  WatchEvent& e = out.value;
  // Only the event name is required, and it is tested after being read. Its value is not compared
  // with the known kinds, so a client has to cope with a name it does not know.
  if (!r.value.Int("time", &e.time) || !r.value.Str("event", &e.event) ||
      !r.value.Str("id", &e.id) || !r.value.Str("agent", &e.agent) ||
      !r.value.Str("address", &e.address) || !r.value.Str("method", &e.method) ||
      !r.value.Raw("params", &e.params) || !r.value.Str("reason", &e.reason) || e.event.empty()) {
    return Bad<WatchEvent>("event");
  }
  return out;
}

Result<int64_t> DecodeDroppedCount(std::string_view json) {
  Result<int64_t> out;
  auto r = Reader::Parse(json, "dropped count");
  if (!r.ok()) {
    out.err = r.err;
    return out;
  }
  // Zero is accepted and a negative count refused; the sign is tested after Int has stored the
  // value.
  if (!r.value.Int("count", &out.value) || out.value < 0) return Bad<int64_t>("dropped count");
  return out;
}

}  // namespace hostagent::hostctl
