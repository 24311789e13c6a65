/*
 * Runs the store against real files in temporary directories, each test opening a Store on a
 * directory, writing a Batch and reading the result back through the store or as raw bytes. The
 * file tests cover what Open must decide: accept and migrate a file carrying our application id,
 * refuse one that is foreign, newer or damaged without touching it, report a read-only place, and
 * recover what a killed process committed. Stores sit in inner scopes or helpers where the file is
 * read afterwards, because closing is what brings the main file up to date. The last tests share a
 * fixture of nine events and check filters, limit and trimming by their times alone.
 */
#include "tools/hostctl/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "tests/tools/hostctl/store/state_dir.h"
#include "tools/hostctl/store/db.h"
#include "tools/hostctl/store/schema.h"

namespace hostagent::hostctl::store {
namespace {

using testing::ReadFile;
using testing::StateDir;
using testing::WriteFile;

// The id is worked into the names and the machine id, so two hosts never share them: "web-3" gives
// "web-3.example", "web-3" and "mid-web-3". The facts are filled by position, so the order here
// must follow the order of the fields in the struct.
HostRecord Host(const std::string& id) {
  HostRecord h;
  h.id = id;
  h.trust = "verified";
  h.names = {id + ".example", id};
  h.addresses = {"192.0.2.7:40000"};
  h.facts = {"mid-" + id, "boot-1", "1.2.3", "6.1.0", "Debian GNU/Linux 12", 1700000000000};
  h.firstSeen = 1000;
  h.lastSeen = 2000;
  h.lastHub = "hub-a";
  h.state = "up";
  return h;
}

// Process, pid, protocol and address are fixed, so tests tell listener events apart by host, time,
// port and `what`.
Event Listener(const std::string& host, int64_t time, int port, const std::string& what) {
  Event e;
  e.time = time;
  e.host = host;
  e.kind = EventKind::kListener;
  e.what = what;
  e.proto = "tcp";
  e.address = "0.0.0.0";
  e.port = port;
  e.pid = 4242;
  e.process = "nginx";
  return e;
}

// The move is from "up" to "lost" whatever `what` says; the port and process fields keep their
// defaults.
Event StateChange(const std::string& host, int64_t time, const std::string& what) {
  Event e;
  e.time = time;
  e.host = host;
  e.kind = EventKind::kState;
  e.what = what;
  e.from = "up";
  e.to = "lost";
  return e;
}

// Reduces events to their times, in the order returned, so one comparison checks both selection
// and order. It identifies events only where times are unique, as in the fixture below.
std::vector<int64_t> Times(const std::vector<Event>& events) {
  std::vector<int64_t> t;
  for (const Event& e : events) t.push_back(e.time);
  return t;
}

TEST(StateFileTest, ReopenKeepsHostsAndEventsInAWalFileOfOurs) {
  StateDir dir;
  {
    // This store must be closed before the file's bytes are read: in WAL mode a commit may sit in
    // the log until the last connection closes and folds it into the main file.
    Store s;
    ASSERT_TRUE(Store::Open(dir.path(), &s).ok());
    Batch b;
    b.hosts["web-3"] = Host("web-3");
    b.hosts["db-1"] = Host("db-1");
    b.events = {StateChange("web-3", 10, "connected"), Listener("web-3", 20, 8080, "appeared")};
    ASSERT_TRUE(s.Write(b).ok());
    // A later record of a host adds names, keeps the earliest first-seen and the latest facts.
    Batch later;
    HostRecord again = Host("web-3");
    // Only the new name is given here, so finding all three names after reopening proves a merge
    // rather than a replacement.
    again.names = {"web-3.new"};
    again.firstSeen = 5000;
    again.lastSeen = 6000;
    again.facts.bootId = "boot-2";
    again.state = "lost";
    later.hosts["web-3"] = again;
    // One batch both updates a host and forgets another, which leaves a single host to load.
    later.forgotten = {"db-1"};
    ASSERT_TRUE(s.Write(later).ok());
  }
  std::string bytes = ReadFile(dir.file());
  // An SQLite header is 100 bytes long, so the fixed offsets read below are in range.
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 2) << "the file is in WAL mode";
  // The header stores the id as four big-endian bytes, which is why it reads as text in this
  // order.
  EXPECT_EQ(bytes.substr(68, 4), "hctl") << "our application id";

  Store s;
  ASSERT_TRUE(Store::Open(dir.path(), &s).ok());
  std::vector<HostRecord> hosts;
  ASSERT_TRUE(s.LoadHosts(&hosts).ok());
  ASSERT_EQ(hosts.size(), 1u);
  const HostRecord& h = hosts[0];
  EXPECT_EQ(h.id, "web-3");
  EXPECT_EQ(h.trust, "verified");
  // The union of both writes comes back sorted, though Host() lists the ".example" name first.
  EXPECT_EQ(h.names, (std::vector<std::string>{"web-3", "web-3.example", "web-3.new"}));
  EXPECT_EQ(h.addresses, (std::vector<std::string>{"192.0.2.7:40000"}));
  EXPECT_EQ(h.facts.machineId, "mid-web-3");
  EXPECT_EQ(h.facts.bootId, "boot-2");
  EXPECT_EQ(h.facts.osName, "Debian GNU/Linux 12");
  EXPECT_EQ(h.facts.bootTime, 1700000000000);
  // The smaller of 1000 and 5000 is kept for first-seen, while last-seen moves on from 2000 to
  // 6000.
  EXPECT_EQ(h.firstSeen, 1000);
  EXPECT_EQ(h.lastSeen, 6000);
  EXPECT_EQ(h.lastHub, "hub-a");
  EXPECT_EQ(h.state, "lost");

  std::vector<Event> events;
  // A default query filters nothing and returns events in ascending time: the state change at 10,
  // then the listener at 20.
  ASSERT_TRUE(s.QueryEvents({}, &events).ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, "connected");
  EXPECT_EQ(events[0].from, "up");
  EXPECT_EQ(events[0].to, "lost");
  EXPECT_EQ(events[1].kind, EventKind::kListener);
  EXPECT_EQ(events[1].port, 8080);
  EXPECT_EQ(events[1].pid, 4242);
  EXPECT_EQ(events[1].process, "nginx");
  EXPECT_EQ(events[1].proto, "tcp");
  EXPECT_EQ(events[1].address, "0.0.0.0");
}

// A state file with enough events to span many pages, closed cleanly.
void FillStateFile(const std::string& dir, int events) {
  Store s;
  // A failing ASSERT returns from this helper only, not from the test that called it.
  ASSERT_TRUE(Store::Open(dir, &s).ok());
  Batch b;
  b.hosts["web-3"] = Host("web-3");
  // Times run from 0 and ports from 1000; with 5000 events the last port is 5999, still a valid
  // one.
  for (int i = 0; i < events; ++i) b.events.push_back(Listener("web-3", i, 1000 + i, "appeared"));
  ASSERT_TRUE(s.Write(b).ok());
}

// A way to produce a file that Open must refuse, with the fault it must give. `make` returns
// nothing because gtest's ASSERT macros need a void function.
struct RefusedCase {
  const char* name;
  std::function<void(const StateDir&)> make;
  FaultKind kind;
};

TEST(StateFileTest, RefusesAFileNotOursNewerOrDamagedAndLeavesItAsItWas) {
  const RefusedCase cases[] = {
      {"random bytes",
       [](const StateDir& d) {
         // The fixed seed produces the same bytes on every run, so a failure can be repeated.
         std::mt19937 rng(7);
         std::string bytes(65536, '\0');
         for (char& c : bytes) c = static_cast<char>(rng());
         WriteFile(d.file(), bytes);
       },
       FaultKind::kNotOurs},
      {"text file", [](const StateDir& d) { WriteFile(d.file(), "hosts: web-3\n"); },
       FaultKind::kNotOurs},
      {"another application's SQLite file",
       [](const StateDir& d) {
         Database db;
         ASSERT_TRUE(Database::Open(d.file(), true, false, &db).ok());
         // A sound SQLite database with a table named hosts, but no application id set: neither is
         // enough to make the file ours.
         ASSERT_TRUE(
             db.Exec("CREATE TABLE hosts (name TEXT); INSERT INTO hosts VALUES ('x')").ok());
       },
       FaultKind::kNotOurs},
      {"newer schema",
       [](const StateDir& d) {
         // The store first makes a file that is ours in every respect; raising user_version by one
         // then leaves the version as the only ground for refusal.
         FillStateFile(d.path(), 10);
         Database db;
         ASSERT_TRUE(Database::Open(d.file(), false, false, &db).ok());
         std::string sql = "PRAGMA user_version = " + std::to_string(SchemaVersion() + 1);
         ASSERT_TRUE(db.Exec(sql.c_str()).ok());
       },
       FaultKind::kNewerSchema},
      {"truncated in the middle",
       [](const StateDir& d) {
         FillStateFile(d.path(), 5000);
         std::string bytes = ReadFile(d.file());
         // Makes sure that the file spans several pages. The half that is kept is then at least
         // 8192 bytes and includes the header, so the file is still known as ours and must be
         // called corrupt, not foreign.
         ASSERT_GT(bytes.size(), 16384u);
         WriteFile(d.file(), bytes.substr(0, bytes.size() / 2));
       },
       FaultKind::kCorrupt},
      {"pages overwritten inside",
       [](const StateDir& d) {
         FillStateFile(d.path(), 5000);
         std::string bytes = ReadFile(d.file());
         ASSERT_GT(bytes.size(), 16384u);
         // The damage starts well past the header and ends inside the file: at the smallest size
         // allowed, 16385 bytes, it covers 5461 up to 13653. The length stays the same, so only
         // the contents can give the damage away.
         for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 8192; ++i) bytes[i] = '\x5a';
         WriteFile(d.file(), bytes);
       },
       FaultKind::kCorrupt},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    c.make(dir);
    // An ASSERT failing inside `make` ends only that lambda, so the loop has to look for it before
    // using a half-made file.
    if (::testing::Test::HasFatalFailure()) return;
    // The snapshot is taken after `make` has closed its own connections and before Open, so a
    // difference later can only come from the refusal.
    std::string before = ReadFile(dir.file());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
    Store s;
    Fault f = Store::Open(dir.path(), &s);
    EXPECT_EQ(f.kind(), c.kind) << FaultKindName(f.kind()) << ": " << f.message();
    EXPECT_NE(f.message().find(dir.file()), std::string::npos) << f.message();
    EXPECT_NE(f.message().find("left as it is"), std::string::npos) << f.message();
    EXPECT_EQ(f.message().find('\n'), std::string::npos) << "one line: " << f.message();
    EXPECT_EQ(ReadFile(dir.file()), before) << "the refused file was changed";
    struct stat after {};
    ASSERT_EQ(::stat(dir.file().c_str(), &after), 0);
    // Equal bytes would not reveal a rewrite with the same contents; the modification time,
    // compared to the nanosecond, would.
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  }
}

TEST(StateFileTest, MigratesAFileOfOursFromAnOlderVersion) {
  StateDir dir;
  {
    // Version 0: ours (the application id is set) but no tables yet.
    Database db;
    ASSERT_TRUE(Database::Open(dir.file(), true, false, &db).ok());
    std::string sql = "PRAGMA application_id = " + std::to_string(kApplicationId);
    ASSERT_TRUE(db.Exec(sql.c_str()).ok());
    // An extra table of no concern to the store must not keep the migration from running.
    ASSERT_TRUE(db.Exec("CREATE TABLE unrelated (x)").ok());
  }
  {
    Store s;
    Fault f = Store::Open(dir.path(), &s);
    ASSERT_TRUE(f.ok()) << f.message();
    Batch b;
    b.hosts["h"] = Host("h");
    // A successful write shows that the migration created the tables and did not merely raise the
    // version number.
    EXPECT_TRUE(s.Write(b).ok());
  }
  std::string bytes = ReadFile(dir.file());
  // user_version is a big-endian integer in header bytes 60 to 63, so byte 63 holds its lowest
  // part. The comparison works while the version fits in one byte; a version of 256 or more would
  // need all four.
  EXPECT_EQ(bytes[63], static_cast<char>(SchemaVersion())) << "user_version after migration";
}

TEST(StateFileTest, ADirectoryThatCannotBeWrittenIsReadOnly) {
  StateDir dir;
  // Mode bits do not hold back root, who therefore needs a read-only mount. For other users 0555
  // is enough, and the StateDir destructor adds the owner's rights again so that it can delete the
  // directory.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  } else if (!dir.Mount("size=1m", MS_RDONLY)) {
    GTEST_SKIP() << "root cannot be refused a write without a read-only mount, and mount failed";
  }
  Store s;
  Fault f = Store::Open(dir.path(), &s);
  EXPECT_EQ(f.kind(), FaultKind::kReadOnly) << FaultKindName(f.kind()) << ": " << f.message();
  // Nor in a directory of its own below it.
  f = Store::Open(dir.path() + "/hostctl", &s);
  EXPECT_EQ(f.kind(), FaultKind::kReadOnly) << FaultKindName(f.kind()) << ": " << f.message();
}

TEST(StateFileTest, AStateFileOnAFilesystemMadeReadOnlyIsReadOnly) {
  StateDir dir;
  if (::geteuid() != 0 || !dir.Mount("size=4m")) GTEST_SKIP() << "needs a tmpfs mount (root)";
  FillStateFile(dir.path(), 10);
  std::string before = ReadFile(dir.file());
  // FillStateFile has closed its store by now; the kernel refuses a read-only remount while a file
  // on the mount is open for writing.
  ASSERT_TRUE(dir.RemountReadOnly());
  Store s;
  Fault f = Store::Open(dir.path(), &s);
  EXPECT_EQ(f.kind(), FaultKind::kReadOnly) << FaultKindName(f.kind()) << ": " << f.message();
  EXPECT_EQ(ReadFile(dir.file()), before);
}

TEST(StateFileTest, AFileLeftByAKilledWriterOpensWithEverythingCommitted) {
  StateDir dir;
  FillStateFile(dir.path(), 10);
  // The parent holds no open store at the fork, since an SQLite connection must not be carried
  // into a child process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Commits and dies without closing: the log is not folded into the file, its -wal and -shm
    // stay behind, as after kill -9 of the hub.
    Store s;
    // The child leaves through _exit with a code of its own for each failure. A normal return
    // would run the destructor of `dir` and delete the directory the parent still needs.
    if (!Store::Open(dir.path(), &s).ok()) ::_exit(2);
    Batch b;
    b.hosts["db-1"] = Host("db-1");
    // Port 443 is not among the ports 1000 to 1009 written before the fork, so a query for it
    // counts the child's events alone.
    for (int i = 0; i < 300; ++i) b.events.push_back(Listener("db-1", 100000 + i, 443, "gone"));
    if (!s.Write(b).ok()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal proves that the child got past both its open and its write; an ordinary exit
  // means that a step failed, and the code tells which.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
  struct stat wal {};
  ASSERT_EQ(::stat(dir.file("hostctl.db-wal").c_str(), &wal), 0);
  EXPECT_GT(wal.st_size, 0) << "the commit is only in the log";
  Store s;
  Fault f = Store::Open(dir.path(), &s);
  ASSERT_TRUE(f.ok()) << f.message();
  std::vector<HostRecord> hosts;
  ASSERT_TRUE(s.LoadHosts(&hosts).ok());
  // One host comes from the file as first filled, the other only from the log.
  EXPECT_EQ(hosts.size(), 2u);
  EventQuery q;
  q.port = 443;
  // Set above 300 so that the limit cannot hide a lost or doubled event.
  q.limit = 1000;
  std::vector<Event> events;
  ASSERT_TRUE(s.QueryEvents(q, &events).ok());
  EXPECT_EQ(events.size(), 300u);
}

// Gives each test a fresh store with nine events at distinct times. Listeners on 8080 are at 100,
// 500 and 700, those on 5432 at 200, 400 and 800, and state changes at 300, 600 and 900. Odd
// hundreds belong to web-3, even ones to db-1. No host records are written, so events do not
// depend on them.
class StateQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Store::Open(dir_.path(), &store_).ok());
    Batch b;
    // Times 100..900: web-3 and db-1 alternate; ports 8080 and 5432; a state event every third.
    for (int i = 1; i <= 9; ++i) {
      std::string host = i % 2 ? "web-3" : "db-1";
      if (i % 3 == 0) {
        b.events.push_back(StateChange(host, i * 100, "stale"));
      } else {
        b.events.push_back(Listener(host, i * 100, i % 2 ? 8080 : 5432, "appeared"));
      }
    }
    ASSERT_TRUE(store_.Write(b).ok());
  }
  std::vector<int64_t> Query(const EventQuery& q) {
    std::vector<Event> out;
    // Checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    Fault f = store_.QueryEvents(q, &out);
    EXPECT_TRUE(f.ok()) << f.message();
    return Times(out);
  }
  // Declared before the store, so it is destroyed after it: the connection closes before the
  // directory is removed.
  StateDir dir_;
  Store store_;
};

TEST_F(StateQueryTest, FiltersByPortHostTimeAndKindNewestFirstWithinTheLimit) {
  using V = std::vector<int64_t>;
  EventQuery port;
  port.port = 8080;
  // 300 and 900 are web-3's as well but are state changes, which carry no port 8080.
  EXPECT_EQ(Query(port), (V{100, 500, 700}));
  EventQuery hostSince;
  hostSince.host = "web-3";
  hostSince.since = 300;
  // `since` is inclusive: the event at exactly 300 is returned.
  EXPECT_EQ(Query(hostSince), (V{300, 500, 700, 900}));
  EventQuery window;
  window.since = 200;
  window.until = 600;
  // `until` is exclusive: 600 is left out while 200, equal to `since`, is in.
  EXPECT_EQ(Query(window), (V{200, 300, 400, 500}));
  EventQuery states;
  states.kind = EventKind::kState;
  EXPECT_EQ(Query(states), (V{300, 600, 900}));
  EventQuery listenersOfDb;
  listenersOfDb.kind = EventKind::kListener;
  listenersOfDb.host = "db-1";
  EXPECT_EQ(Query(listenersOfDb), (V{200, 400, 800}));
  EventQuery newest;
  newest.limit = 2;
  // The limit keeps the newest events, yet they are returned in ascending time: 800 before 900.
  EXPECT_EQ(Query(newest), (V{800, 900}));
  EventQuery none;
  none.host = "nobody";
  EXPECT_EQ(Query(none), V{});
}

TEST_F(StateQueryTest, RetentionTrimsByAgeThenTheOldestBeyondTheCap) {
  TrimReport r;
  // The first value is a point in time compared with the events' own, not a duration. Those before
  // 250 go first, 100 and 200; of the seven left, the cap of 5 then removes the oldest two, 300
  // and 400.
  ASSERT_TRUE(store_.Trim({250, 5}, &r).ok());
  EXPECT_EQ(r.byAge, 2u);
  EXPECT_EQ(r.bySize, 2u);
  EXPECT_EQ(r.left, 5u);
  EXPECT_EQ(Query({}), (std::vector<int64_t>{500, 600, 700, 800, 900}));
  // Zero switches off either rule. The same report is passed again, so the zero sum also shows
  // that its counts are replaced, not added up.
  ASSERT_TRUE(store_.Trim({0, 0}, &r).ok());
  EXPECT_EQ(r.byAge + r.bySize, 0u) << "no policy trims nothing";
  EXPECT_EQ(r.left, 5u);
}

}  // namespace
}  // namespace hostagent::hostctl::store
