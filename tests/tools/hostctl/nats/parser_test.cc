#include "tools/hostctl/nats/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostagent::nats {
namespace {

// A stream of every operation, fed whole and then in every split into two pieces: the same
// operations come out, whatever the socket's reads cut.
TEST(NatsParser, ReadsEveryOperationWhateverThePieces) {
  const std::string stream =
      "INFO {\"server_id\":\"x\",\"max_payload\":1024}\r\n"
      "PING\r\npong\r\n+OK\r\n-ERR 'Permissions Violation for Publish to \"a\"'\r\n"
      "MSG a.b 7 5\r\nhello\r\n"
      "MSG a.b 7 _INBOX.x.1 0\r\n\r\n"
      "HMSG h 9 reply 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
      "msg\ta\t1\t3\r\na\r\n\r\n";
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    Parser p(1024);
    std::vector<Op> ops;
    ASSERT_FALSE(p.Feed(stream.substr(0, cut), &ops)) << cut;
    ASSERT_FALSE(p.Feed(stream.substr(cut), &ops)) << cut;
    ASSERT_EQ(ops.size(), 9u) << cut;
    EXPECT_EQ(ops[0].kind, OpKind::kInfo);
    EXPECT_EQ(ops[0].text, "{\"server_id\":\"x\",\"max_payload\":1024}");
    EXPECT_EQ(ops[1].kind, OpKind::kPing);
    EXPECT_EQ(ops[2].kind, OpKind::kPong);
    EXPECT_EQ(ops[3].kind, OpKind::kOk);
    EXPECT_EQ(ops[4].kind, OpKind::kErr);
    EXPECT_EQ(ops[4].text, "Permissions Violation for Publish to \"a\"");
    EXPECT_EQ(ops[5].subject, "a.b");
    EXPECT_EQ(ops[5].sid, 7u);
    EXPECT_EQ(ops[5].payload, "hello");
    EXPECT_EQ(ops[5].reply, "");
    EXPECT_EQ(ops[6].reply, "_INBOX.x.1");
    EXPECT_EQ(ops[6].payload, "");
    EXPECT_EQ(ops[7].headers, "NATS/1.0\r\n\r\n");
    EXPECT_EQ(ops[7].payload, "hi");
    EXPECT_EQ(ops[7].reply, "reply");
    // A body may hold CR and LF of its own.
    EXPECT_EQ(ops[8].payload, "a\r\n");
  }
}

// What a broken or hostile server may send. Each ends the stream with an error naming the
// fault, before any byte of a claimed body is kept, and the error sticks.
TEST(NatsParser, RefusesGarbageWithoutTrustingItsSizes) {
  struct Case {
    std::string name;
    std::string input;
    std::string err;
  } cases[] = {
      {"huge size", "MSG a 1 99999999999999\r\n", "exceeds the limit of 1024"},
      {"size over the limit", "MSG a 1 1025\r\n", "message of 1025 bytes exceeds"},
      {"size past 64 bits", "MSG a 1 184467440737095516160\r\n", "bad size"},
      {"negative size", "MSG a 1 -5\r\n", "bad size"},
      {"size with a sign", "MSG a 1 +5\r\n", "bad size"},
      {"hex size", "MSG a 1 0x10\r\n", "bad size"},
      {"missing size", "MSG a 1\r\n", "malformed"},
      {"missing everything", "MSG\r\n", "malformed"},
      {"too many fields", "MSG a 1 r x 5\r\n", "malformed"},
      {"bad sid", "MSG a b 5\r\n", "bad subscription id"},
      {"header size over total", "HMSG a 1 10 5\r\n", "bad header size"},
      {"header size bad", "HMSG a 1 x 5\r\n", "bad header size"},
      {"body without CRLF", "MSG a 1 2\r\nabXY", "not followed by CRLF"},
      {"unknown operation", "HELLO\r\n", "unknown operation"},
      {"binary", std::string("\x00\xff\x01\x02\r\n", 6), "unknown operation"},
      {"control byte in subject", "MSG a\x01 1 1\r\nx\r\n", "bad subject"},
      {"empty line", "\r\n", "empty control line"},
      {"PING with arguments", "PING now\r\n", "unexpected arguments"},
      {"INFO without object", "INFO\r\n", "INFO without its object"},
      {"endless line", std::string(70000, 'A'), "control line longer than 65536"},
  };
  for (const auto& c : cases) {
    Parser p(1024);
    std::vector<Op> ops;
    Error err = p.Feed(c.input, &ops);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.err), std::string::npos) << c.name << ": " << err.message();
    EXPECT_TRUE(err.message().starts_with("protocol: ")) << c.name;
    EXPECT_TRUE(ops.empty()) << c.name;
    EXPECT_TRUE(p.Feed("PING\r\n", &ops)) << c.name << ": the error must stick";
    p.Reset();
    EXPECT_FALSE(p.Feed("PING\r\n", &ops)) << c.name << ": a reset parser starts afresh";
  }
}

// The limit follows the server's INFO: a body at the limit passes, one byte more does not.
TEST(NatsParser, BodyLimitIsTheServersMaxPayload) {
  Parser p(10);
  std::vector<Op> ops;
  EXPECT_FALSE(p.Feed("MSG a 1 10\r\n0123456789\r\n", &ops));
  p.SetMaxPayload(4);
  EXPECT_TRUE(p.Feed("MSG a 1 5\r\n", &ops));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].payload, "0123456789");
}

}  // namespace
}  // namespace hostagent::nats
