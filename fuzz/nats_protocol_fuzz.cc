// The NATS stream reader over a server's bytes cut in pieces the input chooses, and the chunk
// header reader and reassembler over the messages it yields. Input: a byte whose low 4 bits are
// the body limit's power of two (16 B to 512 KiB), a count byte N (modulo 16), N piece sizes
// (byte b gives b + 1 bytes; cycled; none means whole reads), then the stream.
//
// Invariants: how the stream is cut changes nothing (the same operations, then the same error);
// no body passes the limit; a failed reader repeats its error; chunk headers that parse name an
// index below their count, and the reassembler holds no more than its byte limit.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/hostctl/nats/chunk.h"
#include "tools/hostctl/nats/parser.h"

namespace {

using hostagent::nats::Op;

constexpr size_t kMaxInput = 256 * 1024;

struct Outcome {
  std::vector<std::string> ops;
  std::string error;
};

std::string Describe(const Op& op) {
  return std::to_string(static_cast<int>(op.kind)) + "|" + op.text + "|" + op.subject + "|" +
         op.reply + "|" + std::to_string(op.sid) + "|" + op.headers + "|" + op.payload;
}

Outcome Feed(std::string_view data, const std::vector<size_t>& pieces, size_t limit,
             std::vector<Op>* all) {
  hostagent::nats::Parser parser(limit);
  Outcome out;
  size_t pos = 0;
  size_t next = 0;
  while (pos < data.size()) {
    size_t take = data.size() - pos;
    if (!pieces.empty()) take = std::min(take, pieces[next++ % pieces.size()]);
    std::vector<Op> ops;
    hostagent::Error err = parser.Feed(data.substr(pos, take), &ops);
    pos += take;
    for (const Op& op : ops) {
      FUZZ_CHECK(op.headers.size() + op.payload.size() <= limit, "a body past the limit");
      out.ops.push_back(Describe(op));
      if (all != nullptr) all->push_back(op);
    }
    if (err) {
      out.error = err.message();
      std::vector<Op> more;
      FUZZ_CHECK(parser.Feed("PING\r\n", &more).message() == out.error && more.empty(),
                 "a failed reader went on");
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return -1;
  const size_t limit = size_t{16} << (data[0] & 0x0f);
  const size_t count = std::min<size_t>(data[1] % 16, size - 2);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(size_t{data[2 + i]} + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  std::vector<Op> ops;
  const Outcome cut = Feed(stream, pieces, limit, &ops);
  const Outcome whole = Feed(stream, {}, limit, nullptr);
  FUZZ_CHECK(cut.ops == whole.ops, "%zu operations cut, %zu whole", cut.ops.size(),
             whole.ops.size());
  FUZZ_CHECK(cut.error == whole.error, "error cut: %s; whole: %s", cut.error.c_str(),
             whole.error.c_str());

  hostagent::nats::ReassemblyLimits limits;
  limits.maxBytes = 4096;
  limits.maxMessages = 4;
  limits.maxChunks = 16;
  hostagent::nats::Reassembler reassembler(limits);
  const auto now = hostagent::nats::Reassembler::Clock::now();
  for (const Op& op : ops) {
    auto info = hostagent::nats::ParseChunkHeaders(op.headers);
    if (!info.ok() || !info.value) continue;
    FUZZ_CHECK(info.value->index < info.value->count, "index %u of %u", info.value->index,
               info.value->count);
    auto whole_message = reassembler.Add(*info.value, op.payload, now);
    FUZZ_CHECK(reassembler.BytesHeld() <= limits.maxBytes, "%zu bytes held",
               reassembler.BytesHeld());
    FUZZ_CHECK(reassembler.MessagesHeld() <= limits.maxMessages, "%zu messages held",
               reassembler.MessagesHeld());
    if (whole_message.ok() && whole_message.value) {
      FUZZ_CHECK(whole_message.value->size() <= limits.maxBytes + op.payload.size(),
                 "a message larger than the bytes held");
    }
  }
  reassembler.Expire(now + limits.timeout);
  FUZZ_CHECK(reassembler.BytesHeld() == 0 && reassembler.MessagesHeld() == 0, "expiry left %zu",
             reassembler.BytesHeld());
  return 0;
}
