// Reports at scale: 100k deals over 10 pipelines (20k of them recurring), 50k contacts with 3
// tags each, 3 stage events per deal, 1M activities over two years and 50k follow-ups. Each report kind beside its
// floor: the raw aggregate SQL of the same grouping, stepped to the end on the same reader connection.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "apperr/error.h"
#include "db/reportframe.h"
#include "db/reports.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;

// Times each report through ReportsRun and sets it beside plain SQL that reads and groups similar
// rows. Two data sets are used: F builds a scratch database from the kFill script for the named
// reports, KPIs and snapshot, while the BM_L pair works on the shared large data set and also
// records the latency of single iterations. Run and Floor are the common loops that most of the
// small benchmark functions call, and both stop at the first error. A floor is a cost baseline, so
// its row count need not equal the report's.
constexpr int64_t kDeals = 100'000, kContacts = 50'000, kPipelines = 10, kTags = 60, kActivities = 1'000'000;

// Each pipeline p (1..10) has stages 10p+0..10p+3 open, 10p+4 won, 10p+5 lost.
constexpr const char* kFill = R"(
DELETE FROM deals; DELETE FROM stages; DELETE FROM pipelines;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1)
INSERT INTO pipelines (id, name, position, is_default) SELECT i, 'Pipeline ' || i, i, i = 1 FROM k;
WITH RECURSIVE s(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM s WHERE j < 5)
INSERT INTO stages (id, name, position, kind, pipeline_id, probability)
  SELECT 10 * p.id + j, 'Stage ' || j, j, CASE j WHEN 4 THEN 'won' WHEN 5 THEN 'lost' ELSE 'open' END, p.id, j * 25
  FROM pipelines p, s;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2)
INSERT INTO contacts (id, name, source)
  SELECT i, 'Contact ' || i, CASE i % 9 WHEN 0 THEN NULL WHEN 1 THEN 'Referral' WHEN 2 THEN 'referral'
    WHEN 3 THEN 'Website' WHEN 4 THEN 'Event' WHEN 5 THEN 'Cold outreach' WHEN 6 THEN 'Import'
    WHEN 7 THEN 'Partner' ELSE 'Other' END FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?3)
INSERT INTO tags (id, name) SELECT i, 'tag ' || i FROM k;
INSERT INTO contact_tags (contact_id, tag_id)
  SELECT c.id, 1 + (c.id * 7 + n.j * 13) % ?3 FROM contacts c, (SELECT 0 AS j UNION ALL SELECT 1 UNION ALL SELECT 2) n;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?4)
INSERT INTO deals (id, contact_id, stage_id, title, value_cents, currency, position, created_at, closed_at,
                   expected_close_at, probability_override)
  SELECT i, CASE WHEN i % 20 = 0 THEN NULL ELSE 1 + i % ?2 END, 10 * (1 + i % ?1) + (i / 10) % 6, 'Deal ' || i,
    (i * 7919) % 5000000, CASE i % 3 WHEN 0 THEN 'USD' WHEN 1 THEN 'EUR' ELSE 'GBP' END, i,
    unixepoch() - 86400 * 720 + (i * 613) % (86400 * 700),
    CASE WHEN (i / 10) % 6 >= 4 THEN unixepoch() - 86400 * 700 + (i * 911) % (86400 * 700) END,
    CASE WHEN i % 4 <> 0 THEN unixepoch() + (i * 37) % (86400 * 365) END,
    CASE WHEN i % 5 = 0 THEN i % 120 END
  FROM k;
INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at)
  SELECT d.id, NULL, 10 * (d.stage_id / 10) + n.j, d.created_at + n.j * 86400
  FROM deals d, (SELECT 0 AS j UNION ALL SELECT 1 UNION ALL SELECT 2) n;
UPDATE deals SET lost_reason_id = CASE WHEN id % 7 = 0 THEN NULL ELSE 1 + id % 6 END WHERE (id / 10) % 6 = 5;
UPDATE deals SET kind = 'recurring', billing_interval = CASE WHEN id % 2 THEN 'month' ELSE 'year' END,
    ends_at = CASE WHEN id % 7 = 0 THEN coalesce(closed_at, created_at) + 86400 * 200 END
  WHERE (id / 10) % 6 = 4 OR id % 30 = 7;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?5)
INSERT INTO activities (contact_id, kind, created_at, uid)
  SELECT CASE WHEN i % 10 = 0 THEN NULL ELSE 1 + i % ?2 END,
    CASE i % 6 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' WHEN 3 THEN 'meeting'
      WHEN 4 THEN 'stage_change' ELSE 'followup_done' END,
    unixepoch() - (i * 7919) % (86400 * 730), 'bench-' || i FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 50000)
INSERT INTO followups (contact_id, due_at, done_at, uid)
  SELECT 1 + i % ?2, unixepoch() - 86400 * 180 + (i * 613) % (86400 * 365),
    CASE WHEN i % 3 = 0 THEN unixepoch() END, 'bench-' || i FROM k;
WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < 11)
INSERT INTO forecast_snapshots (month, currency, weighted_cents)
  SELECT strftime('%Y-%m', 'now', 'localtime', 'start of month', '-' || i || ' months'), c.cur, 1000000 * (i + 1)
  FROM m, (SELECT 'USD' AS cur UNION ALL SELECT 'EUR') c;
ANALYZE;
)";

// The fill gives deal i pipeline 1 + i % 10 and stage offset (i / 10) % 6, so any 60 consecutive
// ids hit each of the 60 stages once. Deal 47 lands in pipeline 8 at offset 4: stage 84, won,
// closed, in GBP, billed monthly, and tied to contact 48, whose source is Website.
struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("reports") {
    // The sizes are written into the text: a statement list binds its arguments one statement
    // after another, and these are constants of the benchmark.
    std::string fill = kFill;
    // The three tags of a contact are offset by 0, 13 and 26 modulo 60, so they always differ;
    // contact 1 gets tags 8, 21 and 34. A much smaller tag count could make them collide.
    const std::pair<const char*, int64_t> sizes[] = {
        {"?1", kPipelines}, {"?2", kContacts}, {"?3", kTags}, {"?4", kDeals}, {"?5", kActivities}};
    for (const auto& [p, v] : sizes) {
      // Each placeholder is two characters long and its replacement holds only digits, so the
      // search ends once none is left. A placeholder such as ?10 would be taken for ?1 followed by
      // a zero.
      for (size_t at; (at = fill.find(p)) != std::string::npos;) fill.replace(at, 2, std::to_string(v));
    }
    // The whole script runs in one transaction, so either the full data set is there or nothing of
    // it.
    bench::Must(db->Tx([&](db::Q& q) -> Status {
      QV_TRY(q.Exec(fill));
      return {};
    }),
                "fill");
  }
};

// Filled on the first call and shared by the benchmarks that use it. The BM_L pair does not call
// it, so running those alone skips this fill.
Fixture& F() {
  static Fixture f;
  return f;
}

// A config with only the grouping set; the other settings keep their defaults.
db::ReportConfig Group(const char* g) {
  db::ReportConfig c;
  c.GroupBy = g;
  return c;
}

// Times one report kind with one config. Each iteration includes taking a reader, running the SQL
// and building the result frame.
void Run(benchmark::State& state, const char* kind, const db::ReportConfig& cfg) {
  // Taken before the loop so that a first call's fill is not timed.
  Fixture& f = F();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = db::ReadV(*f.db, [&](db::Q& q) { return db::ReportsRun(q, kind, cfg); });
    if (!r) {
      // After marking the run as failed the function returns at once, so no counter is published
      // for it.
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    rows = r->Rows.size();
    // Keeps the frame from being optimised away, as only its row count is used.
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = double(rows);
}

// Steps a raw aggregate to its end on a reader of the same handle.
void Floor(benchmark::State& state, const char* sql) {
  Fixture& f = F();
  int64_t n = 0;
  for (auto _ : state) {
    auto st = f.db->Read([&](db::Q& q) -> Status {
      auto rows = QV_TRY(q.Query(sql));
      // Reset for each pass, so the counter shows the rows of one run and not the sum over all
      // iterations.
      n = 0;
      while (rows.Next()) ++n;
      // The loop ends both at the last row and on a failure; this tells the two apart and passes a
      // failure on to the check below.
      return rows.Error();
    });
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
  state.counters["rows"] = double(n);
}

// Pasted between string literals, so its leading and trailing spaces are needed to keep the words
// apart. It supplies the aliases d and s, and callers continue it with AND.
#define LIVE " FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL "

void BM_Pipeline(benchmark::State& s) { Run(s, "pipeline", {}); }
// The weighted sum takes the deal's own probability before the stage's, limits it to 0..100 and
// rounds half a cent up: deal 5 has an override of 5 and 39,595 cents, so (197,975 + 50) / 100
// gives 1980. In this data a stage fixes the id modulo 60 and with it the currency, so the 40 open
// stages give 40 rows.
void BM_PipelineFloor(benchmark::State& s) {
  Floor(s,
        "SELECT d.stage_id, d.currency, sum(d.value_cents), "
        "sum((max(0, min(100, coalesce(d.probability_override, s.probability))) * d.value_cents + 50) / 100), "
        "count(*)" LIVE "AND s.kind = 'open' GROUP BY d.stage_id, d.currency");
}
void BM_PipelineByMonth(benchmark::State& s) { Run(s, "pipeline", Group("month")); }
// Every fourth deal has no expected close date; its month is NULL, and those deals form groups of
// their own, one per currency.
void BM_PipelineByMonthFloor(benchmark::State& s) {
  Floor(s,
        "SELECT strftime('%Y-%m', d.expected_close_at, 'unixepoch', 'localtime') m, d.currency, "
        "sum(d.value_cents), count(*)" LIVE "AND s.kind = 'open' GROUP BY m, d.currency");
}
void BM_Forecast(benchmark::State& s) { Run(s, "forecast", {}); }
// Looks at won deals closed within the last 15,552,000 seconds, which is 180 days, by local
// calendar month.
void BM_ForecastFloor(benchmark::State& s) {
  Floor(s, "SELECT strftime('%Y-%m', d.closed_at, 'unixepoch', 'localtime') m, d.currency, sum(d.value_cents)" LIVE
           "AND s.kind = 'won' AND d.closed_at >= unixepoch() - 15552000 GROUP BY m, d.currency");
}
void BM_WinRateByMonth(benchmark::State& s) { Run(s, "win_rate", {}); }
// Won and lost are separate rows for each month, so a month with both takes two rows, from which a
// rate could be computed.
void BM_WinRateByMonthFloor(benchmark::State& s) {
  Floor(s, "SELECT strftime('%Y-%m', d.closed_at, 'unixepoch', 'localtime') m, s.kind, count(*)" LIVE
           "AND s.kind IN ('won', 'lost') AND d.closed_at IS NOT NULL GROUP BY m, s.kind");
}
void BM_WinRateBySource(benchmark::State& s) { Run(s, "win_rate", Group("source")); }
// The left join keeps deals without a contact, which share the empty key with contacts that have
// no source. Lowering merges "Referral" and "referral", which the fill writes as two spellings.
void BM_WinRateBySourceFloor(benchmark::State& s) {
  Floor(s,
        "SELECT lower(coalesce(c.source, '')) k, s.kind, count(*) FROM deals d JOIN stages s ON s.id = d.stage_id "
        "LEFT JOIN contacts c ON c.id = d.contact_id WHERE d.deleted_at IS NULL AND s.kind IN ('won', 'lost') "
        "AND d.closed_at IS NOT NULL GROUP BY k, s.kind");
}
void BM_WinRateByTag(benchmark::State& s) { Run(s, "win_rate", Group("tag")); }
// A deal is counted once under each of its contact's three tags, so the counts add up to more than
// the number of deals. The inner join drops every twentieth deal, which has no contact.
void BM_WinRateByTagFloor(benchmark::State& s) {
  Floor(s,
        "SELECT ct.tag_id, s.kind, count(*) FROM deals d JOIN stages s ON s.id = d.stage_id "
        "JOIN contact_tags ct ON ct.contact_id = d.contact_id WHERE d.deleted_at IS NULL "
        "AND s.kind IN ('won', 'lost') AND d.closed_at IS NOT NULL GROUP BY ct.tag_id, s.kind");
}
void BM_SalesCycle(benchmark::State& s) { Run(s, "sales_cycle", {}); }
void BM_SalesCycleFloor(benchmark::State& s) {
  Floor(s,
        "SELECT lower(coalesce(c.source, '')) k, count(*), avg(max(0, d.closed_at - d.created_at) / 86400.0) "
        "FROM deals d JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts c ON c.id = d.contact_id "
        "WHERE d.deleted_at IS NULL AND s.kind = 'won' AND d.closed_at IS NOT NULL GROUP BY k");
}
void BM_StageConversion(benchmark::State& s) { Run(s, "stage_conversion", {}); }
// Covers pipeline 1, which the fill marks as the default. Its 10,000 deals each have events into
// stages 10, 11 and 12, so the result is three rows of 10,000. DISTINCT would keep a deal that
// entered a stage twice from counting twice.
void BM_StageConversionFloor(benchmark::State& s) {
  Floor(s,
        "SELECT e.to_stage_id, count(DISTINCT e.deal_id) FROM deals d JOIN stages s ON s.id = d.stage_id "
        "JOIN deal_stage_events e ON e.deal_id = d.id WHERE d.deleted_at IS NULL AND s.pipeline_id = 1 "
        "GROUP BY e.to_stage_id");
}

void BM_LostReasons(benchmark::State& s) { Run(s, "lost_reasons", {}); }
// Deals with no reason form a NULL group. Reasons 1 to 6 follow the id modulo 6, which also fixes
// the currency, so they give six rows, and the NULL group adds one per currency: nine in all.
void BM_LostReasonsFloor(benchmark::State& s) {
  Floor(s, "SELECT d.lost_reason_id, d.currency, count(*), sum(d.value_cents)" LIVE
           "AND s.kind = 'lost' AND d.closed_at IS NOT NULL GROUP BY d.lost_reason_id, d.currency");
}
void BM_LostReasonsByMonth(benchmark::State& s) { Run(s, "lost_reasons", Group("month")); }
// Groups by the local month of closing and leaves the reason out, so this measures the cost of the
// month grouping.
void BM_LostReasonsByMonthFloor(benchmark::State& s) {
  Floor(s,
        "SELECT strftime('%Y-%m', d.closed_at, 'unixepoch', 'localtime') m, d.currency, count(*), "
        "sum(d.value_cents)" LIVE "AND s.kind = 'lost' AND d.closed_at IS NOT NULL GROUP BY m, d.currency");
}
void BM_RevenueBySource(benchmark::State& s) { Run(s, "revenue_by_source", {}); }
// The same source key as the win rate floor, but restricted to won deals and split by currency,
// because amounts in different currencies cannot be added.
void BM_RevenueBySourceFloor(benchmark::State& s) {
  Floor(s,
        "SELECT lower(coalesce(c.source, '')) k, d.currency, count(*), sum(d.value_cents) FROM deals d "
        "JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts c ON c.id = d.contact_id "
        "WHERE d.deleted_at IS NULL AND s.kind = 'won' AND d.closed_at IS NOT NULL GROUP BY k, d.currency");
}
void BM_Activity(benchmark::State& s) { Run(s, "activity", {}); }
// Going back 6 days and then forward to weekday 1 gives the Monday of the same week: a Sunday goes
// straight to its Monday, and a Monday goes to the Tuesday before and returns to itself. Stage
// changes and completed follow-ups are filtered out.
void BM_ActivityFloor(benchmark::State& s) {
  Floor(s,
        "SELECT strftime('%Y-%m-%d', created_at, 'unixepoch', 'localtime', '-6 days', 'weekday 1') w, kind, "
        "count(*) FROM activities WHERE created_at BETWEEN unixepoch() - 7257600 AND unixepoch() "
        "AND kind IN ('call', 'email', 'meeting', 'note') GROUP BY w, kind");
}

// The monthly amount of every live won recurring deal, summed per currency.
#define MRR_FLOOR                                                                               \
  "SELECT d.currency, sum(CASE WHEN d.billing_interval = 'year' THEN (d.value_cents + 6) / 12 " \
  "ELSE d.value_cents END), count(*) FROM deals d JOIN stages s ON s.id = d.stage_id "          \
  "WHERE d.kind = 'recurring' AND d.deleted_at IS NULL AND s.kind = 'won' GROUP BY d.currency"
void BM_Mrr(benchmark::State& s) { Run(s, "mrr", {}); }
// A yearly amount is divided by 12 with rounding to the nearest cent, so 1002 becomes (1002 + 6) /
// 12 = 84. The fill also makes some open deals recurring; the stage condition leaves them out.
void BM_MrrFloor(benchmark::State& s) { Floor(s, MRR_FLOOR); }

// The metric comes from BENCHMARK_CAPTURE, which lets one function serve every KPI registered
// below.
void BM_Kpi(benchmark::State& s, const char* metric) {
  db::ReportConfig c;
  c.Metric = metric;
  Run(s, "kpi", c);
}
void BM_KpiFloor(benchmark::State& s, const char* sql) { Floor(s, sql); }

// Ends inside the WHERE clause on purpose, so a caller can add further AND conditions before its
// GROUP BY. The argument has to be a string literal, since it is joined by pasting.
#define OPEN_SUM(expr) "SELECT d.currency, sum(" expr "), count(*)" LIVE "AND s.kind = 'open' "
// The same clamped and rounded probability formula as in BM_PipelineFloor and BM_SnapshotFloor; a
// change to one should be made in all three.
#define WEIGHTED "(max(0, min(100, coalesce(d.probability_override, s.probability))) * d.value_cents + 50) / 100"
// The second argument becomes part of the name, as in BM_Kpi/open_pipeline, and the floor uses the
// same suffix so one filter selects both.
BENCHMARK_CAPTURE(BM_Kpi, open_pipeline, "open_pipeline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, open_pipeline, OPEN_SUM("d.value_cents") "GROUP BY d.currency")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, weighted_forecast, "weighted_forecast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, weighted_forecast, OPEN_SUM(WEIGHTED) "GROUP BY d.currency")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, closing_30, "closing_30")->Unit(benchmark::kMillisecond);
// The window starts at local midnight today and ends before midnight 31 days later, so it holds
// today and the 30 days after it. The closing 'utc' turns local midnight back into the Unix time
// that the column stores.
BENCHMARK_CAPTURE(BM_KpiFloor, closing_30,
                  OPEN_SUM("d.value_cents") "AND d.expected_close_at >= unixepoch('now', 'localtime', 'start of day', "
                                            "'utc') AND d.expected_close_at < unixepoch('now', 'localtime', "
                                            "'start of day', '+31 days', 'utc') GROUP BY d.currency")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, mrr, "mrr")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, mrr, MRR_FLOOR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, arr, "arr")->Unit(benchmark::kMillisecond);
// The recurring revenue KPIs from mrr to churned_mrr share this one pass over won recurring deals.
// It shows the cost of reading those rows, not the figure each metric reports.
BENCHMARK_CAPTURE(BM_KpiFloor, arr, MRR_FLOOR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, retainers, "retainers")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, retainers, MRR_FLOOR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, new_mrr, "new_mrr")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, new_mrr, MRR_FLOOR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, churned_mrr, "churned_mrr")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KpiFloor, churned_mrr, MRR_FLOOR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, win_rate_quarter, "win_rate_quarter")->Unit(benchmark::kMillisecond);
// Finds the first day of the quarter by stepping back (month - 1) % 3 months from the first of
// this month: in May that is 4 % 3 = 1, so April, and in January it is 0, so the month itself.
BENCHMARK_CAPTURE(BM_KpiFloor, win_rate_quarter,
                  "SELECT s.kind, count(*)" LIVE
                  "AND s.kind IN ('won', 'lost') AND d.closed_at BETWEEN "
                  "unixepoch('now', 'localtime', 'start of month', '-' || ((CAST(strftime('%m', 'now', 'localtime') "
                  "AS INTEGER) - 1) % 3) || ' months', 'utc') AND unixepoch() GROUP BY s.kind")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Kpi, overdue_followups, "overdue_followups")->Unit(benchmark::kMillisecond);
// The fill completes every third follow-up and spreads due dates from 180 days ago to 185 days
// ahead, so both conditions on done_at and due_at remove rows.
BENCHMARK_CAPTURE(
    BM_KpiFloor, overdue_followups,
    "SELECT count(*) FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND due_at < unixepoch()")
    ->Unit(benchmark::kMillisecond);

// The start-up snapshot with this month's rows removed first (outside the timing).
void BM_Snapshot(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    // The delete needs a transaction of its own, which would otherwise be counted as part of the
    // snapshot.
    state.PauseTiming();
    // The fill already writes a row set for the current month, and so does each iteration, so
    // without this delete the check below could find that nothing was written.
    bench::Must(f.db->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec("DELETE FROM forecast_snapshots WHERE month = strftime('%Y-%m', 'now', 'localtime')"));
      return {};
    }),
                "reset");
    state.ResumeTiming();
    auto wrote = db::TxV(*f.db, [](db::Q& q) { return db::ReportsSnapshotIfNeeded(q); });
    // Two outcomes are refused: a failed transaction, and one that succeeded but reported that no
    // snapshot was needed, which would time an almost empty call.
    if (!wrote || !*wrote) {
      state.SkipWithError("no snapshot written");
      return;
    }
  }
}
// Covers the reading half of a snapshot, the weighted sum of open deals per currency, and writes
// nothing.
void BM_SnapshotFloor(benchmark::State& s) {
  Floor(s,
        "SELECT d.currency, "
        "sum((max(0, min(100, coalesce(d.probability_override, s.probability))) * d.value_cents + 50) / 100)" LIVE
        "AND s.kind = 'open' GROUP BY d.currency");
}

// ---- every kind and KPI on the "L" data set ---------------------------------------------
// Each beside the floor of one pass over the rows it reads: every live deal with its stage, or
// the open deals walked stage by stage where only open deals count, or the window's activities.

struct LCase {
  // Shown as the benchmark's label, because the benchmark's own name carries just the index.
  const char* name;
  const char* kind;
  // Null leaves the report's default grouping in place.
  const char* group;
  // Set for the kpi rows and null for the others.
  const char* metric;
};
// The position in this table is the benchmark's argument, so inserting a row in the middle
// renumbers those after it; compare results across such a change by label.
const LCase kLCases[] = {
    {"pipeline", "pipeline", nullptr, nullptr},
    {"pipeline_by_month", "pipeline", "month", nullptr},
    {"pipeline_summary", "pipeline", "stage", nullptr},
    {"forecast", "forecast", nullptr, nullptr},
    {"win_rate", "win_rate", nullptr, nullptr},
    {"win_rate_by_source", "win_rate", "source", nullptr},
    {"win_rate_by_tag", "win_rate", "tag", nullptr},
    {"sales_cycle", "sales_cycle", nullptr, nullptr},
    {"stage_conversion", "stage_conversion", nullptr, nullptr},
    {"lost_reasons", "lost_reasons", nullptr, nullptr},
    {"lost_reasons_by_month", "lost_reasons", "month", nullptr},
    {"revenue_by_source", "revenue_by_source", nullptr, nullptr},
    {"activity", "activity", nullptr, nullptr},
    {"mrr", "mrr", nullptr, nullptr},
    {"kpi_open_pipeline", "kpi", nullptr, "open_pipeline"},
    {"kpi_weighted_forecast", "kpi", nullptr, "weighted_forecast"},
    {"kpi_closing_30", "kpi", nullptr, "closing_30"},
    {"kpi_mrr", "kpi", nullptr, "mrr"},
    {"kpi_arr", "kpi", nullptr, "arr"},
    {"kpi_retainers", "kpi", nullptr, "retainers"},
    {"kpi_new_mrr", "kpi", nullptr, "new_mrr"},
    {"kpi_churned_mrr", "kpi", nullptr, "churned_mrr"},
    {"kpi_win_rate_quarter", "kpi", nullptr, "win_rate_quarter"},
    {"kpi_overdue_followups", "kpi", nullptr, "overdue_followups"},
};

void BM_L(benchmark::State& state) {
  const LCase& c = kLCases[state.range(0)];
  // Fetched before the loop, so opening or building the data set is not timed.
  db::DB& d = *bench::DatasetGet(bench::kSizeL).db;
  db::ReportConfig cfg;
  // A null entry is skipped and not assigned, which keeps the config's default.
  if (c.group) cfg.GroupBy = c.group;
  if (c.metric) cfg.Metric = c.metric;
  bench::Latencies lat;
  size_t rows = 0;
  for (auto _ : state) {
    lat.Start();
    auto r = db::ReadV(d, [&](db::Q& q) { return db::ReportsRun(q, c.kind, cfg); });
    // Stopped before the result is checked, so the recorded latency covers the report and nothing
    // else.
    lat.Stop();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    rows = r->Rows.size();
  }
  lat.Report(state);
  state.counters["rows"] = double(rows);
  state.SetLabel(c.name);
}
// DenseRange includes both ends, hence the minus one: 24 table rows give arguments 0 to 23.
BENCHMARK(BM_L)->DenseRange(0, std::size(kLCases) - 1)->Unit(benchmark::kMillisecond);

// 0: every live deal with its stage's kind, read to the end (one scan of the deals table);
// 1: the open deals, walked from the open stages through the stage index;
// 2: the activities of the default 84-day window.
const char* const kLFloors[] = {
    "SELECT d.id, d.stage_id, s.kind, d.value_cents, d.currency, d.created_at, d.closed_at, d.expected_close_at "
    "FROM deals d NOT INDEXED JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL",
    "SELECT d.id, d.value_cents, d.currency, s.probability FROM stages s JOIN deals d ON d.stage_id = s.id "
    "WHERE s.kind = 'open' AND d.deleted_at IS NULL",
    "SELECT kind, created_at FROM activities WHERE created_at BETWEEN unixepoch() - 7257600 AND unixepoch()",
};
void BM_LFloor(benchmark::State& state) {
  db::DB& d = *bench::DatasetGet(bench::kSizeL).db;
  const char* sql = kLFloors[state.range(0)];
  bench::Latencies lat;
  int64_t n = 0;
  // The whole benchmark loop runs inside one read with one prepared statement, so taking the
  // reader and preparing are left out of the floor, whereas BM_L pays for its read in each
  // iteration.
  auto st = d.Read([&](db::Q& q) -> Status {
    sqlite3_stmt* s = nullptr;
    // A failed prepare returns before the loop has started; the error then reaches the check after
    // the read, which marks the benchmark as failed.
    if (sqlite3_prepare_v2(q.Raw(), sql, -1, &s, nullptr) != SQLITE_OK) return Fail(apperr::Internal("prepare"));
    for (auto _ : state) {
      lat.Start();
      n = 0;
      while (sqlite3_step(s) == SQLITE_ROW) ++n;
      // Included in the measured span because it ends the pass and makes the statement ready to
      // start again from the first row.
      sqlite3_reset(s);
      lat.Stop();
    }
    // Done while the reader is still held, since the statement belongs to that reader's
    // connection.
    sqlite3_finalize(s);
    return {};
  });
  if (!st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  lat.Report(state);
  state.counters["rows"] = double(n);
}
// The upper end has to match the last index of kLFloors.
BENCHMARK(BM_LFloor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

// Each report is registered directly before its floor, and benchmarks run in registration order,
// so the two appear next to each other in the output. The functions sit in the unnamed namespace
// above but remain visible here in the same source file.
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineByMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineByMonthFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forecast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForecastFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateByMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateByMonthFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateBySource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateBySourceFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateByTag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WinRateByTagFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalesCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SalesCycleFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageConversionFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LostReasons)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LostReasonsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LostReasonsByMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LostReasonsByMonthFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevenueBySource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevenueBySourceFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mrr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MrrFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotFloor)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
