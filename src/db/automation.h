#pragma once
// Calls the record writers make into automation (rules and plans), inside the caller's
// write transaction. The hooks belong to one database handle (DB::SetAutomation), so two
// handles in one process (tests, the MCP server) never share them. Until automation is
// installed they do nothing; tests install a recorder to check the order of events.
//
//   QV_TRY(Automation(q).RulesOnEvent(q, "contact_created", "contact", id, std::nullopt));
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace qv::db {

class AutomationHooks {
 public:
  virtual ~AutomationHooks() = default;
  // Rule events: contact_created, contact_tagged (detail: tag id), deal_created,
  // deal_stage_entered (detail: stage id), deal_won, deal_lost.
  virtual Status RulesOnEvent(Q&, std::string_view /*trigger*/, std::string_view /*entity*/, int64_t /*recordId*/,
                              std::optional<int64_t> /*detail*/) {
    return {};
  }
  // Rule events whose detail is a text: quote_status (detail: the quote's new status).
  virtual Status RulesOnTextEvent(Q&, std::string_view /*trigger*/, std::string_view /*entity*/, int64_t /*recordId*/,
                                  std::string_view /*detail*/) {
    return {};
  }
  // Starts the plans linked to an open stage; answers the ids of the runs started.
  virtual Result<std::vector<int64_t>> PlansOnStageEnter(Q&, int64_t /*dealId*/, std::optional<int64_t> /*contactId*/,
                                                         int64_t /*stageId*/) {
    return std::vector<int64_t>{};
  }
  // Stops running plans of a contact or deal; answers how many stopped.
  virtual Result<int64_t> PlansStopMatching(Q&, std::optional<int64_t> /*contactId*/,
                                            std::optional<int64_t> /*dealId*/, std::string_view /*reason*/) {
    return int64_t{0};
  }
  // A plan step's follow-up was completed.
  virtual Status PlansStepDone(Q&, int64_t /*runId*/, int64_t /*stepId*/, int64_t /*doneAt*/) { return {}; }
};

// The hooks of the handle q runs on.
inline AutomationHooks& Automation(Q& q) { return q.Hooks(); }
// The do-nothing hooks.
AutomationHooks& NoAutomation();

}  // namespace qv::db
