/*
 * Checks the JSON that hubs and consoles exchange: announcements, call requests, their nonces, and
 * replies. The tables of refused input pair each payload with a fragment of the error, so a case
 * passes only when it is refused for the expected reason. Accepted calls are also compared with
 * what the check makes of them, and replies are encoded and decoded again to see what survives the
 * trip.
 */
#include "tools/hostctl/fleet/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/json/writer.h"
#include "pkg/protocol/methods.h"

namespace hostagent::hostctl::fleet {
namespace {

// Built with the JSON writer so that an odd id or name, such as one holding an escape byte, still
// gives a well-formed payload. The refusal then comes from the check of the field and not from the
// parser.
std::string Announcement(std::string_view id, std::string_view name, int64_t agents) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("name");
  w.String(name);
  w.Key("address");
  w.String("10.0.0.1:7071");
  w.Key("agents");
  w.Int(agents);
  w.EndObject();
  return w.Take();
}

// These cases only bracket the limit on the agent count: 3000 is accepted and 1000000 refused.
TEST(FleetAnnouncement, OnlyAPlausibleHubIsBelieved) {
  auto ok = DecodeAnnouncement(Announcement("k3x9-web1", "web1", 3000));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.id, "k3x9-web1");
  EXPECT_EQ(ok.value.agents, 3000);

  // (payload, a fragment of why it is refused)
  const std::pair<std::string, std::string> bad[] = {
      {Announcement("forged", "forged", 1000000), "agent count out of range"},
      {Announcement("x", "x", -1), "agent count out of range"},
      {Announcement("", "x", 1), "not printable"},
      {Announcement("id with blanks", "x", 1), "not printable"},
      {Announcement("id", "a\x1b[2Jname", 1), "not printable"},
      {Announcement(std::string(300, 'a'), "x", 1), "too long"},
      {R"({"id":"a","name":"b","address":"c"})", "missing"},
      {R"({"id":"a","name":"b","address":"c","agents":1.5})", "out of range"},
      {R"([1,2,3])", "not an object"},
      {std::string("\x00\xff", 2), "announcement: json"},
      {std::string(5000, '['), "larger than"},
  };
  // The binary payload is given with its length, as a string made from the bare literal would stop
  // at the zero byte and be empty. Failure text shows 80 bytes at most, since one payload is 5000
  // long.
  for (const auto& [payload, why] : bad) {
    auto r = DecodeAnnouncement(payload);
    ASSERT_FALSE(r.ok()) << payload.substr(0, 80);
    EXPECT_NE(r.err.message().find(why), std::string::npos) << r.err.message();
  }
}

TEST(FleetCallCheck, OnlyTheConsolesMethodsPassAndParamsAreWrittenAnew) {
  auto ok = CheckCallRequest(
      R"({"method":"process.scan","params":{"pids":[1, 2],"name":"a\u0041\/b"},"all":true,)"
      R"("timeout_ms":99999999})",
      60000);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.method, "process.scan");
  // Rewritten by the writer: white space gone, escapes decoded and encoded again.
  EXPECT_EQ(*ok.value.params, R"({"pids":[1,2],"name":"aA/b"})");
  EXPECT_TRUE(ok.value.all);
  EXPECT_EQ(ok.value.timeoutMs, 60000);  // bounded by the hub

  // Params nest 32 levels at most (arrays and objects alike); a value inside the 32nd is fine.
  const auto nested = [](int levels, bool objects) {
    // Wraps the value 1 in the given number of arrays or objects: two levels of objects give
    // {"k":{"k":1}}. The closers are all alike, so they can be appended in the same loop as the
    // openers.
    std::string open, close;
    for (int i = 0; i < levels; i++) {
      open += objects ? R"({"k":)" : "[";
      close += objects ? "}" : "]";
    }
    return R"({"method":"ping","params":)" + open + "1" + close + "}";
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(CheckCallRequest(nested(32, objects), 60000).ok()) << "32 levels, " << objects;
    auto over = CheckCallRequest(nested(33, objects), 60000);
    ASSERT_FALSE(over.ok()) << "33 levels, " << objects;
    EXPECT_NE(over.err.message().find("nested too deeply"), std::string::npos);
  }

  // Here the innermost array is empty, so the depth of 40 has to be noticed from the brackets
  // alone, with no value inside them.
  std::string deep = std::string(40, '[') + std::string(40, ']');
  // (request, a fragment of why it is refused)
  const std::pair<std::string, std::string> bad[] = {
      {R"({"method":"system.reboot","all":true})", "not one a console sends"},
      {R"({"method":"","all":true})", "malformed"},
      {R"({"method":"ping","params":)" + deep + "}", "nested too deeply"},
      {R"({"method":"ping","agents":[""]})", "empty or long"},
      {R"({"method":"ping","agents":[1]})", "malformed"},
      {R"({"method":"ping","timeout_ms":-5})", "malformed"},
      {"garbage", "fleet call"},
      {std::string(300 * 1024, ' '), "larger than"},
  };
  // The 300 KiB of blanks must fail on its size and not as broken JSON, though blanks alone are no
  // JSON value either.
  for (const auto& [request, why] : bad) {
    auto r = CheckCallRequest(request, 60000);
    ASSERT_FALSE(r.ok()) << request.substr(0, 80);
    EXPECT_NE(r.err.message().find(why), std::string::npos) << r.err.message();
  }
}

// A hub passes on every method the agent has, and so every method a console's command sends.
TEST(FleetCall, EveryMethodOfTheAgentPasses) {
  // Walks the method table itself, so a method added there is covered at once and fails here if
  // the check does not let it through. Names are pasted in unescaped and must need no JSON
  // escaping.
  for (const protocol::MethodDef& m : protocol::kMethods) {
    auto r = CheckCallRequest(R"({"method":")" + std::string(m.name) + R"(","all":true})", 60000);
    EXPECT_TRUE(r.ok()) << m.name << ": " << r.err.message();
  }
}

// RequestNonce has no way to report an error: a nonce that is missing, of the wrong type, blank
// inside or one character past kMaxNonce gives an empty string, as does a payload that is not
// JSON.
TEST(FleetRequest, TheNonceIsTakenOnlyWhenUsable) {
  // (payload, the nonce a hub echoes)
  const std::pair<std::string, std::string> cases[] = {
      {R"({"nonce":"Abc123"})", "Abc123"},
      {R"({"method":"ping","all":true,"nonce":"x"})", "x"},
      {"{}", ""},
      {R"({"nonce":5})", ""},
      {R"({"nonce":"with space"})", ""},
      {R"({"nonce":")" + std::string(kMaxNonce + 1, 'a') + R"("})", ""},
      {"not json", ""},
  };
  for (const auto& [payload, nonce] : cases) EXPECT_EQ(RequestNonce(payload), nonce) << payload;
  auto call = CheckCallRequest(R"({"method":"ping","all":true,"nonce":"k9"})", 60000);
  ASSERT_TRUE(call.ok()) << call.err.message();
  EXPECT_EQ(call.value.nonce, "k9");
  // The full check is stricter than RequestNonce: a bad nonce refuses the whole call. In the raw
  // literal \n is a JSON escape, so the decoded nonce holds a line break.
  EXPECT_FALSE(CheckCallRequest(R"({"method":"ping","all":true,"nonce":"a\nb"})", 60000).ok());
}

TEST(FleetReply, EveryKindRoundTripsAndNamesItsHub) {
  const HubInfo hub{"abc-h1", "h1", "10.0.0.1:7071", 2};
  Reply picked;
  picked.kind = Reply::Kind::kPicked;
  picked.hub = hub;
  picked.peers = {HubInfo{"def-h2", "h2", "10.0.0.2:7071", 5}};
  // The agent's hub fields are left unset, so the values checked after decoding can only come from
  // the hub of the reply.
  AgentInfo a;
  a.id = "m1";
  a.name = "web1";
  a.address = "10.0.1.1:5000";
  a.state = "up";
  picked.agents = {a};
  auto back = DecodeReply(EncodeReply(picked));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.kind, Reply::Kind::kPicked);
  ASSERT_EQ(back.value.peers.size(), 1u);
  EXPECT_EQ(back.value.peers[0].id, "def-h2");
  ASSERT_EQ(back.value.agents.size(), 1u);
  // Each agent is given the hub that sent it.
  EXPECT_EQ(back.value.agents[0].hubID, "abc-h1");
  EXPECT_EQ(back.value.agents[0].hub, "h1");

  Reply answer;
  answer.kind = Reply::Kind::kAnswer;
  answer.hub = hub;
  answer.answer.index = 0;
  answer.answer.id = "m1";
  // The result is JSON text, so the quotes are part of it and must come back too.
  answer.answer.result = R"("pong")";
  back = DecodeReply(EncodeReply(answer));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(*back.value.answer.result, R"("pong")");
  EXPECT_EQ(back.value.answer.hubID, "abc-h1");

  Reply done;
  done.kind = Reply::Kind::kDone;
  done.hub = hub;
  done.summary.agents = 4;
  done.summary.timeouts = 1;
  back = DecodeReply(EncodeReply(done));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.summary.agents, 4);
  EXPECT_EQ(back.value.summary.timeouts, 1);

  // The request's nonce comes back with every reply; a reply without one decodes with none.
  done.nonce = "n0nce";
  back = DecodeReply(EncodeReply(done));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.nonce, "n0nce");

  // The junk with a numeric nonce and the one with 9999999 agents are otherwise complete, so that
  // one field is what gets them refused. A numeric nonce only reads as empty in RequestNonce, but
  // here it spoils the whole reply. The answer case names its kind and hub but carries no answer.
  for (const char* junk :
       {"", "{}", R"({"kind":"answer","hub":{"id":"a","name":"b","address":"c","agents":1}})",
        R"({"kind":"done","hub":{"id":"a","name":"b","address":"c","agents":1},"nonce":7,)"
        R"("summary":{"agents":1,"answered":1,"errors":0,"timeouts":0}})",
        R"({"kind":"what","hub":{"id":"a","name":"b","address":"c","agents":1}})",
        R"({"kind":"done","hub":{"id":"a","name":"b","address":"c","agents":9999999},)"
        R"("summary":{"agents":1,"answered":1,"errors":0,"timeouts":0}})"}) {
    EXPECT_FALSE(DecodeReply(junk).ok()) << junk;
  }
}

}  // namespace
}  // namespace hostagent::hostctl::fleet
