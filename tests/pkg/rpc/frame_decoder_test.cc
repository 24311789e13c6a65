// The framing decoder an event loop feeds: the same answer as the blocking stream for every
// framing case, however the bytes are cut, and the bounds it adds.
#include "pkg/rpc/frame_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/rpc/codec.h"
#include "tests/pkg/rpc/describe.h"
#include "tests/pkg/rpc/framing_cases.h"
#include "tests/support/frames.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using testing::Describe;

// Feeds `input` in pieces of the given sizes (the last one repeated) and describes the first
// message, as MessageStream's first read would: "error:end" when the input runs out first.
std::string DecodeFirst(const std::string& input, const std::vector<size_t>& pieces) {
  FrameDecoder d;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); i++) {
    const size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], input.size() - at);
    d.Feed(std::string_view(input).substr(at, n));
    at += n;
    auto next = d.Next();
    if (!next.ok()) return Describe(Result<Message>{Message{}, next.err});
    if (next.value) return Describe(DecodeMessage(std::move(*next.value)));
  }
  return "error:end";
}

TEST(FrameDecoderTest, AgreesWithTheStreamHoweverTheInputIsCut) {
  std::mt19937 rng(7);
  for (const ReadCase& c : FramingCases()) {
    std::vector<size_t> random;
    for (int i = 0; i < 64; i++) random.push_back(1 + rng() % 13);
    for (const auto& pieces :
         {std::vector<size_t>{1u << 30}, std::vector<size_t>{1}, std::vector<size_t>{2}, random}) {
      EXPECT_EQ(DecodeFirst(c.input, pieces), c.want)
          << c.name << " in pieces of " << ::testing::PrintToString(pieces);
    }
  }
}

TEST(FrameDecoderTest, BackToBackMessagesAndTheLimitsOfOne) {
  // Three messages in one read come out one by one, and nothing is left.
  FrameDecoder d;
  d.Feed(Frame("1") + Frame("[2]") + Frame(R"({"a":3})"));
  for (const char* body : {"1", "[2]", R"({"a":3})"}) {
    auto next = d.Next();
    ASSERT_TRUE(next.ok() && next.value) << next.err.message();
    EXPECT_EQ(*next.value, body);
  }
  EXPECT_FALSE(d.Next().value);
  EXPECT_FALSE(d.InMessage());

  struct Case {
    const char* name;
    std::string input;
    uint64_t maxBody;
    std::string error;  // empty: a body comes out
  };
  const Case cases[] = {
      {"33 header lines",
       [] {
         std::string s;
         for (int i = 0; i < 32; i++) s += "X: y\r\n";
         return s + "Content-Length: 1\r\n\r\n1";
       }(),
       1024, "more than 32 header lines"},
      {"31 lines and the blank one",
       [] {
         std::string s;
         for (int i = 0; i < 30; i++) s += "X: y\r\n";
         return s + "Content-Length: 1\r\n\r\n1";
       }(),
       1024, ""},
      {"a body at the limit", "Content-Length: 4\r\n\r\n1234", 4, ""},
      {"a body over the limit", "Content-Length: 5\r\n\r\n12345", 4,
       "Content-Length 5 exceeds the limit of 4 bytes"},
  };
  for (const Case& c : cases) {
    FrameDecoder one;
    one.SetMaxBody(c.maxBody);
    one.Feed(c.input);
    auto next = one.Next();
    if (c.error.empty()) {
      EXPECT_TRUE(next.ok() && next.value) << c.name << ": " << next.err.message();
    } else {
      EXPECT_EQ(next.err.message(), c.error) << c.name;
      // Only a body over its bound is "too large": the hub refuses such an answer by that kind.
      EXPECT_EQ(next.err.Is(ErrorKind::kTooLarge), c.error.find("exceeds") != std::string::npos)
          << c.name;
      // The decoder stays broken: a later call gives the same error.
      one.Feed(Frame("1"));
      EXPECT_EQ(one.Next().err.message(), c.error) << c.name;
    }
  }
}

TEST(FrameDecoderTest, AMessageUnderWayIsSeenUntilItsBodyIsWhole) {
  FrameDecoder d;
  const std::string big(200000, 'x');
  const std::string frame = Frame("\"" + big + "\"");
  d.Feed(std::string_view(frame).substr(0, 10));
  EXPECT_FALSE(d.Next().value);
  EXPECT_TRUE(d.InMessage());
  d.Feed(std::string_view(frame).substr(10, 100000));
  EXPECT_FALSE(d.Next().value);
  EXPECT_EQ(d.AnnouncedBody(), big.size() + 2);
  d.Feed(std::string_view(frame).substr(100010));
  auto next = d.Next();
  ASSERT_TRUE(next.ok() && next.value);
  EXPECT_EQ(next.value->size(), big.size() + 2);
  EXPECT_FALSE(d.InMessage());
  EXPECT_EQ(d.Buffered(), 0u);
}

}  // namespace
}  // namespace hostagent::rpc
