// create_deal, update_deal and move_deal.
#include <cctype>
#include <string>

#include "apperr/error.h"
#include "crmtools/writetools.h"
#include "db/companies.h"
#include "db/deals.h"
#include "db/moves.h"
#include "db/settings.h"
#include "db/templates.h"

namespace qv::crmtools::detail {

namespace {

json::Value Obj() { return json::Value::MakeObject(); }

template <class T>
json::Value OrNullV(const std::optional<T>& v) {
  // An absent value becomes a JSON null, so its key still appears in previews and undo records.
  return v ? json::Value(*v) : json::Value();
}

// ---- create_deal ----

Result<Proposal> CreateDealPropose(ToolCtx& ctx, const CreateDeal& a) {
  // The title is checked first and the lookups follow, so the first failing check decides the
  // message. With a blank title and a hidden contact, the title is reported.
  const std::string_view title = TrimSpace(a.Title);
  if (title.empty()) return Fail(apperr::Validation("A deal needs a title"));
  if (a.ContactID) QV_TRY(ContactName(ctx, *a.ContactID));
  // The results of this and the next two checks are dropped: they run only to report bad input
  // early, and the execution computes the values again. Without a pipeline, a stage that exists
  // only outside the default one is not found.
  if (a.Stage) QV_TRY(StageNamed(ctx.Q, *a.Stage, std::nullopt));
  if (a.Value) QV_TRY(Cents(*a.Value));
  // DateEnd adds 12:00 to the text itself, so it wants a bare day; a value that already has a time
  // is refused.
  if (a.ExpectedClose) QV_TRY(DateEnd(ctx.Q, *a.ExpectedClose));
  // The company is linked by the execution, so the card names it and the model may only link
  // one it is allowed to see.
  json::Value company;
  if (a.CompanyID) {
    // An excluded company gives the same answer as one that does not exist, so the reply does not
    // reveal it.
    if (!QV_TRY(ctx.CompanyOk(*a.CompanyID))) return Fail(apperr::NotFound("company"));
    company = json::Value(QV_TRY(db::CompaniesGet(ctx.Q, *a.CompanyID)).Name);
  }
  json::Value after = Obj();
  after.Set("title", a.Title);
  after.Set("stage", OrNullV(a.Stage));
  after.Set("value", OrNullV(a.Value));
  after.Set("currency", OrNullV(a.Currency));
  after.Set("contact_id", OrNullV(a.ContactID));
  after.Set("company", std::move(company));
  after.Set("expected_close", OrNullV(a.ExpectedClose));
  json::Value preview = Obj();
  preview.Set("after", std::move(after));
  return Proposal{"Create deal " + std::string(title), std::move(preview), false};
}

Result<Executed> CreateDealExecute(db::Q& q, const CreateDeal& a) {
  db::DealInput in;
  if (a.Stage) {
    in.StageID = QV_TRY(StageNamed(q, *a.Stage, std::nullopt)).ID;
  } else {
    // Without a stage the deal starts in the first open stage of the default pipeline, by position
    // and then by id where positions are equal.
    in.StageID =
        QV_TRY(db::QueryOne<int64_t>(q,
                                     "SELECT s.id FROM stages s JOIN pipelines p ON p.id = s.pipeline_id "
                                     "WHERE p.is_default = 1 AND s.kind = 'open' ORDER BY s.position, s.id LIMIT 1"));
  }
  const std::string currency = QV_TRY(db::SettingsGet(q, "currency"));
  // The argument is in whole units and the column in cents: 5000 is stored as 500000. Without a
  // value the deal gets 0.
  in.ValueCents = a.Value ? QV_TRY(Cents(*a.Value)) : 0;
  if (a.Currency) {
    std::string c = *a.Currency;
    // The cast is needed because std::toupper is undefined for negative values, which a plain char
    // can hold. "eur" becomes "EUR".
    for (char& ch : c) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    in.Currency = std::move(c);
  }
  if (a.ExpectedClose) in.ExpectedCloseAt = QV_TRY(DateEnd(q, *a.ExpectedClose));
  in.Title = std::string(TrimSpace(a.Title));
  in.ContactID = a.ContactID;
  in.CompanyID = a.CompanyID;
  // DealsCreate applies rules the proposal does not check: the form of the currency code, a reason
  // for lost stages and the fields a stage requires. An accepted proposal can therefore still fail
  // here.
  db::Deal d = QV_TRY(db::DealsCreate(q, currency, in));
  json::Value undo = Obj();
  undo.Set("deal_id", d.ID);
  return Executed{"Created " + d.Title, {{"deal", d.ID}}, std::move(undo)};
}

Status CreateDealUndo(db::Q& q, const json::Value& undo) {
  return db::DealsSoftDelete(q, QV_TRY(UndoInt(undo, "deal_id")));
}

// ---- update_deal ----

// A stored instant as the local day the read tools show, or null.
Result<json::Value> LocalDay(db::Q& q, std::optional<int64_t> at) {
  if (!at) return json::Value();
  // Reads the number as Unix seconds and shifts it to local time before cutting off the day; in
  // UTC, an instant near midnight could show as the neighbouring day.
  return json::Value(
      QV_TRY(db::QueryOne<std::string>(q, "SELECT strftime('%Y-%m-%d', ?1, 'unixepoch', 'localtime')", *at)));
}

Result<Proposal> UpdateDealPropose(ToolCtx& ctx, const UpdateDeal& a) {
  // Called for its check only. It precedes the full read, so a deal that may not be shown ends
  // here.
  QV_TRY(DealTitle(ctx, a.ID));
  db::Deal d = QV_TRY(db::DealsGet(ctx.Q, a.ID));
  json::Value before = Obj(), after = Obj();
  if (a.Title) {
    before.Set("title", d.Title);
    after.Set("title", *a.Title);
  }
  if (a.Value) {
    // Both sides pass through cents and the deal's own currency, so they look alike: a stored
    // 50000 shows as "$500" and a given 1200 as "$1,200".
    const int64_t cents = QV_TRY(Cents(*a.Value));
    before.Set("value", db::TemplatesMoney(d.ValueCents, d.Currency));
    after.Set("value", db::TemplatesMoney(cents, d.Currency));
  }
  if (a.ExpectedClose) {
    QV_TRY(DateEnd(ctx.Q, *a.ExpectedClose));
    // The same form on both sides, so an unchanged day reads as unchanged.
    before.Set("expected_close", QV_TRY(LocalDay(ctx.Q, d.ExpectedCloseAt)));
    after.Set("expected_close", *a.ExpectedClose);
  }
  if (a.Notes) {
    before.Set("notes", OrNullV(d.Notes));
    after.Set("notes", *a.Notes);
  }
  // Counts given fields, not differences, so repeating the current value passes.
  if (after.size() == 0) return Fail(apperr::Validation("Nothing to change"));
  json::Value preview = Obj();
  preview.Set("before", std::move(before));
  preview.Set("after", std::move(after));
  return Proposal{"Update " + d.Title, std::move(preview), false};
}

Result<Executed> UpdateDealExecute(db::Q& q, const UpdateDeal& a) {
  // Read before the update, which replaces the values the undo record needs.
  db::Deal old = QV_TRY(db::DealsGet(q, a.ID));
  db::DealPatch p;
  p.Title = a.Title;
  // Amount and date are converted before DealsUpdate, so a bad one returns an error with the deal
  // unchanged.
  if (a.Value) p.ValueCents = QV_TRY(Cents(*a.Value));
  if (a.ExpectedClose) p.ExpectedCloseAt = json::Opt<int64_t>::Of(QV_TRY(DateEnd(q, *a.ExpectedClose)));
  if (a.Notes) p.Notes = json::Opt<std::string>::Of(*a.Notes);
  db::Deal d = QV_TRY(db::DealsUpdate(q, a.ID, p));
  json::Value undo = Obj();
  undo.Set("id", a.ID);
  undo.Set("title", old.Title);
  // Keeps raw cents and seconds instead of the preview's texts, so undo restores the exact amount
  // and time: 50000, not "$500".
  undo.Set("value_cents", old.ValueCents);
  undo.Set("expected_close_at", OrNullV(old.ExpectedCloseAt));
  undo.Set("notes", OrNullV(old.Notes));
  return Executed{"Updated " + d.Title, {{"deal", a.ID}}, std::move(undo)};
}

Status UpdateDealUndo(db::Q& q, const json::Value& undo) {
  const int64_t id = QV_TRY(UndoInt(undo, "id"));
  // Lets the code below treat a missing key and a null alike. The static null outlives the call,
  // so the returned reference stays valid.
  auto member = [&](std::string_view key) -> const json::Value& {
    static const json::Value null;
    const json::Value* v = undo.Find(key);
    return v ? *v : null;
  };
  db::DealPatch p;
  if (member("title").IsString()) p.Title = member("title").AsString();
  // Title and value are left out of the patch if the record lacks them. Close date and notes are
  // cleared instead, since null is a valid former state for those two.
  if (auto v = AsInt(member("value_cents"))) p.ValueCents = *v;
  if (auto v = AsInt(member("expected_close_at")))
    p.ExpectedCloseAt = json::Opt<int64_t>::Of(*v);
  else
    p.ExpectedCloseAt = json::Opt<int64_t>::Clear();
  if (member("notes").IsString())
    p.Notes = json::Opt<std::string>::Of(member("notes").AsString());
  else
    p.Notes = json::Opt<std::string>::Clear();
  QV_TRY(db::DealsUpdate(q, id, p));
  return {};
}

// ---- move_deal ----

Result<int64_t> PipelineOfStage(db::Q& q, int64_t stageID) {
  return db::QueryOne<int64_t>(q, "SELECT pipeline_id FROM stages WHERE id = ?1", stageID);
}

Result<Proposal> MoveDealPropose(ToolCtx& ctx, const MoveDeal& a) {
  const std::string title = QV_TRY(DealTitle(ctx, a.ID));
  db::Deal d = QV_TRY(db::DealsGet(ctx.Q, a.ID));
  const int64_t pipeline = QV_TRY(PipelineOfStage(ctx.Q, d.StageID));
  // The stage is sought in the deal's own pipeline, so a move cannot carry a deal into another one
  // by stage name.
  StageRef target = QV_TRY(StageNamed(ctx.Q, a.Stage, pipeline));
  // Goes by the stage's kind, not its name, so a lost stage called Ghosted needs a reason too.
  if (target.Kind == "lost") {
    if (!a.LostReason) return Fail(apperr::Validation("Moving to a lost stage needs a lost_reason"));
    QV_TRY(LostReasonID(ctx.Q, *a.LostReason));
  }
  const std::string current =
      QV_TRY(db::QueryOne<std::string>(ctx.Q, "SELECT name FROM stages WHERE id = ?1", d.StageID));
  json::Value before = Obj(), after = Obj();
  before.Set("stage", current);
  after.Set("stage", a.Stage);
  after.Set("lost_reason", OrNullV(a.LostReason));
  json::Value preview = Obj();
  preview.Set("before", std::move(before));
  preview.Set("after", std::move(after));
  return Proposal{"Move " + title + " to " + a.Stage, std::move(preview), false};
}

Result<Executed> MoveDealExecute(db::Q& q, const MoveDeal& a) {
  // This copy holds the state before the move and feeds the undo record; after DealsMoveTo the old
  // values can no longer be read.
  db::Deal d = QV_TRY(db::DealsGet(q, a.ID));
  const int64_t pipeline = QV_TRY(PipelineOfStage(q, d.StageID));
  StageRef target = QV_TRY(StageNamed(q, a.Stage, pipeline));
  // Stays empty unless the target is a lost stage, so a reason given for another stage is not
  // stored.
  std::optional<db::DealPatch> patch;
  if (target.Kind == "lost") {
    patch.emplace();
    // Covers a call without a reason, which the proposal would have refused. An unknown text also
    // resolves to Other.
    patch->LostReasonID = json::Opt<int64_t>::Of(QV_TRY(LostReasonID(q, a.LostReason.value_or("Other"))));
  }
  db::MoveResult moved = QV_TRY(db::DealsMoveTo(q, a.ID, target.ID, std::nullopt, std::nullopt, patch));
  // Besides the stage and reason, what a move back would otherwise lose: the real close time
  // (re-entering a closed stage stamps now), the lost note and the card's place.
  json::Value undo = Obj();
  undo.Set("id", a.ID);
  undo.Set("stage_id", d.StageID);
  undo.Set("lost_reason_id", OrNullV(d.LostReasonID));
  undo.Set("closed_at", OrNullV(d.ClosedAt));
  undo.Set("lost_note", OrNullV(d.LostNote));
  undo.Set("position", d.Position);
  return Executed{"Moved " + moved.Deal.Title + " to " + a.Stage, {{"deal", a.ID}}, std::move(undo)};
}

Status MoveDealUndo(db::Q& q, const json::Value& undo) {
  // Both ids are read before anything is written, so an incomplete record fails and leaves the
  // deal where it is.
  const int64_t stage = QV_TRY(UndoInt(undo, "stage_id"));
  const int64_t id = QV_TRY(UndoInt(undo, "id"));
  std::optional<db::DealPatch> patch;
  // A former reason travels with the move itself. If it was null, no patch is sent.
  if (const json::Value* r = undo.Find("lost_reason_id")) {
    if (auto reason = AsInt(*r)) {
      patch.emplace();
      patch->LostReasonID = json::Opt<int64_t>::Of(*reason);
    }
  }
  QV_TRY(db::DealsMoveTo(q, id, stage, std::nullopt, std::nullopt, patch));
  const json::Value* closed = undo.Find("closed_at");
  const json::Value* note = undo.Find("lost_note");
  const json::Value* position = undo.Find("position");
  // Tests that the keys exist, not that they hold values: a null closed_at or lost_note is written
  // back as NULL. If a key is missing, the move above stands alone.
  if (closed && note && position && position->IsNumber()) {
    std::optional<std::string> lostNote;
    if (note->IsString()) lostNote = note->AsString();
    // Must follow DealsMoveTo, which stamps its own close time. A deal won at 1234, moved to an
    // open stage and undone would otherwise keep the time of the undo.
    QV_TRY(q.Exec("UPDATE deals SET closed_at = ?2, lost_note = ?3, position = ?4 WHERE id = ?1", id, AsInt(*closed),
                  lostNote, position->Double()));
  }
  return {};
}

}  // namespace

// Here too the undo functions see only the JSON record, so a key renamed in an execute function
// must be renamed in its undo as well.
void AddDealTools(WriteTable& t) {
  t["create_deal"] = MakeTool<CreateDeal>(CreateDealPropose, CreateDealExecute, CreateDealUndo);
  t["update_deal"] = MakeTool<UpdateDeal>(UpdateDealPropose, UpdateDealExecute, UpdateDealUndo);
  t["move_deal"] = MakeTool<MoveDeal>(MoveDealPropose, MoveDealExecute, MoveDealUndo);
}

}  // namespace qv::crmtools::detail
