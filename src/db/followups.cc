/*
 * Reads and writes the followups table, and turns completing a repeating row into the next row of
 * its series. Queries that return follow-ups map columns by name through MapColumns and FromRow,
 * and the writing calls that return one finish by reading the row back with FollowupsGet. Deleted
 * rows stay in the table with deleted_at set, and the reads filter them out. FollowupsSetDone does
 * the most: it stamps the row, logs an activity, calls NextInSeries, then tells the plan. Several
 * calls run more than one statement, so the caller's transaction is what makes them atomic.
 */
#include "db/followups.h"

#include <array>

#include "apperr/error.h"
#include "db/activities.h"
#include "db/automation.h"
#include "db/ids.h"
#include "db/normalize.h"
#include "log/log.h"

namespace qv::db {

namespace {

// 30 * 86400 seconds, the window of the "active" range.
constexpr int64_t kThirtyDays = 2592000;

// ---- reading by column name -----------------------------------------------------------------
// Rows are read with SELECT * and matched by name, so columns that later migrations add (or
// reorder) change nothing. The mapping is worked out once per result set.

enum class Col {
  Skip,
  ID,
  ContactID,
  DealID,
  DueAt,
  Note,
  DoneAt,
  NotifiedAt,
  CreatedAt,
  Kind,
  PlanRunID,
  PlanStepID,
  RepeatRule,
  RepeatUntil,
  SeriesID,
  SeriesIndex,
};

// Table columns without an entry here, such as scheduled_at and deleted_at, map to Skip and never
// reach a Followup. A new field needs an enum value, an entry here with the array size raised, and
// a case in FromRow.
constexpr std::array<std::pair<std::string_view, Col>, 15> kColumns = {{
    {"id", Col::ID},
    {"contact_id", Col::ContactID},
    {"deal_id", Col::DealID},
    {"due_at", Col::DueAt},
    {"note", Col::Note},
    {"done_at", Col::DoneAt},
    {"notified_at", Col::NotifiedAt},
    {"created_at", Col::CreatedAt},
    {"kind", Col::Kind},
    {"plan_run_id", Col::PlanRunID},
    {"plan_step_id", Col::PlanStepID},
    {"repeat_rule", Col::RepeatRule},
    {"repeat_until", Col::RepeatUntil},
    {"series_id", Col::SeriesID},
    {"series_index", Col::SeriesIndex},
}};

std::vector<Col> MapColumns(const Row& r) {
  // Starting from Skip means an unknown column needs no handling. A known column missing from the
  // result simply leaves its field at the default.
  std::vector<Col> cols(size_t(r.ColumnCount()), Col::Skip);
  for (int i = 0; i < r.ColumnCount(); i++) {
    std::string_view name = r.ColumnName(i);
    for (const auto& [n, c] : kColumns) {
      if (n == name) {
        cols[size_t(i)] = c;
        break;
      }
    }
  }
  return cols;
}

Result<Followup> FromRow(const Row& r, const std::vector<Col>& cols) {
  Followup f;
  // The rule arrives as text and is parsed after the loop, so a parse failure can be told apart
  // from a failed column read.
  std::optional<std::string> rule;
  for (int i = 0; i < int(cols.size()); i++) {
    Status st;
    switch (cols[size_t(i)]) {
      case Col::Skip: break;
      case Col::ID: st = r.ScanAt(i, f.ID); break;
      case Col::ContactID: st = r.ScanAt(i, f.ContactID); break;
      case Col::DealID: st = r.ScanAt(i, f.DealID); break;
      case Col::DueAt: st = r.ScanAt(i, f.DueAt); break;
      case Col::Note: st = r.ScanAt(i, f.Note); break;
      case Col::DoneAt: st = r.ScanAt(i, f.DoneAt); break;
      case Col::NotifiedAt: st = r.ScanAt(i, f.NotifiedAt); break;
      case Col::CreatedAt: st = r.ScanAt(i, f.CreatedAt); break;
      case Col::Kind: st = r.ScanAt(i, f.Kind); break;
      case Col::PlanRunID: st = r.ScanAt(i, f.PlanRunID); break;
      case Col::PlanStepID: st = r.ScanAt(i, f.PlanStepID); break;
      case Col::RepeatRule: st = r.ScanAt(i, rule); break;
      case Col::RepeatUntil: st = r.ScanAt(i, f.RepeatUntil); break;
      case Col::SeriesID: st = r.ScanAt(i, f.SeriesID); break;
      case Col::SeriesIndex: st = r.ScanAt(i, f.SeriesIndex); break;
    }
    // The first column that fails to scan fails the row; a skipped column leaves st at its
    // default, which passes.
    QV_TRY(st);
  }
  // A rule that no longer reads is treated as none, so such a row still lists and completes.
  if (rule) {
    if (auto rr = RepeatFromJson(*rule)) f.Repeat = std::move(*rr);
  }
  return f;
}

template <class... A>
Result<std::vector<Followup>> ListNamed(Q& q, std::string_view sql, const A&... a) {
  auto rows = QV_TRY(q.Query(sql, a...));
  std::vector<Followup> out;
  std::vector<Col> cols;
  while (rows.Next()) {
    // The mapping needs a current row to ask for names, so it is made on the first one and reused.
    // An empty result never builds it.
    if (cols.empty()) cols = MapColumns(rows.row());
    out.push_back(QV_TRY(FromRow(rows.row(), cols)));
  }
  // Next() returns false both at the end and on an error, so without this check a broken read
  // would pass for a short list.
  QV_TRY(rows.Error());
  return out;
}

// The stored form of a rule: NULL for none; a rule that cannot be written is stored as
// empty text, which reads back as none.
std::optional<std::string> RuleText(const std::optional<Repeat>& rule) {
  if (!rule) return std::nullopt;
  auto text = RepeatToJson(*rule);
  return text ? std::move(*text) : std::string();
}

// Absent, empty and blank notes all become NULL. The result is a view rather than a copy, so the
// string passed in must outlive the statement it is bound to.
std::optional<std::string_view> TrimmedNote(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string_view t = UnicodeTrim(*note);
  if (t.empty()) return std::nullopt;
  return t;
}

// Creates the occurrence after the completed one (before), unless the series is over.
Status NextInSeries(Q& q, const Followup& before, int64_t after) {
  if (!before.Repeat) return {};
  const Repeat& rule = *before.Repeat;
  // SeriesIndex counts from 0 and Count is the total. With Count 3, completing index 1 goes on (3
  // > 2) and completing index 2 stops (3 <= 3). Count 0 stops after the first, just as 1 does.
  if (rule.Count && int64_t(*rule.Count) <= before.SeriesIndex + 1) return {};
  // Reopening and completing again must not grow the series twice: only the newest live
  // occurrence extends it.
  const int64_t series = before.SeriesID.value_or(before.ID);
  auto later = QV_TRY(
      QueryOne<int64_t>(q,
                        "SELECT EXISTS (SELECT 1 FROM followups WHERE id > ?1 AND series_id = ?2 AND series_index > ?3 "
                        "AND deleted_at IS NULL)",
                        before.ID, series, before.SeriesIndex));
  if (later) return {};
  // The rhythm is counted from the scheduled time, not from a snoozed due_at. Rows stored without
  // scheduled_at fall back to due_at.
  auto base =
      QV_TRY(QueryOne<int64_t>(q, "SELECT coalesce(scheduled_at, due_at) FROM followups WHERE id = ?1", before.ID));
  SystemLocal tz(q);
  auto next = RecurrenceNextDue(rule, base, after, tz);
  // This test has to come before the QV_TRY below, which would turn the end of the calendar into a
  // failed completion. Other errors still go through it.
  if (!next && RecurrenceOutOfRange(next.error())) {
    // The rhythm runs past the calendar: this completion ends the series.
    log::Warn("repeating follow-up ends: next date out of range", {{"followup", before.ID}});
    return {};
  }
  int64_t due = QV_TRY(std::move(next));
  // RepeatUntil is inclusive: an occurrence due exactly then is still created, one due a second
  // later is not.
  if (before.RepeatUntil && *before.RepeatUntil < due) return {};
  // The new row copies the stored columns, including the raw rule text, and gets the same time as
  // due_at and scheduled_at. Plan ids are left out of the copy, so completing a later occurrence
  // does not report the plan step again.
  QV_TRY(
      q.Exec("INSERT INTO followups (contact_id, deal_id, due_at, note, kind, repeat_rule, repeat_until, series_id, "
             "series_index, scheduled_at) "
             "SELECT contact_id, deal_id, ?2, note, kind, repeat_rule, repeat_until, coalesce(series_id, id), "
             "series_index + 1, ?2 FROM followups WHERE id = ?1",
             before.ID, due));
  return {};
}

}  // namespace

Result<Followup> FollowupsGet(Q& q, int64_t id) {
  auto rows = QV_TRY(q.Query("SELECT * FROM followups WHERE id = ?1 AND deleted_at IS NULL", id));
  if (!rows.Next()) {
    // A failed read also yields no row; checking it first keeps a database error from being
    // reported as not found.
    QV_TRY(rows.Error());
    return Fail(apperr::NotFound("follow-up"));
  }
  return FromRow(rows.row(), MapColumns(rows.row()));
}

Result<std::vector<Followup>> FollowupsList(Q& q, std::string_view range) {
  const int64_t since = q.Now() - kThirtyDays;
  // Equal due times come by id, so a list reads the same twice.
  if (range == "open") {
    // ?1 = ?1 is always true here. It gives the bound time a placeholder, so this query takes the
    // same argument as the "active" one.
    return ListNamed(q,
                     "SELECT * FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND ?1 = ?1 "
                     "ORDER BY due_at, id",
                     since);
  }
  if (range == "active") {
    return ListNamed(q,
                     "SELECT * FROM followups WHERE deleted_at IS NULL AND (done_at IS NULL OR done_at >= ?1) "
                     "ORDER BY due_at, id",
                     since);
  }
  if (range == "all") {
    return ListNamed(q, "SELECT * FROM followups WHERE deleted_at IS NULL AND ?1 = ?1 ORDER BY due_at, id", since);
  }
  return Fail(apperr::Validation("Unknown range %s", range));
}

Result<Followup> FollowupsCreate(Q& q, const FollowupInput& in) {
  // Checked before the rule, so input with both faults reports the due date.
  if (in.DueAt <= 0) return Fail(apperr::Validation("A due date is required"));
  if (in.Repeat) QV_TRY(in.Repeat->Validate());
  auto rule = RuleText(in.Repeat);
  auto ins = QV_TRY(
      q.Exec("INSERT INTO followups (contact_id, deal_id, due_at, note, repeat_rule, repeat_until, scheduled_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?3)",
             in.ContactID, in.DealID, in.DueAt, TrimmedNote(in.Note), rule, in.RepeatUntil));
  const int64_t id = ins.lastInsertId;
  // The first occurrence heads its own series.
  if (in.Repeat) QV_TRY(q.Exec("UPDATE followups SET series_id = ?1 WHERE id = ?1", id));
  return FollowupsGet(q, id);
}

Result<Followup> FollowupsUpdate(Q& q, int64_t id, const FollowupPatch& p) {
  // The UPDATE below matches on id alone, so this read is what refuses missing and deleted rows.
  QV_TRY(FollowupsGet(q, id));
  if (p.Repeat.HasValue()) QV_TRY(p.Repeat.Val->Validate());

  // Stays empty both when the patch has no rule and when it clears one; the Set flag bound as ?4
  // tells the two apart.
  std::optional<std::string> rule;
  if (p.Repeat.Set) rule = RuleText(p.Repeat.Val);
  std::optional<std::string_view> note;
  if (p.Note.Set) note = TrimmedNote(p.Note.Val);

  // One statement; each flag says whether its field is in the patch. A new due date moves the
  // schedule too (the rhythm restarts from it) and lets the reminder fire again. Clearing the
  // rule leaves the series; setting one keeps the series id or starts a series here.
  QV_TRY(
      q.Exec("UPDATE followups SET "
             "due_at = CASE WHEN ?2 THEN ?3 ELSE due_at END, "
             "scheduled_at = CASE WHEN ?2 THEN ?3 ELSE scheduled_at END, "
             "notified_at = CASE WHEN ?2 THEN NULL ELSE notified_at END, "
             "repeat_rule = CASE WHEN ?4 THEN ?5 ELSE repeat_rule END, "
             "series_id = CASE WHEN NOT ?4 THEN series_id WHEN ?5 IS NULL THEN NULL ELSE coalesce(series_id, id) END, "
             "repeat_until = CASE WHEN ?6 THEN ?7 ELSE repeat_until END, "
             "note = CASE WHEN ?8 THEN ?9 ELSE note END, "
             "contact_id = CASE WHEN ?10 THEN ?11 ELSE contact_id END, "
             "deal_id = CASE WHEN ?12 THEN ?13 ELSE deal_id END, "
             "updated_at = ?14 "
             "WHERE id = ?1",
             id, p.DueAt.has_value(), p.DueAt, p.Repeat.Set, rule, p.RepeatUntil.Set, p.RepeatUntil.Val, p.Note.Set,
             note, p.ContactID.Set, p.ContactID.Val, p.DealID.Set, p.DealID.Val, q.Now()));
  return FollowupsGet(q, id);
}

Result<Followup> FollowupsSetDone(Q& q, int64_t id, bool done) {
  // Read before the UPDATE, because the old done_at decides whether this is a real completion or a
  // repeat of one.
  Followup before = QV_TRY(FollowupsGet(q, id));
  const int64_t now = q.Now();
  std::optional<int64_t> doneAt;
  if (done) doneAt = now;
  QV_TRY(q.Exec("UPDATE followups SET done_at = ?2, updated_at = ?3 WHERE id = ?1", id, doneAt, now));
  // Completing a row already done only stamps it again; the activity, the next occurrence and the
  // plan call belong to the change from open to done.
  if (done && !before.DoneAt) {
    if (before.ContactID || before.DealID) {
      std::string_view body = before.Note ? std::string_view(*before.Note) : std::string_view("Follow-up done");
      QV_TRY(ActivitiesAdd(q, before.ContactID, before.DealID, ActivityKindName(ActivityKind::FollowupDone), body,
                           std::nullopt));
    }
    QV_TRY(NextInSeries(q, before, now));
    if (before.PlanRunID && before.PlanStepID) {
      QV_TRY(Automation(q).PlansStepDone(q, *before.PlanRunID, *before.PlanStepID, now));
    }
  }
  return FollowupsGet(q, id);
}

Result<Followup> FollowupsSnooze(Q& q, int64_t id, int64_t until) {
  QV_TRY(FollowupsGet(q, id));
  // SQLite evaluates the right-hand sides against the old row, so coalesce sees the due time
  // before the snooze. Due 100 snoozed to 200 stores schedule 100; snoozed again to 300 it still
  // keeps 100.
  QV_TRY(
      q.Exec("UPDATE followups SET scheduled_at = coalesce(scheduled_at, due_at), due_at = ?2, notified_at = NULL, "
             "updated_at = ?3 WHERE id = ?1",
             id, until, q.Now()));
  return FollowupsGet(q, id);
}

Status FollowupsSoftDelete(Q& q, int64_t id) {
  QV_TRY(q.Exec("UPDATE followups SET deleted_at = ?2 WHERE id = ?1", id, q.Now()));
  return {};
}

Result<Followup> FollowupsRestore(Q& q, int64_t id) {
  // Restoring a live row changes nothing; an unknown id updates no row and then fails in the read
  // below.
  QV_TRY(q.Exec("UPDATE followups SET deleted_at = NULL WHERE id = ?1", id));
  return FollowupsGet(q, id);
}

Result<std::optional<int64_t>> FollowupsNextDue(Q& q, int64_t after) {
  // min() over no rows still gives one row holding NULL, hence the optional inside the result. The
  // strict > here complements the <= in FollowupsDueUnannounced, so a time equal to the bound
  // falls to exactly one of them.
  return QueryOne<std::optional<int64_t>>(
      q,
      "SELECT min(due_at) FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND notified_at IS NULL "
      "AND due_at > ?1",
      after);
}

Result<std::vector<Followup>> FollowupsDueUnannounced(Q& q, int64_t now) {
  return ListNamed(q,
                   "SELECT * FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND notified_at IS NULL "
                   "AND due_at <= ?1 ORDER BY due_at",
                   now);
}

Status FollowupsMarkNotified(Q& q, std::span<const int64_t> ids) {
  // Nothing to mark means no write at all.
  if (ids.empty()) return {};
  // One statement for the whole set: a first pass after a long absence may mark thousands.
  const std::string list = IdsJSON(ids);
  QV_TRY(q.Exec("UPDATE followups SET notified_at = ?2 WHERE id IN (SELECT value FROM json_each(?1))", list, q.Now()));
  return {};
}

Result<int64_t> FollowupsOverdueCount(Q& q) {
  // notified_at plays no part: a delivered reminder stays overdue until its follow-up is done,
  // deleted or moved.
  return QueryOne<int64_t>(
      q, "SELECT count(*) FROM followups WHERE deleted_at IS NULL AND done_at IS NULL AND due_at <= ?1", q.Now());
}

}  // namespace qv::db
