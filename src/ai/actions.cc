#include "ai/actions.h"

#include <string_view>

#include "apperr/error.h"
#include "crmtools/frame.h"
#include "crmtools/privacy.h"
#include "crmtools/write.h"
#include "db/attachments.h"

namespace qv::ai {

namespace {

Err AlreadyDecided() { return apperr::Validation("This action was already decided."); }

// Tools whose changes move follow-ups (or a plan's scheduled ones): the reminder scheduler is
// woken after their approval or undo, as after any other follow-up write.
bool MovesFollowups(std::string_view tool) {
  for (std::string_view t :
       {"create_followup", "complete_followup", "snooze_followup", "log_activity", "start_plan", "stop_plan"}) {
    if (tool == t) return true;
  }
  return false;
}

void WakeScheduler(commands::State& s, db::Q& q, std::string_view tool) {
  if (MovesFollowups(tool)) q.AfterCommit([&s] { s.OnFollowupsChanged(); });
}

json::Value TouchedJSON(const std::vector<crmtools::Touched>& touched) {
  json::Value list = json::Value::MakeArray();
  for (const crmtools::Touched& t : touched) {
    json::Value o = json::Value::MakeObject();
    o.Set("entity", t.Entity);
    o.Set("id", t.ID);
    list.Push(std::move(o));
  }
  return list;
}

}  // namespace

Result<db::AiAction> ExecuteAction(commands::State& s, int64_t id, const std::optional<json::Value>& edits) {
  const std::string store = db::AttachmentsStoreDir(s.DB->Path());
  db::AiAction a = QV_TRY(db::ReadV(*s.DB, [&](db::Q& q) { return db::AiActionGet(q, id); }));
  if (a.Status != "proposed") return Fail(AlreadyDecided());
  // The edited call must pass the tool's checks as the model's call did; its summary and preview
  // replace the model's on the card, so the card describes what was run.
  std::optional<crmtools::Proposal> edited;
  if (edits) {
    QV_TRY(s.DB->Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, store));
      edited = QV_TRY(crmtools::Propose(ctx, a.Tool, crmtools::ToJSON(*edits)));
      return {};
    }));
  }
  auto describeEdits = [&](json::Value& result) {
    if (!edited) return;
    result.Set("summary", edited->Summary);
    result.Set("preview", edited->Preview);
  };

  bool decidedElsewhere = false;
  auto done = commands::WriteS(s, [&](db::Q& q) -> Result<db::AiAction> {
    db::AiAction cur = QV_TRY(db::AiActionGet(q, id));
    if (cur.Status != "proposed") {
      decidedElsewhere = true;
      return Fail(AlreadyDecided());
    }
    const json::Value& args = edits ? *edits : cur.Args;
    crmtools::Executed e = QV_TRY(crmtools::Execute(q, cur.Tool, crmtools::ToJSON(args)));
    json::Value result = json::Value::MakeObject();
    result.Set("message", e.Message);
    result.Set("touched", TouchedJSON(e.Touched));
    result.Set("undo", e.Undo);
    describeEdits(result);
    db::AiAction out = QV_TRY(db::AiActionSet(q, id, "executed", args, result));
    WakeScheduler(s, q, cur.Tool);
    return out;
  });
  if (done || decidedElsewhere) return done;

  // The transaction rolled back, so the CRM is as it was; the card records the failure, unless
  // another decision was written in the meantime (a second approval that ran it after all).
  const Err failure = done.error();
  json::Value result = json::Value::MakeObject();
  result.Set("error", apperr::From(failure)->Message);
  describeEdits(result);
  QV_TRY(Store(s, [&](db::Q& q) -> Status {
    db::AiAction cur = QV_TRY(db::AiActionGet(q, id));
    if (cur.Status != "proposed") return {};
    QV_TRY(db::AiActionSet(q, id, "failed", edits, result));
    return {};
  }));
  return Fail(failure);
}

Result<db::AiAction> RejectAction(commands::State& s, int64_t id) {
  return Store(s, [&](db::Q& q) -> Result<db::AiAction> {
    db::AiAction a = QV_TRY(db::AiActionGet(q, id));
    if (a.Status != "proposed") return Fail(AlreadyDecided());
    return db::AiActionSet(q, id, "rejected", std::nullopt, json::Value::MakeObject());
  });
}

Result<db::AiAction> UndoAction(commands::State& s, int64_t id) {
  return commands::WriteS(s, [&](db::Q& q) -> Result<db::AiAction> {
    db::AiAction a = QV_TRY(db::AiActionGet(q, id));
    const json::Value* undo = a.Result.IsObject() ? a.Result.Find("undo") : nullptr;
    if (a.Status != "executed" || !undo || undo->IsNull()) {
      return Fail(apperr::Validation("This action can't be undone."));
    }
    // Undo data that is not an object reaches the tool as an empty one, which it refuses.
    const json::Value data = undo->IsObject() ? *undo : json::Value::MakeObject();
    QV_TRY(crmtools::Undo(q, a.Tool, data));
    db::AiAction out = QV_TRY(db::AiActionSet(q, id, "undone", std::nullopt, json::Value::MakeObject()));
    WakeScheduler(s, q, a.Tool);
    return out;
  });
}

}  // namespace qv::ai
