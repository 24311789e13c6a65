#include "tools/hostctl/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hostagent::hostctl {
namespace {

using Action = ParseOutcome::Action;
using namespace std::chrono_literals;

// The scan rule as compact text: pids then name/arg pairs, e.g. "pids=1,2 [sh|x] [|-jar]".
std::string DescribeRule(const protocol::ScanRule& r) {
  std::string s = "pids=";
  if (r.PIDs) {
    for (size_t i = 0; i < r.PIDs->size(); i++) s += (i ? "," : "") + std::to_string((*r.PIDs)[i]);
  }
  if (r.Processes) {
    for (const auto& p : *r.Processes) s += " [" + p.ProcessName + "|" + p.ArgKeyword + "]";
  }
  return s;
}

TEST(ParseArgs, ScanSelectorsBuildRulesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string rule;
  };
  const Case cases[] = {
      {{"scan", "--pid", "1"}, "pids=1"},
      {{"scan", "--pid=1", "--pid", "42"}, "pids=1,42"},
      {{"scan", "--name", "sh"}, "pids= [sh|]"},
      {{"scan", "--name", "java", "--arg", "-jar app"}, "pids= [java|-jar app]"},
      // --arg alone forms a rule with an empty name.
      {{"scan", "--arg", "config"}, "pids= [|config]"},
      // Each --name starts a new rule; --arg belongs to the last one.
      {{"scan", "--name", "a", "--name", "b", "--arg", "k"}, "pids= [a|] [b|k]"},
      // A second --arg after a --name already holding one forms its own rule.
      {{"scan", "--name", "a", "--arg", "k1", "--arg", "k2"}, "pids= [a|k1] [|k2]"},
      {{"scan", "--arg", "k", "--name", "n"}, "pids= [|k] [n|]"},
      // --pid between --name and --arg does not detach the keyword.
      {{"scan", "--name", "n", "--pid", "7", "--arg", "k"}, "pids=7 [n|k]"},
      // Options may stand before the command; an empty name matches every process.
      {{"--pid", "3", "--name=", "scan"}, "pids=3 [|]"},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    ASSERT_EQ(p.action, Action::kRun) << c.args.back() << ": " << p.error;
    EXPECT_EQ(p.options.command, Command::kScan);
    EXPECT_EQ(DescribeRule(p.options.rule), c.rule) << testing::PrintToString(c.args);
  }
}

TEST(ParseArgs, GlobalOptionsAndDefaults) {
  ParseOutcome def = ParseArgs({"ping"});
  ASSERT_EQ(def.action, Action::kRun);
  EXPECT_EQ(def.options.listen, "localhost:7071");
  EXPECT_EQ(def.options.timeout, std::chrono::nanoseconds(30s));
  EXPECT_FALSE(def.options.json);
  EXPECT_EQ(def.options.spawnAgent, "");

  ParseOutcome p = ParseArgs({"--listen", "127.0.0.1:9000", "os-info", "--timeout=1.5s", "--json",
                              "--spawn-agent", "./build/bin/hostagent"});
  ASSERT_EQ(p.action, Action::kRun) << p.error;
  EXPECT_EQ(p.options.command, Command::kOSInfo);
  EXPECT_EQ(p.options.listen, "127.0.0.1:9000");
  EXPECT_EQ(p.options.timeout, std::chrono::nanoseconds(1500ms));
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(p.options.spawnAgent, "./build/bin/hostagent");

  EXPECT_EQ(ParseArgs({"-h"}).action, Action::kHelp);
  EXPECT_EQ(ParseArgs({"scan", "--help"}).action, Action::kHelp);
  EXPECT_EQ(ParseArgs({"watch"}).options.command, Command::kWatch);
}

TEST(ParseArgs, CallTakesMethodAndValidatedParams) {
  ParseOutcome p = ParseArgs({"call", "process.scan", R"({"rule":{"pids":[1]}})"});
  ASSERT_EQ(p.action, Action::kRun) << p.error;
  EXPECT_EQ(p.options.command, Command::kCall);
  EXPECT_EQ(p.options.method, "process.scan");
  EXPECT_EQ(p.options.params, R"({"rule":{"pids":[1]}})");

  ParseOutcome none = ParseArgs({"call", "ping"});
  ASSERT_EQ(none.action, Action::kRun);
  EXPECT_FALSE(none.options.params.has_value());

  // "--" lets params that look like an option through.
  ParseOutcome neg = ParseArgs({"call", "--", "x", "-5"});
  ASSERT_EQ(neg.action, Action::kRun) << neg.error;
  EXPECT_EQ(neg.options.params, "-5");
}

TEST(ParseArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"scan"}, "scan needs a selector"},
      {{"scan", "--pid", "0"}, "--pid needs a process id"},
      {{"scan", "--pid", "-3"}, "--pid needs a process id"},
      {{"scan", "--pid", "12x"}, "--pid needs a process id"},
      {{"scan", "--pid", "2147483648"}, "--pid needs a process id"},
      {{"scan", "--pid"}, "--pid needs a value"},
      {{"scan", "extra", "--pid", "1"}, "scan takes no arguments"},
      {{"ping", "--pid", "1"}, "belong to the scan command"},
      {{"ping", "--bogus"}, "unknown option: --bogus"},
      {{"ping", "---x"}, "bad option syntax"},
      {{"ping", "--json=yes"}, "--json takes no value"},
      {{"ping", "--timeout", "0s"}, "--timeout"},
      {{"ping", "--timeout", "soon"}, "--timeout"},
      {{"ping", "--listen", ""}, "--listen"},
      {{"ping", "--listen", "7071"}, R"(bad listen address "7071": missing port)"},
      {{"ping", "--listen=::1:7071"}, "an IPv6 address needs brackets"},
      {{"ping", "--listen", "h:99999"}, "the port must be a number from 0 to 65535"},
      {{"call"}, "call needs a method"},
      {{"call", "m", "{bad"}, "params are not valid JSON"},
      {{"call", "m", "1 2"}, "params are not valid JSON"},
      {{"call", "m", "{}", "more"}, "at most one params"},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    EXPECT_EQ(p.action, Action::kUsageError) << testing::PrintToString(c.args);
    EXPECT_NE(p.error.find(c.errorPart), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << p.error;
  }
}

// The TLS files: the certificate and its key come together, and a client CA only with them.
TEST(ParseArgs, TLSFilesComeAsASet) {
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;  // empty: the set is accepted
  };
  const Case cases[] = {
      {{"--tls-cert", "s.pem", "ping"}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", "s.key", "ping"}, "--tls-cert and --tls-key go together"},
      {{"--tls-client-ca", "ca.pem", "ping"}, "--tls-client-ca needs --tls-cert and --tls-key"},
      {{"--tls-client-ca", "ca.pem", "--tls-cert", "s.pem", "ping"},
       "--tls-cert and --tls-key go together"},
      {{"--tls-cert", "", "--tls-key", "s.key", "ping"}, "--tls-cert needs"},
      {{"--tls-cert", "s.pem", "--tls-key=", "ping"}, "--tls-key needs"},
      {{"--tls-cert", "s.pem", "--tls-key", "s.key", "--tls-client-ca", "", "ping"},
       "--tls-client-ca needs"},
      {{"--tls-cert"}, "--tls-cert needs a value"},
      {{"--tls-cert", "s.pem", "--tls-key", "s.key", "ping"}, ""},
      {{"watch", "--tls-cert=s.pem", "--tls-key=s.key", "--tls-client-ca=ca.pem"}, ""},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    const std::string args = testing::PrintToString(c.args);
    if (!c.errorPart.empty()) {
      EXPECT_EQ(p.action, Action::kUsageError) << args;
      EXPECT_NE(p.error.find(c.errorPart), std::string::npos) << args << " gave: " << p.error;
      continue;
    }
    ASSERT_EQ(p.action, Action::kRun) << args << ": " << p.error;
    EXPECT_EQ(p.options.tlsCert, "s.pem") << args;
    EXPECT_EQ(p.options.tlsKey, "s.key") << args;
    EXPECT_EQ(p.options.tlsClientCA, c.args.size() == 4 ? "ca.pem" : "") << args;
  }
  ParseOutcome plain = ParseArgs({"ping"});
  ASSERT_EQ(plain.action, Action::kRun);
  EXPECT_EQ(plain.options.tlsCert, "");
  EXPECT_EQ(plain.options.tlsKey, "");
  EXPECT_EQ(plain.options.tlsClientCA, "");
}

TEST(ParseDuration, AcceptsUnitsAndRejectsNonsense) {
  struct Case {
    std::string text;
    int64_t ns;  // 0: must fail
  };
  const Case cases[] = {
      {"30s", 30'000'000'000},
      {"500ms", 500'000'000},
      {"1.5s", 1'500'000'000},
      {"2m", 120'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"10", 10'000'000'000},
      {"250us", 250'000},
      {"1m0.5s", 60'500'000'000},
      {"", 0},
      {"s", 0},
      {"-1s", 0},
      {"0", 0},
      {"5x", 0},
      {"1s5", 0},
      {".s", 0},
      {"1e3s", 0},
      {"9999999999h", 0},
  };
  for (const Case& c : cases) {
    Result<timeutil::Duration> d = ParseDuration(c.text);
    if (c.ns == 0) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.err.message();
      EXPECT_EQ(d.value.count(), c.ns) << c.text;
    }
  }
}

}  // namespace
}  // namespace hostagent::hostctl
