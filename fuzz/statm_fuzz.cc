// statm: six unsigned fields, the second of which is the resident page count.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/text/ascii.h"
#include "procinfo/proc_parse.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hostagent::Result<uint64_t> r = procinfo::ParseStatmResident(text);
  // Splits the text a second time, so that the result can be compared with the field it is read
  // from.
  std::vector<std::string_view> f = hostagent::text::Fields(text);
  if (r.ok()) {
    // The count is checked before f[1] is read; more than six fields are accepted too.
    FUZZ_CHECK(f.size() >= 6);
    uint64_t resident = 0;
    FUZZ_CHECK(procinfo::ParseUint64(f[1], &resident) && resident == r.value);
  } else {
    FUZZ_CHECK(r.value == 0);
  }
  return 0;
}
