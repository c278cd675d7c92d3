// The kpi report: one headline number for a dashboard tile.
#include <algorithm>

#include "apperr/error.h"
#include "db/reportframe.h"

namespace qv::db {

Result<std::vector<ReportRow>> ReportsKpi(Q& q, const ReportConfig& cfg) { return ReportsKpiAt(q, cfg, q.Now()); }

// Three branches fill row and reach the last return. The win rate and recurring metrics build
// their own ReportRow, since their values are not plain integer sums.
Result<std::vector<ReportRow>> ReportsKpiAt(Q& q, const ReportConfig& cfg, int64_t now) {
  // Absent means open_pipeline; an empty name is a name like any other.
  const std::string metric = cfg.Metric.value_or("open_pipeline");
  // Keep kKpiMetrics and the branches in step: a listed name without a branch ends in the last
  // else and reads the mrr amounts, as retainers does.
  if (std::ranges::find(kKpiMetrics, metric) == kKpiMetrics.end()) {
    return Fail(apperr::Validation("Unknown metric %s", metric));
  }
  ReportsAcc row{metric, metric, {}, {}};

  if (metric == "open_pipeline" || metric == "weighted_forecast") {
    const bool weighted = metric == "weighted_forecast";
    for (const auto& d : QV_TRY(ReportsDeals(q, cfg, {.Open = true}))) {
      if (d.Kind != "open") continue;
      // Rounding is per deal, before summing: two deals of 1 cent at 50 give (50 + 50) / 100 = 1
      // each, so 2, where weighting their total would give 1.
      row.Add("value:" + d.Currency, weighted ? ReportsWeighted(d.Value, d.Probability) : d.Value);
      row.Add("count", 1);
      row.Id(d.ID);
    }
  } else if (metric == "closing_30") {
    using Span = std::pair<int64_t, int64_t>;
    // The days are added in local time, before the turn back to UTC, so both edges stay local
    // midnights across a clock change. The span is today and the next 30 days, end excluded.
    const auto [start, end] = QV_TRY((QueryRow<Span>(
        q,
        "SELECT unixepoch(?1, 'unixepoch', 'localtime', 'start of day', 'utc'), "
        "unixepoch(?1, 'unixepoch', 'localtime', 'start of day', '+31 days', 'utc')",
        [](const Row& r) -> Result<Span> {
          Span s;
          QV_TRY(r.Scan(s.first, s.second));
          return s;
        },
        now)));
    // Creates the key, so a span without deals still reports a count of 0.
    row.Add("count", 0);
    for (const auto& d : QV_TRY(ReportsDeals(q, cfg, {.Open = true}))) {
      if (d.Kind != "open" || !d.Expected || *d.Expected < start || *d.Expected >= end) continue;
      row.Add("value:" + d.Currency, d.Value);
      row.Add("count", 1);
      row.Id(d.ID);
    }
  } else if (metric == "win_rate_quarter") {
    // The quarter's first month: this month stepped back (month - 1) mod 3 months.
    ReportConfig quarter = cfg;
    // In August (8 - 1) % 3 = 1, which gives 1 July. Going to the start of the month first keeps a
    // day such as the 31st from spilling over when months are subtracted.
    quarter.From = QV_TRY(QueryOne<int64_t>(
        q,
        "SELECT unixepoch(date(?1, 'unixepoch', 'localtime', 'start of month', "
        "'-' || ((CAST(strftime('%m', ?1, 'unixepoch', 'localtime') AS INTEGER) - 1) % 3) || ' months'), 'utc')",
        now));
    quarter.To = now;
    // The rows are added up below, so a deal must fall in one row only: a contact has one source
    // but may carry several tags.
    quarter.GroupBy = "source";
    int64_t won = 0, lost = 0;
    for (const auto& r : QV_TRY(ReportsWinRate(q, quarter))) {
      if (auto it = r.Values.find("won"); it != r.Values.end()) won += int64_t(it->second);
      if (auto it = r.Values.find("lost"); it != r.Values.end()) lost += int64_t(it->second);
      for (int64_t id : r.DealIDs) row.Id(id);
    }
    row.Sums["count"] = won + lost;
    ReportRow out = row.Row();
    out.Values["rate"] = ReportsPercent(won, won + lost);
    return std::vector<ReportRow>{std::move(out)};
  } else if (metric == "overdue_followups") {
    // Reads none of the config's filters, and a follow-up due exactly now is not counted.
    row.Sums["count"] = QV_TRY(QueryOne<int64_t>(
        q, "SELECT count(*) FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND due_at < ?1", now));
  } else {
    // The recurring-revenue row of the current month.
    ReportConfig month = cfg;
    month.From = now;
    month.To = now;
    auto rows = QV_TRY(ReportsMrrAt(q, month, now));
    ReportRow mrr = rows.empty() ? ReportRow{} : std::move(rows.back());
    const std::string prefix = metric == "arr"           ? "arr:"
                               : metric == "new_mrr"     ? "new:"
                               : metric == "churned_mrr" ? "churned:"
                                                         : "mrr:";
    ReportRow out{metric, metric, {}, std::move(mrr.DealIDs)};
    for (const auto& [k, v] : mrr.Values) {
      // Turns "arr:USD" into "value:USD". The colon in the prefix keeps "churnedCount" from
      // matching "churned:".
      if (k.starts_with(prefix)) out.Values["value:" + k.substr(prefix.size())] = v;
    }
    auto count = mrr.Values.find(metric == "churned_mrr" ? "churnedCount" : "count");
    out.Values["count"] = count == mrr.Values.end() ? 0 : count->second;
    return std::vector<ReportRow>{std::move(out)};
  }
  return std::vector<ReportRow>{row.Row()};
}

}  // namespace qv::db
