// The hub's state file (hostctl.db in its state directory): the inventory of hosts and the
// history of events. One Store is one connection, used by one thread at a time; the Writer
// (writer.h) writes through a connection of its own, so reads never wait for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/hostctl/store/db.h"
#include "tools/hostctl/store/fault.h"
#include "tools/hostctl/store/records.h"

namespace hostagent::hostctl::store {

// The state file's name in its directory.
inline constexpr const char* kFileName = "hostctl.db";

// What one transaction writes: hosts (the latest record of each, by id), hosts forgotten, and
// events in their order.
struct Batch {
  std::map<std::string, HostRecord> hosts;
  std::vector<std::string> forgotten;
  std::vector<Event> events;

  bool empty() const { return hosts.empty() && forgotten.empty() && events.empty(); }
};

class Store {
 public:
  // Opens DIR/hostctl.db, creating the directory (mode 0750) and the file when missing. A file
  // that is not ours, from a newer version or damaged is refused and left as it is; a directory
  // that cannot be written is kReadOnly, a full disk kDiskFull.
  static Fault Open(const std::string& dir, Store* out);
  // The path of DIR's state file.
  static std::string PathIn(const std::string& dir);

  const std::string& path() const { return db_.path(); }

  // Every host, by id.
  Fault LoadHosts(std::vector<HostRecord>* out);
  // The newest `q.limit` events that match, oldest first.
  Fault QueryEvents(const EventQuery& q, std::vector<Event>* out);
  // Writes the batch in one transaction: all of it or nothing.
  Fault Write(const Batch& b);
  // Removes events by age, then the oldest beyond the row cap.
  Fault Trim(const TrimPolicy& p, TrimReport* out);

 private:
  Database db_;
};

// The same operations on any connection to a state file (the Writer's own among them).
Fault WriteBatch(Database& db, const Batch& b);
Fault TrimEvents(Database& db, const TrimPolicy& p, TrimReport* out);

}  // namespace hostagent::hostctl::store
