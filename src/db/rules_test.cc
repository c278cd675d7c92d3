/*
 * Checks automation rules at three levels: config matching and action decoding as plain function
 * calls, one event firing inside a transaction, and whole time passes against a pinned clock. The
 * database tests write rows with raw SQL, run the engine in a write transaction and judge it by
 * what landed in rule_runs, activities and followups. The fixtures build on each other: RulesTest
 * attaches the engine, and TimeRulesTest then fixes the time and switches off the rules already
 * present, so that the number a pass returns comes from rules the test itself enabled.
 */
#include "db/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "db/engine.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::J;

// An unreadable id has opposite effects by trigger: a tag_id of 3.0 counts as absent and lets tag
// 4 through, while a stage_id of 7.5 matches nothing, not even stage 7. A tag rule without a tag
// means any tag; a stage rule needs its stage.
TEST(RulesConfigTest, ConfigFitsTheEvent) {
  struct Case {
    const char* trigger;
    const char* config;
    // An integer id for tag and stage events, text for a quote status, empty where the event
    // carries neither.
    RuleDetail detail;
    bool fits;
  };
  // Wrong types are covered as well as wrong values: a status of 1 is not text, so it restricts
  // nothing and "sent" fits. A trigger that takes no config ignores one, so deal_created fits
  // despite its stage_id.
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

// The entity is read for no_activity, exactly as "contact"; "Contact" falls back to deals, and
// quote_status stays with deals whatever its config says. Days must be a JSON integer that fits 64
// bits: "30", 2.5 and the twenty-digit number each give the default of 14, while -2 is readable
// and is raised to 0.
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
  // Holds the chain guard and notification queue that tests pass on through Rules(). The test
  // framework builds a new fixture for each test, so neither carries over.
  AutomationEngine engine_;
};

// A stored action is read strictly, with the same wording as every other hand-read record.
TEST(RulesConfigTest, ActionRefusals) {
  // Pairs of stored JSON and the exact refusal. 9223372036854775808 is one above the largest
  // int64, so it is an integer of the wrong value, not of the wrong type. The key "value" must be
  // text for set_lifecycle, though set_field accepts a number there.
  const std::pair<const char*, const char*> cases[] = {
      {R"("notify")", R"(invalid type: string "notify", expected internally tagged enum RulesAction)"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"ring"})",
       "unknown variant `ring`, expected one of `notify`, `add_tag`, `remove_tag`, "
       "`log_note`, `set_field`, `move_stage`, `start_plan`, `set_lifecycle`, `create_followup`"},
      {R"({"type":"add_tag","tag":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"create_followup","days":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"create_followup","days":"3"})", R"(invalid type: string "3", expected i64)"},
      {R"({"type":"move_stage","stageId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"set_lifecycle","value":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [text, why] : cases) {
    // The text must parse, so that the refusal checked below comes from the action decoder and not
    // from the JSON parser.
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    RulesAction a;
    Status s = JsonDecode(*v, a);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().Text(), why) << text;
  }
  // Decoding checks types, not ranges, so -3 days passes. Unknown keys are skipped unread: days2
  // holds a fraction that would be refused under days.
  RulesAction a;
  ASSERT_TRUE(JsonDecode(*json::Parse(R"({"type":"create_followup","days":-3,"note":"n","days2":1.5})"), a));
  EXPECT_EQ(a.Days, -3);
}

TEST_F(RulesTest, AFailedFiringUndoesItsWritesAndTheChainEnds) {
  Exec("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  // Written straight to the table, so no check made on saving sees the unknown key. The note comes
  // before the failing action on purpose: there must be a finished write for the rollback to undo.
  Exec(
      "INSERT INTO rules (id, name, enabled, trigger, conditions, actions, position) VALUES "
      "(10, 'Bad', 1, 'contact_created', '[]', "
      "'[{\"type\":\"log_note\",\"text\":\"kept?\"},{\"type\":\"set_field\",\"key\":\"nosuch\",\"value\":1}]', 9)");
  // The caller's own write after the failed rule still commits.
  InTx([&](Q& q) {
    // The event succeeds although its rule failed, and the transaction must remain usable for the
    // statement that follows.
    ASSERT_TRUE(RulesOnEvent(q, engine_.Rules(), "contact_created", "contact", 1, RuleDetail()));
    ASSERT_TRUE(q.Exec("UPDATE contacts SET name = 'Ada L' WHERE id = 1"));
  });
  // The depth must unwind on the failure path too. A level left behind would make the next event
  // join a dead chain and count towards the limit of 5.
  EXPECT_EQ(engine_.Rules().chain.Depth(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM activities WHERE body = 'kept?'"), 0);
  // The error entry has to survive the rollback that removed the note.
  EXPECT_EQ(One<std::string>("SELECT status FROM rule_runs WHERE rule_id = 10"), "error");
  EXPECT_EQ(One<std::string>("SELECT name FROM contacts WHERE id = 1"), "Ada L");
}

class TimeRulesTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    // The clock is read once and then held, so offsets from t0_ stay exact however long the test
    // takes.
    t0_ = Now();
    PinNow(t0_);
    // Built-in rules, such as the stale-deal rule with id 2, would otherwise add their own firings
    // to the counts.
    Exec("UPDATE rules SET enabled = 0");
  }
  // Runs one pass and returns its number of firings, or -1 on failure, which no expected count
  // equals.
  int64_t Pass() {
    auto n = Tx([&](Q& q) { return engine_.RulesRunTimeRules(q); });
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
  // Adds an enabled rule with a single log_note action. The default empty conditions hold for any
  // record, so trigger and config alone decide.
  int64_t AddRule(const std::string& trigger, const std::string& config, const std::string& conditions = "[]") {
    return Insert(
        "INSERT INTO rules (name, enabled, trigger, trigger_config, conditions, actions, position) "
        "VALUES ('T', 1, ?1, ?2, ?3, '[{\"type\":\"log_note\",\"text\":\"quiet\"}]', 9)",
        trigger, config, conditions);
  }
  // Counts successful firings only; skipped and failed entries are left out.
  int64_t Runs(int64_t rule) {
    return Count("SELECT count(*) FROM rule_runs WHERE rule_id = ?1 AND status = 'ok'", rule);
  }
  int64_t t0_ = 0;
  static constexpr int64_t kDay = 86400;
};

// Ids apart from the run log's own, so a run is matched to its record and not to its id.
TEST_F(TimeRulesTest, NoActivityFiresOncePerQuietSpell) {
  const int64_t rule = AddRule("no_activity", R"({"entity":"deal","days":14})");
  // With no activity yet, quiet time runs from creation: 15 days puts deal 41 past the 14-day
  // cut-off, 2 days leaves deal 42 short of it.
  Exec(
      "INSERT INTO deals (id, stage_id, title, position, created_at) VALUES (41, 1, 'Quiet', 1, ?1), "
      "(42, 1, 'Busy', 2, ?2)",
      t0_ - 15 * kDay, t0_ - 2 * kDay);
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Pass(), 0);
  // Its own rule activity does not count; a call does, and 14 quiet days later it fires again
  // (the busy one stays busy).
  Exec("INSERT INTO activities (deal_id, kind, created_at) VALUES (41, 'call', ?1), (42, 'email', ?2)", t0_ + kDay,
       t0_ + 10 * kDay);
  // The call came at day 1, so day 14 is only 13 quiet days and nothing fires.
  PinNow(t0_ + 14 * kDay);
  EXPECT_EQ(Pass(), 0);
  // Now 15 days have passed since the call, but only 6 since the email on deal 42.
  PinNow(t0_ + 16 * kDay);
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Runs(rule), 2);

  // A contact created long ago but contacted lately is no candidate.
  const int64_t contacts = AddRule("no_activity", R"({"entity":"contact","days":14})");
  // Both contacts are 20 days old at the pinned time. The first was contacted 3 days ago; the
  // second never was, so its creation date counts. The deal rule is still enabled but has already
  // acted on this spell, hence one firing.
  Exec("INSERT INTO contacts (id, name, created_at, last_contacted_at) VALUES (41, 'A', ?1, ?2), (42, 'B', ?1, NULL)",
       t0_ - 4 * kDay, t0_ + 13 * kDay);
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM rule_runs WHERE rule_id = ?1 AND record_id = 42", contacts), 1);
}

TEST_F(TimeRulesTest, OverdueFollowupsOfLiveRecords) {
  const int64_t rule = AddRule("followup_overdue", R"({"entity":"deal","days":0})");
  Exec(
      "INSERT INTO deals (id, stage_id, title, position, deleted_at) VALUES (1, 1, 'Live', 1, NULL), "
      "(2, 1, 'Binned', 2, 5)");
  // With days at 0 the cut-off is the present: follow-ups 1 and 2 are 10 seconds late, and 3 is
  // not due for another 100.
  Exec("INSERT INTO followups (id, deal_id, due_at) VALUES (1, 1, ?1), (2, 2, ?1), (3, 1, ?2)", t0_ - 10, t0_ + 100);
  EXPECT_EQ(Pass(), 1);  // the binned deal is left alone
  EXPECT_EQ(Pass(), 0);
  // The next overdue one, due after the firing, is a new reason.
  Exec("UPDATE followups SET done_at = ?1 WHERE id = 1", t0_ + 1);
  // Follow-up 3 fell due at t0_ + 100, after the firing at t0_, so that firing does not cover it.
  PinNow(t0_ + 200);
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM rule_runs WHERE rule_id = ?1 AND record_id = 2", rule), 0);
}

TEST_F(TimeRulesTest, OpenDealsAreReachedPastManyQuietWonOnes) {
  // Fills stage 5, a won stage, with ids 1 to 1200, older than the open deal. Candidates come
  // oldest first and a pass stops at 1000 firings, so if the limit were applied before the
  // conditions, the open deal would never be reached.
  Exec(
      "INSERT INTO deals (id, stage_id, title, position, created_at) "
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1200) "
      "SELECT i, 5, 'Won ' || i, i, ?1 FROM seq",
      t0_ - 100 * kDay);
  Exec("INSERT INTO deals (id, stage_id, title, position, created_at) VALUES (5000, 1, 'Open', 1, ?1)",
       t0_ - 20 * kDay);
  Exec("UPDATE rules SET enabled = 1 WHERE id = 2");  // the built-in stale-deal rule
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(One<std::string>("SELECT note FROM followups WHERE deal_id = 5000"), "This deal has gone quiet; check in");
  EXPECT_EQ(Count("SELECT count(*) FROM activities WHERE deal_id = 5000 AND kind = 'rule'"), 1);

  // The preview counts every match, acted on or not, and lists the first 100.
  auto rule = ReadV(*db_, [](Q& q) { return RulesGet(q, 2); });
  ASSERT_TRUE(rule);
  // Without conditions the won deals match as well: 1200 plus the open one gives 1201, above the
  // limit of a pass but below the preview's cap of 5000.
  rule->Conditions.clear();
  auto quiet = ReadV(*db_, [&](Q& q) { return RulesPreviewRule(q, *rule); });
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Total, 1201);
  EXPECT_EQ(quiet->Records.size(), 100u);
  // Never saved and given only a trigger, which is enough for a preview. For an event trigger it
  // lists the records now in that state.
  Rule won;
  won.Trigger = "deal_won";
  auto w = ReadV(*db_, [&](Q& q) { return RulesPreviewRule(q, won); });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Total, 1200);
  ASSERT_EQ(w->Records.size(), 100u);
  EXPECT_EQ(json::Encode(w->Records[0]), R"([1,"Won 1"])");
}

TEST_F(TimeRulesTest, ABrokenRuleDoesNotStopTheOthers) {
  // The field exists but is archived, so a condition on it cannot be evaluated.
  Exec(
      "INSERT INTO field_defs (id, entity, key, label, type, position, archived_at) "
      "VALUES (1, 'deal', 'tier', 'Tier', 'text', 0, 1)");
  // Both rules get position 9, so in list order the lower id, the broken one, comes first and the
  // other must still run after it.
  const int64_t broken = AddRule("no_activity", R"({"days":1})", R"([{"field":"tier","op":"is","value":"x"}])");
  const int64_t fine = AddRule("no_activity", R"({"days":1})");
  Exec("INSERT INTO deals (id, stage_id, title, position, created_at) VALUES (1, 1, 'D', 1, ?1)", t0_ - 3 * kDay);
  EXPECT_EQ(Pass(), 1);
  // The failure arises while looking for candidates, before any record is chosen, so there is no
  // run to log.
  EXPECT_EQ(Count("SELECT count(*) FROM rule_runs WHERE rule_id = ?1", broken), 0);
  EXPECT_EQ(Runs(fine), 1);
  Rule r = *ReadV(*db_, [&](Q& q) { return RulesGet(q, broken); });
  // A preview returns the same failure to its caller instead of passing over it.
  EXPECT_FALSE(ReadV(*db_, [&](Q& q) { return RulesPreviewRule(q, r); }));
}

}  // namespace
}  // namespace qv::db
