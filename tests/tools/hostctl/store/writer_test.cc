/*
 * Tests the background writer from outside: changes are queued through a Writer, and separate
 * Store connections on the same directory check what has reached the disk. Timing is tested by
 * polling with a deadline, and intervals are chosen so that only the cause under test can explain
 * a commit. Reports gathers the faults that the writer passes to its callback, and must outlive
 * the writer. The cases go from pacing of batches through stopping and a full queue to trimming
 * and a full disk, the last of which needs root for a small tmpfs.
 */
#include "tools/hostctl/store/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/tools/hostctl/store/state_dir.h"
#include "tools/hostctl/store/store.h"

namespace hostagent::hostctl::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StateDir;

// The process name is a parameter so that the full-disk test can make a row as large as it likes.
Event Appeared(int64_t time, int port, std::string process = "nginx") {
  Event e;
  e.time = time;
  e.host = "web-3";
  e.kind = EventKind::kListener;
  e.what = "appeared";
  e.proto = "tcp";
  e.port = port;
  e.process = std::move(process);
  return e;
}

// What a second connection sees, as the next session's readers and another process would.
size_t EventsSeen(const std::string& dir) {
  Store s;
  // A failed open or query counts as nothing seen, so a poller just tries again.
  if (!Store::Open(dir, &s).ok()) return 0;
  std::vector<Event> events;
  EventQuery q;
  // High enough that the query's limit does not cut the count.
  q.limit = 1000000;
  if (!s.QueryEvents(q, &events).ok()) return 0;
  return events.size();
}

// Waits for at least `n` events, not exactly `n`, so callers that care about extras must count
// again. The last look after the deadline covers a change that arrived during the final sleep.
bool SeenWithin(const std::string& dir, size_t n, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (EventsSeen(dir) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return EventsSeen(dir) >= n;
}

// Collects the writer's reports.
struct Reports {
  // Guards `faults`, since the writer may report while the test is reading.
  std::mutex mu;
  std::vector<Fault> faults;
  // The callback holds a pointer to this object, so the tests declare Reports before the writer
  // and it is destroyed after it.
  FaultCallback Callback() {
    return [this](const Fault& f) {
      std::lock_guard l(mu);
      faults.push_back(f);
    };
  }
  // Returns a copy and leaves the list as it is, so counts are totals since the start: the
  // full-disk test sees 1, then 2.
  std::vector<Fault> Taken() {
    std::lock_guard l(mu);
    return faults;
  }
};

std::unique_ptr<Writer> StartWriter(const StateDir& dir, WriterOptions o, Reports* r) {
  Store s;
  // Opening a store first creates the file and its tables. Store::Open takes the directory, while
  // Writer::Start is given the path of the file itself.
  Fault f = Store::Open(dir.path(), &s);
  EXPECT_TRUE(f.ok()) << f.message();
  std::unique_ptr<Writer> w;
  f = Writer::Start(Store::PathIn(dir.path()), o, r->Callback(), &w);
  EXPECT_TRUE(f.ok()) << f.message();
  return w;
}

TEST(StateWriterTest, AQueuedChangeReachesASecondConnectionWithinASecondAndBatchesArePaced) {
  StateDir dir;
  Reports reports;
  WriterOptions o;
  o.flushEvery = 300ms;
  auto w = StartWriter(dir, o, &reports);
  ASSERT_TRUE(w);
  HostRecord h;
  h.id = "web-3";
  h.state = "up";
  w->PutHost(h);
  ASSERT_TRUE(w->AddEvent(Appeared(1, 80)));
  ASSERT_TRUE(SeenWithin(dir.path(), 1, 1s)) << "the first change is not on disk within 1 s";
  // Taken after the commit was seen, so the 300 ms interval began somewhat earlier; the 250 ms
  // used below leaves room for that.
  auto seen = Clock::now();
  // The next commit waits for the interval: what is queued meanwhile goes in one transaction.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->AddEvent(Appeared(2 + i, 81)));
  size_t early = EventsSeen(dir.path());
  // The early count says something only if it was read within the interval. On a slow machine the
  // check is skipped rather than failed.
  if (Clock::now() - seen < 250ms) {
    EXPECT_EQ(early, 1u) << "committed before the interval";
  }
  ASSERT_TRUE(SeenWithin(dir.path(), 51, 1s)) << "the batch is not on disk within 1 s";
  EXPECT_EQ(w->Stats().committedEvents, 51u);
  Store s;
  ASSERT_TRUE(Store::Open(dir.path(), &s).ok());
  std::vector<HostRecord> hosts;
  ASSERT_TRUE(s.LoadHosts(&hosts).ok());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].state, "up");
  EXPECT_TRUE(reports.Taken().empty());
}

TEST(StateWriterTest, StoppingWritesWhatIsQueuedAndAFullQueueDropsAndSaysSoOnce) {
  StateDir dir;
  Reports reports;
  WriterOptions o;
  o.flushEvery = 10s;  // nothing but the first change, a flush or the stop commits
  o.maxQueuedEvents = 10;
  auto w = StartWriter(dir, o, &reports);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->AddEvent(Appeared(0, 80)));
  // Waiting for the first event empties the queue and starts the 10 s interval, so nothing is
  // drained while the loop below fills it.
  ASSERT_TRUE(SeenWithin(dir.path(), 1, 1s));
  int kept = 0;
  // AddEvent returns false for an event it drops: of 25 offered, the queue takes 10 and refuses
  // 15.
  for (int i = 1; i <= 25; ++i) kept += w->AddEvent(Appeared(i, 80)) ? 1 : 0;
  EXPECT_EQ(kept, 10);
  auto started = Clock::now();
  w.reset();  // does not wait for the 10 s interval
  EXPECT_LT(Clock::now() - started, 5s);
  // The event committed at first plus the 10 still queued at the stop.
  EXPECT_EQ(EventsSeen(dir.path()), 11u);
  auto faults = reports.Taken();
  ASSERT_EQ(faults.size(), 1u) << "one report for 15 dropped events";
  EXPECT_NE(faults[0].message().find("queue is full"), std::string::npos) << faults[0].message();
}

TEST(StateWriterTest, TrimRunsOnTheWritersThreadAfterWhatIsQueued) {
  StateDir dir;
  Reports reports;
  auto w = StartWriter(dir, {50ms, 1000}, &reports);
  ASSERT_TRUE(w);
  for (int i = 0; i < 20; ++i) w->AddEvent(Appeared(i, 80));
  // Set last in the callback, after the fault and the report are stored, so seeing it true means
  // that both are complete.
  std::atomic<bool> done = false;
  TrimReport got;
  Fault fault;
  // Works on times 0 to 19: those below 10 go by age, ten events, and the cap of 4 removes six of
  // the other ten. These counts come out only if all 20 queued events are written before the trim.
  w->RequestTrim({10, 4}, [&](const Fault& f, const TrimReport& r) {
    fault = f;
    got = r;
    done = true;
  });
  // Flush has to cover the requested trim too, as the next line expects its callback to have run.
  ASSERT_TRUE(w->Flush(2s));
  ASSERT_TRUE(done);
  EXPECT_TRUE(fault.ok()) << fault.message();
  EXPECT_EQ(got.byAge, 10u);
  EXPECT_EQ(got.bySize, 6u);
  EXPECT_EQ(EventsSeen(dir.path()), 4u);
}

// Looks through a connection of its own, so it sees committed hosts only; a failure to open or
// load reads as absent.
bool HasHost(const std::string& dir, const std::string& id) {
  Store s;
  std::vector<HostRecord> hosts;
  if (!Store::Open(dir, &s).ok() || !s.LoadHosts(&hosts).ok()) return false;
  for (const HostRecord& h : hosts) {
    if (h.id == id) return true;
  }
  return false;
}

TEST(StateWriterTest, AFullDiskIsReportedOnceHostsAreKeptForLaterAndWhatWasWrittenStays) {
  StateDir dir;
  if (::geteuid() != 0 || !dir.Mount("size=1m")) GTEST_SKIP() << "needs a tmpfs mount (root)";
  Reports reports;
  auto w = StartWriter(dir, {20ms, 100000}, &reports);
  ASSERT_TRUE(w);
  HostRecord h;
  h.id = "web-3";
  h.state = "up";
  w->PutHost(h);
  ASSERT_TRUE(w->AddEvent(Appeared(0, 80)));
  ASSERT_TRUE(w->Flush(2s));
  // Something must be committed before the disk fills, for the final checks that old data
  // survives.
  ASSERT_EQ(w->Stats().committedEvents, 1u);
  // A ballast file takes what space is left; rows of 2 KiB then need space there is not.
  {
    std::ofstream ballast(dir.file("ballast"), std::ios::binary);
    std::string chunk(4096, 'b');
    // Up to 4 MiB is offered to a 1 MiB filesystem, so the loop ends on a failed write. Flushing
    // each chunk brings the error out at once instead of leaving it in the stream's buffer.
    for (int i = 0; i < 1024 && ballast.write(chunk.data(), 4096); ++i) ballast.flush();
  }
  std::string big(2048, 'x');
  auto deadline = Clock::now() + 10s;
  // Some batches may still fit into space the database already holds, so the loop goes on until
  // five have failed, with a deadline in case none do.
  while (w->Stats().failedBatches < 5 && Clock::now() < deadline) {
    for (int i = 0; i < 20; ++i) w->AddEvent(Appeared(1, 81, big));
    // Flush is expected to succeed even while batches fail: it tells that the queue was dealt
    // with, not that the data is on disk.
    ASSERT_TRUE(w->Flush(2s));
  }
  ASSERT_GE(w->Stats().failedBatches, 5u) << "the disk never filled";
  // A host changed while the disk is full is kept and written once there is room again.
  h.id = "db-1";
  w->PutHost(h);
  ASSERT_TRUE(w->Flush(2s));
  auto faults = reports.Taken();
  ASSERT_EQ(faults.size(), 1u) << "reported once, not per batch";
  EXPECT_EQ(faults[0].kind(), FaultKind::kDiskFull) << faults[0].message();
  {
    // A writer stopped while the disk is full gives up on what it could not write.
    Reports second;
    std::unique_ptr<Writer> w2;
    ASSERT_TRUE(Writer::Start(Store::PathIn(dir.path()), {20ms, 100}, second.Callback(), &w2).ok());
    h.id = "lb-9";
    w2->PutHost(h);
    w2->AddEvent(Appeared(2, 82, big));
    ASSERT_TRUE(w2->Flush(2s));
    // The single report is kept per writer: the first one having reported the full disk does not
    // silence the second.
    EXPECT_EQ(second.Taken().size(), 1u);
    auto stopping = Clock::now();
    w2.reset();
    EXPECT_LT(Clock::now() - stopping, 2s);
  }
  // Freeing the space is the only prompt given; nothing more is queued, so the writer must retry
  // the kept host by itself.
  ASSERT_EQ(std::remove(dir.file("ballast").c_str()), 0);
  deadline = Clock::now() + 2s;
  while (reports.Taken().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  faults = reports.Taken();
  ASSERT_EQ(faults.size(), 2u) << "the recovery is reported";
  // Recovery arrives through the same callback as a fault that is ok.
  EXPECT_TRUE(faults[1].ok()) << faults[1].message();
  EXPECT_TRUE(HasHost(dir.path(), "db-1"));
  w.reset();
  // What was committed before the disk filled is still there.
  EXPECT_TRUE(HasHost(dir.path(), "web-3"));
  Store s;
  ASSERT_TRUE(Store::Open(dir.path(), &s).ok());
  std::vector<Event> events;
  EventQuery q;
  // Port 80 was used only for the event before the disk filled; the large rows went to 81 and 82,
  // so exactly one is expected.
  q.port = 80;
  ASSERT_TRUE(s.QueryEvents(q, &events).ok());
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace hostagent::hostctl::store
