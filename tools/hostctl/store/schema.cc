#include "tools/hostctl/store/schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace hostagent::hostctl::store {
namespace {

// Step i brings a file of version i to version i + 1. A released step is never edited: a change
// of the schema is a new step at the end.
constexpr std::array<const char*, 1> kSteps = {
    // 0 -> 1: the inventory and the history.
    "CREATE TABLE hosts ("
    "  id TEXT PRIMARY KEY,"
    "  trust TEXT NOT NULL DEFAULT '',"
    "  machine_id TEXT NOT NULL DEFAULT '',"
    "  boot_id TEXT NOT NULL DEFAULT '',"
    "  agent_version TEXT NOT NULL DEFAULT '',"
    "  kernel TEXT NOT NULL DEFAULT '',"
    "  os_name TEXT NOT NULL DEFAULT '',"
    "  boot_time INTEGER NOT NULL DEFAULT 0,"
    "  first_seen INTEGER NOT NULL DEFAULT 0,"
    "  last_seen INTEGER NOT NULL DEFAULT 0,"
    "  last_hub TEXT NOT NULL DEFAULT '',"
    "  state TEXT NOT NULL DEFAULT ''"
    ") WITHOUT ROWID;"
    // The names and addresses each host was seen under (kind 'name' or 'address').
    "CREATE TABLE host_names ("
    "  host TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY (host, kind, value)"
    ") WITHOUT ROWID;"
    "CREATE TABLE events ("
    "  seq INTEGER PRIMARY KEY,"
    "  time INTEGER NOT NULL,"
    "  host TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  what TEXT NOT NULL,"
    "  from_state TEXT,"
    "  to_state TEXT,"
    "  proto TEXT,"
    "  address TEXT,"
    "  port INTEGER,"
    "  pid INTEGER,"
    "  process TEXT"
    ");"
    // "Events for port N" and "events of host X since T" each read one range of an index;
    // retention reads the oldest by time.
    "CREATE INDEX events_port_time ON events (port, time) WHERE port IS NOT NULL;"
    "CREATE INDEX events_host_time ON events (host, time);"
    "CREATE INDEX events_time ON events (time);",
};

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Reads the 100-byte header of an existing file and refuses, before SQLite opens it, a file that
// is not an SQLite file, another application's, from a newer version, or cut short. While a
// write-ahead log holds pages (`hasWal`), the header may be older than the database: only its
// first bytes are judged here, the rest through SQLite (CheckContent).
Fault CheckHeader(const std::string& path, off_t size, bool hasWal) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    return Fault(e == EACCES ? FaultKind::kReadOnly : FaultKind::kIo,
                 "cannot read the state file " + path + ": " + std::strerror(e));
  }
  unsigned char h[100] = {};
  size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  if (n < sizeof h || std::string_view(reinterpret_cast<const char*>(h), 16) != kMagic) {
    return Fault(FaultKind::kNotOurs, "the state file " + path +
                                          " is not a hostctl state file (not an SQLite "
                                          "database); it is left as it is");
  }
  if (hasWal) return {};
  uint32_t app = BigEndian32(h + 68);
  if (app != static_cast<uint32_t>(kApplicationId)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", app);
    return Fault(FaultKind::kNotOurs, "the state file " + path +
                                          " is another application's SQLite database "
                                          "(application id " +
                                          text + "); it is left as it is");
  }
  uint32_t version = BigEndian32(h + 60);
  if (version > static_cast<uint32_t>(SchemaVersion())) {
    return Fault(FaultKind::kNewerSchema,
                 "the state file " + path + " has schema version " + std::to_string(version) +
                     ", newer than this hostctl's " + std::to_string(SchemaVersion()) +
                     "; it is left as it is");
  }
  // The page count in the header is valid when its version-valid-for number matches the change
  // counter. Without a write-ahead log that could still hold pages, a file shorter than the
  // header says was cut.
  uint32_t pageSize = (uint32_t{h[16]} << 8) | h[17];
  if (pageSize == 1) pageSize = 65536;
  uint32_t pages = BigEndian32(h + 28);
  bool countValid = BigEndian32(h + 92) == BigEndian32(h + 24);
  if (countValid && pages > 0 && static_cast<uint64_t>(size) < uint64_t{pageSize} * pages) {
    return Fault(FaultKind::kCorrupt,
                 "the state file " + path + " is damaged (" + std::to_string(size) + " bytes of " +
                     std::to_string(uint64_t{pageSize} * pages) + "); it is left as it is");
  }
  return {};
}

Fault Corrupt(const std::string& path, const std::string& why) {
  return Fault(FaultKind::kCorrupt,
               "the state file " + path + " is damaged (" + why + "); it is left as it is");
}

// Reads the whole file through a connection that cannot write: its identity again (a
// write-ahead log may hold a newer header) and SQLite's check of its structure.
Fault CheckContent(const std::string& path) {
  Database db;
  if (Fault f = Database::Open(path, false, true, &db)) return f;
  int64_t app = 0, version = 0;
  if (Fault f = db.QueryInt("PRAGMA application_id", &app)) {
    if (f.kind() == FaultKind::kCorrupt) return Corrupt(path, f.message());
    return f;
  }
  if (static_cast<int32_t>(app) != kApplicationId) {
    return Fault(FaultKind::kNotOurs, "the state file " + path +
                                          " is another application's SQLite database; it is "
                                          "left as it is");
  }
  if (Fault f = db.QueryInt("PRAGMA user_version", &version)) return f;
  if (version > SchemaVersion()) {
    return Fault(FaultKind::kNewerSchema,
                 "the state file " + path + " has schema version " + std::to_string(version) +
                     ", newer than this hostctl's " + std::to_string(SchemaVersion()) +
                     "; it is left as it is");
  }
  Statement check;
  if (Fault f = db.Prepare("PRAGMA quick_check(1)", &check)) {
    if (f.kind() == FaultKind::kCorrupt) return Corrupt(path, f.message());
    return f;
  }
  int rc = check.Step();
  if (rc != SQLITE_ROW) return Corrupt(path, db.FaultOf(rc, "check").message());
  std::string verdict = check.Text(0);
  if (verdict != "ok") {
    // SQLite's verdict is several lines; the log line is one.
    for (char& c : verdict) {
      if (c == '\n') c = ' ';
    }
    return Corrupt(path, verdict);
  }
  return {};
}

}  // namespace

int SchemaVersion() {
  return static_cast<int>(kSteps.size());
}

Fault Migrate(Database& db, int target) {
  if (Fault f = db.Exec("BEGIN IMMEDIATE")) return f;
  int64_t version = 0;
  Fault f = db.QueryInt("PRAGMA user_version", &version);
  for (int64_t v = version; !f && v < target; ++v) {
    f = db.Exec(kSteps[static_cast<size_t>(v)]);
  }
  if (!f && version < target) {
    std::string set = "PRAGMA user_version = " + std::to_string(target) +
                      "; PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    f = db.Exec(set.c_str());
  }
  if (!f) f = db.Exec("COMMIT");
  if (f) db.Exec("ROLLBACK");
  return f;
}

Fault OpenStateFile(const std::string& path, Database* out) {
  struct stat st {};
  bool hasWal = NonEmptyFile(path + "-wal");
  bool empty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
  if (!empty || hasWal) {
    if (!empty) {
      if (Fault f = CheckHeader(path, st.st_size, hasWal)) return f;
    }
    if (Fault f = CheckContent(path)) return f;
  }
  Database db;
  if (Fault f = Database::Open(path, true, false, &db)) return f;
  // WAL: readers never wait for the writer. NORMAL: a commit survives a killed process (the log
  // is written before the commit returns); only a power loss may take the last commits.
  int64_t ignored = 0;
  if (Fault f = db.QueryInt("PRAGMA journal_mode = WAL", &ignored)) return f;
  if (Fault f = db.Exec("PRAGMA synchronous = NORMAL")) return f;
  if (Fault f = Migrate(db, SchemaVersion())) return f;
  *out = std::move(db);
  return {};
}

}  // namespace hostagent::hostctl::store
