#include "pkg/rpc/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pkg/json/writer.h"
#include "pkg/text/ascii.h"

namespace hostagent::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
constexpr uint64_t kMaxLengthValue = 4294967295u;

Error EndOfStream() {
  return Error("end of stream", ErrorKind::kEndOfStream);
}

// An unsigned decimal of at most 32 bits: digits only, no sign, no other base.
Result<uint64_t> ParseLength(std::string_view raw) {
  std::string_view digits = text::TrimSpace(raw);
  uint64_t v = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxLengthValue) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    std::string text = "invalid Content-Length value ";
    json::AppendLogQuoted(text, digits);
    return {0, Error(std::move(text))};
  }
  return {v, Error()};
}

}  // namespace

MessageStream::MessageStream(int fd) : fd_(fd) {
  outBuf_.reserve(kBufferSize);
}

MessageStream::~MessageStream() {
  if (fd_ >= 0) ::close(fd_);
}

Error MessageStream::Close() {
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return ErrnoError("shutdown", errno);
  }
  return Error();
}

// ---- writing ----

Error MessageStream::SendAll(std::string_view head, std::string_view tail) {
  while (!head.empty() || !tail.empty()) {
    struct iovec iov[2];
    int count = 0;
    if (!head.empty()) iov[count++] = {const_cast<char*>(head.data()), head.size()};
    if (!tail.empty()) iov[count++] = {const_cast<char*>(tail.data()), tail.size()};
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EPIPE || e == ECONNRESET) {
        // With both directions shut (a reset, or a peer that closed) nothing still queued for
        // reading could be answered. A peer that only stopped reading may still send.
        struct pollfd p = {fd_, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) peerGone_.store(e);
      }
      return ErrnoError("write", e);
    }
    size_t sent = static_cast<size_t>(n);
    size_t fromHead = std::min(sent, head.size());
    head.remove_prefix(fromHead);
    tail.remove_prefix(sent - fromHead);
  }
  return Error();
}

Error MessageStream::WriteMessage(const OutgoingMessage& msg) {
  // Encoding touches no stream state, so it runs before the lock is taken.
  Result<std::string> body = EncodeMessage(msg);
  if (!body.ok()) return body.err;
  char header[64];
  int hlen = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.value.size());
  std::string_view head(header, static_cast<size_t>(hlen));

  std::lock_guard<std::mutex> lock(writeMu_);
  if (writeErr_) return writeErr_;
  Error err;
  if (head.size() + body.value.size() <= kBufferSize) {
    // The whole message fits the buffer and leaves in one write.
    outBuf_.assign(head);
    outBuf_.append(body.value);
    err = SendAll(outBuf_, {});
    outBuf_.clear();
  } else {
    // Too large to buffer: written through, header and body together.
    err = SendAll(head, body.value);
  }
  if (err) writeErr_ = err;
  return err;
}

// ---- reading ----

Error MessageStream::Fill() {
  for (;;) {
    ssize_t n = ::read(fd_, inBuf_, sizeof inBuf_);
    if (n > 0) {
      inPos_ = 0;
      inLen_ = static_cast<size_t>(n);
      return Error();
    }
    if (n == 0) return EndOfStream();
    if (errno == EINTR) continue;
    return ErrnoError("read", errno);
  }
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
  body.reserve(std::min(length, kBufferSize * 16));
  while (body.size() < length) {
    size_t want = length - body.size();
    if (inPos_ < inLen_) {
      size_t take = std::min(want, inLen_ - inPos_);
      body.append(inBuf_ + inPos_, take);
      inPos_ += take;
      continue;
    }
    if (want < kBufferSize) {
      if (Error err = Fill()) return err;
      continue;
    }
    // Large remainders are read straight into the body, which grows no faster than the bytes
    // actually arrive.
    size_t chunk = std::min(want, std::max(kBufferSize, body.size()));
    size_t old = body.size();
    body.resize(old + chunk);
    ssize_t n = ::read(fd_, body.data() + old, chunk);
    if (n <= 0) {
      body.resize(old);
      if (n == 0) return EndOfStream();
      if (errno == EINTR) continue;
      return ErrnoError("read", errno);
    }
    body.resize(old + static_cast<size_t>(n));
  }
  return Error();
}

Result<Message> MessageStream::ReadMessage() {
  if (int gone = peerGone_.load()) return {Message{}, ErrnoError("read", gone)};
  uint64_t length = 0;
  std::string line;
  for (;;) {
    if (Error err = ReadHeaderLine(line)) return {Message{}, err};
    char next = 0;
    if (Error err = ReadByte(&next)) return {Message{}, err};
    if (next != '\n') return {Message{}, Error("header line endings must be CR LF")};
    if (line == "\r") break;
    if (line.compare(0, kLengthPrefix.size(), kLengthPrefix) == 0) {
      Result<uint64_t> v = ParseLength(std::string_view(line).substr(kLengthPrefix.size()));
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
