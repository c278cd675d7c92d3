// The query compiler over 100k contacts (filtered on a custom single-select, sorted on a custom
// number) and 100k deals with 200k activities (filtered on days since activity), beside raw
// SQLite running the statements the compiler produces, prepared once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "db/query.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::db;

constexpr int64_t kContacts = 100'000;
constexpr int64_t kDeals = 100'000;
constexpr int64_t kActivities = 200'000;

void Must(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Text().c_str());
    std::exit(1);
  }
}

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

struct Fixture {
  std::string dir, path;
  std::unique_ptr<DB> db;

  Fixture() {
    dir = (fs::temp_directory_path() / ("qv-query-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    path = dir + "/crm.db";
    auto r = DB::Open(path);
    Must(r ? Status{} : Fail(r.error()), "open");
    db = std::move(*r);
    Must(db->Tx([](Q& q) -> Status {
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}, Named{":now", Now()}, Named{":deals", kDeals},
                    Named{":activities", kActivities}));
      return {};
    }),
         "fill");
  }
  ~Fixture() {
    db.reset();
    fs::remove_all(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

QuerySpec Spec(const char* text) {
  QuerySpec s;
  json::Binder b(text);
  JsonFields(b, s);
  Must(b.Done(), "spec");
  return s;
}

const char* kGold = R"({"filters":[{"field":"tier","op":"is","value":"Gold"}],
                        "sort":[{"field":"budget","desc":true}]})";
const char* kIdle = R"({"filters":[{"field":"days_since_activity","op":"gt","value":30}]})";

void BM_QueryCountContactsBySelect(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kGold);
  int64_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryCount(q, FieldsEntity::Contact, spec));
      return {};
    }),
         "count");
  }
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_QueryCountContactsBySelect)->Unit(benchmark::kMillisecond);

void BM_QueryFirstPageContactsBySelectSortedByNumber(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kGold);
  size_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryRun(q, FieldsEntity::Contact, 50, 0, spec)).IDs.size();
      return {};
    }),
         "run");
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_QueryFirstPageContactsBySelectSortedByNumber)->Unit(benchmark::kMillisecond);

void BM_QueryCountDealsIdle(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kIdle);
  int64_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryCount(q, FieldsEntity::Deal, spec));
      return {};
    }),
         "count");
  }
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_QueryCountDealsIdle)->Unit(benchmark::kMillisecond);

void BM_QueryFirstPageDealsIdle(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kIdle);
  size_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryRun(q, FieldsEntity::Deal, 50, 0, spec)).IDs.size();
      return {};
    }),
         "run");
  }
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_QueryFirstPageDealsIdle)->Unit(benchmark::kMillisecond);

// Compiling alone: field resolution (one definition read per custom key) and SQL building.
void BM_QueryCompileOnly(benchmark::State& state) {
  DB& db = *F().db;
  QuerySpec spec = Spec(kGold);
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      QueryArgs args;
      benchmark::DoNotOptimize(QV_TRY(QueryWhereSql(q, FieldsEntity::Contact, args, spec)));
      benchmark::DoNotOptimize(QV_TRY(queryOrderSQL(q, FieldsEntity::Contact, spec.Sort)));
      return {};
    }),
         "compile");
  }
}
BENCHMARK(BM_QueryCompileOnly)->Unit(benchmark::kMicrosecond);

// ---- raw SQLite floor ------------------------------------------------------------------

struct Raw {
  sqlite3* db = nullptr;
  Raw() {
    if (sqlite3_open_v2(F().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    sqlite3_exec(db, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr);
  }
  ~Raw() { sqlite3_close_v2(db); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    return st;
  }
};

int64_t StepAll(sqlite3_stmt* st) {
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) rows++;
  sqlite3_reset(st);
  return rows;
}

constexpr const char* kTierCount =
    "SELECT count(*) FROM contacts c WHERE c.deleted_at IS NULL AND lower(json_extract(c.custom, '$.\"tier\"')) IN "
    "(lower(?))";
constexpr const char* kTierPage =
    "SELECT c.id FROM contacts c WHERE c.deleted_at IS NULL AND lower(json_extract(c.custom, '$.\"tier\"')) IN "
    "(lower(?)) ORDER BY json_extract(c.custom, '$.\"budget\"') DESC, c.id LIMIT ? OFFSET ?";
constexpr const char* kIdleWhere =
    " FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL AND ((unixepoch() - "
    "coalesce((SELECT max(a.created_at) FROM activities a WHERE a.deal_id = d.id), d.created_at)) / 86400) > ?";

void BM_FloorCountContactsBySelect(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare(kTierCount);
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "Gold", -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_FloorCountContactsBySelect)->Unit(benchmark::kMillisecond);

// What the expression index gives when the select is compared exactly (no case folding).
void BM_FloorCountContactsBySelectExactIndexed(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare(
      "SELECT count(*) FROM contacts c WHERE c.deleted_at IS NULL AND json_extract(c.custom, '$.\"tier\"') = ?");
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "Gold", -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_FloorCountContactsBySelectExactIndexed)->Unit(benchmark::kMillisecond);

void BM_FloorFirstPageContactsBySelectSortedByNumber(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* count = raw.Prepare(kTierCount);
  sqlite3_stmt* page = raw.Prepare(kTierPage);
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_text(count, 1, "Gold", -1, SQLITE_STATIC);
    StepAll(count);
    sqlite3_bind_text(page, 1, "Gold", -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, 50);
    sqlite3_bind_int64(page, 3, 0);
    n = StepAll(page);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_FloorFirstPageContactsBySelectSortedByNumber)->Unit(benchmark::kMillisecond);

void BM_FloorCountDealsIdle(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare((std::string("SELECT count(*)") + kIdleWhere).c_str());
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 30);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_FloorCountDealsIdle)->Unit(benchmark::kMillisecond);

void BM_FloorFirstPageDealsIdle(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* count = raw.Prepare((std::string("SELECT count(*)") + kIdleWhere).c_str());
  sqlite3_stmt* page =
      raw.Prepare((std::string("SELECT d.id") + kIdleWhere + " ORDER BY d.created_at DESC, d.id LIMIT ? OFFSET ?").c_str());
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(count, 1, 30);
    StepAll(count);
    sqlite3_bind_int64(page, 1, 30);
    sqlite3_bind_int64(page, 2, 50);
    sqlite3_bind_int64(page, 3, 0);
    n = StepAll(page);
  }
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  state.counters["rows"] = double(n);
}
BENCHMARK(BM_FloorFirstPageDealsIdle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
