// The five socket tables read as one namespace: the input is cut at NUL bytes into the tcp,
// tcp6, udp, udp6 and unix files (a missing piece is a missing file) and each file is handed
// over line by line, header first, as the real reader does. Unix-domain lines are parsed here
// only, so this target covers them. Every line reaches the sink only after its inode was
// offered, and no line ever fails the tables: the only failure is a missing table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "procinfo/net_table.h"

namespace procinfo = hostagent::procinfo;

namespace {

bool HasSpace(std::string_view s) {
  return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

class CheckingSink : public procinfo::TableSink {
 public:
  // Takes the first line of each inode, as the listings do.
  bool Wants(uint64_t inode) override {
    offered_ = inode;
    offeredSet_ = true;
    return !taken_.contains(inode);
  }
  void OnInet(const procinfo::TableDef& def, const procinfo::InetFields& f) override {
    Take(f.inode);
    FUZZ_CHECK(!def.IsUnix());
    FUZZ_CHECK(!f.local.empty() && !f.remote.empty() && !f.state.empty());
    FUZZ_CHECK(!HasSpace(f.local) && !HasSpace(f.remote));
    procinfo::InetLine line;
    if (procinfo::DecodeInetLine(f, def, line)) {
      FUZZ_CHECK(line.local.len == (def.IsV6() ? 16 : 4) && line.remote.len == line.local.len);
      FUZZ_CHECK(!procinfo::AddrText(line.local).empty());
    }
    ++lines;
  }
  void OnUnix(const procinfo::UnixLine& u) override {
    Take(u.inode);
    FUZZ_CHECK(!HasSpace(u.path), "path with white space: %s", fuzz::Show(u.path).c_str());
    ++lines;
  }
  size_t lines = 0;

 private:
  // The line is the one whose inode was just offered and wanted.
  void Take(uint64_t inode) {
    FUZZ_CHECK(offeredSet_ && offered_ == inode, "line of inode %llu not offered first",
               static_cast<unsigned long long>(inode));
    offeredSet_ = false;
    FUZZ_CHECK(taken_.insert(inode).second, "inode %llu delivered twice",
               static_cast<unsigned long long>(inode));
  }

  uint64_t offered_ = 0;
  bool offeredSet_ = false;
  std::unordered_set<uint64_t> taken_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> files;
  while (files.size() < procinfo::kTables.size()) {
    size_t nul = text.find('\0');
    files.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }

  size_t opened = 0;
  procinfo::TableReader reader = [&](const std::string& path, const procinfo::LineFn& onLine) {
    size_t i = 0;
    while (i < procinfo::kTables.size() &&
           !path.ends_with("/" + std::string(procinfo::kTables[i].name)))
      ++i;
    FUZZ_CHECK(i < procinfo::kTables.size(), "unexpected table %s", path.c_str());
    FUZZ_CHECK(i == opened, "tables read out of order: %s", path.c_str());
    ++opened;
    if (i >= files.size()) {
      return procinfo::FileFailure{"open", "no such file or directory",
                                   hostagent::ErrorKind::kNotExist};
    }
    std::string_view body = files[i];
    for (;;) {
      size_t nl = body.find('\n');
      if (!onLine(body.substr(0, nl))) break;
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
    return procinfo::FileFailure{};
  };

  CheckingSink sink;
  hostagent::Error err = procinfo::ReadTables(reader, "/fuzz/net", sink).At("/fuzz/net");
  if (!err) {
    // Every table was opened: the missing ones can only be the IPv6 tables.
    FUZZ_CHECK(opened == procinfo::kTables.size());
  } else {
    // Whatever the lines say, only a missing tcp, udp or unix table fails the read.
    FUZZ_CHECK(err.Is(hostagent::ErrorKind::kNotExist), "%s", err.message().c_str());
    FUZZ_CHECK(opened > files.size() && !procinfo::kTables[opened - 1].IsV6());
  }
  return 0;
}
