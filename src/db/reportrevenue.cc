// The lost-reason, revenue-by-source, activity and recurring-revenue reports.
#include <algorithm>
#include <array>
#include <tuple>

#include "db/quotes.h"
#include "db/reportframe.h"

namespace qv::db {

namespace {

constexpr int64_t kActivityWindow = 7'257'600;  // 84 days
constexpr int64_t kMrrWindow = 31'536'000;      // 365 days

}  // namespace

Result<std::vector<ReportRow>> ReportsLostReasons(Q& q, const ReportConfig& cfg) {
  const bool byMonth = cfg.GroupBy && *cfg.GroupBy == "month";
  ReportsRows rows;
  std::vector<std::string> order;  // each row's sort key, by row index
  if (!byMonth) {
    auto names = QV_TRY(QueryCol<std::string>(q, "SELECT name FROM lost_reasons ORDER BY position, id"));
    // Stored reasons sort by their place, zero-padded wide enough that byte order is list order.
    const size_t width = std::max<size_t>(3, std::to_string(names.size()).size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (rows.Find(names[i])) continue;
      rows.At(names[i], names[i]);
      std::string idx = std::to_string(i);
      order.push_back(std::string(width - idx.size(), '0') + idx);
    }
  }
  const ReportsNeed need{.Lost = true,
                         .MonthClosed = byMonth,
                         .LostReason = !byMonth,
                         .ClosedOnly = true,
                         .ClosedFrom = cfg.From,
                         .ClosedTo = cfg.To};
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, need))) {
    if (d.Kind != "lost" || !d.Closed || !ReportsInWindow(*d.Closed, cfg)) continue;
    const std::string& key = byMonth ? d.MonthClosed.value_or("") : d.LostReason.value_or("No reason");
    ReportsAcc* row = rows.Find(key);
    if (!row) {
      row = &rows.At(key, key);
      order.push_back(byMonth ? key : "zzz" + key);
    }
    row->Add("count", 1);
    row->Add("value:" + d.Currency, d.Value);
    row->Id(d.ID);
  }
  const auto& list = rows.List();
  std::vector<size_t> idx(list.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::ranges::sort(idx, [&](size_t a, size_t b) { return order[a] < order[b]; });
  std::vector<ReportRow> out;
  out.reserve(idx.size());
  for (size_t i : idx) out.push_back(list[i].Row());
  return out;
}

Result<std::vector<ReportRow>> ReportsRevenueBySource(Q& q, const ReportConfig& cfg) {
  ReportsRows rows;
  const ReportsNeed need{.Won = true, .Source = true, .ClosedOnly = true, .ClosedFrom = cfg.From, .ClosedTo = cfg.To};
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, need))) {
    if (d.Kind != "won" || !d.Closed || !ReportsInWindow(*d.Closed, cfg)) continue;
    auto [key, label] = ReportsSourceKey(d);
    ReportsAcc& row = rows.At(key, label);
    row.Add("won:" + d.Currency, d.Value);
    row.Add("count", 1);
    row.Id(d.ID);
  }
  rows.SortByKey();
  return ReportsFinish(rows.List());
}

namespace {

// Counts per week and kind where each activity's week comes from a conversion of its own.
// The week is the Monday on or before the local day: six days back, then forward to a Monday.
constexpr const char* kActivityConverted =
    "SELECT strftime('%Y-%m-%d', a.created_at, 'unixepoch', 'localtime', '-6 days', 'weekday 1') AS week, "
    "a.kind, count(*) FROM activities a "
    "WHERE a.created_at BETWEEN ?1 AND ?2 AND a.kind IN ('call', 'email', 'meeting', 'note') "
    "AND (?3 IS NULL OR lower(coalesce((SELECT source FROM contacts WHERE id = a.contact_id), '')) = lower(?3)) "
    "AND (?4 IS NULL OR EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = a.contact_id "
    "AND ct.tag_id = ?4)) "
    "GROUP BY week, a.kind ORDER BY week";

}  // namespace

// The same activities per week given as [first, last] second ranges in ?1, each a range of the
// creation-time index; the first column is the week's place in the list. Counted by the caller:
// a GROUP BY here would sort every row. Kinds are told apart by the caller too (a kind list
// tested here cost a lookup per row), and without a source or tag the row tests are left out.
extern const char* const kReportsActivityByWeek =
    "SELECT w.key, a.kind FROM json_each(?1) w CROSS JOIN activities a "
    "WHERE a.created_at BETWEEN w.value ->> 0 AND w.value ->> 1";
extern const char* const kReportsActivityByWeekFiltered =
    "SELECT w.key, a.kind FROM json_each(?1) w CROSS JOIN activities a "
    "WHERE a.created_at BETWEEN w.value ->> 0 AND w.value ->> 1 "
    "AND (?2 IS NULL OR lower(coalesce((SELECT source FROM contacts WHERE id = a.contact_id), '')) = lower(?2)) "
    "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = a.contact_id "
    "AND ct.tag_id = ?3))";

namespace {

// Beyond this many weeks the window is counted by conversion.
constexpr size_t kMaxWeeks = 2'000;

}  // namespace

Result<std::vector<ReportRow>> ReportsActivity(Q& q, const ReportConfig& cfg) {
  const int64_t to = cfg.To ? *cfg.To : q.Now();
  const int64_t from = cfg.From ? *cfg.From : to - kActivityWindow;
  std::optional<std::string_view> source;
  if (cfg.Source && !cfg.Source->empty()) source = *cfg.Source;
  ReportsRows rows;
  if (from > to) return ReportsFinish(rows.List());

  // The window's local weeks, each clipped to the window.
  std::vector<std::string> names;
  std::string ranges = "[";
  {
    ReportsLocalPeriods weeks(q, ReportsLocalPeriods::Unit::Week);
    for (int64_t t = from;;) {
      auto span = QV_TRY(weeks.SpanOf(t));
      if (!span || names.size() == kMaxWeeks) {
        names.clear();
        break;
      }
      const int64_t last = std::min(span->End - 1, to);
      ranges += (names.empty() ? "[" : ",[") + std::to_string(t) + "," + std::to_string(last) + "]";
      names.push_back(std::move(span->Name));
      if (last == to) break;
      t = span->End;
    }
    ranges += "]";
  }

  if (names.empty()) {
    auto r = QV_TRY(q.Query(kActivityConverted, from, to, source, cfg.TagID));
    while (r.Next()) {
      std::string week, kind;
      int64_t n = 0;
      QV_TRY(r.row().Scan(week, kind, n));
      rows.At(week, "Week of " + week).Add(kind, n);
    }
    QV_TRY(r.Error());
    return ReportsFinish(rows.List());
  }
  static const std::array<std::string, 4> kinds = {"call", "email", "meeting", "note"};
  std::vector<std::array<int64_t, 4>> counts(names.size(), std::array<int64_t, 4>{});
  auto r = QV_TRY(source || cfg.TagID ? q.Query(kReportsActivityByWeekFiltered, ranges, source, cfg.TagID)
                                      : q.Query(kReportsActivityByWeek, ranges));
  while (r.Next()) {
    const int64_t at = r.row().Int(0);
    const std::string_view kind = r.row().TextView(1);
    auto k = std::ranges::find(kinds, kind);
    if (at >= 0 && size_t(at) < counts.size() && k != kinds.end()) ++counts[size_t(at)][size_t(k - kinds.begin())];
  }
  QV_TRY(r.Error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::ranges::all_of(counts[i], [](int64_t n) { return n == 0; })) continue;
    ReportsAcc& row = rows.At(names[i], "Week of " + names[i]);
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (counts[i][k] > 0) row.Add(kinds[k], counts[i][k]);
    }
  }
  return ReportsFinish(rows.List());
}

Result<std::vector<ReportsRecurring>> ReportsRecurringDeals(Q& q, const ReportConfig& cfg) {
  std::optional<std::string_view> source;
  if (cfg.Source && !cfg.Source->empty()) source = *cfg.Source;
  auto r = QV_TRY(q.Query(
      "SELECT d.id, d.value_cents, d.billing_interval = 'year', d.currency, coalesce(d.closed_at, d.created_at), "
      "d.ends_at FROM deals d JOIN stages s ON s.id = d.stage_id "
      "WHERE d.kind = 'recurring' AND d.deleted_at IS NULL AND s.kind = 'won' "
      "AND (?1 IS NULL OR s.pipeline_id = ?1) "
      "AND (?2 IS NULL OR lower(coalesce((SELECT source FROM contacts WHERE id = d.contact_id), '')) = lower(?2)) "
      "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = d.contact_id "
      "AND ct.tag_id = ?3)) "
      "ORDER BY d.id",
      cfg.PipelineID, source, cfg.TagID));
  std::vector<ReportsRecurring> out;
  while (r.Next()) {
    ReportsRecurring d;
    std::optional<int64_t> yearly;  // NULL without an interval
    QV_TRY(r.row().Scan(d.ID, d.Monthly, yearly, d.Currency, d.Start, d.End));
    if (yearly.value_or(0)) d.Monthly = QuotesDivRound(d.Monthly, 12);
    out.push_back(std::move(d));
  }
  QV_TRY(r.Error());
  return out;
}

Result<std::vector<ReportRow>> ReportsMrr(Q& q, const ReportConfig& cfg) { return ReportsMrrAt(q, cfg, q.Now()); }

Result<std::vector<ReportRow>> ReportsMrrAt(Q& q, const ReportConfig& cfg, int64_t now) {
  const int64_t to = cfg.To ? *cfg.To : now;
  const int64_t from = cfg.From ? *cfg.From : to - kMrrWindow;
  const auto deals = QV_TRY(ReportsRecurringDeals(q, cfg));
  const auto months = QV_TRY(ReportsMonthsBetween(q, from, to));
  if (months.empty()) return std::vector<ReportRow>{};

  // Each month's local bounds: its first day read as local midnight, and the next month's.
  struct Month {
    std::string ym;
    int64_t start = 0, end = 0;
  };
  std::vector<Month> series;
  {
    std::string list = "[";
    for (size_t i = 0; i < months.size(); ++i) list += (i ? ",\"" : "\"") + months[i] + "\"";
    list += "]";
    auto r =
        QV_TRY(q.Query("SELECT value, unixepoch(value || '-01', 'utc'), unixepoch(value || '-01', '+1 month', 'utc') "
                       "FROM json_each(?1) ORDER BY key",
                       list));
    while (r.Next()) {
      Month m;
      QV_TRY(r.row().Scan(m.ym, m.start, m.end));
      series.push_back(std::move(m));
    }
    QV_TRY(r.Error());
  }

  // The value keys of each currency, made once rather than per deal and month.
  struct Keys {
    std::string mrr, arr, added, churned;
  };
  std::map<std::string, Keys> keys;
  for (const auto& d : deals) {
    if (!keys.contains(d.Currency)) {
      keys.emplace(d.Currency,
                   Keys{"mrr:" + d.Currency, "arr:" + d.Currency, "new:" + d.Currency, "churned:" + d.Currency});
    }
  }

  std::vector<ReportRow> out;
  out.reserve(series.size());
  for (const auto& m : series) {
    ReportsAcc row{m.ym, m.ym, {{"count", 0}, {"churnedCount", 0}}, {}};
    const int64_t cutoff = std::min(now, m.end);
    for (const auto& d : deals) {
      const Keys& k = keys.at(d.Currency);
      if (d.Start < m.end && d.Start <= now && (!d.End || *d.End > cutoff)) {
        row.Add(k.mrr, d.Monthly);
        row.Add(k.arr, 12 * d.Monthly);
        row.Add("count", 1);
        row.Id(d.ID);
      }
      if (m.start <= d.Start && d.Start < m.end) row.Add(k.added, d.Monthly);
      if (d.End && m.start <= *d.End && *d.End < m.end) {
        row.Add(k.churned, d.Monthly);
        row.Add("churnedCount", 1);
      }
    }
    out.push_back(row.Row());
  }
  return out;
}

}  // namespace qv::db
