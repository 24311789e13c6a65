// The status table, and the name completion and command line joining that read cmdline. The
// input is used both as a status file and as the raw bytes of a cmdline file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procinfo/proc_parse.h"

namespace procinfo = hostagent::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  hostagent::Result<procinfo::StatusFacts> st = procinfo::ParseStatus(text);
  if (st.ok()) {
    const std::string& name = st.value.name;
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    if (!name.empty()) {
      FUZZ_CHECK(name.front() != ' ' && name.front() != '\t' && name.back() != ' ' &&
                 name.back() != '\t');
      FUZZ_CHECK(text.find(name) != std::string_view::npos);
    }
    std::string word = procinfo::StateWord(st.value.state);
    FUZZ_CHECK(word.empty() ||
               std::string_view("RSTIZWL").find(st.value.state) != std::string_view::npos);

    // The completed name is the status name, the first argument, or its last path element.
    std::string full = procinfo::CompleteName(name, text);
    std::string_view args = text;
    if (!args.empty() && args.back() == '\0') args.remove_suffix(1);
    std::string_view first = args.substr(0, args.find('\0'));
    FUZZ_CHECK(full == name || full == first ||
                   (full.starts_with(name) && first.find(full) != std::string_view::npos),
               "name %s from status %s", fuzz::Show(full).c_str(), fuzz::Show(name).c_str());
  } else {
    FUZZ_CHECK(st.err.message().rfind("status: ", 0) == 0);
  }

  std::string_view last = procinfo::LastPathElement(text);
  FUZZ_CHECK(last.size() <= text.size());
  FUZZ_CHECK(last == "/" || last.find('/') == std::string_view::npos);
  FUZZ_CHECK(text.empty() || !last.empty());

  std::string joined = procinfo::JoinCmdline(text);
  FUZZ_CHECK(joined.find('\0') == std::string::npos);
  FUZZ_CHECK(joined.size() <= text.size());
  return 0;
}
