/*
 * Checks how hostctl turns its arguments into options, and that the command table, the help text
 * and the requests agree with them. Most tests are tables of argument lists run through ParseArgs,
 * whose outcome holds an action, the options and an error text. The action is looked at first,
 * since the options count only for kRun and the error text for kUsageError. Values of environment
 * variables are handed to ParseArgs as further arguments, so these cases do not depend on the
 * environment the tests run in. The smaller parsers for sizes, durations and the table width have
 * tables of their own.
 */
#include "tools/hostctl/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/hostctl/command_table.h"
#include "tools/hostctl/commands.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using Action = ParseOutcome::Action;
using namespace std::chrono_literals;

// The scan rule as compact text: pids then name/arg pairs, e.g. "pids=1,2 [sh|x] [|-jar]".
std::string DescribeRule(const protocol::ScanRule& r) {
  // Both lists are tested before they are read, as either may be absent. An absent list and an
  // empty one give the same text, so a comparison through this function does not tell them apart.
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
    // What DescribeRule gives for the parsed rule. Being one text, it checks the order of the ids
    // and of the pairs as well as their content.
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
    // back() needs a row with at least one argument. A row with an empty list would have to print
    // its arguments another way, as UsageErrors does.
    ASSERT_EQ(p.action, Action::kRun) << c.args.back() << ": " << p.error;
    EXPECT_EQ(p.options.command, Command::kScan);
    EXPECT_EQ(DescribeRule(p.options.rule), c.rule) << testing::PrintToString(c.args);
  }
}

// The first half pins the defaults through a bare command. The second sets each of the same
// options to another value, before and after the command and in both the "--name value" and the
// "--name=value" form.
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
  // The timeout is kept in nanoseconds, so a fraction of a second survives: 1.5s is 1500 ms
  // exactly.
  EXPECT_EQ(p.options.timeout, std::chrono::nanoseconds(1500ms));
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(p.options.spawnAgent, "./build/bin/hostagent");

  EXPECT_EQ(ParseArgs({"-h"}).action, Action::kHelp);
  // Help goes before the checks of the command: "scan" without a selector is a usage error, yet
  // "scan --help" is not.
  EXPECT_EQ(ParseArgs({"scan", "--help"}).action, Action::kHelp);
  EXPECT_EQ(ParseArgs({"watch"}).options.command, Command::kWatch);
}

TEST(ParseArgs, CallTakesMethodAndValidatedParams) {
  ParseOutcome p = ParseArgs({"call", "process.scan", R"({"rule":{"pids":[1]}})"});
  ASSERT_EQ(p.action, Action::kRun) << p.error;
  EXPECT_EQ(p.options.command, Command::kCall);
  EXPECT_EQ(p.options.method, "process.scan");
  // The params are kept as the text that was typed. They are checked to be JSON but not written
  // anew.
  EXPECT_EQ(p.options.params, R"({"rule":{"pids":[1]}})");

  ParseOutcome none = ParseArgs({"call", "ping"});
  ASSERT_EQ(none.action, Action::kRun);
  // Missing params are an empty optional and not an empty text, so a request can leave them out
  // altogether.
  EXPECT_FALSE(none.options.params.has_value());

  // "--" lets params that look like an option through.
  ParseOutcome neg = ParseArgs({"call", "--", "x", "-5"});
  // The text "-5" also passes the JSON check, since a lone number is a valid JSON value. Without
  // the "--" the leading dash would make it look like an option.
  ASSERT_EQ(neg.action, Action::kRun) << neg.error;
  EXPECT_EQ(neg.options.params, "-5");
}

TEST(ParseArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Only a part of the message is compared, enough to show which check refused the arguments. A
    // row that fails for another reason than the one intended is therefore noticed.
    std::string errorPart;
  };
  // The ids cover both ends of the range: 0 and -3 are too small, and 2147483648 is one past the
  // largest signed 32-bit number. "12x" shows that the whole text must be a number, and "1 2" that
  // the params must be one JSON value with nothing behind it.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      // A slip of the fingers is named; a word far from any is not guessed at.
      {{"pnig"}, "unknown command: pnig (did you mean ping?)"},
      {{"agnets"}, "unknown command: agnets (did you mean agents?)"},
      {{"who-listen", "22"}, "(did you mean who-listens?)"},
      {{"ping", "--jsno"}, "unknown option: --jsno (did you mean --json?)"},
      {{"serve", "--max-con", "5"}, "(did you mean --max-conns?)"},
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
      {{"ping", "--listen", "localhost"}, R"(bad listen address "localhost": missing port)"},
      {{"ping", "--listen=::1:7071"}, "an IPv6 address needs brackets"},
      {{"ping", "--listen", "h:99999"}, "the port must be a number from 0 to 65535"},
      {{"call"}, "call needs a method"},
      {{"call", "m", "{bad"}, "params are not valid JSON"},
      {{"call", "m", "1 2"}, "params are not valid JSON"},
      {{"call", "m", "{}", "more"}, "at most one params"},
  };
  // The first row has no arguments at all, so the messages print the whole list instead of its
  // last element.
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    EXPECT_EQ(p.action, Action::kUsageError) << testing::PrintToString(c.args);
    EXPECT_NE(p.error.find(c.errorPart), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << p.error;
  }
  // The table's search for a part would also match a message with a suggestion behind it.
  // Comparing the whole text shows that a word unlike any command gets no "did you mean".
  EXPECT_EQ(ParseArgs({"frobnicate"}).error, "unknown command: frobnicate");
  // A bare port is on loopback for --listen as for --http.
  ParseOutcome bare = ParseArgs({"ping", "--listen", "7071"});
  ASSERT_EQ(bare.action, Action::kRun) << bare.error;
  EXPECT_EQ(bare.options.listen, "localhost:7071");
}

// The TLS files: the certificate and its key come together, and a client CA only with them.
TEST(ParseArgs, TLSFilesComeAsASet) {
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;  // empty: the set is accepted
  };
  // The pair is checked before the client CA can count: a CA with only a certificate gets the
  // error about the pair, while a CA alone is told that it needs both. An empty file name is an
  // error of its own, not a way to leave the option out.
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
      // A refused row ends here, because the file names below are expected only of an accepted
      // set.
      continue;
    }
    ASSERT_EQ(p.action, Action::kRun) << args << ": " << p.error;
    EXPECT_EQ(p.options.tlsCert, "s.pem") << args;
    EXPECT_EQ(p.options.tlsKey, "s.key") << args;
    // The number of arguments tells the two accepted rows apart. The one with a client CA uses the
    // "=" form and has four, the other has its values as separate arguments and has five. A new
    // accepted row must fit this rule, or the expected value has to come from the table.
    EXPECT_EQ(p.options.tlsClientCA, c.args.size() == 4 ? "ca.pem" : "") << args;
  }
  ParseOutcome plain = ParseArgs({"ping"});
  ASSERT_EQ(plain.action, Action::kRun);
  EXPECT_EQ(plain.options.tlsCert, "");
  EXPECT_EQ(plain.options.tlsKey, "");
  EXPECT_EQ(plain.options.tlsClientCA, "");
}

// The limits of serve: each option sets its field, the defaults are the hub's own, and a bad
// value or a limit given to another command is a usage error.
TEST(ParseArgs, ServeLimitOptions) {
  // Used at the end for the limits that no option sets. The others are compared with written-out
  // numbers below, so changing one of those defaults makes this test fail until the number here is
  // changed too.
  const HubLimits def;
  ParseOutcome plain = ParseArgs({"serve"});
  ASSERT_EQ(plain.action, Action::kRun) << plain.error;
  EXPECT_EQ(plain.options.limits.maxConnections, 20000u);
  EXPECT_EQ(plain.options.limits.maxUnprovenPerAddress, 64u);
  EXPECT_EQ(plain.options.limits.helloTimeout, 10s);
  EXPECT_EQ(plain.options.limits.messageTimeout, 30s);
  EXPECT_EQ(plain.options.limits.maxInput, 1024u * 1024);
  EXPECT_EQ(plain.options.limits.maxInputTotal, 512ull * 1024 * 1024);
  EXPECT_EQ(plain.options.limits.maxControlClients, 64u);
  EXPECT_EQ(plain.options.limits.staleAfter, 15s);
  EXPECT_EQ(plain.options.limits.keepLost, 10min);

  // Each value differs from its default, so an option that set nothing, or set its neighbour's
  // field, would show. The durations and sizes are given in mixed units to check the conversion:
  // 1m30s is 90 s and 64K is 65536 bytes.
  ParseOutcome p =
      ParseArgs({"serve", "--max-conns", "500", "--max-unproven=8", "--hello-timeout", "2.5s",
                 "--message-timeout", "1m", "--max-input", "64K", "--max-input-total", "2G",
                 "--max-control", "3", "--stale-after", "1m30s", "--keep-lost", "1h"});
  ASSERT_EQ(p.action, Action::kRun) << p.error;
  // A reference into `p`, which is read again after `q` is parsed. The second parse has an outcome
  // of its own, because assigning to `p` would change the values seen through `l`.
  const HubLimits& l = p.options.limits;
  EXPECT_EQ(l.maxConnections, 500u);
  EXPECT_EQ(l.maxUnprovenPerAddress, 8u);
  EXPECT_EQ(l.helloTimeout, 2500ms);
  EXPECT_EQ(l.messageTimeout, 60s);
  EXPECT_EQ(l.maxInput, 64u * 1024);
  // 2G is 2147483648, one more than a 32-bit int holds, so the shift is made on an unsigned 64-bit
  // number.
  EXPECT_EQ(l.maxInputTotal, 2ull << 30);
  EXPECT_EQ(l.maxControlClients, 3u);
  EXPECT_EQ(l.staleAfter, 90s);
  EXPECT_EQ(l.keepLost, 1h);
  // The waiting queue's two limits, in a parse of their own. Here 500ms is fine, while --keep-lost
  // refuses it below, because that one counts in whole seconds.
  ParseOutcome q = ParseArgs({"serve", "--max-queued", "4", "--queue-timeout", "500ms"});
  ASSERT_EQ(q.action, Action::kRun) << q.error;
  EXPECT_EQ(q.options.limits.maxQueuedPerAddress, 4u);
  EXPECT_EQ(q.options.limits.queueTimeout, 500ms);
  // The limits the command line has no option for keep their defaults.
  EXPECT_EQ(l.watchBacklog, def.watchBacklog);
  EXPECT_EQ(l.controlRequestTimeout, def.controlRequestTimeout);

  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  // A value finer than the unit of its limit is refused and not rounded: 1500us is one and a half
  // milliseconds, and 1.5s is no whole number of seconds. The two input limits are also checked
  // against each other, so 2M for one with 1M for the total fails although each is fine alone. The
  // last two rows give a valid limit to a command other than serve.
  const Case bad[] = {
      {{"serve", "--max-conns", "0"}, "--max-conns: expected a whole number from 1"},
      {{"serve", "--max-conns", "-1"}, "--max-conns: expected a whole number"},
      {{"serve", "--max-conns", "1k"}, "--max-conns: expected a whole number"},
      {{"serve", "--max-unproven", ""}, "--max-unproven: expected a whole number"},
      {{"serve", "--max-control", "99999999999999999999"}, "--max-control"},
      {{"serve", "--hello-timeout", "soon"}, "--hello-timeout: invalid duration"},
      {{"serve", "--message-timeout", "0s"}, "--message-timeout: invalid duration"},
      {{"serve", "--hello-timeout", "1500us"}, "--hello-timeout: a whole number of milli"},
      {{"serve", "--stale-after", "1.5s"}, "--stale-after: a whole number of seconds"},
      {{"serve", "--keep-lost", "500ms"}, "--keep-lost: a whole number of seconds"},
      {{"serve", "--max-input", "1T"}, R"(--max-input: invalid size "1T": unknown unit)"},
      {{"serve", "--max-input", "100"}, "--max-input: at least 4KiB"},
      {{"serve", "--max-input", "0"}, "must be greater than zero"},
      {{"serve", "--max-input-total", "99999999999G"}, "too large"},
      {{"serve", "--max-input", "2M", "--max-input-total", "1M"},
       "--max-input-total (1MiB) is below --max-input (2MiB)"},
      {{"serve", "--max-conns"}, "--max-conns needs a value"},
      {{"ping", "--max-conns", "5"}, "--max-conns is a limit of serve"},
      {{"agents", "--stale-after", "5s"}, "--stale-after is a limit of serve"},
  };
  for (const Case& c : bad) {
    ParseOutcome b = ParseArgs(c.args);
    EXPECT_EQ(b.action, Action::kUsageError) << testing::PrintToString(c.args);
    EXPECT_NE(b.error.find(c.errorPart), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << b.error;
  }
}

TEST(ParseSize, BytesOrKiBBasedSuffixes) {
  struct Case {
    std::string text;
    // Zero can mark a failure because a size of zero is itself refused, so no accepted text has
    // that value.
    uint64_t bytes;  // 0: must fail
  };
  // The last two rows overflow in different places. 18446744073709551616 is 2^64 and does not fit
  // into 64 bits as a number. 17179869184 is 2^34 and does fit, but times 2^30 for the G it is
  // 2^64 again, so the multiplication needs a check too. The suffix is a letter, alone or with
  // "iB", in either case; "1MB" is refused.
  const Case cases[] = {
      {"4096", 4096},
      {"64K", 65536},
      {"64k", 65536},
      {"1M", 1 << 20},
      {"1MiB", 1 << 20},
      {"512mib", 512 << 20},
      {"3G", 3ull << 30},
      {"1GiB", 1ull << 30},
      {"", 0},
      {"K", 0},
      {"0", 0},
      {"1.5M", 0},
      {"1 M", 0},
      {"-1", 0},
      {"1MB", 0},
      {"18446744073709551616", 0},
      {"17179869184G", 0},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseSize(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.message();
      EXPECT_EQ(r.value, c.bytes) << c.text;
    }
  }
  // The largest unit that divides the size evenly is used, so 2^30 is 1GiB and not 1024MiB. 1536
  // is one and a half KiB and stays in bytes, which keeps the text exact.
  EXPECT_EQ(FormatSize(512ull << 20), "512MiB");
  EXPECT_EQ(FormatSize(1 << 30), "1GiB");
  EXPECT_EQ(FormatSize(1536), "1536 bytes");
}

// HOSTCTL_CONTROL names the socket unless --control does, and makes a command need that serve
// as --control does; but, set for the whole session, it is no conflict with --listen.
TEST(ParseArgs, ControlSocketFromTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string control;
    // Whether a socket was named at all, by the option or by the environment. The path alone would
    // not say which case applies to a default.
    bool named;
  };
  // An empty `env` stands for a variable that is not set. The third row has both sources and keeps
  // the option's path.
  const Case cases[] = {
      {{"ping"}, "", "", false},
      {{"ping"}, "/run/env.sock", "/run/env.sock", true},
      {{"--control", "/run/opt.sock", "ping"}, "/run/env.sock", "/run/opt.sock", true},
      {{"--control", "/run/opt.sock", "agents"}, "", "/run/opt.sock", true},
      {{"serve"}, "/run/env.sock", "/run/env.sock", true},
      {{"--listen", "127.0.0.1:0", "ping"}, "/run/env.sock", "/run/env.sock", true},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args, c.env);
    ASSERT_EQ(p.action, Action::kRun) << testing::PrintToString(c.args) << ": " << p.error;
    EXPECT_EQ(p.options.control, c.control) << testing::PrintToString(c.args);
    EXPECT_EQ(p.options.controlNamed, c.named) << testing::PrintToString(c.args);
  }
  // The environment has a path here as well, but it is the written-out --control next to --listen
  // that makes this an error; the last row of the table passes with the environment's path alone.
  ParseOutcome both = ParseArgs({"--listen", ":1", "--control", "/x", "ping"}, "/run/env.sock");
  EXPECT_EQ(both.action, Action::kUsageError);
}

// The default is 30s too, so the value cannot show whether the option was given. The flag is what
// tells "--timeout 30s" from no option, a difference that matters in CallRequestOf: without the
// option it takes kDefaultCallTimeoutMs.
TEST(ParseArgs, TimeoutGivenIsTracked) {
  EXPECT_FALSE(ParseArgs({"ping"}).options.timeoutGiven);
  ParseOutcome p = ParseArgs({"--timeout", "30s", "--all", "ping"});
  EXPECT_TRUE(p.options.timeoutGiven);
  EXPECT_EQ(p.options.timeout, std::chrono::nanoseconds(30s));
}

TEST(UsageText, FitsEightyColumnsAndListsEveryLimitWithItsDefault) {
  const std::string text = UsageText("hostctl");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(DisplayWidth(line), 80u) << line;
  }
  // Each part is searched for on its own, anywhere in the text. The values in brackets repeat
  // defaults that ServeLimitOptions checks, so a new default has to be changed in both tests and
  // in the help.
  for (const char* part :
       {"--max-conns N", "(20000)", "--max-unproven N", "(64)", "--hello-timeout D", "(10s)",
        "--message-timeout D", "(30s)", "--max-input SIZE", "(1MiB)", "--max-input-total SIZE",
        "(512MiB)", "--max-control N", "--stale-after D", "(15s)", "--keep-lost D", "(10m)",
        "--all-named NAME", "$HOSTCTL_CONTROL"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // ServeLimitOptions sets these two limits but does not check their defaults, so the help text is
  // what holds them here.
  for (const char* part : {"--max-queued N", "(16384)", "--queue-timeout D", "(1m)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

// Every command of the table is one the rest of the console knows what to do with: one that sends
// a request has the CommandDef that says what it sends and how its answers show (and no other
// command has one), and the help lists it.
TEST(CommandTable, EveryCommandHasItsDefinitionAndItsHelp) {
  const std::string help = UsageText("hostctl");
  for (const CommandRow& row : CommandRows()) {
    const bool request = row.kind == CommandKind::kRequest;
    // Checked in both directions: a request without a definition fails, and so does a definition
    // for a command that sends no request.
    EXPECT_EQ(FindCommand(row.command) != nullptr, request) << row.name;
    // The line break and the blanks around the name make this match an entry of the command list.
    // A mention inside a sentence, or a longer command that begins with the same letters, does not
    // count.
    EXPECT_NE(help.find("\n  " + std::string(row.name) + " "), std::string::npos) << row.name;
    // The bare name may well be a usage error, as "scan" without a selector is. Only the "unknown
    // command" error would mean that the parser and the table disagree.
    EXPECT_EQ(ParseArgs({std::string(row.name)}).error.find("unknown command"), std::string::npos)
        << row.name;
  }
}

// The call a serve or a fleet is asked for: the command's method and params, the picks, and the
// time each agent is given (--timeout, never below 1ms; else the serve's own default).
TEST(CallRequestOf, MethodParamsPicksAndTimeout) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::optional<std::string> params;
    int64_t timeoutMs;
  };
  // 300us would be 0 in whole milliseconds and is raised to 1, while 2s is simply 2000.
  // who-listens has no method of its own: its port becomes a "socket.list" request for listening
  // sockets. Only the "call" row gives its method and params directly.
  const Case cases[] = {
      {{"--all", "ping"}, "ping", std::nullopt, kDefaultCallTimeoutMs},
      {{"--agent", "a", "--timeout", "2s", "call", "x.y", "[1]"}, "x.y", "[1]", 2000},
      {{"--all-named", "web", "--timeout", "300us", "os-info"}, "system.os_info", std::nullopt, 1},
      {{"--all", "who-listens", "22"},
       "socket.list",
       R"({"ports":[22],"listening":true})",
       kDefaultCallTimeoutMs},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    ASSERT_EQ(p.action, ParseOutcome::Action::kRun) << p.error;
    // For who-listens the parsed command is kSockets, so this finds the definition of sockets. The
    // pointer must be checked before it is used below, since FindCommand gives null for a command
    // that sends no request.
    const CommandDef* def = FindCommand(p.options.command);
    ASSERT_NE(def, nullptr);
    auto call = CallRequestOf(*def, p.options);
    ASSERT_TRUE(call.ok()) << call.err.message();
    EXPECT_EQ(call.value.method, c.method);
    EXPECT_EQ(call.value.params, c.params) << c.method;
    EXPECT_EQ(call.value.timeoutMs, c.timeoutMs) << c.method;
    // The picks have no column in the table. They must come through exactly as they were parsed,
    // so the options themselves are the expected values.
    EXPECT_EQ(call.value.agents, p.options.agents);
    EXPECT_EQ(call.value.allNamed, p.options.allNamed);
    EXPECT_EQ(call.value.all, p.options.all);
  }
}

// The help, which the manual page is checked against, names every option the parser takes.
TEST(UsageText, NamesEveryAcceptedOption) {
  const std::string text = UsageText("hostctl");
  for (const std::string& name : AcceptedOptionNames()) {
    // Listed as an entry: "  --name VALUE", "  --name  what it does", or "-h, --help".
    const std::string shown = (name.size() == 1 ? "-" : "--") + name;
    bool listed = false;
    // A hit counts only if the name ends there. "--max-input" is also found at the start of
    // "--max-input-total", where the next character is a dash, so the search goes on one character
    // further until an entry is found or the text ends.
    for (size_t at = text.find(" " + shown); at != std::string::npos && !listed;
         at = text.find(" " + shown, at + 1)) {
      // `at` is the blank before the dashes, hence the 1. If the name ends the text, the index
      // equals its size, which std::string allows and answers with a zero character.
      const char after = text[at + 1 + shown.size()];
      listed = after == ' ' || after == ',';
    }
    EXPECT_TRUE(listed) << shown;
  }
}

TEST(ParseArgs, ControlGroupIsANumericGroupOfServe) {
  ParseOutcome p = ParseArgs({"serve", "--control-group", "4242"});
  ASSERT_EQ(p.action, Action::kRun) << p.error;
  EXPECT_EQ(p.options.controlGroup, std::optional<uint32_t>(4242));
  EXPECT_EQ(ParseArgs({"serve", "--control-group=0"}).options.controlGroup,
            std::optional<uint32_t>(0));
  // Group 0 is a value that can be asked for, so "not given" has to be an empty optional and
  // cannot be a number.
  EXPECT_FALSE(ParseArgs({"serve"}).options.controlGroup);
  // (arguments, the error)
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"serve", "--control-group", "hostctl"},
       "--control-group needs a numeric group id, not \"hostctl\""},
      {{"serve", "--control-group", "-1"}, "--control-group needs a numeric group id, not \"-1\""},
      {{"agents", "--control-group", "7"}, "--control-group belongs to serve"},
  };
  for (const auto& [args, error] : bad) {
    ParseOutcome b = ParseArgs(args);
    EXPECT_EQ(b.action, Action::kUsageError) << testing::PrintToString(args);
    // The whole message is compared here, not a part of it, so the table must follow each change
    // of its wording.
    EXPECT_EQ(b.error, error);
  }
}

TEST(ParseArgs, WebConsoleIsOnLoopbackUnlessAnAddressIsGiven) {
  // (--http as given, the address listened on)
  const std::pair<std::string, std::string> good[] = {
      {"8080", "localhost:8080"},     {":8080", "localhost:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"}, {"0.0.0.0:8443", "0.0.0.0:8443"},
      {"[::1]:8080", "[::1]:8080"},   {"hub.example:80", "hub.example:80"},
  };
  for (const auto& [given, listened] : good) {
    ParseOutcome p = ParseArgs({"serve", "--http", given});
    ASSERT_EQ(p.action, Action::kRun) << given << ": " << p.error;
    EXPECT_EQ(p.options.http, listened);
  }
  ParseOutcome token = ParseArgs({"serve", "--http=8080", "--http-token", "/etc/t"});
  ASSERT_EQ(token.action, Action::kRun) << token.error;
  EXPECT_EQ(token.options.httpToken, "/etc/t");
  // An empty address is how the options say that no web console was asked for.
  EXPECT_EQ(ParseArgs({"serve"}).options.http, "");
  // (arguments, a part of the error)
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"serve", "--http", ""}, "--http: bad listen address"},
      {{"serve", "--http", "99999"}, "--http: bad listen address"},
      {{"serve", "--http", "host"}, "--http: bad listen address"},
      {{"serve", "--http", "[]:80"}, "--http: bad listen address"},
      {{"serve", "--http-token", "/etc/t"}, "--http-token needs --http ADDR"},
      {{"serve", "--http", "8080", "--http-token", ""}, "--http-token needs a file name"},
      {{"agents", "--http", "8080"}, "--http and --http-token belong to serve"},
      {{"ping", "--http-max-searches", "2"}, "--http-max-searches is a limit of serve"},
      {{"serve", "--http-rate", "0"}, "--http-rate: expected a whole number from 1"},
      {{"serve", "--http-head-timeout", "1.5ms"}, "--http-head-timeout: a whole number of"},
  };
  for (const auto& [args, error] : bad) {
    ParseOutcome b = ParseArgs(args);
    EXPECT_EQ(b.action, Action::kUsageError) << testing::PrintToString(args);
    EXPECT_NE(b.error.find(error), std::string::npos) << b.error;
  }
}

TEST(ParseDuration, AcceptsUnitsAndRejectsNonsense) {
  struct Case {
    std::string text;
    // As with ParseSize, zero can mark a failure because a duration of zero is refused.
    int64_t ns;  // 0: must fail
  };
  // A lone number counts as seconds, but a number without a unit after another part is refused, as
  // in "1s5". The parts add up: 1h30m is 3600 + 1800 = 5400 s. The last row is about 3.6e22 ns,
  // far beyond the 9.2e18 that a signed 64-bit count can hold.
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

namespace hostagent::hostctl {
namespace {

TEST(ParseArgs, SocketFiltersAndWhoListens) {
  // A repeated option adds to its list in the order given. States and protocols are accepted in
  // any case but stored in one spelling, so "listen" becomes "LISTEN" and "TCP6" becomes "tcp6".
  ParseOutcome p = ParseArgs({"sockets", "--port", "22", "--port=443", "--state", "listen",
                              "--proto", "TCP6", "--pid", "7", "--listening", "--all"});
  ASSERT_EQ(p.action, ParseOutcome::Action::kRun) << p.error;
  EXPECT_EQ(p.options.command, Command::kSockets);
  EXPECT_EQ(p.options.sockets.ports, (std::vector<uint32_t>{22, 443}));
  EXPECT_EQ(p.options.sockets.states, std::vector<std::string>{"LISTEN"});
  EXPECT_EQ(p.options.sockets.protos, std::vector<std::string>{"tcp6"});
  EXPECT_EQ(p.options.sockets.pids, std::vector<int32_t>{7});
  EXPECT_TRUE(p.options.sockets.listening);
  EXPECT_TRUE(p.options.all);

  p = ParseArgs({"--agent", "web", "who-listens", "27555"});
  ASSERT_EQ(p.action, ParseOutcome::Action::kRun) << p.error;
  // who-listens is a short form of sockets: its one argument becomes the port filter, and
  // `listening` is set without the option being given.
  EXPECT_EQ(p.options.command, Command::kSockets);
  EXPECT_EQ(p.options.sockets.ports, std::vector<uint32_t>{27555});
  EXPECT_TRUE(p.options.sockets.listening);

  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  // --pid is shared by scan and sockets, while --name and --arg stay with scan and the port and
  // listening filters with sockets. The rows near the end check this from both sides.
  const Case cases[] = {
      {{"sockets", "--port", "0"}, "--port needs a port number from 1 to 65535"},
      {{"sockets", "--port", "65536"}, "not \"65536\""},
      {{"sockets", "--port", "-1"}, "--port needs"},
      {{"sockets", "--state", "OPEN"}, "--state needs one of ESTABLISHED"},
      {{"sockets", "--proto", "sctp"}, "--proto needs one of tcp, tcp6, udp, udp6, unix"},
      {{"sockets", "--pid", "-4"}, "--pid needs a process id"},
      {{"sockets", "--name", "x"}, "--name and --arg belong to the scan command"},
      {{"sockets", "22"}, "sockets takes no arguments"},
      {{"who-listens"}, "who-listens needs one port number"},
      {{"who-listens", "22", "23"}, "who-listens needs one port number"},
      {{"who-listens", "http"}, "who-listens needs a port number from 1 to 65535"},
      {{"scan", "--pid", "1", "--port", "22"}, "--port belongs to the sockets"},
      {{"ping", "--listening"}, "--listening belongs to the sockets"},
  };
  for (const Case& c : cases) {
    ParseOutcome bad = ParseArgs(c.args);
    EXPECT_EQ(bad.action, ParseOutcome::Action::kUsageError) << testing::PrintToString(c.args);
    EXPECT_NE(bad.error.find(c.errorPart), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << bad.error;
  }
}

TEST(TableWidth, ColumnsWinOverTheTerminalWhenPositive) {
  struct Case {
    const char* columns;
    size_t terminal;
    size_t want;
  };
  // The text wins only if all of it is a positive number within the limit, otherwise the
  // terminal's width is taken. "8O" ends in the letter O, so 90 is used; 100000 is still accepted
  // and 999999 is not. With neither source the result is 0.
  const Case cases[] = {
      {nullptr, 0, 0},    {nullptr, 132, 132},   {"80", 0, 80}, {"60", 200, 60},
      {"0", 100, 100},    {"-5", 100, 100},      {"", 0, 0},    {"8O", 90, 90},
      {"999999", 90, 90}, {"100000", 0, 100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TableWidth(c.columns, c.terminal), c.want)
        << (c.columns ? c.columns : "(unset)") << " / " << c.terminal;
  }
}

}  // namespace
}  // namespace hostagent::hostctl

namespace hostagent::hostctl {
namespace {

// --nats (or HOSTCTL_NATS) joins serve to a fleet and sends the other commands to every hub;
// what cannot go through a fleet is refused before anything dials.
TEST(ParseArgs, NatsBelongsToServeAndToCommandsThatPickAgents) {
  ParseOutcome serve =
      ParseArgs({"serve", "--nats", "nats://10.0.0.9:4222,tls://n2", "--nats-announce", "500ms"});
  ASSERT_EQ(serve.action, ParseOutcome::Action::kRun) << serve.error;
  // The list stays one text in the options, although each of its addresses has been checked by
  // then.
  EXPECT_EQ(serve.options.nats, "nats://10.0.0.9:4222,tls://n2");
  EXPECT_EQ(serve.options.natsAnnounce, std::chrono::milliseconds(500));

  // The environment stands for --nats where a fleet can be asked, and only there.
  EXPECT_EQ(ParseArgs({"agents"}, "", "nats://n1").options.nats, "nats://n1");
  EXPECT_EQ(ParseArgs({"--all", "ping"}, "", "nats://n1").options.nats, "nats://n1");
  // With --control, --listen or watch the variable is passed over without an error, so a setting
  // for the whole session does not break these commands. Written out, --nats with --control or
  // with watch is refused, as the table below shows.
  EXPECT_EQ(ParseArgs({"--control", "/x.sock", "agents"}, "", "nats://n1").options.nats, "");
  EXPECT_EQ(ParseArgs({"--listen", "127.0.0.1:0", "ping"}, "", "nats://n1").options.nats, "");
  EXPECT_EQ(ParseArgs({"watch"}, "", "nats://n1").options.nats, "");
  // A serve joins it whatever it listens on, as its service starts it.
  EXPECT_EQ(ParseArgs({"serve", "--listen", "localhost:7071", "--control", "/run/x.sock"}, "",
                      "nats://n1")
                .options.nats,
            "nats://n1");
  EXPECT_EQ(ParseArgs({"agents", "--nats", "nats://n2"}, "", "nats://n1").options.nats,
            "nats://n2");

  // (arguments, HOSTCTL_NATS, a fragment of the error)
  const std::tuple<std::vector<std::string>, std::string, std::string> bad[] = {
      {{"agents", "--nats", "http://n1"}, "", "--nats: nats: url"},
      {{"agents"}, "ftp://n1", "HOSTCTL_NATS: nats: url"},
      {{"ping", "--nats", "nats://n1"}, "", "pick agents with --agent, --all-named or --all"},
      {{"watch", "--nats", "nats://n1"}, "", "--nats does not take watch"},
      {{"agents", "--nats", "nats://n1", "--control", "/x.sock"}, "", "without --control"},
      {{"agents", "--nats-ca", "ca.pem"}, "", "--nats-ca needs --nats"},
      {{"serve", "--nats", "nats://n1", "--nats-cert", "c.pem"}, "", "go together"},
      {{"agents", "--nats", "nats://n1", "--nats-announce", "1s"}, "", "belongs to serve --nats"},
      {{"serve", "--nats-announce", "1s"}, "", "belongs to serve --nats"},
      {{"serve", "--nats", "nats://n1", "--nats-announce", "1ms"}, "", "from 100ms to 10m"},
  };
  for (const auto& [args, env, part] : bad) {
    // The empty second argument leaves the control socket's variable unset, so only `env` can
    // matter. A bad address is blamed on where it came from: the first row expects "--nats:" in
    // front, the second "HOSTCTL_NATS:".
    ParseOutcome p = ParseArgs(args, "", env);
    EXPECT_EQ(p.action, ParseOutcome::Action::kUsageError) << args[0] << " " << part;
    EXPECT_NE(p.error.find(part), std::string::npos) << p.error;
  }
}

}  // namespace
}  // namespace hostagent::hostctl
