// Reading framed messages from a socket: header parsing, body reading and message decoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/stream.h"
#include "tests/pkg/rpc/describe.h"
#include "tests/pkg/rpc/framing_cases.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using support::WriteAll;
using testing::Describe;
using testing::SocketPair;

// Sends `input` from a thread (so inputs larger than the socket buffer work), closes the peer,
// and describes the first message read.
std::string ReadFirst(const std::string& input) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  std::thread writer([&] {
    // The result of WriteAll is ignored on purpose: when the reader refuses a message early and
    // the stream is closed, the rest of the write may fail, and that is no failure of the case.
    WriteAll(sp.peer(), input);
    ::shutdown(sp.peer(), SHUT_WR);
  });
  // The text is taken before Close, so the local close cannot change the outcome. Only one message
  // is read; whatever follows it in the input goes unread.
  std::string got = Describe(stream.ReadMessage());
  stream.Close();  // lets a writer blocked on unread input finish
  // The thread holds `sp` and `input` by reference, so it must end before this function returns.
  // Destroying a std::thread that is still joinable would also terminate the program.
  writer.join();
  return got;
}

}  // namespace

// Defined outside the unnamed namespace, which is closed above and reopened below, because
// framing_cases.h declares it and the FrameDecoder test links to it. kPing is exactly 40 bytes, so
// the hand-written headers with length 40 describe it fully; changing kPing means changing them
// too.
std::vector<ReadCase> FramingCases() {
  // Input that runs out before a frame is whole gives "error:end", while a whole body holding a
  // cut-off value gives "error:unexpected-end": length 20 leaves {"jsonrpc":"2.0","id as the body.
  // In the repeated header, using 400 instead of 40 would run out of input and give "error:end".
  // The bare-LF case ends in CR LF so that its header line does finish and is refused for its
  // content; without that ending the input would run out inside the line.
  return {
      {"plain", Frame(kPing), "request ping id=1 params=<absent>"},
      {"content type after", "Content-Length: 40\r\nContent-Type: application/json\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"content type before", "Content-Type: x\r\nContent-Length: 40\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"any other line ignored", "X: \x01\xff\r\nContent-Length: 40\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"later length replaces earlier", "Content-Length: 400\r\nContent-Length: 40\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"two spaces before the value", "Content-Length:  40\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"white space after the value", "Content-Length: 40 \t \r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"leading zeros", "Content-Length: 0040\r\n\r\n" + kPing,
       "request ping id=1 params=<absent>"},
      {"lower-case name", "content-length: 40\r\n\r\n" + kPing, "error"},
      {"no space after the colon", "Content-Length:40\r\n\r\n" + kPing, "error"},
      {"no length at all", "\r\n" + kPing, "error"},
      {"zero length", "Content-Length: 0\r\n\r\n" + kPing, "error"},
      {"plus sign", "Content-Length: +40\r\n\r\n" + kPing, "error"},
      {"minus sign", "Content-Length: -40\r\n\r\n" + kPing, "error"},
      {"hexadecimal", "Content-Length: 0x28\r\n\r\n" + kPing, "error"},
      {"empty value", "Content-Length: \r\n\r\n" + kPing, "error"},
      {"digits then junk", "Content-Length: 40x\r\n\r\n" + kPing, "error"},
      {"2^32", "Content-Length: 4294967296\r\n\r\n" + kPing, "error"},
      {"far beyond 32 bits", "Content-Length: 99999999999999999999999\r\n\r\n" + kPing, "error"},
      {"2^32-1 is above the body limit", "Content-Length: 4294967295\r\n\r\n" + kPing, "error"},
      {"CR without LF in a header", "Content-Length: 40\rX\n\r\n" + kPing, "error"},
      {"CR without LF ending the block", "Content-Length: 40\r\n\rX" + kPing, "error"},
      {"bare LF does not end a line", "Content-Length: 40\n\n" + kPing + "\r\n", "error"},
      {"trailing line break counted in the body", Frame(kPing + "\r\n"),
       "request ping id=1 params=<absent>"},
      {"bytes after the first value ignored", Frame(kPing + " }{garbage"),
       "request ping id=1 params=<absent>"},
      {"leading white space", Frame("\r\n\t " + kPing), "request ping id=1 params=<absent>"},
      {"empty stream", "", "error:end"},
      {"end inside a header line", "Content-Len", "error:end"},
      {"end after CR", "Content-Length: 40\r", "error:end"},
      {"end before the empty line", "Content-Length: 40\r\n", "error:end"},
      {"end before the body", "Content-Length: 40\r\n\r\n", "error:end"},
      {"end inside the body", "Content-Length: 40\r\n\r\n" + kPing.substr(0, 20), "error:end"},
      {"length too short for the value", "Content-Length: 20\r\n\r\n" + kPing,
       "error:unexpected-end"},
      {"not JSON", Frame("hello"), "error"},
      {"invalid JSON inside", Frame(R"({"method":"a",})"), "error"},
  };
}

namespace {

// The FrameDecoder test runs the same table with the input cut in several ways, so a case added or
// changed there must hold for both readers.
TEST(MessageStreamReadTest, Framing) {
  for (const ReadCase& c : FramingCases()) {
    EXPECT_EQ(ReadFirst(c.input), c.want) << c.name;
  }
}

// These cases have sound framing and vary only the JSON body, so an "error" here comes from
// decoding and not from the headers.
TEST(MessageStreamReadTest, Decoding) {
  // A message with a method is a request, or a notification when its id is null or absent; one
  // with a result or error is a response. Request ids are signed 64-bit integers, response ids
  // unsigned ones, shown with a "u", and a response without an id gets 0. Request member names
  // must match exactly, while "Result" or "ERROR" still counts for a response, which is why
  // "RESULT" beside a method is refused. A null method or null error counts as absent, but a null
  // result counts as a result.
  const ReadCase cases[] = {
      // Shapes that are refused.
      {"empty batch", Frame("[]"), "error"},
      {"batch", Frame(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"), "error"},
      {"number", Frame("5"), "error"},
      {"string", Frame(R"("ping")"), "error"},
      {"null", Frame("null"), "error"},
      {"both method and result", Frame(R"({"id":1,"method":"a","result":1})"), "error"},
      {"both, result in other case", Frame(R"({"id":1,"method":"a","RESULT":null})"), "error"},
      {"neither", Frame(R"({"id":1})"), "error"},
      {"only a null error", Frame(R"({"id":1,"error":null})"), "error"},
      {"only a null method", Frame(R"({"id":1,"method":null})"), "error"},
      {"method is a number", Frame(R"({"id":1,"method":5})"), "error"},
      {"method is an object", Frame(R"({"method":{}})"), "error"},
      {"method only in other case", Frame(R"({"id":1,"Method":"ping"})"), "error"},

      // Requests and notifications.
      {"string id", Frame(R"({"id":"abc","method":"m"})"), "request m id=\"abc\" params=<absent>"},
      {"negative id", Frame(R"({"id":-5,"method":"m"})"), "request m id=-5 params=<absent>"},
      {"largest id", Frame(R"({"id":9223372036854775807,"method":"m"})"),
       "request m id=9223372036854775807 params=<absent>"},
      {"smallest id", Frame(R"({"id":-9223372036854775808,"method":"m"})"),
       "request m id=-9223372036854775808 params=<absent>"},
      {"id above int64", Frame(R"({"id":9223372036854775808,"method":"m"})"), "error"},
      {"fraction id", Frame(R"({"id":1.5,"method":"m"})"), "error"},
      {"integral fraction id", Frame(R"({"id":1.0,"method":"m"})"), "error"},
      {"exponent id", Frame(R"({"id":1e3,"method":"m"})"), "error"},
      {"boolean id", Frame(R"({"id":true,"method":"m"})"), "error"},
      {"object id", Frame(R"({"id":{},"method":"m"})"), "error"},
      {"array id", Frame(R"({"id":[1],"method":"m"})"), "error"},
      {"null id is a notification", Frame(R"({"id":null,"method":"m"})"),
       "notification m params=<absent>"},
      {"no id is a notification", Frame(R"({"method":"m"})"), "notification m params=<absent>"},
      {"id in other case is not an id", Frame(R"({"ID":4,"method":"m"})"),
       "notification m params=<absent>"},
      {"null params", Frame(R"({"id":1,"method":"m","params":null})"),
       "request m id=1 params=null"},
      {"object params kept as JSON", Frame(R"({"id":1,"method":"m","params":{"a":[1,"x"]}})"),
       R"(request m id=1 params={"a":[1,"x"]})"},
      {"params in other case ignored", Frame(R"({"id":1,"method":"m","Params":[1]})"),
       "request m id=1 params=<absent>"},
      {"empty method", Frame(R"({"id":1,"method":""})"), "request  id=1 params=<absent>"},
      {"jsonrpc 1.0", Frame(R"({"jsonrpc":"1.0","id":1,"method":"m"})"),
       "request m id=1 params=<absent>"},
      {"jsonrpc a number", Frame(R"({"jsonrpc":2,"id":1,"method":"m"})"),
       "request m id=1 params=<absent>"},
      {"meta ignored", Frame(R"({"id":1,"method":"m","meta":{"x":1}})"),
       "request m id=1 params=<absent>"},
      {"null error beside a method", Frame(R"({"id":1,"method":"m","error":null})"),
       "request m id=1 params=<absent>"},
      {"escaped method", Frame(R"({"id":1,"method":"p\u0069ng"})"),
       "request ping id=1 params=<absent>"},

      // Responses.
      {"response", Frame(R"({"id":7,"result":"pong","jsonrpc":"2.0"})"),
       R"(response id=u7 result="pong")"},
      {"null result counts", Frame(R"({"id":7,"result":null})"), "response id=u7 result=null"},
      {"names in other case", Frame(R"({"Id":7,"Result":1})"), "response id=u7 result=1"},
      {"string response id", Frame(R"({"id":"abc","result":1})"), "response id=\"abc\" result=1"},
      {"largest response id", Frame(R"({"id":18446744073709551615,"result":1})"),
       "response id=u18446744073709551615 result=1"},
      {"response id above uint64", Frame(R"({"id":18446744073709551616,"result":1})"), "error"},
      {"negative response id", Frame(R"({"id":-1,"result":1})"), "error"},
      {"fraction response id", Frame(R"({"id":2.5,"result":1})"), "error"},
      {"boolean response id", Frame(R"({"id":false,"result":1})"), "error"},
      {"no response id", Frame(R"({"result":1})"), "response id=u0 result=1"},
      {"null response id", Frame(R"({"id":null,"result":1})"), "response id=u0 result=1"},
      {"null method beside result", Frame(R"({"id":1,"method":null,"result":1})"),
       "response id=u1 result=1"},
      {"error object", Frame(R"({"id":1,"error":{"code":-32601,"message":"no","data":[1]}})"),
       "response id=u1 error=-32601/no data=[1]"},
      {"error object in other case", Frame(R"({"id":1,"ERROR":{"CODE":3,"Message":"m"}})"),
       "response id=u1 error=3/m"},
      {"empty error object", Frame(R"({"id":1,"error":{}})"), "response id=u1 error=0/"},
      {"error that is a string", Frame(R"({"id":1,"error":"bad"})"), "error"},
      {"fraction error code", Frame(R"({"id":1,"error":{"code":1.5}})"), "error"},
      {"error code above int64", Frame(R"({"id":1,"error":{"code":9223372036854775808}})"),
       "error"},
      {"error message a number", Frame(R"({"id":1,"error":{"message":5}})"), "error"},
      {"meta in a response", Frame(R"({"id":1,"result":1,"meta":null})"),
       "response id=u1 result=1"},
  };
  // ReadFirst makes a new socket pair for each case, so a refused message leaves nothing behind
  // for the next one.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(ReadFirst(c.input), c.want) << c.name;
  }
}

// Both long lines are followed by a complete valid message, so the length of the line alone
// decides between the ping and the error.
TEST(MessageStreamReadTest, HeaderLineLimit) {
  // The limit counts every byte of the line up to and including its CR.
  std::string atLimit = "X-Pad: " + std::string(kMaxHeaderLine - 8, 'a') + "\r\n";
  // The name, colon and space take 7 bytes, the padding kMaxHeaderLine - 8 and the CR 1, which is
  // kMaxHeaderLine in all. The LF makes the string one byte longer than the limit.
  ASSERT_EQ(atLimit.size(), kMaxHeaderLine + 1);  // the LF is not part of the line
  EXPECT_EQ(ReadFirst(atLimit + Frame(kPing)), "request ping id=1 params=<absent>");

  // One more padding byte than above, so the line with its CR is kMaxHeaderLine + 1 bytes long.
  std::string onePast = "X-Pad: " + std::string(kMaxHeaderLine - 7, 'a') + "\r\n";
  EXPECT_EQ(ReadFirst(onePast + Frame(kPing)), "error");
  // A line that never ends is refused once it is too long, not read for ever.
  EXPECT_EQ(ReadFirst(std::string(kMaxHeaderLine * 4, 'a')), "error");
}

// The two halves sit on either side of the limit. In the second, only the 40 bytes of kPing follow
// the header, so a reader that tried to read the body would run out of input and give "error:end";
// the plain "error" shows that the length itself was refused.
TEST(MessageStreamReadTest, BodyLimit) {
  // White space after the first value is ignored, so padding makes a body of any size.
  std::string atLimit = kPing + std::string(kMaxBody - kPing.size(), ' ');
  // The padding counts towards the announced length although the decoder ignores it, so this body
  // is exactly kMaxBody bytes and must still be accepted.
  EXPECT_EQ(ReadFirst(Frame(atLimit)), "request ping id=1 params=<absent>");
  // One past is refused from the header alone; the body is never read.
  EXPECT_EQ(ReadFirst("Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n" + kPing),
            "error");
}

TEST(MessageStreamReadTest, ValueCountLimit) {
  // A small body can still describe a huge tree; the count of values is bounded too.
  auto withPids = [](size_t n) {
    // Builds n zeros with commas between them, so each value past the first costs two bytes: n = 3
    // gives 0,0,0.
    std::string pids;
    for (size_t i = 0; i < n; i++) pids += i ? ",0" : "0";
    return R"({"id":1,"method":"ping","params":[)" + pids + "]}";
  };
  // The object and its three member values, then the array's elements.
  size_t fixed = 1 + 3;
  // rfind with position 0 can match only at the start, so this is a prefix test; it returns 0 on a
  // match and npos otherwise. It avoids spelling out the whole array. The fixed values and the
  // elements add up to exactly kMaxBodyValues.
  EXPECT_EQ(
      ReadFirst(Frame(withPids(kMaxBodyValues - fixed))).rfind("request ping id=1 params=[0,0", 0),
      0u)
      << "at the limit";
  // One more element makes kMaxBodyValues + 1 values, which is refused although the text grew by
  // only two bytes.
  EXPECT_EQ(ReadFirst(Frame(withPids(kMaxBodyValues - fixed + 1))), "error");
}

// Bytes that arrive beyond the end of one message must be kept for the next read, and each read
// must return exactly one message, in the order sent.
TEST(MessageStreamReadTest, SeveralMessagesInOneWrite) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  std::string big(10000, 'x');
  // The second body ends in a line feed that its length includes. It has to be consumed with that
  // body, or it would be taken as the start of the third message's header.
  std::string all = Frame(R"({"id":1,"method":"a"})") +
                    Frame(R"({"method":"b"})"
                          "\n") +
                    Frame(R"({"id":2,"method":"c","params":")" + big + R"("})") +
                    Frame(R"({"id":3,"result":true})");
  // Written from a thread because the write may block until the reads below have made room in the
  // socket.
  std::thread writer([&] { WriteAll(sp.peer(), all); });
  EXPECT_EQ(Describe(stream.ReadMessage()), "request a id=1 params=<absent>");
  EXPECT_EQ(Describe(stream.ReadMessage()), "notification b params=<absent>");
  EXPECT_EQ(Describe(stream.ReadMessage()), "request c id=2 params=\"" + big + "\"");
  EXPECT_EQ(Describe(stream.ReadMessage()), "response id=u3 result=true");
  writer.join();
  // The peer is closed only after the writer has finished with its descriptor. With every message
  // read, the end falls between two messages, and the next read reports a plain end of stream.
  sp.ClosePeer();
  EXPECT_EQ(Describe(stream.ReadMessage()), "error:end");
}

TEST(MessageStreamReadTest, MessagesSplitAcrossManyWrites) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  std::string big(100000, 'y');
  // The first body is 38 bytes, so with a lone Content-Length header of 22 bytes its frame takes
  // 60. The 80 single bytes then reach 20 bytes into the second frame, which cuts its length,
  // 100033, after the digits 1000.
  std::string all = Frame(R"({"id":1,"method":"a","params":[1,2,3]})") +
                    Frame(R"({"id":2,"method":"b","params":")" + big + R"("})");
  std::thread writer([&] {
    // Byte by byte through the headers and the first body, then in odd-sized pieces.
    size_t i = 0;
    for (; i < 80 && i < all.size(); ++i) {
      WriteAll(sp.peer(), all.substr(i, 1));
      // The pause makes it likely that the reader sees each byte in a read of its own instead of
      // many at once. The expected result does not depend on it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Goes on where the first loop stopped. substr cuts the last piece short at the end of the
    // string, so the total need not be a multiple of 777.
    for (; i < all.size(); i += 777) WriteAll(sp.peer(), all.substr(i, 777));
  });
  // Reading here while the writer still runs drains the socket, so the large second message cannot
  // leave the writer blocked for good.
  EXPECT_EQ(Describe(stream.ReadMessage()), "request a id=1 params=[1,2,3]");
  EXPECT_EQ(Describe(stream.ReadMessage()), "request b id=2 params=\"" + big + "\"");
  writer.join();
}

TEST(MessageStreamReadTest, CloseEndsABlockedRead) {
  SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  WriteAll(sp.peer(), "Content-Length: 40\r\n");  // the reader waits inside a header block
  // Written by the reader thread and looked at only after the join below, which is what makes the
  // access free of a race.
  Result<Message> got;
  std::thread reader([&] { got = stream.ReadMessage(); });
  // Gives the reader time to block inside ReadMessage, so that Close meets a read under way and
  // not one that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stream.Close().ok());
  reader.join();  // hangs here if Close did not wake the reader
  // A local close is reported like the peer's end of stream, even though it came in the middle of
  // a header block.
  EXPECT_EQ(Describe(got), "error:end");
  EXPECT_TRUE(stream.Close().ok()) << "closing twice is harmless";
}

}  // namespace
}  // namespace hostagent::rpc
