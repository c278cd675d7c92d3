// Counting the pinned saved views (the seven built-in ones and five custom ones saved through
// ViewsSave, so their expression indexes exist) over 100k contacts and 100k deals with 200k
// activities, beside raw SQLite running the same count statements, prepared once; and on the
// 10k and "L" data sets, the worker's count after a write to each table a view reads, and at L
// one view on each built-in calculated field beside the same count written by hand. No ANALYZE:
// the program never gathers statistics, so the plans are the ones users get.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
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
    {FieldsEntity::Contact, "Contacted this month",
     R"([{"field":"last_contacted_at","op":"within_last_days","value":30}])"},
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
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}, Named{":now", SystemNow()}, Named{":deals", kDeals},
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

// First arg: which table is written (kWrites). The write is untimed; the timed part is what the count
// worker does after it: the tables the write changed, then every pinned view listed, those
// reading a changed table counted again.
template <class T>
T MustV(Result<T> r, const char* what) {
  if (!r) Must(Fail(r.error()), what);
  return std::move(*r);
}

struct Write {
  const char* label;
  const char* sql;
};
const Write kWrites[] = {
    {"contact write", "UPDATE contacts SET title = 'Head of ' || ?1 WHERE id = (SELECT min(id) FROM contacts)"},
    {"follow-up write", "UPDATE followups SET note = 'Call back ' || ?1 WHERE id = (SELECT min(id) FROM followups)"},
    {"deal write", "UPDATE deals SET title = 'Deal ' || ?1 WHERE id = (SELECT min(id) FROM deals)"},
    {"activity write",
     "INSERT INTO activities (deal_id, kind, body) VALUES ((SELECT max(id) FROM deals), 'note', 'Note ' || ?1)"},
    {"company write", "UPDATE companies SET website = 'https://' || ?1 WHERE id = (SELECT min(id) FROM companies)"},
    {"stage event write",
     "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id) "
     "SELECT id, stage_id, stage_id FROM deals WHERE id = (SELECT max(id) FROM deals) AND ?1 > 0"},
};
constexpr int64_t kWriteCount = int64_t(std::size(kWrites));

// The tables one write of kWrites changes, read from the handle's write counts.
std::vector<std::string> TablesOf(DB& db, int64_t write) {
  TableWriteCounts before = db.TableWrites();
  Must(db.Tx([&](Q& q) -> Status {
    QV_TRY(q.Exec(kWrites[write].sql, int64_t(1)));
    return {};
  }),
       "write");
  return TablesChanged(before, db.TableWrites());
}

// The pinned views of a run: the data set's twelve, or twelve with three of its custom-field
// views swapped for views on calculated fields that read other tables (follow-ups, deals through
// contacts, stage events), so that those writes have views to recount.
const char* const kSwappedOut[] = {"Gold tier", "Renewing this month", "Newsletter"};
const struct {
  FieldsEntity entity;
  const char* name;
  const char* filters;
} kSwappedIn[] = {
    {FieldsEntity::Contact, "Open follow-ups", R"([{"field":"open_followups","op":"gt","value":0}])"},
    {FieldsEntity::Company, "Open pipeline", R"([{"field":"open_deal_value","op":"gt","value":1000000}])"},
    {FieldsEntity::Deal, "Stuck", R"([{"field":"days_in_stage","op":"gt","value":30}])"},
};

void PinViews(DB& db, bool computed) {
  Must(db.Tx([&](Q& q) -> Status {
    for (const char* name : kSwappedOut)
      QV_TRY(q.Exec("UPDATE views SET pinned = ?2 WHERE name = ?1", name, !computed));
    for (const auto& in : kSwappedIn) {
      auto id = QV_TRY(QueryList<int64_t>(
          q, "SELECT id FROM views WHERE name = ?1", [](const Row& r) -> Result<int64_t> { return r.Int(0); },
          std::string_view(in.name)));
      if (id.empty()) {
        View v;
        v.Entity = in.entity;
        v.Name = in.name;
        v.Filters = in.filters;
        QV_TRY(ViewsSave(q, v));
      }
      QV_TRY(q.Exec("UPDATE views SET pinned = ?2 WHERE name = ?1", in.name, computed));
    }
    return {};
  }),
       "pin");
}

// Second arg: the data set (10k contacts, or L); third: the views (PinViews); fourth: 1 for the
// counter as it runs (ViewsTallyUpdate: the records of each view kept, a write to a few rows of a
// table the view reads read again by the records those rows name), 2 the same for a write that
// comes more than kViewsClockSlack after the previous count (the views that read the time are
// then counted in full), 0 for every stale view counted in full (ViewsCountsUpdate).
void BM_ViewCountsAfterWrite(benchmark::State& state) {
  DB& db = *bench::DatasetGet(state.range(1)).db;
  PinViews(db, state.range(2) != 0);
  const bool keep = state.range(3) != 0, late = state.range(3) == 2;
  const Write& write = kWrites[state.range(0)];
  state.SetLabel(std::string(write.label) + (keep ? (late ? ", a minute after" : "") : ", counted in full"));
  ViewsTally tally;
  Must(db.Read([&](Q& q) { return ViewsTallyUpdate(q, tally, ViewsStale{.All = true}); }), "counts");
  TableWriteCounts seen = db.TableWrites();
  int64_t i = 0;
  size_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Must(db.Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec(write.sql, ++i));
      return {};
    }),
         "write");
    if (late) {
      // Still the same day: only the slack has passed.
      const int64_t before = int64_t(std::time(nullptr)) - kViewsClockSlack - 1;
      for (auto& [view, at] : tally.FullAt) at = std::min(at, before);
    }
    state.ResumeTiming();
    TableWriteCounts now = db.TableWrites();
    ViewsStale stale = ViewsStaleBetween(db, seen, now);
    if (keep) {
      Must(db.Read([&](Q& q) { return ViewsTallyUpdate(q, tally, stale); }), "count");
    } else {
      tally.Counts = MustV(ReadV(db, [&](Q& q) { return ViewsCountsUpdate(q, tally.Counts, stale); }), "count");
    }
    seen = std::move(now);
    benchmark::DoNotOptimize(tally);
    read = stale.Tables.size();
  }
  state.counters["views"] = double(tally.Counts.size());
  state.counters["tables_changed"] = double(read);
}
BENCHMARK(BM_ViewCountsAfterWrite)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kWriteCount - 1, 1), {10000, bench::kSizeL}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Each pinned view's full count alone at L (second arg: the views, PinViews), to show which
// views a write's recount spends its time on.
void BM_ViewCountPinnedL(benchmark::State& state) {
  DB& db = *bench::DatasetGet(bench::kSizeL).db;
  PinViews(db, state.range(1) != 0);
  std::vector<View> pinned;
  Must(db.Read([&](Q& q) -> Status {
    for (View& v : QV_TRY(ViewsList(q))) {
      if (v.Pinned) pinned.push_back(std::move(v));
    }
    return {};
  }),
       "list");
  if (size_t(state.range(0)) >= pinned.size()) {
    state.SkipWithError("no such view");
    return;
  }
  const View& v = pinned[size_t(state.range(0))];
  state.SetLabel(std::string(AsStr(v.Entity)) + ": " + v.Name);
  const std::vector<QuerySpec> specs{ViewSpec(v)};
  std::optional<int64_t> n;
  for (auto _ : state) n = MustV(ReadV(db, [&](Q& q) { return QueryCounts(q, v.Entity, specs); }), "count").at(0);
  state.counters["matches"] = double(n.value_or(-1));
}
BENCHMARK(BM_ViewCountPinnedL)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Floor: raw SQLite running the count statements of the pinned views that read a table the
// write changed, prepared once, after reading the list of views.
void BM_ViewCountsAfterWriteFloor(benchmark::State& state) {
  const bench::Dataset& set = bench::DatasetGet(state.range(1));
  PinViews(*set.db, state.range(2) != 0);
  std::vector<Count> counts;
  {
    ViewsStale stale = ViewsStaleAfter(TablesOf(*set.db, state.range(0)));
    Must(set.db->Read([&](Q& q) -> Status {
      for (const View& v : QV_TRY(ViewsList(q))) {
        if (!v.Pinned || !stale.Touches(QV_TRY(ViewTables(q, v)))) continue;
        Count c;
        std::string where = std::string(Alias(v.Entity)) + ".deleted_at IS NULL";
        for (const std::string& w : QV_TRY(QueryWhereSql(q, v.Entity, c.args, ViewSpec(v)))) where += " AND " + w;
        const char* from = v.Entity == FieldsEntity::Deal      ? "FROM deals d JOIN stages s ON s.id = d.stage_id"
                           : v.Entity == FieldsEntity::Company ? "FROM companies co"
                                                               : "FROM contacts c";
        c.sql = std::string("SELECT count(*) ") + from + " WHERE " + where;
        counts.push_back(std::move(c));
      }
      return {};
    }),
         "compile");
  }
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
    ->ArgsProduct({benchmark::CreateDenseRange(0, kWriteCount - 1, 1), {10000, bench::kSizeL}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// ---- one view on each built-in calculated field, at L ------------------------------------

// The view, and the same count written by hand as one would without the query compiler: a
// grouped pass over the other table where that is the natural form.
struct Computed {
  FieldsEntity entity;
  const char* label;
  const char* filters;
  const char* floor;
};
const Computed kComputed[] = {
    {FieldsEntity::Contact, "days_since_last_contact", R"([{"field":"days_since_last_contact","op":"gt","value":30}])",
     "SELECT count(*) FROM contacts WHERE deleted_at IS NULL AND (unixepoch() - last_contacted_at) / 86400 > 30"},
    {FieldsEntity::Contact, "open_followups", R"([{"field":"open_followups","op":"gt","value":0}])",
     "SELECT count(*) FROM contacts WHERE deleted_at IS NULL AND id IN "
     "(SELECT contact_id FROM followups WHERE done_at IS NULL AND deleted_at IS NULL)"},
    {FieldsEntity::Company, "open_deal_value", R"([{"field":"open_deal_value","op":"gt","value":1000000}])",
     "WITH open(company_id, cents) AS ("
     " SELECT x.company_id, x.value_cents FROM deals x JOIN stages s ON s.id = x.stage_id"
     " WHERE x.deleted_at IS NULL AND s.kind = 'open' AND x.currency = 'USD' AND x.company_id IS NOT NULL"
     " UNION ALL"
     " SELECT y.company_id, x.value_cents FROM deals x JOIN stages s ON s.id = x.stage_id"
     " JOIN contacts y ON y.id = x.contact_id"
     " WHERE x.deleted_at IS NULL AND s.kind = 'open' AND x.currency = 'USD' AND y.deleted_at IS NULL"
     " AND y.company_id IS NOT NULL AND (x.company_id IS NULL OR x.company_id <> y.company_id))"
     "SELECT count(*) FROM (SELECT company_id FROM open GROUP BY company_id HAVING sum(cents) > 1000000) g"
     " JOIN companies co ON co.id = g.company_id WHERE co.deleted_at IS NULL"},
    {FieldsEntity::Deal, "age_days", R"([{"field":"age_days","op":"gt","value":90}])",
     "SELECT count(*) FROM deals WHERE deleted_at IS NULL AND (unixepoch() - created_at) / 86400 > 90"},
    {FieldsEntity::Deal, "days_in_stage", R"([{"field":"days_in_stage","op":"gt","value":30}])",
     "SELECT count(*) FROM deals d LEFT JOIN (SELECT deal_id, to_stage_id, max(at) AS at FROM deal_stage_events"
     " GROUP BY deal_id, to_stage_id) e ON e.deal_id = d.id AND e.to_stage_id = d.stage_id"
     " WHERE d.deleted_at IS NULL AND (unixepoch() - coalesce(e.at, d.created_at)) / 86400 > 30"},
    {FieldsEntity::Deal, "weighted_value", R"([{"field":"weighted_value","op":"gt","value":500000}])",
     "SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL"
     " AND (d.value_cents * coalesce(d.probability_override, s.probability) + 50) / 100 > 500000"},
    {FieldsEntity::Deal, "days_since_activity", R"([{"field":"days_since_activity","op":"gt","value":14}])",
     "SELECT count(*) FROM deals d LEFT JOIN (SELECT deal_id, max(created_at) AS at FROM activities"
     " WHERE deal_id IS NOT NULL GROUP BY deal_id) a ON a.deal_id = d.id"
     " WHERE d.deleted_at IS NULL AND (unixepoch() - coalesce(a.at, d.created_at)) / 86400 > 14"},
};

// Arg: the field (kComputed). What the count worker runs for one such view.
void BM_ViewCountComputed(benchmark::State& state) {
  DB& db = *bench::DatasetGet(bench::kSizeL).db;
  const Computed& c = kComputed[state.range(0)];
  state.SetLabel(c.label);
  View v;
  v.Entity = c.entity;
  v.Filters = c.filters;
  const std::vector<QuerySpec> specs{ViewSpec(v)};
  std::optional<int64_t> n;
  for (auto _ : state) {
    n = MustV(ReadV(db, [&](Q& q) { return QueryCounts(q, c.entity, specs); }), "count").at(0);
    if (!n) state.SkipWithError("the count failed or ran past its limit");
  }
  state.counters["matches"] = double(n.value_or(-1));
}
BENCHMARK(BM_ViewCountComputed)->DenseRange(0, int64_t(std::size(kComputed)) - 1)->Unit(benchmark::kMillisecond);

void BM_ViewCountComputedFloor(benchmark::State& state) {
  const bench::Dataset& set = bench::DatasetGet(bench::kSizeL);
  const Computed& c = kComputed[state.range(0)];
  state.SetLabel(c.label);
  bench::RawDB raw(set.path.string(), SQLITE_OPEN_READONLY, "PRAGMA cache_size = -4000; PRAGMA temp_store = MEMORY;");
  sqlite3_stmt* st = raw.Prepare(c.floor);
  int64_t n = 0;
  for (auto _ : state) {
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["matches"] = double(n);
}
BENCHMARK(BM_ViewCountComputedFloor)->DenseRange(0, int64_t(std::size(kComputed)) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
