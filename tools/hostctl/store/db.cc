/*
 * Wraps the SQLite C API so that handles are released by their owners and failures come back as
 * Fault values, which test true when something went wrong. Database::Open yields a connection,
 * Prepare compiles SQL into a Statement on it, and the caller binds, steps and reads columns. Step
 * hands back SQLite's raw code, which FaultOf turns into a Fault through KindOfSqlite. Statements
 * must be destroyed before their Database, because sqlite3_close refuses a connection that still
 * has unfinalized ones.
 */
#include "tools/hostctl/store/db.h"

#include <sqlite3.h>

#include <cerrno>

namespace hostagent::hostctl::store {

const char* FaultKindName(FaultKind k) {
  switch (k) {
    case FaultKind::kNone:
      return "none";
    case FaultKind::kNotOurs:
      return "not ours";
    case FaultKind::kNewerSchema:
      return "newer schema";
    case FaultKind::kCorrupt:
      return "corrupt";
    case FaultKind::kReadOnly:
      return "read-only";
    case FaultKind::kDiskFull:
      return "disk full";
    case FaultKind::kIo:
      return "i/o";
  }
  return "i/o";
}

FaultKind KindOfSqlite(int code, int systemErrno) {
  // The system error is judged first: SQLite may report a plain I/O error where errno tells a full
  // disk from a read-only one.
  if (systemErrno == ENOSPC || systemErrno == EDQUOT) return FaultKind::kDiskFull;
  if (systemErrno == EROFS || systemErrno == EACCES || systemErrno == EPERM) {
    return FaultKind::kReadOnly;
  }
  // The low byte is the primary code: the extended SQLITE_READONLY_DIRECTORY, 1544, leaves 8,
  // which is SQLITE_READONLY.
  switch (code & 0xff) {
    case SQLITE_FULL:
      return FaultKind::kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return FaultKind::kReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return FaultKind::kCorrupt;
    default:
      return FaultKind::kIo;
  }
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::Bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
}

void Statement::Bind(int i, std::string_view v) {
  // SQLite binds NULL for a null pointer, so a default string_view is passed as "".
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not live until Step.
  sqlite3_bind_text(stmt_, i, v.data() == nullptr ? "" : v.data(), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
}

void Statement::BindNull(int i) {
  sqlite3_bind_null(stmt_, i);
}

int Statement::Step() {
  return sqlite3_step(stmt_);
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this, a parameter not bound again would carry
  // over from the previous run.
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string Statement::Text(int col) const {
  // The text is fetched before its length, since this call may convert the value to UTF-8 and
  // change the byte count.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Ask this before Int or Text on the same column: SQLite leaves the type undefined after a
// conversion.
bool Statement::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = o.db_;
    path_ = std::move(o.path_);
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  sqlite3_close(db_);
}

Fault Database::Open(const std::string& path, bool create, bool readOnly, Database* out) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create && !readOnly) flags |= SQLITE_OPEN_CREATE;
  flags |= SQLITE_OPEN_NOMUTEX;  // each connection is used by one thread at a time
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Takes the handle before rc is looked at: a failed open can still return one, which d then
  // closes.
  Database d;
  d.db_ = db;
  d.path_ = path;
  if (rc != SQLITE_OK) {
    Fault f = d.FaultOf(rc, "cannot open " + path);
    return f;
  }
  sqlite3_extended_result_codes(db, 1);
  // A second connection (the writer's, a reader's) waits for the other's lock, never fails.
  sqlite3_busy_timeout(db, 5000);
  *out = std::move(d);
  return {};
}

Fault Database::Exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) return FaultOf(rc, "cannot write " + path_);
  return {};
}

Fault Database::Prepare(const char* sql, Statement* out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) return FaultOf(rc, "cannot read " + path_);
  *out = Statement(s);
  return {};
}

Fault Database::QueryInt(const char* sql, int64_t* out) {
  Statement s;
  if (Fault f = Prepare(sql, &s)) return f;
  int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *out = s.Int(0);
    return {};
  }
  if (rc == SQLITE_DONE) {
    *out = 0;
    return {};
  }
  return FaultOf(rc, "cannot read " + path_);
}

// Call it right after the failure, as the next call on the connection may replace the message.
Fault Database::FaultOf(int code, std::string_view what) const {
  int sys = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  FaultKind kind = KindOfSqlite(code, sys);
  return Fault(kind, std::string(what) + ": " + text);
}

int64_t Database::Changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace hostagent::hostctl::store
