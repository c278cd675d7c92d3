/*
 * Connects the automation hooks to the free functions that run rules and plans. The rule calls
 * share one rules_, so what they queue is there for a later TakeNotifications(); the plan calls
 * keep no state here. Calls carry the db:: prefix because the bare name would find the member
 * itself.
 */
#include "db/engine.h"

#include "db/plans.h"

namespace qv::db {

Status AutomationEngine::RulesOnEvent(Q& q, std::string_view trigger, std::string_view entity, int64_t recordId,
                                      const RuleDetail& detail) {
  return db::RulesOnEvent(q, rules_, trigger, entity, recordId, detail);
}

Result<int64_t> AutomationEngine::RulesRunTimeRules(Q& q) { return db::RulesRunTimeRules(q, rules_); }

std::vector<std::pair<std::string, std::string>> AutomationEngine::TakeNotifications() {
  return rules_.notifications.Take();
}

Result<std::vector<int64_t>> AutomationEngine::PlansOnStageEnter(Q& q, int64_t dealId, std::optional<int64_t> contactId,
                                                                 int64_t stageId) {
  // Callers get just the run ids, in the order the runs came back; an error returns before any
  // list is built.
  auto runs = QV_TRY(db::PlansOnStageEnter(q, dealId, contactId, stageId));
  std::vector<int64_t> ids;
  ids.reserve(runs.size());
  for (const Run& r : runs) ids.push_back(r.ID);
  return ids;
}

Result<int64_t> AutomationEngine::PlansStopMatching(Q& q, std::optional<int64_t> contactId,
                                                    std::optional<int64_t> dealId, std::string_view reason) {
  return db::PlansStopMatching(q, contactId, dealId, reason);
}

Status AutomationEngine::PlansStepDone(Q& q, int64_t runId, int64_t stepId, int64_t doneAt) {
  return db::PlansStepDone(q, runId, stepId, doneAt);
}

}  // namespace qv::db
