// The framing reader over a byte stream that hands its bytes over in pieces whose sizes the input
// chooses, as an encrypted session does (one record's plaintext per read, records cut anywhere
// in a message). The reader only sees rpc::Transport, so this drives the same ReadMessage as a
// session or a socket does. Input: a count byte N (taken modulo 16), N piece sizes (byte b gives
// b + 1 bytes; cycled; none means whole reads), then the stream.
//
// Invariant: how the stream is cut changes nothing. The same bytes read whole give the same
// messages, in the same order, and the same final error. The framing decoder an event loop
// feeds, given the same pieces, agrees with both, but for the bound it adds on header lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/rpc/frame_decoder.h"
#include "pkg/rpc/stream.h"
#include "pkg/rpc/transport/transport.h"

namespace {

constexpr size_t kMaxInput = 128 * 1024;

// An in-memory stream read in the given piece sizes; ends with kEndOfStream like a socket.
class PiecesTransport final : public hostagent::rpc::Transport {
 public:
  PiecesTransport(std::string_view data, std::vector<size_t> pieces)
      : data_(data), pieces_(std::move(pieces)) {}

  hostagent::Result<size_t> Read(char* buf, size_t n) override {
    FUZZ_CHECK(n > 0, "a read of zero bytes");
    if (pos_ == data_.size()) {
      return {0, hostagent::Error("end of stream", hostagent::ErrorKind::kEndOfStream)};
    }
    size_t take = std::min(n, data_.size() - pos_);
    if (!pieces_.empty()) take = std::min(take, pieces_[next_++ % pieces_.size()]);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return {take, hostagent::Error()};
  }
  hostagent::Error Write(std::string_view, std::string_view) override { return hostagent::Error(); }
  hostagent::Error Gone() const override { return hostagent::Error(); }
  hostagent::Error Shutdown() override { return hostagent::Error(); }

 private:
  std::string_view data_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

std::string Describe(const hostagent::rpc::RPCRequest& req) {
  return (req.notification ? "notification " : "request ") + req.method + " " +
         req.params.value_or("(no params)");
}

std::string Describe(const hostagent::rpc::RPCResponse& resp) {
  return "response " + resp.result.value_or("(no result)") +
         (resp.error ? " with error " + resp.error->message : "");
}

struct Outcome {
  std::vector<std::string> messages;  // what each message holds
  std::string error;
};

Outcome ReadAll(std::string_view data, std::vector<size_t> pieces) {
  hostagent::rpc::MessageStream stream(std::make_unique<PiecesTransport>(data, std::move(pieces)));
  Outcome out;
  // Every message consumes at least one framing byte, so the loop is bounded by the input.
  for (size_t i = 0; i <= data.size(); ++i) {
    hostagent::Result<hostagent::rpc::Message> m = stream.ReadMessage();
    if (!m.ok()) {
      FUZZ_CHECK(!m.err.message().empty());
      out.error = m.err.message();
      return out;
    }
    out.messages.push_back(std::visit([](const auto& msg) { return Describe(msg); }, m.value));
  }
  FUZZ_CHECK(false, "more messages than input bytes");
  return out;
}

// The same bytes fed to the framing decoder in the same pieces.
Outcome DecodeAll(std::string_view data, const std::vector<size_t>& pieces) {
  hostagent::rpc::FrameDecoder decoder;
  Outcome out;
  size_t pos = 0;
  size_t next = 0;
  while (pos < data.size()) {
    size_t take = data.size() - pos;
    if (!pieces.empty()) take = std::min(take, pieces[next++ % pieces.size()]);
    decoder.Feed(data.substr(pos, take));
    pos += take;
    for (;;) {
      auto body = decoder.Next();
      if (!body.ok()) {
        out.error = body.err.message();
        return out;
      }
      if (!body.value) break;
      auto m = hostagent::rpc::DecodeMessage(std::move(*body.value));
      if (!m.ok()) {
        out.error = m.err.message();
        return out;
      }
      out.messages.push_back(std::visit([](const auto& msg) { return Describe(msg); }, m.value));
    }
  }
  out.error = "end of stream";  // as the in-memory stream ends
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return -1;
  const size_t count = std::min<size_t>(data[0] % 16, size - 1);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(size_t{data[1 + i]} + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  const Outcome cut = ReadAll(stream, pieces);
  const Outcome whole = ReadAll(stream, {});
  FUZZ_CHECK(cut.messages.size() == whole.messages.size(), "%zu messages cut, %zu whole",
             cut.messages.size(), whole.messages.size());
  for (size_t i = 0; i < cut.messages.size(); ++i) {
    FUZZ_CHECK(cut.messages[i] == whole.messages[i], "message %zu: %s / %s", i,
               cut.messages[i].c_str(), whole.messages[i].c_str());
  }
  FUZZ_CHECK(cut.error == whole.error, "error cut: %s; whole: %s", cut.error.c_str(),
             whole.error.c_str());

  const Outcome fed = DecodeAll(stream, pieces);
  const bool headerBound = fed.error.find("header lines") != std::string::npos;
  FUZZ_CHECK(fed.messages.size() == whole.messages.size() ||
                 (headerBound && fed.messages.size() < whole.messages.size()),
             "%zu messages decoded, %zu read", fed.messages.size(), whole.messages.size());
  for (size_t i = 0; i < fed.messages.size(); ++i) {
    FUZZ_CHECK(fed.messages[i] == whole.messages[i], "message %zu: %s / %s", i,
               fed.messages[i].c_str(), whole.messages[i].c_str());
  }
  FUZZ_CHECK(fed.error == whole.error || headerBound, "error decoded: %s; read: %s",
             fed.error.c_str(), whole.error.c_str());
  return 0;
}
