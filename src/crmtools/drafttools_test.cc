/*
 * Exercises draft_rule and draft_view from their JSON arguments to the stored rows and back. One
 * table of cases calls RuleFrom directly and compares the trigger config or the error text. The
 * other tests take a tool through its proposal, its execution and its undo, in that order, because
 * the undo needs the object the execution returned. They share the fixture's database, to which
 * SetUp adds one tag.
 */
#include <gtest/gtest.h>

#include "crmtools/writetest.h"
#include "crmtools/writetools.h"

namespace qv::crmtools {
namespace {

using testing::J;
using testing::Why;

class DraftToolsTest : public testing::WriteToolTest {
 protected:
  // The base SetUp has to run first, since the insert needs the database it prepares. The fixed id
  // 3 lets the cases expect a literal tag_id.
  void SetUp() override {
    WriteToolTest::SetUp();
    Exec("INSERT INTO tags (id, name) VALUES (3, 'vip')");
  }
  // The trigger config RuleFrom builds, or the error.
  std::string Config(std::string_view args) {
    // Errors from parsing and from RuleFrom come back as text in the same form, so a case needs
    // just one expected string for either outcome.
    DraftRule a;
    Status st = ParseArgs("draft_rule", args, a);
    if (!st) return Why(st.error());
    auto r = db::ReadV(*db_, [&](db::Q& q) { return detail::RuleFrom(q, a); });
    return r ? ToJSON(r->TriggerConfig) : Why(r.error());
  }
};

// A valid default action, so that cases about the trigger get past the check for at least one
// action.
constexpr const char* kNote = R"([{"type":"notify","text":"Look"}])";

// The extra text is placed right after the trigger's value, so it must begin with a comma.
// Rule("no_activity", R"(,"days":30)") gives {"name":"Weekly
// check","trigger":"no_activity","days":30,"actions":[...]}.
std::string Rule(std::string_view trigger, std::string_view extra = "", std::string_view actions = kNote) {
  return std::string(R"({"name":"Weekly check","trigger":")") + std::string(trigger) + "\"" + std::string(extra) +
         R"(,"actions":)" + std::string(actions) + "}";
}

TEST_F(DraftToolsTest, RuleFrom) {
  // The first case is wrong twice, with an unknown trigger and no actions, and so pins which check
  // comes first. The deal_won case with a stage, days and a tag shows that settings foreign to the
  // trigger are ignored. The stage " won " must be found despite its spaces and lower case, and
  // "VIP" must find the tag "vip".
  struct Case {
    std::string args;
    const char* want;
  } cases[] = {
      {Rule("quote_status", "", "[]"), "validation: Unknown trigger quote_status"},
      {Rule("Deal_won"), "validation: Unknown trigger Deal_won"},
      {Rule("deal_won", "", "[]"), "validation: A rule needs at least one action"},
      {Rule("followup_overdue"), R"({"days":14})"},
      {Rule("followup_overdue", R"(,"days":0)"), R"({"days":1})"},
      {Rule("followup_overdue", R"(,"days":-3)"), R"({"days":1})"},
      {Rule("no_activity", R"(,"days":30)"), R"({"days":30,"entity":"deal"})"},
      {Rule("deal_won", R"(,"stage":"Lost","days":3,"tag":"x")"), "{}"},
      {Rule("deal_stage_entered"), "validation: deal_stage_entered needs a stage"},
      {Rule("deal_stage_entered", R"(,"stage":" won ")"), R"({"stage_id":5})"},
      {Rule("deal_stage_entered", R"(,"stage":"Nowhere")"), "validation: No stage named Nowhere"},
      {Rule("contact_tagged", R"(,"tag":"VIP")"), R"({"tag_id":3})"},
      {Rule("contact_tagged", R"(,"tag":"gold")"), "validation: contact_tagged needs an existing tag"},
      {Rule("contact_tagged"), "validation: contact_tagged needs an existing tag"},
  };
  for (const Case& c : cases) EXPECT_EQ(Config(c.args), c.want) << c.args;
}

TEST_F(DraftToolsTest, DraftRule) {
  // One action for each branch in RuleFrom that copies fields, with log_note standing for the text
  // actions.
  const std::string args =
      Rule("deal_won", "",
           R"([{"type":"create_followup","days":3,"note":"Thank them"},{"type":"add_tag","tag":"vip"},)"
           R"({"type":"set_lifecycle","value":"customer"},{"type":"log_note","text":"Won"}])");
  auto p = Prop("draft_rule", args);
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Save the rule \"Weekly check\", switched off");
  // The expected keys are in alphabetical order, not in the order DraftRulePropose sets them.
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"actions":4,"name":"Weekly check","trigger":"deal_won"}})");
  Executed e = Run("draft_rule", args);
  // The highest id is that of the rule just saved, so this must be read before anything else is
  // inserted.
  const int64_t id = One("SELECT max(id) FROM rules");
  EXPECT_EQ(e.Message, "Saved the rule \"Weekly check\" (off)");
  EXPECT_EQ(Touched(e), "rule:" + std::to_string(id));
  EXPECT_EQ(One("SELECT enabled FROM rules WHERE id = ?1", id), 0);
  // RuleFrom sets no conditions, and the column then holds an empty list.
  EXPECT_EQ(One<std::string>("SELECT conditions FROM rules WHERE id = ?1", id), "[]");
  // The stored actions equal the ones sent, in the same order, with no empty fields added for what
  // a type doesn't use.
  EXPECT_EQ(One<std::string>("SELECT actions FROM rules WHERE id = ?1", id),
            R"([{"type":"create_followup","days":3,"note":"Thank them"},{"type":"add_tag","tag":"vip"},)"
            R"({"type":"set_lifecycle","value":"customer"},{"type":"log_note","text":"Won"}])");
  // Uses the undo object of this very execution. The count afterwards shows that the row is gone
  // and not just switched off.
  ASSERT_TRUE(Und("draft_rule", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM rules WHERE id = ?1", id), 0);

  // A blank name passes the proposal; the data layer refuses it.
  const std::string blank = R"({"name":"  ","trigger":"deal_won","actions":[{"type":"notify","text":"x"}]})";
  EXPECT_EQ(PropErr("draft_rule", blank), "ok");
  EXPECT_EQ(ExeErr("draft_rule", blank), "validation: Give the rule a name");
}

TEST_F(DraftToolsTest, DraftView) {
  // Both errors must appear at the proposal. A blank view name is refused there, whereas a blank
  // rule name gets through to the save.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"entity":"Contact","name":"Big","filters":[]})", "validation: entity is contact, company or deal"},
      {R"({"entity":"contact","name":"  ","filters":[]})", "validation: A view needs a name"},
  };
  for (const Case& c : cases) EXPECT_EQ(PropErr("draft_view", c.args), c.want) << c.args;

  // The spaces around the name are deliberate: the summary, the message and the stored row have it
  // trimmed, while the preview shows it as sent.
  const char* args = R"({"entity":"contact","name":" No mail ","filters":[{"field":"email","op":"is_empty"}]})";
  auto p = Prop("draft_view", args);
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Save the view \"No mail\"");
  EXPECT_EQ(ToJSON(p->Preview),
            R"({"after":{"entity":"contact","filters":[{"field":"email","op":"is_empty"}],"name":" No mail "}})");
  Executed e = Run("draft_view", args);
  const int64_t id = One("SELECT max(id) FROM views");
  EXPECT_EQ(e.Message, "Saved the view \"No mail\"");
  EXPECT_EQ(Touched(e), "view:" + std::to_string(id));
  // In SQL, joining NULL to a string gives NULL, so each column that may be empty is replaced by
  // "-" to keep the rest readable.
  EXPECT_EQ(One<std::string>("SELECT entity || '|' || name || '|' || layout || '|' || pinned || '|' || "
                             "coalesce(sort, '-') || '|' || coalesce(columns, '-') || '|' || coalesce(group_by, '-') "
                             "FROM views WHERE id = ?1",
                             id),
            "contact|No mail|table|1|-|-|-");
  ASSERT_TRUE(Und("draft_view", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM views WHERE id = ?1", id), 0);

  // The field name is checked only by the save, so the proposal succeeds and the execution fails.
  const char* unknown = R"({"entity":"deal","name":"X","filters":[{"field":"nope","op":"is","value":1}]})";
  EXPECT_EQ(PropErr("draft_view", unknown), "ok");
  EXPECT_EQ(ExeErr("draft_view", unknown), "validation: No field called \u201cnope\u201d");
}

}  // namespace
}  // namespace qv::crmtools
