#pragma once
// Reports: small tables for the reports screen, the dashboard tiles and the report export.
// Every kind is one read over Q that writes nothing and returns a Report; ReportsRun picks
// the kind by name. Money value keys are "measure:CUR" and hold whole cents of that currency;
// currencies are never added together.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

// The options of one run (also the report part of a dashboard tile). Unset means absent.
struct ReportConfig {
  std::optional<int64_t> From;  // window start, Unix seconds, inclusive
  std::optional<int64_t> To;    // window end, inclusive
  std::optional<int64_t> PipelineID;
  std::optional<std::string> Source;  // empty text counts as unset
  std::optional<int64_t> TagID;
  std::optional<std::string> GroupBy;
  std::optional<std::string> Metric;
};
void JsonFields(json::Binder& b, ReportConfig& c);

struct ReportRow {
  std::string Key;
  std::string Label;
  std::map<std::string, double> Values;  // written in ascending key order
  std::vector<int64_t> DealIDs;          // at most kReportMaxIDs
};
void JsonWrite(json::Writer& w, const ReportRow& r);

struct Report {
  std::string Name;
  std::vector<ReportRow> Rows;
  std::vector<std::string> Currencies;
};
void JsonWrite(json::Writer& w, const Report& r);

// The report kinds, in their fixed order; also what a dashboard tile may name.
inline constexpr std::array<std::string_view, 10> kReportKinds = {
    "pipeline",     "forecast",          "win_rate", "sales_cycle", "stage_conversion",
    "lost_reasons", "revenue_by_source", "activity", "mrr",         "kpi"};
bool ReportsIsKind(std::string_view name);

// Runs one kind; an unknown name (case matters) fails with validation "Unknown report %s".
Result<Report> ReportsRun(Q& q, std::string_view name, const ReportConfig& cfg);

// ---- shared by the kinds ------------------------------------------------------------------

inline constexpr size_t kReportMaxIDs = 500;

// One deal of the common selection.
struct ReportsDeal {
  int64_t ID = 0;
  int64_t StageID = 0;
  std::string Kind;  // the stage's kind: open, won or lost
  int64_t Value = 0;
  std::string Currency;
  int64_t Probability = 0;  // the override, else the stage's; not clamped
  int64_t Created = 0;
  std::optional<int64_t> Closed;
  std::optional<int64_t> Expected;
  std::optional<std::string> Source;
  std::optional<std::string> LostReason;
  std::optional<std::string> MonthClosed;    // local YYYY-MM
  std::optional<std::string> MonthExpected;  // local YYYY-MM
  std::optional<int64_t> ContactID;
  int64_t PipelinePosition = 0, StagePosition = 0;  // the selection's order
};

// What a kind needs of the selection: the stage kinds it keeps (none named: every kind) and
// the month texts, the contact's source and the lost reason it reads; the rest is left out of
// the read.
struct ReportsNeed {
  bool Open = false, Won = false, Lost = false;
  bool MonthClosed = false, MonthExpected = false;
  bool Source = false, LostReason = false;
  // Only closed deals count, and of those only the ones closed in [ClosedFrom, ClosedTo] (an
  // unset side unbounded); the kind still tests its own window. Lets the selection read a
  // closing-time range instead of every deal.
  bool ClosedOnly = false;
  std::optional<int64_t> ClosedFrom, ClosedTo;
};

// Every live deal passing the config's pipeline, source and tag filters, by pipeline
// position, stage position, then id. It reads a closing-time range when one is named and
// small, else the kept stages' deals from the stage index that holds every column it reads.
Result<std::vector<ReportsDeal>> ReportsDeals(Q& q, const ReportConfig& cfg, const ReportsNeed& need = {});
// The names of a small table by id, from a statement reading (id, name).
Result<std::unordered_map<int64_t, std::string>> ReportsNames(Q& q, const char* sql);

// A won or lost deal of the selection as the kinds that only count deals read it: numbers
// only, its contact's source an index into the selection's list of source texts.
struct ReportsClosedDeal {
  int64_t ID = 0;
  int64_t ContactID = 0;  // when HasContact
  int32_t Source = -1;    // into ReportsClosed::Sources; -1: none
  int32_t Rank = 0;       // of the deal's stage in the selection's order
  bool HasContact = false;
  bool Won = false;
};
struct ReportsClosed {
  std::vector<ReportsClosedDeal> Deals;  // in the selection's order
  std::vector<std::string> Sources;      // as written, each once
};
// The deals of ReportsDeals in won and lost stages closed in the config's window, with the
// contact's source when asked for.
Result<ReportsClosed> ReportsClosedDeals(Q& q, const ReportConfig& cfg, bool withSource);

// The selection's statements by how they read the deals, and the activity report's count by
// week ranges; named here for the plan tests.
extern const char* const kReportsDealsByStage;
extern const char* const kReportsDealsCreated;
extern const char* const kReportsDealsByClosing;
extern const char* const kReportsDealsScan;
extern const char* const kReportsClosedByStage;
extern const char* const kReportsClosedByClosing;
extern const char* const kReportsClosedScan;
extern const char* const kReportsActivityByWeek;
extern const char* const kReportsActivityByWeekFiltered;

// Local calendar periods (months YYYY-MM, or weeks named by their Monday YYYY-MM-DD) of
// instants, found by range tests against each period's bounds rather than a time-zone
// conversion per instant. A period's bounds are worked out once, the first time an instant in
// it is met, and kept only when the conversion itself confirms them at both edges; an instant
// outside every confirmed period is converted on its own. Answers equal SQLite's
// strftime(..., 'localtime') for every instant.
class ReportsLocalPeriods {
 public:
  enum class Unit { Month, Week };
  ReportsLocalPeriods(Q& q, Unit unit) : q_(q), unit_(unit) {}

  struct Span {
    int64_t Start = 0, End = 0;  // [Start, End)
    std::string Name;
  };
  // The name of t's period; absent where the conversion has none.
  Result<std::optional<std::string>> Of(int64_t t);
  // t's period with its confirmed bounds; absent when they could not be confirmed.
  Result<std::optional<Span>> SpanOf(int64_t t);

 private:
  const Span* find(int64_t t) const;
  Q& q_;
  Unit unit_;
  std::vector<Span> spans_;  // by Start, never overlapping
};

// The distinct currencies of the money keys of the rows, ascending.
std::vector<std::string> ReportsCurrencies(const std::vector<ReportRow>& rows);

// The local months YYYY-MM from the month of from to the month of to, at most 240.
Result<std::vector<std::string>> ReportsMonthsBetween(Q& q, int64_t from, int64_t to);

double ReportsMedian(std::vector<double> v);
// Ten times x rounded half away from zero, over ten.
double ReportsOneDecimal(double x);
// The one-decimal percentage of part in whole, exact in integers; 0 when whole is 0.
double ReportsPercent(int64_t part, int64_t whole);
// value × probability clamped to 0..100, plus 50, over 100 (truncating).
int64_t ReportsWeighted(int64_t value, int64_t probability);
// ASCII lower case, as SQLite's lower().
std::string ReportsLower(std::string_view s);

// A row being filled: integer sums (money and counts) and the first deal ids met.
struct ReportsAcc {
  std::string Key;
  std::string Label;
  std::map<std::string, int64_t> Sums;
  std::vector<int64_t> IDs;

  void Add(const std::string& key, int64_t v) { Sums[key] += v; }
  void Id(int64_t id) {
    if (IDs.size() < kReportMaxIDs) IDs.push_back(id);
  }
  ReportRow Row() const;
};

// Rows in first-met order with a lookup by key.
class ReportsRows {
 public:
  // The row of key, appended with label when missing.
  ReportsAcc& At(const std::string& key, std::string_view label);
  ReportsAcc* Find(const std::string& key);
  std::vector<ReportsAcc>& List() { return list_; }
  // Sorted by key in ascending byte order.
  void SortByKey();

 private:
  std::vector<ReportsAcc> list_;
  std::unordered_map<std::string, size_t> index_;
};

// Whether t lies in the config's window (from and to inclusive, an unset side unbounded).
bool ReportsInWindow(int64_t t, const ReportConfig& cfg);
// The finished rows of the accumulators, in their order.
std::vector<ReportRow> ReportsFinish(const std::vector<ReportsAcc>& accs);
// The lower-cased source key of a deal (empty for none) and the label it gets when first met
// (the source as written, or "No source").
std::pair<std::string, std::string> ReportsSourceKey(const ReportsDeal& d);
std::pair<std::string, std::string> ReportsSourceKey(std::string_view source);  // empty: none

// The five deal kinds.
Result<std::vector<ReportRow>> ReportsPipeline(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsForecast(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsWinRate(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsSalesCycle(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsStageConversion(Q& q, const ReportConfig& cfg);

// Lost deals by reason (stored reasons in position order, then "No reason") or by month.
Result<std::vector<ReportRow>> ReportsLostReasons(Q& q, const ReportConfig& cfg);
// Won revenue by the contact's source, ignoring case.
Result<std::vector<ReportRow>> ReportsRevenueBySource(Q& q, const ReportConfig& cfg);
// Calls, e-mails, meetings and notes per local week (Monday to Sunday).
Result<std::vector<ReportRow>> ReportsActivity(Q& q, const ReportConfig& cfg);

// One live recurring deal in a won stage, as the recurring-revenue report counts it.
struct ReportsRecurring {
  int64_t ID = 0;
  int64_t Monthly = 0;  // cents a month: the value, or a yearly value over 12 rounded half away from zero
  std::string Currency;
  int64_t Start = 0;  // closing time, else creation time
  std::optional<int64_t> End;
};
// The recurring deals passing the config's pipeline, source and tag filters (no window), by id.
Result<std::vector<ReportsRecurring>> ReportsRecurringDeals(Q& q, const ReportConfig& cfg);
// Recurring revenue per local month: active, new and churned amounts as of now.
Result<std::vector<ReportRow>> ReportsMrr(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsMrrAt(Q& q, const ReportConfig& cfg, int64_t now);

// The headline numbers a kpi tile may name; an absent metric is open_pipeline.
inline constexpr std::array<std::string_view, 10> kKpiMetrics = {
    "open_pipeline", "weighted_forecast", "closing_30",       "mrr", "arr", "retainers", "new_mrr",
    "churned_mrr",   "win_rate_quarter",  "overdue_followups"};
// One row for the config's metric; any other name fails with validation "Unknown metric %s".
Result<std::vector<ReportRow>> ReportsKpi(Q& q, const ReportConfig& cfg);
Result<std::vector<ReportRow>> ReportsKpiAt(Q& q, const ReportConfig& cfg, int64_t now);

}  // namespace qv::db
