/*
 * Turns hub and console messages into JSON and back, refusing input that breaks a limit. Decoding
 * parses under a cap on values, fetches members by name and type through Member, and reports the
 * first fault in the Result's error. HubOf checks hub objects for both announcements and replies.
 * CheckCallRequest writes params anew through Rewrite, so the sender's own params text goes no
 * further. EncodeReply and DecodeReply mirror each other: a kind or member changed in one must
 * change in the other.
 */
#include "tools/hostctl/fleet/protocol.h"

#include <algorithm>
#include <memory>

#include "pkg/json/encodable.h"
#include "pkg/json/value.h"
#include "pkg/protocol/methods.h"

namespace hostagent::hostctl::fleet {
namespace {

// Values a reply may hold (a scan of thousands of processes is well within it).
constexpr size_t kMaxReplyValues = 16 * 1024 * 1024;
// Values and nesting of a request's params, and the picks it may name.
constexpr size_t kMaxParamValues = 64 * 1024;
// The outermost container is at depth 0, so 32 nested arrays pass and a 33rd is refused.
constexpr int kMaxParamDepth = 32;
// Counts both lists of a request together: 1000 in agents and 25 in allNamed are refused.
constexpr size_t kMaxPicks = 1024;
// Peers listed in one reply.
constexpr size_t kMaxPeers = 1024;

// Accepts ASCII 0x21 to 0x7e, plus the space when `blanks` is set; tabs, line breaks and UTF-8
// bytes above 0x7f fail. An empty text passes, so a caller that needs some text must test for that
// itself.
bool Printable(std::string_view s, bool blanks) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u > 0x20 && u < 0x7f) || (blanks && u == 0x20);
  });
}

// A member of the wrong type comes back as null just like an absent one, so callers handle both
// with a single test.
const json::Value* Member(const json::Value& v, std::string_view key, json::Type type) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->type == type ? m : nullptr;
}

// `v` must belong to `doc`, because the agent count is read out of the document's text.
Result<HubInfo> HubOf(const json::Document& doc, const json::Value& v) {
  Result<HubInfo> out;
  auto bad = [&](std::string_view why) {
    out.err = Error("hub: " + std::string(why));
    return out;
  };
  if (v.type != json::Type::kObject) return bad("not an object");
  const json::Value* id = Member(v, "id", json::Type::kString);
  const json::Value* name = Member(v, "name", json::Type::kString);
  const json::Value* address = Member(v, "address", json::Type::kString);
  const json::Value* agents = Member(v, "agents", json::Type::kNumber);
  if (id == nullptr || name == nullptr || address == nullptr || agents == nullptr) {
    return bad("id, name, address or agents missing");
  }
  // Only the id must be non-empty and free of spaces: hubs are told apart by it. Name and address
  // may be empty or hold spaces.
  if (id->str.empty() || id->str.size() > kMaxHubField || !Printable(id->str, false) ||
      name->str.size() > kMaxHubField || !Printable(name->str, true) ||
      address->str.size() > kMaxHubField || !Printable(address->str, true)) {
    return bad("id, name or address too long or not printable");
  }
  int64_t n = 0;
  // Both ends are allowed: 0 and 200000 pass, -1 and 200001 do not.
  if (!agents->AsInt64(doc.text(), &n) || n < 0 || n > kMaxAnnouncedAgents) {
    return bad("an agent count out of range");
  }
  out.value = HubInfo{id->str, name->str, address->str, n};
  return out;
}

// Writes `v` again through the writer: strings unescaped and escaped anew, numbers as the
// parser accepted them. `depth` counts the arrays and objects around `v`; false when one more
// would nest deeper than kMaxParamDepth levels.
bool Rewrite(const json::Document& doc, const json::Value& v, json::Writer& w, int depth) {
  const bool container = v.type == json::Type::kArray || v.type == json::Type::kObject;
  // Scalars add no level, so a number inside the 32nd array is still written.
  if (container && depth >= kMaxParamDepth) return false;
  switch (v.type) {
    case json::Type::kNull:
      w.Null();
      return true;
    case json::Type::kBool:
      w.Bool(v.boolean);
      return true;
    case json::Type::kNumber:
      // Copying the source digits avoids a conversion that could round a large integer or a long
      // fraction.
      w.Raw(doc.Raw(v));
      return true;
    case json::Type::kString:
      w.String(v.str);
      return true;
    case json::Type::kArray:
      w.BeginArray();
      for (const json::Value& item : v.items) {
        // A refusal leaves arrays and objects open in `w`, so the caller must discard what was
        // written.
        if (!Rewrite(doc, item, w, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    case json::Type::kObject:
      w.BeginObject();
      for (const json::Member& m : v.members) {
        w.Key(m.key);
        if (!Rewrite(doc, *m.value, w, depth + 1)) return false;
      }
      w.EndObject();
      return true;
  }
  return false;
}

// These names are the ones DecodeReply compares against.
const char* KindName(Reply::Kind k) {
  switch (k) {
    case Reply::Kind::kAgents:
      return "agents";
    case Reply::Kind::kPicked:
      return "picked";
    case Reply::Kind::kAnswer:
      return "answer";
    case Reply::Kind::kDone:
      return "done";
    case Reply::Kind::kError:
      return "error";
  }
  return "error";
}

}  // namespace

void WriteJSON(json::Writer& w, const HubInfo& h) {
  w.BeginObject();
  w.Key("id");
  w.String(h.id);
  w.Key("name");
  w.String(h.name);
  w.Key("address");
  w.String(h.address);
  w.Key("agents");
  w.Int(h.agents);
  w.EndObject();
}

Result<HubInfo> DecodeAnnouncement(std::string_view payload) {
  Result<HubInfo> out;
  // The size is tested before the payload is copied and parsed, so an oversized one costs neither.
  if (payload.size() > kMaxAnnouncement) {
    out.err = Error("announcement: larger than " + std::to_string(kMaxAnnouncement) + " bytes");
    return out;
  }
  auto doc = json::Document::Parse(std::string(payload), 64);
  if (!doc.ok()) {
    out.err = doc.err.Wrap("announcement: ");
    return out;
  }
  // Members HubOf does not look up are ignored, so an announcement with extra ones still decodes
  // within the 64 values.
  out = HubOf(*doc.value, doc.value->root());
  if (!out.ok()) out.err = out.err.Wrap("announcement: ");
  return out;
}

// Looks at nothing but the nonce, so it can still find one in a call that CheckCallRequest
// refuses, and an error reply can carry it.
std::string RequestNonce(std::string_view payload) {
  if (payload.size() > kMaxRequest) return "";
  auto doc = json::Document::Parse(std::string(payload), kMaxParamValues);
  if (!doc.ok() || doc.value->root().type != json::Type::kObject) return "";
  const json::Value* n = Member(doc.value->root(), "nonce", json::Type::kString);
  if (n == nullptr || n->str.size() > kMaxNonce || !Printable(n->str, false)) return "";
  return n->str;
}

Result<CallRequest> CheckCallRequest(std::string_view payload, int64_t maxTimeoutMs) {
  Result<CallRequest> out;
  auto bad = [&](std::string why) {
    out.err = Error("fleet call: " + why);
    return out;
  };
  if (payload.size() > kMaxRequest) {
    return bad("larger than " + std::to_string(kMaxRequest) + " bytes");
  }
  auto decoded = DecodeCallRequest(payload);
  if (!decoded.ok()) return bad(decoded.err.message());
  CallRequest& r = decoded.value;
  if (!protocol::IsMethod(r.method)) {
    // The quoted name is cut to 64 characters, which keeps a huge method name out of the error
    // text.
    return bad("method \"" + r.method.substr(0, 64) + "\" is not one a console sends");
  }
  if (r.agents.size() + r.allNamed.size() > kMaxPicks) return bad("too many agents named");
  for (const auto* list : {&r.agents, &r.allNamed}) {
    for (const std::string& a : *list) {
      if (a.empty() || a.size() > kMaxHubField)
        return bad("an agent named by an empty or long text");
    }
  }
  if (r.params) {
    auto doc = json::Document::Parse(*r.params, kMaxParamValues);
    if (!doc.ok()) return bad("params: " + doc.err.message());
    json::Writer w;
    // Parsing bounds the number of values, this the nesting; the old text is replaced only once
    // the whole tree has been written.
    if (!Rewrite(*doc.value, doc.value->root(), w, 0)) return bad("params nested too deeply");
    r.params = w.Take();
  }
  // An empty nonce passes as none given. A bad one refuses the call here, whereas RequestNonce
  // just returns an empty text.
  if (r.nonce.size() > kMaxNonce || !Printable(r.nonce, false)) return bad("a bad nonce");
  // Lowers but never raises: with a maximum of 10000, 30000 becomes 10000 and 5000 stays.
  r.timeoutMs = std::min(r.timeoutMs, maxTimeoutMs);
  out.value = std::move(r);
  return out;
}

// The kind alone decides which payload members are written; fields set for another kind are
// silently left out.
std::string EncodeReply(const Reply& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("kind");
  w.String(KindName(r.kind));
  w.Key("hub");
  WriteJSON(w, r.hub);
  // Left out when empty, which DecodeReply reads back as empty.
  if (!r.nonce.empty()) {
    w.Key("nonce");
    w.String(r.nonce);
  }
  switch (r.kind) {
    case Reply::Kind::kAgents:
    case Reply::Kind::kPicked:
      w.Key("peers");
      w.BeginArray();
      for (const HubInfo& p : r.peers) WriteJSON(w, p);
      w.EndArray();
      w.Key("agents");
      WriteJSON(w, AgentList{r.agents});
      break;
    case Reply::Kind::kAnswer:
      w.Key("answer");
      WriteJSON(w, r.answer);
      break;
    case Reply::Kind::kDone:
      w.Key("summary");
      WriteJSON(w, r.summary);
      break;
    case Reply::Kind::kError:
      w.Key("error");
      w.String(r.error);
      break;
  }
  w.EndObject();
  return w.Take();
}

// Fields are filled in as they are read, so after an error the value may be half set and must not
// be used.
Result<Reply> DecodeReply(std::string_view payload) {
  Result<Reply> out;
  auto bad = [&](std::string why) {
    out.err = Error("fleet reply: " + why);
    return out;
  };
  auto doc = json::Document::Parse(std::string(payload), kMaxReplyValues);
  if (!doc.ok()) return bad(doc.err.message());
  const json::Document& d = *doc.value;
  const json::Value& root = d.root();
  if (root.type != json::Type::kObject) return bad("not an object");
  const json::Value* kind = Member(root, "kind", json::Type::kString);
  // Fetched without a type test because HubOf refuses anything but an object.
  const json::Value* hub = root.Find("hub");
  if (kind == nullptr || hub == nullptr) return bad("kind or hub missing");
  auto h = HubOf(d, *hub);
  if (!h.ok()) return bad(h.err.message());
  Reply& r = out.value;
  r.hub = h.value;
  // Only the type is checked here; comparing it with the request's nonce is left to the caller.
  if (const json::Value* n = root.Find("nonce")) {
    if (n->type != json::Type::kString) return bad("a nonce that is not a text");
    r.nonce = n->str;
  }
  const std::string& k = kind->str;
  if (k == "agents" || k == "picked") {
    r.kind = k == "agents" ? Reply::Kind::kAgents : Reply::Kind::kPicked;
    const json::Value* peers = Member(root, "peers", json::Type::kArray);
    const json::Value* agents = Member(root, "agents", json::Type::kArray);
    // A list of 1025 peers is refused whole, not cut short, and gets this same error.
    if (peers == nullptr || agents == nullptr || peers->items.size() > kMaxPeers) {
      return bad("peers or agents missing");
    }
    for (const json::Value& p : peers->items) {
      auto peer = HubOf(d, p);
      if (!peer.ok()) return bad("peer " + peer.err.message());
      r.peers.push_back(std::move(peer.value));
    }
    // The list decoder takes JSON text, so it is given the array's own slice of the payload.
    auto list = DecodeAgentList(d.Raw(*agents));
    if (!list.ok()) return bad(list.err.message());
    r.agents = std::move(list.value);
    for (AgentInfo& a : r.agents) {
      // The hub named by the reply is stamped on each agent, whatever the list itself said.
      a.hubID = r.hub.id;
      a.hub = r.hub.name;
    }
  } else if (k == "answer") {
    r.kind = Reply::Kind::kAnswer;
    const json::Value* a = Member(root, "answer", json::Type::kObject);
    if (a == nullptr) return bad("answer missing");
    auto answer = DecodeAnswer(d.Raw(*a));
    if (!answer.ok()) return bad(answer.err.message());
    r.answer = std::move(answer.value);
    r.answer.hubID = r.hub.id;
    r.answer.hub = r.hub.name;
  } else if (k == "done") {
    r.kind = Reply::Kind::kDone;
    const json::Value* s = Member(root, "summary", json::Type::kObject);
    if (s == nullptr) return bad("summary missing");
    auto summary = DecodeCallSummary(d.Raw(*s));
    if (!summary.ok()) return bad(summary.err.message());
    r.summary = summary.value;
  } else if (k == "error") {
    r.kind = Reply::Kind::kError;
    const json::Value* e = Member(root, "error", json::Type::kString);
    if (e == nullptr) return bad("error missing");
    r.error = e->str;
  } else {
    return bad("unknown kind");
  }
  return out;
}

}  // namespace hostagent::hostctl::fleet
