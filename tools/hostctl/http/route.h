// Which of the web console's fixed resources a request names. Paths are compared whole with a
// fixed table: nothing of a path ever reaches a file name, and there is no file system access.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl::http {

enum class Route {
  kNotFound,
  kIndex,    // GET /          the page
  kScript,   // GET /app.js, and the modules it imports (/fleet.js, ...)
  kStyle,    // GET /app.css
  kIcon,     // GET /favicon.svg
  kAgents,   // GET /api/agents
  kEvents,   // GET /api/events     (text/event-stream)
  kSockets,  // GET /api/sockets    (application/x-ndjson, streamed)
  kHost,     // GET /api/host
};

// A query's parameters, decoded, in the order sent.
using Query = std::vector<std::pair<std::string, std::string>>;

struct Target {
  Route route = Route::kNotFound;
  std::string path;  // as sent, before any "?"
  Query query;
};

// Splits a request target into its path and its decoded query ("a=1&b=%20x", "+" is a space);
// the path itself is not decoded. A malformed percent escape or a NUL is an error.
Result<Target> ParseTarget(std::string_view target);

// The route of an exact path; kNotFound for any other, "/index.html", "//app.js", "/./app.js"
// and escaped forms included.
Route RouteOf(std::string_view path);

// Whether the route is under /api/ (a token is asked for there when one is configured).
bool IsAPI(Route r);

// The methods taken: GET and HEAD. Any other is answered 405.
bool MethodAllowed(std::string_view method);

}  // namespace hostagent::hostctl::http
