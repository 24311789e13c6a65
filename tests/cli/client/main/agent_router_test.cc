// The agent's router as the server reaches it over a connection: "system.identity" and
// "socket.list" beside the other methods, answered byte for byte from a fake host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/client/main/agent.h"
#include "pkg/protocol/methods.h"
#include "pkg/rpc/router/router.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/fake_proc_tree.h"
#include "tests/support/frames.h"

namespace hostagent::agent {
namespace {

using rpc::testing::Eventually;
using rpc::testing::SocketPair;
using support::Frame;
using support::ReadFrame;
using support::WriteAll;

// The agent's router behind a live connection whose peer end the test drives.
struct AgentRouterHarness {
  AgentRouterHarness() {
    conn = rpc::RPCConn::NewRPCConn(Context::Background(),
                                    std::make_unique<rpc::MessageStream>(sp.TakeAgent()),
                                    NewAgentRouter());
  }
  ~AgentRouterHarness() {
    conn->Close();
    std::weak_ptr<rpc::RPCConn> weak = conn;
    conn.reset();
    Eventually([&] { return weak.expired(); });
  }

  SocketPair sp;
  std::shared_ptr<rpc::RPCConn> conn;
};

TEST(AgentRouter, IdentityIsByteExactWhateverTheParams) {
  support::FakeProcTree tree;
  tree.WriteEtc("machine-id", "4f2a9c1e7b3d4e5fa1b2c3d4e5f60718\n");
  tree.Write("sys/kernel/random/boot_id", "6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b\n");
  tree.Write("sys/kernel/osrelease", "6.1.0-18-amd64\n");
  tree.WriteEtc("os-release", "ID=fake\nPRETTY_NAME=\"Fake \\\"OS\\\" <12>\"\n");
  tree.Write("stat", "cpu  1 2 3 4\nbtime 1700000000\n");

  const std::string result =
      R"({"machine_id":"4f2a9c1e7b3d4e5fa1b2c3d4e5f60718",)"
      R"("boot_id":"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b",)"
      R"("agent_version":")" HOSTAGENT_PROJECT_VERSION R"(","kernel":"6.1.0-18-amd64",)"
      R"("os_name":"Fake \"OS\" \u003c12\u003e","boot_time":1700000000})";
  for (const char* params : {"", R"(,"params":null)", R"(,"params":[1])", R"(,"params":{"x":1})"}) {
    AgentRouterHarness h;
    WriteAll(
        h.sp.peer(),
        Frame(std::string(R"({"jsonrpc":"2.0","id":7,"method":"system.identity")") + params + "}"));
    EXPECT_EQ(ReadFrame(h.sp.peer()),
              Frame(R"({"id":7,"result":)" + result + R"(,"jsonrpc":"2.0"})"))
        << params;
  }
}

TEST(AgentRouter, SocketListIsRoutedWithItsParamsChecked) {
  support::FakeProcTree tree;  // no process: no namespace to read, no socket
  struct Case {
    const char* params;
    std::string reply;  // the whole reply, or a piece of it for an error
    bool exact;
  };
  const Case cases[] = {
      {"", R"({"id":8,"result":{"sockets":[]},"jsonrpc":"2.0"})", true},
      {R"(,"params":{"protos":["tcp"],"listening":true})",
       R"({"id":8,"result":{"sockets":[]},"jsonrpc":"2.0"})", true},
      {R"(,"params":{"ports":[22,0]})",
       R"x("code":-32602,"message":"params: \"ports\"[1]: 0 is not a port number (1..65535)")x",
       false},
  };
  for (const Case& c : cases) {
    AgentRouterHarness h;
    WriteAll(h.sp.peer(), Frame(std::string(R"({"jsonrpc":"2.0","id":8,"method":"socket.list")") +
                                c.params + "}"));
    const std::string got = ReadFrame(h.sp.peer()).value_or("(no frame)");
    if (c.exact) {
      EXPECT_EQ(got, Frame(c.reply)) << c.params;
    } else {
      EXPECT_NE(got.find(c.reply), std::string::npos) << c.params << "\n" << got;
    }
  }
}

// Every method of the table that the console and the hub draw their lists from is routed: asked
// without params, each answers with a result or its own error, never "method not found".
TEST(AgentRouter, EveryMethodOfTheTableIsRouted) {
  support::FakeProcTree tree;
  tree.WriteEtc("os-release", "ID=fake\n");
  tree.Write("stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  for (const protocol::MethodDef& m : protocol::kMethods) {
    AgentRouterHarness h;
    WriteAll(h.sp.peer(),
             Frame(R"({"jsonrpc":"2.0","id":9,"method":")" + std::string(m.name) + R"("})"));
    const std::string got = ReadFrame(h.sp.peer()).value_or("(no frame)");
    EXPECT_NE(got.find(R"("id":9)"), std::string::npos) << m.name << "\n" << got;
    EXPECT_EQ(got.find("-32601"), std::string::npos) << m.name << "\n" << got;
  }
}

}  // namespace
}  // namespace hostagent::agent
