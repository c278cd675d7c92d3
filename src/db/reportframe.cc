#include "db/reportframe.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "apperr/error.h"

namespace qv::db {

void JsonFields(json::Binder& b, ReportConfig& c) {
  b.Name("reports.ReportConfig")
      .Field("from", c.From)
      .Field("to", c.To)
      .Field("pipelineId", c.PipelineID)
      .Field("source", c.Source)
      .Field("tagId", c.TagID)
      .Field("groupBy", c.GroupBy)
      .Field("metric", c.Metric);
}

void JsonWrite(json::Writer& w, const ReportRow& r) {
  w.BeginObject()
      .Member("key", r.Key)
      .Member("label", r.Label)
      .Member("values", r.Values)
      .Member("dealIds", r.DealIDs)
      .EndObject();
}

void JsonWrite(json::Writer& w, const Report& r) {
  w.BeginObject().Member("report", r.Name).Member("rows", r.Rows).Member("currencies", r.Currencies).EndObject();
}

bool ReportsIsKind(std::string_view name) { return std::ranges::find(kReportKinds, name) != kReportKinds.end(); }

Result<std::vector<ReportsDeal>> ReportsDeals(Q& q, const ReportConfig& cfg, const ReportsNeed& need) {
  std::optional<std::string_view> source;
  if (cfg.Source && !cfg.Source->empty()) source = *cfg.Source;
  std::optional<std::string> kinds;  // a JSON list of the stage kinds kept
  if (need.Open || need.Won || need.Lost) {
    kinds = std::string("[") + (need.Open ? "\"open\"," : "") + (need.Won ? "\"won\"," : "") +
            (need.Lost ? "\"lost\"," : "") + "\"\"]";
  }
  // What a kind leaves out costs nothing per row (CASE is lazy, and the contact and the lost
  // reason are looked up only when asked for); the order is made here, which is cheaper than
  // SQLite's sorter carrying every column.
  auto rows = QV_TRY(q.Query(
      "SELECT d.id, d.stage_id, s.kind, d.value_cents, d.currency, "
      "coalesce(d.probability_override, s.probability), d.created_at, d.closed_at, d.expected_close_at, "
      "CASE WHEN ?7 THEN (SELECT source FROM contacts WHERE id = d.contact_id) END, "
      "CASE WHEN ?8 THEN (SELECT name FROM lost_reasons WHERE id = d.lost_reason_id) END, "
      "CASE WHEN ?5 THEN strftime('%Y-%m', d.closed_at, 'unixepoch', 'localtime') END, "
      "CASE WHEN ?6 THEN strftime('%Y-%m', d.expected_close_at, 'unixepoch', 'localtime') END, d.contact_id, "
      "p.position, s.position "
      "FROM deals d JOIN stages s ON s.id = d.stage_id JOIN pipelines p ON p.id = s.pipeline_id "
      "WHERE d.deleted_at IS NULL AND (?1 IS NULL OR s.pipeline_id = ?1) "
      "AND (?2 IS NULL OR lower(coalesce((SELECT source FROM contacts WHERE id = d.contact_id), '')) = lower(?2)) "
      "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = d.contact_id "
      "AND ct.tag_id = ?3)) "
      "AND (?4 IS NULL OR s.kind IN (SELECT value FROM json_each(?4)))",
      cfg.PipelineID, source, cfg.TagID, kinds, need.MonthClosed, need.MonthExpected, need.Source,
      need.LostReason));
  std::vector<ReportsDeal> out;
  while (rows.Next()) {
    ReportsDeal d;
    QV_TRY(rows.row().Scan(d.ID, d.StageID, d.Kind, d.Value, d.Currency, d.Probability, d.Created, d.Closed,
                           d.Expected, d.Source, d.LostReason, d.MonthClosed, d.MonthExpected, d.ContactID,
                           d.PipelinePosition, d.StagePosition));
    out.push_back(std::move(d));
  }
  QV_TRY(rows.Error());
  std::ranges::sort(out, [](const ReportsDeal& a, const ReportsDeal& b) {
    return std::tie(a.PipelinePosition, a.StagePosition, a.ID) < std::tie(b.PipelinePosition, b.StagePosition, b.ID);
  });
  return out;
}

std::vector<std::string> ReportsCurrencies(const std::vector<ReportRow>& rows) {
  std::set<std::string> seen;
  for (const auto& r : rows) {
    for (const auto& [k, v] : r.Values) {
      if (auto c = k.find(':'); c != std::string::npos) seen.insert(k.substr(c + 1));
    }
  }
  return {seen.begin(), seen.end()};
}

Result<std::vector<std::string>> ReportsMonthsBetween(Q& q, int64_t from, int64_t to) {
  return QueryCol<std::string>(
      q,
      "WITH RECURSIVE b(first, last) AS (SELECT strftime('%Y-%m', ?1, 'unixepoch', 'localtime'), "
      "strftime('%Y-%m', ?2, 'unixepoch', 'localtime')), "
      "m(ym, n) AS (SELECT first, 1 FROM b WHERE first <= last "
      "UNION ALL SELECT strftime('%Y-%m', ym || '-01', '+1 month'), n + 1 FROM m, b "
      "WHERE n < 240 AND strftime('%Y-%m', ym || '-01', '+1 month') <= last) "
      "SELECT ym FROM m ORDER BY n",
      from, to);
}

double ReportsMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ReportsOneDecimal(double x) { return std::round(x * 10) / 10; }

double ReportsPercent(int64_t part, int64_t whole) {
  if (whole == 0) return 0;
  // part × 1000 / whole, halves away from zero, kept in integers so ties are exact.
  __int128 num = __int128(part) * 1000, den = whole;
  bool neg = (num < 0) != (den < 0);
  if (num < 0) num = -num;
  if (den < 0) den = -den;
  __int128 r = (2 * num + den) / (2 * den);
  return double(int64_t(neg ? -r : r)) / 10;
}

int64_t ReportsWeighted(int64_t value, int64_t probability) {
  return (std::clamp<int64_t>(probability, 0, 100) * value + 50) / 100;
}

std::string ReportsLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

ReportRow ReportsAcc::Row() const {
  ReportRow r{Key, Label, {}, IDs};
  for (const auto& [k, v] : Sums) r.Values.emplace(k, double(v));
  return r;
}

ReportsAcc& ReportsRows::At(const std::string& key, std::string_view label) {
  auto [it, added] = index_.try_emplace(key, list_.size());
  if (added) list_.push_back(ReportsAcc{key, std::string(label), {}, {}});
  return list_[it->second];
}

ReportsAcc* ReportsRows::Find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &list_[it->second];
}

void ReportsRows::SortByKey() {
  std::ranges::sort(list_, {}, &ReportsAcc::Key);
  index_.clear();
  for (size_t i = 0; i < list_.size(); ++i) index_.emplace(list_[i].Key, i);
}

bool ReportsInWindow(int64_t t, const ReportConfig& cfg) {
  return (!cfg.From || *cfg.From <= t) && (!cfg.To || t <= *cfg.To);
}

std::vector<ReportRow> ReportsFinish(const std::vector<ReportsAcc>& accs) {
  std::vector<ReportRow> out;
  out.reserve(accs.size());
  for (const auto& a : accs) out.push_back(a.Row());
  return out;
}

std::pair<std::string, std::string> ReportsSourceKey(const ReportsDeal& d) {
  if (!d.Source || d.Source->empty()) return {"", "No source"};
  return {ReportsLower(*d.Source), *d.Source};
}

namespace {

using KindFn = Result<std::vector<ReportRow>> (*)(Q&, const ReportConfig&);

KindFn kindFn(std::string_view name) {
  if (name == "pipeline") return ReportsPipeline;
  if (name == "forecast") return ReportsForecast;
  if (name == "win_rate") return ReportsWinRate;
  if (name == "sales_cycle") return ReportsSalesCycle;
  if (name == "stage_conversion") return ReportsStageConversion;
  if (name == "lost_reasons") return ReportsLostReasons;
  if (name == "revenue_by_source") return ReportsRevenueBySource;
  if (name == "activity") return ReportsActivity;
  if (name == "mrr") return ReportsMrr;
  if (name == "kpi") return ReportsKpi;
  return nullptr;
}

}  // namespace

Result<Report> ReportsRun(Q& q, std::string_view name, const ReportConfig& cfg) {
  KindFn fn = kindFn(name);
  if (!fn) return Fail(apperr::Validation("Unknown report %s", std::string(name)));
  Report out;
  out.Name = std::string(name);
  out.Rows = QV_TRY(fn(q, cfg));
  out.Currencies = ReportsCurrencies(out.Rows);
  return out;
}

}  // namespace qv::db
