/*
 * Turns the text of kernel status files and of os-release into checked values. Each parser works
 * only on the text it is given, mostly by cutting it into lines or blank-separated fields and
 * handing the figures to a few strict number readers. Those readers accept a figure only when the
 * whole text is consumed, and leave the output untouched otherwise. Parsers that return a Result
 * report a malformed text in err; the others answer with an empty value.
 */
#include "procinfo/proc_parse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/text/ascii.h"

namespace hostagent::procinfo {
namespace {

using text::Fields;
using text::TrimSpace;

// Calls fn with each piece of s between sep characters; a trailing sep gives a last empty piece,
// like splitting the text at every sep.
template <class Fn>
void ForEachPiece(std::string_view s, char sep, Fn&& fn) {
  // Runs at least once: an empty s gives one empty piece, and "a\n" split at newlines gives "a"
  // and "".
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      fn(s);
      return;
    }
    fn(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// Calls fn(key, value) with each line of a status table ("Key:\tvalue"): the key without its
// trailing colons, the value as it stands after the first tab. Lines without a tab are passed
// over; the walk ends at the first call that returns false.
template <class Fn>
void ForEachStatusField(std::string_view text, Fn&& fn) {
  bool more = true;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    // ForEachPiece cannot be stopped early, so after a false the remaining lines are still visited
    // but ignored.
    if (!more) return;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    std::string_view key = line.substr(0, tab);
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    // Only the first tab separates: "Uid:\t0\t5" gives key "Uid" and value "0\t5".
    more = fn(key, line.substr(tab + 1));
  });
}

// Reads a whole decimal number. Blanks, trailing characters ("12x") and values outside T's range
// all fail. A leading '+' is accepted for signed types only.
template <class T>
bool ParseDecimal(std::string_view s, T* out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if constexpr (std::numeric_limits<T>::is_signed) {
    // from_chars takes '-' but not '+'.
    if (*begin == '+') {
      ++begin;
      // Without this check "+-5" would be read as -5, since from_chars takes the minus itself.
      if (begin == end || *begin == '-') return false;
    }
  }
  if (begin == end) return false;
  T v{};
  auto [ptr, ec] = std::from_chars(begin, end, v, 10);
  if (ec != std::errc() || ptr != end) return false;
  *out = v;
  return true;
}

std::string_view TrimBlanksTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the value needs a cap: the key is one of the fixed names that CheckStatusFigure knows.
Error BadFigure(std::string_view key, std::string_view value) {
  std::string msg = "status: cannot parse ";
  msg.append(key);
  msg += " value \"";
  // Keep hostile values from blowing up the message.
  msg.append(value.substr(0, 64));
  msg += '"';
  return Error(std::move(msg));
}

// An empty list passes, so a process without supplementary groups is not an error.
bool AllInt32(std::string_view value) {
  for (std::string_view f : Fields(value)) {
    int32_t v;
    if (!ParseInt32(f, &v)) return false;
  }
  return true;
}

// Checks one status line's figure; false when the key is one that must parse and it does not.
bool CheckStatusFigure(std::string_view key, std::string_view rawValue) {
  // The figures are parsed only to validate them and are then dropped. A key not named below
  // passes whatever its value is.
  std::string_view value = TrimSpace(rawValue);
  if (key == "Uid" || key == "Gid" || key == "Groups") return AllInt32(value);
  if (key == "Tgid" || key == "PPid" || key == "Threads") {
    int32_t v;
    return ParseInt32(value, &v);
  }
  if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
    int64_t v;
    return ParseInt64(value, &v);
  }
  if (key == "VmSize" || key == "VmData" || key == "VmStk" || key == "VmLck" || key == "VmHWM" ||
      key == "VmRSS" || key == "VmSwap") {
    // The unit is optional: "1024 kB" and "1024" both pass, while another unit stays in the value
    // and fails the parse.
    if (value.ends_with(" kB")) value.remove_suffix(3);
    uint64_t v;
    return ParseUint64(TrimSpace(value), &v);
  }
  if (key == "SigPnd" || key == "ShdPnd" || key == "SigBlk" || key == "SigIgn" || key == "SigCgt") {
    uint64_t v;
    return ParseHexUint64(value, &v);
  }
  return true;
}

}  // namespace

bool ParseInt32(std::string_view s, int32_t* out) {
  return ParseDecimal(s, out);
}
bool ParseInt64(std::string_view s, int64_t* out) {
  return ParseDecimal(s, out);
}
bool ParseUint64(std::string_view s, uint64_t* out) {
  return ParseDecimal(s, out);
}

// Takes bare hex digits. A "0x" prefix fails because from_chars stops at the 'x', and a value
// beyond 64 bits fails as out of range.
bool ParseHexUint64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseReal(std::string_view s, double* out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-') return false;
  }
  // Only decimal forms: digits, '.', exponent and a sign. This keeps out "inf", "nan" and hex.
  for (const char* p = begin; p != end; ++p) {
    char c = *p;
    // This only limits the alphabet; misplaced signs or points, as in "1-2", are caught below when
    // from_chars stops before the end.
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!ok) return false;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

Result<StatusFacts> ParseStatus(std::string_view text) {
  Result<StatusFacts> r;
  StatusFacts facts;
  Error bad;
  ForEachStatusField(text, [&](std::string_view key, std::string_view value) {
    if (key == "Name") {
      facts.name = std::string(TrimBlanksTabs(value));
    } else if (key == "State") {
      // The letter is the byte right after the tab, untrimmed: "S (sleeping)" gives 'S'. An empty
      // value gives 0, for which StateWord has no word.
      facts.state = value.empty() ? 0 : value.front();
    } else if (!CheckStatusFigure(key, value)) {
      bad = BadFigure(key, value);
    }
    // The first bad figure ends the walk, and the facts gathered up to then are not returned.
    return !bad;
  });
  if (bad) {
    r.err = std::move(bad);
    return r;
  }
  r.value = std::move(facts);
  return r;
}

// Looks at no line but the first Tgid, so it can answer for a text that ParseStatus rejects over
// another figure. If that one line does not parse, the result is empty; later Tgid lines are not
// tried.
std::optional<int32_t> StatusTgid(std::string_view text) {
  std::optional<int32_t> out;
  ForEachStatusField(text, [&](std::string_view key, std::string_view value) {
    if (key != "Tgid") return true;
    int32_t v;
    if (ParseInt32(TrimSpace(value), &v)) out = v;
    return false;
  });
  return out;
}

std::string StateWord(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'T':
      return "stop";
    case 'I':
      return "idle";
    case 'Z':
      return "zombie";
    case 'W':
      return "wait";
    case 'L':
      return "lock";
    // Other letters, 'D' among them, give an empty word rather than an error.
    default:
      return "";
  }
}

// Trailing slashes do not count: "/usr/bin/" gives "bin" and "//" gives "/". The result is a view
// into path, so it lives no longer than path's text.
std::string_view LastPathElement(std::string_view path) {
  if (path.empty()) return path;
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return path.substr(0, 1);  // only "/" characters
  size_t slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// The kernel cuts the status name to 15 bytes, so the command line is used to restore it:
// "systemd-resolve" with first argument "/usr/lib/systemd/systemd-resolved" gives
// "systemd-resolved". With no command line, as for kernel threads, the status name stands.
std::string CompleteName(std::string_view statusName, std::string_view cmdlineBytes) {
  if (!cmdlineBytes.empty() && cmdlineBytes.back() == '\0') cmdlineBytes.remove_suffix(1);
  if (cmdlineBytes.empty()) return std::string(statusName);
  std::string_view first = cmdlineBytes.substr(0, cmdlineBytes.find('\0'));
  std::string_view last = LastPathElement(first);
  if (last.starts_with(statusName)) return std::string(last);
  // The names differ, as with a script run by an interpreter: "job.py" with "/usr/bin/python3"
  // gives the whole first argument, directory included.
  return std::string(first);
}

std::string JoinCmdline(std::string_view cmdlineBytes) {
  std::string out;
  ForEachPiece(cmdlineBytes, '\0', [&](std::string_view arg) {
    // Skips the empty piece after the final NUL and also empty arguments, so "ls\0\0-l\0" becomes
    // "ls -l" with single blanks.
    if (arg.empty()) return;
    if (!out.empty()) out += ' ';
    out.append(arg);
  });
  return out;
}

Result<StatFacts> ParseStatLine(std::string_view text) {
  Result<StatFacts> r;
  // The command may itself contain blanks and parentheses, so only the last ')' is sure to end it:
  // in "7 (a) b) S 1" the state is still field 3.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    r.err = Error("stat: no command field");
    return r;
  }
  // Fields 1 and 2 end at the last ")"; rest[i] is field i + 3.
  std::vector<std::string_view> rest = Fields(text.substr(close + 1));
  // Adding the two fields cut off above, 42 fields means 40 in rest; field(42) is then rest[39],
  // the last index that must exist.
  if (rest.size() + 2 < 42) {
    r.err = Error("stat: " + std::to_string(rest.size() + 2) + " fields, want at least 42");
    return r;
  }
  auto field = [&](int n) { return rest[static_cast<size_t>(n - 3)]; };
  auto fail = [&](int n) {
    r.err = Error("stat: cannot parse field " + std::to_string(n));
    return r;
  };
  int32_t i32;
  uint64_t u64;
  // These fields and the next group are only checked, so that a damaged line is refused as a
  // whole; their values are not returned.
  for (int n : {4, 18}) {
    if (!ParseInt32(field(n), &i32)) return fail(n);
  }
  for (int n : {7, 10, 11, 12, 13}) {
    if (!ParseUint64(field(n), &u64)) return fail(n);
  }
  StatFacts facts;
  if (!ParseUint64(field(22), &facts.startTicks)) return fail(22);
  if (!ParseReal(field(14), &facts.utime)) return fail(14);
  if (!ParseReal(field(15), &facts.stime)) return fail(15);
  // The one lenient field: an unreadable figure counts as 0 instead of failing the line.
  if (!ParseReal(field(42), &facts.blkioTicks)) facts.blkioTicks = 0;
  r.value = facts;
  return r;
}

Result<uint64_t> ParseStatmResident(std::string_view text) {
  Result<uint64_t> r;
  std::vector<std::string_view> f = Fields(text);
  if (f.size() < 6) {
    r.err = Error("statm: " + std::to_string(f.size()) + " fields, want at least 6");
    return r;
  }
  uint64_t values[6];
  for (size_t i = 0; i < 6; ++i) {
    if (!ParseUint64(f[i], &values[i])) {
      r.err = Error("statm: cannot parse field " + std::to_string(i + 1));
      return r;
    }
  }
  // The second field is the resident size, returned in pages as the kernel gives it. The others
  // only had to parse.
  r.value = values[1];
  return r;
}

Result<uint64_t> ParseMeminfoTotal(std::string_view text) {
  Result<uint64_t> r;
  uint64_t total = 0;
  Error bad;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    if (bad) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      return;  // not exactly two parts
    }
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    // Works on a copy because every " kB" is cut out, not just a trailing one.
    for (size_t at; (at = value.find(" kB")) != std::string::npos;) value.erase(at, 3);
    uint64_t v;
    // Every line with exactly one colon must hold a number, whatever its key; one that does not
    // fails the whole text.
    if (!ParseUint64(value, &v)) {
      bad = Error("meminfo: cannot parse " + std::string(key.substr(0, 64)));
      return;
    }
    // From kB to bytes: "2048 kB" gives 2097152. Without a MemTotal line the total stays 0 and no
    // error is set.
    if (key == "MemTotal") total = v * 1024;
  });
  if (bad) {
    r.err = std::move(bad);
    return r;
  }
  r.value = total;
  return r;
}

Result<int64_t> ParseBtimeLine(std::string_view line) {
  Result<int64_t> r;
  std::vector<std::string_view> f = Fields(line);
  // Only the number of fields is checked here; that the line begins with "btime" is for the caller
  // to ensure, as ParseBtime does.
  if (f.size() != 2) {
    r.err = Error("wrong btime format");
    return r;
  }
  if (!ParseInt64(f[1], &r.value)) {
    r.value = 0;
    r.err = Error("btime: cannot parse \"" + std::string(f[1].substr(0, 64)) + "\"");
  }
  return r;
}

Result<int64_t> ParseBtime(std::string_view text) {
  Result<int64_t> r;
  bool found = false;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    // The first matching line is final: if it is malformed its error is returned, even when a
    // later one would parse.
    if (found || !line.starts_with("btime")) return;
    found = true;
    r = ParseBtimeLine(line);
  });
  if (!found) r.err = Error("could not find btime");
  return r;
}

Result<int64_t> ParseUptimeBoot(std::string_view text, int64_t nowSeconds) {
  Result<int64_t> r;
  // One line, with or without its newline.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::vector<std::string_view> f;
  // Text with a second line leaves f empty and so fails the same way as empty text.
  if (text.find('\n') == std::string_view::npos) f = Fields(text);
  if (f.empty()) {
    r.err = Error("wrong uptime format");
    return r;
  }
  double up = 0;
  // Beyond ±2^62 seconds the truncation to an integer and the subtraction would overflow.
  constexpr double kLimit = 4.611686018427387904e18;
  if (!ParseReal(f[0], &up) || up >= kLimit || up <= -kLimit) {
    r.err = Error("uptime: cannot parse \"" + std::string(f[0].substr(0, 64)) + "\"");
    return r;
  }
  // Drops the fraction: an uptime of 350.75 at nowSeconds 1000 gives 350, hence a boot time of
  // 650.
  int64_t whole = static_cast<int64_t>(up);
  // Subtracts as unsigned because an extreme nowSeconds could overflow a signed subtraction, which
  // is undefined; unsigned arithmetic wraps.
  r.value = static_cast<int64_t>(static_cast<uint64_t>(nowSeconds) - static_cast<uint64_t>(whole));
  return r;
}

std::string ParseOsReleaseID(std::string_view text) {
  std::string id;
  ForEachPiece(text, '\n', [&](std::string_view line) {
    size_t eq = line.find('=');
    // The key must match exactly, so "VERSION_ID" is passed over. If several ID lines occur, the
    // last one wins.
    if (eq == std::string_view::npos || line.substr(0, eq) != "ID") return;
    std::string_view value = line.substr(eq + 1);
    // Quotes go only as a pair: "\"abc\"" becomes "abc", while a lone quote mark stays, which is
    // why the size is checked first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    id = std::string(value);
  });
  return id;
}

}  // namespace hostagent::procinfo
