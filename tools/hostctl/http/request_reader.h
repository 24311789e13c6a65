// Reads HTTP/1.1 request heads from a connection's bytes as they come, one request at a time,
// with a bound on a head's size and no request body accepted. Bytes of a next request sent
// before the answer to this one (pipelining) are kept until it is asked for.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent::hostctl::http {

// The largest request head taken: request line and header lines together.
inline constexpr size_t kMaxHeadBytes = 8 * 1024;

struct Request {
  std::string method;  // as the parser names it: "GET", "HEAD", "POST", ...
  std::string target;  // the request target as sent: path and query
  std::string authorization;
  std::string host;        // the Host header's value; "" when none came
  std::string origin;      // the Origin header's value (a browser's cross-origin request)
  bool keepAlive = false;  // the client keeps the connection open after the answer
  bool chunks = true;      // the client takes a chunked body (HTTP/1.1 or later)
};

class RequestReader {
 public:
  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // What Next() found.
  enum class State { kNeedMore, kRequest, kError };
  struct Outcome {
    State state = State::kNeedMore;
    Request request;  // kRequest
    int status = 0;   // kError: the status to answer with (400, 413 or 431) before closing
    std::string error;
  };

  // Adds received bytes; Next() parses them.
  void Feed(std::string_view bytes);
  // The next whole request head, or kNeedMore. After an error the connection is done: later
  // calls repeat the error. After a request to upgrade the protocol nothing more is read (the
  // connection is closed once it is answered), however the bytes after it arrive.
  Outcome Next();

  // Part of a head has come and its end has not.
  bool InHead() const { return begun_ && !headDone_; }
  // Bytes received and not yet parsed (those of a request that waits its turn).
  size_t Buffered() const { return buffer_.size(); }

 private:
  static int OnMessageBegin(http_parser* p);
  static int OnURL(http_parser* p, const char* at, size_t n);
  static int OnHeaderField(http_parser* p, const char* at, size_t n);
  static int OnHeaderValue(http_parser* p, const char* at, size_t n);
  static int OnHeadersComplete(http_parser* p);
  static int OnMessageComplete(http_parser* p);
  Outcome Fail(int status, std::string error);

  http_parser parser_{};
  http_parser_settings settings_{};
  std::string buffer_;
  Request current_;
  std::string field_;                 // the header name now arriving
  bool inValue_ = false;              // the parser is inside a header value
  std::string* wantValue_ = nullptr;  // where the header value now arriving goes, if kept
  bool seenAuthorization_ = false;
  bool seenHost_ = false;
  bool seenOrigin_ = false;
  bool begun_ = false;
  bool headDone_ = false;
  bool complete_ = false;
  size_t headBytes_ = 0;   // of the head now arriving (or just whole)
  bool upgraded_ = false;  // an upgrade request was returned: later bytes are dropped
  int refusal_ = 0;        // a status set by a callback that stopped the parser
  std::string refusalText_;
  Outcome failed_;
};

}  // namespace hostagent::hostctl::http
