// The "socket.list" params decoder. A failure starts with "params: " (or is the parser's own,
// for text that is not JSON) and leaves an empty filter; a success holds only allowed values and
// encodes again to JSON that decodes to the same filter.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"

namespace protocol = hostagent::protocol;

namespace {

// Lists the fields by hand, so one added to SocketFilter goes unchecked until it is named here and
// in Same too.
bool Empty(const protocol::SocketFilter& f) {
  return f.Ports.empty() && f.States.empty() && f.Protos.empty() && f.PIDs.empty() && !f.Listening;
}

// The word lists are vectors, compared in order, so a round trip that reorders them or drops a
// duplicate counts as a change.
bool Same(const protocol::SocketFilter& a, const protocol::SocketFilter& b) {
  return a.Ports == b.Ports && a.States == b.States && a.Protos == b.Protos && a.PIDs == b.PIDs &&
         a.Listening == b.Listening;
}

template <size_t N>
bool AllKnown(const std::vector<std::string>& words, const std::array<std::string_view, N>& known) {
  // An empty list passes, so a filter without states or protocols is accepted.
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(known.begin(), known.end(), w) != known.end();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hostagent::Result<protocol::SocketFilter> r = protocol::DecodeSocketFilter(text);
  if (!r.ok()) {
    // Parsing again tells whose error it is: only for text that is valid JSON must the message
    // carry the decoder's prefix. rfind from position 0 matches at the start alone.
    if (hostagent::json::Document::Parse(std::string(text)).ok()) {
      FUZZ_CHECK(r.err.message().rfind("params: ", 0) == 0, "unexpected error text: %s",
                 r.err.message().c_str());
    }
    // Result carries its value beside the error, so a list filled before the failure would show up
    // here.
    FUZZ_CHECK(Empty(r.value), "a failed decode left a partial filter");
    return 0;
  }
  const protocol::SocketFilter& f = r.value;
  // A uint32_t can hold 65536, so the range has to be checked by value.
  for (uint32_t port : f.Ports) FUZZ_CHECK(port >= 1 && port <= 65535, "port %u", port);
  for (int32_t pid : f.PIDs) FUZZ_CHECK(pid > 0, "pid %d", pid);
  FUZZ_CHECK(AllKnown(f.States, protocol::kSocketStates), "unknown state taken");
  FUZZ_CHECK(AllKnown(f.Protos, protocol::kSocketProtos), "unknown protocol taken");
  hostagent::json::Writer w;
  protocol::WriteJSON(w, f);
  FUZZ_CHECK(!w.err());
  hostagent::Result<protocol::SocketFilter> again = protocol::DecodeSocketFilter(w.str());
  FUZZ_CHECK(again.ok(), "encoded filter does not decode: %s: %s", again.err.message().c_str(),
             fuzz::Show(w.str()).c_str());
  FUZZ_CHECK(Same(f, again.value), "filter changed through %s", fuzz::Show(w.str()).c_str());
  return 0;
}
