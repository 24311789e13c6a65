// Which paths reach which resource (exactly the table, none of the forms a traversal takes) and
// how a query is decoded.
#include "tools/hostctl/http/route.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::http {
namespace {

TEST(Route, OnlyTheExactPathsOfTheTable) {
  // Paths are compared as they stand, with no decoding, no folding of case and no tidying of dots
  // or slashes. So "/%2e%2e/etc/passwd" is just an unknown name, and a trailing slash is enough to
  // miss. Several scripts share kScript, so the route alone does not say which one was asked for.
  struct Case {
    const char* path;
    Route route;
  } cases[] = {
      {"/", Route::kIndex},
      {"/app.js", Route::kScript},
      {"/fleet.js", Route::kScript},
      {"/text.js", Route::kScript},
      {"/app.css", Route::kStyle},
      {"/favicon.svg", Route::kIcon},
      {"/api/agents", Route::kAgents},
      {"/api/events", Route::kEvents},
      {"/api/sockets", Route::kSockets},
      {"/api/host", Route::kHost},
      {"", Route::kNotFound},
      {"/index.html", Route::kNotFound},
      {"/favicon.ico", Route::kNotFound},
      {"/index.js", Route::kNotFound},
      {"/web/app.js", Route::kNotFound},
      {"//app.js", Route::kNotFound},
      {"/./app.js", Route::kNotFound},
      {"/../etc/passwd", Route::kNotFound},
      {"/%2e%2e/etc/passwd", Route::kNotFound},
      {"/api/../app.js", Route::kNotFound},
      {"/app%2ejs", Route::kNotFound},
      {"\\app.js", Route::kNotFound},
      {"/api\\agents", Route::kNotFound},
      {"/API/agents", Route::kNotFound},
      {"/api/agents/", Route::kNotFound},
      {"http://hub/api/agents", Route::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RouteOf(c.path), c.route);
  }
  EXPECT_TRUE(IsAPI(Route::kSockets));
  EXPECT_FALSE(IsAPI(Route::kIndex));
  EXPECT_FALSE(IsAPI(Route::kNotFound));
}

TEST(Route, MethodsAreGetAndHeadOnly) {
  for (const char* m : {"GET", "HEAD"}) EXPECT_TRUE(MethodAllowed(m)) << m;
  // Method names are case-sensitive in HTTP, so "get" is refused like any unknown one.
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE", "get"}) {
    EXPECT_FALSE(MethodAllowed(m)) << m;
  }
}

TEST(Target, SplitsThePathAndDecodesTheQuery) {
  // The empty pair in "&&" is skipped, %36 becomes "6", and "#frag" is dropped. In "a+b%2Bc" the
  // plain plus turns into a space while the escaped one stays a plus, so decoded text must not be
  // decoded again. A name without "=" gets an empty value.
  auto t = ParseTarget("/api/sockets?port=443&state=LISTEN&&proto=tcp%36&x=a+b%2Bc&flag#frag");
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value.route, Route::kSockets);
  EXPECT_EQ(t.value.path, "/api/sockets");
  const Query want = {
      {"port", "443"}, {"state", "LISTEN"}, {"proto", "tcp6"}, {"x", "a b+c"}, {"flag", ""}};
  EXPECT_EQ(t.value.query, want);

  // The path is never decoded: an escaped path names nothing.
  auto escaped = ParseTarget("/api%2Fagents?id=1");
  // An unknown path is no parse error: the target is ok and only its route says not found.
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value.route, Route::kNotFound);
}

TEST(Target, RefusesBrokenEscapes) {
  // The escapes fail for having no digits, one digit or digits that are not hex. %00 is well
  // formed but stands for a NUL byte, which is refused too. The last target shows that names are
  // checked like values.
  for (const char* target : {"/api/host?id=%", "/api/host?id=%4", "/api/host?id=%zz",
                             "/api/host?id=a%00b", "/api/host?%=1"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ParseTarget(target).ok());
  }
}

}  // namespace
}  // namespace hostagent::hostctl::http
