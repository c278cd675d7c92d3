// The query compiler over 100k contacts (filtered on a custom single-select, sorted on a custom
// number) and 100k deals with 200k activities (filtered on days since activity), beside raw
// SQLite running the statements the compiler produces, prepared once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/db.h"
#include "db/query.h"
#include "fixture.h"
#include "json/json.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::Must;

// Measures saved-view style queries against hand-written SQL on one scratch database. The first
// benchmark that calls F fills the database in a single transaction, and later ones reuse it. The
// compiler cases parse a JSON spec once, then run it through the database handle in each
// iteration; the floor cases open a separate read-only connection to the same file, prepare their
// statements once and only bind, step and reset them in the loop. The match and row counters let a
// reader check that a query and its floor return equally many records.
constexpr int64_t kContacts = 100'000;
constexpr int64_t kDeals = 100'000;
constexpr int64_t kActivities = 200'000;

// Three tiers in turn, a budget on nine contacts in ten, 1% deleted; deals spread over 400 days
// in the six stages, two activities per deal on average. The expression indexes are the ones a
// saved view filtering and sorting on the two custom fields gets.
constexpr const char* kFill = R"(
INSERT INTO field_defs (entity, key, label, type, options, position) VALUES
  ('contact', 'tier', 'Tier', 'single_select', '["Gold","Silver","Bronze"]', 0),
  ('contact', 'budget', 'Budget', 'number', NULL, 1);
INSERT INTO contacts (id, name, email, custom, deleted_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, 'Contact ' || i, 'c' || i || '@example.com',
         json_object('tier', CASE i % 3 WHEN 0 THEN 'Gold' WHEN 1 THEN 'Silver' ELSE 'Bronze' END),
         CASE WHEN i % 100 = 0 THEN :now END
  FROM seq;
UPDATE contacts SET custom = json_set(custom, '$.budget', ((id * 7919) % 100000) / 10.0) WHERE id % 10 <> 0;
CREATE INDEX IF NOT EXISTS cfx_contact_tier ON contacts(json_extract(custom, '$."tier"')) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS cfx_contact_budget ON contacts(json_extract(custom, '$."budget"')) WHERE deleted_at IS NULL;
INSERT INTO deals (id, contact_id, stage_id, title, value_cents, position, created_at)
  WITH RECURSIVE seq(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM seq WHERE j < :deals)
  SELECT j, (j * 5) % :contacts + 1, j % 6 + 1, 'Deal ' || j, (j * 7919) % 2000000, j,
         :now - (j * 7919) % (400 * 86400)
  FROM seq;
INSERT INTO activities (deal_id, kind, body, created_at)
  WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < :activities)
  SELECT (k * 13) % :deals + 1, 'note', 'n', :now - (k * 104729) % (400 * 86400) FROM seq;
ANALYZE;
)";

// The base class opens the database before this constructor body fills it. The fill adds no
// stages: deals point at stage ids 1 to 6, which must already be there, or the floors' join on
// stages would drop them.
struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("query") {
    Must(db->Tx([](Q& q) -> Status {
      // Named arguments let several statements of the fill share one value, such as the single
      // clock reading for :now. By these formulas contact 3 is Gold with a budget of 2375.7 (23757
      // / 10), contact 30 has no budget, and each deal gets exactly two activities, because 13
      // shares no factor with 100,000.
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}, Named{":now", SystemNow()}, Named{":deals", kDeals},
                    Named{":activities", kActivities}));
      return {};
    }),
         "fill");
  }
};

// Built on first use, so the fill is done before any timing loop that follows the call.
Fixture& F() {
  static Fixture f;
  return f;
}

// Turns a JSON query text into the spec the compiler takes. Done is asked after the fields are
// bound, so a mistake in the text shows up here and not as a wrong measurement.
QuerySpec Spec(const char* text) {
  QuerySpec s;
  json::Binder b(text);
  JsonFields(b, s);
  Must(b.Done(), "query");
  return s;
}

const char* kGold = R"({"filters":[{"field":"tier","op":"is","value":"Gold"}],
                        "sort":[{"field":"budget","desc":true}]})";
// The comparison is strict and in whole days: in the matching floor SQL a deal idle for 30 days
// and 23 hours counts as 30 and is left out, and one idle for 31 days is in.
const char* kIdle = R"({"filters":[{"field":"days_since_activity","op":"gt","value":30}]})";

// The count of every record the query matches.
void Count(benchmark::State& state, FieldsEntity e, const char* specText) {
  DB& db = *F().db;
  // Parsing happens before the loop, so the timing covers compiling and running the query but not
  // reading its JSON.
  QuerySpec spec = Spec(specText);
  int64_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryCount(q, e, spec));
      return {};
    }),
         "count");
  }
  state.counters["matches"] = double(n);
}

// The first page of 50 ids, with its count.
void FirstPage(benchmark::State& state, FieldsEntity e, const char* specText) {
  DB& db = *F().db;
  QuerySpec spec = Spec(specText);
  size_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      // The arguments are a limit of 50 and an offset of 0.
      n = QV_TRY(QueryRun(q, e, 50, 0, spec)).IDs.size();
      return {};
    }),
         "run");
  }
  state.counters["rows"] = double(n);
}

void BM_QueryCountContactsBySelect(benchmark::State& state) { Count(state, FieldsEntity::Contact, kGold); }
BENCHMARK(BM_QueryCountContactsBySelect)->Unit(benchmark::kMillisecond);

void BM_QueryFirstPageContactsBySelectSortedByNumber(benchmark::State& state) {
  FirstPage(state, FieldsEntity::Contact, kGold);
}
BENCHMARK(BM_QueryFirstPageContactsBySelectSortedByNumber)->Unit(benchmark::kMillisecond);

void BM_QueryCountDealsIdle(benchmark::State& state) { Count(state, FieldsEntity::Deal, kIdle); }
BENCHMARK(BM_QueryCountDealsIdle)->Unit(benchmark::kMillisecond);

void BM_QueryFirstPageDealsIdle(benchmark::State& state) { FirstPage(state, FieldsEntity::Deal, kIdle); }
BENCHMARK(BM_QueryFirstPageDealsIdle)->Unit(benchmark::kMillisecond);

// Compiling alone: field resolution (one definition read per custom key) and SQL building.
void BM_QueryCompileOnly(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kGold);
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      // Receives the values the WHERE text refers to; a new one per iteration keeps the
      // compilations independent of each other.
      QueryArgs args;
      // DoNotOptimize keeps the unused results alive, so the compiler cannot drop the work being
      // measured. Nothing is executed against the contacts here.
      benchmark::DoNotOptimize(QV_TRY(QueryWhereSql(q, FieldsEntity::Contact, args, spec)));
      benchmark::DoNotOptimize(QV_TRY(queryOrderSQL(q, FieldsEntity::Contact, spec.Sort)));
      return {};
    }),
         "compile");
  }
}
BENCHMARK(BM_QueryCompileOnly)->Unit(benchmark::kMicrosecond);

// ---- raw SQLite floor ------------------------------------------------------------------

struct Raw : bench::RawDB {
  // Calling F first makes sure the file exists and is filled before it is opened. The negative
  // cache size means 4000 KiB, and temporary sort data stays in memory.
  Raw() : RawDB(F().path, SQLITE_OPEN_READONLY, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;") {}
};

// Runs a bound statement to its end and returns the number of rows, without reading the columns.
int64_t StepAll(sqlite3_stmt* st) {
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) rows++;
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
  // iteration depends on this.
  sqlite3_reset(st);
  return rows;
}

// Lowering both sides makes the match ignore case, but the index is on the plain json_extract
// expression, so it cannot be used to look the value up. The expected count is 33,000: 33,333 ids
// divide by 3, less the 333 that divide by 300 and are deleted.
constexpr const char* kTierCount =
    "SELECT count(*) FROM contacts c WHERE c.deleted_at IS NULL AND lower(json_extract(c.custom, '$.\"tier\"')) IN "
    "(lower(?))";
// Contacts without a budget yield NULL, which SQLite sorts last in descending order; the id
// settles ties so the page is stable. Parameters are the filter, the limit and the offset, in that
// order.
constexpr const char* kTierPage =
    "SELECT c.id FROM contacts c WHERE c.deleted_at IS NULL AND lower(json_extract(c.custom, '$.\"tier\"')) IN "
    "(lower(?)) ORDER BY json_extract(c.custom, '$.\"budget\"') DESC, c.id LIMIT ? OFFSET ?";
// The age runs from the latest activity, or from the deal's creation when it has none. Integer
// division by 86400 cuts it to whole days before the comparison.
constexpr const char* kIdleWhere =
    " FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL AND ((unixepoch() - "
    "coalesce((SELECT max(a.created_at) FROM activities a WHERE a.deal_id = d.id), d.created_at)) / 86400) > ?";
// Both idle statements share one condition, so the count and the page cannot drift apart.
const std::string kIdleCount = std::string("SELECT count(*)") + kIdleWhere;
const std::string kIdlePage =
    std::string("SELECT d.id") + kIdleWhere + " ORDER BY d.created_at DESC, d.id LIMIT ? OFFSET ?";

// SQLITE_STATIC fits because a string literal outlives the statement, so SQLite need not copy it.
void BindGold(sqlite3_stmt* st) { sqlite3_bind_text(st, 1, "Gold", -1, SQLITE_STATIC); }
void BindIdle(sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, 30); }

// One count statement, its filter bound by bind each time.
void FloorCount(benchmark::State& state, const std::string& sql, void (*bind)(sqlite3_stmt*)) {
  Raw raw;
  // Prepared before the loop, so parsing and planning stay out of the measured time.
  sqlite3_stmt* st = raw.Prepare(sql);
  int64_t n = 0;
  for (auto _ : state) {
    // Bindings survive a reset, so this repeats on purpose: the floor pays for binding on each
    // run.
    bind(st);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  // The statement goes before raw leaves scope, since sqlite3_close will not close a connection
  // that still has statements.
  sqlite3_finalize(st);
  state.counters["matches"] = double(n);
}

// The count, then the first page of 50 (the filter first, then LIMIT and OFFSET).
void FloorFirstPage(benchmark::State& state, const std::string& countSql, const std::string& pageSql,
                    void (*bind)(sqlite3_stmt*)) {
  Raw raw;
  sqlite3_stmt* count = raw.Prepare(countSql);
  sqlite3_stmt* page = raw.Prepare(pageSql);
  int64_t n = 0;
  for (auto _ : state) {
    bind(count);
    // The count's value is not needed, only its cost, because the query being compared also
    // delivers a total with the page.
    StepAll(count);
    bind(page);
    // Parameter 1 is the filter set by bind, so limit and offset take 2 and 3.
    sqlite3_bind_int64(page, 2, 50);
    sqlite3_bind_int64(page, 3, 0);
    n = StepAll(page);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  state.counters["rows"] = double(n);
}

void BM_FloorCountContactsBySelect(benchmark::State& state) { FloorCount(state, kTierCount, BindGold); }
BENCHMARK(BM_FloorCountContactsBySelect)->Unit(benchmark::kMillisecond);

// What the expression index gives when the select is compared exactly (no case folding).
void BM_FloorCountContactsBySelectExactIndexed(benchmark::State& state) {
  // Without lower the expression equals the one in cfx_contact_tier, and the deleted_at condition
  // satisfies that partial index, so SQLite can search it. The fill writes "Gold" in exactly this
  // spelling, so the count is the same 33,000.
  FloorCount(state,
             "SELECT count(*) FROM contacts c WHERE c.deleted_at IS NULL AND json_extract(c.custom, '$.\"tier\"') = ?",
             BindGold);
}
BENCHMARK(BM_FloorCountContactsBySelectExactIndexed)->Unit(benchmark::kMillisecond);

void BM_FloorFirstPageContactsBySelectSortedByNumber(benchmark::State& state) {
  FloorFirstPage(state, kTierCount, kTierPage, BindGold);
}
BENCHMARK(BM_FloorFirstPageContactsBySelectSortedByNumber)->Unit(benchmark::kMillisecond);

void BM_FloorCountDealsIdle(benchmark::State& state) { FloorCount(state, kIdleCount, BindIdle); }
BENCHMARK(BM_FloorCountDealsIdle)->Unit(benchmark::kMillisecond);

void BM_FloorFirstPageDealsIdle(benchmark::State& state) { FloorFirstPage(state, kIdleCount, kIdlePage, BindIdle); }
BENCHMARK(BM_FloorFirstPageDealsIdle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
