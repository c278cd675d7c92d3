#pragma once
// Shared pieces of the data-layer tests: a fresh folder per test, a database opened by
// DB::Open (full schema) inside it, and the statement helpers the tests keep needing.
//
//   class TagsTest : public testing::DbTest {};  // db_ open on dir_/crm.db
//   TEST_F(TagsTest, Counts) {
//     Exec("INSERT INTO tags (name) VALUES (?1)", "vip");
//     EXPECT_EQ(Count("SELECT count(*) FROM tags"), 1);
//   }
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testclock.h"
#include "json/value.h"
#include "sqlite3.h"

namespace qv::db::testing {

namespace fs = std::filesystem;

// "code: message" of an application error, the plain text of any other failure.
inline std::string Why(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Code + ": " + a->Message : "plain: " + e.Text();
}

// JSON the test wrote; a typo fails the test.
inline json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Checks an application error's code and its whole text.
inline void ExpectAppError(const Err& e, std::string_view code, std::string_view message) {
  EXPECT_TRUE(apperr::HasCode(e, code)) << e.Text();
  EXPECT_EQ(e.Text(), message);
}

// A new database with the whole schema, made once per test program and copied for each test that
// opens a new one: migrating a new file was most of a data test's time under the sanitizers. Empty
// when it could not be made (each test then migrates its own). Removed when the program ends.
inline const fs::path& FreshDatabase() {
  struct Made {
    fs::path dir, file;
    pid_t owner = ::getpid();  // a forked child that exits must not remove it
    Made() {
      std::string tmpl = (fs::temp_directory_path() / "qv-fresh-db-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return;
      dir = tmpl;
      fs::path path = dir / "crm.db";
      {
        auto r = DB::Open(path.string());
        if (!r) return;
      }
      // Closed: the log was copied into the file and removed, so the file alone is the database.
      std::error_code ec;
      if (!fs::exists(fs::path(path.string() + "-wal"), ec)) file = path;
    }
    ~Made() {
      std::error_code ec;
      if (!dir.empty() && ::getpid() == owner) fs::remove_all(dir, ec);
    }
  };
  static const Made made;
  return made.file;
}

// Opens (creating and migrating) the database at path; a failure fails the test and gives null.
// A new file with the built-in migrations and no hook starts as a copy of FreshDatabase().
inline std::unique_ptr<DB> OpenDB(const fs::path& path, const std::vector<Migration>& migrations = BuiltinMigrations(),
                                  PreMigrateHookFn preMigrate = {}, ClockFn clock = {}) {
  std::error_code ec;
  if (&migrations == &BuiltinMigrations() && !preMigrate && !fs::exists(path, ec) && !FreshDatabase().empty()) {
    fs::create_directories(path.parent_path(), ec);
    // A copy that fails (the copy's folder gone with a test that moved TMPDIR, say) leaves nothing:
    // the file is then migrated below.
    if (!fs::copy_file(FreshDatabase(), path, ec)) fs::remove(path, ec);
  }
  auto r =
      DB::Open(path.string(),
               OpenOptions{.migrations = &migrations, .preMigrate = std::move(preMigrate), .clock = std::move(clock)});
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
  return r ? std::move(*r) : nullptr;
}

// Runs the statements (one text may hold several) in one transaction; a failure fails the test.
template <class... A>
void Exec(DB& db, std::string_view sql, const A&... args) {
  Status s = db.Tx([&](Q& q) -> Status {
    QV_TRY(q.Exec(sql, args...));
    return {};
  });
  ASSERT_TRUE(s) << sql << ": " << s.error().Text();
}

// Runs one statement in its own transaction and gives the rowid it inserted (0 when it fails,
// which fails the test).
template <class... A>
int64_t Insert(DB& db, std::string_view sql, const A&... args) {
  auto r = TxV(db, [&](Q& q) -> Result<int64_t> { return QV_TRY(q.Exec(sql, args...)).lastInsertId; });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
  return r ? *r : 0;
}

// The one value a query answers; a failure (no row, NULL into a plain T...) fails the test
// and gives T{}.
template <class T = int64_t, class... A>
T One(DB& db, std::string_view sql, const A&... args) {
  auto r = ReadV(db, [&](Q& q) { return QueryOne<T>(q, sql, args...); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
  return r ? std::move(*r) : T{};
}

// A count(*) query's answer.
template <class... A>
int64_t Count(DB& db, std::string_view sql, const A&... args) {
  return One<int64_t>(db, sql, args...);
}

// Counts the statements a connection starts while f runs.
inline int StatementsRun(Q& q, const std::function<void()>& f) {
  int n = 0;
  sqlite3_trace_v2(
      q.Raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void*) -> int {
        ++*static_cast<int*>(ctx);
        return 0;
      },
      &n);
  f();
  sqlite3_trace_v2(q.Raw(), 0, nullptr, nullptr);
  return n;
}

// A folder of its own for each test (made with mkdtemp, so parallel runs never share one),
// removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qv-") + info->test_suite_name() + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised names
    }
    std::string tmpl = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

// A database with the full schema at dir_/crm.db, open for the whole test as db_, on a clock
// of its own (PinNow).
class DbTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    Open();
  }
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }

  // (Re)opens dir_/crm.db with the given migrations.
  void Open(const std::vector<Migration>& migrations = BuiltinMigrations()) {
    db_.reset();
    db_ = OpenDB(dir_ / "crm.db", migrations, {}, clock_.Fn());
    ASSERT_TRUE(db_);
  }

  // Pins db_'s clock to t (Unix seconds); nullopt follows the system clock again.
  void PinNow(std::optional<int64_t> t) { clock_.Pin(t); }
  // What db_'s data functions take for now.
  int64_t Now() const { return db_->Now(); }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    testing::Exec(*db_, sql, args...);
  }
  template <class... A>
  int64_t Insert(std::string_view sql, const A&... args) {
    return testing::Insert(*db_, sql, args...);
  }
  template <class T = int64_t, class... A>
  T One(std::string_view sql, const A&... args) {
    return testing::One<T>(*db_, sql, args...);
  }
  template <class... A>
  int64_t Count(std::string_view sql, const A&... args) {
    return testing::Count(*db_, sql, args...);
  }
  template <class F>
  auto Tx(F&& fn) {
    return TxV(*db_, std::forward<F>(fn));
  }
  // Runs f(q) in one transaction, for checks that need the handle; a failed commit fails the test.
  template <class F>
  void InTx(F&& f) {
    Status s = db_->Tx([&](Q& q) -> Status {
      f(q);
      return {};
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  TestClock clock_;  // declared before db_, which reads it until it closes
  std::unique_ptr<DB> db_;
};

}  // namespace qv::db::testing
