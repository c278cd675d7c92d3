#pragma once
// Calls the record writers make into automation (rules and plans), inside the caller's
// write transaction. The hooks belong to one database handle (DB::SetAutomation), so two
// handles in one process (tests, the MCP server) never share them. Until automation is
// installed they do nothing; tests install a recorder to check the order of events.
//
//   QV_TRY(Automation(q).RulesOnEvent(q, "contact_created", "contact", id, std::nullopt));
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/db.h"

namespace qv::db {

// The detail of a rule event: none, an integer (a tag or stage id) or a text (a quote status).
class RuleDetail {
 public:
  RuleDetail() = default;
  RuleDetail(std::nullopt_t) {}
  RuleDetail(int64_t v) : v_(v) {}
  RuleDetail(std::optional<int64_t> v) {
    if (v) v_ = *v;
  }
  RuleDetail(std::string_view text) : v_(std::string(text)) {}
  RuleDetail(const char* text) : v_(std::string(text)) {}
  std::optional<int64_t> Int() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    return std::nullopt;
  }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  bool operator==(const RuleDetail&) const = default;

 private:
  std::variant<std::monostate, int64_t, std::string> v_;
};

class AutomationHooks {
 public:
  virtual ~AutomationHooks() = default;
  // Rule events: contact_created, contact_tagged (detail: tag id), deal_created,
  // deal_stage_entered (detail: stage id), deal_won, deal_lost, quote_status (detail: the
  // quote's new status text).
  virtual Status RulesOnEvent(Q&, std::string_view /*trigger*/, std::string_view /*entity*/, int64_t /*recordId*/,
                              const RuleDetail& /*detail*/) {
    return {};
  }
  // The same with a text detail.
  virtual Status RulesOnTextEvent(Q& q, std::string_view trigger, std::string_view entity, int64_t recordId,
                                  std::string_view detail) {
    return RulesOnEvent(q, trigger, entity, recordId, RuleDetail(detail));
  }
  // One pass over the time-based rules in the caller's write transaction; the number of firings.
  virtual Result<int64_t> RulesRunTimeRules(Q&) { return int64_t{0}; }
  // The notifications rules queued in committed writes, in order; the queue is then empty.
  virtual std::vector<std::pair<std::string, std::string>> TakeNotifications() { return {}; }
  // Starts the plans linked to an open stage; answers the ids of the runs started.
  virtual Result<std::vector<int64_t>> PlansOnStageEnter(Q&, int64_t /*dealId*/, std::optional<int64_t> /*contactId*/,
                                                         int64_t /*stageId*/) {
    return std::vector<int64_t>{};
  }
  // Stops running plans of a contact or deal; answers how many stopped.
  virtual Result<int64_t> PlansStopMatching(Q&, std::optional<int64_t> /*contactId*/, std::optional<int64_t> /*dealId*/,
                                            std::string_view /*reason*/) {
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
