/*
 * Runs callers' work on a SQLite file through two connection pools: one writer, and up to three
 * readers that may only query. A scope leases a connection, runs the caller's function and gives
 * the connection back; a transaction adds commit or rollback and runs its queued work once the
 * writer is free. SQLite's hooks note the rows a writer changes, a commit moves them to the
 * committed set, and the end of the scope publishes them as per-table counts and a short history
 * for readers to ask about. Opening migrates the schema through the writer before the readers
 * exist.
 */
#include "db/db.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "apperr/error.h"
#include "config/version.h"
#include "db/automation.h"
#include "db/fields.h"
#include "db/migrate.h"
#include "db/perfindexes.h"
#include "db/tablerows.h"
#include "db/ids.h"
#include "sqlite3.h"

// SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this asks for 3.54.1.
// It checks the header at compile time, not the library that is linked.
static_assert(SQLITE_VERSION_NUMBER == 3054001, "built against the wrong SQLite header");

namespace qv::db {

namespace {

// SQLite keeps the message of the latest call on the handle, so this has to run before anything
// else uses that handle, a reset or close included. Without a handle the text comes from the code
// alone.
Err SqliteErr(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Err::Sqlite(db ? sqlite3_extended_errcode(db) : rc, msg ? msg : sqlite3_errstr(rc));
}

// Which writer pool this thread currently holds, to catch a write scope opened inside another.
thread_local const void* tlsHeldWriter = nullptr;

// Tells whether anything is left to run after a statement. Semicolons count as nothing, and a
// comment without an end runs to the end of the text: "; -- done" gives true, "; SELECT 1" gives
// false.
bool OnlySpaceOrComments(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
      i++;
    } else if (s.substr(i, 2) == "--") {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- statements ---------------------------------------------------------------

class Stmt {
 public:
  sqlite3_stmt* s = nullptr;
  bool cached = false;
  bool inUse = false;
  // Ends one use. A cached statement is reset and stays for the next caller; any other is
  // finalized and deletes itself, so the pointer is dead after this call. Bindings are cleared
  // because they point at the caller's memory, which may be gone by the next use.
  void Release() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
    inUse = false;
    if (!cached) {
      sqlite3_finalize(s);
      delete this;
    }
  }
};

namespace {

// Ids one table's changes touched (rows, or values of a reference column), up to kRowsNoted.
struct NotedRows {
  std::vector<int64_t> rows;
  bool many = false;  // more than noted

  void Add(int64_t rowid) {
    if (many) return;
    // The list may hold exactly kRowsNoted ids. The next one turns the whole list into "many",
    // since a partial list would look complete. Repeated ids count towards the limit, because
    // duplicates go only in Take.
    if (rows.size() == kRowsNoted) {
      many = true;
      rows = {};
      return;
    }
    rows.push_back(rowid);
  }
  void Add(NotedRows&& o) {
    if (many) return;
    // Joins the notes of two transactions of one scope. If either side overflowed, or the sum
    // would, the result is unknown as a whole.
    if (o.many || rows.size() + o.rows.size() > kRowsNoted) {
      many = true;
      rows = {};
      return;
    }
    rows.insert(rows.end(), o.rows.begin(), o.rows.end());
  }
  // The ids ascending, each once; absent when too many.
  std::optional<std::vector<int64_t>> Take() {
    if (many) return std::nullopt;
    std::ranges::sort(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return std::move(rows);
  }
};

// One write scope's rows of a table: the table's count after it, and its rows unless too many.
struct ScopeRows {
  // The table's write count just after this scope. Counts rise by one per published scope, which
  // lets GatherScopes detect a gap.
  uint64_t count = 0;
  std::optional<std::vector<int64_t>> rows;
  // By kKeyColumns index: the reference values of the changed rows, for the table's own columns.
  std::array<std::optional<std::vector<int64_t>>, kKeyColumnCount> keys;
};
using TableHistory = std::map<std::string, std::deque<ScopeRows>, std::less<>>;

// The rows of every open handle's latest write scopes, by handle.
struct RowLog {
  // Guards byDB and the histories inside it. Where tablesMu_ is needed as well, that one is taken
  // first.
  std::mutex mu;
  std::map<const DB*, TableHistory> byDB;
};
RowLog& RowLogOf() {
  static RowLog* log = new RowLog;  // never destroyed: handles may close during exit
  return *log;
}

// The rows of a writer's changed_ and committed_, in the same order (db.h keeps only the
// table names).
struct ConnNoted {
  // Matched by position: open[i] belongs to changed_[i] and done[i] to committed_[i]. Code that
  // adds to or clears one of a pair has to do the same to the other.
  std::vector<NotedRows> open, done;
  // The reference values (kKeyColumns) of the open transaction and of the committed ones.
  std::array<NotedRows, kKeyColumnCount> keysOpen, keysDone;
  // Each key column's index in its table (-1: not there), for the schema version read last.
  std::array<int, kKeyColumnCount> keyCol{};
  int64_t schema = -1;
};

}  // namespace

struct Conn::Cache {
  // Keyed by the exact SQL text; texts that differ in a blank are separate entries. The map owns
  // its statements, and FinalizeStmt frees them when an entry goes.
  std::unordered_map<std::string, std::unique_ptr<Stmt, void (*)(Stmt*)>> byText;
  ConnNoted noted;  // the rows of the writer's changed tables (OnRowChange)
};

namespace {
void FinalizeStmt(Stmt* st) {
  sqlite3_finalize(st->s);
  delete st;
}
constexpr size_t kCacheLimit = 512;
}  // namespace

Conn::Conn(sqlite3* db) : db_(db) {}

// A connection opened without a DB around it has no owner, so these three fall back to the
// defaults.
AutomationHooks& Conn::Hooks() { return owner_ ? owner_->Automation() : NoAutomation(); }
int64_t Conn::Now() { return owner_ ? owner_->Now() : SystemNow(); }
const FieldsServices& Conn::Fields() { return owner_ ? owner_->Fields() : FieldsDefaultServices(); }

Conn::~Conn() {
  // The cached statements are finalized before the handle is closed. sqlite3_close_v2 tolerates
  // statements still open elsewhere and delays the real close until they are finalized.
  cache_.reset();
  sqlite3_close_v2(db_);
}

// Set up for the writer alone, as reader connections cannot change rows. The hooks get this object
// as a bare pointer, so it must stay at its address while the handle is open.
void Conn::WatchChanges(DB* owner) {
  sqlite3_update_hook(db_, &Conn::OnRowChange, this);
  sqlite3_preupdate_hook(db_, &Conn::OnPreUpdate, this);
  sqlite3_commit_hook(db_, &Conn::OnCommit, this);
  sqlite3_rollback_hook(db_, &Conn::OnRollback, this);
  owner_ = owner;
}

// Called for every row: the last table named is checked first, so a bulk write costs one
// comparison per row, and its rows stop being noted at kRowsNoted.
void Conn::OnRowChange(void* conn, int, const char*, const char* table, long long rowid) {
  Conn& c = *static_cast<Conn*>(conn);
  auto& changed = c.changed_;
  auto& rows = c.cache_->noted.open;
  // An index equal to the size means "not found yet". Writes that alternate between two tables
  // take the search below for each row but still leave one entry per table.
  size_t i = changed.size();
  if (!changed.empty() && changed.back() == table) {
    i = changed.size() - 1;
  } else {
    for (size_t k = 0; k < changed.size(); k++) {
      if (changed[k] == table) i = k;
    }
    if (i == changed.size()) changed.emplace_back(table);
  }
  if (rows.size() < changed.size()) rows.resize(changed.size());
  rows[i].Add(rowid);
}

// Notes the reference values a changed row held before and after, for the key columns of its
// table. Runs before OnRowChange, for the same rows.
void Conn::OnPreUpdate(void* conn, sqlite3* db, int op, const char* dbName, const char* table, long long, long long) {
  Conn& c = *static_cast<Conn*>(conn);
  // Leaves out temp and attached databases, whose tables could share a name with one in main.
  if (std::strcmp(dbName, "main") != 0) return;
  auto& noted = c.cache_->noted;
  for (size_t k = 0; k < kKeyColumnCount; k++) {
    if (kKeyColumns[k].table != table) continue;
    const int col = noted.keyCol[k];
    // No such column (KeysChanged answers unknown), or already too many to note.
    if (col < 0 || noted.keysOpen[k].many) continue;
    // An update notes both sides: moving a row from company 3 to company 5 notes 3 and 5, since
    // lists for either may be stale. An insert has no old row and a delete no new one. NULL refers
    // to nothing and is skipped.
    sqlite3_value* v = nullptr;
    if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, col, &v) == SQLITE_OK && v &&
        sqlite3_value_type(v) == SQLITE_INTEGER)
      noted.keysOpen[k].Add(sqlite3_value_int64(v));
    v = nullptr;
    if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, col, &v) == SQLITE_OK && v &&
        sqlite3_value_type(v) == SQLITE_INTEGER)
      noted.keysOpen[k].Add(sqlite3_value_int64(v));
  }
}

// Looks up where the key columns sit in their tables, once per schema version. It runs before the
// scope's work because the hooks may not query the connection they are called from. Answers the
// version, or -1 with no column known when it cannot be read.
int64_t Conn::FindKeyColumns() {
  auto& noted = cache_->noted;
  auto version = QueryOne<int64_t>(*this, "PRAGMA schema_version");
  if (!version) {
    noted.schema = -1;
    noted.keyCol.fill(-1);
    return -1;
  }
  if (*version == noted.schema) return *version;
  noted.schema = *version;
  for (size_t k = 0; k < kKeyColumnCount; k++) {
    noted.keyCol[k] = -1;
    auto cols = QueryList<std::pair<int64_t, std::string>>(
        *this, "SELECT cid, name FROM pragma_table_info(?1)",
        [](const Row& r) -> Result<std::pair<int64_t, std::string>> {
          return std::pair{r.Int(0), r.Text(1)};
        },
        kKeyColumns[k].table);
    // A failed lookup leaves this column at -1, so its changes count as unknown and not as "none".
    if (!cols) continue;
    for (const auto& [cid, name] : *cols) {
      if (name == kKeyColumns[k].column) noted.keyCol[k] = int(cid);
    }
  }
  return *version;
}

// Only noted here: the commit is not done yet, so the counts move when the scope ends.
int Conn::OnCommit(void* conn) {
  Conn& c = *static_cast<Conn*>(conn);
  auto& noted = c.cache_->noted;
  // Brings both lists to the length of their table lists, so the indexes below are valid even
  // where no row was noted.
  noted.open.resize(c.changed_.size());
  noted.done.resize(c.committed_.size());
  for (size_t i = 0; i < c.changed_.size(); i++) {
    auto it = std::ranges::find(c.committed_, c.changed_[i]);
    if (it == c.committed_.end()) {
      c.committed_.push_back(std::move(c.changed_[i]));
      noted.done.push_back(std::move(noted.open[i]));
    } else {
      // The table was already committed earlier in this scope, so the rows of both transactions
      // are joined.
      noted.done[size_t(it - c.committed_.begin())].Add(std::move(noted.open[i]));
    }
  }
  c.changed_.clear();
  noted.open.clear();
  for (size_t k = 0; k < kKeyColumnCount; k++) {
    // The open notes are replaced by fresh ones, so the next transaction of the scope starts empty
    // and without an old "many" mark.
    noted.keysDone[k].Add(std::move(noted.keysOpen[k]));
    noted.keysOpen[k] = {};
  }
  return 0;  // never turns the commit into a rollback
}

void Conn::OnRollback(void* conn) {
  Conn& c = *static_cast<Conn*>(conn);
  // Drops the open transaction's notes alone; what earlier transactions of the scope committed
  // stays to be published.
  c.changed_.clear();
  c.cache_->noted.open.clear();
  c.cache_->noted.keysOpen.fill({});
}

void DB::PublishTableWrites(Conn& c, bool keysKnown) {
  auto& keys = c.cache_->noted.keysDone;
  // Nothing was committed, so no count moves. The key notes are still emptied so that they cannot
  // leak into the next scope on this connection.
  if (c.committed_.empty()) {
    keys.fill({});
    return;
  }
  auto& done = c.cache_->noted.done;
  done.resize(c.committed_.size());
  // Both locks are held across the loop, so whoever reads a new count through TableWrites can
  // already find the rows that belong to it.
  std::lock_guard g(tablesMu_);
  RowLog& log = RowLogOf();
  std::lock_guard lg(log.mu);
  TableHistory& hist = log.byDB[this];
  for (size_t i = 0; i < c.committed_.size(); i++) {
    const std::string& t = c.committed_[i];
    auto it = tableWrites_.find(t);
    if (it == tableWrites_.end()) it = tableWrites_.emplace(t, 0).first;
    // One step per scope, however many transactions or rows it had. A table at 4 goes to 5, and
    // the entry pushed below carries 5.
    it->second++;
    ScopeRows s{it->second, done[i].Take(), {}};
    for (size_t k = 0; k < kKeyColumnCount; k++) {
      // Left absent when the schema moved during the scope or the column was not found. Absent
      // means "unknown" to KeysChanged, which differs from an empty list.
      if (keysKnown && kKeyColumns[k].table == t && c.cache_->noted.keyCol[k] >= 0) s.keys[k] = keys[k].Take();
    }
    auto& scopes = hist[t];
    scopes.push_back(std::move(s));
    // Keeps the newest kScopesNoted scopes; a caller asking for an older one is told that the rows
    // are unknown.
    if (scopes.size() > kScopesNoted) scopes.pop_front();
  }
  c.committed_.clear();
  done.clear();
  keys.fill({});
}

namespace {

// The sorted, distinct ids `pick` gives for each of the table's scopes in (after, upTo]; nullopt
// when one of them is no longer held or noted nothing.
template <class Pick>
std::optional<std::vector<int64_t>> GatherScopes(const DB& db, std::string_view table, uint64_t after, uint64_t upTo,
                                                 Pick pick) {
  // With after = 4 and upTo = 6, the scopes counted 5 and 6 are joined and a later 7 is ignored.
  // If the oldest one held is 6, then 5 is lost and the answer is nullopt. When upTo is not above
  // after, nothing happened in between and the list is empty.
  std::vector<int64_t> out;
  if (upTo <= after) return out;
  RowLog& log = RowLogOf();
  std::lock_guard g(log.mu);
  auto h = log.byDB.find(&db);
  if (h == log.byDB.end()) return std::nullopt;
  auto it = h->second.find(table);
  if (it == h->second.end()) return std::nullopt;
  const auto& scopes = it->second;
  // Every scope after `after` must still be held.
  if (scopes.empty() || scopes.front().count > after + 1) return std::nullopt;
  for (const ScopeRows& s : scopes) {
    if (s.count <= after || s.count > upTo) continue;
    const std::optional<std::vector<int64_t>>& ids = pick(s);
    // One scope with unknown ids makes the whole answer unknown, since leaving it out would hide
    // changes.
    if (!ids) return std::nullopt;
    out.insert(out.end(), ids->begin(), ids->end());
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<int64_t>> RowsChanged(const DB& db, std::string_view table, uint64_t after, uint64_t upTo) {
  return GatherScopes(
      db, table, after, upTo, [](const ScopeRows& s) -> const auto& { return s.rows; });
}

std::optional<std::vector<int64_t>> KeysChanged(const DB& db, std::string_view table, std::string_view column,
                                                uint64_t after, uint64_t upTo) {
  size_t k = 0;
  while (k < kKeyColumnCount && (kKeyColumns[k].table != table || kKeyColumns[k].column != column)) k++;
  // Nothing is noted for a column outside kKeyColumns, so the answer is "unknown" and not an empty
  // list.
  if (k == kKeyColumnCount) return std::nullopt;
  return GatherScopes(
      db, table, after, upTo, [k](const ScopeRows& s) -> const auto& { return s.keys[k]; });
}

// Answers a copy, which stays fixed while writers go on; two such copies are what TablesChanged
// compares.
TableWriteCounts DB::TableWrites() const {
  std::lock_guard g(tablesMu_);
  return tableWrites_;
}

void DB::MarkAllTablesChanged() {
  std::lock_guard g(tablesMu_);
  // Raises the count of the made-up table "*", so TablesChanged lists "*" as a name. No rows are
  // logged for it, and the counts of real tables stay put.
  tableWrites_["*"]++;
}

// A table is listed when its count differs or when it is new in the later copy. With contacts at 4
// before and 5 now, and tags at 2 in both, the answer holds contacts alone.
std::vector<std::string> TablesChanged(const TableWriteCounts& before, const TableWriteCounts& now) {
  std::vector<std::string> out;
  for (const auto& [t, n] : now) {
    auto it = before.find(t);
    if (it == before.end() || it->second != n) out.push_back(t);
  }
  return out;
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const Settings& s) {
  sqlite3* raw = nullptr;
  // Plain path, no URI interpretation: '?', '#' or '%' in a folder name stay part of the name.
  int flags =
      (s.readOnlyOpen ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. The error text is read from it first,
    // and then it still has to be closed.
    Err e = SqliteErr(raw, rc);
    sqlite3_close_v2(raw);
    return Fail(e);
  }
  // From here on the Conn owns the handle, so a setting that fails below closes it on the way out.
  std::unique_ptr<Conn> c(new Conn(raw));
  c->cache_ = std::make_unique<Cache>();
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5000 ms for a lock held by another connection before answering busy.
  sqlite3_busy_timeout(raw, 5000);
  // temp_store first: a connection that cannot run it is not used.
  QV_TRY(c->Exec("PRAGMA temp_store = MEMORY"));
  // A handle opened read-only cannot change the journal mode; it takes the mode the file already
  // has.
  if (!s.readOnlyOpen) {
    QV_TRY(c->Exec("PRAGMA journal_mode = WAL"));
  }
  QV_TRY(c->Exec("PRAGMA synchronous = NORMAL"));
  // Foreign keys are a setting of the connection and not of the file, so each new connection has
  // to turn them on.
  QV_TRY(c->Exec("PRAGMA foreign_keys = ON"));
  QV_TRY(c->ExecA("PRAGMA cache_size = -" + std::to_string(s.cacheKiB), {}));
  if (s.queryOnly) QV_TRY(c->Exec("PRAGMA query_only = 1"));
  return c;
}

Result<Stmt*> Conn::Prepare(std::string_view sql, std::string_view* tail) {
  std::string key(sql);
  // A statement in use cannot serve a second caller, as when code reading its rows runs the same
  // SQL again. That caller gets a separate, uncached statement further down.
  if (auto it = cache_->byText.find(key); it != cache_->byText.end() && !it->second->inUse) {
    it->second->inUse = true;
    // Cached texts hold a single statement, so nothing can be left over after a hit.
    if (tail) *tail = {};
    return it->second.get();
  }
  sqlite3_stmt* s = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &rest);
  if (rc != SQLITE_OK) return Fail(SqliteErr(db_, rc));
  std::string_view after = rest ? sql.substr(size_t(rest - sql.data())) : std::string_view();
  bool single = OnlySpaceOrComments(after);
  // A caller that passes no tail cannot go on to a second statement, so the text is refused
  // instead of being run in part.
  if (!tail && !single) {
    sqlite3_finalize(s);
    return Fail(Err::Plain("sql: query text holds more than one statement"));
  }
  if (tail) *tail = after;
  auto* st = new Stmt{s, false, true};
  if (s && single && !cache_->byText.contains(key)) {
    if (cache_->byText.size() >= kCacheLimit) {
      // A full cache drops the statements that are idle. Those in use stay, because a caller still
      // holds a pointer to them.
      std::erase_if(cache_->byText, [](auto& kv) { return !kv.second->inUse; });
    }
    st->cached = true;
    cache_->byText.emplace(std::move(key), std::unique_ptr<Stmt, void (*)(Stmt*)>(st, FinalizeStmt));
  }
  return st;
}

// Named arguments are looked up in the statement; positional ones fill the parameters from 1
// upwards. Text and blobs are bound without a copy, so the caller's memory must last until the
// statement is released. For QueryA that means as long as the Rows are open.
Status Conn::Bind(Stmt* st, Args args, size_t* used) {
  int n = sqlite3_bind_parameter_count(st->s);
  size_t next = 0;
  for (const Arg& a : args) {
    int idx;
    if (a.name) {
      idx = sqlite3_bind_parameter_index(st->s, a.name);
      if (idx == 0) continue;  // belongs to another statement of the text
    } else {
      // More positional arguments than parameters is no error here: the rest belong to later
      // statements, and the number used tells ExecA where those start.
      if (int(next) >= n) break;
      idx = int(++next);
    }
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            return sqlite3_bind_null(st->s, idx);
          else if constexpr (std::is_same_v<T, int64_t>)
            return sqlite3_bind_int64(st->s, idx, v);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(st->s, idx, v);
          else if constexpr (std::is_same_v<T, std::string_view>)
            return sqlite3_bind_text64(st->s, idx, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
          else
            return sqlite3_bind_blob64(st->s, idx, v.bytes.data() ? v.bytes.data() : "", v.bytes.size(), SQLITE_STATIC);
        },
        a.value());
    if (rc != SQLITE_OK) return Fail(SqliteErr(db_, rc));
  }
  if (used) *used = next;
  return {};
}

Result<ExecResult> Conn::ExecA(std::string_view sql, Args args) {
  // Runs the statements of the text in turn and hands on the arguments. With three positional
  // arguments and statements of one and two parameters, the first takes one and the second the
  // other two. Without a transaction around it, statements that ran before a failure keep their
  // effect.
  std::string_view rest = sql;
  ExecResult res;
  while (!OnlySpaceOrComments(rest)) {
    std::string_view tail;
    Stmt* st = QV_TRY(Prepare(rest, &tail));
    rest = tail;
    if (!st->s) {  // only white space or a comment
      st->Release();
      continue;
    }
    size_t used = 0;
    Status b = Bind(st, args, &used);
    if (!b) {
      st->Release();
      return Fail(b.error());
    }
    args = args.subspan(std::min(used, args.size()));
    int rc;
    while ((rc = sqlite3_step(st->s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Err e = SqliteErr(db_, rc);
      st->Release();
      return Fail(e);
    }
    // Overwritten on each pass, so the answer describes the state after the last statement and not
    // a sum over the text.
    res.changes = sqlite3_changes64(db_);
    res.lastInsertId = sqlite3_last_insert_rowid(db_);
    st->Release();
  }
  return res;
}

Result<Rows> Conn::QueryA(std::string_view sql, Args args) {
  Stmt* st = QV_TRY(Prepare(sql, nullptr));
  if (!st->s) {
    st->Release();
    return Fail(Err::Plain("sql: empty query"));
  }
  Status b = Bind(st, args, nullptr);
  if (!b) {
    st->Release();
    return Fail(b.error());
  }
  // The statement now belongs to the Rows, which release it when closed or destroyed.
  return Rows(st);
}

// ---- rows -----------------------------------------------------------------------

Rows::Rows(Stmt* st) : st_(st), row_(st->s) {}
// The source gives up its statement, so that it is released once and not by both objects.
Rows::Rows(Rows&& o) noexcept : st_(o.st_), row_(o.row_), err_(std::move(o.err_)), done_(o.done_) { o.st_ = nullptr; }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    st_ = o.st_;
    row_ = o.row_;
    err_ = std::move(o.err_);
    done_ = o.done_;
    o.st_ = nullptr;
  }
  return *this;
}
Rows::~Rows() { Close(); }

void Rows::Close() {
  if (st_) {
    st_->Release();
    st_ = nullptr;
  }
  done_ = true;
}

bool Rows::Next() {
  if (done_ || !st_) return false;
  int rc = sqlite3_step(st_->s);
  // Reaching the end or an error both give false; a loop over Next has to ask Error afterwards to
  // tell them apart. The statement stays in use until Close, not merely until the last row.
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = SqliteErr(sqlite3_db_handle(st_->s), rc);
  done_ = true;
  return false;
}

Status Rows::Error() const {
  if (err_) return Fail(*err_);
  return {};
}

int Row::ColumnCount() const { return sqlite3_column_count(s_); }
std::string_view Row::ColumnName(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}
bool Row::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int Row::Type(int i) const { return sqlite3_column_type(s_, i); }
int64_t Row::Int(int i) const { return sqlite3_column_int64(s_, i); }
double Row::Float(int i) const { return sqlite3_column_double(s_, i); }
// The text is fetched before its length, because that call may convert the value and so change the
// byte count. The view points into SQLite's memory and is good until the next step or release.
// NULL gives an empty view.
std::string_view Row::TextView(int i) const {
  const unsigned char* t = sqlite3_column_text(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  return t ? std::string_view(reinterpret_cast<const char*>(t), size_t(n)) : std::string_view();
}

Err Row::CountError(size_t want) const {
  return Err::Plain("sql: expected " + std::to_string(ColumnCount()) + " destination arguments in Scan, not " +
                    std::to_string(want));
}

Err Row::NullError(int i, const char* type) const {
  return Err::Plain("sql: Scan error on column index " + std::to_string(i) + ", name \"" + std::string(ColumnName(i)) +
                    "\": converting NULL to " + type + " is unsupported");
}

// The plain targets have no way to hold NULL, so these overloads refuse it with the column's index
// and name and leave the target untouched. The raw readers above would give 0 or an empty text
// instead.
Status Row::ScanOne(int i, int64_t& v) const {
  if (IsNull(i)) return Fail(NullError(i, "int64"));
  v = Int(i);
  return {};
}
Status Row::ScanOne(int i, int& v) const {
  if (IsNull(i)) return Fail(NullError(i, "int"));
  v = int(Int(i));
  return {};
}
Status Row::ScanOne(int i, bool& v) const {
  if (IsNull(i)) return Fail(NullError(i, "bool"));
  v = Int(i) != 0;
  return {};
}
Status Row::ScanOne(int i, double& v) const {
  if (IsNull(i)) return Fail(NullError(i, "float64"));
  v = Float(i);
  return {};
}
Status Row::ScanOne(int i, std::string& v) const {
  if (IsNull(i)) return Fail(NullError(i, "string"));
  // Copies the bytes, so the string outlives the next step.
  v.assign(TextView(i));
  return {};
}

// ---- pools and scopes ---------------------------------------------------------------

struct DB::Pool {
  DB* owner = nullptr;
  std::string path;
  Conn::Settings settings;
  int max = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  // Connections that exist or are being opened, leased ones included; it stays at or below max.
  int open = 0;
  // First come, first served: a thread that just released a connection must not jump
  // ahead of one already waiting (busy readers otherwise starve single calls).
  uint64_t nextTicket = 0;
  uint64_t serving = 0;
  int waiting = 0;

  Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lk(mu);
    const uint64_t ticket = nextTicket++;
    waiting++;
    // A caller goes on when its ticket is up and a connection is idle or may be opened. Say 7 and
    // 8 wait on a full pool: one release wakes both, 7 takes the connection and moves serving to
    // 8, which then waits for the next release.
    cv.wait(lk, [&] { return serving == ticket && (!idle.empty() || open < max); });
    waiting--;
    serving++;
    cv.notify_all();  // the next ticket may be servable too
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    // The place is booked under the lock and the file opened without it, so a slow open does not
    // hold up a thread giving a connection back.
    open++;
    lk.unlock();
    auto c = Conn::Open(path, settings);
    if (!c) {
      std::lock_guard g(mu);
      // A failed open returns its place; otherwise the pool would shrink for good and later
      // callers could wait forever.
      open--;
      cv.notify_all();
    } else if (settings.queryOnly) {
      (*c)->owner_ = owner;
    } else {
      (*c)->WatchChanges(owner);
    }
    return c;
  }
  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard g(mu);
    idle.push_back(std::move(c));
    cv.notify_all();
  }
  Status Close() {
    std::lock_guard g(mu);
    idle.clear();  // sqlite3_close_v2 defers until statements are done
    open = 0;
    return {};
  }
};

namespace {

// Returns a connection to its pool on every way out.
struct Lease {
  DB::Pool* pool;
  std::unique_ptr<Conn> conn;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

// Marks the thread as holding a writer for the length of the scope. In Write it is declared after
// the lease, so it is cleared before the connection goes back to the pool.
struct WriterMark {
  explicit WriterMark(const void* p) { tlsHeldWriter = p; }
  ~WriterMark() { tlsHeldWriter = nullptr; }
};

// The query handle of a write transaction; unusable once the transaction ended.
class TxQ final : public Q {
 public:
  TxQ(Conn& c, AfterCommitQueue& after) : c_(c), after_(after) {}
  Result<ExecResult> ExecA(std::string_view sql, Args args) override {
    // A handle kept past its transaction would otherwise write straight to the connection, outside
    // any transaction and perhaps in another caller's scope.
    if (done) return Fail(Err::TxDone());
    return c_.ExecA(sql, args);
  }
  Result<Rows> QueryA(std::string_view sql, Args args) override {
    if (done) return Fail(Err::TxDone());
    return c_.QueryA(sql, args);
  }
  sqlite3* Raw() override { return c_.Raw(); }
  // Null once the transaction is over, which is also how Savepoint recognises that it may not run.
  AfterCommitQueue* Pending() override { return done ? nullptr : &after_; }
  AutomationHooks& Hooks() override { return c_.Hooks(); }
  int64_t Now() override { return c_.Now(); }
  const FieldsServices& Fields() override { return c_.Fields(); }
  bool done = false;

 private:
  Conn& c_;
  AfterCommitQueue& after_;
};

// Runs what a committed transaction queued, in order.
void RunAfterCommit(AfterCommitQueue& after) {
  for (auto& fn : after.Take()) fn();
}

// Guards names that become part of the SQL text, where binding is not possible: ASCII letters,
// digits and underscores, not empty and not starting with a digit. "step_1" passes; "1st" and "a
// b" do not.
bool PlainSqlName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

DB::~DB() {
  (void)Close();
  RowLog& log = RowLogOf();
  std::lock_guard g(log.mu);
  // The log is keyed by address, so a later DB placed at the same address must not find this one's
  // history.
  log.byDB.erase(this);
}

// Closes both pools even when the first reports an error, and joins the messages. Afterwards Read
// and Write answer that the database is closed, and a second Close does nothing.
Status DB::Close() {
  std::string msg;
  if (readers_) {
    if (auto s = readers_->Close(); !s) msg = s.error().Text();
  }
  if (writer_) {
    if (auto s = writer_->Close(); !s) msg += (msg.empty() ? "" : "\n") + s.error().Text();
  }
  readers_.reset();
  writer_.reset();
  if (!msg.empty()) return Fail(Err::Plain(msg));
  return {};
}

Status DB::Read(const std::function<Status(Q&)>& fn) {
  if (!readers_) return Fail(Err::Plain("sql: database is closed"));
  // The connection goes back when this returns, so rows opened inside fn must be closed by then;
  // the next caller may be on another thread.
  Lease l{readers_.get(), QV_TRY(readers_->Acquire())};
  return fn(*l.conn);
}

Status DB::Write(const std::function<Status(Conn&)>& fn) {
  if (!writer_) return Fail(Err::Plain("sql: database is closed"));
  // The pool has a single writer. A nested scope on the same thread would wait for a connection
  // that its own caller holds, so it gets an error instead of a deadlock.
  if (tlsHeldWriter == writer_.get()) {
    return Fail(apperr::Internal("a write scope was opened inside another write scope"));
  }
  Lease l{writer_.get(), QV_TRY(writer_->Acquire())};
  WriterMark mark(writer_.get());
  sqlite3* raw = l.conn->Raw();
  const sqlite3_int64 before = sqlite3_total_changes64(raw);
  // The reference values are read by column index: a scope that moved the schema notes none.
  const int64_t schema = l.conn->FindKeyColumns();
  Status st = fn(*l.conn);
  // Compares the schema version from before the work with the one after it. If they differ, the
  // noted key values may have been read from the wrong column; the changed rows are published all
  // the same.
  const bool keysKnown = schema >= 0 && QueryOne<int64_t>(*l.conn, "PRAGMA schema_version").value_or(-1) == schema;
  // Counted after the scope, so after the commit of a transaction run inside it.
  PublishTableWrites(*l.conn, keysKnown);
  // Moves once per scope in which rows changed, after the table counts are published. It happens
  // for a failed fn too, since an earlier transaction of the scope may have been committed.
  if (sqlite3_total_changes64(raw) != before) writes_.fetch_add(1, std::memory_order_release);
  return st;
}

// The hooks are not owned: the object has to live until it is replaced or until null is set, which
// brings back the default that Automation answers.
void DB::SetAutomation(AutomationHooks* hooks) { hooks_.store(hooks); }

AutomationHooks& DB::Automation() {
  AutomationHooks* h = hooks_.load();
  return h ? *h : NoAutomation();
}

const FieldsServices& DB::Fields() const { return fields_ ? *fields_ : FieldsDefaultServices(); }

Status DB::Tx(const std::function<Status(Q&)>& fn) {
  AfterCommitQueue after;
  QV_TRY(Write([&](Conn& c) -> Status {
    // Takes the write lock at the start, so waiting for another process happens here and not
    // halfway through the work.
    QV_TRY(c.Exec("BEGIN IMMEDIATE"));
    TxQ tx(c, after);
    struct Rollback {
      Conn& c;
      TxQ& tx;
      // Covers each way out that does not reach the commit, so the connection never returns to the
      // pool with a transaction open.
      ~Rollback() {
        if (!tx.done) {
          tx.done = true;
          (void)c.Exec("ROLLBACK");
        }
      }
    } guard{c, tx};
    Status st = fn(tx);
    if (!st) return st;  // the guard rolls back; fn's error wins
    // Set before the commit: the guard stands down and the handle stops working. A failed commit
    // is therefore rolled back by hand below.
    tx.done = true;
    auto cm = c.Exec("COMMIT");
    if (!cm) {
      (void)c.Exec("ROLLBACK");
      return Fail(cm.error());
    }
    return {};
  }));
  // The writer is free again: the work may open scopes of its own.
  RunAfterCommit(after);
  return {};
}

Status Savepoint(Q& q, std::string_view name, const std::function<Status(Q&)>& fn) {
  if (!PlainSqlName(name)) return Fail(apperr::Internal("savepoint name %q is not a plain SQL name", name));
  // The queue must exist, because undoing a savepoint also has to forget the work queued inside
  // it.
  AfterCommitQueue* after = q.Pending();
  if (!after) return Fail(apperr::Internal("savepoint %s outside a write transaction", name));
  const std::string n(name);
  QV_TRY(q.ExecA("SAVEPOINT " + n, {}));
  // With three entries queued so far, a failing fn that adds two has those two dropped, while the
  // first three still run after the outer commit.
  const size_t mark = after->Mark();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
  // needed to remove it. The outer transaction goes on and can still commit.
  struct Undo {
    Q& q;
    AfterCommitQueue* after;
    size_t mark;
    const std::string& n;
    bool done = false;
    ~Undo() {
      if (done) return;
      after->DropTo(mark);
      (void)q.ExecA("ROLLBACK TO " + n, {});
      (void)q.ExecA("RELEASE " + n, {});
    }
  } undo{q, after, mark, n};
  Status st = fn(q);
  if (!st) return st;  // undone by the guard
  undo.done = true;
  if (auto r = q.ExecA("RELEASE " + n, {}); !r) {
    // A failed release puts the guard back on duty, so changes and queued work are undone
    // together.
    undo.done = false;
    return Fail(std::move(r).error());
  }
  return {};
}

// A momentary count: it may have changed by the time the caller looks at it.
int DB::ReadersWaiting() {
  if (!readers_) return 0;
  std::lock_guard g(readers_->mu);
  return readers_->waiting;
}

void DB::ShrinkMemory() {
  (void)Write([](Conn& c) -> Status {
    (void)c.Exec("PRAGMA shrink_memory");
    return {};
  });
  ShrinkReaders();
}

void DB::ShrinkReaders() {
  for (int i = 0; i < 3; i++) {
    (void)Read([](Q& q) -> Status {
      (void)q.Exec("PRAGMA shrink_memory");
      return {};
    });
  }
}

// Runs on a reader connection and so leaves the writer free; query_only does not forbid a
// checkpoint. The passive mode waits for nobody and copies what it can, which is why busy counts
// as success and the rest is left to a later call.
Status DB::Checkpoint() {
  return Read([](Q& q) -> Status {
    int rc = sqlite3_wal_checkpoint_v2(q.Raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Fail(Err::Plain(std::string("checkpoint: ") + sqlite3_errstr(rc)));
    return {};
  });
}

// The limit belongs to the connection. The writer pool has one connection and keeps it, so a
// single call holds until the database is closed.
Status DB::LeaveCheckpointsToCaller() {
  return Write([](Conn& c) -> Status {
    QV_TRY(c.Exec("PRAGMA wal_autocheckpoint = " + std::to_string(kWalBackstopPages)));
    return {};
  });
}

namespace {

// Creates the folder and its missing parents with mode 0755 (less the umask). A
// folder that exists keeps its mode: its owner may have closed it to other users.
Status MakeFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // Works from the top down: for /a/b/c with just /a present, /a/b is made first. The root is its
  // own parent, which ends the recursion.
  if (!parent.empty() && parent != dir) QV_TRY(MakeFolder(parent));
  // EEXIST is accepted because another process may have made the folder since the first look. The
  // check that follows makes sure that it is a folder and not a file of that name.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(apperr::IO("mkdir " + dir + ": " + std::strerror(errno)));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(apperr::IO("mkdir " + dir + ": " + std::strerror(ENOTDIR)));
  return {};
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const std::vector<Migration>& migrations) {
  return Open(path, OpenOptions{.migrations = &migrations});
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& opts) {
  const std::vector<Migration>& migrations = opts.migrations ? *opts.migrations : BuiltinMigrations();
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) QV_TRY(MakeFolder(dir.string()));
  struct stat st;
  // An empty file counts as new: it has nothing to back up, so the step before migration is
  // skipped for it.
  bool existed = ::stat(path.c_str(), &st) == 0 && st.st_size > 0;

  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->clock_ = opts.clock;
  db->fields_ = opts.fields;
  db->writer_ = std::make_unique<Pool>();
  db->writer_->owner = db.get();
  db->writer_->path = path;
  db->writer_->settings = {.cacheKiB = 8000, .queryOnly = false};
  db->writer_->max = 1;

  // The readers are created further down, so no query can meet a half-migrated schema. On failure
  // the caller gets the error and no DB at all.
  Status ms = db->Write([&](Conn& c) -> Status {
    if (existed) {
      int64_t pending = QV_TRY(Pending(c, migrations.size()));
      // The caller's hook runs before the first change to an existing file, and an error from it
      // stops the migration.
      if (pending > 0 && opts.preMigrate) {
        QV_TRY(opts.preMigrate(c, path, std::string("pre-v") + config::kAppVersion));
      }
    }
    QV_TRY(MigrateTo(c, migrations, int64_t(migrations.size())));
    // Only a current schema has every column the performance indexes name.
    int64_t version = QV_TRY(QueryOne<int64_t>(c, "PRAGMA user_version"));
    if (version == int64_t(BuiltinMigrations().size())) QV_TRY(PerfIndexesEnsure(c));
    return {};
  });
  if (!ms) {
    db->writer_.reset();
    return Fail(ms.error());
  }
  db->readers_ = std::make_unique<Pool>();
  db->readers_->owner = db.get();
  db->readers_->path = path;
  db->readers_->settings = {.cacheKiB = 4000, .queryOnly = true};
  db->readers_->max = 3;
  return db;
}

// ---- migrations -----------------------------------------------------------------------

Result<int64_t> Pending(Q& q, size_t listLength) {
  int64_t v = QV_TRY(QueryOne<int64_t>(q, "PRAGMA user_version"));
  // A schema at version 9 with a list of 12 gives 3. A file newer than the list gives 0 and not a
  // negative number.
  return v < int64_t(listLength) ? int64_t(listLength) - v : 0;
}

Result<int64_t> MigrateTo(Conn& conn, const std::vector<Migration>& list, int64_t end) {
  int64_t v = QV_TRY(QueryOne<int64_t>(conn, "PRAGMA user_version"));
  // The version says how many entries have been applied, so it is also the index of the next one.
  // From version 3 to end 5 this runs list[3] as migration 4 and list[4] as migration 5, and
  // answers 2.
  for (int64_t i = v; i < end && i < int64_t(list.size()); i++) {
    int64_t n = i + 1;
    const Migration& m = list[size_t(i)];
    // Each migration has its own transaction. If migration 5 fails, 4 stays applied and a later
    // call resumes from there.
    QV_TRY(conn.Exec("BEGIN IMMEDIATE"));
    AfterCommitQueue after;
    TxQ tx(conn, after);
    auto rollback = [&] {
      tx.done = true;
      (void)conn.Exec("ROLLBACK");
    };
    if (auto r = conn.ExecA(m.sql, {}); !r) {
      rollback();
      return Fail(Errorf("migration %d: %w", n, r.error()));
    }
    if (m.after) {
      if (auto s = m.after(tx); !s) {
        rollback();
        return Fail(Errorf("migration %d backfill: %w", n, s.error()));
      }
    }
    // The version is stored in the same transaction as the change, so a crash leaves both or
    // neither and no migration is applied twice.
    if (auto r = conn.ExecA("PRAGMA user_version = " + std::to_string(n), {}); !r) {
      rollback();
      return Fail(r.error());
    }
    tx.done = true;
    if (auto r = conn.Exec("COMMIT"); !r) {
      (void)conn.Exec("ROLLBACK");
      return Fail(r.error());
    }
    RunAfterCommit(after);
  }
  return v < end ? end - v : 0;
}

// ---- time and ids -----------------------------------------------------------------------

std::string IdsJSON(std::span<const int64_t> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// Whole seconds since the Unix epoch; the clock of connections that have no owner.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a version 7 UUID: 48 bits of milliseconds, then random bits, apart from the fixed version
// and variant marks.
std::string NewUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // carries on from what it already has.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0)
      got += size_t(n);
    else if (errno != EINTR)
      break;
  }
  uint64_t ms = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Overwrites the first six bytes with the time, highest byte first, so the texts of ids from
  // different milliseconds sort by age.
  for (int i = 0; i < 6; i++) b[i] = (unsigned char)(ms >> (8 * (5 - i)));
  // Keeps the low four bits and sets the version: 0xAB becomes 0x7B. The next line does the same
  // for the two variant bits, where 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x70;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 hex digits and 4 hyphens
    // make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace qv::db
