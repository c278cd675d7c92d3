#pragma once
// The write tools: what the model is told about them (WriteSpecs), the records their arguments
// decode into, and the flow every one of them follows. A write call never changes the CRM when
// the model makes it: Propose only reads and builds the approval card's summary and preview;
// Execute (after approval) and Undo write through their caller's transaction and open no scope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "crmtools/frame.h"
#include "crmtools/privacy.h"
#include "db/db.h"
#include "json/json.h"

namespace qv::crmtools {

// ---- argument records ---------------------------------------------------------

// One quote line; reads itself strictly (only its four members) and needs a quantity.
struct QuoteLineArg {
  std::optional<int64_t> ProductID;
  std::optional<std::string> Description;
  double Quantity = 0;
  std::optional<double> UnitPrice;
};
Status JsonDecode(const json::Value& v, QuoteLineArg& out);
void JsonWrite(json::Writer& w, const QuoteLineArg& l);

// One action of a drafted rule, tagged by `type`; only its variant's members are filled.
struct DraftRuleAction {
  std::string Type;
  int64_t Days = 0;
  std::string Note, Tag, Value, Text;
};
Status JsonDecode(const json::Value& v, DraftRuleAction& out);
void JsonWrite(json::Writer& w, const DraftRuleAction& a);

struct CreateContact {
  std::string Name;
  std::optional<std::string> Email, Phone, Title, Company;
  std::vector<std::string> Tags;
};
inline void JsonFields(json::Binder& b, CreateContact& a) {
  b.Name("crmtools.CreateContact")
      .Field("name", a.Name)
      .Field("email", a.Email)
      .Field("phone", a.Phone)
      .Field("title", a.Title)
      .Field("company", a.Company)
      .Field("tags", a.Tags);
}

struct UpdateContact {
  int64_t ID = 0;
  std::optional<std::string> Name, Email, Phone, Title, Notes;
};
inline void JsonFields(json::Binder& b, UpdateContact& a) {
  b.Name("crmtools.UpdateContact")
      .Field("id", a.ID)
      .Field("name", a.Name)
      .Field("email", a.Email)
      .Field("phone", a.Phone)
      .Field("title", a.Title)
      .Field("notes", a.Notes);
}

struct AddTag {
  int64_t ContactID = 0;
  std::string Tag;
};
inline void JsonFields(json::Binder& b, AddTag& a) {
  b.Name("crmtools.AddTag").Field("contact_id", a.ContactID).Field("tag", a.Tag);
}

struct SetLifecycle {
  int64_t ContactID = 0;
  std::string Lifecycle;
};
inline void JsonFields(json::Binder& b, SetLifecycle& a) {
  b.Name("crmtools.SetLifecycle").Field("contact_id", a.ContactID).Field("lifecycle", a.Lifecycle);
}

struct CreateDeal {
  std::string Title;
  std::optional<std::string> Stage;
  std::optional<double> Value;
  std::optional<std::string> Currency;
  std::optional<int64_t> ContactID, CompanyID;
  std::optional<std::string> ExpectedClose;
};
inline void JsonFields(json::Binder& b, CreateDeal& a) {
  b.Name("crmtools.CreateDeal")
      .Field("title", a.Title)
      .Field("stage", a.Stage)
      .Field("value", a.Value)
      .Field("currency", a.Currency)
      .Field("contact_id", a.ContactID)
      .Field("company_id", a.CompanyID)
      .Field("expected_close", a.ExpectedClose);
}

struct UpdateDeal {
  int64_t ID = 0;
  std::optional<std::string> Title;
  std::optional<double> Value;
  std::optional<std::string> ExpectedClose, Notes;
};
inline void JsonFields(json::Binder& b, UpdateDeal& a) {
  b.Name("crmtools.UpdateDeal")
      .Field("id", a.ID)
      .Field("title", a.Title)
      .Field("value", a.Value)
      .Field("expected_close", a.ExpectedClose)
      .Field("notes", a.Notes);
}

struct MoveDeal {
  int64_t ID = 0;
  std::string Stage;
  std::optional<std::string> LostReason;
};
inline void JsonFields(json::Binder& b, MoveDeal& a) {
  b.Name("crmtools.MoveDeal").Field("id", a.ID).Field("stage", a.Stage).Field("lost_reason", a.LostReason);
}

struct CreateFollowup {
  std::optional<int64_t> ContactID, DealID;
  std::string Due, Note;
};
inline void JsonFields(json::Binder& b, CreateFollowup& a) {
  b.Name("crmtools.CreateFollowup")
      .Field("contact_id", a.ContactID)
      .Field("deal_id", a.DealID)
      .Field("due", a.Due)
      .Field("note", a.Note);
}

struct FollowupID {
  int64_t ID = 0;
};
inline void JsonFields(json::Binder& b, FollowupID& a) { b.Name("crmtools.FollowupID").Field("id", a.ID); }

struct SnoozeFollowup {
  int64_t ID = 0;
  std::string Until;
};
inline void JsonFields(json::Binder& b, SnoozeFollowup& a) {
  b.Name("crmtools.SnoozeFollowup").Field("id", a.ID).Field("until", a.Until);
}

struct LogActivity {
  std::optional<int64_t> ContactID, DealID;
  std::string Kind, Text;
  std::optional<std::string> Direction;
};
inline void JsonFields(json::Binder& b, LogActivity& a) {
  b.Name("crmtools.LogActivity")
      .Field("contact_id", a.ContactID)
      .Field("deal_id", a.DealID)
      .Field("kind", a.Kind)
      .Field("text", a.Text)
      .Field("direction", a.Direction);
}

struct StartPlan {
  int64_t PlanID = 0;
  std::optional<int64_t> ContactID, DealID;
};
inline void JsonFields(json::Binder& b, StartPlan& a) {
  b.Name("crmtools.StartPlan").Field("plan_id", a.PlanID).Field("contact_id", a.ContactID).Field("deal_id", a.DealID);
}

struct StopPlan {
  int64_t RunID = 0;
};
inline void JsonFields(json::Binder& b, StopPlan& a) { b.Name("crmtools.StopPlan").Field("run_id", a.RunID); }

struct CreateQuote {
  int64_t DealID = 0;
  std::vector<QuoteLineArg> Lines;
  std::optional<std::string> Notes;
};
inline void JsonFields(json::Binder& b, CreateQuote& a) {
  b.Name("crmtools.CreateQuote").Field("deal_id", a.DealID).Field("lines", a.Lines).Field("notes", a.Notes);
}

struct UpdateQuote {
  int64_t ID = 0;
  std::optional<std::vector<QuoteLineArg>> Lines;  // absent or null: not given; [] is given
  std::optional<std::string> Notes, Terms;
};
inline void JsonFields(json::Binder& b, UpdateQuote& a) {
  b.Name("crmtools.UpdateQuote")
      .Field("id", a.ID)
      .Field("lines", a.Lines)
      .Field("notes", a.Notes)
      .Field("terms", a.Terms);
}

struct MergeContacts {
  int64_t SurvivorID = 0, OtherID = 0;
};
inline void JsonFields(json::Binder& b, MergeContacts& a) {
  b.Name("crmtools.MergeContacts").Field("survivor_id", a.SurvivorID).Field("other_id", a.OtherID);
}

struct DraftRule {
  std::string Name, Trigger;
  std::optional<std::string> Stage, Tag;
  std::optional<int64_t> Days;
  std::vector<DraftRuleAction> Actions;
};
inline void JsonFields(json::Binder& b, DraftRule& a) {
  b.Name("crmtools.DraftRule")
      .Field("name", a.Name)
      .Field("trigger", a.Trigger)
      .Field("stage", a.Stage)
      .Field("tag", a.Tag)
      .Field("days", a.Days)
      .Field("actions", a.Actions);
}

struct DraftView {
  std::string Entity, Name;
  std::vector<json::Value> Filters;  // any JSON values, numbers kept as written
};
inline void JsonFields(json::Binder& b, DraftView& a) {
  b.Name("crmtools.DraftView").Field("entity", a.Entity).Field("name", a.Name).Field("filters", a.Filters);
}

// ---- specs --------------------------------------------------------------------

// The eighteen write tools in catalogue order; every call builds new records and schema trees.
std::vector<ToolSpec> WriteSpecs();
// A new quote line schema / rule action schema ({"oneOf": [...]}).
json::Value QuoteLineSchema();
json::Value DraftRuleActionSchema();

// ---- the flow -----------------------------------------------------------------

// What the approval card shows.
struct Proposal {
  std::string Summary;
  json::Value Preview;     // {after} or {before, after}, plain JSON
  bool AlwaysAsk = false;  // never run without the user's approval, even in auto mode
};
inline void JsonWrite(json::Writer& w, const Proposal& p) {
  w.BeginObject()
      .Member("summary", p.Summary)
      .Member("preview", p.Preview)
      .Member("always_ask", p.AlwaysAsk)
      .EndObject();
}

// A record an execution created or changed.
struct Touched {
  std::string Entity;  // contact, deal, followup, plan_run, quote, rule or view
  int64_t ID = 0;
};
inline void JsonWrite(json::Writer& w, const Touched& t) {
  w.BeginObject().Member("entity", t.Entity).Member("id", t.ID).EndObject();
}

struct Executed {
  std::string Message;
  std::vector<crmtools::Touched> Touched;
  json::Value Undo;  // null when the change cannot be reversed
};

// Checks a write call against what the model may see and describes it; reads only, in the
// caller's read scope. Any name but the eighteen write tools: validation "Unknown tool <name>".
Result<Proposal> Propose(ToolCtx& ctx, std::string_view name, std::string_view args);
// Runs an approved call inside the caller's write transaction; opens no scope, commits nothing.
Result<Executed> Execute(db::Q& q, std::string_view name, std::string_view args);
// Reverses an execution from its stored undo data (an empty object when the stored value was not
// an object). No undo or unusable data: validation "This action can't be undone".
Status Undo(db::Q& q, std::string_view name, const json::Value& undo);

// ---- helpers of the tools -----------------------------------------------------

// A local date (09:00 that day) or date-time as Unix seconds; SQLite reads it as local time.
Result<int64_t> ParseWhen(db::Q& q, std::string_view text);
// Noon of a local calendar day.
Result<int64_t> DateEnd(db::Q& q, std::string_view text);
// Major units to cents, halves away from zero; negative, NaN, infinite or too large refused.
Result<int64_t> Cents(double value);
// The same bound for quantities held in thousandths.
Result<int64_t> Thousandths(double value);
// The record's name or title when the privacy context shows it; else not_found.
Result<std::string> ContactName(ToolCtx& ctx, int64_t id);
Result<std::string> DealTitle(ToolCtx& ctx, int64_t id);
// The contact's name when a contact is named, else the deal's title; every id given is checked.
// Neither given: validation with message.
Result<std::string> Who(ToolCtx& ctx, std::optional<int64_t> contactID, std::optional<int64_t> dealID,
                        std::string_view message);
struct StageRef {
  int64_t ID = 0;
  std::string Kind;  // open, won or lost
};
// A stage by name (trimmed, ASCII case ignored) in a pipeline that is not archived: the given
// one, else the default pipeline.
Result<StageRef> StageNamed(db::Q& q, std::string_view name, std::optional<int64_t> pipelineID);
// A lost reason by name (trimmed, ASCII case ignored), else "Other".
Result<int64_t> LostReasonID(db::Q& q, std::string_view name);
// An integer from stored undo data: an integer, a whole float in range or decimal number text.
std::optional<int64_t> AsInt(const json::Value& v);

}  // namespace qv::crmtools
