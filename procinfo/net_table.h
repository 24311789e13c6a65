// Parsing of the kernel's socket tables (net/tcp, tcp6, udp, udp6, unix) of one network
// namespace. Lines are split into string_view fields in place; nothing is allocated per line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "procinfo/bounded_read.h"

namespace hostagent::procinfo {

// Reads the file at path line by line, passing each line to onLine until it returns false.
// Returns the open or read failure, without the path; a missing file has kind kNotExist.
// Replaceable for tests.
using LineFn = std::function<bool(std::string_view line)>;
using TableReader = std::function<FileFailure(const std::string& path, const LineFn& onLine)>;

// Chunked reading of the real file, capped at kTableMax bytes.
TableReader DefaultTableReader();

// What a socket table holds, in the order the tables are listed: kTables[i].kind is
// TableKind(i).
enum class TableKind : uint8_t { kTcp, kTcp6, kUdp, kUdp6, kUnix };

struct TableDef {
  std::string_view name;  // file name under net/
  TableKind kind;
  uint32_t family;  // 2, 10 or 1
  uint32_t type;    // 1 or 2 for the inet tables; unused for unix

  constexpr bool IsV6() const { return kind == TableKind::kTcp6 || kind == TableKind::kUdp6; }
  constexpr bool IsTcp() const { return kind == TableKind::kTcp || kind == TableKind::kTcp6; }
  constexpr bool IsUnix() const { return kind == TableKind::kUnix; }
};

// The tables in the order their entries are listed.
inline constexpr std::array<TableDef, 5> kTables = {{
    {"tcp", TableKind::kTcp, 2, 1},
    {"tcp6", TableKind::kTcp6, 10, 1},
    {"udp", TableKind::kUdp, 2, 2},
    {"udp6", TableKind::kUdp6, 10, 2},
    {"unix", TableKind::kUnix, 1, 0},
}};

// A decoded address:port field. len is 4 for IPv4, 16 for IPv6.
struct RawAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;
  uint16_t port = 0;
};

// The fields of a TCP or UDP line that matter, still undecoded.
struct InetFields {
  uint64_t inode = 0;
  std::string_view local;
  std::string_view remote;
  std::string_view state;
};

// A TCP or UDP line with its addresses decoded. status points into static storage.
struct InetLine {
  uint64_t inode = 0;
  RawAddr local;
  RawAddr remote;
  std::string_view status;
};

// A Unix-domain line; path is a view into the line (empty when the line has not exactly 8
// fields).
struct UnixLine {
  uint64_t inode = 0;
  uint32_t type = 0;
  std::string_view path;
  // Everything after the inode and the one blank that follows it, blanks and tabs included: the
  // name as the kernel wrote it, up to its first newline. Empty for an unnamed socket.
  std::string_view name;
  // "LISTEN" for a listener (the accepting flag), "ESTABLISHED" when connected, else "NONE".
  std::string_view state;
};

// Reads an inode number written as canonical decimal (no sign, no leading zero); false
// otherwise, so a text and the number it yields correspond one to one.
bool ParseInode(std::string_view text, uint64_t& out);

// Decodes "HEXADDR:HEXPORT" of an IPv4 (v6 false, 4 bytes, one little-endian word) or IPv6
// table (16 bytes, four host-order words). False when malformed.
bool DecodeAddr(std::string_view field, bool v6, RawAddr& out);

// The address as text: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 otherwise.
std::string AddrText(const RawAddr& a);

// The state word of a TCP state code ("0A" -> "LISTEN"); empty for unknown codes.
std::string_view TcpStateWord(std::string_view code);

// Splits a TCP/UDP line; false when it has fewer than 10 fields or an unusable inode.
bool SplitInetLine(std::string_view line, InetFields& out);

// Decodes both addresses and the status of a split line; false when an address is malformed.
bool DecodeInetLine(const InetFields& f, const TableDef& def, InetLine& out);

// Receives the usable lines of the tables, in table and line order.
class TableSink {
 public:
  virtual ~TableSink() = default;
  // Asked with a line's inode before any other field of the line is parsed; a line whose inode
  // is not wanted is skipped. Any local user can add lines of their choosing to the Unix-domain
  // table through a socket path, so only the inode decides whether a line is looked at.
  virtual bool Wants(uint64_t inode) = 0;
  virtual void OnInet(const TableDef& def, const InetFields& f) = 0;
  virtual void OnUnix(const UnixLine& u) = 0;
};

// The failure of one table of a namespace, without the directory that the table was read from,
// so that every process of the namespace can report it under its own net/ directory.
struct TableFailure {
  std::string_view table;  // file name under net/; empty when nothing failed
  FileFailure failure;

  explicit operator bool() const { return static_cast<bool>(failure); }
  bool Is(ErrorKind k) const { return failure.Is(k); }
  // The error as reading the table under netDir gives it: "<op> <netDir>/<table>: <reason>".
  Error At(const std::string& netDir) const;
};

// Reads the five tables under netDir in order, skipping each header line and every line that
// does not parse. A missing tcp6 or udp6 is tolerated; any other read failure stops and is
// returned.
TableFailure ReadTables(const TableReader& reader, const std::string& netDir, TableSink& sink);

}  // namespace hostagent::procinfo
