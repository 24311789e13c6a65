#include "tools/hostctl/nats/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace hostagent::nats {
namespace {

using Clock = Reassembler::Clock;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every size around the chunk boundary, chunks taken in any order, comes back whole; each chunk
// fits the limit with its header.
TEST(NatsChunk, SplitAndReassembleRoundTrip) {
  const size_t limit = 200;
  for (size_t size : {0ul, 1ul, 100ul, 137ul, 138ul, 139ul, 1000ul, 20000ul}) {
    std::string msg = Bytes(size, static_cast<unsigned>(size));
    Result<std::vector<Chunk>> chunks = SplitMessage(msg, "hub-1.42", limit);
    ASSERT_TRUE(chunks.ok()) << chunks.err.message();
    std::vector<size_t> order(chunks.value.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::reverse(order.begin(), order.end());
    Reassembler r;
    std::optional<std::string> whole;
    for (size_t i : order) {
      const Chunk& c = chunks.value[i];
      EXPECT_LE(c.headers.size() + c.body.size(), limit) << size;
      Result<std::optional<ChunkInfo>> info = ParseChunkHeaders(c.headers);
      ASSERT_TRUE(info.ok() && info.value) << info.err.message();
      EXPECT_EQ(info.value->index, i);
      EXPECT_EQ(info.value->count, chunks.value.size());
      Result<std::optional<std::string>> got = r.Add(*info.value, c.body, Clock::now());
      ASSERT_TRUE(got.ok()) << got.err.message();
      if (got.value) whole = got.value;
    }
    ASSERT_TRUE(whole.has_value()) << size;
    EXPECT_EQ(*whole, msg) << size;
    EXPECT_EQ(r.BytesHeld(), 0u);
    EXPECT_EQ(r.MessagesHeld(), 0u);
  }
  EXPECT_FALSE(SplitMessage("x", "has space", 200).ok());
  EXPECT_FALSE(SplitMessage("x", "", 200).ok());
  EXPECT_FALSE(SplitMessage("x", "id", 20).ok());
}

TEST(NatsChunk, HeaderParsing) {
  struct Case {
    std::string headers;
    bool ok;
    bool found;
  } cases[] = {
      {"", true, false},
      {"NATS/1.0\r\nOther: x\r\n\r\n", true, false},
      {"NATS/1.0\r\nhostctl-chunk: a 0 2\r\n\r\n", true, true},
      {"NATS/1.0\r\nHostctl-Chunk: a 2 2\r\n\r\n", false, true},
      {"NATS/1.0\r\nHostctl-Chunk: a 0 0\r\n\r\n", false, true},
      {"NATS/1.0\r\nHostctl-Chunk: a 0 99999999999\r\n\r\n", false, true},
      {"NATS/1.0\r\nHostctl-Chunk: a -1 2\r\n\r\n", false, true},
      {"NATS/1.0\r\nHostctl-Chunk: a 0\r\n\r\n", false, true},
      {"NATS/1.0\r\nHostctl-Chunk: a 0 1 x\r\n\r\n", false, true},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    Result<std::optional<ChunkInfo>> r = ParseChunkHeaders(c.headers);
    EXPECT_EQ(r.ok(), c.ok) << c.headers;
    if (c.ok) {
      EXPECT_EQ(r.value.has_value(), c.found) << c.headers;
    }
  }
}

// A sender that lies or never finishes costs at most the limits, and what it held is given
// back when its message is dropped.
TEST(NatsChunk, ReassemblerStaysWithinItsLimits) {
  ReassemblyLimits limits;
  limits.maxBytes = 100;
  limits.maxMessages = 2;
  limits.maxChunks = 10;
  limits.timeout = std::chrono::seconds(5);
  const Clock::time_point t0 = Clock::now();
  Reassembler r(limits);
  auto add = [&](const std::string& id, uint32_t index, uint32_t count, size_t bytes,
                 Clock::time_point at) {
    return r.Add(ChunkInfo{id, index, count}, std::string(bytes, 'x'), at);
  };
  // A count past the limit is refused before anything is held.
  EXPECT_FALSE(add("a", 0, 1000000, 1, t0).ok());
  EXPECT_FALSE(add("a", 5, 5, 1, t0).ok());
  EXPECT_EQ(r.MessagesHeld(), 0u);
  // Two unfinished messages fill the table; a third is refused.
  EXPECT_TRUE(add("a", 0, 3, 30, t0).ok());
  EXPECT_TRUE(add("b", 0, 3, 30, t0).ok());
  Result<std::optional<std::string>> third = add("c", 0, 3, 1, t0);
  EXPECT_FALSE(third.ok());
  EXPECT_NE(third.err.message().find("too many unfinished"), std::string::npos);
  // A repeated chunk is ignored; a chunk that would pass the byte limit drops its message.
  EXPECT_TRUE(add("a", 0, 3, 30, t0).ok());
  EXPECT_EQ(r.BytesHeld(), 60u);
  EXPECT_FALSE(add("b", 1, 3, 50, t0).ok());
  EXPECT_EQ(r.MessagesHeld(), 1u);
  EXPECT_EQ(r.BytesHeld(), 30u);
  // A count that changes midway drops the message.
  EXPECT_FALSE(add("a", 1, 4, 1, t0).ok());
  EXPECT_EQ(r.MessagesHeld(), 0u);
  EXPECT_EQ(r.BytesHeld(), 0u);
  // A message whose last chunk never comes expires.
  EXPECT_TRUE(add("d", 0, 2, 10, t0).ok());
  EXPECT_TRUE(r.Expire(t0 + std::chrono::seconds(4)).empty());
  std::vector<std::string> gone = r.Expire(t0 + std::chrono::seconds(5));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], "d");
  EXPECT_EQ(r.BytesHeld(), 0u);
  // The table has room again.
  Result<std::optional<std::string>> last = add("e", 0, 1, 10, t0);
  ASSERT_TRUE(last.ok() && last.value);
  EXPECT_EQ(last.value->size(), 10u);
}

}  // namespace
}  // namespace hostagent::nats
