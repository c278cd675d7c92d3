#include "db/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "db/engine.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::J;

TEST(RulesConfigTest, ConfigFitsTheEvent) {
  struct Case {
    const char* trigger;
    const char* config;
    RuleDetail detail;
    bool fits;
  };
  const Case cases[] = {
      {"contact_tagged", "null", RuleDetail(int64_t{4}), true},
      {"contact_tagged", R"({"tag_id":3})", RuleDetail(int64_t{3}), true},
      {"contact_tagged", R"({"tag_id":"3"})", RuleDetail(int64_t{3}), true},
      {"contact_tagged", R"({"tag_id":3})", RuleDetail(int64_t{4}), false},
      {"contact_tagged", R"({"tag_id":3.0})", RuleDetail(int64_t{4}), true},  // not an integer: every tag
      {"deal_stage_entered", R"({"stage_id":7})", RuleDetail(int64_t{7}), true},
      {"deal_stage_entered", R"({"stage_id":"7"})", RuleDetail(int64_t{7}), true},
      {"deal_stage_entered", R"({"stage_id":7.5})", RuleDetail(int64_t{7}), false},
      {"deal_stage_entered", R"({"stage_id":7e0})", RuleDetail(int64_t{7}), false},
      {"deal_stage_entered", R"([7])", RuleDetail(int64_t{7}), false},
      {"deal_stage_entered", R"({"stage_id":7})", RuleDetail(), false},
      {"quote_status", R"({"status":"accepted"})", RuleDetail("accepted"), true},
      {"quote_status", R"({"status":"accepted"})", RuleDetail("sent"), false},
      {"quote_status", R"({"status":1})", RuleDetail("sent"), true},
      {"quote_status", "null", RuleDetail("sent"), true},
      {"deal_created", R"({"stage_id":1})", RuleDetail(), true},
  };
  for (const Case& c : cases) {
    Rule r;
    r.Trigger = c.trigger;
    r.TriggerConfig = J(c.config);
    EXPECT_EQ(rulesMatchesConfig(r, c.detail), c.fits) << c.trigger << " " << c.config;
  }
}

TEST(RulesConfigTest, EntityAndDays) {
  struct Case {
    const char* trigger;
    const char* config;
    FieldsEntity entity;
    int64_t days;
  };
  const Case cases[] = {
      {"contact_tagged", "null", FieldsEntity::Contact, 14},
      {"no_activity", R"({"entity":"contact","days":30})", FieldsEntity::Contact, 30},
      {"no_activity", R"({"entity":"Contact","days":"30"})", FieldsEntity::Deal, 14},
      {"followup_overdue", R"({"days":-2})", FieldsEntity::Deal, 0},
      {"followup_overdue", R"({"days":2.5})", FieldsEntity::Deal, 14},
      {"followup_overdue", R"({"days":99999999999999999999})", FieldsEntity::Deal, 14},
      {"quote_status", R"({"entity":"contact"})", FieldsEntity::Deal, 14},
  };
  for (const Case& c : cases) {
    Rule r;
    r.Trigger = c.trigger;
    r.TriggerConfig = J(c.config);
    EXPECT_EQ(r.Entity(), c.entity) << c.trigger << " " << c.config;
    EXPECT_EQ(r.Days(), c.days) << c.trigger << " " << c.config;
  }
}

class RulesTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_->SetAutomation(&engine_);
  }
  AutomationEngine engine_;
};

TEST_F(RulesTest, AFailedFiringUndoesItsWritesAndTheChainEnds) {
  Exec("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  Exec("INSERT INTO rules (id, name, enabled, trigger, conditions, actions, position) VALUES "
       "(10, 'Bad', 1, 'contact_created', '[]', "
       "'[{\"type\":\"log_note\",\"text\":\"kept?\"},{\"type\":\"set_field\",\"key\":\"nosuch\",\"value\":1}]', 9)");
  // The caller's own write after the failed rule still commits.
  InTx([&](Q& q) {
    ASSERT_TRUE(RulesOnEvent(q, engine_.Rules(), "contact_created", "contact", 1, RuleDetail()));
    ASSERT_TRUE(q.Exec("UPDATE contacts SET name = 'Ada L' WHERE id = 1"));
  });
  EXPECT_EQ(engine_.Rules().chain.Depth(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM activities WHERE body = 'kept?'"), 0);
  EXPECT_EQ(One<std::string>("SELECT status FROM rule_runs WHERE rule_id = 10"), "error");
  EXPECT_EQ(One<std::string>("SELECT name FROM contacts WHERE id = 1"), "Ada L");
}

}  // namespace
}  // namespace qv::db
