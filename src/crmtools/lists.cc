// list_deals, the three report tools and list_followups.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "crmtools/readparts.h"
#include "db/ids.h"
#include "db/normalize.h"
#include "db/reportframe.h"
#include "db/templates.h"

namespace qv::crmtools::detail {

namespace {

// A fixed span for counting from now. Local calendar days can last 23 or 25 hours, so day and
// month limits are left to SQLite's date modifiers.
constexpr int64_t kDay = 86400;
// Day counts beyond a century are clamped so that the seconds never overflow.
constexpr int64_t kMaxDays = 36500;
// A deal list answers at most this many rows; the first batch of candidates judged.
constexpr size_t kListDealsMost = 201, kListDealsFirstBatch = 256;

// The clamp works in both directions: 40000 days become 36500, or 3,153,600,000 seconds, and a
// negative count gives a negative span.
int64_t DaySeconds(int64_t days) { return std::clamp(days, -kMaxDays, kMaxDays) * kDay; }

// Changes ASCII letters only and leaves other bytes alone, which is enough for comparing with the
// fixed English words below.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  return out;
}

// A name that is not given or blank comes back unset, meaning no restriction. A given name has to
// match a pipeline that is not archived, without regard to ASCII case, or the call fails.
Result<std::optional<int64_t>> PipelineID(ToolCtx& ctx, const std::optional<std::string>& name) {
  if (!name) return std::optional<int64_t>();
  const std::string trimmed(db::UnicodeTrim(*name));
  if (trimmed.empty()) return std::optional<int64_t>();
  auto id = db::QueryOne<int64_t>(
      ctx.Q, "SELECT id FROM pipelines WHERE name = ?1 COLLATE NOCASE AND archived_at IS NULL", trimmed);
  if (!id) return Fail(apperr::Validation("No pipeline named %s", trimmed));
  return std::optional<int64_t>(*id);
}

}  // namespace

json::Value ReportRows(const db::Report& rep) {
  std::vector<json::Value> items;
  // Only the rows that will be shown are built, but the full row count is passed on below, so
  // total and truncated still describe the whole report.
  const size_t n = std::min(rep.Rows.size(), kRowsCap);
  items.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const db::ReportRow& row = rep.Rows[i];
    json::Value values = json::Value::MakeObject();
    // A colon marks a money key such as "open:USD". Its value is in cents and is divided by 100,
    // so 150000 is shown as 1500; other values pass unchanged.
    for (const auto& [k, v] : row.Values)
      values.Set(k, k.find(':') != std::string::npos ? json::Value(v / 100) : json::Value(v));
    json::Value item = json::Value::MakeObject();
    item.Set("label", row.Label);
    item.Set("values", std::move(values));
    item.Set("deals", int64_t(row.DealIDs.size()));
    items.push_back(Norm(item));
  }
  json::Value out = RowsResultTrees(std::move(items), int64_t(rep.Rows.size()), rep.Rows.size());
  out.Set("report", rep.Name);
  json::Value cur = json::Value::MakeArray();
  for (const std::string& c : rep.Currencies) cur.Push(c);
  out.Set("currencies", std::move(cur));
  out.Set("note",
          "Money values are in major units per currency (\"open:USD\"); never add different currencies together.");
  return out;
}

namespace {

// With end set, the result is the last second of the local day: 2025-07-01 gives 23:59:59 of that
// date. The day is added before the conversion to UTC, so a day with a clock change still ends at
// local midnight. SQLite answers NULL for text it cannot read as a date, which becomes the
// validation error.
Result<std::optional<int64_t>> DateArg(ToolCtx& ctx, const std::optional<std::string>& text, bool end) {
  if (!text) return std::optional<int64_t>();
  auto t = QV_TRY(db::QueryOne<std::optional<int64_t>>(
      ctx.Q, end ? "SELECT unixepoch(?1, '+1 day', 'utc') - 1" : "SELECT unixepoch(?1, 'utc')", *text));
  if (!t) return Fail(apperr::Validation("%s is not a date (YYYY-MM-DD)", *text));
  return t;
}

}  // namespace

// Both texts apply the same bounds and differ in how they walk the tables. A bound given as NULL
// is switched off, and with :close set, deals without an expected date drop out. The ties end in
// d.id, so the order is complete and a second run lists the same candidates in the same sequence.
const std::string& ListDealsCandidatesSql(bool open) {
  // Every bound that needs only the deal and its stage; ties keep the order of the driver
  // (stage, board position, id for the open stages; id for a pass over the table).
  auto shape = [](std::string_view from, std::string_view ties) {
    return "SELECT d.id " + std::string(from) +
           " WHERE d.deleted_at IS NULL AND d.ai_excluded = 0 AND s.kind = :status "
           "AND (:min IS NULL OR d.value_cents >= :min) "
           "AND (:close IS NULL OR (d.expected_close_at IS NOT NULL AND d.expected_close_at <= :close)) "
           "AND (:stage IS NULL OR s.name = :stage COLLATE NOCASE) "
           "AND (:pipe IS NULL OR s.pipeline_id = :pipe) "
           "ORDER BY d.value_cents DESC, " +
           std::string(ties) + " LIMIT :limit";
  };
  // Open deals are walked stage by stage through the stage index (the board is a small part of
  // the table); won and lost deals, most of it, in one pass over the table.
  static const std::string byStage =
      shape("FROM stages s CROSS JOIN deals d ON d.stage_id = s.id", "d.stage_id, d.position, d.id");
  static const std::string scan = shape("FROM deals d NOT INDEXED JOIN stages s ON s.id = d.stage_id", "d.id");
  return open ? byStage : scan;
}

// json_each gives each id its array position as key, and ordering by that key keeps the order in
// which the candidates came. A deal whose contact is hidden is dropped, while an excluded company
// only loses its name. Staleness looks at the later of the last activity and the creation. The
// coalesce is needed because SQLite's two-argument max returns NULL if either side is NULL, which
// would lose deals without activity.
const std::string& ListDealsPageSql() {
  static const std::string sql =
      "SELECT d.id, d.title, s.name, d.value_cents, d.currency, "
      "strftime('%Y-%m-%d', d.expected_close_at, 'unixepoch', 'localtime'), c.name, "
      "CASE WHEN co.ai_excluded = 0 THEN co.name END, "
      "(SELECT max(created_at) FROM activities WHERE deal_id = d.id) "
      "FROM json_each(:ids) j CROSS JOIN deals d ON d.id = j.value JOIN stages s ON s.id = d.stage_id "
      "LEFT JOIN contacts c ON c.id = d.contact_id LEFT JOIN companies co ON co.id = d.company_id "
      "WHERE (c.id IS NULL OR " +
      ContactVisibleSql("c") +
      ") AND (:stale IS NULL OR max(coalesce((SELECT max(created_at) FROM activities WHERE deal_id = d.id), 0), "
      "d.created_at) <= :stale) "
      "ORDER BY j.key LIMIT :n";
  return sql;
}

Result<json::Value> ListDeals(ToolCtx& ctx, const ListDealsArgs& a) {
  const std::string status = Lower(a.Status.value_or("open"));
  if (status != "open" && status != "won" && status != "lost") {
    return Fail(apperr::Validation("status is open, won or lost"));
  }
  const std::optional<int64_t> pipe = QV_TRY(PipelineID(ctx, a.Pipeline));
  // The time is read once, so the closing bound, the stale bound and the day counts refer to the
  // same moment.
  const int64_t now = ctx.Q.Now();
  std::optional<int64_t> min, close, stale;
  if (a.MinValue) {
    // A bound beyond the cents range is clamped to it; NaN admits nothing special, so it is unset.
    const double cents = std::round(*a.MinValue * 100);
    // 5000.5 becomes 500050 cents. Converting a double outside the int64 range is undefined in
    // C++, so both ends are tested before the cast; 9.2e18 lies just below the largest int64.
    if (!std::isnan(cents)) {
      constexpr double lo = double(std::numeric_limits<int64_t>::min());
      constexpr double hi = 9.2e18;
      min = cents <= lo ? std::numeric_limits<int64_t>::min() : cents >= hi ? int64_t(hi) : int64_t(cents);
    }
  }
  // There is no lower bound, so deals whose expected date has already passed are included too.
  if (a.ClosingWithinDays) close = now + DaySeconds(*a.ClosingWithinDays);
  if (a.StaleDays) stale = now - DaySeconds(*a.StaleDays);

  // The candidates in answer order, then the visibility of the contact and the staleness (a
  // lookup each) judged only for a batch of them at a time: a call reads one page of rows, not
  // every matching deal's. The first batch is a bounded sort; when hidden or recently active
  // deals leave the page short, every candidate follows in order (those judged skipped), in
  // batches growing until the page is full or the candidates run out.
  std::vector<json::Value> rows;
  // Appends the visible deals of one batch to rows. Its limit is what the page still lacks, so
  // rows never grows beyond 201, however many candidates are handed in.
  auto judge = [&](const std::vector<int64_t>& ids) -> Status {
    const std::string list = db::IdsJSON(ids);  // bound, not copied: it outlives the steps
    auto q = QV_TRY(ctx.Q.Query(ListDealsPageSql(), db::Named{":ids", list}, db::Named{":stale", stale},
                                db::Named{":n", int64_t(kListDealsMost - rows.size())}, ctx.XTag()));
    while (q.Next()) {
      int64_t id = 0, cents = 0;
      std::string title, stage, currency;
      std::optional<std::string> close_on, contact, company;
      std::optional<int64_t> last;
      QV_TRY(q.row().Scan(id, title, stage, cents, currency, close_on, contact, company, last));
      json::Value r = json::Value::MakeObject();
      r.Set("id", id);
      r.Set("title", std::move(title));
      r.Set("stage", std::move(stage));
      r.Set("value", db::TemplatesMoney(cents, currency));
      r.Set("expected_close", OrNull(close_on));
      r.Set("contact", OrNull(contact));
      r.Set("company", OrNull(company));
      // Whole days, with the remainder dropped: 47 hours count as 1. A deal without activity gets
      // null, not 0.
      r.Set("days_since_activity", last ? json::Value((now - *last) / kDay) : json::Value());
      r.Set("link", Link("deal", id));
      rows.push_back(std::move(r));
    }
    return q.Error();
  };
  const std::string& candidates = ListDealsCandidatesSql(status == "open");
  // Both runs of the candidate query take their values from here. They must agree in everything
  // but the limit, or the ids skipped later would not match the first batch.
  auto named = [&](int64_t limit) {
    return std::make_tuple(db::Named{":status", status}, db::Named{":min", min}, db::Named{":close", close},
                           db::Named{":stage", a.Stage}, db::Named{":pipe", pipe}, db::Named{":limit", limit});
  };
  const std::vector<int64_t> first =
      QV_TRY(std::apply([&](const auto&... n) { return db::QueryCol<int64_t>(ctx.Q, candidates, n...); },
                        named(int64_t(kListDealsFirstBatch))));
  QV_TRY(judge(first));
  // Fewer than 256 candidates means there are no others to judge. RowsResult shows 50 of the rows
  // and gives their count as total, so a total of 201 stands for "more than 200".
  if (rows.size() >= kListDealsMost || first.size() < kListDealsFirstBatch) return RowsResult(rows);

  // Holds the whole first batch, including the deals that were turned down, so none is judged or
  // listed twice.
  const std::unordered_set<int64_t> judged(first.begin(), first.end());
  // A negative LIMIT means no limit in SQLite. This query stays open while judge runs its own for
  // each batch.
  auto cand = QV_TRY(std::apply([&](const auto&... n) { return ctx.Q.Query(candidates, n...); }, named(-1)));
  bool more = true;
  // Batches hold 2,048 candidates, then 16,384, and so on by a factor of 8, which keeps the number
  // of page queries low when most deals are filtered out.
  for (size_t batch = kListDealsFirstBatch * 8; more && rows.size() < kListDealsMost; batch *= 8) {
    std::vector<int64_t> ids;
    // The size is tested before Next is called. In the other order, a full batch would still fetch
    // one more candidate and lose it.
    while (ids.size() < batch && (more = cand.Next())) {
      if (!judged.contains(cand.row().Int(0))) ids.push_back(cand.row().Int(0));
    }
    // Next returns false at the end and on failure alike, so the error is checked before the batch
    // is used.
    QV_TRY(cand.Error());
    if (ids.empty()) break;
    QV_TRY(judge(ids));
  }
  return RowsResult(rows);
}

// The name is resolved before the report runs, so an unknown pipeline fails the call and does not
// produce an empty summary.
Result<json::Value> PipelineSummary(ToolCtx& ctx, const std::optional<std::string>& pipeline) {
  db::ReportConfig cfg;
  cfg.PipelineID = QV_TRY(PipelineID(ctx, pipeline));
  cfg.GroupBy = "stage";
  db::Report rep = QV_TRY(db::ReportsRun(ctx.Q, "pipeline", cfg));
  return ReportRows(rep);
}

// Both ends are inclusive and in local time: "2025-02" runs from 1 February 00:00:00 to 28
// February 23:59:59. Without a month, the current local one is used. Text such as "2025-13" makes
// a date SQLite cannot read, so both columns are NULL and the call fails.
Result<std::pair<int64_t, int64_t>> MonthRange(ToolCtx& ctx, const std::optional<std::string>& month) {
  std::string first = month
                          ? *month + "-01"
                          : QV_TRY(db::QueryOne<std::string>(ctx.Q, "SELECT strftime('%Y-%m-01', 'now', 'localtime')"));
  struct Range {
    std::optional<int64_t> from, next;
  };
  Range r = QV_TRY(db::QueryRow<Range>(
      ctx.Q, "SELECT unixepoch(?1, 'utc'), unixepoch(?1, '+1 month', 'utc')",
      [](const db::Row& row) -> Result<Range> {
        Range o;
        QV_TRY(row.Scan(o.from, o.next));
        return o;
      },
      first));
  if (!r.from || !r.next) return Fail(apperr::Validation("month is YYYY-MM"));
  return std::pair<int64_t, int64_t>(*r.from, *r.next - 1);
}

Result<json::Value> Forecast(ToolCtx& ctx, const std::optional<std::string>& month) {
  const auto [from, to] = QV_TRY(MonthRange(ctx, month));
  db::ReportConfig cfg;
  cfg.From = from;
  cfg.To = to;
  db::Report rep = QV_TRY(db::ReportsRun(ctx.Q, "forecast", cfg));
  return ReportRows(rep);
}

// "kpi" is refused by name, even where ReportsIsKind would accept it.
Result<json::Value> RunReport(ToolCtx& ctx, const ReportArgs& a) {
  if (a.Report == "kpi" || !db::ReportsIsKind(a.Report)) return Fail(apperr::Validation("Unknown report %s", a.Report));
  db::ReportConfig cfg;
  cfg.From = QV_TRY(DateArg(ctx, a.From, false));
  // The end date counts in full, so the same date in both arguments covers one whole day.
  cfg.To = QV_TRY(DateArg(ctx, a.To, true));
  cfg.GroupBy = a.GroupBy;
  db::Report rep = QV_TRY(db::ReportsRun(ctx.Q, a.Report, cfg));
  return ReportRows(rep);
}

Result<json::Value> ListFollowups(ToolCtx& ctx, const FollowupArgs& a) {
  const std::string range = Lower(a.Range.value_or("open"));
  struct Day {
    int64_t today = 0, tomorrow = 0;
  };
  // The time is moved to local before it is cut to midnight and moved back afterwards; cutting it
  // in UTC would put the change of day at the wrong hour. Both limits come from one statement, so
  // they belong to the same day.
  Day day = QV_TRY(db::QueryRow<Day>(ctx.Q,
                                     "SELECT unixepoch('now', 'localtime', 'start of day', 'utc'), "
                                     "unixepoch('now', 'localtime', 'start of day', '+1 day', 'utc')",
                                     [](const db::Row& row) -> Result<Day> {
                                       Day o;
                                       QV_TRY(row.Scan(o.today, o.tomorrow));
                                       return o;
                                     }));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // The range includes lo and excludes hi, so "overdue", "today" and "upcoming" meet without
  // overlap. A follow-up due earlier today therefore counts as today and not as overdue. "open"
  // keeps the widest limits.
  int64_t lo = kMin, hi = kMax;
  if (range == "today") {
    lo = day.today;
    hi = day.tomorrow;
  } else if (range == "overdue") {
    hi = day.today;
  } else if (range == "upcoming") {
    lo = day.tomorrow;
  } else if (range != "open") {
    return Fail(apperr::Validation("range is overdue, today, upcoming or open"));
  }
  // A follow-up is listed only if its own contact, its deal and that deal's contact may all be
  // shown; a missing link passes. The :contact filter looks at the follow-up's own contact and
  // does not reach one linked only through the deal.
  static const std::string sql =
      "SELECT f.id, f.note, f.kind, strftime('%Y-%m-%d %H:%M', f.due_at, 'unixepoch', 'localtime'), c.id, c.name, "
      "d.id, d.title FROM followups f LEFT JOIN contacts c ON c.id = f.contact_id LEFT JOIN deals d ON d.id = "
      "f.deal_id LEFT JOIN contacts dc ON dc.id = d.contact_id "
      "WHERE f.done_at IS NULL AND f.deleted_at IS NULL AND f.due_at >= :lo AND f.due_at < :hi "
      "AND (:contact IS NULL OR f.contact_id = :contact) AND (c.id IS NULL OR " +
      ContactVisibleSql("c") +
      ") AND (d.id IS NULL OR (d.deleted_at IS NULL AND d.ai_excluded = 0 AND (dc.id IS NULL OR " +
      ContactVisibleSql("dc") + "))) ORDER BY f.due_at LIMIT 201";
  auto q = QV_TRY(
      ctx.Q.Query(sql, db::Named{":lo", lo}, db::Named{":hi", hi}, db::Named{":contact", a.ContactID}, ctx.XTag()));
  std::vector<json::Value> rows;
  while (q.Next()) {
    int64_t id = 0;
    std::optional<std::string> note, cname, dtitle;
    std::string kind, due;
    std::optional<int64_t> cid, did;
    QV_TRY(q.row().Scan(id, note, kind, due, cid, cname, did, dtitle));
    json::Value r = json::Value::MakeObject();
    r.Set("id", id);
    r.Set("note", OrNull(note));
    r.Set("kind", std::move(kind));
    r.Set("due", std::move(due));
    // Both start as null and stay so when the follow-up has no such link, which keeps the two
    // members present in each row.
    json::Value contact, deal;
    if (cid) {
      contact = json::Value::MakeObject();
      contact.Set("id", *cid);
      contact.Set("name", OrNull(cname));
      contact.Set("link", Link("contact", *cid));
    }
    if (did) {
      deal = json::Value::MakeObject();
      deal.Set("id", *did);
      deal.Set("title", OrNull(dtitle));
      deal.Set("link", Link("deal", *did));
    }
    r.Set("contact", std::move(contact));
    r.Set("deal", std::move(deal));
    rows.push_back(std::move(r));
  }
  // A failure part way through also ends the loop, so without this check a partial list would be
  // answered as complete.
  QV_TRY(q.Error());
  return RowsResult(rows);
}

}  // namespace qv::crmtools::detail
