// The boot time from /proc/stat (its btime line) and, for container guests, from /proc/uptime.
// The input serves as both files; the clock reading comes from its first bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procinfo/proc_parse.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1700000000;
  if (size >= sizeof now && data[0] == 0xFF) {
    std::memcpy(&now, data + 1, sizeof now - 1);
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);

  hostagent::Result<int64_t> bt = procinfo::ParseBtime(text);
  if (!bt.ok()) {
    FUZZ_CHECK(bt.value == 0, "failed btime delivers %lld", static_cast<long long>(bt.value));
  } else {
    FUZZ_CHECK(text.find("btime") != std::string_view::npos);
  }

  hostagent::Result<int64_t> up = procinfo::ParseUptimeBoot(text, now);
  if (!up.ok()) FUZZ_CHECK(up.value == 0);

  std::string osID = procinfo::ParseOsReleaseID(text);
  FUZZ_CHECK(osID.find('\n') == std::string::npos);
  return 0;
}
