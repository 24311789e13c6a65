/*
 * Keeps the hub's hosts and events in one SQLite file and reads them back as records. Store::Open
 * prepares the directory, checks write access and lets OpenStateFile verify and migrate the file;
 * the other operations then run on the connection it leaves in db_. Reads step through a statement
 * until SQLITE_DONE and treat any other final code as a fault, in which case the output vector may
 * hold part of the result. Writing and trimming are passed on to functions that take any
 * connection.
 */
#include "tools/hostctl/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/hostctl/store/schema.h"

namespace hostagent::hostctl::store {
namespace {

// Creates the directory and its missing parents; the last one with mode 0750.
Fault MakeDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fault(FaultKind::kIo, "the state directory " + dir + " is not a directory");
  }
  // Makes one directory per prefix that ends before a slash, then the whole path:
  // "/var/lib/hostctl" gives "/var" at i = 4, "/var/lib" at 8 and the full path at 16. Starting at
  // 1 skips the root's slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // EEXIST is no failure: most parents are usually there already, and another process may create
    // one in the meantime.
    if (::mkdir(part.c_str(), i == dir.size() ? 0750 : 0755) != 0 && errno != EEXIST) {
      int e = errno;
      FaultKind kind = (e == EACCES || e == EROFS || e == EPERM) ? FaultKind::kReadOnly
                       : e == ENOSPC                             ? FaultKind::kDiskFull
                                                                 : FaultKind::kIo;
      return Fault(kind, "cannot create the state directory " + dir + ": " + std::strerror(e));
    }
  }
  return {};
}

// EventOf reads these columns by position, so a change of their order must be made in both places.
// QueryEvents appends its WHERE clause directly to this text.
const char* kEventColumns =
    "SELECT seq, time, host, kind, what, from_state, to_state, proto, address, port, pid, "
    "process FROM events";

Event EventOf(const Statement& s) {
  Event e;
  e.seq = s.Int(0);
  e.time = s.Int(1);
  e.host = s.Text(2);
  // An unknown kind is read as a state event rather than failing the query. Columns that are NULL
  // come out as empty text or 0.
  e.kind = EventKindOf(s.Text(3)).value_or(EventKind::kState);
  e.what = s.Text(4);
  e.from = s.Text(5);
  e.to = s.Text(6);
  e.proto = s.Text(7);
  e.address = s.Text(8);
  e.port = static_cast<int>(s.Int(9));
  e.pid = s.Int(10);
  e.process = s.Text(11);
  return e;
}

}  // namespace

const char* EventKindName(EventKind k) {
  return k == EventKind::kListener ? "listener" : "state";
}

// Matches exactly, case included. These words are in stored rows, so renaming one would make
// EventOf read old listener rows as state events.
std::optional<EventKind> EventKindOf(const std::string& name) {
  if (name == "state") return EventKind::kState;
  if (name == "listener") return EventKind::kListener;
  return std::nullopt;
}

std::string Store::PathIn(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + kFileName;
  return dir + "/" + kFileName;
}

Fault Store::Open(const std::string& dir, Store* out) {
  if (Fault f = MakeDirectory(dir)) return f;
  // Checked first, so that the fault says what is wrong rather than SQLite's "unable to open".
  // (A read-only filesystem refuses even root.)
  std::string path = PathIn(dir);
  for (const std::string& p : {dir, path}) {
    // ENOENT passes because the file does not exist before the first run; other errors outside the
    // three below are left for OpenStateFile to report.
    if (::access(p.c_str(), W_OK) == 0 || errno == ENOENT) continue;
    int e = errno;
    if (e == EROFS || e == EACCES || e == EPERM) {
      return Fault(FaultKind::kReadOnly, "the state " +
                                             std::string(p == dir ? "directory " : "file ") + p +
                                             " cannot be written: " + std::strerror(e));
    }
  }
  // Filled locally and moved out at the end, so a failed open leaves *out untouched.
  Store s;
  if (Fault f = OpenStateFile(path, &s.db_)) return f;
  *out = std::move(s);
  return {};
}

Fault Store::LoadHosts(std::vector<HostRecord>* out) {
  out->clear();
  Statement hosts;
  if (Fault f = db_.Prepare("SELECT id, trust, machine_id, boot_id, agent_version, kernel, "
                            "os_name, boot_time, first_seen, last_seen, last_hub, state "
                            "FROM hosts ORDER BY id",
                            &hosts)) {
    return f;
  }
  int rc;
  while ((rc = hosts.Step()) == SQLITE_ROW) {
    HostRecord h;
    h.id = hosts.Text(0);
    h.trust = hosts.Text(1);
    h.facts.machineId = hosts.Text(2);
    h.facts.bootId = hosts.Text(3);
    h.facts.agentVersion = hosts.Text(4);
    h.facts.kernel = hosts.Text(5);
    h.facts.osName = hosts.Text(6);
    h.facts.bootTime = hosts.Int(7);
    h.firstSeen = hosts.Int(8);
    h.lastSeen = hosts.Int(9);
    h.lastHub = hosts.Text(10);
    h.state = hosts.Text(11);
    out->push_back(std::move(h));
  }
  // Must come before the second query, which reuses rc; otherwise a read cut short would pass for
  // the full list.
  if (rc != SQLITE_DONE) return db_.FaultOf(rc, "cannot read " + db_.path());
  // Both tables are in id order: one pass joins them.
  Statement names;
  // SQLite's default text order compares bytes, as std::string's < does; the join below relies on
  // the two agreeing.
  if (Fault f = db_.Prepare("SELECT host, kind, value FROM host_names ORDER BY host", &names)) {
    return f;
  }
  auto it = out->begin();
  while ((rc = names.Step()) == SQLITE_ROW) {
    std::string host = names.Text(0);
    while (it != out->end() && it->id < host) ++it;
    // Skips names whose host has no record. With hosts a and c, a name of b moves the iterator to
    // c and is dropped, and a later name of c still finds it.
    if (it == out->end() || it->id != host) continue;
    (names.Text(1) == "name" ? it->names : it->addresses).push_back(names.Text(2));
  }
  if (rc != SQLITE_DONE) return db_.FaultOf(rc, "cannot read " + db_.path());
  return {};
}

Fault Store::QueryEvents(const EventQuery& q, std::vector<Event>* out) {
  out->clear();
  std::string sql = kEventColumns;
  std::vector<std::string> where;
  // Parameter numbers are fixed, so each Bind below holds whichever filters are set: since and
  // port alone give "WHERE time >= ?1 AND port = ?4".
  if (q.since) where.push_back("time >= ?1");
  if (q.until) where.push_back("time < ?2");
  if (q.host) where.push_back("host = ?3");
  if (q.port) where.push_back("port = ?4");
  if (q.kind) where.push_back("kind = ?5");
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  // Descending order makes LIMIT keep the newest events, with seq deciding between equal times;
  // the reversal at the end restores oldest first.
  sql += " ORDER BY time DESC, seq DESC LIMIT ?6";
  Statement s;
  if (Fault f = db_.Prepare(sql.c_str(), &s)) return f;
  if (q.since) s.Bind(1, *q.since);
  if (q.until) s.Bind(2, *q.until);
  if (q.host) s.Bind(3, *q.host);
  if (q.port) s.Bind(4, int64_t{*q.port});
  if (q.kind) s.Bind(5, std::string_view(EventKindName(*q.kind)));
  // Capped because SQLite takes a negative LIMIT as no limit, which a huge size_t would become in
  // the cast.
  s.Bind(6, static_cast<int64_t>(std::min<size_t>(q.limit, INT64_MAX)));
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out->push_back(EventOf(s));
  if (rc != SQLITE_DONE) return db_.FaultOf(rc, "cannot read " + db_.path());
  std::reverse(out->begin(), out->end());
  return {};
}

// Write and Trim use the same connection as the reads, so they must not run while another thread
// uses this Store.
Fault Store::Write(const Batch& b) {
  return WriteBatch(db_, b);
}

Fault Store::Trim(const TrimPolicy& p, TrimReport* out) {
  return TrimEvents(db_, p, out);
}

}  // namespace hostagent::hostctl::store
