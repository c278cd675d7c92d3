// The reminder scheduler over 50k follow-ups: a pass with nothing due, the first pass after a
// long absence with 5,000 overdue (one notification, one marking transaction) and the next-due
// question, each beside raw SQLite running the same due query (and one UPDATE of the 5,000 rows).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <ctime>
#include <string>

#include "db/db.h"
#include "fixture.h"
#include "shell/scheduler.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

// One follow-up in ten is filled as done, so 45,000 stay open. kOverdue has to stay within that
// number or the count checks below fail.
constexpr int64_t kFollowups = 50'000;
constexpr int64_t kOverdue = 5'000;
// Read once at start-up and passed to each pass and query, so rows do not become due while the
// benchmarks run, however long they take.
const int64_t kNow = int64_t(std::time(nullptr));

// 50k follow-ups on 10k contacts: a tenth done, the rest due over the next 200 days.
constexpr const char* kFill = R"(
INSERT INTO contacts (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 10000)
  SELECT i, 'Contact ' || i FROM seq;
INSERT INTO followups (contact_id, due_at, note, done_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :n)
  SELECT i % 10000 + 1, :now + 60 + (i * 7919) % (200 * 86400), 'Follow-up ' || i,
         CASE WHEN i % 10 = 0 THEN :now END
  FROM seq;
)";

// The bound is inclusive here and strict in kNextSql, so a follow-up due exactly at ?1 counts as
// due now, not as the next one.
constexpr const char* kDueSql =
    "SELECT * FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND notified_at IS NULL "
    "AND due_at <= ?1 ORDER BY due_at";
constexpr const char* kNextSql =
    "SELECT min(due_at) FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND notified_at IS NULL "
    "AND due_at > ?1";

struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("scheduler") {
    Must(db->Tx([](db::Q& q) -> Status {
      // Due times start 60 seconds after kNow, so a fresh fill has nothing due. Row 1 falls at
      // kNow + 60 + 7919; row 10 also gets done_at and drops out of both queries.
      QV_TRY(q.Exec(kFill, db::Named{":n", kFollowups}, db::Named{":now", kNow}));
      return {};
    }),
         "fill");
  }
  // Makes the first kOverdue open follow-ups (by id) overdue and unannounced.
  void MakeOverdue() {
    // Clearing notified_at lets the same rows be announced again in every iteration. The subquery
    // ignores notified_at and due_at, so it picks the same ids each time; subtracting the id gives
    // each row its own due time, more than an hour past.
    Must(db->Tx([](db::Q& q) -> Status {
      QV_TRY(
          q.Exec("UPDATE followups SET notified_at = NULL, due_at = ?1 - 3600 - id WHERE id IN "
                 "(SELECT id FROM followups WHERE done_at IS NULL ORDER BY id LIMIT ?2)",
                 kNow, kOverdue));
      return {};
    }),
         "overdue");
  }
};
// Built on the first call and shared by all benchmarks, so rows changed by one stay changed for
// those that run later.
Fixture& F() {
  static Fixture f;
  return f;
}

// Swallows the output, so a measured pass holds the scheduler's own work and the database, without
// the cost of showing anything.
class NullNotifier final : public shell::Notifier {
 public:
  void Emit(std::string_view, std::string_view) override {}
  void Notify(std::string_view, std::string_view) override {}
};

void BM_PassNothingDue(benchmark::State& state) {
  Fixture& f = F();
  shell::Scheduler sched;
  NullNotifier n;
  for (auto _ : state) {
    auto plan = shell::Collect(*f.db, kNow, false);
    Must(plan ? Status{} : Fail(plan.error()), "collect");
    Must(sched.Deliver(n, *f.db, *plan, kNow), "deliver");
    benchmark::DoNotOptimize(plan->Kind);
  }
}
BENCHMARK(BM_PassNothingDue)->Unit(benchmark::kMicrosecond);

// A second connection to the fixture's file. Calling F() here also makes sure the file is filled
// before it is opened.
struct Raw : bench::RawDB {
  Raw() : RawDB(F().path, SQLITE_OPEN_READWRITE, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;") {}
};

int64_t StepAll(sqlite3_stmt* st, int64_t now) {
  sqlite3_bind_int64(st, 1, now);
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Asking for text makes SQLite fetch and convert every column, so the floor includes reading
    // the rows and not just finding them.
    for (int c = 0; c < sqlite3_column_count(st); c++) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
    rows++;
  }
  // Without the reset the next bind on this statement would fail with SQLITE_MISUSE.
  sqlite3_reset(st);
  return rows;
}

void BM_PassNothingDueFloor(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare(kDueSql);
  for (auto _ : state) benchmark::DoNotOptimize(StepAll(st, kNow));
  sqlite3_finalize(st);
}
BENCHMARK(BM_PassNothingDueFloor)->Unit(benchmark::kMicrosecond);

void BM_FirstPass5000Overdue(benchmark::State& state) {
  Fixture& f = F();
  shell::Scheduler sched;
  NullNotifier n;
  for (auto _ : state) {
    // Delivered rows are no longer due, so each iteration needs the overdue set rebuilt, outside
    // the measured time.
    state.PauseTiming();
    f.MakeOverdue();
    state.ResumeTiming();
    auto plan = shell::Collect(*f.db, kNow, true);
    Must(plan ? Status{} : Fail(plan.error()), "collect");
    // Confirms that the pass really carried all 5,000 rows; a smaller plan would make the timing
    // meaningless.
    if (plan->IDs.size() != size_t(kOverdue)) state.SkipWithError("wrong count");
    Must(sched.Deliver(n, *f.db, *plan, kNow), "deliver");
  }
}
BENCHMARK(BM_FirstPass5000Overdue)->Unit(benchmark::kMillisecond);

void BM_FirstPass5000OverdueFloor(benchmark::State& state) {
  Fixture& f = F();
  Raw raw;
  sqlite3_stmt* due = raw.Prepare(kDueSql);
  sqlite3_stmt* mark = raw.Prepare(
      "UPDATE followups SET notified_at = ?1 WHERE deleted_at IS NULL AND done_at IS NULL AND notified_at IS NULL "
      "AND due_at <= ?1");
  for (auto _ : state) {
    state.PauseTiming();
    f.MakeOverdue();
    state.ResumeTiming();
    // Steps through the whole result before the write begins, as the scheduler collects before it
    // delivers.
    if (StepAll(due, kNow) != kOverdue) state.SkipWithError("wrong count");
    // Takes the write lock up front, so the UPDATE runs inside a transaction that already holds
    // it.
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // ?1 serves both as the mark and as the due limit, so one bind covers both.
    sqlite3_bind_int64(mark, 1, kNow);
    sqlite3_step(mark);
    sqlite3_reset(mark);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(due);
  sqlite3_finalize(mark);
}
BENCHMARK(BM_FirstPass5000OverdueFloor)->Unit(benchmark::kMillisecond);

void BM_SleepFor(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto s = shell::SleepFor(*f.db, kNow);
    Must(s ? Status{} : Fail(s.error()), "sleep for");
    benchmark::DoNotOptimize(*s);
  }
}
BENCHMARK(BM_SleepFor)->Unit(benchmark::kMicrosecond);

void BM_SleepForFloor(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare(kNextSql);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, kNow);
    // A bare min() returns exactly one row, holding NULL when nothing matches, so a single step is
    // enough.
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    // Stopping at the row leaves the statement open; the reset ends its read and allows the next
    // bind.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_SleepForFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
