/*
 * Stores plans and turns a started plan into dated follow-ups. Starting one inserts a run and
 * either all follow-ups at once (fixed) or the first alone (chained); each report of a finished
 * step then adds the next one or completes the run, and stopping a run bins what is still open.
 * Due times come from one date helper that asks SQLite for local time. Changes take several
 * statements on the caller's Q and no transaction is opened here, so the caller's decides whether
 * they stand or fall together.
 */
#include "db/plans.h"

#include <unordered_map>

#include "apperr/error.h"
#include "db/activities.h"
#include "db/normalize.h"

namespace qv::db {

namespace {

constexpr std::string_view kStepKinds[] = {"call", "email", "meeting", "task"};

// Reads by position: the SELECT lists in PlansRunsRecent and plansRunGet must keep exactly this
// column order.
Result<Run> RunFromRow(const Row& r) {
  Run run;
  QV_TRY(r.Scan(run.ID, run.PlanID, run.ContactID, run.DealID, run.Status, run.StopReason, run.StartedAt, run.EndedAt));
  return run;
}

// Returns the first rule broken and writes nothing, so PlansSave can call it before touching a
// table. Delays of 0 and 365 pass, -1 and 366 do not.
Status PlansCheck(const Plan& p) {
  if (UnicodeTrim(p.Name).empty()) return Fail(apperr::Validation("Plan name is required"));
  if (p.Steps.empty()) return Fail(apperr::Validation("Add at least one step"));
  if (p.Mode != "chained" && p.Mode != "fixed") return Fail(apperr::Validation("Choose chained or fixed"));
  for (const Step& s : p.Steps) {
    bool known = false;
    for (std::string_view k : kStepKinds) known = known || s.Kind == k;
    if (!known) return Fail(apperr::Validation("Unknown step kind %s", s.Kind));
    if (UnicodeTrim(s.Title).empty()) return Fail(apperr::Validation("Every step needs a title"));
    if (s.DelayDays < 0 || s.DelayDays > 365 || (s.DelayFrom != "start" && s.DelayFrom != "previous")) {
      return Fail(apperr::Validation("Delays are 0 to 365 days, from the start or the previous step"));
    }
  }
  return {};
}

// A plan activity on the run's contact and deal; nothing when the run has neither.
Status plansLog(Q& q, const Run& run, std::string_view body) {
  if (!run.ContactID && !run.DealID) return {};
  QV_TRY(ActivitiesAdd(q, run.ContactID, run.DealID, ActivityKindName(ActivityKind::Plan), body, std::nullopt));
  return {};
}

// The follow-up of one step of a run, due at dueAt.
Status plansCreateStep(Q& q, const Run& run, const Step& step, int64_t dueAt) {
  // The title is copied into the note, so renaming the step later leaves follow-ups already
  // created as they were.
  QV_TRY(
      q.Exec("INSERT INTO followups (contact_id, deal_id, due_at, note, kind, plan_run_id, plan_step_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             run.ContactID, run.DealID, dueAt, step.Title, step.Kind, run.ID, step.ID));
  return {};
}

// The plan's name, empty when the plan is gone.
Result<std::string> plansName(Q& q, int64_t planId) {
  auto name = QV_TRY(QueryOpt<std::string>(q, "SELECT name FROM plans WHERE id = ?1", planId));
  return name.value_or("");
}

}  // namespace

Result<std::vector<Plan>> PlansList(Q& q) {
  auto plans =
      QV_TRY(QueryList<Plan>(q, "SELECT id, name, description, mode FROM plans ORDER BY name COLLATE NOCASE, id",
                             [](const Row& r) -> Result<Plan> {
                               Plan p;
                               int64_t id = 0;
                               QV_TRY(r.Scan(id, p.Name, p.Description, p.Mode));
                               p.ID = id;
                               return p;
                             }));
  if (plans.empty()) return plans;
  // The map points into plans, which must not grow or be reordered from here on, or the pointers
  // go stale.
  std::unordered_map<int64_t, Plan*> byId;
  byId.reserve(plans.size());
  for (auto& p : plans) byId.emplace(*p.ID, &p);

  // Steps and stage links of every plan in one statement each, handed out by plan id.
  auto steps = QV_TRY(
      q.Query("SELECT plan_id, id, kind, title, delay_days, delay_from, business_days, template_id FROM plan_steps "
              "ORDER BY plan_id, position, id"));
  while (steps.Next()) {
    int64_t planId = 0, id = 0;
    Step s;
    QV_TRY(steps.row().Scan(planId, id, s.Kind, s.Title, s.DelayDays, s.DelayFrom, s.BusinessDays, s.TemplateID));
    s.ID = id;
    if (auto it = byId.find(planId); it != byId.end()) it->second->Steps.push_back(std::move(s));
  }
  QV_TRY(steps.Error());

  auto links = QV_TRY(q.Query("SELECT plan_id, stage_id FROM stage_plans ORDER BY plan_id, stage_id"));
  while (links.Next()) {
    int64_t planId = 0, stageId = 0;
    QV_TRY(links.row().Scan(planId, stageId));
    if (auto it = byId.find(planId); it != byId.end()) it->second->StageIDs.push_back(stageId);
  }
  QV_TRY(links.Error());
  return plans;
}

Result<std::vector<Run>> PlansRunsRecent(Q& q) {
  // A comparison with NULL is never true, so a running run without ended_at is kept by the status
  // test alone.
  return QueryList<Run>(
      q,
      "SELECT id, plan_id, contact_id, deal_id, status, stop_reason, started_at, ended_at FROM plan_runs "
      "WHERE status = 'running' OR ended_at >= ?1 ORDER BY id",
      RunFromRow, q.Now() - kPlansRecentSeconds);
}

Result<Plan> PlansGet(Q& q, int64_t id) {
  auto found = QueryRow<Plan>(
      q, "SELECT id, name, description, mode FROM plans WHERE id = ?1",
      [](const Row& r) -> Result<Plan> {
        Plan p;
        int64_t pid = 0;
        QV_TRY(r.Scan(pid, p.Name, p.Description, p.Mode));
        p.ID = pid;
        return p;
      },
      id);
  if (!found) {
    if (found.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("plan"));
    return Fail(std::move(found).error());
  }
  Plan p = std::move(*found);
  p.Steps = QV_TRY(QueryList<Step>(
      q,
      "SELECT id, kind, title, delay_days, delay_from, business_days, template_id FROM plan_steps "
      "WHERE plan_id = ?1 ORDER BY position, id",
      [](const Row& r) -> Result<Step> {
        Step s;
        int64_t sid = 0;
        QV_TRY(r.Scan(sid, s.Kind, s.Title, s.DelayDays, s.DelayFrom, s.BusinessDays, s.TemplateID));
        s.ID = sid;
        return s;
      },
      id));
  p.StageIDs =
      QV_TRY(QueryCol<int64_t>(q, "SELECT stage_id FROM stage_plans WHERE plan_id = ?1 ORDER BY stage_id", id));
  return p;
}

Result<Plan> PlansSave(Q& q, const Plan& plan) {
  QV_TRY(PlansCheck(plan));
  const std::string name(UnicodeTrim(plan.Name));
  std::optional<std::string> description;
  if (plan.Description) {
    std::string_view d = UnicodeTrim(*plan.Description);
    if (!d.empty()) description = std::string(d);
  }
  int64_t id = 0;
  if (plan.ID) {
    id = *plan.ID;
    QV_TRY(q.Exec("UPDATE plans SET name = ?2, description = ?3, mode = ?4 WHERE id = ?1", id, name, description,
                  plan.Mode));
  } else {
    id = QV_TRY(q.Exec("INSERT INTO plans (name, description, mode) VALUES (?1, ?2, ?3)", name, description, plan.Mode))
             .lastInsertId;
  }

  // The steps not sent go; the kept ids are handed over as one JSON list.
  std::string kept = "[";
  for (const Step& s : plan.Steps) {
    if (!s.ID) continue;
    if (kept.size() > 1) kept += ',';
    kept += std::to_string(*s.ID);
  }
  kept += ']';
  // This must run before the inserts below, whose new ids are not in the list and would be deleted
  // again. If no step was sent with an id, the list is "[]" and every old step of the plan goes.
  QV_TRY(q.Exec("DELETE FROM plan_steps WHERE plan_id = ?1 AND id NOT IN (SELECT value FROM json_each(?2))", id, kept));
  // The index in the sent list becomes the position, so sending the steps in another order
  // reorders them.
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    const Step& s = plan.Steps[i];
    const std::string title(UnicodeTrim(s.Title));
    if (s.ID) {
      // An id of another plan's step matches nothing and is dropped.
      QV_TRY(
          q.Exec("UPDATE plan_steps SET position = ?2, kind = ?3, title = ?4, delay_days = ?5, delay_from = ?6, "
                 "business_days = ?7, template_id = ?8 WHERE id = ?9 AND plan_id = ?1",
                 id, int64_t(i), s.Kind, title, s.DelayDays, s.DelayFrom, s.BusinessDays, s.TemplateID, *s.ID));
    } else {
      QV_TRY(q.Exec(
          "INSERT INTO plan_steps (plan_id, position, kind, title, delay_days, delay_from, business_days, template_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          id, int64_t(i), s.Kind, title, s.DelayDays, s.DelayFrom, s.BusinessDays, s.TemplateID));
    }
  }

  QV_TRY(q.Exec("DELETE FROM stage_plans WHERE plan_id = ?1", id));
  for (int64_t stageId : plan.StageIDs) {
    QV_TRY(q.Exec("INSERT OR IGNORE INTO stage_plans (stage_id, plan_id) VALUES (?1, ?2)", stageId, id));
  }
  return PlansGet(q, id);
}

Status PlansDelete(Q& q, int64_t id) {
  auto running = QV_TRY(
      QueryCol<int64_t>(q, "SELECT id FROM plan_runs WHERE plan_id = ?1 AND status = 'running' ORDER BY id", id));
  // Stopping comes first because PlansStop needs the run row and reads the plan's name for its log
  // entry; it also bins the open follow-ups, which would otherwise outlive the plan.
  for (int64_t runId : running) QV_TRY(PlansStop(q, runId, "The plan was deleted"));
  QV_TRY(q.Exec("DELETE FROM plan_runs WHERE plan_id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM plans WHERE id = ?1", id));
  return {};
}

Result<int64_t> PlansAddDays(Q& q, int64_t from, int64_t days, bool businessDays) {
  if (days <= 0) return from;
  int64_t offset = days;
  if (businessDays) {
    // Adding whole days in local time moves the weekday by as many, so one reading of from's
    // local weekday decides every offset.
    const int64_t w0 = QV_TRY(QueryOne<int64_t>(
        q, "SELECT CAST(strftime('%w', ?1, 'unixepoch', 'localtime', ?2) AS INTEGER)", from, "+0 days"));
    int64_t counted = 0;
    offset = 0;
    // Walks day by day and counts only weekdays, with 0 as Sunday and 6 as Saturday; holidays are
    // not known here. From a Friday (w0 = 5) plus 2: offsets 1 and 2 are the weekend, 3 is Monday
    // and 4 is Tuesday, so offset ends at 4.
    while (counted < days) {
      ++offset;
      const int64_t w = (w0 + offset) % 7;
      if (w != 0 && w != 6) ++counted;
    }
  }
  const std::string shift = "+" + std::to_string(offset) + " days";
  // The modifiers apply left to right: to local time, back to midnight, forward by whole days, to
  // nine o'clock, then back to UTC. Moving on the local clock keeps 09:00 even when daylight
  // saving changes in between.
  return QueryOne<int64_t>(q, "SELECT unixepoch(?1, 'unixepoch', 'localtime', 'start of day', ?2, '+9 hours', 'utc')",
                           from, shift);
}

Result<Run> plansRunGet(Q& q, int64_t id) {
  auto r = QueryRow<Run>(
      q,
      "SELECT id, plan_id, contact_id, deal_id, status, stop_reason, started_at, ended_at FROM plan_runs WHERE id = ?1",
      RunFromRow, id);
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("plan run"));
  return r;
}

Result<Run> PlansStart(Q& q, int64_t planId, std::optional<int64_t> contactId, std::optional<int64_t> dealId) {
  if (!contactId && !dealId) return Fail(apperr::Validation("Start a plan on a contact or a deal"));
  const Plan plan = QV_TRY(PlansGet(q, planId));
  const int64_t start = q.Now();
  const int64_t runId =
      QV_TRY(q.Exec("INSERT INTO plan_runs (plan_id, contact_id, deal_id, started_at) VALUES (?1, ?2, ?3, ?4)", planId,
                    contactId, dealId, start))
          .lastInsertId;
  // The insert names no status, so the row is read back to pick up what the table filled in.
  const Run run = QV_TRY(plansRunGet(q, runId));

  if (plan.Mode == "fixed") {
    // t carries the due time of the step before. With calendar delays of 2 from start, 3 from
    // previous and 1 from start, the follow-ups fall on days 2, 5 and 1 after the start; a fourth
    // counted from previous would build on day 1.
    int64_t t = start;
    for (const Step& s : plan.Steps) {
      if (s.DelayFrom == "start") t = start;
      t = QV_TRY(PlansAddDays(q, t, s.DelayDays, s.BusinessDays));
      QV_TRY(plansCreateStep(q, run, s, t));
    }
  } else if (!plan.Steps.empty()) {
    // The first step has none before it, so its delay counts from the start whatever DelayFrom
    // says.
    const Step& first = plan.Steps.front();
    QV_TRY(plansCreateStep(q, run, first, QV_TRY(PlansAddDays(q, start, first.DelayDays, first.BusinessDays))));
  }
  QV_TRY(plansLog(q, run, Sprintf("Started the plan “%s”", plan.Name)));
  return run;
}

Status PlansStepDone(Q& q, int64_t runId, int64_t stepId, int64_t doneAt) {
  const Run run = QV_TRY(plansRunGet(q, runId));
  if (run.Status != "running") return {};
  // The plan is read as it stands now, so edits made during a run shape its remaining chained
  // steps.
  const Plan plan = QV_TRY(PlansGet(q, run.PlanID));
  // Stays empty when the step is no longer in the plan; the run then gets no next step and at most
  // completes.
  std::optional<size_t> index;
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    if (plan.Steps[i].ID == stepId) index = i;
  }
  // The follow-up just done must already have done_at set, or it counts as open itself and keeps
  // the run from completing.
  const int64_t open = QV_TRY(QueryOne<int64_t>(
      q, "SELECT count(*) FROM followups WHERE plan_run_id = ?1 AND done_at IS NULL AND deleted_at IS NULL", runId));

  if (plan.Mode == "chained" && index && *index + 1 < plan.Steps.size()) {
    const Step& next = plan.Steps[*index + 1];
    int64_t due = 0;
    if (next.DelayFrom == "start") {
      // A date counted from the start may already be past: with a delay of 3 days and the earlier
      // step done on day 5, the next one is due at doneAt, not on day 3.
      due = std::max(QV_TRY(PlansAddDays(q, run.StartedAt, next.DelayDays, next.BusinessDays)), doneAt);
    } else {
      due = QV_TRY(PlansAddDays(q, doneAt, next.DelayDays, next.BusinessDays));
    }
    return plansCreateStep(q, run, next, due);
  }
  // Reached by fixed plans and by the last step of a chained one. Steps of a fixed plan may be
  // done in any order; the one that leaves nothing open ends the run.
  if (open != 0) return {};
  QV_TRY(q.Exec("UPDATE plan_runs SET status = 'completed', ended_at = ?2 WHERE id = ?1", runId, q.Now()));
  return plansLog(q, run, Sprintf("Finished the plan “%s”", plan.Name));
}

Status PlansStop(Q& q, int64_t runId, std::string_view reason) {
  const Run run = QV_TRY(plansRunGet(q, runId));
  if (run.Status != "running") return {};
  const int64_t now = q.Now();
  QV_TRY(q.Exec("UPDATE plan_runs SET status = 'stopped', stop_reason = ?2, ended_at = ?3 WHERE id = ?1", runId, reason,
                now));
  const int64_t removed = QV_TRY(
      Exec(q, "UPDATE followups SET deleted_at = ?2 WHERE plan_run_id = ?1 AND done_at IS NULL AND deleted_at IS NULL",
           runId, now));
  std::string suffix;
  if (removed > 0) suffix = Sprintf(" (%d step%s removed)", removed, removed == 1 ? "" : "s");
  // Looked up by name alone, so a plan that is gone gives an empty name instead of failing the
  // stop as PlansGet would.
  const std::string name = QV_TRY(plansName(q, run.PlanID));
  return plansLog(q, run, Sprintf("Stopped the plan “%s”: %s%s", name, reason, suffix));
}

Result<int64_t> PlansStopMatching(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                  std::string_view reason) {
  if (!contactId && !dealId) return int64_t{0};
  // Two indexed lookups (the running-run indexes are partial) instead of one OR over the table.
  auto ids =
      QV_TRY(QueryCol<int64_t>(q,
                               "SELECT id FROM plan_runs WHERE status = 'running' AND contact_id = ?1 "
                               "UNION SELECT id FROM plan_runs WHERE status = 'running' AND deal_id = ?2 ORDER BY 1",
                               contactId, dealId));
  // An id left out matches nothing in its half of the query. UNION merges duplicates, so a run on
  // both the contact and the deal is stopped and counted once. The ids are gathered before the
  // first stop changes the status they are selected by.
  for (int64_t id : ids) QV_TRY(PlansStop(q, id, reason));
  return int64_t(ids.size());
}

Result<std::vector<Run>> PlansOnStageEnter(Q& q, int64_t dealId, std::optional<int64_t> contactId, int64_t stageId) {
  auto plans =
      QV_TRY(QueryCol<int64_t>(q, "SELECT plan_id FROM stage_plans WHERE stage_id = ?1 ORDER BY plan_id", stageId));
  std::vector<Run> started;
  for (int64_t planId : plans) {
    // 0 rows inserted means this plan already fired for this deal in this stage, so entering it
    // again does nothing. If deal 7 enters stage 3 with plans 1 and 2 linked and 1 marked, only 2
    // starts. Mark and start belong in one transaction, as a mark left without its run would block
    // the plan there.
    const int64_t marked =
        QV_TRY(Exec(q, "INSERT OR IGNORE INTO stage_plan_fired (deal_id, stage_id, plan_id) VALUES (?1, ?2, ?3)",
                    dealId, stageId, planId));
    if (marked == 0) continue;
    started.push_back(QV_TRY(PlansStart(q, planId, contactId, dealId)));
  }
  return started;
}

}  // namespace qv::db
