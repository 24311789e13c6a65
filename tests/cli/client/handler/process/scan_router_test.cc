// HandleScan registered in a Router and reached over a framed connection, as a server reaches it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pkg/json/value.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/router/router.h"
#include "pkg/rpc/stream.h"
#include "scan_fake.h"

namespace hostagent::handler {
namespace {

using testing::Proc;
using testing::ScanInputs;

// A router with "process.scan" behind one end of a socket pair, a plain stream at the other.
class ScanOverConnection : public ::testing::Test {
 protected:
  // The connection under test gets the first descriptor and the test keeps the second, so requests
  // pass through real framing and routing before they reach HandleScan.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto router = rpc::NewRouter();
    router->Register("process.scan", HandleScan);
    conn_ = rpc::RPCConn::NewRPCConn(Context::Background(),
                                     std::make_unique<rpc::MessageStream>(fds[0]), router);
    peer_ = std::make_unique<rpc::MessageStream>(fds[1]);
  }
  // Closing is followed by a wait, so the connection has reported its end before the fixture's
  // members are destroyed. The limit of 30 seconds turns a hang into a failure.
  void TearDown() override {
    conn_->Close();
    EXPECT_TRUE(conn_->Disconnected().WaitFor(std::chrono::seconds(30)));
  }

  // Sends one request and blocks for the next message, which must be its response; calls therefore
  // cannot overlap. A wrong kind of message fails the test and yields an empty response, since
  // ASSERT macros cannot be used in a function that returns a value.
  rpc::RPCResponse Call(int64_t id, std::optional<std::string> params) {
    rpc::OutgoingMessage msg;
    msg.kind = rpc::OutgoingMessage::Kind::kRequest;
    msg.id = rpc::RequestID::Number(id);
    msg.method = "process.scan";
    // With nullopt the message has no params at all, which the handler treats differently from the
    // JSON text null.
    if (params) msg.params = json::Encodable::Of(json::RawJSON{*params});
    EXPECT_TRUE(peer_->WriteMessage(msg).ok());
    Result<rpc::Message> got = peer_->ReadMessage();
    EXPECT_TRUE(got.ok()) << got.err.message();
    auto* resp = std::get_if<rpc::RPCResponse>(&got.value);
    EXPECT_NE(resp, nullptr);
    return resp ? *resp : rpc::RPCResponse{};
  }

  std::shared_ptr<rpc::RPCConn> conn_;
  std::unique_ptr<rpc::MessageStream> peer_;
};

TEST_F(ScanOverConnection, ErrorsAndResultsReachThePeer) {
  // The inputs are replaced before the first request. Each Call waits for its answer, so no scan
  // is still using them when they are restored at the end of the body.
  ScanInputs in;
  in.procs = {Proc(1, "init", "/sbin/init"), Proc(22, "sshd", "/usr/sbin/sshd -D")};

  rpc::RPCResponse noParams = Call(1, std::nullopt);
  ASSERT_TRUE(noParams.error.has_value());
  // JSON-RPC reserves -32602 for invalid params and -32603 for internal errors.
  EXPECT_EQ(noParams.error->code, -32602);
  EXPECT_EQ(noParams.error->message, "params is required");
  EXPECT_EQ(noParams.id, rpc::RequestID::Unsigned(1));  // ids of responses read unsigned

  rpc::RPCResponse badPid = Call(2, R"({"rule":{"pids":["x"]}})");
  ASSERT_TRUE(badPid.error.has_value());
  EXPECT_EQ(badPid.error->code, -32602);
  EXPECT_EQ(badPid.error->message.rfind("json: cannot unmarshal ", 0), 0u);

  // Explicit null counts as params being present: it selects nothing and succeeds, unlike the
  // first call.
  rpc::RPCResponse nothing = Call(3, "null");
  EXPECT_FALSE(nothing.error.has_value());
  EXPECT_EQ(nothing.result, R"({"processes":null})");

  // SSH finds sshd because names match by substring without regard to case; init does not contain
  // it.
  rpc::RPCResponse ssh = Call(4, R"({"rule":{"cmd_line_rules":[{"process_name":"SSH"}]}})");
  EXPECT_FALSE(ssh.error.has_value());
  EXPECT_EQ(ssh.result, R"({"processes":[{"pid":22,"name":"sshd","cmdline":"/usr/sbin/sshd -D",)"
                        R"("cpu_percent":0.5,"memory_percent":0.25,"status":"sleep",)"
                        R"("create_time":1700000000000,"connections":null}]})");
}

// A server may name every process it knows of. Such lists run to hundreds of thousands of pids
// and stay far below the body limit; they are answered like any other scan.
TEST_F(ScanOverConnection, LongPidListsAreAnswered) {
  ScanInputs in;
  // The PIDs sit near the ends of the lists below: 299999 is inside 1..300000 while 700001 is not,
  // and 700001 is the very last entry of the longer list.
  in.procs = {Proc(1, "init", "/sbin/init"), Proc(299999, "sshd", "/usr/sbin/sshd -D"),
              Proc(700001, "cron", "/usr/sbin/cron")};
  struct Case {
    const char* name;
    int64_t pids;  // 1..pids
    std::string wantNames;
  };
  const Case cases[] = {
      {"300 000 pids", 300000, "init sshd "},
      {"700 001 pids", 700001, "init sshd cron "},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    std::string params = R"({"rule":{"pids":[)";
    for (int64_t pid = 1; pid <= c.pids; ++pid) {
      if (pid > 1) params += ',';
      params += std::to_string(pid);
    }
    params += "]}}";
    // The longer list comes to about 4.8 million bytes. Checking the size first shows that a
    // failure below is not caused by the body limit.
    ASSERT_LT(params.size(), rpc::kMaxBody) << c.name;
    rpc::RPCResponse r = Call(++id, params);
    ASSERT_FALSE(r.error.has_value()) << c.name << ": " << r.error->message;
    ASSERT_TRUE(r.result.has_value()) << c.name;
    auto doc = json::Document::Parse(*r.result);
    ASSERT_TRUE(doc.ok()) << c.name;
    const json::Value* list = doc.value->root().Find("processes");
    ASSERT_NE(list, nullptr) << c.name;
    std::string names;
    // Joining the names in result order checks the selection and its order at once.
    for (const json::Value& p : list->items) names += p.Find("name")->str + " ";
    EXPECT_EQ(names, c.wantNames) << c.name;
  }
}

TEST_F(ScanOverConnection, HostAddressFailureIsAnInternalError) {
  ScanInputs in;
  in.ip = {"", Error("route ip+net: netlinkrib: operation not permitted")};
  // The empty object decodes without error, so the address lookup is the step that fails.
  rpc::RPCResponse r = Call(7, "{}");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, -32603);
  EXPECT_EQ(r.error->message,
            "failed to get local IP: route ip+net: netlinkrib: operation not permitted");
}

}  // namespace
}  // namespace hostagent::handler
