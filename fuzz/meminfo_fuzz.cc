// meminfo: total memory in bytes from the MemTotal line; a malformed two-part line fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procinfo/proc_parse.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hostagent::Result<uint64_t> r = procinfo::ParseMeminfoTotal(text);
  if (!r.ok()) {
    FUZZ_CHECK(r.value == 0);
    FUZZ_CHECK(r.err.message().rfind("meminfo: ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(r.value % 1024 == 0);
  if (r.value != 0) FUZZ_CHECK(text.find("MemTotal") != std::string_view::npos);
  return 0;
}
