/*
 * Runs deal operations against a test database with a Recorder installed as its automation hooks,
 * so a test can compare rec_.calls with the exact text and order it expects. Create and Update run
 * the real operations inside Tx, while Put, Contact, Company and Required insert rows directly to
 * set the scene. Get and Opt then read back what was stored.
 */
#pragma once
// Fixture shared by the deal and move tests: a fresh database (built-in Sales pipeline,
// stages 1 Lead, 2 Contacted, 3 Proposal, 4 Negotiation, 5 Won, 6 Lost) and an automation
// recorder that notes every hook call in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/db.h"
#include "db/deals.h"
#include "db/testing.h"

namespace qv::db::testing {

inline constexpr int64_t kLead = 1, kContacted = 2, kProposal = 3, kNegotiation = 4, kWon = 5, kLost = 6;

// Notes each hook as text; a rule event also notes the contact's lifecycle at that moment,
// which shows whether the won-stage effects ran before the rules.
class Recorder : public AutomationHooks {
 public:
  // Nothing here empties the list, so entries from setup steps stay ahead of those from the step
  // under test unless the test clears it.
  std::vector<std::string> calls;

  Status RulesOnEvent(Q& q, std::string_view trigger, std::string_view entity, int64_t id,
                      const RuleDetail& rd) override {
    const std::optional<int64_t> detail = rd.Int();
    std::string s = "rule " + std::string(trigger) + " " + std::string(entity) + " " + std::to_string(id);
    if (detail) s += " " + std::to_string(*detail);
    // Runs on the caller's q, so it sees changes made earlier in the same transaction. The id is
    // looked up as a deal id whatever the entity; a failed query or no joined row just drops the
    // suffix. Deal 7 with detail 5 and lifecycle x ends in "7 5 [x]".
    auto lc = QueryOpt<std::string>(
        q, "SELECT c.lifecycle FROM deals d JOIN contacts c ON c.id = d.contact_id WHERE d.id = ?1", id);
    if (lc && *lc) s += " [" + **lc + "]";
    calls.push_back(std::move(s));
    return {};
  }
  Result<std::vector<int64_t>> PlansOnStageEnter(Q&, int64_t dealId, std::optional<int64_t> contactId,
                                                 int64_t stageId) override {
    calls.push_back("plans start " + std::to_string(dealId) + " " +
                    (contactId ? std::to_string(*contactId) : std::string("-")) + " " + std::to_string(stageId));
    return std::vector<int64_t>{};
  }
  Result<int64_t> PlansStopMatching(Q&, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                    std::string_view reason) override {
    // The contact comes before the deal here, the reverse of a start entry; contact 3 without a
    // deal gives "3 -".
    calls.push_back("plans stop " + (contactId ? std::to_string(*contactId) : std::string("-")) + " " +
                    (dealId ? std::to_string(*dealId) : std::string("-")) + " " + std::string(reason));
    return int64_t{0};
  }
};

class DealsFixture : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_->SetAutomation(&rec_);
  }
  void TearDown() override {
    // The database holds a pointer to rec_, so it is detached before the base teardown and before
    // rec_ is destroyed.
    db_->SetAutomation(nullptr);
    DbTest::TearDown();
  }

  Result<Deal> Create(DealInput in, std::string_view currency = "USD") {
    return Tx([&](Q& q) { return DealsCreate(q, currency, in); });
  }
  Deal MustCreate(DealInput in) {
    auto r = Create(std::move(in));
    // A failure is recorded but doesn't stop the test, which goes on with an empty Deal.
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : Deal{};
  }
  // A plain deal in a stage at a given position (no hooks).
  int64_t Put(int64_t stageId, double position, std::string_view title = "D") {
    return Insert("INSERT INTO deals (stage_id, title, position) VALUES (?1, ?2, ?3)", stageId, title, position);
  }
  Result<Deal> Update(int64_t id, const DealPatch& p) {
    return Tx([&](Q& q) { return DealsUpdate(q, id, p); });
  }
  Deal Get(int64_t id) {
    auto r = ReadV(*db_, [&](Q& q) { return DealsGet(q, id); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : Deal{};
  }
  int64_t Contact(std::string_view name = "Ann", std::optional<int64_t> companyId = std::nullopt) {
    return Insert("INSERT INTO contacts (name, company_id) VALUES (?1, ?2)", name, companyId);
  }
  int64_t Company(std::string_view name = "Acme") { return Insert("INSERT INTO companies (name) VALUES (?1)", name); }
  template <class T = int64_t, class... A>
  std::optional<T> Opt(std::string_view sql, const A&... a) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryOpt<std::optional<T>>(q, sql, a...); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    // The inner optional holds a NULL column and the outer one a missing row; both come back as
    // nullopt.
    return r && *r ? **r : std::nullopt;
  }
  void Required(int64_t stageId, std::vector<std::string> keys) {
    for (const auto& k : keys) {
      Exec("INSERT INTO stage_required_fields (stage_id, field_key) VALUES (" + std::to_string(stageId) + ", '" + k +
           "')");
    }
  }

  // GoogleTest builds a new fixture for each test, so every recording starts empty.
  Recorder rec_;
};

}  // namespace qv::db::testing
