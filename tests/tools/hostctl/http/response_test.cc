// The bytes of an answer: the headers every answer carries, the body's framing and the error
// body's escaping.
#include "tools/hostctl/http/response.h"

#include <gtest/gtest.h>

#include "tools/hostctl/http/assets.h"

namespace hostagent::hostctl::http {
namespace {

TEST(Response, EveryHeadCarriesThePolicies) {
  for (bool keep : {true, false}) {
    const std::string head = ResponseHead(404, kJSON, 12, keep, {{"Allow", "GET, HEAD"}});
    EXPECT_EQ(head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << head;
    for (const std::string line :
         {"Content-Type: application/json", "Content-Length: 12",
          "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
          "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
          "frame-ancestors 'none'",
          "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
          "Cache-Control: no-store", "Allow: GET, HEAD"}) {
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    }
    EXPECT_NE(
        head.find(keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n"),
        std::string::npos);
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
  }
  for (const std::string& chunked :
       {ResponseHead(200, kNDJSON, std::nullopt, true), StreamHead(200, kNDJSON, true, true)}) {
    EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);
    EXPECT_NE(chunked.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  }
  // Unframed, for a client that takes no chunks: the body ends with the connection.
  const std::string plain = StreamHead(200, kEventStream, false, true);
  EXPECT_EQ(plain.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(plain.find("Content-Length"), std::string::npos);
  EXPECT_NE(plain.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(Response, ChunksAndErrorBodies) {
  EXPECT_EQ(Chunk("hello\n"), "6\r\nhello\n\r\n");
  EXPECT_EQ(Chunk(std::string(255, 'x')).substr(0, 4), "ff\r\n");
  EXPECT_EQ(Chunk(""), "");  // an empty chunk would end the body
  // Quotes and line ends escaped, and the writer's escapes of "<" and ">" too.
  EXPECT_EQ(ErrorBody("a \"b\"\n<img src=x>"),
            "{\"error\":\"a \\\"b\\\"\\n\\u003cimg src=x\\u003e\"}\n");
}

TEST(Assets, ThePageItsScriptAndItsStyleAreBuiltIn) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/", "text/html; charset=utf-8"},
               {"/app.js", "text/javascript; charset=utf-8"},
               {"/app.css", "text/css; charset=utf-8"},
               {"/favicon.svg", "image/svg+xml; charset=utf-8"}};
  for (const Case& c : cases) {
    const Asset* a = FindAsset(c.path);
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->contentType, c.type);
    EXPECT_FALSE(a->body.empty());
  }
  EXPECT_NE(FindAsset("/")->body.find("/app.js"), std::string_view::npos);
  // The page names its icon, so that a browser asks for no /favicon.ico the hub lacks.
  EXPECT_NE(FindAsset("/")->body.find("<link rel=\"icon\" href=\"/favicon.svg\""),
            std::string_view::npos);
  EXPECT_EQ(FindAsset("/index.html"), nullptr);
  EXPECT_EQ(FindAsset(""), nullptr);
}

}  // namespace
}  // namespace hostagent::hostctl::http
