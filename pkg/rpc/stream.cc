/*
 * Frames messages with a Content-Length header over a Transport. A write encodes first, then sends
 * header and body under writeMu_, and its first transport error is kept for later writes. Reading
 * takes no lock: header lines and bodies both draw on inBuf_ between inPos_ and inLen_, and
 * whatever a message leaves there belongs to the next one. A read error is not kept, and it can
 * leave the position in the middle of a message.
 */
#include "pkg/rpc/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pkg/rpc/frame_decoder.h"

namespace hostagent::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";

}  // namespace

MessageStream::MessageStream(int fd) : MessageStream(std::make_unique<SocketTransport>(fd)) {}

MessageStream::MessageStream(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)) {
  outBuf_.reserve(kBufferSize);
}

MessageStream::~MessageStream() = default;

Error MessageStream::Close() {
  return transport_->Shutdown();
}

// ---- writing ----

Error MessageStream::WriteMessage(const OutgoingMessage& msg) {
  // Encoding touches no stream state, so it runs before the lock is taken.
  Result<std::string> body = EncodeMessage(msg);
  if (!body.ok()) return body.err;
  return WriteBody(body.value);
}

Error MessageStream::WriteBody(std::string_view body) {
  char header[64];
  // At most 40 characters: 16 for the name, 20 for the largest 64-bit size and 4 for the line
  // ends.
  int hlen = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.size());
  std::string_view head(header, static_cast<size_t>(hlen));

  std::lock_guard<std::mutex> lock(writeMu_);
  // A failed write may have sent part of a message, and the peer would take anything sent after it
  // as the rest of that message.
  if (writeErr_) return writeErr_;
  Error err;
  if (head.size() + body.size() <= kBufferSize) {
    // The whole message fits the buffer and leaves in one write.
    outBuf_.assign(head);
    outBuf_.append(body);
    err = transport_->Write(outBuf_, {});
    outBuf_.clear();
  } else {
    // Too large to buffer: written through, header and body together.
    err = transport_->Write(head, body);
  }
  if (err) writeErr_ = err;
  return err;
}

// ---- reading ----

Error MessageStream::Fill() {
  Result<size_t> n = transport_->Read(inBuf_, sizeof inBuf_);
  if (!n.ok()) return n.err;
  inPos_ = 0;
  inLen_ = n.value;
  return Error();
}

Error MessageStream::ReadByte(char* out) {
  if (inPos_ == inLen_) {
    if (Error err = Fill()) return err;
  }
  *out = inBuf_[inPos_++];
  return Error();
}

Error MessageStream::ReadHeaderLine(std::string& line) {
  line.clear();
  for (;;) {
    if (inPos_ == inLen_) {
      if (Error err = Fill()) return err;
    }
    const char* start = inBuf_ + inPos_;
    size_t avail = inLen_ - inPos_;
    const void* cr = std::memchr(start, '\r', avail);
    size_t take = cr ? static_cast<size_t>(static_cast<const char*>(cr) - start) + 1 : avail;
    // A line of exactly kMaxHeaderLine bytes passes if its last byte is the CR. Without a CR that
    // many bytes already prove it too long, so it fails without waiting for more.
    if (line.size() + take > kMaxHeaderLine || (!cr && line.size() + take == kMaxHeaderLine)) {
      return Error("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes");
    }
    line.append(start, take);
    inPos_ += take;
    if (cr) return Error();
  }
}

Error MessageStream::ReadBody(size_t length, std::string& body) {
  body.clear();
  // Capped at 64 KiB, so that an announced length alone does not claim a large block.
  body.reserve(std::min(length, kBufferSize * 16));
  while (body.size() < length) {
    size_t want = length - body.size();
    if (inPos_ < inLen_) {
      size_t take = std::min(want, inLen_ - inPos_);
      body.append(inBuf_ + inPos_, take);
      inPos_ += take;
      continue;
    }
    // This read may also fetch the start of the next message, which stays in inBuf_ for the next
    // call.
    if (want < kBufferSize) {
      if (Error err = Fill()) return err;
      continue;
    }
    // Large remainders are read straight into the body, which grows no faster than the bytes
    // actually arrive.
    size_t chunk = std::min(want, std::max(kBufferSize, body.size()));
    // inBuf_ is empty here, so reading past it keeps the byte order. For a body of 100000 bytes
    // with full reads, the chunks are 4096, 4096, 8192, 16384, 32768 and 34464.
    size_t old = body.size();
    body.resize(old + chunk);
    Result<size_t> n = transport_->Read(body.data() + old, chunk);
    if (!n.ok()) {
      body.resize(old);
      return n.err;
    }
    // A read may give less than the chunk. Cutting the unfilled tail keeps body.size() equal to
    // the bytes received, which the loop relies on.
    body.resize(old + n.value);
  }
  return Error();
}

Result<Message> MessageStream::ReadMessage() {
  if (Error gone = transport_->Gone()) return {Message{}, gone};
  uint64_t length = 0;
  std::string line;
  for (;;) {
    if (Error err = ReadHeaderLine(line)) return {Message{}, err};
    // ReadHeaderLine stops at the CR, so the LF is taken separately and may need another Fill.
    char next = 0;
    if (Error err = ReadByte(&next)) return {Message{}, err};
    if (next != '\n') return {Message{}, Error("header line endings must be CR LF")};
    if (line == "\r") break;
    if (line.compare(0, kLengthPrefix.size(), kLengthPrefix) == 0) {
      // The line still ends in its CR, which ParseContentLength trims. If the header is repeated,
      // the last value counts.
      Result<uint64_t> v = ParseContentLength(std::string_view(line).substr(kLengthPrefix.size()));
      if (!v.ok()) return {Message{}, v.err};
      length = v.value;
    }
  }
  if (length == 0) return {Message{}, Error("no Content-Length header found")};
  const uint64_t maxBody = maxBody_.load();
  const size_t maxValues = maxValues_.load();
  if (length > maxBody) {
    return {Message{}, Error("Content-Length " + std::to_string(length) + " exceeds the limit of " +
                             std::to_string(maxBody) + " bytes")};
  }
  std::string body;
  if (Error err = ReadBody(static_cast<size_t>(length), body)) return {Message{}, err};
  return DecodeMessage(std::move(body), maxValues);
}

}  // namespace hostagent::rpc
