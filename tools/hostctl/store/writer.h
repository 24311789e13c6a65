// The state file's writer: the hub's loop only queues (never waits for the disk); one thread
// commits what is queued in one transaction at most every `flushEvery`, so a change is on disk
// within about that long. A failing disk is reported once, when writes start failing, and once
// when they work again; the hub's memory stays the truth meanwhile. Hosts still to be written
// are kept (the latest record of each) and retried; events queued beyond the bound, or in a
// batch that failed, are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/hostctl/store/db.h"
#include "tools/hostctl/store/fault.h"
#include "tools/hostctl/store/records.h"
#include "tools/hostctl/store/store.h"

namespace hostagent::hostctl::store {

struct WriterOptions {
  std::chrono::milliseconds flushEvery{200};
  size_t maxQueuedEvents = 100000;
};

// Called on the writer's thread: a fault when writing starts failing (or the queue overflows),
// an ok Fault when writing works again.
using FaultCallback = std::function<void(const Fault&)>;
using TrimDone = std::function<void(const Fault&, const TrimReport&)>;

struct WriterStats {
  uint64_t committedEvents = 0;
  uint64_t droppedEvents = 0;
  uint64_t failedBatches = 0;
};

class Writer {
 public:
  // Opens a connection of its own to the state file at `path` (which Store::Open has made or
  // checked) and starts the thread.
  static Fault Start(const std::string& path, WriterOptions o, FaultCallback onFault,
                     std::unique_ptr<Writer>* out);
  // Writes what is queued, then stops.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the host's latest record; a record queued before for the same id is replaced.
  void PutHost(HostRecord h);
  // Queues removing the host (its events stay).
  void Forget(const std::string& id);
  // Queues an event; false (and counted as dropped) when the queue is full.
  bool AddEvent(Event e);
  // Runs retention on the writer's thread, after what is queued; `done` is called there.
  void RequestTrim(TrimPolicy p, TrimDone done);
  // Waits until everything queued before the call was committed or failed; false on timeout.
  bool Flush(std::chrono::milliseconds timeout);
  WriterStats Stats() const;

 private:
  Writer(Database db, WriterOptions o, FaultCallback onFault);
  void Run();
  void Commit(Batch& b, std::vector<std::pair<TrimPolicy, TrimDone>>& trims);
  void Report(const Fault& f);

  Database db_;
  WriterOptions options_;
  FaultCallback onFault_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer waits here for work, a flush or the stop
  std::condition_variable done_;  // Flush waits here
  Batch pending_;
  std::vector<std::pair<TrimPolicy, TrimDone>> trims_;
  uint64_t queuedGen_ = 0;  // bumped by every call that queues
  uint64_t doneGen_ = 0;    // the last generation written (or failed)
  bool flushNow_ = false;
  bool stop_ = false;
  bool overflowing_ = false;   // an event was dropped since the queue last had room
  bool overflowTold_ = false;  // and that was reported
  WriterStats stats_;

  bool failing_ = false;  // the writer thread's own
  std::thread thread_;
};

}  // namespace hostagent::hostctl::store
