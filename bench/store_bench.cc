// store_bench [DIR] [EVENTS]: fills a hub state file with EVENTS events (default 1 000 000) of
// 10 000 hosts over 30 days, then times what `hostctl changes` and a restart ask of it: events
// for one port, events of one host since an hour ago, the open (with SQLite's quick check) and
// the inventory load. The file is made in DIR (default a new directory under /tmp) and left
// there for a second run, which skips the fill.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/hostctl/store/store.h"

namespace {

using hostagent::hostctl::store::Batch;
using hostagent::hostctl::store::Event;
using hostagent::hostctl::store::EventKind;
using hostagent::hostctl::store::EventQuery;
using hostagent::hostctl::store::HostRecord;
using hostagent::hostctl::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 10000;
constexpr int64_t kDay = 24 * 3600 * 1000LL;
constexpr int64_t kNow = 1800000000000LL;  // the newest event's time
constexpr int kCommonPorts[] = {22,   25,   53,   80,   111,  123,  443,   3306,  5432, 6379,
                                8000, 8080, 8443, 9090, 9100, 9200, 11211, 27017, 5672, 2049};

std::string HostName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "host-%05d", i);
  return name;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Fill(Store& s, long events) {
  std::mt19937_64 rng(42);
  Batch hosts;
  for (int i = 0; i < kHosts; ++i) {
    HostRecord h;
    h.id = HostName(i);
    h.trust = "verified";
    h.names = {h.id, h.id + ".example"};
    h.addresses = {"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":41000"};
    h.facts = {"mid" + std::to_string(i), "boot", "1.0.0", "6.1.0", "Debian GNU/Linux 12", 0};
    h.firstSeen = kNow - 30 * kDay;
    h.lastSeen = kNow;
    h.lastHub = "hub-a";
    h.state = "up";
    hosts.hosts[h.id] = h;
  }
  if (auto f = s.Write(hosts)) std::fprintf(stderr, "hosts: %s\n", f.message().c_str());
  const long perBatch = 20000;
  for (long done = 0; done < events; done += perBatch) {
    Batch b;
    for (long i = done; i < events && i < done + perBatch; ++i) {
      Event e;
      // Evenly over 30 days, in time order, as a hub writes them.
      e.time = kNow - 30 * kDay + (30 * kDay) * i / events;
      e.host = HostName(static_cast<int>(rng() % kHosts));
      if (rng() % 10 == 0) {
        e.kind = EventKind::kState;
        e.what = rng() % 2 ? "stale" : "connected";
        e.from = "up";
        e.to = "stale";
      } else {
        e.kind = EventKind::kListener;
        e.what = rng() % 2 ? "appeared" : "gone";
        e.proto = "tcp";
        e.address = "0.0.0.0";
        // Half on the common ports, half on the ephemeral range.
        e.port = rng() % 2 ? kCommonPorts[rng() % 20] : 32768 + static_cast<int>(rng() % 28000);
        e.pid = static_cast<int64_t>(rng() % 100000);
        e.process = "proc" + std::to_string(rng() % 500);
      }
      b.events.push_back(std::move(e));
    }
    if (auto f = s.Write(b)) {
      std::fprintf(stderr, "fill: %s\n", f.message().c_str());
      std::exit(1);
    }
  }
}

// The median of `runs` timings of the query, and its row count.
void Time(Store& s, const char* what, const EventQuery& q, int runs = 9) {
  std::vector<double> t;
  size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<Event> out;
    auto start = Clock::now();
    if (auto f = s.QueryEvents(q, &out))
      std::fprintf(stderr, "%s: %s\n", what, f.message().c_str());
    t.push_back(Ms(Clock::now() - start));
    rows = out.size();
  }
  std::sort(t.begin(), t.end());
  std::printf("%-44s %8zu rows  median %8.2f ms  max %8.2f ms\n", what, rows, t[t.size() / 2],
              t.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char tmpl[] = "/tmp/hostctl-store-bench.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  long events = argc > 2 ? std::atol(argv[2]) : 1000000;
  bool filled = access(Store::PathIn(dir).c_str(), F_OK) == 0;
  Store s;
  auto start = Clock::now();
  if (auto f = Store::Open(dir, &s)) {
    std::fprintf(stderr, "open: %s\n", f.message().c_str());
    return 1;
  }
  if (!filled) {
    Fill(s, events);
    std::printf("filled %ld events of %d hosts in %.1f s\n", events, kHosts,
                Ms(Clock::now() - start) / 1000);
    s = Store();
    start = Clock::now();
    if (auto f = Store::Open(dir, &s)) return 1;
  }
  std::printf("open with the quick check: %.1f ms\n", Ms(Clock::now() - start));
  start = Clock::now();
  std::vector<HostRecord> hosts;
  if (auto f = s.LoadHosts(&hosts)) return 1;
  std::printf("load %zu hosts: %.1f ms\n", hosts.size(), Ms(Clock::now() - start));

  EventQuery port;
  port.port = 8080;
  Time(s, "--port 8080 (a common port), limit 1000", port);
  port.limit = 1000000;
  Time(s, "--port 8080, every row", port);
  EventQuery rare;
  rare.port = 40000;
  Time(s, "--port 40000 (an ephemeral port)", rare);
  EventQuery hostSince;
  hostSince.host = HostName(1234);
  hostSince.since = kNow - 3600 * 1000;
  Time(s, "--agent host-01234 --since 1h", hostSince);
  hostSince.since = kNow - 7 * kDay;
  Time(s, "--agent host-01234 --since 7d", hostSince);
  hostSince.since = kNow - 31 * kDay;
  Time(s, "--agent host-01234 --since 31d (all of it)", hostSince);
  EventQuery recent;
  recent.since = kNow - 3600 * 1000;
  Time(s, "--since 1h (every host), limit 1000", recent);
  std::printf("state file: %s\n", Store::PathIn(dir).c_str());
  return 0;
}
