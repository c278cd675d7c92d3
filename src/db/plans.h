#pragma once
// Activity plans: named sequences of follow-up steps, started on a contact or a deal (a run).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

struct Step {
  std::optional<int64_t> ID;
  std::string Kind;   // call, email, meeting, task
  std::string Title;  // the note of the follow-up it creates
  int64_t DelayDays = 0;
  std::string DelayFrom;  // start or previous
  bool BusinessDays = false;
  std::optional<int64_t> TemplateID;

  bool operator==(const Step&) const = default;
};

inline void JsonFields(json::Binder& b, Step& s) {
  b.Name("db.Step")
      .Field("id", s.ID)
      .Field("kind", s.Kind)
      .Field("title", s.Title)
      .Field("delayDays", s.DelayDays)
      .Field("delayFrom", s.DelayFrom)
      .Field("businessDays", s.BusinessDays)
      .Field("templateId", s.TemplateID);
}

inline void JsonWrite(json::Writer& w, const Step& s) {
  w.BeginObject()
      .Member("id", s.ID)
      .Member("kind", s.Kind)
      .Member("title", s.Title)
      .Member("delayDays", s.DelayDays)
      .Member("delayFrom", s.DelayFrom)
      .Member("businessDays", s.BusinessDays)
      .Member("templateId", s.TemplateID)
      .EndObject();
}

struct Plan {
  std::optional<int64_t> ID;
  std::string Name;
  std::optional<std::string> Description;
  std::string Mode;               // chained or fixed
  std::vector<Step> Steps;        // in step order
  std::vector<int64_t> StageIDs;  // stages whose entry starts the plan, ascending

  bool operator==(const Plan&) const = default;
};

inline void JsonFields(json::Binder& b, Plan& p) {
  b.Name("db.Plan")
      .Field("id", p.ID)
      .Field("name", p.Name)
      .Field("description", p.Description)
      .Field("mode", p.Mode)
      .Field("steps", p.Steps)
      .Field("stageIds", p.StageIDs);
}

inline void JsonWrite(json::Writer& w, const Plan& p) {
  w.BeginObject()
      .Member("id", p.ID)
      .Member("name", p.Name)
      .Member("description", p.Description)
      .Member("mode", p.Mode)
      .Member("steps", p.Steps)
      .Member("stageIds", p.StageIDs)
      .EndObject();
}

// One start of a plan on a contact and/or a deal.
struct Run {
  int64_t ID = 0;
  int64_t PlanID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  std::string Status;  // running, completed, stopped
  std::optional<std::string> StopReason;
  int64_t StartedAt = 0;
  std::optional<int64_t> EndedAt;

  bool operator==(const Run&) const = default;
};

inline void JsonWrite(json::Writer& w, const Run& r) {
  w.BeginObject()
      .Member("id", r.ID)
      .Member("planId", r.PlanID)
      .Member("contactId", r.ContactID)
      .Member("dealId", r.DealID)
      .Member("status", r.Status)
      .Member("stopReason", r.StopReason)
      .Member("startedAt", r.StartedAt)
      .Member("endedAt", r.EndedAt)
      .EndObject();
}

// How far back ended runs stay in the recent list: 30 days.
inline constexpr int64_t kPlansRecentSeconds = 2'592'000;

// Every plan by name without regard to ASCII case, then id, each with its steps and stage ids.
// Three statements whatever the number of plans.
Result<std::vector<Plan>> PlansList(Q& q);
// The runs still running or ended within the last 30 days (the boundary included), by id.
Result<std::vector<Run>> PlansRunsRecent(Q& q);

// One plan with its steps and stage ids; not_found "plan not found".
Result<Plan> PlansGet(Q& q, int64_t id);
// Checks, writes and re-reads a plan: without an id a new one; with one, its steps are
// replaced by those given (sent ids kept, the others removed) and its stage links too.
Result<Plan> PlansSave(Q& q, const Plan& plan);
// Stops the plan's running runs ("The plan was deleted"), removes its runs, then the plan. Its
// follow-ups stay, no longer tied to a run. A missing id is no error.
Status PlansDelete(Q& q, int64_t id);

// The due time days (business) days after from: from itself for 0 or less, else 09:00 local
// time on the target day. Local time is SQLite's, so the process's TZ decides.
Result<int64_t> PlansAddDays(Q& q, int64_t from, int64_t days, bool businessDays);

// Starts a plan on a contact and/or a deal: a running run and its first follow-up (every
// follow-up for a fixed plan). Neither id: validation "Start a plan on a contact or a deal".
Result<Run> PlansStart(Q& q, int64_t planId, std::optional<int64_t> contactId, std::optional<int64_t> dealId);
// A follow-up of step stepId of run runId was done at doneAt: the next chained step, or the
// end of the run once nothing of it is open.
Status PlansStepDone(Q& q, int64_t runId, int64_t stepId, int64_t doneAt);
// Stops a running run with reason, removing its open follow-ups; a run that is not running is
// left alone. A missing run: not_found "plan run not found".
Status PlansStop(Q& q, int64_t runId, std::string_view reason);
// Stops every running run of the contact or of the deal; answers how many.
Result<int64_t> PlansStopMatching(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                  std::string_view reason);
// A deal entered an open stage: starts each plan linked to it that never started for this deal
// in this stage, in plan-id order; answers the runs started.
Result<std::vector<Run>> PlansOnStageEnter(Q& q, int64_t dealId, std::optional<int64_t> contactId, int64_t stageId);
// One run; not_found "plan run not found".
Result<Run> plansRunGet(Q& q, int64_t id);

}  // namespace qv::db
