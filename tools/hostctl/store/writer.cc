#include "tools/hostctl/store/writer.h"

#include <algorithm>

namespace hostagent::hostctl::store {

Fault Writer::Start(const std::string& path, WriterOptions o, FaultCallback onFault,
                    std::unique_ptr<Writer>* out) {
  Database db;
  if (Fault f = Database::Open(path, false, false, &db)) return f;
  if (Fault f = db.Exec("PRAGMA synchronous = NORMAL")) return f;
  out->reset(new Writer(std::move(db), o, std::move(onFault)));
  return {};
}

Writer::Writer(Database db, WriterOptions o, FaultCallback onFault)
    : db_(std::move(db)), options_(o), onFault_(std::move(onFault)) {
  thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Writer::PutHost(HostRecord h) {
  {
    std::lock_guard l(mu_);
    std::string id = h.id;
    pending_.hosts.insert_or_assign(std::move(id), std::move(h));
    ++queuedGen_;
  }
  wake_.notify_one();
}

void Writer::Forget(const std::string& id) {
  {
    std::lock_guard l(mu_);
    pending_.hosts.erase(id);
    pending_.forgotten.push_back(id);
    ++queuedGen_;
  }
  wake_.notify_one();
}

bool Writer::AddEvent(Event e) {
  bool kept = false;
  {
    std::lock_guard l(mu_);
    if (pending_.events.size() >= options_.maxQueuedEvents) {
      // Dropped, not waited for: the caller's loop never waits for the disk. The writer tells
      // it with its next commit, at its usual pace.
      ++stats_.droppedEvents;
      overflowing_ = true;
    } else {
      pending_.events.push_back(std::move(e));
      ++queuedGen_;
      kept = true;
    }
  }
  wake_.notify_one();
  return kept;
}

void Writer::RequestTrim(TrimPolicy p, TrimDone done) {
  {
    std::lock_guard l(mu_);
    trims_.emplace_back(p, std::move(done));
    ++queuedGen_;
  }
  wake_.notify_one();
}

bool Writer::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  uint64_t target = queuedGen_;
  flushNow_ = true;
  wake_.notify_one();
  return done_.wait_for(l, timeout, [&] { return doneGen_ >= target; });
}

WriterStats Writer::Stats() const {
  std::lock_guard l(mu_);
  return stats_;
}

void Writer::Report(const Fault& f) {
  if (onFault_) onFault_(f);
}

void Writer::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now() - options_.flushEvery;
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || doneGen_ != queuedGen_; });
    if (stop_ && doneGen_ == queuedGen_) break;
    // At most one commit per interval: what arrives meanwhile joins this batch.
    wake_.wait_until(l, last + options_.flushEvery, [&] { return stop_ || flushNow_; });
    flushNow_ = false;
    Batch b = std::move(pending_);
    pending_ = Batch{};
    auto trims = std::move(trims_);
    trims_.clear();
    uint64_t gen = queuedGen_;
    bool tellOverflow = overflowing_ && !overflowTold_;
    overflowTold_ = overflowTold_ || overflowing_;
    l.unlock();
    if (tellOverflow) {
      Report(Fault(FaultKind::kIo,
                   "the state file's queue is full: events are dropped until "
                   "the writer catches up (" +
                       db_.path() + ")"));
    }
    Commit(b, trims);
    last = Clock::now();
    l.lock();
    // Once the queue has room again, a new overflow is told again.
    if (pending_.events.size() < options_.maxQueuedEvents) overflowing_ = overflowTold_ = false;
    doneGen_ = gen;
    done_.notify_all();
  }
}

void Writer::Commit(Batch& b, std::vector<std::pair<TrimPolicy, TrimDone>>& trims) {
  Fault f = WriteBatch(db_, b);
  {
    std::lock_guard l(mu_);
    if (f) {
      ++stats_.failedBatches;
      stats_.droppedEvents += b.events.size();
      // The hosts are tried again with the next batch, unless a newer record or a forget of the
      // same host came meanwhile.
      for (auto& [id, h] : b.hosts) {
        bool forgotten = std::find(pending_.forgotten.begin(), pending_.forgotten.end(), id) !=
                         pending_.forgotten.end();
        if (!forgotten) pending_.hosts.try_emplace(id, std::move(h));
      }
      pending_.forgotten.insert(pending_.forgotten.begin(), b.forgotten.begin(), b.forgotten.end());
      // Tried again after the interval, even if nothing else is queued; not when stopping,
      // which would retry without end.
      if (!stop_ && (!b.hosts.empty() || !b.forgotten.empty())) ++queuedGen_;
    } else {
      stats_.committedEvents += b.events.size();
    }
  }
  if (f && !failing_) {
    failing_ = true;
    Report(f);
  } else if (!f && failing_ && !b.empty()) {
    failing_ = false;
    Report(Fault{});
  }
  for (auto& [policy, done] : trims) {
    TrimReport r;
    Fault tf = TrimEvents(db_, policy, &r);
    if (done) done(tf, r);
  }
}

}  // namespace hostagent::hostctl::store
