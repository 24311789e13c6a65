// One line of a TCP or UDP socket table, and the address:port decoder on its own. An address
// either fails to decode or yields text that inet_pton reads back to the same bytes.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "procinfo/net_table.h"

namespace procinfo = hostagent::procinfo;

namespace {

bool IsV4Embedded(const procinfo::RawAddr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return (a.bytes[10] == 0 && a.bytes[11] == 0) || (a.bytes[10] == 0xFF && a.bytes[11] == 0xFF);
}

void CheckAddr(const procinfo::RawAddr& a, bool v6) {
  FUZZ_CHECK(a.len == (v6 ? 16 : 4));
  const std::string text = procinfo::AddrText(a);
  const bool mapped = v6 && IsV4Embedded(a) && a.bytes[10] == 0xFF;
  if (!v6 || mapped) {
    uint8_t back[4];
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), back) == 1, "not dotted: %s", text.c_str());
    FUZZ_CHECK(std::memcmp(back, a.bytes.data() + (v6 ? 12 : 0), 4) == 0, "%s", text.c_str());
    return;
  }
  uint8_t back[16];
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), back) == 1, "not IPv6 text: %s", text.c_str());
  FUZZ_CHECK(std::memcmp(back, a.bytes.data(), 16) == 0, "%s", text.c_str());
  // The C library's text is also the canonical form, except that it writes the IPv4-compatible
  // and IPv4-mapped ranges with a dotted tail.
  if (!IsV4Embedded(a)) {
    char ref[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET6, a.bytes.data(), ref, sizeof ref) != nullptr);
    FUZZ_CHECK(text == ref, "%s, canonical %s", text.c_str(), ref);
  }
}

// The port text of a field, checked independently of the decoder.
void CheckPort(std::string_view field, uint16_t port) {
  std::string_view p = field.substr(field.find(':') + 1);
  FUZZ_CHECK(!p.empty());
  uint64_t v = 0;
  for (char c : p) {
    FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)));
    v = v * 16 + static_cast<uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
    FUZZ_CHECK(v <= 0xFFFF);
  }
  FUZZ_CHECK(v == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (bool v6 : {false, true}) {
    procinfo::RawAddr a;
    if (procinfo::DecodeAddr(text, v6, a)) {
      CheckAddr(a, v6);
      CheckPort(text, a.port);
    }
  }

  procinfo::InetFields f;
  if (!procinfo::SplitInetLine(text, f)) return 0;
  // Inodes are read in canonical decimal only, so the number's text is in the line.
  FUZZ_CHECK(text.find(std::to_string(f.inode)) != std::string_view::npos);
  for (const procinfo::TableDef& def : procinfo::kTables) {
    if (def.IsUnix()) continue;
    procinfo::InetLine line;
    if (!procinfo::DecodeInetLine(f, def, line)) continue;
    CheckAddr(line.local, def.IsV6());
    CheckAddr(line.remote, def.IsV6());
    FUZZ_CHECK(line.inode == f.inode);
    if (!def.IsTcp()) {
      FUZZ_CHECK(line.status == "NONE");
    } else if (!line.status.empty()) {
      FUZZ_CHECK(f.state.size() == 2 && f.state[0] == '0');
    }
  }
  return 0;
}
