/*
 * Saves automation rules through the commands, triggers them with ordinary record commands, and
 * reads the outcome from the run log, the changed records and the posted notifications. Rules run
 * inside the write that set them off, and their own changes can set off further rules in the same
 * chain. After the commit, the OnWrite hook installed by RulesCmdTest hands queued notifications
 * to RecordingShell, where a test drains them with Take. Rows seeded with raw SQL bypass the
 * commands and so fire no rules. Pinned notes and stage thresholds are covered at the end.
 */
#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/background.h"
#include "commands/cmdtest.h"
#include "db/db.h"

namespace qv::commands {
namespace {

// The built-in Sales pipeline: 1 Lead, 2 Contacted, 3 Proposal, 4 Negotiation, 5 Won, 6 Lost.
constexpr int64_t kLead = 1, kContacted = 2, kLost = 6;

// A shell that keeps what it was asked to post.
class RecordingShell : public NoShell {
 public:
  // Title and body are joined into one string so that a test can compare a whole post at once.
  void Notify(std::string_view title, std::string_view body) override {
    std::lock_guard g(mu);
    posted.push_back(std::string(title) + " | " + std::string(body));
  }
  // Empties the list as it returns it, so a check sees just the posts made since the previous
  // call.
  std::vector<std::string> Take() {
    std::lock_guard g(mu);
    return std::exchange(posted, {});
  }
  // Guards `posted`, which Notify and Take both change.
  std::mutex mu;
  std::vector<std::string> posted;
};

class RulesCmdTest : public CommandTest {
 protected:
  // The zone is set before the base fixture starts, so local-time work sees it from the outset.
  // New York is used because the follow-up test needs a zone with a clock change.
  void SetUp() override {
    tz_.emplace("TZ", "America/New_York");
    ::tzset();
    CommandTest::SetUp();
    // The fixture keeps its own pointer because tests need Take, which is not part of the shell
    // interface.
    shell_ = std::make_shared<RecordingShell>();
    state_->Shell = shell_;
    // As the program does: after each committed write, the queued rule notifications go out.
    state_->OnWrite = [this] {
      // This hook is assigned after the base set-up and takes the place of an earlier one, so the
      // count has to be kept here as well.
      writes_++;
      FlushNotifications(*state_);
    };
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo')");
  }
  // The state is taken down while the test zone still applies. tzset runs after the variable is
  // reset so that the C library picks up the change.
  void TearDown() override {
    CommandTest::TearDown();
    tz_.reset();
    ::tzset();
  }
  // Reads one text value. A failed query marks the test as failed and gives "" so that the test
  // can go on; the error text is built only in that case.
  std::string Text(const std::string& sql) {
    auto v = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<std::string>(q, sql); });
    EXPECT_TRUE(v) << sql << ": " << v.error().Text();
    return v ? *v : "";
  }
  // Joins code and message so that one comparison covers both.
  std::string Why(std::string_view name, std::string_view args) {
    apperr::Error e = FailsUnchanged(name, args);
    return e.Code + ": " + e.Message;
  }
  // Saves an enabled rule and answers its id.
  int64_t Rule(std::string_view name, std::string_view trigger, std::string_view config, std::string_view actions,
               std::string_view conditions = "[]") {
    // Doubled braces are literal braces to fmt. The name and trigger are pasted unescaped, so they
    // must not contain quotes; the config, conditions and actions must already be JSON, with
    // "null" for no config.
    json::Value r = OkV("rule_save", fmt::format(R"({{"rule":{{"name":"{}","enabled":true,"trigger":"{}",)"
                                                 R"("triggerConfig":{},"conditions":{},"actions":{}}}}})",
                                                 name, trigger, config, conditions, actions));
    return r.Get("id").Int64().value_or(0);
  }
  // The rule's log as "status: detail" entries, oldest first, joined by " / ".
  std::string Log(int64_t rule) {
    // The inner query fixes the order before the rows are joined. Without the coalesce, a NULL
    // detail would turn its whole entry into NULL and group_concat would skip it. An empty log
    // gives "".
    return Text(
        fmt::format("SELECT coalesce(group_concat(s, ' / '), '') FROM (SELECT status || ': ' || "
                    "coalesce(detail, 'NULL') AS s FROM rule_runs WHERE rule_id = {} ORDER BY id)",
                    rule));
  }
  // Goes through deal_create so that rules fire, unlike a deal inserted with Sql. No contact is
  // sent as JSON null.
  int64_t NewDeal(std::string_view title, int64_t stage, std::optional<int64_t> contact) {
    return OkV("deal_create", fmt::format(R"({{"input":{{"title":"{}","stageId":{},"contactId":{}}}}})", title, stage,
                                          contact ? std::to_string(*contact) : "null"))
        .Get("id")
        .Int64()
        .value_or(0);
  }
  // Sends no patch; the stage change alone is what sets off deal_stage_entered rules.
  void Move(int64_t deal, int64_t stage) { Ok("deal_move", fmt::format(R"({{"id":{},"stageId":{}}})", deal, stage)); }
  int64_t StageOf(int64_t deal) { return Int(fmt::format("SELECT stage_id FROM deals WHERE id = {}", deal)); }

  // Optional so that TearDown can end the override at a chosen moment, before the fixture itself
  // is destroyed.
  std::optional<EnvVar> tz_;
  std::shared_ptr<RecordingShell> shell_;
};

// Pins the order of the checks as well as their wording: name, trigger, presence of actions, the
// trigger's stage, then the actions.
TEST_F(RulesCmdTest, SaveRefusesInOrder) {
  auto rule = [](std::string_view trigger, std::string_view config, std::string_view actions) {
    return fmt::format(R"({{"rule":{{"name":"R","trigger":"{}","triggerConfig":{},"actions":{}}}}})", trigger, config,
                       actions);
  };
  struct Case {
    std::string args;
    std::string why;
  };
  // Inputs with two faults show which check wins. A blank name beats the unknown trigger "nope",
  // and that trigger beats the empty action list. For contact_tagged, the ban on moving a deal is
  // reported before the blank text of the earlier notify. In the last case a bare create_followup
  // passes, so the error comes from the notify after it.
  const Case cases[] = {
      {"", "validation: Give the rule a name"},
      {R"({"rule":{"name":" \t","trigger":"nope"}})", "validation: Give the rule a name"},
      {rule("nope", "null", "[]"), "validation: Unknown trigger nope"},
      {rule("deal_created", "null", "[]"), "validation: Add at least one action"},
      {rule("deal_stage_entered", "null", R"([{"type":"notify","text":"x"}])"), "validation: Choose the stage"},
      {rule("deal_stage_entered", R"({"stage_id":7.5})", R"([{"type":"notify","text":"x"}])"),
       "validation: Choose the stage"},
      {rule("deal_stage_entered", R"({"stage_id":"7x"})", R"([{"type":"notify","text":"x"}])"),
       "validation: Choose the stage"},
      {rule("contact_tagged", "null", R"([{"type":"notify","text":" "},{"type":"move_stage"}])"),
       "validation: Only deal rules can move a deal"},
      {rule("deal_created", "null", R"([{"type":"notify","text":" "}])"), "validation: Write the text"},
      {rule("deal_created", "null", R"([{"type":"log_note"}])"), "validation: Write the text"},
      {rule("deal_created", "null", R"([{"type":"add_tag","tag":"  "}])"), "validation: Name the tag"},
      {rule("deal_created", "null", R"([{"type":"remove_tag"}])"), "validation: Name the tag"},
      {rule("deal_created", "null", R"([{"type":"set_field","key":"","value":1}])"), "validation: Choose the field"},
      {rule("deal_created", "null", R"([{"type":"move_stage","stageId":0}])"),
       "validation: Choose the stage to move to"},
      {rule("deal_created", "null", R"([{"type":"start_plan","planId":-1}])"), "validation: Choose the plan to start"},
      {rule("deal_created", "null", R"([{"type":"set_lifecycle","value":" "}])"),
       "validation: Choose the lifecycle stage"},
      {rule("deal_created", "null", R"([{"type":"create_followup"},{"type":"notify"}])"), "validation: Write the text"},
  };
  for (const Case& c : cases) EXPECT_EQ(Why("rule_save", c.args), c.why) << c.args;

  // An unknown action type fails while the arguments are decoded, hence the different message
  // prefix.
  apperr::Error e = FailsUnchanged("rule_save", rule("deal_created", "null", R"([{"type":"x"}])"));
  EXPECT_EQ(e.Code, "validation");
  EXPECT_TRUE(e.Message.starts_with("invalid arguments: ") &&
              e.Message.find("unknown variant `x`") != std::string::npos)
      << e.Message;
  // The lifecycle value must be text; a number is refused at decoding too.
  e = FailsUnchanged("rule_save", rule("deal_created", "null", R"([{"type":"set_lifecycle","value":3}])"));
  EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  // The conditions are test-run: a field that does not exist is the query's own error.
  e = FailsUnchanged("rule_save",
                     R"({"rule":{"name":"R","trigger":"deal_created","conditions":)"
                     R"([{"field":"nosuch","op":"is","value":1}],"actions":[{"type":"notify","text":"x"}]}})");
  EXPECT_NE(e.Message, "");
  // A stage id given as a decimal text passes.
  OkV("rule_save", rule("deal_stage_entered", R"({"stage_id":"7"})", R"([{"type":"notify","text":"x"}])"));
}

TEST_F(RulesCmdTest, StoredForm) {
  // Carries fields that do not belong to their action, such as a tag on notify or a stageId on
  // create_followup, to show that they are not stored.
  json::Value r = OkV("rule_save", R"({"rule":{"name":"  Keep  ","trigger":"deal_created","position":99,)"
                                   R"("triggerConfig":{"n":1.50,"big":123456789012345678901234567890},)"
                                   R"("actions":[{"type":"notify","text":"hi","tag":"t","days":3},)"
                                   R"({"type":"set_field","key":"k","value":9007199254740993,"text":"x"},)"
                                   R"({"type":"set_lifecycle","value":"customer","note":"n"},)"
                                   R"({"type":"create_followup","days":2,"note":"Call","stageId":4}]}})");
  const int64_t id = r.Get("id").Int64().value_or(0);
  // Numbers keep their written form: 1.50 keeps its zero, and neither the 30-digit value nor
  // 9007199254740993, which is 2^53 + 1, fits a double exactly. The name is trimmed, "enabled"
  // defaults to false, and the position 99 that was sent gives way to the next free one, 3.
  const std::string stored = fmt::format(
      R"({{"id":{},"name":"Keep","enabled":false,"trigger":"deal_created",)"
      R"("triggerConfig":{{"n":1.50,"big":123456789012345678901234567890}},"conditions":[],)"
      R"("actions":[{{"type":"notify","text":"hi"}},{{"type":"set_field","key":"k","value":9007199254740993}},)"
      R"({{"type":"set_lifecycle","value":"customer"}},{{"type":"create_followup","days":2,"note":"Call"}}],)"
      R"("position":3}})",
      id);
  EXPECT_EQ(json::Encode(r), stored);  // three built-in rules hold positions 0 to 2
  const json::Value list = OkV("rule_list");
  EXPECT_EQ(json::Encode(list.Items().back()), stored);

  // An update keeps the position; toggling answers the rule.
  json::Value upd = OkV("rule_save", fmt::format(R"({{"rule":{{"id":{},"name":"K2","trigger":"contact_created",)"
                                                 R"("position":0,"actions":[{{"type":"log_note","text":"n"}}]}}}})",
                                                 id));
  // The update sent position 0, which is ignored just as 99 was on the first save.
  EXPECT_EQ(upd.Get("position").Int64(), 3);
  EXPECT_EQ(OkV("rule_toggle", fmt::format(R"({{"id":{},"enabled":true}})", id)).Get("enabled").AsBool(), true);

  // A time rule whose entity is not exactly "contact" is a deal rule: it may move a deal.
  OkV("rule_save", R"({"rule":{"name":"T","trigger":"no_activity","triggerConfig":{"entity":"Contact","days":3},)"
                   R"("actions":[{"type":"move_stage","stageId":2}]}})");
  // The same action is refused once the entity is exactly "contact".
  EXPECT_EQ(Why("rule_save", R"({"rule":{"name":"T","trigger":"no_activity","triggerConfig":{"entity":"contact"},)"
                             R"("actions":[{"type":"move_stage","stageId":2}]}})"),
            "validation: Only deal rules can move a deal");

  // Missing ids.
  EXPECT_EQ(Why("rule_toggle", R"({"id":999,"enabled":true})"), "not_found: rule not found");
  EXPECT_EQ(Why("rule_save",
                R"({"rule":{"id":999,"name":"X","trigger":"deal_created","actions":[{"type":"notify","text":"x"}]}})"),
            "not_found: rule not found");
  // Deleting a missing rule still commits, so the hook runs and the count goes up by one.
  const int writes = writes_;
  EXPECT_EQ(Ok("rule_delete", R"({"id":999})"), "null");
  EXPECT_EQ(writes_, writes + 1);
}

TEST_F(RulesCmdTest, RunLogListsNewestWithLabels) {
  const int64_t rule = Rule("R", "deal_created", "null", R"([{"type":"notify","text":"x"}])");
  // The deal is already deleted, yet its log entries must still show its title.
  Sql("INSERT INTO deals (id, stage_id, title, position, deleted_at) VALUES (7, 1, 'Binned', 1, 5)");
  std::string rows;
  // Details d1 to d250 get the times 1001 to 1250, all older than the three rows added next.
  for (int i = 1; i <= 250; i++) {
    rows += fmt::format("{}({}, 'deal', 7, 'ok', 'd{}', {})", i > 1 ? "," : "", rule, i, 1000 + i);
  }
  Sql("INSERT INTO rule_runs (rule_id, entity, record_id, status, detail, at) VALUES " + rows);
  // These cover a deal id that does not exist, an entity kind the log has no label for, and an
  // empty detail.
  Sql(
      fmt::format("INSERT INTO rule_runs (rule_id, entity, record_id, status, detail, at) VALUES "
                  "({0}, 'deal', 404, 'error', NULL, 5000), ({0}, 'person', 1, 'skipped', 'x', 4000), "
                  "({0}, 'contact', 1, 'ok', '', 3000)",
                  rule));
  const json::Value runs = OkV("rule_runs", fmt::format(R"({{"ruleId":{}}})", rule));
  ASSERT_EQ(runs.Items().size(), 200u);
  auto row = [&](size_t i) { return json::Encode(runs.Items()[i]); };
  // A record that cannot be found is labelled with its id, and a NULL detail comes through as JSON
  // null.
  EXPECT_TRUE(
      row(0).find(R"("entity":"deal","recordId":404,"label":"#404","status":"error","detail":null,"at":5000})") !=
      std::string::npos)
      << row(0);
  // An unfamiliar entity gets an empty label rather than an id.
  EXPECT_TRUE(row(1).find(R"("label":"","status":"skipped")") != std::string::npos) << row(1);
  EXPECT_TRUE(row(2).find(R"("label":"Ada")") != std::string::npos) << row(2);
  EXPECT_TRUE(row(3).find(R"("label":"Binned","status":"ok","detail":"d250","at":1250})") != std::string::npos)
      << row(3);
  // Three newer rows fill places 0 to 2 and d250 is at 3, so place 199 holds d54. The 53 oldest of
  // the 253 entries are cut.
  EXPECT_TRUE(row(199).find(R"("detail":"d54")") != std::string::npos) << row(199);

  EXPECT_EQ(Ok("rule_delete", fmt::format(R"({{"id":{}}})", rule)), "null");
  // Deleting the rule clears its entire log, including the entries beyond the 200 shown.
  EXPECT_EQ(Int("SELECT count(*) FROM rule_runs"), 0);
}

TEST_F(RulesCmdTest, DealCreatedRuleMakesAFollowupAtNine) {
  const int64_t rule = Rule("Chase", "deal_created", "null", R"([{"type":"create_followup","days":2,"note":"X"}])");
  // The 'utc' modifier reads the text as local time. The clock must be pinned before the deal is
  // created, because the due time is counted from it.
  PinNow(Int("SELECT unixepoch('2026-03-06 16:20', 'utc')"));  // a Friday; Sunday is the day of the clock change
  const int64_t deal = NewDeal("Big", kLead, 1);
  EXPECT_EQ(Log(rule), "ok: follow-up “X”");
  // The due time is 09:00 by the local clock. A plain 57 hours from Friday's midnight would land
  // at 10:00, because Sunday has lost an hour by then.
  EXPECT_EQ(Text("SELECT strftime('%Y-%m-%d %H:%M', due_at, 'unixepoch', 'localtime') || ' ' || note || ' ' || "
                 "contact_id || ' ' || deal_id FROM followups"),
            fmt::format("2026-03-08 09:00 X 1 {}", deal));
  // A run also leaves an entry in the history, tied to both the deal and its contact.
  EXPECT_EQ(Text(fmt::format("SELECT group_concat(body, ' / ') FROM activities WHERE kind = 'rule' AND deal_id = {} "
                             "AND contact_id = 1",
                             deal)),
            "Rule: Chase — follow-up “X”");
}

// A quote's status change reaches the rules with the new status as a text detail: a rule for
// "accepted" fires on each acceptance and ignores other statuses.
TEST_F(RulesCmdTest, QuoteStatusRuleFiresOnItsStatusOnly) {
  const int64_t rule =
      Rule("Accepted", "quote_status", R"({"status":"accepted"})", R"([{"type":"log_note","text":"Yes"}])");
  // Without a config the rule matches whatever the status is.
  const int64_t any = Rule("Any", "quote_status", "null", R"([{"type":"log_note","text":"Changed"}])");
  const int64_t deal = NewDeal("Big", kLead, 1);
  const int64_t quote = OkV("quote_create", fmt::format(R"({{"dealId":{}}})", deal)).Get("id").Int64().value_or(0);
  // The repeated "accepted" counts again although the status stays the same: two runs for the
  // first rule, three for the other. Creating the quote adds none.
  for (const char* status : {"sent", "accepted", "accepted"}) {
    Ok("quote_set_status", fmt::format(R"({{"id":{},"status":"{}"}})", quote, status));
  }
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM rule_runs WHERE rule_id = {} AND status = 'ok'", rule)), 2);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM rule_runs WHERE rule_id = {} AND status = 'ok'", any)), 3);
}

TEST_F(RulesCmdTest, ChainGuardStopsRepeatsAndRunaways) {
  // A moves S to T, B moves T back to S: A runs once, then is skipped for the repeat.
  const int64_t a = Rule("A", "deal_stage_entered", R"({"stage_id":3})", R"([{"type":"move_stage","stageId":4}])");
  const int64_t b = Rule("B", "deal_stage_entered", R"({"stage_id":4})", R"([{"type":"move_stage","stageId":3}])");
  const int64_t deal = NewDeal("Ping", kLead, 1);
  // The move carries a patch as well, which must not keep the stage event from firing.
  Ok("deal_move",
     fmt::format(R"({{"id":{},"stageId":3,"patch":{{"valueCents":500,"expectedCloseAt":1900000000}}}})", deal));
  // Entering 3 runs A, which moves the deal to 4; that runs B, which moves it back to 3, where A
  // is skipped. The skip is listed first because A's own entry is written after the events raised
  // by its move have been handled.
  EXPECT_EQ(Log(a), "skipped: Already ran for this record in this chain / ok: moved the deal");
  EXPECT_EQ(Log(b), "ok: moved the deal");
  // B's move back is kept: the guard stops the repeated rule, not the changes already made.
  EXPECT_EQ(StageOf(deal), 3);
  Ok("rule_toggle", fmt::format(R"({{"id":{},"enabled":false}})", a));
  Ok("rule_toggle", fmt::format(R"({{"id":{},"enabled":false}})", b));

  // Six rules each moving the deal one stage on: the sixth is stopped.
  Sql("INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (11, 'S1', 11, 'open', 1), "
      "(12, 'S2', 12, 'open', 1), (13, 'S3', 13, 'open', 1), (14, 'S4', 14, 'open', 1), (15, 'S5', 15, 'open', 1), "
      "(16, 'S6', 16, 'open', 1), (17, 'S7', 17, 'open', 1)");
  std::vector<int64_t> chain;
  // Rule R11 moves a deal from stage 11 to 12, and so on up to R16, which would move it from 16 to
  // 17.
  for (int i = 11; i <= 16; i++) {
    chain.push_back(Rule(fmt::format("R{}", i), "deal_stage_entered", fmt::format(R"({{"stage_id":{}}})", i),
                         fmt::format(R"([{{"type":"move_stage","stageId":{}}}])", i + 1)));
  }
  const int64_t runner = NewDeal("Runner", kLead, 1);
  Move(runner, 11);
  // The first five rules take the deal from 11 to 16. R16 is the sixth in the chain, so it is
  // logged as skipped and stage 17 is not reached.
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(Log(chain[i]), "ok: moved the deal") << i;
  EXPECT_EQ(Log(chain[5]), "skipped: Stopped: more than 5 rules in a row");
  EXPECT_EQ(StageOf(runner), 16);
}

TEST_F(RulesCmdTest, FailingActionsAreLoggedAndUndone) {
  const int64_t tag =
      Rule("Tag", "deal_created", "null", R"([{"type":"log_note","text":"first"},{"type":"add_tag","tag":"vip"}])");
  // Without a contact the second action, add_tag, cannot work.
  const int64_t noContact = NewDeal("Alone", kLead, std::nullopt);
  EXPECT_EQ(Log(tag), "error: This deal has no contact");
  // The failure undoes the whole rule: the tag is not left behind, and neither is the note from
  // the first action, which had succeeded.
  EXPECT_EQ(Int("SELECT count(*) FROM tags WHERE name = 'vip'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE body = 'first'"), 0);
  // The deal survives, since a failing action is logged and does not roll back the write that
  // triggered it.
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM deals WHERE id = {}", noContact)), 1);
  Ok("rule_toggle", fmt::format(R"({{"id":{},"enabled":false}})", tag));

  // Into a lost stage without a reason: the move's own message, the deal stays.
  const int64_t lose =
      Rule("Lose", "deal_stage_entered", R"({"stage_id":2})", R"([{"type":"move_stage","stageId":6}])");
  // Creating a deal directly in stage 2 counts as entering it, so the rule fires without a move.
  const int64_t deal = NewDeal("Hot", kContacted, 1);
  EXPECT_EQ(Log(lose), "error: Choose why Hot was lost");
  EXPECT_EQ(StageOf(deal), kContacted);
  // Into its own stage: done, and no event.
  const int64_t stay = Rule("Stay", "deal_created", "null", R"([{"type":"move_stage","stageId":1}])");
  // The deal starts in stage 1, the rule's own target, and the action still reports success.
  NewDeal("Still", kLead, 1);
  EXPECT_EQ(Log(stay), "ok: moved the deal");
  (void)kLost;
}

TEST_F(RulesCmdTest, TagActionsAndTagTriggers) {
  // The stored tag is in capitals and the rule asks for " Client " with spaces, so finding it
  // takes both trimming and a match that ignores case.
  Sql("INSERT INTO tags (id, name) VALUES (1, 'CLIENT'), (2, 'other')");
  const int64_t tagger = Rule("Tagger", "contact_created", "null", R"([{"type":"add_tag","tag":" Client "}])");
  const int64_t maker = Rule("Maker", "contact_created", "null", R"([{"type":"add_tag","tag":" New One "}])");
  const int64_t each = Rule("Each", "contact_tagged", "null", R"([{"type":"log_note","text":"tagged"}])");
  const int64_t only = Rule("Only", "contact_tagged", R"({"tag_id":1})", R"([{"type":"log_note","text":"client"}])");
  // This one write raises two tag events, one from Tagger for tag 1 and one from Maker for the new
  // tag.
  const int64_t id = OkV("contact_create", R"({"input":{"name":"Cy"}})").Get("id").Int64().value_or(0);
  // The existing tag is found in any letter case; a missing one is made in lower case.
  EXPECT_EQ(Log(tagger), "ok: tagged  Client ");
  // The log repeats the tag as typed, spaces included, while the stored name is trimmed and in
  // lower case.
  EXPECT_EQ(Log(maker), "ok: tagged  New One ");
  EXPECT_EQ(Text("SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY id)"), "CLIENT,other,new one");
  // One chain: Each ran for the first new tag and is not looked at again for this contact.
  EXPECT_EQ(Log(each), "ok: logged a note / skipped: Already ran for this record in this chain");
  // The event for "new one" does not match tag 1, so it leaves no entry here, not even a skipped
  // one.
  EXPECT_EQ(Log(only), "ok: logged a note");

  // Each later write is a chain of its own: a new tag fires, a tag the contact has raises nothing.
  Ok("contacts_bulk_tag", fmt::format(R"({{"ids":[{}],"tagId":2,"add":true}})", id));
  EXPECT_EQ(Log(each), "ok: logged a note / skipped: Already ran for this record in this chain / ok: logged a note");
  Ok("contacts_bulk_tag", fmt::format(R"({{"ids":[{}],"tagId":1,"add":true}})", id));
  // Three entries of Each plus one of Only; adding tag 1 again changed nothing.
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM rule_runs WHERE rule_id IN ({}, {})", each, only)), 4);
  // Of the two contacts only Ada lacks the tag, so the events are raised for record 1 alone.
  Ok("contacts_bulk_tag", fmt::format(R"({{"ids":[{},1],"tagId":1,"add":true}})", id));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM rule_runs WHERE rule_id = {} AND record_id = 1", each)), 1);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM rule_runs WHERE rule_id = {} AND record_id = 1", only)), 1);
}

TEST_F(RulesCmdTest, NotificationsFollowTheCommit) {
  Rule("A", "contact_created", "null", R"([{"type":"notify","text":"hello"}])");
  Rule("B", "contact_created", "null", R"([{"type":"notify","text":"again"}])");
  OkV("contact_create", R"({"input":{"name":"Dee"}})");
  // The record's name is added after the rule's text, and posts come out in the order of the
  // rules.
  EXPECT_EQ(shell_->Take(), (std::vector<std::string>{"Rule: A | hello — Dee", "Rule: B | again — Dee"}));

  // A write that rolls back posts nothing, now or with the next commit: the last rule's
  // condition names a field that was archived after the rule was saved.
  Sql("INSERT INTO field_defs (id, entity, key, label, type, position) VALUES (1, 'contact', 'tier', 'Tier', 'text', "
      "0)");
  // The field has to exist at this point, because saving test-runs the conditions.
  const int64_t broken = Rule("Broken", "contact_created", "null", R"([{"type":"notify","text":"x"}])",
                              R"([{"field":"tier","op":"is","value":"gold"}])");
  Sql("UPDATE field_defs SET archived_at = 1");
  // Counts taken beforehand show that both the contact and the log entries of the rules that ran
  // first are rolled back.
  const int64_t contacts = Int("SELECT count(*) FROM contacts");
  const int64_t runs = Int("SELECT count(*) FROM rule_runs");
  // A condition that cannot be evaluated fails the whole command, unlike a failing action, which
  // is merely logged.
  apperr::Error e = Fails("contact_create", R"({"input":{"name":"Eve"}})");
  EXPECT_NE(e.Message, "");
  EXPECT_EQ(Int("SELECT count(*) FROM contacts"), contacts);
  EXPECT_EQ(Int("SELECT count(*) FROM rule_runs"), runs);
  // This delete commits and runs the hook, so anything left queued by A and B from the failed
  // write would be posted here.
  Ok("rule_delete", fmt::format(R"({{"id":{}}})", broken));
  EXPECT_EQ(shell_->Take(), std::vector<std::string>{});

  // A rule that notifies and then fails keeps its notification, and nothing else.
  Sql("UPDATE rules SET enabled = 0");
  // The notify comes before the action that fails, so its message is already queued when the rest
  // of the rule is undone.
  const int64_t half = Rule("Half", "contact_created", "null",
                            R"([{"type":"notify","text":"half"},{"type":"set_field","key":"nosuch","value":1}])");
  OkV("contact_create", R"({"input":{"name":"Fay"}})");
  // Compares just the seven characters of the status and its separator, leaving the wording of the
  // detail open.
  EXPECT_EQ(Log(half).substr(0, 7), "error: ");
  EXPECT_EQ(shell_->Take(), std::vector<std::string>{"Rule: Half | half — Fay"});
}

TEST_F(RulesCmdTest, PreviewReadsOnly) {
  // Stage 5 is Won. Deal 3 would match the first preview too, but it is deleted below and must not
  // be counted.
  Sql("INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES (1, 1, 5, 'Won one', 1), "
      "(2, 1, 1, 'Open one', 1), (3, 1, 5, 'Binned', 2)");
  Sql("UPDATE deals SET deleted_at = 1 WHERE id = 3");
  // A full dump taken beforehand lets the end of the test show that neither the successful
  // previews nor the failed one changed the data.
  const std::string before = Dump();
  const int writes = writes_;
  // Unsaved and switched off.
  EXPECT_EQ(Ok("rule_preview", R"({"rule":{"name":"W","trigger":"deal_won","actions":[]}})"),
            R"({"total":1,"records":[[1,"Won one"]]})");
  // The stage id may be decimal text, as when saving, and the action list can be left out. Records
  // are pairs of id and title.
  EXPECT_EQ(
      Ok("rule_preview", R"({"rule":{"name":"S","trigger":"deal_stage_entered","triggerConfig":{"stage_id":"1"}}})"),
      R"({"total":1,"records":[[2,"Open one"]]})");
  // No name is given, yet the error comes from the unknown field: a bad condition fails a preview
  // as it fails a save.
  apperr::Error e =
      Fails("rule_preview", R"({"rule":{"trigger":"deal_created","conditions":[{"field":"nosuch","op":"is"}]}})");
  EXPECT_NE(e.Message, "");
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(writes_, writes);
}

TEST_F(RulesCmdTest, PinnedNotes) {
  Sql("INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES (1, 1, 1, 'D', 1)");
  // Note 3 belongs to both the contact and the deal, note 6 to the deal alone, and activity 5 is a
  // call, which cannot be pinned.
  Sql("INSERT INTO activities (id, contact_id, deal_id, kind, body, created_at) VALUES "
      "(1, 1, NULL, 'note', 'a', 1), (2, 1, NULL, 'note', 'b', 2), (3, 1, 1, 'note', 'c', 3), "
      "(4, 1, NULL, 'note', 'd', 4), (5, 1, NULL, 'call', 'e', 5), (6, NULL, 1, 'note', 'f', 6)");
  EXPECT_EQ(Why("activity_pin", R"({"id":5,"pinned":true})"), "validation: Only notes can be pinned");
  EXPECT_EQ(Why("activity_pin", R"({"id":99,"pinned":true})"), "not_found: activity not found");
  // Distinct times give the three pins a definite order.
  for (int i = 1; i <= 3; i++) {
    PinNow(100 + i);
    Ok("activity_pin", fmt::format(R"({{"id":{},"pinned":true}})", i));
  }
  // Notes 1, 2 and 3 already fill the contact's three places; note 3 counts there even though it
  // also has a deal.
  EXPECT_EQ(Why("activity_pin", R"({"id":4,"pinned":true})"),
            "conflict: Three notes are already pinned here; unpin one first");
  Ok("activity_pin", R"({"id":6,"pinned":true})");  // the deal's own place holds one pin (3 is the contact's)

  // Joins the ids in reply order, so the checks below cover order as well as content. Each id is
  // followed by a space, the last one too.
  auto ids = [&](std::string_view args) {
    const json::Value list = OkV("activities_pinned", args);
    std::string out;
    for (const json::Value& a : list.Items()) out += std::to_string(a.Get("id").Int64().value_or(0)) + " ";
    return out;
  };
  EXPECT_EQ(ids("{}"), "");
  EXPECT_EQ(ids(R"({"contactId":1})"), "3 2 1 ");
  // Note 3 is listed for the deal as well, although it takes up one of the contact's places.
  EXPECT_EQ(ids(R"({"dealId":1})"), "6 3 ");
  Ok("activity_pin", R"({"id":5,"pinned":false})");  // unpinning only checks that it exists
}

TEST_F(RulesCmdTest, StageHealth) {
  // Equal limits, red beyond 365, amber below 1 and the two in the wrong order: all get the same
  // message.
  for (auto [amber, red] : {std::pair{7, 7}, {1, 366}, {0, 5}, {9, 3}}) {
    EXPECT_EQ(Why("stage_health_set", fmt::format(R"({{"id":1,"amber":{},"red":{}}})", amber, red)),
              "validation: Amber comes first, then red, within a year")
        << amber << "/" << red;
  }
  // The widest range allowed, with both ends at their limits.
  json::Value s = OkV("stage_health_set", R"({"id":1,"amber":1,"red":365})");
  EXPECT_EQ(s.Get("id").Int64(), 1);
  // The limits are valid here, so the missing stage is what gets reported.
  EXPECT_EQ(Why("stage_health_set", R"({"id":99,"amber":1,"red":2})"), "not_found: stage not found");
}

}  // namespace
}  // namespace qv::commands
