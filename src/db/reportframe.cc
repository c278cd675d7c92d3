#include "db/reportframe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <set>
#include <tuple>

#include "apperr/error.h"
#include "db/ids.h"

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

// The selection's columns and filters, behind one of three drivers. ?1 is the JSON list of the
// kept stages, ?2 the source, ?3 the tag, ?4 and ?5 the closing range, ?6 whether the
// contact's source is read. The contact's source costs nothing when not asked for (CASE is
// lazy). The closed kinds that only count deals read the narrow columns: every column named
// is decoded for every row, read or not.
#define QV_REPORT_SOURCE "CASE WHEN ?6 THEN (SELECT source FROM contacts WHERE id = d.contact_id) END "
#define QV_REPORT_DEAL_COLUMNS                                                                 \
  "SELECT d.id, d.stage_id, d.value_cents, d.currency, d.probability_override, d.created_at, " \
  "d.closed_at, d.expected_close_at, d.contact_id, d.lost_reason_id, " QV_REPORT_SOURCE
#define QV_REPORT_CLOSED_COLUMNS "SELECT d.id, d.stage_id, d.contact_id, d.closed_at, " QV_REPORT_SOURCE
#define QV_REPORT_DEAL_FILTERS                                                                       \
  "AND (?2 IS NULL OR lower(coalesce((SELECT source FROM contacts WHERE id = d.contact_id), '')) = " \
  "lower(?2)) "                                                                                      \
  "AND (?3 IS NULL OR EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = d.contact_id AND " \
  "ct.tag_id = ?3))"

// The kept stages' deals, stage by stage: from idx_deals_stage_value alone, which holds every
// column read or tested here, so the walk never visits the table (the contact for the filters
// and the source excepted). The unary + keeps the closing-time indexes out of the plan: with
// a range bound, a per-stage walk of every closed deal looked up in the table.
#define QV_REPORT_BY_STAGE                                                                                \
  "FROM json_each(?1) j CROSS JOIN deals d ON d.stage_id = j.value "                                      \
  "WHERE d.deleted_at IS NULL AND (?4 IS NULL OR +d.closed_at >= ?4) AND (?5 IS NULL OR +d.closed_at <= " \
  "?5) " QV_REPORT_DEAL_FILTERS
// The deals closed in a range, through the closing-time index (the unary + keeps the stage
// and the live-deal indexes out of the plan).
#define QV_REPORT_BY_CLOSING                                                    \
  "FROM deals d WHERE d.closed_at BETWEEN ?4 AND ?5 AND +d.deleted_at IS NULL " \
  "AND +d.stage_id IN (SELECT value FROM json_each(?1)) " QV_REPORT_DEAL_FILTERS
// One pass over the table, for a file without that index (opened read-only before it was made).
#define QV_REPORT_SCAN                                                                                       \
  "FROM deals d NOT INDEXED WHERE d.deleted_at IS NULL AND d.stage_id IN (SELECT value FROM json_each(?1)) " \
  "AND (?4 IS NULL OR d.closed_at >= ?4) AND (?5 IS NULL OR d.closed_at <= ?5) " QV_REPORT_DEAL_FILTERS

extern const char* const kReportsDealsByStage = QV_REPORT_DEAL_COLUMNS QV_REPORT_BY_STAGE;
extern const char* const kReportsDealsByClosing = QV_REPORT_DEAL_COLUMNS QV_REPORT_BY_CLOSING;
extern const char* const kReportsDealsScan = QV_REPORT_DEAL_COLUMNS QV_REPORT_SCAN;
extern const char* const kReportsClosedByStage = QV_REPORT_CLOSED_COLUMNS QV_REPORT_BY_STAGE;
extern const char* const kReportsClosedByClosing = QV_REPORT_CLOSED_COLUMNS QV_REPORT_BY_CLOSING;
extern const char* const kReportsClosedScan = QV_REPORT_CLOSED_COLUMNS QV_REPORT_SCAN;

// A pipeline's deals with their stage and creation time, for stage conversion: from the index
// alone, stage by stage.
extern const char* const kReportsDealsCreated =
    "SELECT d.id, d.stage_id, d.created_at FROM json_each(?1) j CROSS JOIN deals d ON d.stage_id = j.value "
    "WHERE d.deleted_at IS NULL " QV_REPORT_DEAL_FILTERS;

#undef QV_REPORT_SOURCE
#undef QV_REPORT_DEAL_COLUMNS
#undef QV_REPORT_CLOSED_COLUMNS
#undef QV_REPORT_DEAL_FILTERS
#undef QV_REPORT_BY_STAGE
#undef QV_REPORT_BY_CLOSING
#undef QV_REPORT_SCAN

namespace {

// A part of the table is read through an index only when it is at most a third of the rows:
// beyond that one pass in table order is cheaper than a lookup per row.
bool Selective(int64_t part, int64_t total) { return part * 3 <= total; }

struct SelStage {
  std::string kind;
  int64_t probability = 0, pipelinePosition = 0, position = 0;
  int32_t rank = 0;  // of (pipeline position, position) among the kept stages, in that order
};

// Where a statement's columns are: the wide list of every kind or the narrow one.
struct SelColumns {
  int contact, closed, source;
};
constexpr SelColumns kWideColumns{8, 6, 10};
constexpr SelColumns kNarrowColumns{2, 3, 4};

// The selection's read, shared by the wide and the narrow record: picks the driver, then hands
// each kept deal to add(row, stage, source) with the contact's source as an index into
// sourceNames (-1: none), after reserve(rows expected). Answers whether the deals came in the
// selection's order (by stage rank, then id).
template <class Reserve, class Add>
Result<bool> selectDeals(Q& q, const ReportConfig& cfg, const ReportsNeed& need, bool narrow,
                         std::vector<std::string>& sourceNames, Reserve&& reserve, Add&& add) {
  std::optional<std::string_view> source;
  if (cfg.Source && !cfg.Source->empty()) source = *cfg.Source;
  const bool anyKind = !(need.Open || need.Won || need.Lost);

  // The kept stages and their order, read once rather than joined to every deal; listed in the
  // selection's order, so a walk of them in the stage index meets the deals in that order.
  std::unordered_map<int64_t, SelStage> stages;
  std::vector<int64_t> kept;
  {
    auto r =
        QV_TRY(q.Query("SELECT s.id, s.kind, s.probability, p.position, s.position FROM stages s "
                       "JOIN pipelines p ON p.id = s.pipeline_id WHERE ?1 IS NULL OR s.pipeline_id = ?1 "
                       "ORDER BY p.position, s.position, s.id",
                       cfg.PipelineID));
    int32_t rank = -1;
    std::optional<std::pair<int64_t, int64_t>> last;
    while (r.Next()) {
      int64_t id = 0;
      SelStage s;
      QV_TRY(r.row().Scan(id, s.kind, s.probability, s.pipelinePosition, s.position));
      const bool keep = anyKind || (need.Open && s.kind == "open") || (need.Won && s.kind == "won") ||
                        (need.Lost && s.kind == "lost");
      if (!keep) continue;
      if (!last || *last != std::pair(s.pipelinePosition, s.position)) {
        ++rank;
        last = std::pair(s.pipelinePosition, s.position);
      }
      s.rank = rank;
      kept.push_back(id);
      stages.emplace(id, std::move(s));
    }
    QV_TRY(r.Error());
  }
  if (kept.empty()) return true;
  const std::string stageList = IdsJSON(kept);

  std::optional<int64_t> closedFrom, closedTo;
  if (need.ClosedOnly) {
    closedFrom = need.ClosedFrom.value_or(std::numeric_limits<int64_t>::min());
    closedTo = need.ClosedTo.value_or(std::numeric_limits<int64_t>::max());
  }
  // With the stage index holding every column, the kept stages are walked in it, the deals of
  // a small closing range excepted. Without it (a file opened read-only before the index was
  // made) a walk looks up each deal in the table: then it is taken only for a small part.
  const bool covered =
      QV_TRY(QueryOne<int64_t>(
          q, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_deals_stage_value'")) > 0;
  const bool openOnly = need.Open && !need.Won && !need.Lost;
  enum { ByStage, ByClosing, Scan } driver = covered || openOnly ? ByStage : Scan;
  int64_t total = 0;  // the table's rows, counted only where a choice needs them
  int64_t part = -1;  // the rows the chosen driver reads, where counted
  if (need.ClosedOnly && (need.ClosedFrom || need.ClosedTo)) {
    total = QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM deals"));
    part = QV_TRY(
        QueryOne<int64_t>(q, "SELECT count(*) FROM deals WHERE closed_at BETWEEN ?1 AND ?2", closedFrom, closedTo));
    // A lookup in the table per closed deal costs more than reading the stage index's entries
    // where the range is tested: with that index, only a small range is read by closing time.
    if (covered ? part * 30 <= total : Selective(part, total)) driver = ByClosing;
  } else if (driver == Scan && cfg.PipelineID && !need.ClosedOnly) {
    total = QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM deals"));
    part = QV_TRY(QueryOne<int64_t>(
        q, "SELECT count(*) FROM json_each(?1) j CROSS JOIN deals d ON d.stage_id = j.value", stageList));
    if (Selective(part, total)) driver = ByStage;
  }
  // Room for every deal read up front: growing a vector this large copies it and touches fresh
  // memory at every step (on a loaded machine the page faults cost more than the read itself).
  // Reserved room that is never written costs nothing. The stage walk is counted in its index.
  if (driver == ByStage && part < 0) {
    part = QV_TRY(QueryOne<int64_t>(
        q, "SELECT count(*) FROM json_each(?1) j CROSS JOIN deals d ON d.stage_id = j.value WHERE d.deleted_at IS NULL",
        stageList));
  }
  if (driver == Scan)
    reserve(size_t(QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM deals"))));
  else if (part > 0)
    reserve(size_t(part));

  // For many deals the contacts' sources are read in one pass of their own index rather than
  // looked up deal by deal.
  const bool sourceMap = need.Source && (part < 0 || part > 2'000);
  // As two flat lists by contact id, each source written once: a text per contact costs more
  // memory to fill than the read itself.
  std::vector<int64_t> sourceContacts;
  std::vector<uint32_t> sourceOf;  // by contact, into sourceNames
  std::unordered_map<std::string, int32_t> seen;
  auto intern = [&](std::string_view text) {
    auto it = seen.find(std::string(text));
    if (it == seen.end()) {
      it = seen.emplace(std::string(text), int32_t(sourceNames.size())).first;
      sourceNames.emplace_back(text);
    }
    return it->second;
  };
  if (sourceMap) {
    auto r = QV_TRY(q.Query("SELECT id, source FROM contacts WHERE source IS NOT NULL ORDER BY id"));
    while (r.Next()) {
      const int32_t at = intern(r.row().TextView(1));
      sourceContacts.push_back(r.row().Int(0));
      sourceOf.push_back(uint32_t(at));
    }
    QV_TRY(r.Error());
  }
  // Contact ids are mostly dense: then a table by id answers each deal without a search.
  std::vector<int32_t> sourceById;  // -1: no source
  if (!sourceContacts.empty() && sourceContacts.front() >= 0 &&
      sourceContacts.back() <= int64_t(sourceContacts.size()) * 4 + 4096) {
    sourceById.assign(size_t(sourceContacts.back()) + 1, -1);
    for (size_t i = 0; i < sourceContacts.size(); ++i) sourceById[size_t(sourceContacts[i])] = int32_t(sourceOf[i]);
  }

  static const char* const kWide[] = {kReportsDealsByStage, kReportsDealsByClosing, kReportsDealsScan};
  static const char* const kNarrow[] = {kReportsClosedByStage, kReportsClosedByClosing, kReportsClosedScan};
  const char* sql = (narrow ? kNarrow : kWide)[driver];
  const SelColumns col = narrow ? kNarrowColumns : kWideColumns;
  auto rows = QV_TRY(q.Query(sql, stageList, source, cfg.TagID, closedFrom, closedTo, need.Source && !sourceMap));
  bool ordered = true;
  int32_t lastRank = -1;
  int64_t lastID = 0;
  // The deals come stage by stage, so the last stage found is kept.
  int64_t lastStage = 0;
  const SelStage* stage = nullptr;
  while (rows.Next()) {
    const Row& row = rows.row();
    if (need.ClosedOnly && row.IsNull(col.closed)) continue;
    const int64_t stageID = row.Int(1);
    if (!stage || stageID != lastStage) {
      auto st = stages.find(stageID);
      if (st == stages.end()) continue;
      stage = &st->second;
      lastStage = stageID;
    }
    int32_t src = -1;
    if (sourceMap) {
      if (!row.IsNull(col.contact)) {
        const int64_t c = row.Int(col.contact);
        if (!sourceById.empty()) {
          if (c >= 0 && c < int64_t(sourceById.size())) src = sourceById[size_t(c)];
        } else if (auto it = std::ranges::lower_bound(sourceContacts, c); it != sourceContacts.end() && *it == c) {
          src = int32_t(sourceOf[size_t(it - sourceContacts.begin())]);
        }
      }
    } else if (!row.IsNull(col.source)) {
      src = intern(row.TextView(col.source));
    }
    const int64_t id = row.Int(0);
    if (ordered && lastRank >= 0) ordered = std::pair(lastRank, lastID) < std::pair(stage->rank, id);
    lastRank = stage->rank;
    lastID = id;
    add(row, *stage, src);
  }
  QV_TRY(rows.Error());
  return ordered;
}

}  // namespace

Result<std::unordered_map<int64_t, std::string>> ReportsNames(Q& q, const char* sql) {
  std::unordered_map<int64_t, std::string> out;
  auto r = QV_TRY(q.Query(sql));
  while (r.Next()) {
    int64_t id = 0;
    std::string name;
    QV_TRY(r.row().Scan(id, name));
    out.emplace(id, std::move(name));
  }
  QV_TRY(r.Error());
  return out;
}

Result<std::vector<ReportsDeal>> ReportsDeals(Q& q, const ReportConfig& cfg, const ReportsNeed& need) {
  std::unordered_map<int64_t, std::string> reasons;
  if (need.LostReason) reasons = QV_TRY(ReportsNames(q, "SELECT id, name FROM lost_reasons"));
  std::vector<ReportsDeal> out;
  std::vector<std::string> sourceNames;
  // Read column by column: the columns tested for null are the nullable ones, the rest are NOT
  // NULL in the table.
  const bool ordered = QV_TRY(selectDeals(
      q, cfg, need, false, sourceNames, [&](size_t n) { out.reserve(n); },
      [&](const Row& row, const SelStage& stage, int32_t src) {
        ReportsDeal d;
        d.StageID = row.Int(1);
        d.ID = row.Int(0);
        d.Value = row.Int(2);
        d.Currency.assign(row.TextView(3));
        std::optional<int64_t> override, reason;
        if (!row.IsNull(4)) override = row.Int(4);
        d.Created = row.Int(5);
        if (!row.IsNull(6)) d.Closed = row.Int(6);
        if (!row.IsNull(7)) d.Expected = row.Int(7);
        if (!row.IsNull(8)) d.ContactID = row.Int(8);
        if (!row.IsNull(9)) reason = row.Int(9);
        if (src >= 0) d.Source = sourceNames[size_t(src)];
        d.Kind = stage.kind;
        d.Probability = override.value_or(stage.probability);
        d.PipelinePosition = stage.pipelinePosition;
        d.StagePosition = stage.position;
        if (need.LostReason && reason) {
          if (auto it = reasons.find(*reason); it != reasons.end()) d.LostReason = it->second;
        }
        out.push_back(std::move(d));
      }));
  // Month names after the read: the periods' own statements must not run while it steps.
  ReportsLocalPeriods months(q, ReportsLocalPeriods::Unit::Month);
  for (auto& d : out) {
    if (need.MonthClosed && d.Closed) d.MonthClosed = QV_TRY(months.Of(*d.Closed));
    if (need.MonthExpected && d.Expected) d.MonthExpected = QV_TRY(months.Of(*d.Expected));
  }
  if (ordered) return out;
  // The order is made on small keys, then each deal moved once: a deal is a few hundred bytes,
  // and sorting them in place moves each many times.
  struct Key {
    int64_t pipeline, stage, id;
    size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.push_back({out[i].PipelinePosition, out[i].StagePosition, out[i].ID, i});
  std::ranges::sort(keys, [](const Key& a, const Key& b) {
    return std::tie(a.pipeline, a.stage, a.id) < std::tie(b.pipeline, b.stage, b.id);
  });
  // Applied in place, cycle by cycle, so no second copy of the deals is made.
  std::vector<size_t> from(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].at;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    ReportsDeal held = std::move(out[i]);
    size_t j = i;
    while (from[j] != i) {
      out[j] = std::move(out[from[j]]);
      const size_t next = from[j];
      from[j] = j;
      j = next;
    }
    out[j] = std::move(held);
    from[j] = j;
  }
  return out;
}

Result<ReportsClosed> ReportsClosedDeals(Q& q, const ReportConfig& cfg, bool withSource) {
  const ReportsNeed need{
      .Won = true, .Lost = true, .Source = withSource, .ClosedOnly = true, .ClosedFrom = cfg.From, .ClosedTo = cfg.To};
  ReportsClosed out;
  const bool ordered = QV_TRY(selectDeals(
      q, cfg, need, true, out.Sources, [&](size_t n) { out.Deals.reserve(n); },
      [&](const Row& row, const SelStage& stage, int32_t src) {
        ReportsClosedDeal d;
        d.ID = row.Int(0);
        if (!row.IsNull(kNarrowColumns.contact)) {
          d.ContactID = row.Int(kNarrowColumns.contact);
          d.HasContact = true;
        }
        d.Source = src;
        d.Rank = stage.rank;
        d.Won = stage.kind == "won";
        out.Deals.push_back(d);
      }));
  if (!ordered) {
    std::ranges::sort(out.Deals, [](const ReportsClosedDeal& a, const ReportsClosedDeal& b) {
      return std::pair(a.Rank, a.ID) < std::pair(b.Rank, b.ID);
    });
  }
  return out;
}

namespace {

// A period's name of ?1, its bounds read as local midnights, and whether the conversion gives
// that name just inside both bounds and another just outside them.
constexpr const char* kMonthSpan =
    "WITH k(name) AS (SELECT strftime('%Y-%m', ?1, 'unixepoch', 'localtime')), "
    "b(name, s, e) AS (SELECT name, unixepoch(name || '-01', 'utc'), unixepoch(name || '-01', '+1 month', 'utc') "
    "FROM k) "
    "SELECT name, s, e, strftime('%Y-%m', s, 'unixepoch', 'localtime') = name "
    "AND strftime('%Y-%m', s - 1, 'unixepoch', 'localtime') <> name "
    "AND strftime('%Y-%m', e - 1, 'unixepoch', 'localtime') = name "
    "AND strftime('%Y-%m', e, 'unixepoch', 'localtime') <> name FROM b";
// A week is named by the Monday on or before the local day: six days back, then forward to a Monday.
#define QV_WEEK(t) "strftime('%Y-%m-%d', " t ", 'unixepoch', 'localtime', '-6 days', 'weekday 1')"
constexpr const char* kWeekSpan =
    "WITH k(name) AS (SELECT " QV_WEEK("?1") "), "
    "b(name, s, e) AS (SELECT name, unixepoch(name, 'utc'), unixepoch(name, '+7 days', 'utc') FROM k) "
    "SELECT name, s, e, " QV_WEEK("s") " = name AND " QV_WEEK("s - 1") " <> name AND " QV_WEEK("e - 1")
    " = name AND " QV_WEEK("e") " <> name FROM b";
#undef QV_WEEK

}  // namespace

const ReportsLocalPeriods::Span* ReportsLocalPeriods::find(int64_t t) const {
  auto it = std::ranges::upper_bound(spans_, t, {}, &Span::Start);
  if (it == spans_.begin()) return nullptr;
  --it;
  return t < it->End ? &*it : nullptr;
}

Result<std::optional<ReportsLocalPeriods::Span>> ReportsLocalPeriods::SpanOf(int64_t t) {
  if (const Span* s = find(t)) return std::optional<Span>(*s);
  struct Got {
    std::optional<std::string> name;
    std::optional<int64_t> start, end;
    std::optional<bool> confirmed;
  };
  const Got g = QV_TRY(QueryRow<Got>(
      q_, unit_ == Unit::Month ? kMonthSpan : kWeekSpan,
      [](const Row& r) -> Result<Got> {
        Got o;
        QV_TRY(r.Scan(o.name, o.start, o.end, o.confirmed));
        return o;
      },
      t));
  if (!g.name || !g.start || !g.end || !g.confirmed.value_or(false) || !(*g.start <= t && t < *g.end)) {
    return std::optional<Span>();
  }
  Span s{*g.start, *g.end, *g.name};
  auto at = std::ranges::upper_bound(spans_, s.Start, {}, &Span::Start);
  spans_.insert(at, s);
  return std::optional<Span>(std::move(s));
}

Result<std::optional<std::string>> ReportsLocalPeriods::Of(int64_t t) {
  if (const Span* s = find(t)) return std::optional<std::string>(s->Name);
  auto span = QV_TRY(SpanOf(t));
  if (span) return std::optional<std::string>(std::move(span->Name));
  // Bounds the conversion does not confirm (an instant out of its range, say): this one alone.
  return QueryOne<std::optional<std::string>>(
      q_,
      unit_ == Unit::Month ? "SELECT strftime('%Y-%m', ?1, 'unixepoch', 'localtime')"
                           : "SELECT strftime('%Y-%m-%d', ?1, 'unixepoch', 'localtime', '-6 days', 'weekday 1')",
      t);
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

std::pair<std::string, std::string> ReportsSourceKey(std::string_view source) {
  if (source.empty()) return {"", "No source"};
  return {ReportsLower(source), std::string(source)};
}

std::pair<std::string, std::string> ReportsSourceKey(const ReportsDeal& d) {
  return ReportsSourceKey(d.Source ? std::string_view(*d.Source) : std::string_view());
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
