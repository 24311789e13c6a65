// The bounded file readers behind every table and small file: the input is put in an in-memory
// file and read back line by line with a small chunk size and a small cap taken from its first
// bytes. The lines must be those of a plain split, cut off at the cap, and the bounded whole-file
// reads must respect their cap.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "procinfo/bounded_read.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const size_t cap = 1 + data[1] * 4;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::vector<std::string> got;
  const size_t stopAfter = text.size() % 7 == 3 ? 2 : SIZE_MAX;
  hostagent::Error err = procinfo::ForEachLine(
      path, cap,
      [&](std::string_view line) {
        got.emplace_back(line);
        return got.size() < stopAfter;
      },
      chunk);

  // What a plain split yields: lines without '\n', a last unterminated line included.
  std::vector<std::string> want;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    want.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (want.size() > stopAfter) want.resize(stopAfter);
  if (text.size() <= cap || got.size() == stopAfter) {
    FUZZ_CHECK(!err || got.size() == stopAfter, "%s", err.message().c_str());
    FUZZ_CHECK(got == want, "got %zu lines, want %zu", got.size(), want.size());
  } else {
    FUZZ_CHECK(err, "read past the cap without an error");
    // Lines passed before the cap was hit are a prefix of the plain split, and hold only bytes
    // within the cap.
    FUZZ_CHECK(got.size() <= want.size());
    size_t bytes = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(got[i] == want[i], "line %zu differs", i);
      bytes += got[i].size() + 1;
    }
    FUZZ_CHECK(bytes <= cap + 1);
  }

  hostagent::Result<std::string> whole = procinfo::ReadFileBounded(path, cap);
  if (text.size() <= cap) {
    FUZZ_CHECK(whole.ok() && whole.value == text);
  } else {
    FUZZ_CHECK(!whole.ok() && whole.value == text.substr(0, cap));
  }
  hostagent::Result<std::string> prefix = procinfo::ReadFilePrefix(path, cap);
  FUZZ_CHECK(prefix.ok() && prefix.value == text.substr(0, std::min(cap, text.size())));
  ::close(fd);
  return 0;
}
