// The caller's book of pending calls: a response finds its call once, and nothing else does.
#include "pkg/rpc/caller.h"

#include <gtest/gtest.h>

#include <string>

namespace hostagent::rpc {
namespace {

TEST(PendingCallsTest, AResponseFindsItsCallOnceAndAStrayOneNothing) {
  PendingCalls<std::string> book;
  const int64_t a = book.Add("os_info");
  const int64_t b = book.Add("scan");
  const int64_t c = book.Add("ping");
  EXPECT_LT(a, b);

  // The ids a response may carry: the decoder reads numbers in responses as unsigned.
  auto first = book.Take(RequestID::Unsigned(static_cast<uint64_t>(b)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, "scan");
  EXPECT_FALSE(book.Take(RequestID::Unsigned(static_cast<uint64_t>(b)))) << "answered twice";

  const RequestID strays[] = {RequestID::Unsigned(999), RequestID::String(std::to_string(a)),
                              RequestID::Unsigned(~0ull), RequestID::Number(-1)};
  for (const RequestID& id : strays) EXPECT_FALSE(book.Take(id));

  // A forgotten call's late answer is a stray one; a new call never reuses its id.
  EXPECT_TRUE(book.Cancel(c));
  EXPECT_FALSE(book.Take(RequestID::Number(c)));
  EXPECT_GT(book.Add("again"), c);

  auto rest = book.TakeAll();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].second.tag, "os_info");
  EXPECT_TRUE(book.empty());
}

TEST(CallerTest, FramedMessagesAndTheErrorObject) {
  auto framed = FrameMessage(MakeErrorResponse(RequestID::Number(7), -32601, "method not found"));
  ASSERT_TRUE(framed.ok());
  const std::string body =
      R"({"id":7,"error":{"code":-32601,"message":"method not found"},"jsonrpc":"2.0"})";
  EXPECT_EQ(framed.value, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  framed = FrameMessage(MakeRequest(RequestID::Number(2), "system.identity"));
  ASSERT_TRUE(framed.ok());
  EXPECT_NE(framed.value.find(R"({"id":2,"jsonrpc":"2.0","method":"system.identity"})"),
            std::string::npos);

  json::Writer w;
  EXPECT_TRUE(WriteErrorObject(w, RPCError{1, "m", std::string("{bad")}));
}

}  // namespace
}  // namespace hostagent::rpc
