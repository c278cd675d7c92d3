#pragma once
// Activity plans: named sequences of follow-up steps, started on a contact or a deal (a run).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct Step {
  std::optional<int64_t> ID;
  std::string Kind;                  // call, email, meeting, task
  std::string Title;                 // the note of the follow-up it creates
  int64_t DelayDays = 0;
  std::string DelayFrom = "previous";  // start or previous
  bool BusinessDays = false;
  std::optional<int64_t> TemplateID;

  bool operator==(const Step&) const = default;
};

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
  std::string Mode = "chained";  // chained or fixed
  std::vector<Step> Steps;         // in step order
  std::vector<int64_t> StageIDs;   // stages whose entry starts the plan, ascending

  bool operator==(const Plan&) const = default;
};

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

}  // namespace qv::db
