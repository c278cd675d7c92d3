/*
 * Drives the database layer through real SQLite files in a temporary folder and checks what
 * callers may rely on: migration on open, scope and transaction rules, connection sharing, row
 * helpers and identifiers. A shared fixture supplies a fresh path and opens handles with a
 * two-step test schema; the tests then go through that handle's Read, Write and Tx scopes. Results
 * are mostly read back through a separate read scope, so they show what was committed. The
 * concurrency tests use atomics, gates and the handle's own waiting count to force an overlap. The
 * last test needs no database.
 */
#include "db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/fields.h"
#include "db/testclock.h"
#include "sqlite3.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

// Handles are given a pointer to this list, so it is static and its address stays valid for the
// whole run. Applying both entries leaves user_version at 2. The second entry holds two
// statements, so a migration runner that stopped after the first would leave table u missing.
const std::vector<Migration>& TestList() {
  static const std::vector<Migration> list = {
      {"0001_a.sql", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); -- first\n", nullptr},
      {"0002_b.sql", "ALTER TABLE t ADD COLUMN n INTEGER; CREATE TABLE u (x INTEGER);", nullptr},
  };
  return list;
}

// Gives each test its own folder, which does not exist until an open creates it. A test may change
// path_ or hook_ before it calls MustOpen, because both are read at the moment of the call.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name keeps tests within one
    // process apart.
    dir_ = fs::temp_directory_path() / ("qv-db-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that died before TearDown could have left a database
    // here that would look already migrated.
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "crm.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A failed open records a test failure and returns null instead of ending the test, so a caller
  // that wants to stop there must assert on the result. When a test expects the open to fail, it
  // calls DB::Open itself.
  std::unique_ptr<DB> MustOpen(const std::vector<Migration>& list = TestList()) {
    auto r = DB::Open(path_, {.migrations = &list, .preMigrate = hook_});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? std::move(*r) : nullptr;
  }
  fs::path dir_;
  std::string path_;
  PreMigrateHookFn hook_;  // handed to every open
};

TEST_F(DBTest, OpenCreatesFolderAndRunsMigrationsWithoutHookOnNewOrEmptyFile) {
  int hookCalls = 0;
  hook_ = [&](Conn&, const std::string&, const std::string&) -> Status {
    hookCalls++;
    return {};
  };
  {
    auto db = MustOpen();
    ASSERT_TRUE(fs::exists(path_));
    // The version equals the number of migrations applied, here both entries of TestList.
    auto v = ReadV(*db, [](Q& q) { return QueryOne<int64_t>(q, "PRAGMA user_version"); });
    EXPECT_EQ(*v, 2);
  }
  EXPECT_EQ(hookCalls, 0);
  fs::remove(path_);
  std::ofstream(path_).close();  // 0-byte file counts as new
  MustOpen();
  EXPECT_EQ(hookCalls, 0);
}

TEST_F(DBTest, HookRunsOnceBeforePendingMigrationsAndItsFailureBlocksThem) {
  // Only the first migration is applied, so the file stands at version 1 with exactly one step
  // pending when it is opened with the full list.
  std::vector<Migration> first(TestList().begin(), TestList().begin() + 1);
  ASSERT_TRUE(MustOpen(first)->Close());
  std::vector<std::string> labels;
  hook_ = [&](Conn& c, const std::string& p, const std::string& label) -> Status {
    labels.push_back(label);
    EXPECT_EQ(p, path_);
    auto v = QueryOne<int64_t>(c, "PRAGMA user_version");
    // Still 1, which proves that the hook sees the file before the pending migration has touched
    // it.
    EXPECT_EQ(*v, 1);
    return Fail(Err::Plain("disk full"));
  };
  auto r = DB::Open(path_, {.migrations = &TestList(), .preMigrate = hook_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_EQ(labels, std::vector<std::string>{"pre-v1.0.0"});
  hook_ = [&](Conn&, const std::string&, const std::string& label) -> Status {
    labels.push_back(label);
    return {};
  };
  // The refused open left the file at version 1, so this one has a step pending and calls the hook
  // again. Labels: one from the failed open, one from this open and none from the next, which
  // makes 2.
  MustOpen();
  MustOpen();  // current: no hook
  EXPECT_EQ(labels.size(), 2u);
}

TEST_F(DBTest, FailingMigrationKeepsEarlierVersionAndWraps) {
  std::vector<Migration> list = TestList();
  // The first statement succeeds and the second fails. Table w therefore exists for a moment, and
  // its absence at the end shows that the whole migration was undone, not just the failing
  // statement.
  list.push_back({"0003_bad.sql", "CREATE TABLE w (a); INSERT INTO nope VALUES (1);", nullptr});
  auto r = DB::Open(path_, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "migration 3: no such table: nope");
  EXPECT_EQ(apperr::From(r.error())->Code, "db");
  // Now the SQL itself succeeds and the backfill function fails after it. The error text names the
  // backfill, and table w must be rolled back here as well.
  list.back() = {"0003_bad.sql", "CREATE TABLE w (a);", [](Q&) -> Status { return Fail(Err::Plain("boom")); }};
  r = DB::Open(path_, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "migration 3 backfill: boom");
  // Opens with the two good migrations only; the failed third step must have left a file that
  // still opens at version 2.
  auto db = MustOpen();
  auto v = ReadV(*db, [](Q& q) { return QueryOne<int64_t>(q, "PRAGMA user_version"); });
  EXPECT_EQ(*v, 2);
  auto w = ReadV(*db, [](Q& q) { return QueryOpt<std::string>(q, "SELECT name FROM sqlite_master WHERE name = 'w'"); });
  EXPECT_FALSE(w->has_value());
}

TEST_F(DBTest, OpenFailsWithIOWhenFolderCannotBeMade) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "sub").close();  // a file where the folder should be
  auto r = DB::Open(path_, TestList());
  ASSERT_FALSE(r);
  EXPECT_EQ(apperr::From(r.error())->Code, "io");
  EXPECT_TRUE(r.error().Text().starts_with("file error: mkdir "));
}

TEST_F(DBTest, OpenMakesMissingFoldersOpenToReadAndLeavesExistingOnesAlone) {
  // A path that cannot be read leaves the struct zeroed and gives mode 0, so a missing folder
  // fails the comparisons below.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, so no other thread should be creating files in between.
  mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
  }
  // The expected mode follows the mask of whoever runs the test: with 022 it is 0755, with 077 it
  // is 0700.
  EXPECT_EQ(mode(dir_), 0755 & ~mask);
  EXPECT_EQ(mode(dir_ / "sub"), 0755 & ~mask);

  // Both modes differ from 0755, so an open that reset the permissions of an existing folder would
  // show up.
  for (mode_t m : {0700, 0750}) {
    fs::permissions(dir_ / "sub", fs::perms(m));
    auto db = MustOpen();
    ASSERT_TRUE(db);
    EXPECT_EQ(mode(dir_ / "sub"), m);
  }
}

TEST_F(DBTest, PlainPathIsNotAUri) {
  // In an SQLite URI the question mark would start the options, the hash would end the path and
  // %20 would become a space. The check on the literal path proves that none of this happened.
  path_ = (dir_ / "a?mode=ro#x%20" / "crm.db").string();
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(path_));
}

// The clock and the field definitions' services belong to the handle: two handles open side by
// side each answer their own, in read and write scopes alike, and data functions follow them.
TEST_F(DBTest, ClockAndFieldServicesAreTheHandlesOwn) {
  // The clock and the services are declared before the handles that use them, so they are
  // destroyed after them. The services are handed over by pointer and have to outlive the handle.
  TestClock clock;
  clock.Pin(1'000'000);
  FieldsServices reserving;
  reserving.builtinKey = [](FieldsEntity, std::string_view key) { return key == "tier"; };
  // Neither open names TestList, since the field functions below need tables which that list does
  // not create.
  auto a = DB::Open((dir_ / "a.db").string(), {.clock = clock.Fn(), .fields = &reserving});
  auto b = DB::Open((dir_ / "b.db").string());
  ASSERT_TRUE(a && b);
  auto now = [](Q& q) -> Result<int64_t> { return q.Now(); };
  EXPECT_EQ(ReadV(**a, now), 1'000'000);
  EXPECT_EQ(TxV(**a, now), 1'000'000);
  EXPECT_EQ((*a)->Now(), 1'000'000);
  // Handle b was given no clock and follows the system time. The two readings are taken at
  // different moments, hence the small tolerance.
  EXPECT_NEAR(double(*TxV(**b, now)), double(SystemNow()), 5);

  const FieldDef tier{.Entity = FieldsEntity::Deal, .Label = "Tier"};
  // The same definition is saved on both handles. On a the key "tier" is reserved by the built-in
  // check, so the save moves on to "tier_2"; on b it is free and is used as it is.
  auto onA = TxV(**a, [&](Q& q) { return FieldsSave(q, tier); });
  auto onB = TxV(**b, [&](Q& q) { return FieldsSave(q, tier); });
  ASSERT_TRUE(onA && onB);
  EXPECT_EQ(onA->Key, "tier_2");
  EXPECT_EQ(onB->Key, "tier");
  // The time moves between save and archive, so the archive stamp must come from the clock at the
  // time of the call, not from a value kept since the open.
  clock.Pin(2'000'000);
  auto archived = TxV(**a, [&](Q& q) -> Result<FieldDef> {
    QV_TRY(FieldsArchive(q, *onA->ID));
    return FieldsGet(q, *onA->ID);
  });
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ(archived->ArchivedAt, 2'000'000);
}

TEST_F(DBTest, ScopesAndTransactions) {
  auto db = MustOpen();
  auto ins = [](Q& q) -> Status {
    QV_TRY(q.Exec("INSERT INTO t (v) VALUES (?1)", "x"));
    return {};
  };
  Status r = db->Read(ins);
  ASSERT_FALSE(r);
  // SQLite may return an extended code with detail in the higher bits; the low byte is the primary
  // code. For example, 1032 & 0xff is 8, which is SQLITE_READONLY.
  EXPECT_EQ(r.error().SqliteCode() & 0xff, SQLITE_READONLY);
  ASSERT_TRUE(db->Tx(ins));
  // A failing or throwing fn leaves nothing behind.
  Status f = db->Tx([&](Q& q) -> Status {
    QV_TRY(ins(q));
    return Fail(apperr::Validation("nope"));
  });
  EXPECT_EQ(f.error().Text(), "nope");
  EXPECT_THROW((void)db->Tx([&](Q& q) -> Status {
    QV_TRY(ins(q));
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  auto n = ReadV(*db, [](Q& q) { return QueryOne<int64_t>(q, "SELECT count(*) FROM t"); });
  // Four attempts so far: the read scope refused its insert, one transaction committed, and the
  // failed and the throwing one were rolled back. That leaves one row.
  EXPECT_EQ(*n, 1);
  // The writer still works after the throw.
  ASSERT_TRUE(db->Tx(ins));
  // A statement that matches no row is a success with a count of 0, not an error.
  auto changed = TxV(*db, [](Q& q) { return Exec(q, "UPDATE t SET v = 'y' WHERE id = -1"); });
  EXPECT_EQ(*changed, 0);
}

TEST_F(DBTest, TableWritesCountCommittedChangesPerTable) {
  auto db = MustOpen();
  auto writes = [&] {
    // A table without an entry in the map is read as zero writes.
    auto m = db->TableWrites();
    return std::pair<uint64_t, uint64_t>{m.contains("t") ? m.at("t") : 0, m.contains("u") ? m.at("u") : 0};
  };
  // Later checks are relative to this, so the test does not depend on how migrations are counted.
  const auto start = writes();  // the migrations' own writes
  // One transaction of many rows in both tables counts once for each.
  ASSERT_TRUE(db->Tx([](Q& q) -> Status {
    QV_TRY(
        q.Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
               "INSERT INTO t (v) SELECT 'r' || i FROM k"));
    QV_TRY(q.Exec("INSERT INTO u (x) VALUES (1)"));
    return {};
  }));
  // A hundred rows went into t and one into u, yet each count rises by exactly 1.
  EXPECT_EQ(writes(), std::pair(start.first + 1, start.second + 1));
  // A rolled-back transaction, a statement that changes no row and a read count nothing.
  ASSERT_FALSE(db->Tx([](Q& q) -> Status {
    QV_TRY(q.Exec("INSERT INTO u (x) VALUES (2)"));
    return Fail(apperr::Validation("nope"));
  }));
  ASSERT_TRUE(db->Tx([](Q& q) -> Status {
    QV_TRY(q.Exec("UPDATE u SET x = 3 WHERE x = -1"));
    return {};
  }));
  ASSERT_TRUE(db->Read([](Q& q) -> Status {
    QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM t"));
    return {};
  }));
  EXPECT_EQ(writes(), std::pair(start.first + 1, start.second + 1));
  // A plain write scope commits each statement.
  ASSERT_TRUE(db->Write([](Conn& c) -> Status {
    QV_TRY(c.Exec("DELETE FROM u WHERE x = 1"));
    return {};
  }));
  // The delete hits the row from the first transaction, since x = 2 was rolled back. Only u moves,
  // to 2 above the start; t stays at 1 above it.
  EXPECT_EQ(writes(), std::pair(start.first + 1, start.second + 2));
}

TEST_F(DBTest, NestedWriteScopeFailsFastButReadInsideWriteIsAllowed) {
  auto db = MustOpen();
  Status s = db->Tx([&](Q& q) -> Status {
    QV_TRY(q.Exec("INSERT INTO t (v) VALUES ('uncommitted')"));
    // The read scope uses another connection, so it can run while this thread holds the writer.
    auto seen = ReadV(*db, [](Q& r) { return QueryOne<int64_t>(r, "SELECT count(*) FROM t"); });
    EXPECT_EQ(*seen, 0);  // readers see committed data only
    // This thread already holds the single writer, so waiting for it here would never end. The
    // nested call returns an error instead, and passing that on makes the outer transaction fail
    // and roll back too.
    return db->Tx([](Q&) -> Status { return {}; });
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(apperr::From(s.error())->Code, "internal");
}

TEST_F(DBTest, WritersNeverInterleaveAndFourthReaderWaits) {
  auto db = MustOpen();
  std::atomic<int> inside{0}, maxInside{0};
  auto writer = [&] {
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(db->Tx([&](Q& q) -> Status {
        int now = ++inside;
        maxInside = std::max(maxInside.load(), now);
        QV_TRY(q.Exec("INSERT INTO t (v) VALUES ('w')"));
        // Staying inside the transaction for a while widens the window in which a second writer
        // would be noticed.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        return {};
      }));
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(maxInside.load(), 1);

  // Six readers at once: three hold the three connections until the other three are seen
  // waiting for one, so the overlap is certain rather than left to timing.
  std::atomic<int> readers{0}, maxReaders{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&] {
      ASSERT_TRUE(db->Read([&](Q&) -> Status {
        int now = ++readers;
        maxReaders = std::max(maxReaders.load(), now);
        std::unique_lock lk(gateMu);
        // The wait happens inside the read scope, so the connection stays taken until the gate
        // opens.
        gateCv.wait(lk, [&] { return open; });
        --readers;
        return {};
      }));
    });
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends when the six are accounted for (3 holding + 3 waiting), when a fourth gets in, or after
  // 20 seconds, so that a broken pool gives a failed check and not a hang.
  while (!(readers + db->ReadersWaiting() >= 6 || readers > 3) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // These checks must not return early: the threads still have to be released and joined, as
  // destroying a joinable std::thread ends the process.
  EXPECT_EQ(readers.load(), 3);
  EXPECT_EQ(db->ReadersWaiting(), 3);
  {
    // The flag changes under the mutex so that a reader which has just tested it, but is not yet
    // asleep, cannot miss the notification.
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(maxReaders.load(), 3);
}

TEST_F(DBTest, ReadersAreHandedOutInArrivalOrder) {
  auto db = MustOpen();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> holding{0};
  // One flag per holder lets the test free a single connection at a time.
  std::atomic<bool> release[3] = {false, false, false};
  auto hold = [&](int i) {
    ASSERT_TRUE(db->Read([&](Q&) -> Status {
      holding++;
      while (!release[i]) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }));
    // Released, it asks again at once: the waiter that came first must go first.
    ASSERT_TRUE(db->Read([&](Q&) -> Status {
      std::lock_guard g(mu);
      order.push_back("holder");
      return {};
    }));
  };
  std::thread a(hold, 0), b(hold, 1), c(hold, 2);
  while (holding < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once the three connections are held, so this read has to queue.
  std::thread w([&] {
    ASSERT_TRUE(db->Read([&](Q&) -> Status {
      std::lock_guard g(mu);
      order.push_back("waiter");
      return {};
    }));
  });
  while (db->ReadersWaiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release[0] = true;  // one connection comes free: the waiter's, not the releasing thread's
  w.join();
  // Joined while b and c still hold their connections, so the second read of a can only get the
  // one the waiter gave back.
  a.join();
  release[1] = release[2] = true;
  b.join();
  c.join();
  // One entry from the waiter and one from the second read of each of the three holders.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "waiter");
}

TEST_F(DBTest, EveryConnectionCarriesItsPragmas) {
  auto db = MustOpen();
  auto pragmas = [](Q& q) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> v;
    for (const char* p : {"PRAGMA temp_store", "PRAGMA synchronous", "PRAGMA foreign_keys", "PRAGMA busy_timeout",
                          "PRAGMA cache_size", "PRAGMA query_only"}) {
      v.push_back(QV_TRY(QueryOne<int64_t>(q, p)));
    }
    auto jm = QV_TRY(QueryOne<std::string>(q, "PRAGMA journal_mode"));
    // The journal mode is text, so it is added last as 1 for WAL and 0 for anything else, to fit
    // the list of numbers.
    v.push_back(jm == "wal");
    return v;
  };
  // The writer and the readers differ in two places: the cache size (-8000 against -4000, where a
  // negative value means KiB) and query_only, which is what makes SQLite refuse writes in a read
  // scope.
  EXPECT_EQ(*TxV(*db, pragmas), (std::vector<int64_t>{2, 1, 1, 5000, -8000, 0, 1}));
  EXPECT_EQ(*ReadV(*db, pragmas), (std::vector<int64_t>{2, 1, 1, 5000, -4000, 1, 1}));
}

TEST_F(DBTest, ExecRunsSeveralStatementsAndAllParameterForms) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Tx([](Q& q) -> Status {
    // The two arguments belong to the INSERT, though it is the second statement in the string. The
    // row is then undone by the rollback to sp, so "gone" must not appear below.
    QV_TRY(q.Exec("SAVEPOINT sp; INSERT INTO t (v, n) VALUES (?, ?); ROLLBACK TO sp; RELEASE sp", "gone", 1));
    // Numbers pick arguments by position from 1: v takes the second, "seven", and n the first, 7.
    QV_TRY(q.Exec("INSERT INTO t (v, n) VALUES (?2, ?1)", 7, "seven"));
    // A bare ? takes the number after the highest used so far, so after ?3 it is 4: v is "eight"
    // and n is 8. The first two arguments only fill the unused slots.
    QV_TRY(q.Exec("INSERT INTO t (v, n) VALUES (?3, ?)", "skip1", "skip2", "eight", 8));
    // Named values are matched by name, colon included, so their order need not follow the SQL.
    QV_TRY(q.Exec("INSERT INTO t (v, n) VALUES (:v, :n)", Named{":n", 9}, Named{":v", "nine"}));
    return {};
  }));
  auto rows = ReadV(*db, [](Q& q) {
    return QueryList<std::pair<std::string, int64_t>>(q, "SELECT v, n FROM t ORDER BY id",
                                                      [](const Row& r) -> Result<std::pair<std::string, int64_t>> {
                                                        std::pair<std::string, int64_t> p;
                                                        QV_TRY(r.Scan(p.first, p.second));
                                                        return p;
                                                      });
  });
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::pair<std::string, int64_t>> want = {{"seven", 7}, {"eight", 8}, {"nine", 9}};
  EXPECT_EQ(*rows, want);
}

TEST_F(DBTest, RowHelpers) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Tx([](Q& q) -> Status {
    QV_TRY(q.Exec("INSERT INTO t (v, n) VALUES ('a', 1), ('b', NULL), ('c', 3)"));
    return {};
  }));
  ASSERT_TRUE(db->Read([](Q& q) -> Status {
    // A query without rows gives an empty list, not an error.
    auto empty = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM t WHERE 0"));
    EXPECT_TRUE(empty.empty());
    // The column count must match the destinations exactly; an extra column is not quietly
    // dropped.
    auto two = QueryCol<int64_t>(q, "SELECT id, v FROM t");
    EXPECT_FALSE(two);
    EXPECT_EQ(two.error().Text(), "sql: expected 2 destination arguments in Scan, not 1");
    auto none = QueryOne<std::string>(q, "SELECT v FROM t WHERE id = 99");
    EXPECT_TRUE(none.error().Is(Err::Kind::NoRows));
    EXPECT_EQ(apperr::From(none.error())->Message, "database error: sql: no rows in result set");
    // The same missing row that QueryOne reports as NoRows becomes an empty optional here.
    auto absent = QV_TRY(QueryOpt<std::string>(q, "SELECT v FROM t WHERE id = 99"));
    EXPECT_FALSE(absent);
    // QueryOne takes the first row and does not object to the two that follow.
    EXPECT_EQ(*QueryOne<std::string>(q, "SELECT v FROM t ORDER BY id"), "a");
    // The optional stands for a missing row only. Here the row exists and its NULL cannot go into
    // a plain int64, so the result is an error.
    auto nullIntoPlain = QueryOpt<int64_t>(q, "SELECT n FROM t WHERE v = 'b'");
    EXPECT_FALSE(nullIntoPlain);
    if (!nullIntoPlain) {
      EXPECT_EQ(nullIntoPlain.error().Text(),
                "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
    }
    int calls = 0;
    auto bad = QueryList<int64_t>(q, "SELECT id FROM t ORDER BY id", [&](const Row& r) -> Result<int64_t> {
      // Two rows have been read when the third fails, so the helper leaves in the middle of the
      // result and returns the callback's error, not a partial list.
      if (++calls == 3) return Fail(Err::Plain("scan failed"));
      return r.Int(0);
    });
    EXPECT_EQ(bad.error().Text(), "scan failed");
    // The cursor was closed: the same statement runs again.
    EXPECT_EQ(QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM t ORDER BY id")).size(), 3u);
    // A column that may be NULL is read by scanning into an optional.
    std::optional<int64_t> n;
    auto rows = QV_TRY(q.Query("SELECT n FROM t WHERE v = 'b'"));
    EXPECT_TRUE(rows.Next());
    EXPECT_TRUE(rows.row().Scan(n));
    EXPECT_FALSE(n);
    return {};
  }));
}

TEST_F(DBTest, AfterCommitWorkRunsOnceInOrderAndNeverAfterARollback) {
  auto db = MustOpen();
  std::vector<std::string> ran;
  auto note = [&](std::string s) { return [&ran, s] { ran.push_back(s); }; };
  auto rows = [&] { return *ReadV(*db, [](Q& q) { return QueryOne<int64_t>(q, "SELECT count(*) FROM t"); }); };

  // Committed: every piece in the order queued, after the commit (the row is visible to a reader
  // and the writer is free for a transaction of its own), and only once.
  int64_t seen = -1;
  // Work queued for after the commit returns nothing, so the status of the inner transaction is
  // kept here and checked later.
  Status nested;
  ASSERT_TRUE(db->Tx([&](Q& q) -> Status {
    q.AfterCommit(note("a"));
    QV_TRY(q.Exec("INSERT INTO t (v) VALUES ('x')"));
    q.AfterCommit([&] {
      seen = rows();
      nested = db->Tx([&](Q& q2) -> Status {
        // This runs when the inner transaction commits, which is before the surrounding piece adds
        // "b". Hence the order a, inner, b, c.
        q2.AfterCommit(note("inner"));
        return {};
      });
      ran.push_back("b");
    });
    q.AfterCommit(note("c"));
    EXPECT_TRUE(ran.empty());
    return {};
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "inner", "b", "c"}));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(nested) << nested.error().Text();

  // A failing function, a throwing one, and a failing commit (a deferred foreign key) drop
  // everything they queued.
  ran.clear();
  EXPECT_FALSE(db->Tx([&](Q& q) -> Status {
    q.AfterCommit(note("failed"));
    return Fail(Err::Plain("no"));
  }));
  EXPECT_THROW((void)db->Tx([&](Q& q) -> Status {
    q.AfterCommit(note("threw"));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The insert passes because the foreign key is deferred. It is checked at COMMIT, where no row
  // 42 exists in p, so the function succeeds and the transaction still fails.
  EXPECT_FALSE(db->Tx([&](Q& q) -> Status {
    QV_TRY(
        q.Exec("CREATE TABLE IF NOT EXISTS p (id INTEGER PRIMARY KEY);"
               "CREATE TABLE IF NOT EXISTS c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
               "INSERT INTO c (p) VALUES (42)"));
    q.AfterCommit(note("commit failed"));
    return {};
  }));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(rows(), 1);

  // Outside a write transaction writes are already committed: the work runs at once.
  ASSERT_TRUE(db->Write([&](Conn& c) -> Status {
    c.AfterCommit(note("now"));
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    return {};
  }));
}

TEST_F(DBTest, ASavepointRolledBackDropsOnlyItsOwnWorkAndWrites) {
  auto db = MustOpen();
  std::vector<std::string> ran;
  auto note = [&](std::string s) { return [&ran, s] { ran.push_back(s); }; };
  ASSERT_TRUE(db->Tx([&](Q& q) -> Status {
    q.AfterCommit(note("before"));
    QV_TRY(q.Exec("INSERT INTO t (v) VALUES ('kept')"));
    // Released: its work and writes stay.
    QV_TRY(Savepoint(q, "rule_fire", [&](Q& s) -> Status {
      s.AfterCommit(note("released"));
      QV_TRY(s.Exec("INSERT INTO t (v) VALUES ('released')"));
      // Nested under the same name: the inner one fails, the outer one goes on.
      Status inner = Savepoint(s, "rule_fire", [&](Q& n) -> Status {
        n.AfterCommit(note("inner"));
        QV_TRY(n.Exec("INSERT INTO t (v) VALUES ('inner')"));
        return Fail(Err::Plain("inner failed"));
      });
      // The inner failure is checked but not returned, so the outer savepoint is released. SQLite
      // resolves a name to its most recent savepoint, so reusing the name undoes only the inner
      // one.
      EXPECT_FALSE(inner);
      return {};
    }));
    // Failed and thrown: both undone, the transaction goes on.
    Status failed = Savepoint(q, "rule_fire", [&](Q& s) -> Status {
      s.AfterCommit(note("failed"));
      QV_TRY(s.Exec("INSERT INTO t (v) VALUES ('failed')"));
      return Fail(Err::Plain("rule broke"));
    });
    EXPECT_EQ(failed.error().Text(), "rule broke");
    EXPECT_THROW((void)Savepoint(q, "rule_fire",
                                 [&](Q& s) -> Status {
                                   s.AfterCommit(note("threw"));
                                   (void)s.Exec("INSERT INTO t (v) VALUES ('threw')");
                                   throw std::runtime_error("boom");
                                 }),
                 std::runtime_error);
    // Queued after two savepoints were undone, this shows that dropping their work leaves the
    // transaction's own queue usable.
    q.AfterCommit(note("after"));
    return {};
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "released", "after"}));
  auto kept = ReadV(*db, [](Q& q) { return QueryCol<std::string>(q, "SELECT v FROM t ORDER BY id"); });
  EXPECT_EQ(*kept, (std::vector<std::string>{"kept", "released"}));

  // Work of a savepoint that was released is still dropped when the transaction rolls back.
  ran.clear();
  EXPECT_FALSE(db->Tx([&](Q& q) -> Status {
    QV_TRY(Savepoint(q, "rule_fire", [&](Q& s) -> Status {
      s.AfterCommit(note("released then rolled back"));
      return {};
    }));
    return Fail(Err::Plain("no"));
  }));
  EXPECT_TRUE(ran.empty());

  // Only inside a write transaction, and only with a plain name.
  Status outside = db->Write([](Conn& c) { return Savepoint(c, "rule_fire", [](Q&) -> Status { return {}; }); });
  // A plain write scope commits each statement by itself, so there is no open transaction for the
  // savepoint to be part of.
  EXPECT_FALSE(outside);
  // SQL has no way to bind a savepoint name as a parameter, so it has to be part of the statement
  // text.
  Status bad = db->Tx([](Q& q) { return Savepoint(q, "x; DROP TABLE t", [](Q&) -> Status { return {}; }); });
  EXPECT_FALSE(bad);
}

TEST_F(DBTest, AutomationHooksBelongToOneHandle) {
  struct Counting : AutomationHooks {
    int events = 0;
    Status RulesOnEvent(Q&, std::string_view, std::string_view, int64_t, const RuleDetail&) override {
      events++;
      return {};
    }
  } mine;
  auto a = MustOpen();
  auto b = DB::Open((dir_ / "other.db").string(), TestList());
  ASSERT_TRUE(b);
  // The handle gets a bare pointer to the hooks, which are declared before it and so live longer.
  a->SetAutomation(&mine);
  // The hooks are looked up from the scope itself, so the same function reaches different hooks
  // depending on the handle that runs it.
  auto fire = [](Q& q) { return Automation(q).RulesOnEvent(q, "contact_created", "contact", 1, std::nullopt); };
  ASSERT_TRUE(a->Tx(fire));
  ASSERT_TRUE(a->Read(fire));
  ASSERT_TRUE((*b)->Tx(fire));  // the other handle keeps the do-nothing default
  // One event from the transaction on a and one from its read scope; the call on b adds none.
  EXPECT_EQ(mine.events, 2);
  // Null brings back the default that does nothing: the next call still succeeds, but the count
  // stays at 2.
  a->SetAutomation(nullptr);
  ASSERT_TRUE(a->Tx(fire));
  EXPECT_EQ(mine.events, 2);
}

// The clock is read before and after the call, so the time stored in the identifier must lie
// between the two readings, ends included.
TEST(NewUID, VersionVariantAndTimePrefix) {
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string u = NewUID();
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 32 hex digits and 4 hyphens.
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '7');
  // The top two bits of this digit are fixed at binary 10, which leaves 8, 9, a and b as possible
  // values.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  // The first 48 bits hold the time in milliseconds. That is 12 hex digits: 8 before the first
  // hyphen at index 8 and 4 after it.
  std::string hex = u.substr(0, 8) + u.substr(9, 4);
  long long ms = std::stoll(hex, nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_NE(NewUID(), NewUID());
}

}  // namespace
}  // namespace qv::db
