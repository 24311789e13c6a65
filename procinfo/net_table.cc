/*
 * Turns the kernel's text socket tables into addresses, inodes and state words for a caller's
 * sink. ReadTables goes through kTables in order, skips each header line, and asks the sink about
 * a row's inode before handing the row on. Inet rows arrive with their addresses still as text,
 * leaving DecodeInetLine to the sink, so a row it does not want costs no address decoding.
 */
#include "procinfo/net_table.h"

#include <limits>

#include "pkg/text/ascii.h"
#include "procinfo/bounded_read.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

using text::HexDigit;
using text::SplitFields;

// "0050" gives 80. Checking the range after each digit keeps v small enough that the next
// multiplication cannot overflow, however long the text is.
bool ParseHexPort(std::string_view text, uint16_t& out) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
    if (v > 0xFFFF) return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

bool ParseDecimal32(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool IsV4Mapped(const RawAddr& a) {
  if (a.len != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

void AppendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

constexpr std::array<std::string_view, 12> kStateWords = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

// The state of a Unix-domain line from its flags and its socket state (both hexadecimal):
// the accepting flag (1 << 16) marks a listener, state 3 a connected socket.
std::string_view UnixStateWord(std::string_view flags, std::string_view state) {
  uint32_t f = 0;
  for (char c : flags) {
    const int d = HexDigit(c);
    // Above 0x0FFFFFFF one more digit would push the top bits out of f, so the line counts as
    // NONE, even when its state says connected.
    if (d < 0 || f > 0x0FFFFFFF) return "NONE";
    f = f * 16 + static_cast<uint32_t>(d);
  }
  if (!flags.empty() && (f & (uint32_t{1} << 16)) != 0) return "LISTEN";
  if (state == "03") return "ESTABLISHED";
  return "NONE";
}

constexpr bool KindsInOrder() {
  for (size_t i = 0; i < kTables.size(); ++i) {
    if (kTables[i].kind != static_cast<TableKind>(i)) return false;
  }
  return true;
}
static_assert(KindsInOrder(), "kTables[i] is the table of TableKind(i)");

}  // namespace

TableReader DefaultTableReader() {
  return [](const std::string& path, const LineFn& onLine) {
    return ReadLines(path, kTableMax, onLine);
  };
}

Error TableFailure::At(const std::string& netDir) const {
  if (!failure) return Error();
  return failure.At(JoinPath(netDir, table));
}

// Accepts "0" but refuses "007", so each inode has a single spelling; 20 digits is the length of
// the largest 64-bit value.
bool ParseInode(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying: v * 10 + d fits in 64 bits exactly when v is at most (max - d) /
    // 10.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool DecodeAddr(std::string_view field, bool v6, RawAddr& out) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  if (port.find(':') != std::string_view::npos) return false;
  if (!ParseHexPort(port, out.port)) return false;

  const size_t want = v6 ? 16 : 4;
  if (addr.size() != want * 2) return false;
  for (size_t i = 0; i < want; ++i) {
    int hi = HexDigit(addr[2 * i]);
    int lo = HexDigit(addr[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Each 32-bit word is written in this host's (little-endian) byte order: reverse the bytes
    // of every group of four.
    size_t pos = (i & ~size_t{3}) + (3 - (i & 3));
    out.bytes[pos] = static_cast<uint8_t>(hi * 16 + lo);
  }
  out.len = static_cast<uint8_t>(want);
  return true;
}

// An IPv4-mapped address loses its prefix here and reads as plain dotted IPv4, unlike in
// RealAddrText; a length other than 4 or 16 gives empty text.
std::string AddrText(const RawAddr& a) {
  std::string out;
  if (a.len == 4) {
    AppendDotted(out, a.bytes.data());
    return out;
  }
  if (a.len != 16) return out;
  if (IsV4Mapped(a)) {
    AppendDotted(out, a.bytes.data() + 12);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  // Starts at 1 so that a lone zero group does not beat it and is written as 0.
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step past the run. With groups 2001, db8, five zeros and
      // 1, i goes from 2 to 6 and then 7, giving 2001:db8::1.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (groups[i] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

// The letter must be upper case: "0A" gives place 10, LISTEN. Codes outside 01 to 0B give an empty
// word.
std::string_view TcpStateWord(std::string_view code) {
  if (code.size() != 2 || code[0] != '0') return {};
  char c = code[1];
  if (c >= '1' && c <= '9') return kStateWords[static_cast<size_t>(c - '0')];
  if (c == 'A' || c == 'B') return kStateWords[static_cast<size_t>(c - 'A' + 10)];
  return {};
}

bool SplitInetLine(std::string_view line, InetFields& out) {
  std::array<std::string_view, 10> f;
  if (SplitFields(line, f) < 10) return false;
  if (!ParseInode(f[9], out.inode)) return false;
  out.local = f[1];
  out.remote = f[2];
  out.state = f[3];
  return true;
}

bool DecodeInetLine(const InetFields& f, const TableDef& def, InetLine& out) {
  if (!DecodeAddr(f.local, def.IsV6(), out.local)) return false;
  if (!DecodeAddr(f.remote, def.IsV6(), out.remote)) return false;
  out.inode = f.inode;
  out.status = def.IsTcp() ? TcpStateWord(f.state) : std::string_view("NONE");
  return true;
}

// Stops at the first table that fails and names it. Rows passed on before the failure stay with
// the sink, so a caller that wants all or nothing must discard them.
TableFailure ReadTables(const TableReader& reader, const std::string& netDir, TableSink& sink) {
  for (const TableDef& def : kTables) {
    bool header = true;
    FileFailure err = reader(JoinPath(netDir, def.name), [&](std::string_view line) {
      if (header) {
        header = false;
        return true;
      }
      if (!def.IsUnix()) {
        InetFields f;
        if (SplitInetLine(line, f) && sink.Wants(f.inode)) sink.OnInet(def, f);
        return true;
      }
      // A socket path may hold newlines, so a Unix-domain line may be forged: its inode is
      // checked first and a line that does not parse is skipped like any other.
      std::array<std::string_view, 8> f;
      size_t n = SplitFields(line, f);
      if (n < 7) return true;
      UnixLine u;
      if (!ParseInode(f[6], u.inode) || !sink.Wants(u.inode)) return true;
      if (!ParseDecimal32(f[4], u.type)) return true;
      if (n == 8) u.path = f[7];
      // The name is what follows the one separator after the inode, found by its offset in line,
      // so spaces within it survive.
      const size_t nameAt = static_cast<size_t>(f[6].data() - line.data()) + f[6].size() + 1;
      if (nameAt < line.size()) u.name = line.substr(nameAt);
      u.state = UnixStateWord(f[3], f[5]);
      sink.OnUnix(u);
      return true;
    });
    if (err) {
      // A kernel without IPv6 has no such tables, so a missing one counts as empty; a missing IPv4
      // or Unix-domain table is a failure.
      if (def.IsV6() && err.Is(ErrorKind::kNotExist)) continue;
      return TableFailure{def.name, std::move(err)};
    }
  }
  return {};
}

}  // namespace hostagent::procinfo
