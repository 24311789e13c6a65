/*
 * Turns a connection's bytes into whole request heads. Feed only appends to buffer_; Next runs
 * http_parser over it, and the static callbacks, which find their reader through parser_.data,
 * fill current_ and set the flags that Next reads afterwards. The end of a request pauses the
 * parser, so one Next call yields at most one request and the rest of the buffer waits for the
 * next call. A callback that refuses a request sets refusal_ and stops the parser, and Next turns
 * that into the lasting error.
 */
#include "tools/hostctl/http/request_reader.h"

#include <strings.h>

#include <limits>

namespace hostagent::hostctl::http {
namespace {

RequestReader* Self(http_parser* p) {
  return static_cast<RequestReader*>(p->data);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

RequestReader::RequestReader() {
  http_parser_init(&parser_, HTTP_REQUEST);
  // The parser holds this raw pointer, so the reader has to stay at one address for its whole
  // life.
  parser_.data = this;
  settings_.on_message_begin = OnMessageBegin;
  settings_.on_url = OnURL;
  settings_.on_header_field = OnHeaderField;
  settings_.on_header_value = OnHeaderValue;
  settings_.on_headers_complete = OnHeadersComplete;
  settings_.on_message_complete = OnMessageComplete;
}

int RequestReader::OnMessageBegin(http_parser* p) {
  RequestReader& r = *Self(p);
  r.current_ = Request();
  r.field_.clear();
  r.inValue_ = false;
  r.wantValue_ = nullptr;
  r.seenAuthorization_ = r.seenHost_ = r.seenOrigin_ = false;
  r.begun_ = true;
  r.headDone_ = false;
  r.complete_ = false;
  return 0;
}

int RequestReader::OnURL(http_parser* p, const char* at, size_t n) {
  // The parser hands over a target in pieces when it is split between two parses, so it is
  // appended, not assigned.
  Self(p)->current_.target.append(at, n);
  return 0;
}

int RequestReader::OnHeaderField(http_parser* p, const char* at, size_t n) {
  RequestReader& r = *Self(p);
  // A name piece that follows a value starts a new header; otherwise it continues the name, as
  // "Ho" and then "st" do.
  if (r.inValue_) {
    r.field_.clear();
    r.inValue_ = false;
  }
  r.field_.append(at, n);
  return 0;
}

int RequestReader::OnHeaderValue(http_parser* p, const char* at, size_t n) {
  RequestReader& r = *Self(p);
  // The first piece of a value means that the name in field_ is whole, so only here can it be
  // compared. Later pieces of the same value go straight to the append below.
  if (!r.inValue_) {
    r.inValue_ = true;
    // The headers the hub reads; each may come once.
    struct Wanted {
      std::string_view name;
      std::string* value;
      bool* seen;
    };
    const Wanted wanted[] = {
        {"Authorization", &r.current_.authorization, &r.seenAuthorization_},
        {"Host", &r.current_.host, &r.seenHost_},
        {"Origin", &r.current_.origin, &r.seenOrigin_},
    };
    // Stays null for a header not in the table, whose value is then dropped.
    r.wantValue_ = nullptr;
    for (const Wanted& w : wanted) {
      if (!SameName(r.field_, w.name)) continue;
      if (*w.seen) {
        r.refusal_ = 400;
        r.refusalText_ = "more than one " + std::string(w.name) + " header";
        return -1;
      }
      *w.seen = true;
      r.wantValue_ = w.value;
    }
  }
  if (r.wantValue_ != nullptr) r.wantValue_->append(at, n);
  return 0;
}

int RequestReader::OnHeadersComplete(http_parser* p) {
  RequestReader& r = *Self(p);
  r.headDone_ = true;
  const bool chunked = (p->flags & F_CHUNKED) != 0;
  // The parser holds the largest uint64_t when no Content-Length came, so that value means no
  // length. "Content-Length: 0" passes as well, since it announces no body.
  const bool length =
      p->content_length > 0 && p->content_length != std::numeric_limits<uint64_t>::max();
  if (chunked || length) {
    r.refusal_ = 413;
    r.refusalText_ = "a request body is not accepted";
    return -1;
  }
  r.current_.method = http_method_str(static_cast<http_method>(p->method));
  r.current_.keepAlive = http_should_keep_alive(p) != 0 && p->upgrade == 0;
  r.current_.chunks = p->http_major > 1 || (p->http_major == 1 && p->http_minor >= 1);
  return 0;
}

int RequestReader::OnMessageComplete(http_parser* p) {
  RequestReader& r = *Self(p);
  r.complete_ = true;
  r.begun_ = false;
  // One request at a time: the next one's bytes wait until this one is answered.
  http_parser_pause(p, 1);
  return 0;
}

void RequestReader::Feed(std::string_view bytes) {
  // The connection is done: nothing more is kept.
  if (failed_.state == State::kError || upgraded_) return;
  buffer_.append(bytes);
}

// Keeps the outcome in failed_, which Next returns from then on and which makes Feed drop later
// bytes.
RequestReader::Outcome RequestReader::Fail(int status, std::string error) {
  failed_.state = State::kError;
  failed_.status = status;
  failed_.error = std::move(error);
  buffer_.clear();
  return failed_;
}

RequestReader::Outcome RequestReader::Next() {
  if (failed_.state == State::kError) return failed_;
  if (upgraded_) return Outcome{};
  // Lifts the pause that the end of the previous request left; a paused parser would take no
  // bytes.
  if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) http_parser_pause(&parser_, 0);
  if (buffer_.empty()) return Outcome{};
  // Read before the parse, as the callbacks change the flags it rests on.
  const bool wasInHead = InHead();
  const size_t used = http_parser_execute(&parser_, &settings_, buffer_.data(), buffer_.size());
  // Each call reaches at most to the end of one request, which has no body: every byte it took
  // belongs to a head, the one that began before it or the one that began in it (after a few
  // blank lines at most).
  if (InHead() || complete_) headBytes_ = (wasInHead ? headBytes_ : 0) + used;
  const http_errno err = HTTP_PARSER_ERRNO(&parser_);
  // Checked before the parser's own error: a callback that returns -1 leaves one too, and a 413
  // would else go out as a 400.
  if (refusal_ != 0) return Fail(refusal_, refusalText_);
  if (err != HPE_OK && err != HPE_PAUSED) {
    if (err == HPE_HEADER_OVERFLOW) {
      return Fail(431, "the request head is over " + std::to_string(kMaxHeadBytes) + " bytes");
    }
    return Fail(400, std::string("malformed request: ") + http_errno_description(err));
  }
  // Only the parsed bytes go; those of a pipelined request stay for the next call.
  buffer_.erase(0, used);
  if ((InHead() || complete_) && headBytes_ > kMaxHeadBytes) {
    return Fail(431, "the request head is over " + std::to_string(kMaxHeadBytes) + " bytes");
  }
  if (!complete_) return Outcome{};
  complete_ = false;
  Outcome out;
  out.state = State::kRequest;
  out.request = std::move(current_);
  // A moved-from Request has unspecified strings, so a fresh one takes its place.
  current_ = Request();
  if (parser_.upgrade != 0) {
    // Nothing is spoken here but HTTP: what follows an upgrade request is not read.
    out.request.keepAlive = false;
    upgraded_ = true;
    buffer_.clear();
  }
  return out;
}

}  // namespace hostagent::hostctl::http
