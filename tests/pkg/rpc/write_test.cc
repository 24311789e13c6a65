// Writing framed messages: exact bytes, refusal of what cannot be encoded, sticky write errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "pkg/json/encodable.h"
#include "pkg/rpc/codec.h"
#include "pkg/rpc/stream.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using support::ReadFrame;
using testing::SocketPair;

// Exists for its WriteJSON overload below, which lets a test push a chosen double, NaN and
// infinity included, through json::Encodable::Of.
struct Num {
  double v;
};
void WriteJSON(json::Writer& w, const Num& n) {
  w.Double(n.v);
}

// The text enters the message as JSON and is not quoted: Raw("1") gives "result":1, whereas
// Encodable::Of("pong") gives "result":"pong".
json::Encodable Raw(std::string text) {
  return json::Encodable::Of(json::RawJSON{std::move(text)});
}

// Leaves `error` unset, since a response must carry exactly one of the two. A default Encodable
// still counts as a result and is written as null.
OutgoingMessage Response(RequestID id, json::Encodable result) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

// Leaves `result` unset. The third member of `e` is the error's data as JSON text; left as {}, it
// puts no "data" in the body.
OutgoingMessage ErrorResponse(RequestID id, RPCError e) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kResponse;
  m.id = std::move(id);
  m.error = std::move(e);
  return m;
}

// `params` can be absent in two ways: std::nullopt drops the member, while an empty Encodable
// writes "params":null.
OutgoingMessage Notification(std::string method, std::optional<json::Encodable> params) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

// Builds on Notification, so `kind` has to be overwritten after that call.
OutgoingMessage Request(RequestID id, std::string method, std::optional<json::Encodable> params) {
  OutgoingMessage m = Notification(std::move(method), std::move(params));
  m.kind = OutgoingMessage::Kind::kRequest;
  m.id = std::move(id);
  return m;
}

// The 40 counts the body alone: 24 bytes through the comma after "pong", then 16 for
// "jsonrpc":"2.0" and the closing brace.
TEST(MessageStreamWriteTest, PingAnswerIsByteExact) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  ASSERT_TRUE(
      stream.WriteMessage(Response(RequestID::Number(1), json::Encodable::Of("pong"))).ok());
  EXPECT_EQ(
      ReadFrame(sp.peer()),
      std::string("Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}"));
}

// Member order is part of what is compared: a response has id, then result or error, then jsonrpc;
// a request has id, jsonrpc, method, params; a notification is the same without id.
TEST(MessageStreamWriteTest, Bodies) {
  struct Case {
    const char* name;
    OutgoingMessage msg;
    std::string want;
  };
  const Case cases[] = {
      {"empty result is null", Response(RequestID::Number(5), json::Encodable()),
       R"({"id":5,"result":null,"jsonrpc":"2.0"})"},
      {"string id", Response(RequestID::String("abc"), Raw(R"({"a":1})")),
       R"({"id":"abc","result":{"a":1},"jsonrpc":"2.0"})"},
      {"negative id", Response(RequestID::Number(-5), Raw("1")),
       R"({"id":-5,"result":1,"jsonrpc":"2.0"})"},
      {"smallest id", Response(RequestID::Number(std::numeric_limits<int64_t>::min()), Raw("1")),
       R"({"id":-9223372036854775808,"result":1,"jsonrpc":"2.0"})"},
      {"unsigned id", Response(RequestID::Unsigned(18446744073709551615u), Raw("1")),
       R"({"id":18446744073709551615,"result":1,"jsonrpc":"2.0"})"},
      {"error", ErrorResponse(RequestID::Number(7), {-32601, "method not found: x", {}}),
       R"({"id":7,"error":{"code":-32601,"message":"method not found: x"},"jsonrpc":"2.0"})"},
      {"error with data", ErrorResponse(RequestID::Number(7), {1, "m", " {\"k\": [1, 2]} "}),
       R"({"id":7,"error":{"code":1,"message":"m","data":{"k": [1, 2]}},"jsonrpc":"2.0"})"},
      {"error text escaped", ErrorResponse(RequestID::String("<i>"), {-1, "a\"b\\c\n<&>", {}}),
       R"({"id":"\u003ci\u003e","error":{"code":-1,"message":"a\"b\\c\n\u003c\u0026\u003e"},"jsonrpc":"2.0"})"},
      {"notification with params", Notification("system.heartbeat", Raw(R"({"a":1})")),
       R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"a":1}})"},
      {"notification without params", Notification("x", std::nullopt),
       R"({"jsonrpc":"2.0","method":"x"})"},
      {"notification with empty params", Notification("x", json::Encodable()),
       R"({"jsonrpc":"2.0","method":"x","params":null})"},
      {"request", Request(RequestID::Number(3), "m", std::nullopt),
       R"({"id":3,"jsonrpc":"2.0","method":"m"})"},
      {"request with params", Request(RequestID::String("q"), "a<b>&c", Raw("[1]")),
       R"({"id":"q","jsonrpc":"2.0","method":"a\u003cb\u003e\u0026c","params":[1]})"},
  };
  for (const Case& c : cases) {
    Result<std::string> body = EncodeMessage(c.msg);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.err.message();
    EXPECT_EQ(body.value, c.want) << c.name;

    // The stream must send the same body behind its length header. A new pair for each case keeps
    // one case's bytes out of the next.
    SocketPair sp;
    MessageStream stream(sp.TakeAgent());
    ASSERT_TRUE(stream.WriteMessage(c.msg).ok()) << c.name;
    EXPECT_EQ(ReadFrame(sp.peer()), Frame(c.want)) << c.name;
  }
}

TEST(MessageStreamWriteTest, UnencodableMessagesWriteNothing) {
  OutgoingMessage neither;
  neither.kind = OutgoingMessage::Kind::kResponse;
  neither.id = RequestID::Number(1);
  OutgoingMessage both = Response(RequestID::Number(1), Raw("1"));
  both.error = RPCError{1, "x", {}};

  struct Case {
    const char* name;
    OutgoingMessage msg;
    ErrorKind kind;
  };
  // JSON has no form for NaN or infinity, and these get an error kind of their own. Error data
  // must be one whole JSON value: "1 2" is refused although each half would parse.
  const Case cases[] = {
      {"neither result nor error", neither, ErrorKind::kGeneric},
      {"both result and error", both, ErrorKind::kGeneric},
      {"NaN result", Response(RequestID::Number(1), json::Encodable::Of(Num{std::nan("")})),
       ErrorKind::kUnsupportedValue},
      {"infinite params",
       Notification("n", json::Encodable::Of(Num{std::numeric_limits<double>::infinity()})),
       ErrorKind::kUnsupportedValue},
      {"error data not JSON", ErrorResponse(RequestID::Number(1), {1, "m", "{oops"}),
       ErrorKind::kGeneric},
      {"error data two values", ErrorResponse(RequestID::Number(1), {1, "m", "1 2"}),
       ErrorKind::kGeneric},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    MessageStream stream(sp.TakeAgent());
    Error err = stream.WriteMessage(c.msg);
    EXPECT_TRUE(err.Is(c.kind)) << c.name << ": " << err.message();
    // The stream is not failed by it, and the next frame on the wire is the next message.
    ASSERT_TRUE(stream.WriteMessage(Notification("next", std::nullopt)).ok()) << c.name;
    // Bytes arrive in order, so anything left by the refused message, even a bare header, would be
    // read here first.
    EXPECT_EQ(ReadFrame(sp.peer()), Frame(R"({"jsonrpc":"2.0","method":"next"})")) << c.name;
  }
}

TEST(MessageStreamWriteTest, MessageOfBufferSizeLeavesInOneWrite) {
  // On a packet socket every write is one packet, so one packet received means one write.
  SocketPair sp(SOCK_SEQPACKET);
  MessageStream stream(sp.TakeAgent());
  // The header takes 24 bytes, prefix and suffix 18 each, so the fill is 4096 - 24 - 18 - 18 =
  // 4036 bytes. The body is then 4072 bytes, as the header says, and the whole frame 4096.
  std::string prefix = R"({"id":1,"result":")";
  std::string suffix = R"(","jsonrpc":"2.0"})";
  std::string header = "Content-Length: " + std::to_string(4096 - 24) + "\r\n\r\n";
  ASSERT_EQ(header.size(), 24u);
  std::string fill(4096 - header.size() - prefix.size() - suffix.size(), 'z');
  ASSERT_TRUE(stream.WriteMessage(Response(RequestID::Number(1), json::Encodable::Of(fill))).ok());
  ASSERT_TRUE(support::WaitReadable(sp.peer(), support::kWait));
  char buf[8192];
  ssize_t n = ::recv(sp.peer(), buf, sizeof buf, 0);
  // A failed recv returns -1, which becomes an empty string here and fails the comparison instead
  // of turning into a huge size.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), header + prefix + fill + suffix);
}

TEST(MessageStreamWriteTest, LargeMessageArrivesWhole) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  std::string big(3 * 1024 * 1024, 'b');
  std::optional<std::string> got;
  // The write can block until the peer drains the socket, so reading has to run alongside it.
  // `got` is looked at only after the join.
  std::thread reader([&] { got = ReadFrame(sp.peer()); });
  ASSERT_TRUE(stream.WriteMessage(Response(RequestID::Number(9), json::Encodable::Of(big))).ok());
  reader.join();
  EXPECT_EQ(got, Frame(R"({"id":9,"result":")" + big + R"(","jsonrpc":"2.0"})"));
}

TEST(MessageStreamWriteTest, WriteErrorIsSticky) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  // The peer stops reading: writes fail with a broken pipe, and must not raise SIGPIPE.
  ASSERT_EQ(::shutdown(sp.peer(), SHUT_RD), 0);
  Error first = stream.WriteMessage(Notification("a", std::nullopt));
  ASSERT_TRUE(first) << "the write to a peer that stopped reading succeeded";
  Error second = stream.WriteMessage(Notification("b", std::nullopt));
  EXPECT_EQ(second.message(), first.message());
  EXPECT_EQ(second.kind(), first.kind());
}

// Nobody reads the peer's end and it stays open throughout, so the writer depends on Close from
// this thread to be released.
TEST(MessageStreamWriteTest, CloseEndsABlockedWrite) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  std::string big(16 * 1024 * 1024, 'w');  // far more than the socket buffers hold
  Error err;
  std::thread writer(
      [&] { err = stream.WriteMessage(Response(RequestID::Number(1), json::Encodable::Of(big))); });
  // Gives the writer time to fill the socket buffers and block, which is the state under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stream.Close().ok());
  writer.join();  // hangs here if Close did not wake the writer
  EXPECT_TRUE(err) << "a write cut off by Close reported success";
}

}  // namespace
}  // namespace hostagent::rpc
