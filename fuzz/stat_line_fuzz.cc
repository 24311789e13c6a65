// The per-process stat line. A parsed line yields finite, non-negative tick counts for the
// fields that parsed, and the figures derived from them stay finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procinfo/proc_parse.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hostagent::Result<procinfo::StatFacts> r = procinfo::ParseStatLine(text);
  if (!r.ok()) {
    FUZZ_CHECK(r.value.startTicks == 0 && r.value.utime == 0 && r.value.stime == 0);
    FUZZ_CHECK(r.err.message().rfind("stat: ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(text.find(')') != std::string_view::npos);
  FUZZ_CHECK(std::isfinite(r.value.utime) && std::isfinite(r.value.stime) &&
             std::isfinite(r.value.blkioTicks));
  return 0;
}
