#include "pkg/rpc/frame_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/json/writer.h"
#include "pkg/text/ascii.h"

namespace hostagent::rpc {
namespace {

constexpr std::string_view kLengthPrefix = "Content-Length: ";
constexpr uint64_t kMaxLengthValue = 4294967295u;
// An empty buffer with more room than this gives its memory back.
constexpr size_t kIdleCapacity = 4096;
// A body larger than this gets its room at once, when its header is read.
constexpr uint64_t kReserveAbove = 1024 * 1024;

}  // namespace

Result<uint64_t> ParseContentLength(std::string_view raw) {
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

Error FrameDecoder::fail(std::string why, ErrorKind kind) {
  err_ = Error(std::move(why), kind);
  return err_;
}

void FrameDecoder::Trim() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    scanned_ = 0;
  }
  if (buf_.empty() && buf_.capacity() > kIdleCapacity) std::string().swap(buf_);
}

Result<std::optional<std::string>> FrameDecoder::Next() {
  Result<std::optional<std::string>> out;
  if (err_) {
    out.err = err_;
    return out;
  }
  // The header, one line at a time.
  while (length_ == 0) {
    const char* start = buf_.data() + pos_;
    const size_t avail = buf_.size() - pos_;
    const void* cr =
        scanned_ < avail ? std::memchr(start + scanned_, '\r', avail - scanned_) : nullptr;
    if (cr == nullptr) {
      scanned_ = avail;
      if (avail >= kMaxHeaderLine) {
        out.err = fail("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes");
      }
      return out;
    }
    const size_t lineLen = static_cast<size_t>(static_cast<const char*>(cr) - start) + 1;
    if (lineLen > kMaxHeaderLine) {
      out.err = fail("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes");
      return out;
    }
    if (lineLen == avail) {  // the LF has not come yet
      scanned_ = lineLen - 1;
      return out;
    }
    if (start[lineLen] != '\n') {
      out.err = fail("header line endings must be CR LF");
      return out;
    }
    std::string_view line(start, lineLen - 1);
    pos_ += lineLen + 1;
    scanned_ = 0;
    if (++lines_ > kMaxHeaderLines) {
      out.err = fail("more than " + std::to_string(kMaxHeaderLines) + " header lines");
      return out;
    }
    if (line.empty()) {
      lines_ = 0;
      const uint64_t length = std::exchange(pendingLength_, 0);
      if (length == 0) {
        out.err = fail("no Content-Length header found");
        return out;
      }
      if (length > maxBody_) {
        out.err = fail("Content-Length " + std::to_string(length) + " exceeds the limit of " +
                           std::to_string(maxBody_) + " bytes",
                       ErrorKind::kTooLarge);
        return out;
      }
      length_ = length;
      if (length > kReserveAbove) {
        // A large body is read into room made once for it, starting at the front, so that it
        // is neither copied as the buffer doubles nor copied out when it is whole. The room is
        // only address space until the bytes come.
        buf_.erase(0, pos_);
        pos_ = 0;
        buf_.reserve(std::max<size_t>(buf_.size(), length));
      }
      break;
    }
    if (line.compare(0, kLengthPrefix.size(), kLengthPrefix) == 0) {
      Result<uint64_t> v = ParseContentLength(line.substr(kLengthPrefix.size()));
      if (!v.ok()) {
        out.err = fail(v.err.message());
        return out;
      }
      pendingLength_ = v.value;
    }
  }
  // The body.
  if (buf_.size() - pos_ < length_) {
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      // Most of the buffer is consumed: move the body's start to the front once.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return out;
  }
  const size_t length = static_cast<size_t>(std::exchange(length_, 0));
  if (pos_ == 0 && buf_.size() == length) {
    out.value = std::move(buf_);
    buf_ = std::string();
  } else if (pos_ == 0 && length > kReserveAbove) {
    std::string rest = buf_.substr(length);
    buf_.resize(length);
    out.value = std::move(buf_);
    buf_ = std::move(rest);
  } else {
    out.value = buf_.substr(pos_, length);
    pos_ += length;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }
  return out;
}

}  // namespace hostagent::rpc
