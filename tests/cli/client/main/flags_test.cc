/*
 * Runs a table of command lines through ParseFlags and checks the exit status, the printed text
 * and the server address that come back. Each row is independent, since ParseFlags gets the
 * program name and the arguments afresh and returns its whole result in a ParsedFlags. A status of
 * -1 marks a command line that parsed, 0 a request for help and 2 a bad flag.
 */
#include "cli/client/main/flags.h"

#include <gtest/gtest.h>

namespace hostagent::agent {
namespace {

// Compared byte for byte, tab included. The heading repeats the program name handed to ParseFlags
// below, so the two must change together.
const char kUsage[] =
    "Usage of ./hostagent:\n"
    "  -server string\n"
    "    \taddress of the server (default \"localhost:7071\")\n";

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string server;
    std::string output;
  } cases[] = {
      {{}, -1, "localhost:7071", ""},
      {{"-server=10.0.0.5:9000"}, -1, "10.0.0.5:9000", ""},
      {{"-server", "10.0.0.5:9000"}, -1, "10.0.0.5:9000", ""},
      {{"--server", "10.0.0.5:9000"}, -1, "10.0.0.5:9000", ""},
      {{"--server=10.0.0.5:9000"}, -1, "10.0.0.5:9000", ""},
      {{"-server=a:1", "-server", "b:2"}, -1, "b:2", ""},
      {{"-server=a:1", "extra", "-server=b:2"}, -1, "a:1", ""},
      {{"-server", "a:1", "--", "-server=b:2"}, -1, "a:1", ""},
      {{"-", "-server=b:2"}, -1, "localhost:7071", ""},
      {{"-server="}, -1, "", ""},
      {{"-server", "-x"}, -1, "-x", ""},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-help=yes"}, 0, "", kUsage},
      {{"-server=a:1", "-h"}, 0, "", kUsage},
      {{"-x"}, 2, "", std::string("flag provided but not defined: -x\n") + kUsage},
      {{"--x=1"}, 2, "", std::string("flag provided but not defined: -x\n") + kUsage},
      {{"-Server=a:1"}, 2, "", std::string("flag provided but not defined: -Server\n") + kUsage},
      {{"-server"}, 2, "", std::string("flag needs an argument: -server\n") + kUsage},
      {{"---x"}, 2, "", std::string("bad flag syntax: ---x\n") + kUsage},
      {{"-=x"}, 2, "", std::string("bad flag syntax: -=x\n") + kUsage},
      {{"--=x"}, 2, "", std::string("bad flag syntax: --=x\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ParsedFlags got = ParseFlags("./hostagent", c.args);
    EXPECT_EQ(got.exitStatus, c.status) << joined;
    EXPECT_EQ(got.output, c.output) << joined;
    // The address counts only when parsing succeeded. Rows with status 0 or 2 hold "" as a filler,
    // even {"-server=a:1", "-h"}, where an address came before the help flag.
    if (c.status < 0) {
      EXPECT_EQ(got.server, c.server) << joined;
    }
  }
}

}  // namespace
}  // namespace hostagent::agent
