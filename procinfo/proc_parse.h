// Pure parsers for the per-process and host-wide files of the process file system. Each takes
// the file's bytes as they were read and trusts nothing in them: every figure is checked, nothing
// is indexed without a bound, and no input can make them crash. They do no I/O, so fuzz targets
// and tests can call them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::procinfo {

// Number readers: the whole text must be the number, nothing around it.
// Signed decimals take an optional leading '+' or '-'; unsigned ones take no sign.
bool ParseInt32(std::string_view s, int32_t* out);
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseUint64(std::string_view s, uint64_t* out);
// Hexadecimal digits only (either case, no "0x"), value within 64 bits.
bool ParseHexUint64(std::string_view s, uint64_t* out);
// A finite decimal real: optional sign, digits, optional fraction and exponent. Infinities,
// NaN and values beyond double range do not parse.
bool ParseReal(std::string_view s, double* out);

// What the layer takes from /proc/PID/status.
struct StatusFacts {
  std::string name;  // the Name value, blanks and tabs trimmed; empty without a Name line
  char state = 0;    // first byte of the State value; 0 without a State line or with no value
};

// Parses the status table. A line counts when it holds a tab: its key is the text before the
// first tab without trailing ':', its value the text after that tab. Fails when one of the
// figures that the table is checked for does not parse: the Uid, Gid and Groups ids, Tgid, PPid
// and Threads (int32), the context switch counts (int64), the Vm* sizes (uint64 after " kB")
// and the Sig* masks (hexadecimal uint64).
Result<StatusFacts> ParseStatus(std::string_view text);

// The value of the first Tgid line of a status table (split into lines as ParseStatus does), or
// nothing when there is no such line or its value is not a signed 32-bit decimal.
std::optional<int32_t> StatusTgid(std::string_view text);

// The word for a state letter: R running, S sleep, T stop, I idle, Z zombie, W wait, L lock;
// every other letter (D, t, X, ...) and 0 give the empty word.
std::string StateWord(char letter);

// The text after the last "/" once trailing "/" are removed; a path of only "/" gives "/".
std::string_view LastPathElement(std::string_view path);

// The name from the status Name value and the raw bytes of cmdline, for a Name value of 15
// bytes or more: the last path element of the first argument when it begins with the Name value,
// otherwise the first argument whole. An empty argument list leaves the Name value.
std::string CompleteName(std::string_view statusName, std::string_view cmdlineBytes);

// The command line from the raw bytes of cmdline: split at NUL, empty pieces dropped, joined
// with single blanks.
std::string JoinCmdline(std::string_view cmdlineBytes);

// What the layer takes from /proc/PID/stat.
struct StatFacts {
  double utime = 0;         // field 14, clock ticks
  double stime = 0;         // field 15, clock ticks
  uint64_t startTicks = 0;  // field 22, clock ticks since boot
  double blkioTicks = 0;    // field 42; 0 when it does not parse
};

// Parses the stat line. The command name (field 2) ends at the last ")" of the line. Fails with
// fewer than 42 fields, or when field 4 or 18 is not an int32, field 7, 10 to 13 or 22 not a
// uint64, or field 14 or 15 not a real.
Result<StatFacts> ParseStatLine(std::string_view text);

// Resident pages: the second of the first six fields of statm, each of which must be a uint64.
Result<uint64_t> ParseStatmResident(std::string_view text);

// Total memory in bytes (MemTotal × 1024), 0 without a MemTotal line. A line that splits at ':'
// into exactly two parts must hold a uint64 once trimmed and stripped of " kB", else it fails.
Result<uint64_t> ParseMeminfoTotal(std::string_view text);

// The boot time from one "btime" line of /proc/stat: exactly two fields, the second an int64;
// otherwise "wrong btime format" or the number's error.
Result<int64_t> ParseBtimeLine(std::string_view line);
// The boot time from the whole of /proc/stat: its first line that begins with "btime", or
// "could not find btime".
Result<int64_t> ParseBtime(std::string_view text);

// The boot time of a container guest: nowSeconds minus the uptime, the first field of the one
// line of /proc/uptime, truncated to whole seconds. Anything but one line holding a field fails
// with "wrong uptime format".
Result<int64_t> ParseUptimeBoot(std::string_view text, int64_t nowSeconds);

// The value of the ID line of an os-release file, enclosing double quotes removed; empty without.
std::string ParseOsReleaseID(std::string_view text);

}  // namespace hostagent::procinfo
