// The start-up snapshot at the size of a large CRM: 100k contacts, 10k companies, 20k live
// deals on the board, 50k follow-ups, 500k activities. Beside it, the floor: SQLite building
// the same lists itself with json_group_array, one statement per member, no C++ in between.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap_floor.h"
#include "fixture.h"
#include "db/bootstrap.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// These sizes only feed the line printed after the fill. kFill repeats them as literals (100000,
// 10000, 50000 and 500000, with the deals split by id range), so a new size has to be set in both
// places.
constexpr int kContacts = 100'000;
constexpr int kCompanies = 10'000;
// The row number in kFill decides a deal's group: 1 to 15000 are open, 15001 to 20000 closed i %
// 29 days before the fill, so 28 at most and inside the 30-day window. Rows 20001 to 25000 closed
// 90 days ago and 25001 to 26000 are binned, so the floor's deals filter leaves both out: 15,000 +
// 5,000 = 20,000.
constexpr int kBoardDeals = 20'000;  // live and open, or closed within 30 days
// Counts the rows inserted. Every fifth is done, 0 to 55 days before the fill, and the floor's
// followups statement drops those done before its 30-day cutoff, so fewer rows than this reach the
// JSON.
constexpr int kFollowups = 50'000;
constexpr int kActivities = 500'000;

// Plain INSERTs over a counter.
constexpr std::string_view kFill = R"sql(
INSERT INTO companies (name, website, notes, custom)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  SELECT 'Company ' || i, 'https://c' || i || '.example', 'notes about company ' || i,
         '{"tier":"gold","seats":' || i || '}' FROM n;
INSERT INTO companies (name, deleted_at) VALUES ('Binned company', 1);
INSERT INTO contacts (company_id, name, email, phone, lifecycle, score, source, last_contacted_at, custom)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT 1 + i % 10000, 'Person ' || i, 'person' || i || '@example.com', '+1 555 ' || (1000000 + i),
         CASE i % 4 WHEN 0 THEN 'lead' WHEN 1 THEN 'qualified' WHEN 2 THEN 'customer' ELSE 'archived' END,
         i % 100, CASE WHEN i % 3 = 0 THEN 'referral' END, unixepoch() - i * 60, '{"vip":' || (i % 2) || '}' FROM n;
INSERT INTO tags (name, color)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
  SELECT 'tag' || i, '#0000' || printf('%02d', i) FROM n;
INSERT OR IGNORE INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT i, 1 + i % 20 FROM n UNION ALL
  SELECT i, 1 + (i * 7) % 20 FROM n WHERE i % 2 = 0;
-- 20k deals on the board (15k open, 5k closed in the last 30 days), 5k closed long ago, 1k binned.
INSERT INTO deals (contact_id, company_id, stage_id, title, value_cents, position, expected_close_at, closed_at,
                   notes, created_at, kind, ends_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 26000)
  SELECT 1 + i % 100000, CASE WHEN i % 2 = 0 THEN 1 + i % 10000 END,
         CASE WHEN i <= 15000 THEN 1 + i % 4 WHEN i <= 25000 THEN 5 + i % 2 ELSE 1 END,
         'Deal ' || i, i * 100, i, unixepoch() + i * 600,
         CASE WHEN i > 15000 AND i <= 20000 THEN unixepoch() - (i % 29) * 86400 WHEN i > 20000 AND i <= 25000 THEN unixepoch() - 90 * 86400 END,
         'deal notes ' || i, unixepoch() - 200 * 86400,
         CASE WHEN i % 3 = 0 THEN 'recurring' ELSE 'one_time' END, CASE WHEN i % 9 = 0 THEN unixepoch() - 86400 END FROM n;
UPDATE deals SET deleted_at = unixepoch() WHERE id > 25000;
INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at)
  SELECT id, NULL, 1, created_at FROM deals UNION ALL
  SELECT id, 1, stage_id, created_at + 86400 FROM deals WHERE stage_id <> 1;
INSERT INTO followups (contact_id, deal_id, due_at, note, done_at, kind)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  SELECT 1 + i % 100000, CASE WHEN i % 3 = 0 THEN 1 + i % 20000 END, unixepoch() + (i - 25000) * 300, 'Follow up ' || i,
         CASE WHEN i % 5 = 0 THEN unixepoch() - (i % 60) * 86400 END, 'task' FROM n;
INSERT INTO activities (contact_id, deal_id, kind, body, created_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
  SELECT 1 + i % 100000, CASE WHEN i % 2 = 0 THEN 1 + i % 26000 END,
         CASE i % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' ELSE 'meeting' END,
         'Activity ' || i, unixepoch() - i * 30 FROM n;
INSERT INTO products (name, unit_price_cents, recurring_interval)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  SELECT 'Product ' || i, i * 1000, CASE WHEN i % 4 = 0 THEN 'month' END FROM n;
INSERT INTO plan_runs (plan_id, contact_id, status, started_at, ended_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  SELECT 1 + i % 2, i, CASE WHEN i % 2 = 0 THEN 'running' ELSE 'completed' END, unixepoch() - i * 3600,
         CASE WHEN i % 2 = 1 THEN unixepoch() - i * 1800 END FROM n;
)sql";

// Does not return, so callers can use a result right after the check. std::exit runs the atexit
// handlers, so a failure inside a benchmark still removes the scratch directory that Fixture
// registered.
[[noreturn]] void die(const char* what, const Err& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::exit(1);
}

// One database for the whole run, filled once.
db::DB& Fixture() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the static makes the fill happen once, on first use. A run filtered to the _L
  // benchmarks skips it.
  static std::unique_ptr<db::DB> db = [] {
    fs::path dir = fs::temp_directory_path() / ("qv-bootstrap-bench-" + std::to_string(::getpid()));
    // A process id can come round again, so a directory left under this name is cleared first. The
    // fill counts on fresh tables: its deals, follow-ups and activities refer to contacts by the
    // ids 1 to 100000.
    fs::remove_all(dir);
    auto opened = db::DB::Open((dir / "crm.db").string());
    if (!opened) die("open", opened.error());
    auto start = std::chrono::steady_clock::now();
    // One transaction for the whole script means one commit instead of one per statement. The
    // clock was started after Open, so the printed seconds cover the fill alone.
    auto st = (*opened)->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec(kFill));
      return {};
    });
    if (!st) die("fill", st.error());
    std::fprintf(stderr, "fixture: %d contacts, %d companies, %d board deals, %d follow-ups, %d activities in %.1f s\n",
                 kContacts, kCompanies, kBoardDeals, kFollowups, kActivities,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Registered inside the initialiser, before the static is complete. Exit handlers and static
    // destructors run in reverse order, so the database object is destroyed first and its files
    // are removed after that.
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("qv-bootstrap-bench-" + std::to_string(::getpid()))); });
    return std::move(*opened);
  }();
  return *db;
}

void BM_BootstrapJSON(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // The text is created and freed inside the loop, so the time includes releasing it as well as
    // building it.
    auto text = db::ReadV(db, [](db::Q& q) { return db::BootstrapJSON(q); });
    if (!text) die("snapshot", text.error());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["json_bytes"] = double(bytes);
}
// Wall time decides the result and the iteration count, so waiting and work on other threads would
// count too; the default is the CPU time of the measuring thread.
BENCHMARK(BM_BootstrapJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stops at the loaded structs and makes no text, so there is no json_bytes counter. Set against
// BM_BootstrapLoadThenEncode it shows what encoding adds.
void BM_BootstrapLoad(benchmark::State& state) {
  db::DB& db = Fixture();
  for (auto _ : state) {
    auto b = db::ReadV(db, [](db::Q& q) { return db::BootstrapLoad(q); });
    if (!b) die("snapshot", b.error());
    benchmark::DoNotOptimize(b->Followups.data());
  }
}
BENCHMARK(BM_BootstrapLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BootstrapLoadThenEncode(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = db::ReadV(db, [](db::Q& q) { return db::BootstrapLoad(q); });
    if (!b) die("snapshot", b.error());
    // Encoding starts after ReadV has returned, so it works on the loaded data alone, outside the
    // read scope.
    std::string text = json::Encode(*b);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_BootstrapLoadThenEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// SQLite's own JSON for the twenty members, in one read transaction.
void BM_SqliteFloor(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = db::ReadV(db, [](db::Q& q) { return bench::BootstrapFloorJSON(q); });
    if (!out) die("floor", out.error());
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the "L" data set ------------------------------------------------------------------
// The snapshot warm, beside the floor run in the same process on the same file.

void BM_BootstrapJSON_L(benchmark::State& state) {
  db::DB& db = *bench::DatasetGet(bench::kSizeL).db;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = db::ReadV(db, [](db::Q& q) { return db::BootstrapJSON(q); });
    if (!text) die("snapshot", text.error());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["json_bytes"] = double(bytes);
}
// At least three seconds of measured time, against the library's usual half second, gives the mean
// more iterations. BM_SqliteFloor_L uses the same setting so that the two stay comparable.
BENCHMARK(BM_BootstrapJSON_L)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SqliteFloor_L(benchmark::State& state) {
  db::DB& db = *bench::DatasetGet(bench::kSizeL).db;
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = db::ReadV(db, [](db::Q& q) { return bench::BootstrapFloorJSON(q); });
    if (!out) die("floor", out.error());
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_SqliteFloor_L)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The first snapshot of a handle just opened on the file, as at the program's start (the
// connections' page caches empty, the file in the system's cache), beside a warm one.
void BM_BootstrapFirstAfterOpen_L(benchmark::State& state) {
  const std::string path = bench::DatasetGet(bench::kSizeL).path.string();
  for (auto _ : state) {
    // Opening is kept out of the time, so only the first snapshot on the new handle is measured.
    state.PauseTiming();
    auto opened = db::DB::Open(path);
    if (!opened) die("open", opened.error());
    state.ResumeTiming();
    auto text = db::ReadV(**opened, [](db::Q& q) { return db::BootstrapJSON(q); });
    if (!text) die("snapshot", text.error());
    benchmark::DoNotOptimize(text->data());
    state.PauseTiming();
    // The handle is closed by hand while the clock is stopped. Left to the end of the iteration,
    // the unique_ptr would close it after ResumeTiming and the close would be measured.
    opened->reset();
    state.ResumeTiming();
  }
}
// A fixed count, since the paused opens and closes do not add to measured time: left to choose,
// the library would go on until the snapshots alone filled its minimum time.
BENCHMARK(BM_BootstrapFirstAfterOpen_L)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
