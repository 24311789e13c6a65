// "socket.list" on a fake process root: the exact answer, the filters and the params refused.
#include "cli/client/handler/process/socket_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/json/encodable.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::handler {
namespace {

using support::FakeProcess;
using support::FakeProcTree;
using support::InetLine;
using support::kZero4;
using support::kZero6;

// Holds either `json` or `code` with `message`, never both: an answer leaves `code` at 0, a
// refusal leaves `json` empty. Tests therefore check `json` before they dereference it.
struct Outcome {
  std::optional<std::string> json;
  int64_t code = 0;
  std::string message;
};

// Calls the handler directly with no connection behind it, so no frame or router takes part.
// `nullopt` stands for a request without params, which differs from the JSON text "null".
Outcome ListSockets(std::optional<std::string> params) {
  rpc::RPCRequest req;
  req.method = "socket.list";
  req.id = rpc::RequestID::Number(1);
  req.params = std::move(params);
  rpc::HandlerResult r = HandleSocketList(Context::Background(), nullptr, req);
  Outcome out;
  // `err` and `rpcError` are separate channels: refused params must arrive as an RPC error with
  // `err` still ok. EXPECT is used because ASSERT cannot return from a function that yields a
  // value.
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  if (r.rpcError) {
    out.code = r.rpcError->code;
    out.message = r.rpcError->message;
    return out;
  }
  Result<std::string> text = json::Marshal(r.result);
  EXPECT_TRUE(text.ok()) << text.err.message();
  out.json = text.value;
  return out;
}

// pid 42 "web" holds a TCP listener on 127.0.0.1:8080 (fd 3), a connection to 10.0.0.2:443
// (fd 4) and a Unix listener whose path holds a newline and a control byte (fd 5); pid 43
// "db" shares the listener (fd 7) and holds a connected UDP socket to port 53; an IPv6
// wildcard listener on 5432 and a TIME_WAIT socket are held by none.
class SocketListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeProcess web;
    web.name = "web";
    FakeProcess db;
    db.name = "db";
    p.AddProcess(42, web);
    p.AddProcess(43, db);
    // Both processes share one network namespace, so the rows below are written under pid 42
    // alone, yet they also cover the sockets that pid 43 holds.
    p.Namespace(42);
    p.SameNamespace(43, 42);
    p.EmptyTables(42);
    p.Table(42, "tcp",
            {InetLine("0100007F:1F90", kZero4, "0A", "100"),
             InetLine("0100007F:C350", "0200000A:01BB", "01", "101"),
             InetLine("0100007F:C351", "0200000A:01BB", "06", "0")});
    p.Table(42, "tcp6", {InetLine("00000000000000000000000000000000:1538", kZero6, "0A", "102")});
    p.Table(42, "udp", {InetLine("0100007F:D000", "0200000A:0035", "01", "103")});
    // The flags field 00010000 marks a socket that accepts connections, and this is what makes the
    // row LISTEN; the later 01 alone would not. The 0001 before it is the stream type.
    p.Table(42, "unix", {"0000000000000000: 00000002 00000000 00010000 0001 01 104 /run/a\x01z"});
    // The inode joins a descriptor to its table row. Inode 100 is given to both processes and so
    // gets two holders; 102 is given to neither and must still be listed.
    p.Socket(42, 3, "100");
    p.Socket(42, 4, "101");
    p.Socket(42, 5, "104");
    p.Socket(43, 7, "100");
    p.Socket(43, 8, "103");
    // The inode of the namespace file differs from run to run, so the expected text is built from
    // the value read here.
    ns = std::to_string(InodeOf(p.Path(42, "ns/net")));
  }

  static uint64_t InodeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  }

  // The inodes of the sockets of an answer, in order.
  static std::vector<int> Inodes(const std::string& json) {
    std::vector<int> out;
    // The key with its quotes and colon is 8 characters long, so `at + 8` is the first digit, and
    // `stoi` stops at the comma after the number. An empty socket list gives an empty vector.
    for (size_t at = json.find("\"inode\":"); at != std::string::npos;
         at = json.find("\"inode\":", at + 1)) {
      out.push_back(std::stoi(json.substr(at + 8)));
    }
    return out;
  }

  FakeProcTree p;
  std::string ns;
};

TEST_F(SocketListTest, AnswerInFull) {
  Outcome got = ListSockets(std::nullopt);
  ASSERT_TRUE(got.json) << got.message;
  const std::string n = "{\"netns\":" + ns + ",";
  EXPECT_EQ(*got.json,
            "{\"sockets\":[" + n +
                R"("proto":"tcp","type":"stream","local":{"ip":"127.0.0.1","port":8080},)"
                R"("remote":{"ip":"0.0.0.0","port":0},"path":"","state":"LISTEN","inode":100,)"
                R"("holders":[{"pid":42,"name":"web","fd":3},{"pid":43,"name":"db","fd":7}]},)" +
                n +
                R"("proto":"tcp","type":"stream","local":{"ip":"127.0.0.1","port":50000},)"
                R"("remote":{"ip":"10.0.0.2","port":443},"path":"","state":"ESTABLISHED",)"
                R"("inode":101,"holders":[{"pid":42,"name":"web","fd":4}]},)" +
                n +
                R"("proto":"tcp","type":"stream","local":{"ip":"127.0.0.1","port":50001},)"
                R"("remote":{"ip":"10.0.0.2","port":443},"path":"","state":"TIME_WAIT",)"
                R"("inode":0,"holders":[]},)" +
                n +
                R"("proto":"tcp6","type":"stream","local":{"ip":"::","port":5432},)"
                R"("remote":{"ip":"::","port":0},"path":"","state":"LISTEN","inode":102,)"
                R"("holders":[]},)" +
                n +
                R"("proto":"udp","type":"dgram","local":{"ip":"127.0.0.1","port":53248},)"
                R"("remote":{"ip":"10.0.0.2","port":53},"path":"","state":"ESTABLISHED",)"
                R"("inode":103,"holders":[{"pid":43,"name":"db","fd":8}]},)" +
                n +
                R"("proto":"unix","type":"stream","local":{"ip":"","port":0},)"
                R"("remote":{"ip":"","port":0},"path":"/run/a\u0001z","state":"LISTEN",)"
                R"("inode":104,"holders":[{"pid":42,"name":"web","fd":5}]}]})");
}

// Values within one filter widen the match, while different filters must all hold: port 8080 with
// proto unix finds nothing. An empty array, like an absent member, filters nothing.
TEST_F(SocketListTest, Filters) {
  struct Case {
    const char* params;
    std::vector<int> inodes;
  };
  const Case cases[] = {
      {"null", {100, 101, 0, 102, 103, 104}},
      {"{}", {100, 101, 0, 102, 103, 104}},
      {R"({"unknown":[1],"ports":[]})", {100, 101, 0, 102, 103, 104}},
      {R"({"ports":[8080]})", {100}},
      {R"({"ports":[443]})", {101, 0}},  // the remote port counts too
      {R"({"ports":[443,53,53]})", {101, 0, 103}},
      {R"({"states":["LISTEN"]})", {100, 102, 104}},
      {R"({"states":["TIME_WAIT","ESTABLISHED"]})", {101, 0, 103}},
      {R"({"protos":["tcp6","unix"]})", {102, 104}},
      {R"({"pids":[43]})", {100, 103}},
      {R"({"pids":[99]})", {}},
      {R"({"listening":true})", {100, 102, 104}},
      {R"({"listening":false})", {100, 101, 0, 102, 103, 104}},
      {R"({"listening":true,"protos":["tcp"],"pids":[42,43]})", {100}},
      {R"({"ports":[8080],"protos":["unix"]})", {}},
      {R"({"ports":[8080],"ports":[5432]})", {102}},  // the last of repeated members
  };
  for (const Case& c : cases) {
    Outcome got = ListSockets(std::string(c.params));
    ASSERT_TRUE(got.json) << c.params << ": " << got.message;
    EXPECT_EQ(Inodes(*got.json), c.inodes) << c.params;
    // `Inodes` would also return nothing for a malformed answer, so this makes the cases that
    // expect no socket prove that an array was sent.
    EXPECT_EQ(got.json->rfind("{\"sockets\":[", 0), 0u) << *got.json;
  }
}

TEST_F(SocketListTest, ListeningUdpHasNoRemoteEnd) {
  // Inode 103 has a peer and state 01, so it must drop out. Inode 105 has a zero remote end and
  // state 07, which counts as listening for UDP although no process holds it.
  p.Table(42, "udp",
          {InetLine("0100007F:D000", "0200000A:0035", "01", "103"),
           InetLine(kZero4, kZero4, "07", "105")});
  Outcome got = ListSockets(std::string(R"({"listening":true,"protos":["udp"]})"));
  ASSERT_TRUE(got.json) << got.message;
  EXPECT_EQ(Inodes(*got.json), std::vector<int>{105});
}

TEST_F(SocketListTest, BadParams) {
  struct Case {
    std::string params;
    std::string message;  // a part of it
  };
  // The index in a message is that of the first bad element, so [80,0] reports [1]. 4294967296 is
  // 2^32, which would wrap to 0 in 32 bits. Quoted values come back JSON-escaped, and the
  // 200-letter word is cut to 64 letters.
  const std::vector<Case> cases = {
      {"[]", "want an object, got an array"},
      {"3", "want an object, got a number"},
      {R"({"ports":"80"})", R"("ports" must be an array of port numbers, got a string)"},
      {R"({"ports":[80,0]})", R"("ports"[1]: 0 is not a port number (1..65535))"},
      {R"({"ports":[70000]})", R"("ports"[0]: 70000 is not a port)"},
      {R"({"ports":[8.5]})", R"("ports"[0]: 8.5 is not a port)"},
      {R"({"ports":["80"]})", R"("ports"[0]: "80" is not a port)"},
      {R"({"pids":[-1]})", R"("pids"[0]: -1 is not a PID)"},
      {R"({"pids":[0]})", R"("pids"[0]: 0 is not a PID)"},
      {R"({"pids":[4294967296]})", R"("pids"[0]: 4294967296 is not a PID)"},
      {R"({"pids":{}})", R"("pids" must be an array of PIDs, got an object)"},
      {R"({"states":["LISTENING"]})", R"("states"[0]: "LISTENING" is not a state word)"},
      {R"({"states":["listen"]})", R"("states"[0]: "listen" is not a state word)"},
      {R"({"states":[null]})", R"("states"[0]: null is not a state word)"},
      {R"({"protos":["sctp"]})", R"("protos"[0]: "sctp" is not a protocol)"},
      {R"({"protos":["tcp\n\u0000"]})", R"("protos"[0]: "tcp\n\u0000" is not a protocol)"},
      {R"({"listening":1})", R"("listening" must be a boolean, got a number)"},
      {"{\"states\":[\"" + std::string(200, 'A') + "\"]}",
       "\"states\"[0]: \"" + std::string(64, 'A') + "\"... is not a state word"},
  };
  for (const Case& c : cases) {
    Outcome got = ListSockets(c.params);
    EXPECT_FALSE(got.json) << c.params;
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(got.code, -32602) << c.params;
    EXPECT_NE(got.message.find(c.message), std::string::npos)
        << c.params << "\n  got: " << got.message << "\n want: " << c.message;
  }
}

// 100 000 ports, most of them repeats, are taken as a set: the answer is the one of the
// distinct ports. (Its time is measured in bench/, not here.)
TEST_F(SocketListTest, HundredThousandPorts) {
  std::string params = "{\"ports\":[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) params += ',';
    // Even steps repeat 8080. Odd steps give the even ports 2 to 65534 and, after the wrap at i =
    // 65535, the odd ports 1 to 34465. No value is 0, so the whole list is valid.
    params += std::to_string(i % 2 == 0 ? 8080 : 1 + i % 65535);
  }
  params += "]}";
  Outcome got = ListSockets(params);
  ASSERT_TRUE(got.json) << got.message;
  // Port 50001 is not in the list, but the TIME_WAIT row still matches through its remote port
  // 443. The Unix socket, 104, has no port to match.
  EXPECT_EQ(Inodes(*got.json), (std::vector<int>{100, 101, 0, 102, 103}));

  // Swaps only the last number, 34465, for one just past the limit; the 2 leaves the closing "]}"
  // in place. The error must name index 99999, so elements are checked right to the end of a long
  // list.
  const size_t last = params.rfind(',') + 1;
  params.replace(last, params.size() - 2 - last, "65536");
  got = ListSockets(params);
  EXPECT_EQ(got.code, -32602);
  EXPECT_NE(got.message.find("\"ports\"[99999]: 65536"), std::string::npos) << got.message;
}

}  // namespace
}  // namespace hostagent::handler
