// Request heads read as a browser, a script or a hostile client sends them: whole, a byte at a
// time, several at once, too large, malformed, or with a body.
#include "tools/hostctl/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostagent::hostctl::http {
namespace {

using State = RequestReader::State;

// Feeds `bytes` in pieces of `step` bytes and collects every request until the first error.
struct Read {
  // Requests completed before an error stay here, so a test can tell a refusal at once from one
  // after a good request.
  std::vector<Request> requests;
  int status = 0;  // the error's, 0 without one
};
// One piece may complete several requests or none, so Next is called until it wants more bytes
// before the next piece is fed. The step must not be zero for non-empty input, or the loop would
// never advance. The last piece may be shorter, since substr stops at the end of the bytes.
Read FeedAll(const std::string& bytes, size_t step) {
  RequestReader r;
  Read out;
  for (size_t i = 0; i < bytes.size() && out.status == 0; i += step) {
    r.Feed(std::string_view(bytes).substr(i, step));
    for (;;) {
      auto next = r.Next();
      if (next.state == State::kNeedMore) break;
      if (next.state == State::kError) {
        // The break leaves only the inner loop; the status, now not zero, is what ends the outer
        // one.
        out.status = next.status;
        break;
      }
      out.requests.push_back(next.request);
    }
  }
  return out;
}

TEST(RequestReader, ReadsHeadsWholeOrByteByByte) {
  const std::string get =
      "GET /api/sockets?port=443 HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer abc\r\n\r\n";
  // Single bytes split every line end and the blank line that closes the head. Steps of 7 cut
  // inside words: the first piece is "GET /ap".
  for (size_t step : {get.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    Read r = FeedAll(get, step);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].method, "GET");
    EXPECT_EQ(r.requests[0].target, "/api/sockets?port=443");
    EXPECT_EQ(r.requests[0].authorization, "Bearer abc");
    EXPECT_TRUE(r.requests[0].keepAlive);
  }
}

TEST(RequestReader, PipelinedRequestsComeOneAtATime) {
  RequestReader r;
  // Two whole heads and the first two letters of a third arrive in one piece.
  r.Feed(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b HTTP/1.1\r\nHost: h\r\nauthorization: "
      "x\r\n\r\nGE");
  auto first = r.Next();
  ASSERT_EQ(first.state, State::kRequest);
  EXPECT_EQ(first.request.target, "/a");
  // The second request's Authorization is already buffered here and must not show up in the first.
  EXPECT_EQ(first.request.authorization, "");
  EXPECT_GT(r.Buffered(), 0u);
  auto second = r.Next();
  ASSERT_EQ(second.state, State::kRequest);
  EXPECT_EQ(second.request.method, "HEAD");
  EXPECT_EQ(second.request.target, "/b");
  EXPECT_EQ(second.request.authorization, "x");  // the header's name in any letter case
  EXPECT_EQ(r.Next().state, State::kNeedMore);
  EXPECT_TRUE(r.InHead());
  // These bytes join the "GE" kept from the first Feed to make "GET /c". InHead is true while such
  // a partial head waits and false once it has been handed out.
  r.Feed("T /c HTTP/1.1\r\n\r\n");
  auto third = r.Next();
  ASSERT_EQ(third.state, State::kRequest);
  EXPECT_EQ(third.request.target, "/c");
  EXPECT_FALSE(r.InHead());
}

TEST(RequestReader, KeepAliveAndChunksFollowTheVersionAndConnectionHeader) {
  // HTTP/1.1 keeps the connection unless told to close, while HTTP/1.0 closes it unless asked to
  // keep it. Chunks depend on the version alone. A request to upgrade is not kept alive, even on
  // 1.1.
  struct Case {
    const char* head;
    bool keepAlive;
    bool chunks;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, true},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Read r = FeedAll(c.head, 1000);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].keepAlive, c.keepAlive);
    EXPECT_EQ(r.requests[0].chunks, c.chunks);
  }
}

TEST(RequestReader, RefusesWhatItMustNotServe) {
  // The path alone fills the bound, so the line passes it whatever the limit is.
  const std::string longLine = "GET /" + std::string(kMaxHeadBytes, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  while (manyHeaders.size() <= kMaxHeadBytes) manyHeaders += "X-Pad: 0123456789abcdef\r\n";
  // Each header line is only 25 bytes, so it is their sum that passes the bound. The blank line
  // completes the head, which leaves size as the only reason to refuse it.
  manyHeaders += "\r\n";
  // A head too large gives 431, a body 413 and a malformed head 400. The endless header has no
  // line end at all, so the reader must refuse it by size without waiting for one.
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  } cases[] = {
      {"a request line over the bound", longLine, 431},
      {"header lines over the bound", manyHeaders, 431},
      {"an endless header never ended", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'y'), 431},
      {"a body by length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {"a bad version", "GET / HTTP/9.Q\r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"two lengths that differ",
       "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\n", 400},
      {"two Authorization headers",
       "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    // The status must not depend on how the bytes were split. In pieces of 3 the error may come
    // before all bytes are fed, and FeedAll then stops.
    for (size_t step : {c.bytes.size(), size_t{3}}) {
      SCOPED_TRACE(c.what + " in pieces of " + std::to_string(step));
      Read r = FeedAll(c.bytes, step);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.requests.empty());
    }
  }
}

TEST(RequestReader, AnEmptyBodyIsNoBody) {
  // With a length of 0 the next request starts right after the blank line, so both come out of a
  // single Feed.
  Read r = FeedAll("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 1000);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[1].target, "/x");
}

// Whatever follows a request to upgrade the protocol is not HTTP and is never read, whether it
// came with the request or after it.
TEST(RequestReader, NothingIsReadAfterAnUpgrade) {
  const std::string upgrade = "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // The tail ends in a well-formed request, so a reader that skipped the garbage and went on would
  // return a second one and fail the count.
  const std::string after = "\x81\x85garbage that is no request\r\n\r\nGET /x HTTP/1.1\r\n\r\n";
  // A step of the upgrade's length puts the tail in a later Feed; the full length puts it in the
  // same one. In both cases Next must report that it needs more, not an error, for the status to
  // stay 0.
  for (size_t step : {size_t{1}, size_t{5}, upgrade.size(), upgrade.size() + after.size()}) {
    SCOPED_TRACE(step);
    Read r = FeedAll(upgrade + after, step);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_FALSE(r.requests[0].keepAlive);
  }
}

TEST(RequestReader, AnErrorIsFinal) {
  RequestReader r;
  r.Feed("BREW / HTCPCP/1.0\r\n\r\n");
  EXPECT_EQ(r.Next().state, State::kError);
  // A good request after the error changes nothing: its bytes are not kept, as the zero from
  // Buffered shows.
  r.Feed("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.Next().state, State::kError);
  EXPECT_EQ(r.Buffered(), 0u);
}

}  // namespace
}  // namespace hostagent::hostctl::http
