// The web console's request reader over a connection that hands its bytes over in pieces whose
// sizes the input chooses (as a socket or a TLS session does), then the routing and query
// decoding of every request it returns. Input: a count byte N (taken modulo 16), N piece sizes
// (byte b gives b + 1 bytes; cycled; none means whole reads), then the stream.
//
// Invariants: how the stream is cut changes no request and whether it ends in a refusal (which
// of 400 and 431 may differ: a head over the bound may be seen before or after the fault that
// follows within it). No request is returned whose head is over the bound or that has a body.
// A path routes only when it is exactly one of the table's, so no spelling of a traversal does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/hostctl/http/request_reader.h"
#include "tools/hostctl/http/route.h"
#include "tools/hostctl/http/web_query.h"

namespace {

namespace http = hostagent::hostctl::http;

constexpr size_t kMaxInput = 32 * 1024;

struct Outcome {
  std::vector<std::string> requests;  // what each request holds
  int status = 0;                     // the refusal's, 0 without one
};

std::string Describe(const http::Request& r) {
  return r.method + " " + r.target + " auth=" + r.authorization +
         (r.keepAlive ? " keep" : " close") + (r.chunks ? " chunks" : "");
}

void CheckRequest(const http::Request& r) {
  FUZZ_CHECK(r.target.size() + r.authorization.size() <= http::kMaxHeadBytes,
             "a head over the bound was returned: %zu bytes", r.target.size());
  auto target = http::ParseTarget(r.target);
  if (!target.ok()) return;
  const std::string& path = target.value.path;
  if (target.value.route != http::Route::kNotFound) {
    FUZZ_CHECK(http::RouteOf(path) == target.value.route);
    FUZZ_CHECK(path.find("..") == std::string::npos && path.find("//") == std::string::npos &&
                   path.find('%') == std::string::npos && path.find('\\') == std::string::npos,
               "a traversal routed: %s", path.c_str());
  }
  for (const auto& [key, value] : target.value.query) {
    FUZZ_CHECK(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
  }
  // The searches' decoders take whatever query came, and a filter they accept is a JSON object.
  auto search = http::DecodeSocketSearch(target.value.query);
  if (search.ok()) {
    FUZZ_CHECK(!search.value.params.empty() && search.value.params.front() == '{' &&
               search.value.params.back() == '}');
    FUZZ_CHECK(search.value.timeoutMs >= 1 && search.value.timeoutMs <= http::kMaxSearchTimeoutMs);
  }
  auto host = http::DecodeHostPick(target.value.query);
  if (host.ok()) FUZZ_CHECK(!host.value.id.empty());
}

Outcome ReadAll(std::string_view data, const std::vector<size_t>& pieces) {
  http::RequestReader reader;
  Outcome out;
  size_t pos = 0;
  size_t next = 0;
  while (pos < data.size()) {
    size_t take = data.size() - pos;
    if (!pieces.empty()) take = std::min(take, pieces[next++ % pieces.size()]);
    reader.Feed(data.substr(pos, take));
    pos += take;
    // Each request takes at least one byte, so this ends.
    for (size_t i = 0; i <= data.size(); ++i) {
      auto o = reader.Next();
      if (o.state == http::RequestReader::State::kNeedMore) break;
      if (o.state == http::RequestReader::State::kError) {
        FUZZ_CHECK(o.status == 400 || o.status == 413 || o.status == 431, "status %d", o.status);
        FUZZ_CHECK(!o.error.empty());
        out.status = o.status;
        return out;
      }
      CheckRequest(o.request);
      out.requests.push_back(Describe(o.request));
    }
  }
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
  FUZZ_CHECK(cut.requests == whole.requests, "%zu requests cut, %zu whole", cut.requests.size(),
             whole.requests.size());
  const bool sizeVersusFault =
      (cut.status == 431 && whole.status == 400) || (cut.status == 400 && whole.status == 431);
  FUZZ_CHECK(cut.status == whole.status || sizeVersusFault, "status cut %d, whole %d", cut.status,
             whole.status);
  return 0;
}
