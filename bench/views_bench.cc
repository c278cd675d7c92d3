// Counting the pinned saved views (the seven built-in ones and five custom ones saved through
// ViewsSave, so their expression indexes exist) over 100k contacts and 100k deals with 200k
// activities, beside raw SQLite running the same count statements, prepared once; and on the
// 10k and "L" data sets, the worker's count after a contact write and after a follow-up write. No ANALYZE:
// the program never gathers statistics, so the plans are the ones users get.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/query.h"
#include "db/views.h"
#include "fixture.h"
#include "json/json.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::Must;

constexpr int64_t kContacts = 100'000;
constexpr int64_t kDeals = 100'000;
constexpr int64_t kActivities = 200'000;

// Contacts: lifecycles in turn, a budget on nine in ten, a tier, a last contact within 200
// days on half of them, 1% deleted. Deals: spread over the six stages and 400 days, a region,
// a renewal date within a year either side, two activities each on average.
constexpr const char* kFill = R"(
INSERT INTO field_defs (entity, key, label, type, position) VALUES
  ('contact', 'budget', 'Budget', 'number', 0),
  ('contact', 'tier', 'Tier', 'text', 1),
  ('deal', 'region', 'Region', 'text', 0),
  ('deal', 'renewal', 'Renewal', 'date', 1);
INSERT INTO contacts (id, name, email, lifecycle, score, last_contacted_at, custom, deleted_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, 'Contact ' || i, 'c' || i || '@example.com',
         CASE i % 4 WHEN 0 THEN 'lead' WHEN 1 THEN 'qualified' WHEN 2 THEN 'customer' ELSE 'lead' END,
         (i * 31) % 100,
         CASE WHEN i % 2 = 0 THEN :now - (i * 7919) % (200 * 86400) END,
         json_object('tier', CASE i % 3 WHEN 0 THEN 'Gold' WHEN 1 THEN 'Silver' ELSE 'Bronze' END),
         CASE WHEN i % 100 = 0 THEN :now END
  FROM seq;
UPDATE contacts SET custom = json_set(custom, '$.budget', ((id * 7919) % 100000) / 10.0) WHERE id % 10 <> 0;
INSERT INTO deals (id, contact_id, stage_id, title, value_cents, position, created_at, expected_close_at, custom)
  WITH RECURSIVE seq(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM seq WHERE j < :deals)
  SELECT j, (j * 5) % :contacts + 1, j % 6 + 1, 'Deal ' || j, (j * 7919) % 2000000, j,
         :now - (j * 7919) % (400 * 86400), :now + ((j * 104729) % (120 * 86400)) - 60 * 86400,
         json_object('region', CASE j % 4 WHEN 0 THEN 'North' WHEN 1 THEN 'South' WHEN 2 THEN 'East' ELSE 'West' END,
                     'renewal', :now + ((j * 7919) % (730 * 86400)) - 365 * 86400)
  FROM seq;
INSERT INTO activities (deal_id, kind, body, created_at)
  WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < :activities)
  SELECT (k * 13) % :deals + 1, 'note', 'n', :now - (k * 104729) % (400 * 86400) FROM seq;
)";

struct Custom {
  FieldsEntity entity;
  const char* name;
  const char* filters;
};
// Range filters on custom numbers and dates use their indexes; the text comparisons fold case
// and cannot.
const Custom kCustom[] = {
    {FieldsEntity::Contact, "Big budgets", R"([{"field":"budget","op":"gt","value":9000}])"},
    {FieldsEntity::Contact, "Gold customers",
     R"([{"field":"tier","op":"is","value":"Gold"},{"field":"lifecycle","op":"is","value":"customer"}])"},
    {FieldsEntity::Contact, "Contacted this month", R"([{"field":"last_contacted_at","op":"within_last_days","value":30}])"},
    {FieldsEntity::Deal, "Renewing this month",
     R"([{"field":"renewal","op":"after","value":"start_of_month"},{"field":"renewal","op":"before","value":"end_of_month"}])"},
    {FieldsEntity::Deal, "Big northern deals",
     R"([{"field":"status","op":"is","value":"open"},{"field":"region","op":"is","value":"North"},)"
     R"({"field":"value","op":"gt","value":1500000}])"},
};

// One compiled count statement of a pinned view.
struct Count {
  std::string sql;
  QueryArgs args;
};

// The count statements of the pinned views (of one record type, or all), as the query
// compiler writes them.
std::vector<Count> CompileCounts(DB& db, std::optional<FieldsEntity> only) {
  std::vector<Count> counts;
  Must(db.Read([&](Q& q) -> Status {
    for (const View& v : QV_TRY(ViewsList(q))) {
      if (!v.Pinned || (only && v.Entity != *only)) continue;
      Count c;
      std::string where = std::string(Alias(v.Entity)) + ".deleted_at IS NULL";
      for (const std::string& s : QV_TRY(QueryWhereSql(q, v.Entity, c.args, ViewSpec(v)))) where += " AND " + s;
      const char* from = v.Entity == FieldsEntity::Deal      ? "FROM deals d JOIN stages s ON s.id = d.stage_id"
                         : v.Entity == FieldsEntity::Company ? "FROM companies co"
                                                              : "FROM contacts c";
      c.sql = std::string("SELECT count(*) ") + from + " WHERE " + where;
      counts.push_back(std::move(c));
    }
    return {};
  }),
       "compile");
  return counts;
}

struct Fixture : bench::ScratchDB {
  std::vector<Count> counts;

  Fixture() : ScratchDB("views") {
    Must(db->Tx([](Q& q) -> Status {
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}, Named{":now", Now()}, Named{":deals", kDeals},
                    Named{":activities", kActivities}));
      for (const Custom& c : kCustom) {
        View v;
        v.Entity = c.entity;
        v.Name = c.name;
        v.Filters = c.filters;
        QV_TRY(ViewsSave(q, v));
      }
      return {};
    }),
         "fill");
    counts = CompileCounts(*db, std::nullopt);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_ViewsCounts(benchmark::State& state) {
  DB& db = *F().db;
  std::vector<ViewCount> out;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      out = QV_TRY(ViewsCounts(q));
      return {};
    }),
         "counts");
  }
  int64_t sum = 0;
  for (const ViewCount& c : out) sum += c.Count.value_or(0);
  state.counters["views"] = double(out.size());
  state.counters["records"] = double(sum);
}
BENCHMARK(BM_ViewsCounts)->Unit(benchmark::kMillisecond);

// Each count alone, to show where the time goes.
void BM_ViewsCountOne(benchmark::State& state) {
  DB& db = *F().db;
  View view;
  Must(db.Read([&](Q& q) -> Status {
    auto all = QV_TRY(ViewsList(q));
    view = all.at(size_t(state.range(0)));
    return {};
  }),
       "list");
  state.SetLabel(view.Name);
  int64_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      n = QV_TRY(QueryCount(q, view.Entity, ViewSpec(view)));
      return {};
    }),
         "count");
  }
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_ViewsCountOne)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

// ---- raw SQLite floor ------------------------------------------------------------------

struct Raw : bench::RawDB {
  Raw() : RawDB(F().path, SQLITE_OPEN_READONLY, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;") {}
};

void BM_FloorCounts(benchmark::State& state) {
  Raw raw;
  std::vector<sqlite3_stmt*> sts;
  for (const Count& c : F().counts) sts.push_back(raw.Prepare(c.sql));
  int64_t sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (size_t i = 0; i < sts.size(); i++) {
      bench::BindArgs(sts[i], F().counts[i].args);
      if (sqlite3_step(sts[i]) == SQLITE_ROW) sum += sqlite3_column_int64(sts[i], 0);
      sqlite3_reset(sts[i]);
    }
  }
  for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  state.counters["views"] = double(sts.size());
  state.counters["records"] = double(sum);
}
BENCHMARK(BM_FloorCounts)->Unit(benchmark::kMillisecond);

// ---- the worker's count after one write, on the 10k and "L" data sets --------------------

// Arg 0: a contact is edited; arg 1: a follow-up is. The write is untimed; the timed part is
// what the count worker does after it: the tables the write changed, then every pinned view
// listed, only those of a record type the write touched read again.
template <class T>
T MustV(Result<T> r, const char* what) {
  if (!r) Must(Fail(r.error()), what);
  return std::move(*r);
}

const char* const kWrites[] = {
    "UPDATE contacts SET title = 'Head of ' || ?1 WHERE id = (SELECT min(id) FROM contacts)",
    "UPDATE followups SET note = 'Call back ' || ?1 WHERE id = (SELECT min(id) FROM followups)",
};

// Second arg: the data set (10k contacts, or L).
void BM_ViewCountsAfterWrite(benchmark::State& state) {
  DB& db = *bench::DatasetGet(state.range(1)).db;
  const char* write = kWrites[state.range(0)];
  state.SetLabel(state.range(0) == 0 ? "contact write" : "follow-up write");
  std::vector<ViewCount> last = MustV(ReadV(db, [](Q& q) { return ViewsCounts(q); }), "counts");
  TableWriteCounts seen = db.TableWrites();
  int64_t i = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Must(db.Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec(write, ++i));
      return {};
    }),
         "write");
    state.ResumeTiming();
    TableWriteCounts now = db.TableWrites();
    ViewsStale stale = ViewsStaleAfter(TablesChanged(seen, now));
    last = MustV(ReadV(db, [&](Q& q) { return ViewsCountsUpdate(q, last, stale); }), "count");
    seen = std::move(now);
    read = stale.Contact ? 1 : 0;
  }
  state.counters["views"] = double(last.size());
  state.counters["contact_views_read"] = double(read);
}
BENCHMARK(BM_ViewCountsAfterWrite)
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Args({0, bench::kSizeL})
    ->Args({1, bench::kSizeL})
    ->Unit(benchmark::kMillisecond);

// Floor: raw SQLite running the count statements of the views the write made stale (the
// contact views after a contact write; none after a follow-up write, so only the list of
// views is read), prepared once.
void BM_ViewCountsAfterWriteFloor(benchmark::State& state) {
  const bench::Dataset& set = bench::DatasetGet(state.range(1));
  std::vector<Count> counts;
  if (state.range(0) == 0) counts = CompileCounts(*set.db, FieldsEntity::Contact);
  bench::RawDB raw(set.path.string(), SQLITE_OPEN_READONLY, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;");
  sqlite3_stmt* list = raw.Prepare("SELECT * FROM views ORDER BY position, id");
  std::vector<sqlite3_stmt*> sts;
  for (const Count& c : counts) sts.push_back(raw.Prepare(c.sql));
  for (auto _ : state) {
    while (sqlite3_step(list) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(list, 0));
    sqlite3_reset(list);
    for (size_t i = 0; i < sts.size(); i++) {
      bench::BindArgs(sts[i], counts[i].args);
      if (sqlite3_step(sts[i]) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(sts[i], 0));
      sqlite3_reset(sts[i]);
    }
  }
  sqlite3_finalize(list);
  for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  state.counters["views"] = double(sts.size());
}
BENCHMARK(BM_ViewCountsAfterWriteFloor)
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Args({0, bench::kSizeL})
    ->Args({1, bench::kSizeL})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
