// The pure parts of the serve and of the commands that go through it: which agents --agent and
// --all pick, the labels of their rows, the serve's command line, the control messages read back,
// and how the control socket is claimed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/encodable.h"
#include "tests/support/temp_dir.h"
#include "tools/hostctl/control/agents.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/options.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

AgentInfo Agent(uint64_t serial, std::string id, std::string name, std::string address,
                std::string_view state = kStateUp, bool verified = false) {
  AgentInfo a;
  a.serial = serial;
  a.id = std::move(id);
  a.name = std::move(name);
  a.address = std::move(address);
  a.state = std::string(state);
  a.verified = verified;
  return a;
}

// Two hosts named "web", a database, a host that reported no machine id (known by its address),
// a lost record, and two connections claiming the same unverified machine id.
std::vector<AgentInfo> Held() {
  return {
      Agent(1, "aaaa", "web", "10.0.0.1:4000"),
      Agent(2, "CN=db", "db", "10.0.0.2:4000", kStateUp, true),
      Agent(3, "bbbb", "web", "10.0.0.3:4000", kStateStale),
      Agent(4, "10.0.0.4", "cache", "10.0.0.4:5000"),
      Agent(5, "cccc", "old", "10.0.0.5:4000", kStateLost),
      Agent(6, "dddd", "twin", "10.0.0.6:4000"),
      Agent(7, "dddd", "twin2", "10.0.0.7:4000"),
  };
}

std::string Serials(const std::vector<AgentInfo>& picked) {
  std::string s;
  for (const AgentInfo& a : picked) s += std::to_string(a.serial);
  return s;
}

TEST(SelectAgents, ByIdAddressOrNameAndNeverAnAmbiguousOne) {
  struct Case {
    std::vector<std::string> agents;
    std::vector<std::string> allNamed;
    bool all;
    std::string serials;  // empty: must fail
    std::string errorPart;
  };
  const Case cases[] = {
      {{"db"}, {}, false, "2", ""},
      {{"CN=db"}, {}, false, "2", ""},
      {{"bbbb"}, {}, false, "3", ""},
      {{"10.0.0.3:4000"}, {}, false, "3", ""},
      // An agent known by its address is found by the host address alone, whatever its port.
      {{"10.0.0.4"}, {}, false, "4", ""},
      // A name held twice is refused with both candidates, unless --all-named allows it.
      {{"web"}, {}, false, "", "\"web\" matches 2 agents: web [aaaa] (10.0.0.1:4000), web [bbbb]"},
      {{"web"}, {"web"}, false, "13", ""},
      {{}, {"web"}, false, "13", ""},
      // The hint is a command that works: an address, and --all-named only for a name.
      {{"web"},
       {},
       false,
       "",
       "; pick one with --agent 10.0.0.1:4000, or all of them with "
       "--all-named web"},
      {{"10.0.0.1:4000"}, {}, false, "1", ""},
      // An unverified id claimed twice is ambiguous too: neither claimant is picked by it.
      {{"dddd"}, {}, false, "", "matches 2 agents"},
      {{"dddd"}, {}, false, "", "(10.0.0.7:4000); pick one with --agent 10.0.0.6:4000"},
      // The order given counts; an agent picked twice is asked once.
      {{"db", "10.0.0.1:4000", "aaaa"}, {}, false, "21", ""},
      // --all leaves the lost out; a lost agent named on its own is still picked (it fails).
      {{}, {}, true, "123467", ""},
      {{"old"}, {}, false, "5", ""},
      {{"nosuch"}, {}, false, "", "no agent \"nosuch\"; known agents: web [aaaa] (10.0.0.1:4000)"},
      {{}, {"nosuch"}, false, "", "no agent named \"nosuch\""},
      // One unknown entry fails the whole selection.
      {{"db", "10.0.0.9:4000"}, {}, false, "", "no agent \"10.0.0.9:4000\""},
      // An address or an id is matched whole, never by prefix.
      {{"10.0.0"}, {}, false, "", "no agent"},
      {{"aaa"}, {}, false, "", "no agent"},
      {{}, {}, false, "", "6 agents are connected; pick with --agent"},
  };
  for (const Case& c : cases) {
    auto r = SelectAgents(Held(), Selection{c.agents, c.allNamed, c.all});
    const std::string what = testing::PrintToString(c.agents) + testing::PrintToString(c.allNamed) +
                             (c.all ? " all" : "");
    if (c.serials.empty()) {
      EXPECT_FALSE(r.ok()) << what;
      EXPECT_NE(r.err.message().find(c.errorPart), std::string::npos)
          << what << ": " << r.err.message();
    } else {
      ASSERT_TRUE(r.ok()) << what << ": " << r.err.message();
      EXPECT_EQ(Serials(r.value), c.serials) << what;
    }
  }

  // A single live agent is picked without being named, lost records aside; none held is an
  // error for every form.
  std::vector<AgentInfo> one = {Held()[1], Held()[4]};
  auto single = SelectAgents(one, Selection{});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(Serials(single.value), "2");
  for (bool all : {false, true}) {
    auto none = SelectAgents({}, Selection{{}, {}, all});
    EXPECT_FALSE(none.ok());
    EXPECT_NE(none.err.message().find("no agent is connected"), std::string::npos);
  }
  EXPECT_TRUE(SelectAgents({}, Selection{{"web"}, {}, false}).err.Is(ErrorKind::kNotExist));

  // An unknown agent among many names ten known ones, and how many more there are.
  std::vector<AgentInfo> many;
  for (uint64_t i = 1; i <= 13; i++) {
    many.push_back(Agent(i, "id" + std::to_string(i), "h" + std::to_string(i), "10.0.1.1:1"));
  }
  const std::string unknown = SelectAgents(many, Selection{{"x"}, {}, false}).err.message();
  EXPECT_NE(unknown.find("h10 [id10] (10.0.1.1:1), and 3 more"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("h11"), std::string::npos) << unknown;
}

TEST(SelectAgents, ALiveAgentOutranksTheLostRecordOfTheSameHost) {
  std::vector<AgentInfo> known = {Agent(1, "aaaa", "web", "10.0.0.1:4000", kStateLost),
                                  Agent(2, "aaaa", "web", "10.0.0.1:4100")};
  for (const char* w : {"aaaa", "web", "10.0.0.1"}) {
    auto r = SelectAgents(known, Selection{{w}, {}, false});
    ASSERT_TRUE(r.ok()) << w << ": " << r.err.message();
    EXPECT_EQ(Serials(r.value), "2") << w;
  }
}

TEST(HostLabels, AddTheAddressOnlyToNamesHeldTwice) {
  std::vector<AgentInfo> picked = {Held()[0], Held()[1], Held()[2], Agent(8, "eeee", "", "x:1")};
  EXPECT_EQ(HostLabels(picked),
            (std::vector<std::string>{"web@10.0.0.1:4000", "db", "web@10.0.0.3:4000", "eeee"}));
}

TEST(ParseArgs, ServeAgentAndAllOptions) {
  ParseOutcome serve = ParseArgs({"serve", "--listen", ":7071", "--control", "/run/x.sock"});
  ASSERT_EQ(serve.action, ParseOutcome::Action::kRun) << serve.error;
  EXPECT_EQ(serve.options.command, Command::kServe);
  EXPECT_EQ(serve.options.control, "/run/x.sock");
  EXPECT_TRUE(serve.options.listenGiven);

  ParseOutcome pick = ParseArgs({"scan", "--pid", "1", "--agent", "web", "--agent=10.0.0.2:4000"});
  ASSERT_EQ(pick.action, ParseOutcome::Action::kRun) << pick.error;
  EXPECT_EQ(pick.options.agents, (std::vector<std::string>{"web", "10.0.0.2:4000"}));
  EXPECT_FALSE(pick.options.listenGiven);
  EXPECT_TRUE(ParseArgs({"--all", "ping"}).options.all);
  EXPECT_EQ(ParseArgs({"agents", "--json"}).options.command, Command::kAgents);

  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  const Case cases[] = {
      {{"ping", "--all", "--agent", "a"}, "without --agent and --all-named"},
      {{"ping", "--all-named", "web", "--all"}, "without --agent and --all-named"},
      {{"watch", "--all"}, "belong to ping, os-info, scan, sockets"},
      {{"watch", "--all-named", "web"}, "belong to ping, os-info, scan, sockets"},
      {{"ping", "--listen", ":1", "--all-named", "web"}, "talk to a running serve"},
      {{"agents", "--agent", "a"}, "belong to ping"},
      {{"ping", "--agent", ""}, "--agent needs"},
      {{"serve", "--spawn-agent", "x"}, "serve takes no --spawn-agent"},
      // --listen and --spawn-agent mean "listen yourself": no serve is asked.
      {{"ping", "--listen", ":1", "--all"}, "talk to a running serve"},
      {{"ping", "--spawn-agent", "x", "--agent", "a"}, "talk to a running serve"},
      {{"agents", "--listen", ":1"}, "talk to a running serve"},
      {{"ping", "--listen", ":1", "--control", "/x"}, "talk to a running serve"},
      {{"serve", "extra"}, "serve takes no arguments"},
  };
  for (const Case& c : cases) {
    ParseOutcome p = ParseArgs(c.args);
    EXPECT_EQ(p.action, ParseOutcome::Action::kUsageError) << testing::PrintToString(c.args);
    EXPECT_NE(p.error.find(c.errorPart), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << p.error;
  }
}

TEST(ControlProtocol, MalformedMessagesAreRefused) {
  const char* badCalls[] = {
      "[]",
      "{}",
      R"({"method":""})",
      R"({"method":1})",
      R"({"method":"m","agents":"a"})",
      R"({"method":"m","agents":[1]})",
      R"({"method":"m","all_named":"web"})",
      R"({"method":"m","all":"yes"})",
      R"({"method":"m","timeout_ms":0})",
      R"({"method":"m","timeout_ms":1.5})",
      "{",
  };
  for (const char* text : badCalls) EXPECT_FALSE(DecodeCallRequest(text).ok()) << text;

  const char* badAnswers[] = {
      R"({"index":0,"agent":"a","address":"b"})",  // neither result, error nor failure
      R"({"index":0,"agent":"a","address":"b","error":{"code":"x","message":"m"}})",
      R"({"index":"0","agent":"a","address":"b","result":1})",
      "null",
  };
  for (const char* text : badAnswers) EXPECT_FALSE(DecodeAnswer(text).ok()) << text;

  // What the client writes is what the serve reads, params kept as text.
  CallRequest c{
      "process.scan", std::string(R"({"rule":{"pids":[1]}})"), {"web", "db"}, {"app"}, true, 1500,
      "n0nce"};
  auto text = json::Marshal(json::Encodable::Of(c));
  ASSERT_TRUE(text.ok());
  auto back = DecodeCallRequest(text.value);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.method, c.method);
  EXPECT_EQ(back.value.params, c.params);
  EXPECT_EQ(back.value.agents, c.agents);
  EXPECT_EQ(back.value.allNamed, c.allNamed);
  EXPECT_TRUE(back.value.all);
  EXPECT_EQ(back.value.timeoutMs, 1500);
  EXPECT_EQ(back.value.nonce, "n0nce");
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file at `path` that nobody listens on, as a killed serve leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(IsSocket(path));
}

TEST(ControlSocket, OneServePerPathAndAStaleSocketReplaced) {
  support::TempDir dir("hostctl_ctl");
  const std::string path = dir.path() + "/ctl.sock";

  LeaveStaleSocket(path);
  auto first = ControlSocket::Claim(path);
  ASSERT_TRUE(first.ok()) << first.err.message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto dial = DialControl(path);
  ASSERT_TRUE(dial.ok()) << dial.err.message();
  close(dial.value);

  // A second claim is refused and leaves the live socket in place.
  auto second = ControlSocket::Claim(path);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.err.message().find("another hostctl serve is running on " + path),
            std::string::npos)
      << second.err.message();
  EXPECT_TRUE(IsSocket(path));
  dial = DialControl(path);
  ASSERT_TRUE(dial.ok()) << dial.err.message();
  close(dial.value);

  // A clean end removes the socket; dialling then says that no serve runs.
  first.value.reset();
  EXPECT_FALSE(IsSocket(path));
  EXPECT_TRUE(DialControl(path).err.Is(ErrorKind::kNotExist));

  // A file that is not a socket is never removed.
  { std::ofstream(path) << "precious"; }
  auto onFile = ControlSocket::Claim(path);
  ASSERT_FALSE(onFile.ok());
  EXPECT_NE(onFile.err.message().find("is not a socket"), std::string::npos);
  std::ifstream kept(path);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "precious");
}

TEST(ControlSocket, AServeWithoutTheLockIsNotReplaced) {
  // Something listens on the path without holding the lock (another program, or a serve whose
  // lock file was removed): its socket stays.
  support::TempDir dir("hostctl_ctl");
  const std::string path = dir.path() + "/ctl.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto claim = ControlSocket::Claim(path);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.err.message().find("something already answers"), std::string::npos)
      << claim.err.message();
  EXPECT_TRUE(IsSocket(path));
  close(fd);
}

// Paths that could lead a console to a socket someone else put there are refused, for dialling
// and for binding alike, each with what is wrong.
TEST(ControlSocket, SymbolicLinksAndOtherUsersFilesAreRefused) {
  support::TempDir dir("hostctl_ctl");
  const std::string real = dir.path() + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  LeaveStaleSocket(real + "/ctl.sock");
  ASSERT_EQ(symlink(real.c_str(), (dir.path() + "/linked").c_str()), 0);
  ASSERT_EQ(symlink((real + "/ctl.sock").c_str(), (real + "/alias.sock").c_str()), 0);
  // A directory of another user, in a directory anyone may write to: not root's doing.
  const std::string open = dir.path() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  const std::string foreign = open + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  const bool root = getuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 4321, 4321), 0);
    LeaveStaleSocket(real + "/theirs.sock");
    ASSERT_EQ(chown((real + "/theirs.sock").c_str(), 4321, 4321), 0);
  }
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
    bool needsRoot;
  } cases[] = {
      {real + "/ctl.sock", "", false},
      {real + "/none.sock", "", false},
      {dir.path() + "/linked/ctl.sock",
       "control socket directory " + dir.path() + "/linked is a symbolic link; refusing it", false},
      {real + "/alias.sock",
       "control socket " + real + "/alias.sock is a symbolic link; refusing it", false},
      {foreign + "/ctl.sock",
       "control socket directory " + foreign +
           " belongs to uid 4321, neither root nor uid 0; "
           "refusing it",
       true},
      {real + "/theirs.sock",
       "control socket " + real +
           "/theirs.sock belongs to uid 4321, not to root, uid 0 or the "
           "owner of " +
           real + "; refusing it",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needsRoot && !root) continue;  // only root can give a file to another user
    EXPECT_EQ(CheckControlPath(c.path).message(), c.error);
    if (c.error.empty()) continue;
    auto claim = ControlSocket::Claim(c.path);
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.err.message(), c.error);
    auto dial = DialControl(c.path);
    ASSERT_FALSE(dial.ok());
    EXPECT_EQ(dial.err.message(), c.error);
    EXPECT_FALSE(dial.err.Is(ErrorKind::kNotExist));
  }
}

TEST(ControlSocket, PeersAllowedAreTheOwnerRootAndTheControlGroup) {
  const uid_t hub = 990;
  const gid_t group = 990;
  struct Case {
    const char* name;
    std::optional<gid_t> group;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool allowed;
  } cases[] = {
      {"the hub's own user", std::nullopt, hub, 5, {}, true},
      {"root", std::nullopt, 0, 0, {}, true},
      {"another user, no control group", std::nullopt, 1000, group, {group}, false},
      {"another user, primary group is the control group", group, 1000, group, {}, true},
      {"another user, a member of the control group", group, 1000, 1000, {27, group, 100}, true},
      {"another user, other groups only", group, 1000, 1000, {27, 100}, false},
      {"a control group of root", gid_t{0}, 1000, 1000, {0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlPeerAllowed(hub, c.group, c.uid, c.gid, c.groups), c.allowed) << c.name;
  }
}

// With a control group the socket is that group's and open to it; the peer check still decides.
TEST(ControlSocket, ClaimWithAGroupOpensTheSocketToIt) {
  support::TempDir dir("hostctl_ctl");
  const std::string path = dir.path() + "/ctl.sock";
  auto claim = ControlSocket::Claim(path, getgid());
  ASSERT_TRUE(claim.ok()) << claim.err.message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(claim.value->group(), std::optional<gid_t>(getgid()));
  // The kernel hands a connected peer's supplementary groups over: ours, here.
  auto dial = DialControl(path);
  ASSERT_TRUE(dial.ok()) << dial.err.message();
  int served = accept(claim.value->fd(), nullptr, nullptr);
  ASSERT_GE(served, 0);
  std::vector<gid_t> mine(static_cast<size_t>(getgroups(0, nullptr)));
  mine.resize(static_cast<size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
  std::vector<gid_t> got = PeerGroups(served);
  std::sort(mine.begin(), mine.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, mine);
  close(served);
  close(dial.value);
}

TEST(ControlSocket, DefaultPathFollowsTheRuntimeDirectory) {
  {
    support::ScopedEnv xdg("XDG_RUNTIME_DIR", std::string("/run/user/1234"));
    EXPECT_EQ(DefaultControlPath(), "/run/user/1234/hostctl.sock");
  }
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    support::ScopedEnv xdg("XDG_RUNTIME_DIR", v);
    EXPECT_EQ(DefaultControlPath(), "/tmp/hostctl-" + std::to_string(getuid()) + "/hostctl.sock");
  }
}

}  // namespace
}  // namespace hostagent::hostctl
