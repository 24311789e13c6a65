// The pure parsers of the process files, fed kernel-shaped and hostile texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "procinfo/proc_parse.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcess;
using support::StatLine;
using support::StatusText;

TEST(ProcessParseNumbers, AcceptOnlyWholeNumbersInRange) {
  int32_t i32;
  int64_t i64;
  uint64_t u64;
  double d;
  // The signed parsers take one leading plus or minus. The unsigned ones further down refuse both.
  EXPECT_TRUE(ParseInt32("+7", &i32) && i32 == 7);
  EXPECT_TRUE(ParseInt32("-2147483648", &i32) && i32 == INT32_MIN);
  // One above the largest 32-bit value. It is refused, not wrapped or clamped.
  EXPECT_FALSE(ParseInt32("2147483648", &i32));
  EXPECT_FALSE(ParseInt32("", &i32));
  EXPECT_FALSE(ParseInt32("+", &i32));
  EXPECT_FALSE(ParseInt32("+-1", &i32));
  EXPECT_FALSE(ParseInt32(" 1", &i32));
  EXPECT_FALSE(ParseInt32("1x", &i32));
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &i64) && i64 == INT64_MIN);
  EXPECT_TRUE(ParseUint64("18446744073709551615", &u64) && u64 == UINT64_MAX);
  EXPECT_FALSE(ParseUint64("18446744073709551616", &u64));
  EXPECT_FALSE(ParseUint64("-1", &u64));
  EXPECT_FALSE(ParseUint64("+1", &u64));
  // Hex digits may be in either case, and leading zeros do not matter. A "0x" prefix is refused.
  EXPECT_TRUE(ParseHexUint64("00000001800004eC", &u64) && u64 == 0x1800004ecULL);
  EXPECT_FALSE(ParseHexUint64("0x10", &u64));
  // A one followed by sixteen zeros is 2 to the 64th, the first value that no longer fits.
  EXPECT_FALSE(ParseHexUint64("10000000000000000", &u64));
  EXPECT_TRUE(ParseReal("+1.5e2", &d) && d == 150);
  EXPECT_TRUE(ParseReal("-3", &d) && d == -3);
  // A share computed from NaN or infinity would be useless, so their spellings are refused, as is
  // "1e400", which overflows a double. Hex floats, an exponent without digits and a trailing space
  // fail as well.
  for (const char* bad : {"nan", "inf", "-inf", "Infinity", "1e400", "0x1p3", "", "1e", "1 "}) {
    EXPECT_FALSE(ParseReal(bad, &d)) << bad;
  }
}

TEST(ProcessParseStatus, KernelTableGivesNameAndState) {
  // The blanks around the name are there to show that the value is trimmed.
  Result<StatusFacts> r = ParseStatus(StatusText("  sshd \t", 'R'));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.name, "sshd");
  EXPECT_EQ(r.value.state, 'R');

  // A line without a tab is skipped, not treated as an error. When the Name and State lines are
  // missing, the name stays empty and the state stays 0.
  Result<StatusFacts> none = ParseStatus("Umask:\t0022\nno tab line\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value.name, "");
  EXPECT_EQ(none.value.state, 0);

  // Empty Groups (root without supplementary groups) and a key written with two colons.
  EXPECT_TRUE(ParseStatus("Groups:\t\nName::\tx\n").ok());
  EXPECT_EQ(ParseStatus("Name::\tx\n").value.name, "x");
}

// The oldest kernel the agent supports, 3.10, writes no Umask (4.7), Ngid (3.13), NStgid/NSpid
// (4.1), CapAmb (4.3), RssAnon/RssFile (4.5), NoNewPrivs (4.10) or Speculation lines (4.17):
// its table has to read as well as today's.
TEST(ProcessParseStatus, OldestSupportedKernelTable) {
  const std::string text =
      "Name:\tbash\nState:\tS (sleeping)\nTgid:\t1234\nPid:\t1234\nPPid:\t1\nTracerPid:\t0\n"
      "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t256\nGroups:\t\n"
      "VmPeak:\t  115512 kB\nVmSize:\t  115380 kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\n"
      "VmHWM:\t    2036 kB\nVmRSS:\t    2036 kB\nVmData:\t     432 kB\nVmStk:\t     132 kB\n"
      "VmExe:\t     880 kB\nVmLib:\t    2180 kB\nVmPTE:\t      52 kB\nVmSwap:\t       0 kB\n"
      "Threads:\t1\nSigQ:\t0/63432\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
      "SigBlk:\t0000000000010000\nSigIgn:\t0000000000384004\nSigCgt:\t000000004b813efb\n"
      "CapInh:\t0000000000000000\nCapPrm:\t0000001fffffffff\nCapEff:\t0000001fffffffff\n"
      "CapBnd:\t0000001fffffffff\nSeccomp:\t0\nCpus_allowed:\t3\nCpus_allowed_list:\t0-1\n"
      "Mems_allowed:\t00000000,00000001\nMems_allowed_list:\t0\n"
      "voluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t7\n";
  Result<StatusFacts> r = ParseStatus(text);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.name, "bash");
  // The state is the first letter of "S (sleeping)"; the word in brackets is not used.
  EXPECT_EQ(r.value.state, 'S');
}

TEST(ProcessParseStatus, EveryCheckedFigureMustParse) {
  struct Case {
    const char* line;
    bool ok;
  };
  // IDs must fit 32 bits, so a PPid of 3000000000 fails, while context switch counts may use the
  // full signed 64-bit range. Memory sizes may leave out the unit, but one other than kB is
  // refused, and so is a negative size. Signal masks are hex of at most 64 bits. VmPeak is not
  // checked, so words pass there.
  const Case cases[] = {
      {"Uid:\t1000\tx\t1000\t1000", false},
      {"Gid:\t1000\t1000\t1000\t99999999999", false},
      {"Groups:\t4 24 abc", false},
      {"Groups:\t4 24 27 ", true},
      {"Tgid:\t-", false},
      {"PPid:\t3000000000", false},
      {"Threads:\t", false},
      {"voluntary_ctxt_switches:\t9223372036854775807", true},
      {"nonvoluntary_ctxt_switches:\t1.5", false},
      {"VmSize:\t  123 kB", true},
      {"VmRSS:\t123", true},
      {"VmSwap:\t-5 kB", false},
      {"VmHWM:\t12 MB", false},
      {"VmPeak:\tnot checked", true},
      {"SigPnd:\t000000000000000g", false},
      {"SigCgt:\tffffffffffffffff", true},
      {"ShdPnd:\t1ffffffffffffffff", false},
      {"SigQ:\t0/63432", true},
  };
  for (const Case& c : cases) {
    // The case line follows a complete, valid table that already has most of these keys, so a
    // repeated key must be checked too, not just its first line.
    std::string text = StatusText("app", 'S') + c.line + "\n";
    Result<StatusFacts> r = ParseStatus(text);
    EXPECT_EQ(r.ok(), c.ok) << c.line;
    if (!c.ok) {
      // A failed parse hands back no half-filled facts, although the Name line was read before the
      // bad one.
      EXPECT_EQ(r.value.name, "") << c.line;
    }
  }
}

TEST(ProcessParseStatus, StateWords) {
  // Case matters: 'T' gives "stop" but 't' gives nothing, and 'r' is not 'R'. The 0 is what a
  // table without a State line yields. Letters without a word give an empty string, not an error.
  const std::pair<char, const char*> cases[] = {
      {'R', "running"}, {'S', "sleep"}, {'T', "stop"}, {'I', "idle"},
      {'Z', "zombie"},  {'W', "wait"},  {'L', "lock"}, {'D', ""},
      {'t', ""},        {'X', ""},      {'r', ""},     {0, ""},
  };
  for (auto [letter, word] : cases) EXPECT_EQ(StateWord(letter), word) << letter;
}

TEST(ProcessParseNames, LastPathElement) {
  // Trailing slashes are dropped before the last element is taken, so "/a/b//" gives "b". A path
  // of nothing but slashes stays "/", and an empty one stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/sbin/nginx", "nginx"},
      {"nginx", "nginx"},
      {"/a/b//", "b"},
      {"///", "/"},
      {"/", "/"},
      {"", ""},
      {"a/", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(LastPathElement(in), want) << in;
}

TEST(ProcessParseNames, LongNamesCompletedFromArguments) {
  struct Case {
    const char* statusName;
    std::string args;
    const char* want;
  };
  // The last path element of the first argument is used if it begins with the status name,
  // otherwise the whole first argument. No arguments, or a single NUL, leave the name as it was.
  // With "\0x\0" there is a first argument but it is empty, and so the name becomes empty.
  const Case cases[] = {
      {"systemd-journal", std::string("/lib/systemd/systemd-journald\0", 30), "systemd-journald"},
      {"python3-worker1", std::string("/usr/bin/python3\0-m\0w\0", 22), "/usr/bin/python3"},
      {"longname-abcdef", "", "longname-abcdef"},
      {"longname-abcdef", std::string("\0", 1), "longname-abcdef"},
      // Empty first argument: its last element is empty, which does not begin with the name.
      {"longname-abcdef", std::string("\0x\0", 3), ""},
      {"longname-abcdef", "/opt/longname-abcdefgh", "longname-abcdefgh"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompleteName(c.statusName, c.args), c.want);
}

TEST(ProcessParseNames, CommandLineJoining) {
  // Empty arguments disappear and the rest are joined by one space. A space inside an argument is
  // kept, so "one two" and "three" can no longer be told apart from three arguments.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("a\0\0b\0", 5), "a b"},
      {std::string("\0\0", 2), ""},
      {"", ""},
      {std::string("one two\0three", 13), "one two three"},
      {"no-nul", "no-nul"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JoinCmdline(in), want);
}

TEST(ProcessParseStat, CommandNameEndsAtLastParen) {
  FakeProcess p;
  // The command name may hold spaces and brackets of its own. Fields are counted from the last
  // ")", so field 14 is still the user time; stopping at the first ")" would shift every later
  // field.
  p.statOverrides[2] = "(a) (b) c)";
  p.utime = "2000";
  p.stime = "1000";
  p.blkio = "7";
  p.startTicks = 12345;
  Result<StatFacts> r = ParseStatLine(StatLine(9, p));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.utime, 2000);
  EXPECT_EQ(r.value.stime, 1000);
  EXPECT_EQ(r.value.startTicks, 12345u);
  EXPECT_EQ(r.value.blkioTicks, 7);
}

TEST(ProcessParseStat, BrokenLinesFail) {
  struct Case {
    int field;
    const char* text;
    bool ok;
  };
  // Some fields have to parse although no caller sees them here. Fields 4 and 18 take signed
  // 32-bit numbers, fields 7 and 13 refuse what is not an unsigned number, and field 22 must fit
  // unsigned 64 bits. Fields 14 and 15 are real numbers, so "12.5" passes but "nan" does not.
  const Case cases[] = {
      {4, "x", false},    {4, "-1", true},    {18, "2147483648", false},
      {18, "-100", true}, {7, "-1", false},   {10, "1.0", false},
      {13, "z", false},   {22, "-5", false},  {22, "18446744073709551616", false},
      {14, "abc", false}, {15, "nan", false}, {14, "12.5", true},
      {42, "junk", true}, {44, "", true},  // 51 fields are still enough
  };
  for (const Case& c : cases) {
    FakeProcess p;
    p.statOverrides[c.field] = c.text;
    Result<StatFacts> r = ParseStatLine(StatLine(1, p));
    EXPECT_EQ(r.ok(), c.ok) << "field " << c.field << " = " << c.text << ": " << r.err.message();
    // Field 42 is the lenient one: text that is not a number counts as no wait at all and does not
    // fail the line.
    if (c.field == 42 && r.ok()) {
      EXPECT_EQ(r.value.blkioTicks, 0);
    }
  }

  // 41 fields: field 42 dropped.
  FakeProcess p;
  // The whole tail has to go. Dropping field 42 alone would let field 43 slide into its place and
  // leave 51 fields.
  for (int i = 42; i <= 52; ++i) p.statOverrides[i] = "";
  EXPECT_FALSE(ParseStatLine(StatLine(1, p)).ok());
  // Putting field 42 back gives 42 fields, the smallest count that passes.
  p.statOverrides[42] = "0";
  EXPECT_TRUE(ParseStatLine(StatLine(1, p)).ok());

  // A ")" that cuts the line short, no ")" at all, and nothing.
  EXPECT_FALSE(ParseStatLine("1 (a) S 1 2 3) 4").ok());
  EXPECT_FALSE(ParseStatLine("1 a S 1 2 3").ok());
  EXPECT_FALSE(ParseStatLine("").ok());
}

TEST(ProcessParseMemory, StatmAndMeminfo) {
  // The second of the seven fields is the resident size, in pages. All seven are required, and a
  // negative one fails the line even though only the second is returned.
  EXPECT_EQ(ParseStatmResident("100 25600 5 1 0 40 0\n").value, 25600u);
  EXPECT_FALSE(ParseStatmResident("100 25600 5 1 0").ok());
  EXPECT_FALSE(ParseStatmResident("100 25600 5 1 0 -4 0").ok());
  EXPECT_FALSE(ParseStatmResident("").ok());

  struct Case {
    const char* text;
    bool ok;
    uint64_t total;
  };
  // The total is returned in bytes: 5 kB become 5120. A missing MemTotal gives 0 without an error,
  // but a bad figure on any other line fails the text and the total falls back to 0. Lines with no
  // colon or with two are skipped.
  const Case cases[] = {
      {"MemTotal:        4194304 kB\nMemFree: 1 kB\n", true, 4294967296ULL},
      {"MemFree: 1 kB\n", true, 0},
      {"MemTotal: 0 kB\n", true, 0},
      {"", true, 0},
      {"MemTotal: 5 kB\nBroken: twelve kB\n", false, 0},
      {"MemTotal: 5 kB\nA:b:c\nno colon\n", true, 5120},
      {"MemTotal: -5 kB\n", false, 0},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseMeminfoTotal(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r.value, c.total) << c.text;
  }
}

TEST(ProcessParseBootTime, BtimeAndUptime) {
  EXPECT_EQ(ParseBtime("cpu 1 2\nbtime 1700000000\n").value, 1700000000);
  // The line must hold the key and exactly one value. An extra value and a missing one give the
  // same message, which differs from the one for having no btime line.
  EXPECT_EQ(ParseBtime("cpu 1\nbtime 1 2\n").err.message(), "wrong btime format");
  EXPECT_EQ(ParseBtime("cpu 1\nbtime\n").err.message(), "wrong btime format");
  EXPECT_EQ(ParseBtime("cpu 1\nctxt 3\n").err.message(), "could not find btime");
  EXPECT_FALSE(ParseBtime("btime 12x\n").ok());
  // The first btime line decides.
  EXPECT_EQ(ParseBtime("btime 5\nbtime 6\n").value, 5);

  // The uptime is cut to whole seconds before it is subtracted: 1000 - 350 is 650, where
  // subtracting 350.99 first would end up at 649.
  EXPECT_EQ(ParseUptimeBoot("350.99 1200.00\n", 1000).value, 650);
  EXPECT_EQ(ParseUptimeBoot("350.99 1200.00", 1000).value, 650);
  // These have no fields at all or more than one line. One newline at the end is allowed, but in
  // "1\n\n" the second one makes an extra, empty line.
  for (const char* bad : {"", "\n", "   \n", "1 2\n3 4\n", "1\n\n"}) {
    EXPECT_EQ(ParseUptimeBoot(bad, 1000).err.message(), "wrong uptime format") << bad;
  }
  // Here the shape is right and the number is not. 1e300 is a finite double but far too large for
  // a count of seconds in 64 bits.
  for (const char* bad : {"abc 1\n", "nan\n", "1e300\n"}) {
    EXPECT_FALSE(ParseUptimeBoot(bad, 1000).ok()) << bad;
  }
}

// The key must be exactly ID, so ID_LIKE does not match. A pair of quotes around the value is
// removed, while a single quote is kept as part of it.
TEST(ProcessParseOsRelease, IdLine) {
  EXPECT_EQ(ParseOsReleaseID("NAME=x\nID=coreos\n"), "coreos");
  EXPECT_EQ(ParseOsReleaseID("ID=\"coreos\"\nVERSION_ID=1"), "coreos");
  EXPECT_EQ(ParseOsReleaseID("ID_LIKE=coreos\n"), "");
  EXPECT_EQ(ParseOsReleaseID("ID=\"\n"), "\"");
}

}  // namespace
}  // namespace hostagent::procinfo
