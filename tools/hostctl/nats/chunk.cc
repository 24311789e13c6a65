/*
 * Cuts a message into pieces that fit a payload limit and joins such pieces again. SplitMessage
 * gives each piece a header with the message id, its index and the count; ParseChunkHeaders reads
 * that back, and Reassembler::Add collects pieces by id, in whatever order they come, until the
 * count is reached. Unfinished messages share the byte total bytes_, which Drop lowers again.
 * Expire removes the ones that took too long, and does so only when it is called.
 */
#include "tools/hostctl/nats/chunk.h"

#include <utility>

namespace hostagent::nats {
namespace {

constexpr std::string_view kHeaderStart = "NATS/1.0\r\n";

bool IsChunkId(std::string_view id) {
  if (id.empty() || id.size() > kMaxChunkId) return false;
  for (unsigned char c : id) {
    // Space, CR and LF fall outside this range, so an id can neither split into two fields nor end
    // the header line early.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool ParseU32(std::string_view s, uint32_t* out) {
  // Ten digits are the length of 4294967295 and keep the 64-bit sum from wrapping: 4294967296
  // passes the loop and is refused by the range check after it.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string ChunkHeaders(const ChunkInfo& info) {
  return std::string(kHeaderStart) + std::string(kChunkHeader) + ": " + info.id + " " +
         std::to_string(info.index) + " " + std::to_string(info.count) + "\r\n\r\n";
}

// No error and no value means that the block holds no chunk header, as in an ordinary message. The
// first line with the chunk header's name decides; lines after it are not looked at.
Result<std::optional<ChunkInfo>> ParseChunkHeaders(std::string_view headers) {
  Result<std::optional<ChunkInfo>> r;
  auto fail = [&](const std::string& why) {
    r.err = Error("nats: chunk: " + why);
    return r;
  };
  if (headers.empty()) return r;
  if (headers.substr(0, 5) != "NATS/") return fail("header block without its version line");
  size_t eol = headers.find("\r\n");
  while (eol != std::string_view::npos) {
    // The first pass drops the version line, later ones the line just handled. In the last pass
    // eol is npos, so a final line without CRLF is still examined.
    headers.remove_prefix(eol + 2);
    eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos ||
        !SameName(line.substr(0, colon), kChunkHeader)) {
      continue;
    }
    std::string_view v = line.substr(colon + 1);
    std::string_view parts[3];
    size_t n = 0;
    while (!v.empty()) {
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // Runs of spaces count as one separator: " m1  0 3 " gives "m1", "0" and "3", and a fourth
      // word is refused.
      size_t end = v.find(' ');
      std::string_view word = v.substr(0, end);
      if (!word.empty()) {
        if (n == 3) return fail("too many fields");
        parts[n++] = word;
      }
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    ChunkInfo info;
    if (n != 3) return fail("want <id> <index> <count>");
    if (!IsChunkId(parts[0])) return fail("bad message id");
    if (!ParseU32(parts[1], &info.index) || !ParseU32(parts[2], &info.count) || info.count == 0 ||
        info.index >= info.count) {
      return fail("bad index or count");
    }
    info.id = std::string(parts[0]);
    r.value = std::move(info);
    return r;
  }
  return r;
}

Result<std::vector<Chunk>> SplitMessage(std::string_view message, std::string_view id,
                                        size_t maxPayload) {
  Result<std::vector<Chunk>> r;
  if (!IsChunkId(id)) {
    r.err = Error("nats: chunk: bad message id");
    return r;
  }
  // The header grows with the count's digits: size it for the largest index and count first,
  // then cut with what room is left.
  ChunkInfo widest{std::string(id), UINT32_MAX, UINT32_MAX};
  size_t header = ChunkHeaders(widest).size();
  if (maxPayload <= header) {
    r.err = Error("nats: chunk: a payload limit of " + std::to_string(maxPayload) +
                  " bytes leaves no room for a chunk");
    return r;
  }
  size_t room = maxPayload - header;
  // Rounds up: 250 bytes with room for 100 give (250 + 99) / 100 = 3 chunks of 100, 100 and 50. An
  // empty message still gets one chunk, so that there is something to send.
  size_t count = message.empty() ? 1 : (message.size() + room - 1) / room;
  if (count > UINT32_MAX) {
    r.err = Error("nats: chunk: message too large");
    return r;
  }
  r.value.reserve(count);
  for (size_t i = 0; i < count; i++) {
    ChunkInfo info{std::string(id), static_cast<uint32_t>(i), static_cast<uint32_t>(count)};
    r.value.push_back(
        Chunk{ChunkHeaders(info), message.substr(std::min(i * room, message.size()), room)});
  }
  return r;
}

void Reassembler::Drop(std::map<std::string, Partial>::iterator it) {
  // The total is lowered first, because erase destroys the entry that holds the figure.
  bytes_ -= it->second.bytes;
  partial_.erase(it);
}

Result<std::optional<std::string>> Reassembler::Add(const ChunkInfo& info, std::string_view body,
                                                    Clock::time_point now) {
  Result<std::optional<std::string>> r;
  auto fail = [&](const std::string& why) {
    r.err = Error("nats: chunk: message " + info.id + ": " + why);
    return r;
  };
  if (info.count == 0 || info.count > limits_.maxChunks) {
    return fail("claims " + std::to_string(info.count) + " chunks, more than the limit of " +
                std::to_string(limits_.maxChunks));
  }
  if (info.index >= info.count) return fail("chunk index out of range");
  // A message in one chunk never enters the table, so it gets through even when the table is full.
  if (info.count == 1) {
    if (body.size() > limits_.maxBytes) return fail("larger than the limit");
    r.value = std::string(body);
    return r;
  }
  auto it = partial_.find(info.id);
  if (it == partial_.end()) {
    if (partial_.size() >= limits_.maxMessages) {
      return fail("too many unfinished messages (" + std::to_string(partial_.size()) + ")");
    }
    it = partial_.emplace(info.id, Partial{}).first;
    it->second.count = info.count;
    // Set by the first chunk only, so later chunks do not put off the expiry.
    it->second.first = now;
  }
  Partial& p = it->second;
  // Nothing tells which count is right, so all pieces are given up; a further chunk with this id
  // starts a new entry.
  if (p.count != info.count) {
    Drop(it);
    return fail("chunk counts disagree");
  }
  // A repeated chunk is ignored and the first copy kept, so its bytes are not counted twice.
  if (p.parts.count(info.index) != 0) return r;
  // The limit spans all unfinished messages: with 80 of 100 bytes held, a body of 30 exceeds the
  // 20 left. This check keeps bytes_ within maxBytes, so the subtraction does not wrap.
  if (body.size() > limits_.maxBytes - bytes_) {
    Drop(it);
    return fail("would pass the limit of " + std::to_string(limits_.maxBytes) + " bytes held");
  }
  p.parts.emplace(info.index, std::string(body));
  p.bytes += body.size();
  bytes_ += body.size();
  // Indexes are distinct and below the count, so reaching the count means that no piece is
  // missing.
  if (p.parts.size() < p.count) return r;
  std::string whole;
  whole.reserve(p.bytes);
  for (auto& [index, part] : p.parts) whole += part;
  Drop(it);
  r.value = std::move(whole);
  return r;
}

std::vector<std::string> Reassembler::Expire(Clock::time_point now) {
  std::vector<std::string> gone;
  for (auto it = partial_.begin(); it != partial_.end();) {
    // Taken before Drop, which invalidates the iterator to the erased entry but no other.
    auto next = std::next(it);
    if (now - it->second.first >= limits_.timeout) {
      gone.push_back(it->first);
      Drop(it);
    }
    it = next;
  }
  return gone;
}

}  // namespace hostagent::nats
