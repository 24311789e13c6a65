// Messages larger than the server's max_payload, sent as numbered chunks and put back together.
// Each chunk carries one header, "Hostctl-Chunk: <id> <index> <count>", in the message's header
// block; its body is the next slice of the message. The receiver holds the chunks of a message
// until all have come, within limits on bytes, messages and time, so a sender that never
// finishes, or lies about its counts, costs a bounded amount of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::nats {

inline constexpr std::string_view kChunkHeader = "Hostctl-Chunk";
// Longest message id taken; ids are the sender's name and a sequence number.
inline constexpr size_t kMaxChunkId = 128;

struct ChunkInfo {
  std::string id;  // the message's, the same in each of its chunks: printable ASCII, no blanks
  uint32_t index = 0;
  uint32_t count = 1;
};

// The header block that marks a chunk: "NATS/1.0\r\nHostctl-Chunk: id index count\r\n\r\n".
std::string ChunkHeaders(const ChunkInfo& info);

// The chunk header in a message's header block. value nullopt: the message is no chunk (it
// has no such header). An error: the header is there but malformed (bad id, index >= count,
// count 0, numbers out of range).
Result<std::optional<ChunkInfo>> ParseChunkHeaders(std::string_view headers);

struct Chunk {
  std::string headers;    // ChunkHeaders of this chunk
  std::string_view body;  // a slice of the message given to SplitMessage
};

// `message` cut into chunks whose headers and body together fit in `maxPayload` bytes, in
// order; one chunk when it fits whole. Fails for an id that is not printable ASCII without
// blanks or longer than kMaxChunkId, or a maxPayload too small to carry a header and a byte.
Result<std::vector<Chunk>> SplitMessage(std::string_view message, std::string_view id,
                                        size_t maxPayload);

struct ReassemblyLimits {
  size_t maxBytes = 64 << 20;  // bytes held across every unfinished message
  size_t maxMessages = 64;     // unfinished messages held at once
  uint32_t maxChunks = 4096;   // chunks a message may claim
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // from its first chunk
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one chunk. value: the whole message once its last chunk is in, else nullopt. An
  // error drops the chunk, and with it the message when it can no longer be completed within
  // the limits ("nats: chunk: ..."): a count over maxChunks, an index out of range, a count that
  // differs from the earlier chunks', a message that would pass maxBytes, one message too many.
  // A chunk that came already is ignored.
  Result<std::optional<std::string>> Add(const ChunkInfo& info, std::string_view body,
                                         Clock::time_point now);

  // Drops the messages whose first chunk came `timeout` or longer before `now`; their ids.
  std::vector<std::string> Expire(Clock::time_point now);

  size_t BytesHeld() const { return bytes_; }
  size_t MessagesHeld() const { return partial_.size(); }

 private:
  struct Partial {
    uint32_t count = 0;
    size_t bytes = 0;
    Clock::time_point first;
    std::map<uint32_t, std::string> parts;
  };
  void Drop(std::map<std::string, Partial>::iterator it);

  ReassemblyLimits limits_;
  std::map<std::string, Partial> partial_;
  size_t bytes_ = 0;
};

}  // namespace hostagent::nats
