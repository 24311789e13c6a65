// The agent's "ping" behind the router and a real connection, as the server sees it.
#include "cli/client/main/ping.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/rpc/router/router.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"

namespace hostagent::agent {
namespace {

using rpc::testing::Eventually;
using rpc::testing::SocketPair;
using support::Frame;
using support::LogCapture;
using support::ReadBody;
using support::ReadFrame;
using support::WriteAll;

const char* const kPingLine = "Received ping from server";

// A router with "ping" alone, behind a live connection whose peer end the test drives.
struct PingHarness {
  PingHarness() : router(rpc::NewRouter()) {
    router->Register("ping", HandlePing);
    conn = rpc::RPCConn::NewRPCConn(Context::Background(),
                                    std::make_unique<rpc::MessageStream>(sp.TakeAgent()), router);
  }
  // The weak pointer is taken before the reset, because afterwards conn no longer leads to the
  // object. It expires once the other owners have let go as well, so the wait gives them time to
  // finish before the log capture and the socket pair are destroyed.
  ~PingHarness() {
    conn->Close();
    std::weak_ptr<rpc::RPCConn> weak = conn;
    conn.reset();
    Eventually([&] { return weak.expired(); });
  }

  SocketPair sp;
  LogCapture log;
  std::shared_ptr<rpc::Router> router;
  std::shared_ptr<rpc::RPCConn> conn;
};

TEST(Ping, AnswerIsByteExactAndLogged) {
  PingHarness h;
  WriteAll(h.sp.peer(), Frame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  // The header counts the body's bytes: 7 for the brace and id, 1 for a comma, 15 for the result,
  // 1 for a comma, 15 for the version and 1 for the closing brace, 40 in all.
  EXPECT_EQ(
      ReadFrame(h.sp.peer()),
      std::string("Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}"));
  EXPECT_EQ(h.log.Lines(), std::vector<std::string>{kPingLine});
}

TEST(Ping, ParamsAreNeverLookedAt) {
  struct Case {
    const char* name;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"array params, largest id", R"({"id":9223372036854775807,"method":"ping","params":[1]})",
       R"({"id":9223372036854775807,"result":"pong","jsonrpc":"2.0"})"},
      {"null params", R"({"id":11,"method":"ping","params":null})",
       R"({"id":11,"result":"pong","jsonrpc":"2.0"})"},
      {"object params", R"({"id":12,"method":"ping","params":{"a":{}}})",
       R"({"id":12,"result":"pong","jsonrpc":"2.0"})"},
      {"string id, no params", R"({"id":"s<","method":"ping"})",
       R"({"id":"s\u003c","result":"pong","jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case keeps the log at exactly one line.
    PingHarness h;
    WriteAll(h.sp.peer(), Frame(c.request));
    EXPECT_EQ(ReadBody(h.sp.peer()), c.response) << c.name;
    EXPECT_EQ(h.log.Lines(), std::vector<std::string>{kPingLine}) << c.name;
  }
}

TEST(Ping, NotificationIsLoggedButNotAnswered) {
  PingHarness h;
  WriteAll(h.sp.peer(), Frame(R"({"jsonrpc":"2.0","method":"ping"})") +
                            Frame(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  // The first body back answers the request that followed the notification.
  EXPECT_EQ(ReadBody(h.sp.peer()), R"({"id":2,"result":"pong","jsonrpc":"2.0"})");
  // One line comes from the notification and one from the request. The outer parentheses keep the
  // preprocessor from splitting the macro's arguments at the comma inside the braces.
  EXPECT_EQ(h.log.Lines(), (std::vector<std::string>{kPingLine, kPingLine}));
}

}  // namespace
}  // namespace hostagent::agent
