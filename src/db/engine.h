#pragma once
// The program's automation: the plan hooks and the rule engine the record writers reach
// through Automation(q). One per database handle that should run automation:
//
//   db::AutomationEngine engine;
//   database->SetAutomation(&engine);  // engine outlives every write on database
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/automation.h"
#include "db/rules.h"

namespace qv::db {

class AutomationEngine : public AutomationHooks {
 public:
  Status RulesOnEvent(Q& q, std::string_view trigger, std::string_view entity, int64_t recordId,
                      const RuleDetail& detail) override;
  std::vector<std::pair<std::string, std::string>> TakeNotifications() override;
  Result<int64_t> RulesRunTimeRules(Q& q) override;
  Result<std::vector<int64_t>> PlansOnStageEnter(Q& q, int64_t dealId, std::optional<int64_t> contactId,
                                                 int64_t stageId) override;
  Result<int64_t> PlansStopMatching(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                    std::string_view reason) override;
  Status PlansStepDone(Q& q, int64_t runId, int64_t stepId, int64_t doneAt) override;

  // The chain guard and the notification queue of this automation.
  RulesState& Rules() { return rules_; }

 private:
  RulesState rules_;
};

}  // namespace qv::db
