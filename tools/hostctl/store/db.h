// A thin owner of one SQLite connection and its prepared statements: results and errors as
// values, each failure mapped to the store's fault kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/hostctl/store/fault.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostagent::hostctl::store {

// The kind of an SQLite result code (and of the system error beside it).
FaultKind KindOfSqlite(int code, int systemErrno);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* s) : stmt_(s) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index; an empty text binds as such, not as NULL.
  void Bind(int i, int64_t v);
  void Bind(int i, std::string_view v);
  void BindNull(int i);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  void Reset();
  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept : db_(o.db_), path_(std::move(o.path_)) { o.db_ = nullptr; }
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens the file; `create` lets SQLite make it, `readOnly` opens it without write access.
  static Fault Open(const std::string& path, bool create, bool readOnly, Database* out);

  bool open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  // Runs statements that return no rows.
  Fault Exec(const char* sql);
  Fault Prepare(const char* sql, Statement* out);
  // The first column of the first row of a query of one integer.
  Fault QueryInt(const char* sql, int64_t* out);
  // The fault of a failed step or call, with `what` in front of SQLite's text.
  Fault FaultOf(int code, std::string_view what) const;
  int64_t Changes() const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

}  // namespace hostagent::hostctl::store
