/*
 * Maps a request target to a route and a list of decoded query parameters. ParseTarget cuts the
 * target at the first "?", looks the raw path up with RouteOf, and splits the query into pairs
 * before Unescape decodes each key and value. An unknown path is not an error here: it comes back
 * as kNotFound, while only a bad query sets the error.
 */
#include "tools/hostctl/http/route.h"

#include "pkg/text/percent.h"

namespace hostagent::hostctl::http {
namespace {

// A query's key or value, decoded; a NUL is refused wherever it stands before the first
// malformed escape.
Result<std::string> Unescape(std::string_view s) {
  Result<std::string> out;
  const bool whole = text::PercentDecode(s, &out.value, text::PlusSign::kBlank);
  // Tested before `whole`, so a NUL followed by a malformed escape is reported as the NUL.
  if (out.value.find('\0') != std::string::npos) {
    out.err = Error("a NUL byte in the query");
  } else if (!whole) {
    out.err = Error("a malformed percent escape in the query");
  }
  return out;
}

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  Result<Target> out;
  const size_t q = target.find('?');
  // Without a "?", q is npos and substr takes the whole target.
  out.value.path = std::string(target.substr(0, q));
  out.value.route = RouteOf(out.value.path);
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Splitting comes before decoding, so an escaped separator stays data: "a=1&&b=%26&c" gives
  // a="1", b="&" and c="", the empty pair being skipped.
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the key "a" with the value "b=c".
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      out.err = key.ok() ? value.err : key.err;
      return out;
    }
    out.value.query.emplace_back(std::move(key.value), std::move(value.value));
  }
  return out;
}

Route RouteOf(std::string_view path) {
  static constexpr std::pair<std::string_view, Route> kTable[] = {
      {"/", Route::kIndex},
      // The page's script and the modules it imports (tools/hostctl/web/*.js).
      {"/app.js", Route::kScript},
      {"/dom.js", Route::kScript},
      {"/fleet.js", Route::kScript},
      {"/host.js", Route::kScript},
      {"/listen.js", Route::kScript},
      {"/request.js", Route::kScript},
      {"/sort.js", Route::kScript},
      {"/table.js", Route::kScript},
      {"/text.js", Route::kScript},
      {"/app.css", Route::kStyle},
      {"/favicon.svg", Route::kIcon},
      {"/api/agents", Route::kAgents},
      {"/api/events", Route::kEvents},
      {"/api/sockets", Route::kSockets},
      {"/api/host", Route::kHost},
  };
  for (const auto& [p, r] : kTable) {
    if (p == path) return r;
  }
  return Route::kNotFound;
}

bool IsAPI(Route r) {
  // Kept by hand apart from the table above: a new /api/ route has to be added here too, or it
  // does not count as one.
  return r == Route::kAgents || r == Route::kEvents || r == Route::kSockets || r == Route::kHost;
}

bool MethodAllowed(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace hostagent::hostctl::http
