// create_followup, complete_followup, snooze_followup, log_activity, start_plan and stop_plan.
#include <string>

#include "apperr/error.h"
#include "crmtools/writetools.h"
#include "db/activities.h"
#include "db/followups.h"
#include "db/plans.h"

namespace qv::crmtools::detail {

namespace {

json::Value Obj() { return json::Value::MakeObject(); }

// Wraps the new values for tools that create something or have no earlier state to show. The
// complete and snooze proposals build "before" and "after" themselves.
json::Value After(json::Value after) {
  json::Value p = Obj();
  p.Set("after", std::move(after));
  return p;
}

// ---- create_followup ----

Result<Proposal> CreateFollowupPropose(ToolCtx& ctx, const CreateFollowup& a) {
  // Who supplies the name for the summary, and its last argument is the error text for a call with
  // neither id.
  const std::string who = QV_TRY(Who(ctx, a.ContactID, a.DealID, "A follow-up needs a contact_id or a deal_id"));
  // The parsed time is thrown away: the call is there so that an unreadable due text fails before
  // approval. The preview repeats the text as sent.
  QV_TRY(ParseWhen(ctx.Q, a.Due));
  json::Value after = Obj();
  after.Set("due", a.Due);
  after.Set("note", a.Note);
  return Proposal{"Follow up with " + who + ": " + std::string(TrimSpace(a.Note)), After(std::move(after)), false};
}

Result<Executed> CreateFollowupExecute(db::Q& q, const CreateFollowup& a) {
  db::FollowupInput in;
  // Parsed again because the proposal passes on only the arguments. The note is trimmed here as it
  // was in the summary, so what is stored matches what was approved.
  in.DueAt = QV_TRY(ParseWhen(q, a.Due));
  in.ContactID = a.ContactID;
  in.DealID = a.DealID;
  in.Note = std::string(TrimSpace(a.Note));
  db::Followup f = QV_TRY(db::FollowupsCreate(q, in));
  json::Value undo = Obj();
  undo.Set("followup_id", f.ID);
  return Executed{"Follow-up added", {{"followup", f.ID}}, std::move(undo)};
}

Status CreateFollowupUndo(db::Q& q, const json::Value& undo) {
  // A soft delete, in contrast to the undo of log_activity, which removes its row.
  return db::FollowupsSoftDelete(q, QV_TRY(UndoInt(undo, "followup_id")));
}

// ---- complete_followup, snooze_followup ----

// The follow-up as the model may see it: through its contact when it has one, else through its
// deal, so a contact-less follow-up of a hidden deal answers as missing.
Result<db::Followup> VisibleFollowup(ToolCtx& ctx, int64_t id) {
  db::Followup f = QV_TRY(db::FollowupsGet(ctx.Q, id));
  // ContactName is called for its error alone and the name is dropped. A follow-up with neither
  // contact nor deal passes both tests and is returned.
  if (f.ContactID)
    QV_TRY(ContactName(ctx, *f.ContactID));
  else if (f.DealID && !QV_TRY(ctx.DealOk(*f.DealID)))
    return Fail(apperr::NotFound("follow-up"));
  return f;
}

// Covers both a missing and an empty note, so the summaries built from it don't end in nothing.
std::string Label(const db::Followup& f) { return f.Note && !f.Note->empty() ? *f.Note : "Follow up"; }

Result<Proposal> CompletePropose(ToolCtx& ctx, const FollowupID& a) {
  // Supplies the label, and also stops the proposal when the follow-up is missing or hidden.
  // CompleteExecute has no ToolCtx, so this test takes place only here.
  db::Followup f = QV_TRY(VisibleFollowup(ctx, a.ID));
  json::Value before = Obj(), after = Obj();
  before.Set("done", false);
  after.Set("done", true);
  json::Value preview = Obj();
  preview.Set("before", std::move(before));
  preview.Set("after", std::move(after));
  return Proposal{"Mark done: " + Label(f), std::move(preview), false};
}

Result<Executed> CompleteExecute(db::Q& q, const FollowupID& a) {
  QV_TRY(db::FollowupsSetDone(q, a.ID, true));
  json::Value undo = Obj();
  undo.Set("followup_id", a.ID);
  return Executed{"Marked done", {{"followup", a.ID}}, std::move(undo)};
}

Status CompleteUndo(db::Q& q, const json::Value& undo) {
  // Undo is the same call with false, which opens the follow-up again.
  QV_TRY(db::FollowupsSetDone(q, QV_TRY(UndoInt(undo, "followup_id")), false));
  return {};
}

Result<Proposal> SnoozePropose(ToolCtx& ctx, const SnoozeFollowup& a) {
  db::Followup f = QV_TRY(VisibleFollowup(ctx, a.ID));
  // Checks the text only. SnoozeExecute parses it again to get the time it stores.
  QV_TRY(ParseWhen(ctx.Q, a.Until));
  // The current due time in the form the read tools show, beside the text sent.
  const std::string due = QV_TRY(
      db::QueryOne<std::string>(ctx.Q, "SELECT strftime('%Y-%m-%d %H:%M', ?1, 'unixepoch', 'localtime')", f.DueAt));
  json::Value before = Obj(), after = Obj();
  before.Set("due", due);
  after.Set("due", a.Until);
  json::Value preview = Obj();
  preview.Set("before", std::move(before));
  preview.Set("after", std::move(after));
  return Proposal{"Snooze " + Label(f) + " to " + a.Until, std::move(preview), false};
}

Result<Executed> SnoozeExecute(db::Q& q, const SnoozeFollowup& a) {
  // The follow-up must be read before the snooze, which overwrites the due time the undo needs. If
  // it was due at 1000 and is moved to 5000, the undo object holds due_at 1000.
  db::Followup f = QV_TRY(db::FollowupsGet(q, a.ID));
  const int64_t until = QV_TRY(ParseWhen(q, a.Until));
  QV_TRY(db::FollowupsSnooze(q, a.ID, until));
  json::Value undo = Obj();
  undo.Set("followup_id", a.ID);
  undo.Set("due_at", f.DueAt);
  return Executed{"Snoozed", {{"followup", a.ID}}, std::move(undo)};
}

Status SnoozeUndo(db::Q& q, const json::Value& undo) {
  const int64_t due = QV_TRY(UndoInt(undo, "due_at"));
  const int64_t id = QV_TRY(UndoInt(undo, "followup_id"));
  // Puts the old due time back through the same call that moved it.
  QV_TRY(db::FollowupsSnooze(q, id, due));
  return {};
}

// ---- log_activity ----

Result<Proposal> LogPropose(ToolCtx& ctx, const LogActivity& a) {
  // Exact names only. Other kinds are refused at the proposal, and since LogExecute doesn't repeat
  // the test, this is where a new kind has to be added.
  if (a.Kind != "note" && a.Kind != "call" && a.Kind != "meeting" && a.Kind != "email") {
    return Fail(apperr::Validation("kind is note, call, meeting or email"));
  }
  const std::string who = QV_TRY(Who(ctx, a.ContactID, a.DealID, "An activity needs a contact_id or a deal_id"));
  json::Value after = Obj();
  after.Set("kind", a.Kind);
  after.Set("text", a.Text);
  after.Set("direction", a.Direction ? json::Value(*a.Direction) : json::Value());
  return Proposal{"Log a " + a.Kind + " on " + who, After(std::move(after)), false};
}

Result<Executed> LogExecute(db::Q& q, const LogActivity& a) {
  // The view points into a.Direction and copies nothing, which works because the arguments outlive
  // the call below. No direction stays distinct from an empty one.
  std::optional<std::string_view> direction;
  if (a.Direction) direction = *a.Direction;
  db::Activity act = QV_TRY(db::ActivitiesAdd(q, a.ContactID, a.DealID, a.Kind, a.Text, direction));
  // The touched records are the contact and the deal, one or both, and not the activity. Undo
  // starts as an object so that the activity's id can be set on it afterwards.
  Executed e{"Logged", {}, Obj()};
  if (a.ContactID) e.Touched.push_back({"contact", *a.ContactID});
  if (a.DealID) e.Touched.push_back({"deal", *a.DealID});
  e.Undo.Set("activity_id", act.ID);
  return e;
}

Status LogUndo(db::Q& q, const json::Value& undo) {
  // Deletes the row itself, so the entry disappears from the timeline.
  QV_TRY(q.Exec("DELETE FROM activities WHERE id = ?1", QV_TRY(UndoInt(undo, "activity_id"))));
  return {};
}

// ---- start_plan, stop_plan ----

Result<Proposal> StartPropose(ToolCtx& ctx, const StartPlan& a) {
  // The plan is loaded first, so an unknown plan id fails before the contact or deal is looked up.
  // Its name and number of steps go into the preview.
  db::Plan p = QV_TRY(db::PlansGet(ctx.Q, a.PlanID));
  const std::string who = QV_TRY(Who(ctx, a.ContactID, a.DealID, "Start a plan on a contact_id or a deal_id"));
  json::Value after = Obj();
  after.Set("plan", p.Name);
  after.Set("steps", int64_t(p.Steps.size()));
  return Proposal{"Start " + p.Name + " on " + who, After(std::move(after)), false};
}

Result<Executed> StartExecute(db::Q& q, const StartPlan& a) {
  db::Run run = QV_TRY(db::PlansStart(q, a.PlanID, a.ContactID, a.DealID));
  json::Value undo = Obj();
  // The id of this run and not of the plan, because the same plan can have other runs that an undo
  // must not touch.
  undo.Set("run_id", run.ID);
  return Executed{"Plan started", {{"plan_run", run.ID}}, std::move(undo)};
}

Status StartUndo(db::Q& q, const json::Value& undo) {
  // Undoing stops the run, with its own reason text, and doesn't delete it.
  return db::PlansStop(q, QV_TRY(UndoInt(undo, "run_id")), "Undone");
}

Result<Proposal> StopPropose(ToolCtx& ctx, const StopPlan& a) {
  // Only a run that is still going is found, so a run that has finished or was stopped before
  // answers as not found. The join fetches the plan's name for the summary.
  auto name = QV_TRY(db::QueryOpt<std::string>(
      ctx.Q, "SELECT p.name FROM plan_runs r JOIN plans p ON p.id = r.plan_id WHERE r.id = ?1 AND r.status = 'running'",
      a.RunID));
  if (!name) return Fail(apperr::NotFound("running plan"));
  json::Value after = Obj();
  after.Set("stopped", *name);
  return Proposal{"Stop " + *name, After(std::move(after)), false};
}

Result<Executed> StopExecute(db::Q& q, const StopPlan& a) {
  QV_TRY(db::PlansStop(q, a.RunID, "Stopped by the assistant, with approval"));
  // The undo value is null because a stopped run isn't started again. This goes with the nullptr
  // that AddFollowupTools registers.
  return Executed{"Plan stopped", {{"plan_run", a.RunID}}, json::Value()};
}

}  // namespace

// Each entry takes its propose, execute and undo functions in that order. stop_plan passes nullptr
// as its third, which makes it the one tool here without an undo.
void AddFollowupTools(WriteTable& t) {
  t["create_followup"] = MakeTool<CreateFollowup>(CreateFollowupPropose, CreateFollowupExecute, CreateFollowupUndo);
  t["complete_followup"] = MakeTool<FollowupID>(CompletePropose, CompleteExecute, CompleteUndo);
  t["snooze_followup"] = MakeTool<SnoozeFollowup>(SnoozePropose, SnoozeExecute, SnoozeUndo);
  t["log_activity"] = MakeTool<LogActivity>(LogPropose, LogExecute, LogUndo);
  t["start_plan"] = MakeTool<StartPlan>(StartPropose, StartExecute, StartUndo);
  t["stop_plan"] = MakeTool<StopPlan>(StopPropose, StopExecute, nullptr);
}

}  // namespace qv::crmtools::detail
