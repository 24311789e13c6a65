// Writing a batch in one transaction, and retention.
#include <sqlite3.h>

#include "tools/hostctl/store/store.h"

namespace hostagent::hostctl::store {
namespace {

// The statement is reset before the result code is looked at, so it can be bound and run for the
// next row whatever the outcome. The fault is built from the code saved beforehand.
Fault Step(Database& db, Statement& s) {
  int rc = s.Step();
  s.Reset();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db.FaultOf(rc, "cannot write " + db.path());
  return {};
}

// The caller prepares both statements. The bind numbers must match the ?1 to ?12 of the hosts
// upsert in WriteAll.
Fault WriteHost(Database& db, Statement& upsert, Statement& name, const HostRecord& h) {
  upsert.Bind(1, h.id);
  upsert.Bind(2, h.trust);
  upsert.Bind(3, h.facts.machineId);
  upsert.Bind(4, h.facts.bootId);
  upsert.Bind(5, h.facts.agentVersion);
  upsert.Bind(6, h.facts.kernel);
  upsert.Bind(7, h.facts.osName);
  upsert.Bind(8, h.facts.bootTime);
  upsert.Bind(9, h.firstSeen);
  upsert.Bind(10, h.lastSeen);
  upsert.Bind(11, h.lastHub);
  upsert.Bind(12, h.state);
  if (Fault f = Step(db, upsert)) return f;
  // Names and addresses accumulate: one seen once stays listed.
  for (const auto& [kind, values] : {std::pair{"name", &h.names}, {"address", &h.addresses}}) {
    // A value listed before is offered again with each record; the statement's OR IGNORE skips a
    // row that would break a uniqueness constraint instead of failing the batch.
    for (const std::string& v : *values) {
      name.Bind(1, h.id);
      name.Bind(2, std::string_view(kind));
      name.Bind(3, v);
      if (Fault f = Step(db, name)) return f;
    }
  }
  return {};
}

// Stores an empty string as NULL, so these columns do not tell an empty value from an absent one.
void BindText(Statement& s, int i, const std::string& v) {
  if (v.empty()) {
    s.BindNull(i);
  } else {
    s.Bind(i, v);
  }
}

Fault WriteEvent(Database& db, Statement& insert, const Event& e) {
  insert.Bind(1, e.time);
  insert.Bind(2, e.host);
  insert.Bind(3, std::string_view(EventKindName(e.kind)));
  insert.Bind(4, e.what);
  BindText(insert, 5, e.from);
  BindText(insert, 6, e.to);
  BindText(insert, 7, e.proto);
  BindText(insert, 8, e.address);
  // Only a listener has a port: state events stay out of the port index.
  if (e.kind == EventKind::kListener) {
    // The braces make a port type that could lose its value in the conversion a compile error.
    insert.Bind(9, int64_t{e.port});
    insert.Bind(10, e.pid);
  }
  BindText(insert, 11, e.process);
  return Step(db, insert);
}

// Must run inside the transaction WriteBatch opens, since a fault here leaves earlier rows written
// until the rollback. The first fault skips the remaining steps and is returned.
Fault WriteAll(Database& db, const Batch& b) {
  Statement upsert, name, forget, forgetNames, insert;
  // With first_seen 100 and last_seen 200 stored, a record carrying 150 and 180 leaves both as
  // they are, while its other columns replace the stored ones.
  Fault f = db.Prepare(
      "INSERT INTO hosts (id, trust, machine_id, boot_id, agent_version, kernel, os_name, "
      "boot_time, first_seen, last_seen, last_hub, state) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT (id) DO UPDATE SET trust = ?2, machine_id = ?3, boot_id = ?4, "
      "agent_version = ?5, kernel = ?6, os_name = ?7, boot_time = ?8, "
      "first_seen = min(first_seen, ?9), last_seen = max(last_seen, ?10), last_hub = ?11, "
      "state = ?12",
      &upsert);
  if (!f) {
    f = db.Prepare("INSERT OR IGNORE INTO host_names (host, kind, value) VALUES (?1, ?2, ?3)",
                   &name);
  }
  if (!f) f = db.Prepare("DELETE FROM hosts WHERE id = ?1", &forget);
  if (!f) f = db.Prepare("DELETE FROM host_names WHERE host = ?1", &forgetNames);
  if (!f) {
    f = db.Prepare(
        "INSERT INTO events (time, host, kind, what, from_state, to_state, proto, address, "
        "port, pid, process) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        &insert);
  }
  // Removals go before the hosts: a host forgotten and then put again in one batch loses its old
  // row and names, then gets a fresh row.
  for (const std::string& id : b.forgotten) {
    if (f) break;
    forget.Bind(1, id);
    f = Step(db, forget);
    if (!f) {
      forgetNames.Bind(1, id);
      f = Step(db, forgetNames);
    }
  }
  for (auto it = b.hosts.begin(); !f && it != b.hosts.end(); ++it) {
    f = WriteHost(db, upsert, name, it->second);
  }
  for (auto it = b.events.begin(); !f && it != b.events.end(); ++it) {
    f = WriteEvent(db, insert, *it);
  }
  return f;
}

}  // namespace

Fault WriteBatch(Database& db, const Batch& b) {
  if (b.empty()) return {};
  // IMMEDIATE takes the write lock now, so a competing writer makes this fail before a row is
  // touched.
  if (Fault f = db.Exec("BEGIN IMMEDIATE")) return f;
  Fault f = WriteAll(db, b);
  if (!f) f = db.Exec("COMMIT");
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail. The
  // rollback's own result is ignored to keep the first fault.
  if (f) db.Exec("ROLLBACK");
  return f;
}

// Deletes by age, then by count, in one transaction. A zero `before` or `maxRows` turns that step
// off; an event exactly at `before` stays.
Fault TrimEvents(Database& db, const TrimPolicy& p, TrimReport* out) {
  *out = {};
  if (Fault f = db.Exec("BEGIN IMMEDIATE")) return f;
  Fault f;
  if (p.before > 0) {
    Statement s;
    f = db.Prepare("DELETE FROM events WHERE time < ?1", &s);
    if (!f) {
      s.Bind(1, p.before);
      f = Step(db, s);
      // After a failed step this number means nothing, but the failure path below clears the
      // report.
      out->byAge = static_cast<uint64_t>(db.Changes());
    }
  }
  int64_t rows = 0;
  if (!f) f = db.QueryInt("SELECT count(*) FROM events", &rows);
  if (!f && p.maxRows > 0 && static_cast<uint64_t>(rows) > p.maxRows) {
    Statement s;
    f = db.Prepare(
        "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY time, seq LIMIT ?1)", &s);
    if (!f) {
      // With 1000 rows left after the age step and maxRows 900, the 100 oldest go; among equal
      // times the lower seq goes first.
      s.Bind(1, static_cast<int64_t>(static_cast<uint64_t>(rows) - p.maxRows));
      f = Step(db, s);
      out->bySize = static_cast<uint64_t>(db.Changes());
    }
  }
  out->left = static_cast<uint64_t>(rows) - out->bySize;
  if (!f) f = db.Exec("COMMIT");
  if (f) {
    db.Exec("ROLLBACK");
    *out = {};
  }
  return f;
}

}  // namespace hostagent::hostctl::store
