// draft_rule and draft_view: an automation rule (always saved switched off) and a pinned saved
// view, built from the model's reduced form by RuleFrom and ViewFrom for the proposal and
// again for the execution.
#include <algorithm>
#include <string>

#include "apperr/error.h"
#include "crmtools/writetools.h"
#include "db/fields.h"
#include "db/rules.h"
#include "db/views.h"

namespace qv::crmtools::detail {

namespace {

// The complete set of triggers RuleFrom accepts, compared with exact case. A new trigger that
// carries settings also needs a branch in RuleFrom, otherwise its config is saved as an empty
// object.
constexpr std::string_view kTriggers[] = {"deal_created",    "deal_stage_entered", "deal_won",         "deal_lost",
                                          "contact_created", "contact_tagged",     "followup_overdue", "no_activity"};

json::Value Obj() { return json::Value::MakeObject(); }

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Result<db::Rule> RuleFrom(db::Q& q, const DraftRule& a) {
  // The trigger is checked before the actions, so a request wrong in both gets the trigger error.
  // RuleFrom keeps nothing between calls: names of stages and tags are looked up again at
  // execution, and a stage or tag that has gone since the proposal fails there.
  if (std::find(std::begin(kTriggers), std::end(kTriggers), a.Trigger) == std::end(kTriggers)) {
    return Fail(apperr::Validation("Unknown trigger %s", a.Trigger));
  }
  if (a.Actions.empty()) return Fail(apperr::Validation("A rule needs at least one action"));
  json::Value config = Obj();
  if (a.Trigger == "deal_stage_entered") {
    if (!a.Stage) return Fail(apperr::Validation("deal_stage_entered needs a stage"));
    // The config stores the id and not the name, so the rule doesn't depend on how the model
    // spelled the stage.
    config.Set("stage_id", QV_TRY(StageNamed(q, *a.Stage, std::nullopt)).ID);
  } else if (a.Trigger == "contact_tagged") {
    // NOCASE ignores the case of ASCII letters only. If several tags match, the lowest id wins,
    // which keeps the proposal and the execution on the same tag.
    auto tag = QV_TRY(db::QueryOpt<int64_t>(q, "SELECT id FROM tags WHERE name = ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                                            a.Tag.value_or("")));
    if (!tag) return Fail(apperr::Validation("contact_tagged needs an existing tag"));
    config.Set("tag_id", *tag);
  } else if (a.Trigger == "followup_overdue" || a.Trigger == "no_activity") {
    // Missing days become 14 and anything below 1 becomes 1, so 0 and -3 both give 1 while 30
    // stays 30.
    config.Set("days", std::max<int64_t>(a.Days.value_or(14), 1));
    if (a.Trigger == "no_activity") config.Set("entity", "deal");
  }
  db::Rule r;
  r.Name = std::string(TrimSpace(a.Name));
  // Set here and not taken from the arguments, so a drafted rule can't start out active.
  r.Enabled = false;
  r.Trigger = a.Trigger;
  r.TriggerConfig = std::move(config);
  // Copies just the fields that belong to the action's type. A tag sent with create_followup, for
  // example, is dropped. The type itself is copied unchecked, and a type not named below is
  // treated like the text actions.
  for (const DraftRuleAction& d : a.Actions) {
    db::RulesAction act;
    act.Type = d.Type;
    if (d.Type == "create_followup") {
      act.Days = d.Days;
      act.Note = d.Note;
    } else if (d.Type == "add_tag") {
      act.Tag = d.Tag;
    } else if (d.Type == "set_lifecycle") {
      act.Lifecycle = d.Value;
    } else {  // log_note, notify
      act.Text = d.Text;
    }
    r.Actions.push_back(std::move(act));
  }
  return r;
}

Result<db::View> ViewFrom(const DraftView& a) {
  // The exact lower-case names are required, so "Contact" is refused before FieldsEntityParse sees
  // it.
  if (a.Entity != "contact" && a.Entity != "company" && a.Entity != "deal") {
    return Fail(apperr::Validation("entity is contact, company or deal"));
  }
  const std::string_view name = TrimSpace(a.Name);
  if (name.empty()) return Fail(apperr::Validation("A view needs a name"));
  db::View v;
  v.Entity = QV_TRY(db::FieldsEntityParse(a.Entity));
  v.Name = std::string(name);
  json::Value filters = json::Value::MakeArray();
  // Filters are copied without looking at their fields or operators. An unknown field therefore
  // passes the proposal and is refused when ViewsSave runs.
  for (const json::Value& f : a.Filters) filters.Push(f);
  v.Filters = ToJSON(filters);
  v.Layout = "table";
  v.Pinned = true;
  return v;
}

namespace {

// ---- draft_rule ----

Result<Proposal> DraftRulePropose(ToolCtx& ctx, const DraftRule& a) {
  // Called only for its errors, so a bad draft fails before anyone is asked to approve it. The
  // preview is made from the arguments as sent.
  QV_TRY(RuleFrom(ctx.Q, a));
  json::Value after = Obj();
  after.Set("name", a.Name);
  after.Set("trigger", a.Trigger);
  after.Set("actions", int64_t(a.Actions.size()));
  json::Value preview = Obj();
  preview.Set("after", std::move(after));
  return Proposal{"Save the rule " + Quoted(TrimSpace(a.Name)) + ", switched off", std::move(preview), false};
}

Result<Executed> DraftRuleExecute(db::Q& q, const DraftRule& a) {
  // Builds the rule afresh from the arguments, since the proposal hands on no result. The undo
  // object carries the new id under "rule_id", the key DraftRuleUndo reads.
  db::Rule r = QV_TRY(RuleFrom(q, a));
  db::Rule saved = QV_TRY(db::RulesSave(q, r));
  const int64_t id = saved.ID.value_or(0);
  json::Value undo = Obj();
  undo.Set("rule_id", id);
  return Executed{"Saved the rule " + Quoted(saved.Name) + " (off)", {{"rule", id}}, std::move(undo)};
}

Status DraftRuleUndo(db::Q& q, const json::Value& undo) {
  // Removes the row outright. The rule came into being with this tool call, so there is no earlier
  // state to restore.
  QV_TRY(q.Exec("DELETE FROM rules WHERE id = ?1", QV_TRY(UndoInt(undo, "rule_id"))));
  return {};
}

// ---- draft_view ----

Result<Proposal> DraftViewPropose(ToolCtx&, const DraftView& a) {
  // Needs no database, which is why the context is unnamed. As with rules, the summary shows the
  // trimmed name and the preview the name as sent.
  QV_TRY(ViewFrom(a));
  json::Value filters = json::Value::MakeArray();
  for (const json::Value& f : a.Filters) filters.Push(f);
  json::Value after = Obj();
  after.Set("entity", a.Entity);
  after.Set("name", a.Name);
  after.Set("filters", std::move(filters));
  json::Value preview = Obj();
  preview.Set("after", std::move(after));
  return Proposal{"Save the view " + Quoted(TrimSpace(a.Name)), std::move(preview), false};
}

Result<Executed> DraftViewExecute(db::Q& q, const DraftView& a) {
  db::View v = QV_TRY(ViewFrom(a));
  // The message uses the name from the saved view, so it reports what was stored.
  db::View saved = QV_TRY(db::ViewsSave(q, v));
  const int64_t id = saved.ID.value_or(0);
  json::Value undo = Obj();
  undo.Set("view_id", id);
  return Executed{"Saved the view " + Quoted(saved.Name), {{"view", id}}, std::move(undo)};
}

Status DraftViewUndo(db::Q& q, const json::Value& undo) { return db::ViewsDelete(q, QV_TRY(UndoInt(undo, "view_id"))); }

}  // namespace

void AddDraftTools(WriteTable& t) {
  // The functions go in as propose, execute and undo. The template argument names the struct all
  // three work from, and it must match the parameter type of the first two.
  t["draft_rule"] = MakeTool<DraftRule>(DraftRulePropose, DraftRuleExecute, DraftRuleUndo);
  t["draft_view"] = MakeTool<DraftView>(DraftViewPropose, DraftViewExecute, DraftViewUndo);
}

}  // namespace qv::crmtools::detail
