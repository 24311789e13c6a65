// The sock_diag reply parser: the first byte picks the request the reply answers, the rest is
// cut into datagrams, each led by a two-byte length. Every socket passed on must fit the
// request, the reply must stop at its first end, and no end but kMore and kDone goes without a
// reason. Each Unix-domain socket's path and type, and each TCP socket's state word, are then
// checked against the text tables' parser fed the line the kernel would write for that socket:
// both sources must show it the same.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "procinfo/net_table.h"
#include "procinfo/sock_diag_parse.h"
#include "procinfo/table_view.h"

namespace procinfo = hostagent::procinfo;

namespace {

constexpr procinfo::DiagPart kParts[] = {
    procinfo::DiagPart::kTcpListen, procinfo::DiagPart::kUdp4,     procinfo::DiagPart::kUdp6,
    procinfo::DiagPart::kUnix,      procinfo::DiagPart::kTcpOther, procinfo::DiagPart::kUnixInode,
    procinfo::DiagPart::kUnixProbe,
};

// The first line the kernel writes into net/unix for a socket of this type, inode and name.
std::string KernelUnixLine(uint8_t type, uint32_t inode, bool hasName, std::string_view name) {
  char head[96];
  std::snprintf(head, sizeof head, "0000000000000000: 00000002 00000000 00000000 %04X 01 %5u", type,
                inode);
  std::string line = head;
  if (hasName) {
    line += ' ';
    size_t i = 0;
    size_t len = name.size();
    if (!name.empty() && name[0] != '\0') {
      --len;
    } else {
      line += '@';
      i = 1;
    }
    for (; i < len; ++i) line += name[i] == '\0' ? '@' : name[i];
  }
  return line.substr(0, line.find('\n'));
}

// What the text tables' parser makes of one Unix-domain line.
struct UnixSeen : procinfo::TableSink {
  bool Wants(uint64_t) override { return true; }
  void OnInet(const procinfo::TableDef&, const procinfo::InetFields&) override {}
  void OnUnix(const procinfo::UnixLine& u) override {
    seen = true;
    type = u.type;
    path = std::string(u.path);
  }
  bool seen = false;
  uint32_t type = 0;
  std::string path;
};

void CheckAgainstText(const procinfo::DiagUnix& s) {
  const std::string line = KernelUnixLine(s.type, s.inode, s.hasName, s.name);
  procinfo::TableReader reader = [&](const std::string& path, const procinfo::LineFn& onLine) {
    if (path.ends_with("/unix")) {
      onLine("Num RefCount Protocol Flags Type St Inode Path");
      onLine(line);
    }
    return procinfo::FileFailure{};
  };
  UnixSeen text;
  procinfo::ReadTables(reader, "/fuzz/net", text);
  uint32_t type = 0;
  const bool shown = procinfo::UnixTableType(s.type, type);
  FUZZ_CHECK(shown == text.seen, "line %s", fuzz::Show(line).c_str());
  if (!shown) return;
  FUZZ_CHECK(type == text.type);
  const std::string path = procinfo::UnixTablePath(s.hasName, s.name);
  FUZZ_CHECK(path == text.path, "diag %s, text %s, line %s", fuzz::Show(path).c_str(),
             fuzz::Show(text.path).c_str(), fuzz::Show(line).c_str());
}

class CheckingSink : public procinfo::DiagSink {
 public:
  CheckingSink(procinfo::DiagPart part, uint32_t inode) : part_(part), inode_(inode) {}

  void OnInet(const procinfo::DiagInet& s) override {
    FUZZ_CHECK(part_ != procinfo::DiagPart::kUnix && part_ != procinfo::DiagPart::kUnixInode &&
               part_ != procinfo::DiagPart::kUnixProbe);
    FUZZ_CHECK(s.inode != 0);
    if (part_ == procinfo::DiagPart::kUdp4) FUZZ_CHECK(s.family == AF_INET);
    if (part_ == procinfo::DiagPart::kUdp6) FUZZ_CHECK(s.family == AF_INET6);
    const uint8_t len = s.family == AF_INET ? 4 : 16;
    FUZZ_CHECK(s.family == AF_INET || s.family == AF_INET6);
    FUZZ_CHECK(s.local.len == len && s.remote.len == len);
    FUZZ_CHECK(!procinfo::AddrText(s.local).empty());
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char code[2] = {kHex[s.state >> 4], kHex[s.state & 0xF]};
    FUZZ_CHECK(procinfo::TcpStateName(s.state) ==
               procinfo::TcpStateWord(std::string_view(code, 2)));
    ++delivered;
  }

  void OnUnix(const procinfo::DiagUnix& s) override {
    FUZZ_CHECK(part_ == procinfo::DiagPart::kUnix || part_ == procinfo::DiagPart::kUnixInode ||
               part_ == procinfo::DiagPart::kUnixProbe);
    FUZZ_CHECK(s.inode != 0);
    if (part_ == procinfo::DiagPart::kUnixInode) FUZZ_CHECK(s.inode == inode_);
    FUZZ_CHECK(s.hasName || s.name.empty());
    FUZZ_CHECK(s.name.size() <= 108);
    CheckAgainstText(s);
    ++delivered;
  }

  size_t delivered = 0;

 private:
  procinfo::DiagPart part_;
  uint32_t inode_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const procinfo::DiagPart part = kParts[data[0] % 7];
  const uint32_t seq = 7;
  const uint32_t inode = 1234;
  data += 1;
  size -= 1;

  CheckingSink sink(part, inode);
  procinfo::DiagProgress progress;
  procinfo::DiagEnd end = procinfo::DiagEnd::kMore;
  while (size >= 2 && end == procinfo::DiagEnd::kMore) {
    size_t len = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    data += 2;
    size -= 2;
    if (len > size) len = size;
    // An exact copy, so that a read past the datagram is caught.
    std::vector<uint8_t> datagram(data, data + len);
    end = procinfo::ParseDiagDatagram(datagram.data(), datagram.size(), part, seq, inode, progress,
                                      sink);
    data += len;
    size -= len;
  }
  FUZZ_CHECK(sink.delivered <= progress.records);
  if (end == procinfo::DiagEnd::kRefused) FUZZ_CHECK(progress.records == 0);
  if (end == procinfo::DiagEnd::kRefused || end == procinfo::DiagEnd::kBroken) {
    FUZZ_CHECK(!progress.why.empty());
  }
  if (end == procinfo::DiagEnd::kNotFound) {
    FUZZ_CHECK(part == procinfo::DiagPart::kUnixInode && sink.delivered == 0);
  }

  // A request is always well formed: its length in its header and within the bound.
  uint8_t request[procinfo::kDiagRequestMax];
  size_t n = procinfo::BuildDiagRequest(part, seq, inode, request);
  uint32_t headerLen = 0;
  std::memcpy(&headerLen, request, sizeof headerLen);
  FUZZ_CHECK(n >= 16 && n <= sizeof request && headerLen == n);
  return 0;
}
