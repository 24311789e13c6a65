/*
 * Checks how a host's identity is gathered from small system files and answered over RPC. The
 * parsing of os-release text and the choice of its fallback path are tested on plain strings
 * first. The whole record is then read from a fake file tree, where a case starts from a complete,
 * valid host, changes one fact, and states how the record must differ. Actual and expected records
 * go through the same text form before they are compared, so a fault in one fact that spoils
 * another shows up too. The last test calls the handler twice, with a different tree alive each
 * time.
 */
#include "cli/client/handler/os/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "cli/client/handler/os/os_release.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::handler {
namespace {

// Thirty-two lower-case hexadecimal digits, the form that must be accepted. The rejected variants
// are built from it: substr(1) leaves 31 digits, and the bare value also serves as a boot ID
// without dashes.
const std::string kMachineID = "4f2a9c1e7b3d4e5fa1b2c3d4e5f60718";
// Thirty-six characters, grouped 8-4-4-4-12 by dashes. The case that cuts it to 35 loses only the
// last digit, so a check of the leading groups alone would not catch it.
const std::string kBootID = "6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b";

// The expected value is the build's version macro, not a literal, so a new version needs no change
// here.
TEST(AgentVersionTest, IsTheProjectsVersion) {
  EXPECT_EQ(AgentVersion(), HOSTAGENT_PROJECT_VERSION);
}

// Each text is a whole os-release file and want is the value left after unquoting. Quoted and bare
// pieces that touch are joined, so "a b"'c d'e gives a bc de. An empty result covers absent, empty
// and malformed values alike; a malformed last assignment does not bring back an earlier good one.
TEST(OsReleaseValueTest, UnquotesTheLastAssignment) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'",
       "Fedora Linux 39 (Workstation Edition)"},
      {"no quotes", "PRETTY_NAME=Alpine", "Alpine"},
      {"escapes in double quotes", R"(PRETTY_NAME="Say \"hi\" \\ \$HOME \`x\`")",
       R"(Say "hi" \ $HOME `x`)"},
      {"other backslashes in double quotes stay", R"(PRETTY_NAME="a\nb\'c")", R"(a\nb\'c)"},
      {"nothing is special in single quotes", R"(PRETTY_NAME='a\"b\\c')", R"(a\"b\\c)"},
      {"a backslash outside quotes escapes the next byte", R"(PRETTY_NAME=My\ OS\")", "My OS\""},
      {"a lone backslash at the end is dropped", "PRETTY_NAME=OS\\", "OS"},
      {"pieces next to each other join", R"(PRETTY_NAME="a b"'c d'e)", "a bc de"},
      {"white space around the value is dropped, quoted white space kept",
       "  PRETTY_NAME=  \"  X  \"  \r\n", "  X  "},
      {"unquoted white space inside stays, after it goes", "PRETTY_NAME=Plain OS \t\r", "Plain OS"},
      {"carriage return after the quote", "PRETTY_NAME=\"X\"\r\nID=x\r\n", "X"},
      {"an equals sign inside the value", "PRETTY_NAME=\"a=b\"", "a=b"},
      {"the last assignment stands", "PRETTY_NAME=\"first\"\nPRETTY_NAME='second'\n", "second"},
      {"a comment is no assignment", "PRETTY_NAME=real\n# PRETTY_NAME=\"comment\"\n  #x=1\n",
       "real"},
      {"double quote left open", "PRETTY_NAME=\"Broken\n", ""},
      {"single quote left open", "PRETTY_NAME='Broken", ""},
      {"a malformed last assignment leaves nothing", "PRETTY_NAME=good\nPRETTY_NAME=\"bad\n", ""},
      {"an escaped closing quote does not close", R"(PRETTY_NAME="open\")", ""},
      {"empty value", "PRETTY_NAME=\n", ""},
      {"empty quotes", "PRETTY_NAME=\"\"", ""},
      {"absent", "NAME=Debian\nID=debian\n", ""},
      {"empty file", "", ""},
      {"keys that only begin or end like it",
       "PRETTY_NAME_X=\"a\"\nXPRETTY_NAME=\"b\"\npretty_name=c\nPRETTY_NAME =d\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsReleaseValue(c.text, "PRETTY_NAME"), c.want) << c.name;
  }
}

// The last component of the configuration root is dropped and usr/lib/os-release put in its place,
// so a host mounted under /host gets its own fallback. Repeated and trailing slashes do not count:
// /host//etc// gives the same path as /host/etc. The root directory has no parent and stands for
// itself, and a bare relative name resolves against the current directory.
TEST(OsReleaseValueTest, FallbackLiesBesideTheConfigurationRoot) {
  const struct {
    std::string etcRoot;
    std::string want;
  } cases[] = {
      {"/etc", "/usr/lib/os-release"},
      {"/etc/", "/usr/lib/os-release"},
      {"/", "/usr/lib/os-release"},
      {"/host/etc", "/host/usr/lib/os-release"},
      {"/host//etc//", "/host/usr/lib/os-release"},
      {"etc", "./usr/lib/os-release"},
  };
  for (const auto& c : cases) EXPECT_EQ(FallbackOsReleasePath(c.etcRoot), c.want) << c.etcRoot;
}

// The files of a fake host; nullopt leaves a file out.
struct HostFiles {
  // The defaults describe a complete, valid host, so a case has to touch only the file it is
  // about.
  std::optional<std::string> machineID = kMachineID + "\n";
  std::optional<std::string> bootID = kBootID + "\n";
  std::optional<std::string> osrelease = "6.1.0-18-amd64\n";
  std::optional<std::string> etcOsRelease =
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  // The name differs from the one in etc, so the result shows which of the two files was read.
  std::optional<std::string> usrOsRelease = "PRETTY_NAME=\"from usr/lib\"\n";
  // The btime line stands between others, so it has to be found by its key and not by its
  // position.
  std::optional<std::string> stat = "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 7\n";
};

// Writes the files that are present to the places ReadIdentity looks in. An empty string still
// creates a file, which is a different case from nullopt.
void Lay(support::FakeProcTree& tree, const HostFiles& f) {
  if (f.machineID) tree.WriteEtc("machine-id", *f.machineID);
  if (f.bootID) tree.Write("sys/kernel/random/boot_id", *f.bootID);
  if (f.osrelease) tree.Write("sys/kernel/osrelease", *f.osrelease);
  if (f.etcOsRelease) tree.WriteEtc("os-release", *f.etcOsRelease);
  if (f.usrOsRelease) tree.WriteHost("usr/lib/os-release", *f.usrOsRelease);
  // A missing stat is removed outright and not just left unwritten, so the case holds even if the
  // tree comes with a stat of its own.
  if (f.stat) {
    tree.Write("stat", *f.stat);
  } else {
    tree.Remove("stat");
  }
}

// One labelled line per field, so a single comparison covers the whole record and a failure shows
// which field differs.
std::string Describe(const protocol::Identity& id) {
  return "machine_id=" + id.machineID + "\nboot_id=" + id.bootID +
         "\nagent_version=" + id.agentVersion + "\nkernel=" + id.kernel + "\nos_name=" + id.osName +
         "\nboot_time=" + std::to_string(id.bootTime) + "\n";
}

// A file that is missing or malformed must empty its own field and no other. Comparing the whole
// record in every case is what proves the second half.
TEST(ReadIdentityTest, EachFactFromItsFileOrEmpty) {
  // The initializer is positional, so its values must stay in the order in which Identity declares
  // its fields.
  const protocol::Identity whole{kMachineID,
                                 kBootID,
                                 "",  // filled in below
                                 "6.1.0-18-amd64",
                                 "Debian GNU/Linux 12 (bookworm)",
                                 1700000000};
  // Exactly as long as the cap allows. The file that holds it is 12 bytes longer because of
  // PRETTY_NAME=, so the cap applies to the value and not to the file. With one more n the name
  // must come back empty, not cut short.
  const std::string longName(kIdentityTextRead, 'n');
  struct Case {
    const char* name;
    // Alters the input files, starting from the defaults of HostFiles.
    std::function<void(HostFiles&)> change;
    // Makes the matching change to the expected record; an empty body means that the change must
    // make no difference.
    std::function<void(protocol::Identity&)> want;
  };
  // Some inputs sit right at a limit. The padded machine-id is 5032 bytes and would be valid once
  // trimmed, so it must fail on the size of the file alone. The misplaced dash keeps the boot ID
  // at 36 characters, which leaves only the position to reject. The btime 9223372036854775808 is
  // 2^63, one more than a signed 64-bit number can hold.
  const Case cases[] = {
      {"all present", [](HostFiles&) {}, [](protocol::Identity&) {}},

      {"machine-id missing", [](HostFiles& f) { f.machineID.reset(); },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id without a newline", [](HostFiles& f) { f.machineID = kMachineID; },
       [](protocol::Identity&) {}},
      {"machine-id amid white space",
       [](HostFiles& f) { f.machineID = " \t" + kMachineID + "\n\n"; }, [](protocol::Identity&) {}},
      {"machine-id in upper case",
       [](HostFiles& f) { f.machineID = "4F2A9C1E7B3D4E5FA1B2C3D4E5F60718\n"; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id one digit short",
       [](HostFiles& f) { f.machineID = kMachineID.substr(1) + "\n"; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id not yet set up", [](HostFiles& f) { f.machineID = "uninitialized\n"; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id all zeros", [](HostFiles& f) { f.machineID = std::string(32, '0') + "\n"; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id twice",
       [](HostFiles& f) { f.machineID = kMachineID + "\n" + kMachineID + "\n"; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id empty", [](HostFiles& f) { f.machineID = ""; },
       [](protocol::Identity& w) { w.machineID = ""; }},
      {"machine-id padded past the file cap",
       [](HostFiles& f) { f.machineID = kMachineID + std::string(5000, '\n'); },
       [](protocol::Identity& w) { w.machineID = ""; }},

      {"boot_id missing", [](HostFiles& f) { f.bootID.reset(); },
       [](protocol::Identity& w) { w.bootID = ""; }},
      {"boot_id in upper case",
       [](HostFiles& f) { f.bootID = "6F1C2B7E-0D4A-4E55-9A3B-2C1D0E9F8A7B\n"; },
       [](protocol::Identity& w) { w.bootID = ""; }},
      {"boot_id without dashes", [](HostFiles& f) { f.bootID = kMachineID + "\n"; },
       [](protocol::Identity& w) { w.bootID = ""; }},
      {"boot_id with a dash out of place",
       [](HostFiles& f) { f.bootID = "6f1c2b7e0-d4a-4e55-9a3b-2c1d0e9f8a7b\n"; },
       [](protocol::Identity& w) { w.bootID = ""; }},
      {"boot_id cut short", [](HostFiles& f) { f.bootID = kBootID.substr(0, 35); },
       [](protocol::Identity& w) { w.bootID = ""; }},

      {"kernel release missing", [](HostFiles& f) { f.osrelease.reset(); },
       [](protocol::Identity& w) { w.kernel = ""; }},
      {"kernel release amid white space", [](HostFiles& f) { f.osrelease = "  6.8.0-rc1+ \n"; },
       [](protocol::Identity& w) { w.kernel = "6.8.0-rc1+"; }},

      {"os-release in usr/lib only", [](HostFiles& f) { f.etcOsRelease.reset(); },
       [](protocol::Identity& w) { w.osName = "from usr/lib"; }},
      {"os-release in etc without PRETTY_NAME hides usr/lib",
       [](HostFiles& f) { f.etcOsRelease = "NAME=Debian\n"; },
       [](protocol::Identity& w) { w.osName = ""; }},
      {"no os-release at all",
       [](HostFiles& f) {
         // Both files have to go: with only this one gone, the name would come from usr/lib.
         f.etcOsRelease.reset();
         f.usrOsRelease.reset();
       },
       [](protocol::Identity& w) { w.osName = ""; }},
      {"PRETTY_NAME quoted and escaped",
       [](HostFiles& f) { f.etcOsRelease = R"(PRETTY_NAME="Fake \"Quoted\" OS \\ \$1")"; },
       [](protocol::Identity& w) { w.osName = R"(Fake "Quoted" OS \ $1)"; }},
      {"PRETTY_NAME in single quotes",
       [](HostFiles& f) { f.etcOsRelease = R"(PRETTY_NAME='It says \"so\"')"; },
       [](protocol::Identity& w) { w.osName = R"(It says \"so\")"; }},
      {"PRETTY_NAME with its quote left open",
       [](HostFiles& f) { f.etcOsRelease = "PRETTY_NAME=\"Open\n"; },
       [](protocol::Identity& w) { w.osName = ""; }},
      {"PRETTY_NAME at the length cap",
       [&](HostFiles& f) { f.etcOsRelease = "PRETTY_NAME=" + longName; },
       [&](protocol::Identity& w) { w.osName = longName; }},
      {"PRETTY_NAME past the length cap",
       [&](HostFiles& f) { f.etcOsRelease = "PRETTY_NAME=" + longName + "n"; },
       [](protocol::Identity& w) { w.osName = ""; }},

      {"btime missing", [](HostFiles& f) { f.stat = "cpu  1 2 3 4\nprocesses 7\n"; },
       [](protocol::Identity& w) { w.bootTime = 0; }},
      {"btime garbage", [](HostFiles& f) { f.stat = "btime 17000x0000\n"; },
       [](protocol::Identity& w) { w.bootTime = 0; }},
      {"btime with a field too many", [](HostFiles& f) { f.stat = "btime 1700000000 1\n"; },
       [](protocol::Identity& w) { w.bootTime = 0; }},
      {"btime negative", [](HostFiles& f) { f.stat = "btime -5\n"; },
       [](protocol::Identity& w) { w.bootTime = 0; }},
      {"btime past 64 bits", [](HostFiles& f) { f.stat = "btime 9223372036854775808\n"; },
       [](protocol::Identity& w) { w.bootTime = 0; }},
      {"stat missing", [](HostFiles& f) { f.stat.reset(); },
       [](protocol::Identity& w) { w.bootTime = 0; }},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that no file of an earlier case is left to be read.
    support::FakeProcTree tree;
    HostFiles files;
    c.change(files);
    Lay(tree, files);
    // Works on a copy, because whole is shared by all the cases; the version is set before the
    // case applies its own change.
    protocol::Identity want = whole;
    want.agentVersion = HOSTAGENT_PROJECT_VERSION;
    c.want(want);
    EXPECT_EQ(Describe(ReadIdentity(tree.proc(), tree.etc())), Describe(want)) << c.name;
  }
}

TEST(ReadIdentityTest, FileThatCannotBeReadGivesEmpty) {
  support::FakeProcTree tree;
  HostFiles files;
  // These two names become directories below, so Lay must not create plain files there first.
  files.machineID.reset();
  files.etcOsRelease.reset();
  Lay(tree, files);
  // An os-release that exists but is no file hides the one in usr/lib too.
  tree.WriteEtc("os-release/inside", "PRETTY_NAME=no\n");
  // The directory holds a valid ID, so an empty result shows that nothing inside it was taken for
  // the machine-id.
  tree.WriteEtc("machine-id/inside", kMachineID);
  protocol::Identity got = ReadIdentity(tree.proc(), tree.etc());
  EXPECT_EQ(got.osName, "");
  EXPECT_EQ(got.machineID, "");
  // The unreadable files must not stop the remaining ones from being read.
  EXPECT_EQ(got.bootID, kBootID);
}

// The handler is passed no path, so it must look up the roots on each call. Had it kept those of
// the first call, the second answer could not contain the name two.
TEST(HandleGetIdentityTest, ReadsTheRootsNamedAtEachCall) {
  rpc::RPCRequest req;
  req.method = "system.identity";
  req.id = rpc::RequestID::Number(1);
  // Sends the same request each time, checks both ways a handler can report failure, and returns
  // the result as JSON text.
  auto answer = [&] {
    rpc::HandlerResult r = HandleGetIdentity(Context::Background(), nullptr, req);
    EXPECT_TRUE(r.err.ok());
    EXPECT_FALSE(r.rpcError.has_value());
    auto text = json::Marshal(r.result);
    EXPECT_TRUE(text.ok());
    return text.value;
  };
  std::string first, second;
  {
    // The block ends this tree's life before the next one is built, so the two never exist
    // together.
    support::FakeProcTree tree;
    tree.WriteEtc("os-release", "PRETTY_NAME=one\n");
    first = answer();
  }
  {
    support::FakeProcTree tree;
    tree.WriteEtc("os-release", "PRETTY_NAME=two\n");
    second = answer();
  }
  // Looks for the one member only, since the other fields are not what this test is about.
  EXPECT_NE(first.find(R"("os_name":"one")"), std::string::npos) << first;
  EXPECT_NE(second.find(R"("os_name":"two")"), std::string::npos) << second;
}

}  // namespace
}  // namespace hostagent::handler
