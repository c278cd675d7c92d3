#pragma once
// The database handle, its scopes and the query handle every data function takes.
//
// One writer connection (all writes take turns on it) and three read-only readers.
// Data functions are plain functions over Q and never open a scope themselves:
//   Status ContactsDelete(db::Q& q, int64_t id);
//   QV_TRY(db.Tx([&](db::Q& q) { return ContactsDelete(q, 7); }));
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apperr/err.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::db {

class AutomationHooks;  // automation.h
struct FieldsServices;  // fields.h
class DB;

// A handle's clock: the current time in Unix seconds.
using ClockFn = std::function<int64_t()>;
// The system clock in Unix seconds (what a handle opened without a clock reads).
int64_t SystemNow();

// ---- arguments --------------------------------------------------------------

struct Blob {
  std::string_view bytes;
};
// A named parameter (":name"); plain arguments bind to parameter 1, 2, ... in order,
// which matches SQLite's numbering of ?, ?NNN and :name.
struct Named;

// One bound argument. Text is borrowed: it must outlive the call.
class Arg {
 public:
  using V = std::variant<std::monostate, int64_t, double, std::string_view, Blob>;
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : v_(int64_t(b)) {}
  Arg(double d) : v_(d) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Arg(I i) : v_(int64_t(i)) {}
  Arg(const char* s) : v_(std::string_view(s)) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(Blob b) : v_(b) {}
  template <class T>
  Arg(const std::optional<T>& o) {
    if (o) v_ = Arg(*o).v_;
  }
  const V& value() const { return v_; }
  const char* name = nullptr;  // set for named arguments

 private:
  V v_;
};
struct Named {
  const char* name;
  Arg arg;
  operator Arg() const {
    Arg a = arg;
    a.name = name;
    return a;
  }
};
using Args = std::span<const Arg>;

// ---- rows -------------------------------------------------------------------

class Stmt;

// The current row of a cursor. Scan converts columns by destination type:
// int64_t/int/bool, double, std::string, and std::optional of those. NULL into a
// plain (non-optional) destination fails, as does a column-count mismatch.
class Row {
 public:
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Float(int i) const;
  std::string_view TextView(int i) const;  // valid until the next step
  std::string Text(int i) const { return std::string(TextView(i)); }
  int Type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL

  template <class... T>
  Status Scan(T&... dst) const {
    if (int(sizeof...(T)) != ColumnCount()) return Fail(CountError(sizeof...(T)));
    int i = 0;
    Status st;
    ((st = st ? ScanOne(i++, dst) : st), ...);
    return st;
  }
  // One column into one destination; ScanAt(i, x) for scanners that read by name.
  template <class T>
  Status ScanAt(int i, T& dst) const {
    return ScanOne(i, dst);
  }

  Status ScanOne(int i, int64_t& v) const;
  Status ScanOne(int i, int& v) const;
  Status ScanOne(int i, bool& v) const;
  Status ScanOne(int i, double& v) const;
  Status ScanOne(int i, std::string& v) const;
  template <class T>
  Status ScanOne(int i, std::optional<T>& v) const {
    if (IsNull(i)) {
      v.reset();
      return {};
    }
    T x{};
    auto st = ScanOne(i, x);
    if (st) v = std::move(x);
    return st;
  }

 private:
  friend class Rows;
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  Err CountError(size_t want) const;
  Err NullError(int i, const char* type) const;
  sqlite3_stmt* s_;
};

// A cursor over a query's rows; closes (resets) its statement when destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  // Steps to the next row; false at the end or on failure (see Error()).
  bool Next();
  const Row& row() const { return row_; }
  // The failure met while stepping, if any.
  Status Error() const;
  void Close();

 private:
  friend class Conn;
  Rows(Stmt* st);
  Stmt* st_;
  Row row_;
  std::optional<Err> err_;
  bool done_ = false;
};

struct ExecResult {
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

// ---- query handle -----------------------------------------------------------

// Work a write transaction queued for after its commit: run in the order queued, once the
// commit succeeded and the writer is free again; dropped when the transaction rolls back, and
// what was queued inside a savepoint is dropped when that savepoint rolls back.
class AfterCommitQueue {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  size_t Mark() const { return fns_.size(); }
  void DropTo(size_t mark) {
    if (mark < fns_.size()) fns_.resize(mark);
  }
  std::vector<std::function<void()>> Take() { return std::exchange(fns_, {}); }

 private:
  std::vector<std::function<void()>> fns_;
};

// What every data function runs on: a write transaction, a pooled connection.
class Q {
 public:
  virtual ~Q() = default;
  // Runs fn once the write transaction this handle belongs to has committed (see
  // AfterCommitQueue). Outside a write transaction every write is already committed, so fn
  // runs at once. fn must not throw; its failures are its own to log.
  void AfterCommit(std::function<void()> fn) {
    if (AfterCommitQueue* p = Pending())
      p->Add(std::move(fn));
    else
      fn();
  }
  // The after-commit queue of the write transaction, or null outside one.
  virtual AfterCommitQueue* Pending() = 0;
  // The rule and plan hooks of the database handle this runs on (automation.h).
  virtual AutomationHooks& Hooks() = 0;
  // The current time in Unix seconds by the clock of the handle this runs on.
  virtual int64_t Now() = 0;
  // The field definitions' services of the handle this runs on (fields.h).
  virtual const FieldsServices& Fields() = 0;
  // Runs a statement returning no rows. Text holding several statements runs them in order,
  // each binding the next arguments it declares.
  virtual Result<ExecResult> ExecA(std::string_view sql, Args args) = 0;
  virtual Result<Rows> QueryA(std::string_view sql, Args args) = 0;
  // The raw SQLite connection underneath (backup, user functions).
  virtual sqlite3* Raw() = 0;

  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... a) {
    const Arg args[] = {Arg(a)..., Arg(nullptr)};
    return ExecA(sql, Args(args, sizeof...(A)));
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... a) {
    const Arg args[] = {Arg(a)..., Arg(nullptr)};
    return QueryA(sql, Args(args, sizeof...(A)));
  }
};

// One connection of a pool. Prepared statements are cached per connection by text.
// Committed write scopes per table name (DB::TableWrites).
using TableWriteCounts = std::map<std::string, uint64_t, std::less<>>;
// The tables whose count differs between two TableWrites, "*" included.
std::vector<std::string> TablesChanged(const TableWriteCounts& before, const TableWriteCounts& now);

class Conn final : public Q {
 public:
  ~Conn() override;
  Result<ExecResult> ExecA(std::string_view sql, Args args) override;
  Result<Rows> QueryA(std::string_view sql, Args args) override;
  sqlite3* Raw() override { return db_; }
  AfterCommitQueue* Pending() override { return nullptr; }
  AutomationHooks& Hooks() override;
  int64_t Now() override;
  const FieldsServices& Fields() override;

  struct Settings {
    int cacheKiB = 8000;
    bool queryOnly = false;
    bool readOnlyOpen = false;  // SQLITE_OPEN_READONLY (the MCP server's open)
  };
  // Opens a connection with the settings every connection of the program uses.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const Settings& s);

 private:
  explicit Conn(sqlite3* db);
  Result<Stmt*> Prepare(std::string_view sql, std::string_view* tail);
  Status Bind(Stmt* st, Args args, size_t* used);
  // The writer of a handle notes the tables its transaction changes (TableWrites).
  void WatchChanges(DB* owner);
  static void OnRowChange(void* conn, int op, const char* dbName, const char* table, long long rowid);
  static void OnPreUpdate(void* conn, sqlite3* db, int op, const char* dbName, const char* table, long long oldRowid,
                          long long newRowid);
  // Where the noted reference columns sit in their tables, read again when the schema moved;
  // answers the schema version (-1 when it could not be read).
  int64_t FindKeyColumns();
  static int OnCommit(void* conn);
  static void OnRollback(void* conn);
  sqlite3* db_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
  DB* owner_ = nullptr;                 // the handle whose pool made it; none for a connection opened alone
  std::vector<std::string> changed_;    // tables the open transaction changed, each once
  std::vector<std::string> committed_;  // tables of transactions committed in this write scope
  friend class DB;
};

// ---- the handle -------------------------------------------------------------

struct Migration {
  std::string name;  // file name, e.g. "0001_init.sql"
  std::string_view sql;
  std::function<Status(Q&)> after;  // optional backfill run in the same transaction
};

using PreMigrateHookFn = std::function<Status(Conn& writer, const std::string& path, const std::string& label)>;

// How a handle opens; handed in per call, so handles opened side by side (tests) differ freely.
struct OpenOptions {
  // The migration list; null: BuiltinMigrations().
  const std::vector<Migration>* migrations = nullptr;
  // Runs on the writer before the pending migrations of an existing file, with the label
  // "pre-v" and this program's version; its failure blocks every file. Start-up hands in the
  // backups' labelled snapshot.
  PreMigrateHookFn preMigrate;
  // What Now() answers on this handle's connections, called from any thread; empty: the system
  // clock. Tests pin time per handle with it.
  ClockFn clock;
  // The definitions' calls into the formula compiler and the field catalogue; null: the
  // catalogue's (CatalogFieldsServices). The caller keeps it alive while the handle is open.
  const FieldsServices* fields = nullptr;
};

class DB {
 public:
  // Opens (creating the folder and file when missing) and migrates to the built-in schema.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& opts = {});
  // The same with an explicit migration list (tests).
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const std::vector<Migration>& migrations);
  ~DB();

  Status Close();
  const std::string& Path() const { return path_; }

  // Read scope on one of three readers; no transaction.
  Status Read(const std::function<Status(Q&)>& fn);
  // Plain write scope on the writer connection; no transaction.
  Status Write(const std::function<Status(Conn&)>& fn);
  // Write transaction (BEGIN IMMEDIATE); commits when fn succeeds, rolls back otherwise.
  // After a commit, once the writer is free, runs the work fn queued with Q::AfterCommit.
  Status Tx(const std::function<Status(Q&)>& fn);

  // The rule and plan hooks of this handle, reached by data functions through
  // Automation(q). A do-nothing default; nullptr restores it. The caller keeps ownership.
  // Set before the first write that should reach them; other handles keep their own.
  void SetAutomation(AutomationHooks* hooks);
  AutomationHooks& Automation();
  // The current time in Unix seconds by the handle's clock (OpenOptions::clock).
  int64_t Now() const { return clock_ ? clock_() : SystemNow(); }
  // The handle's field definitions' services (OpenOptions::fields).
  const FieldsServices& Fields() const;
  // How many write scopes changed rows so far (rolled-back ones may count too): when it moved,
  // what was read before may be out of date.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }
  // For each table changed so far, how many write scopes committed changes to it (rows changed
  // in a savepoint that was rolled back may count too; writes of other processes never do, nor a
  // DELETE without WHERE of a table that has no trigger and no foreign key, which SQLite
  // empties without visiting its rows). Published when the scope ends, after its commit, so a
  // reader that sees a count moved also sees the rows. Comparing two of these (TablesChanged)
  // tells which tables changed; the key "*" moves when the whole file was replaced.
  TableWriteCounts TableWrites() const;
  // For a write that replaces pages rather than rows (a restore): every table counts as changed.
  void MarkAllTablesChanged();
  // Hands the connections' page caches back: every connection, or the readers only, so that
  // work done on readers leaves the writer's cache warm for the next command.
  void ShrinkMemory();
  void ShrinkReaders();
  // Copies the write-ahead log into the file on a reader (SQLite's PASSIVE checkpoint: the
  // writer goes on meanwhile), so neither the copy nor its fsync lands on a user's commit.
  // Another checkpoint under way is no failure.
  Status Checkpoint();
  // The writer checkpoints by itself only past kWalBackstopPages from now on: a caller that
  // runs Checkpoint after writes says so once (SQLite's default is every 1,000 pages, inside
  // whichever commit crosses them).
  Status LeaveCheckpointsToCaller();
  static constexpr int kWalBackstopPages = 10000;
  // Threads waiting for a reader connection (diagnostics and tests).
  int ReadersWaiting();

  struct Pool;  // connection pool (internal)

 private:
  DB() = default;
  std::string path_;
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> readers_;
  std::atomic<AutomationHooks*> hooks_{nullptr};
  ClockFn clock_;
  const FieldsServices* fields_ = nullptr;
  std::atomic<uint64_t> writes_{0};
  // keysKnown: the scope's reference values (tablerows.h) are whole.
  void PublishTableWrites(Conn& c, bool keysKnown);
  mutable std::mutex tablesMu_;
  TableWriteCounts tableWrites_;
  friend class Conn;
};

// Runs fn inside a savepoint of the caller's write transaction: released when fn succeeds;
// when it fails (or throws) its writes and the after-commit work it queued are undone, the
// transaction goes on, and fn's failure is answered. name is a plain SQL name
// ([A-Za-z_][A-Za-z0-9_]*); nested savepoints may share it.
Status Savepoint(Q& q, std::string_view name, const std::function<Status(Q&)>& fn);

template <class F>
auto ReadV(DB& db, F&& fn) -> std::invoke_result_t<F, Q&> {
  using R = std::invoke_result_t<F, Q&>;
  std::optional<typename R::value_type> out;
  QV_TRY(db.Read([&](Q& q) -> Status {
    out = QV_TRY(fn(q));
    return {};
  }));
  return std::move(*out);
}
template <class F>
auto TxV(DB& db, F&& fn) -> std::invoke_result_t<F, Q&> {
  using R = std::invoke_result_t<F, Q&>;
  std::optional<typename R::value_type> out;
  QV_TRY(db.Tx([&](Q& q) -> Status {
    out = QV_TRY(fn(q));
    return {};
  }));
  return std::move(*out);
}

// Runs a statement and returns the number of rows it changed (0 when the count is unavailable).
template <class... A>
Result<int64_t> Exec(Q& q, std::string_view sql, const A&... a) {
  auto r = QV_TRY(q.Exec(sql, a...));
  return r.changes;
}

// A new UUID version 7 text (36 characters).
std::string NewUID();

// ---- row helpers ------------------------------------------------------------

// Every row through scan(row) -> Result<T>; an empty result is an empty list.
template <class T, class F, class... A>
Result<std::vector<T>> QueryList(Q& q, std::string_view sql, F&& scan, const A&... a) {
  auto rows = QV_TRY(q.Query(sql, a...));
  std::vector<T> out;
  while (rows.Next()) {
    Result<T> v = scan(rows.row());
    if (!v) return Fail(std::move(v).error());
    out.push_back(std::move(*v));
  }
  QV_TRY(rows.Error());
  return out;
}

// The single column of every row.
template <class T, class... A>
Result<std::vector<T>> QueryCol(Q& q, std::string_view sql, const A&... a) {
  return QueryList<T>(
      q, sql,
      [](const Row& r) -> Result<T> {
        T v{};
        QV_TRY(r.Scan(v));
        return v;
      },
      a...);
}

// The single column of the first row; the no-rows failure when there is none.
template <class T, class... A>
Result<T> QueryOne(Q& q, std::string_view sql, const A&... a) {
  auto rows = QV_TRY(q.Query(sql, a...));
  if (!rows.Next()) {
    QV_TRY(rows.Error());
    return Fail(Err::NoRows());
  }
  T v{};
  QV_TRY(rows.row().Scan(v));
  return v;
}

// As QueryOne, but no row gives an absent value.
template <class T, class... A>
Result<std::optional<T>> QueryOpt(Q& q, std::string_view sql, const A&... a) {
  auto r = QueryOne<T>(q, sql, a...);
  if (!r) {
    if (r.error().Is(Err::Kind::NoRows)) return std::optional<T>{};
    return Fail(std::move(r).error());
  }
  return std::optional<T>(std::move(*r));
}

// Scans the first row with scan(row) -> Result<T>; the no-rows failure when there is none.
template <class T, class F, class... A>
Result<T> QueryRow(Q& q, std::string_view sql, F&& scan, const A&... a) {
  auto rows = QV_TRY(q.Query(sql, a...));
  if (!rows.Next()) {
    QV_TRY(rows.Error());
    return Fail(Err::NoRows());
  }
  return scan(rows.row());
}

// Migration runner (used by Open; exposed for tests and the read-only opener).
Result<int64_t> Pending(Q& q, size_t listLength);
Result<int64_t> MigrateTo(Conn& conn, const std::vector<Migration>& list, int64_t end);

}  // namespace qv::db
