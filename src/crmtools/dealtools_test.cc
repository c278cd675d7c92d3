/*
 * Checks the deal tools against a database with two pipelines, one visible and one excluded
 * company, and a single deal to change. Creation has separate tests for proposal and execution,
 * because some arguments pass the first and fail only in the second. The update and move tests go
 * from proposal to execution to undo, then compare the row with its earlier state. Most undo
 * records are turned into JSON text and parsed again before use, so the tests also cover what
 * serializing does to them.
 */
#include <gtest/gtest.h>

#include "crmtools/writetest.h"

namespace qv::crmtools {
namespace {

using testing::J;
using testing::Why;

// The default pipeline Sales: Lead (1), Contacted, Proposal (3), Negotiation, Won (5), Lost (6).
class DealToolsTest : public testing::WriteToolTest {
 protected:
  void SetUp() override {
    WriteToolTest::SetUp();
    // Company 2 is excluded by its own flag and contact 2 by its tag. Screen lies in the second
    // pipeline to test lookups that must not find it. The 'utc' modifier reads 12:00 as local
    // time, so deal 7 closes at local noon and shows as 2025-07-01 in whatever zone the test runs.
    Exec(
        "INSERT INTO tags (id, name) VALUES (1, 'Private');"
        "INSERT INTO settings (key, value) VALUES ('aiExcludeTag', 'private');"
        "INSERT INTO companies (id, name, ai_excluded) VALUES (1, 'Acme', 0), (2, 'Secret', 1);"
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Hidden');"
        "INSERT INTO contact_tags VALUES (2, 1);"
        "INSERT INTO pipelines (id, name, position) VALUES (2, 'Hiring', 1);"
        "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (10, 'Screen', 0, 'open', 2);"
        "INSERT INTO deals (id, contact_id, stage_id, title, value_cents, currency, position, expected_close_at,"
        " notes) VALUES (7, 1, 3, 'Rollout', 50000, 'USD', 1, unixepoch('2025-07-01 12:00', 'utc'), 'Old');");
  }
  // Returns stage, lost reason, lost note and close time joined by bars, with '-' for NULL.
  // Without coalesce, one NULL would turn the whole text into NULL.
  std::string DealRow(int64_t id) {
    return One<std::string>(
        "SELECT stage_id || '|' || coalesce(lost_reason_id, '-') || '|' || coalesce(lost_note, '-') || '|' || "
        "coalesce(closed_at, '-') FROM deals WHERE id = ?1",
        id);
  }
};

TEST_F(DealToolsTest, CreateDealProposals) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      // The title is checked before the (hidden) contact and the (missing) stage.
      {R"({"title":"  ","contact_id":2,"stage":"nope"})", "validation: A deal needs a title"},
      {R"({"title":"X","contact_id":2})", "not_found: contact not found"},
      {R"({"title":"X","stage":"Screen"})", "validation: No stage named Screen"},
      {R"({"title":"X","value":-1})", "validation: A value must be zero or more"},
      {R"({"title":"X","expected_close":"soon"})",
       "validation: soon 12:00 is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {R"({"title":"X","company_id":2})", "not_found: company not found"},
      {R"({"title":"X","company_id":99})", "not_found: company not found"},
  };
  // The arguments are streamed into the message, so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(PropErr("create_deal", c.args), c.want) << c.args;

  // "won" matches the stage Won, yet the preview repeats it as typed. The value is shown as the
  // given 5000, not in cents.
  auto p = Prop("create_deal", R"({"title":" Big ","value":5000,"company_id":1,"stage":"won"})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Create deal Big");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"company":"Acme","contact_id":null,"currency":null,)"
                                R"("expected_close":null,"stage":"won","title":" Big ","value":5000}})");
}

TEST_F(DealToolsTest, CreateDealExecution) {
  Executed e = Run("create_deal", R"({"title":" Big ","value":5000,"currency":"eur","contact_id":1})");
  // The deal just created has the highest id.
  const int64_t id = One("SELECT max(id) FROM deals");
  EXPECT_EQ(e.Message, "Created Big");
  EXPECT_EQ(Touched(e), "deal:" + std::to_string(id));
  // No stage was named, so the deal lands in Lead, stage 1. The value is in cents, the currency in
  // capitals and the title trimmed.
  EXPECT_EQ(One<std::string>("SELECT stage_id || '|' || value_cents || '|' || currency || '|' || title "
                             "FROM deals WHERE id = ?1",
                             id),
            "1|500000|EUR|Big");
  ASSERT_TRUE(Und("create_deal", e.Undo));
  EXPECT_EQ(One("SELECT deleted_at IS NOT NULL FROM deals WHERE id = ?1", id), 1);

  // Spaces and letter case in the stage name are ignored. A deal created straight in a won stage
  // gets its close time at once.
  Run("create_deal", R"({"title":"Closed","stage":" WON "})");
  EXPECT_EQ(One("SELECT closed_at IS NOT NULL AND stage_id = 5 FROM deals WHERE title = 'Closed'"), 1);

  // Makes Negotiation, stage 4, require a value and a contact, which the last case below leaves
  // out.
  Exec("INSERT INTO stage_required_fields VALUES (4, 'value'), (4, 'contact')");
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"title":"X","currency":"EURO"})", "validation: EURO is not a 3-letter currency code"},
      {R"({"title":"X","stage":"lost"})", "lost_reason_required: Choose why X was lost"},
      {R"({"title":"X","stage":"negotiation"})", "required_fields: Negotiation needs contact, value"},
  };
  // Each case is accepted as a proposal, where PropErr gives "ok", and refused only when executed.
  for (const Case& c : cases) {
    EXPECT_EQ(PropErr("create_deal", c.args), "ok") << c.args;
    EXPECT_EQ(ExeErr("create_deal", c.args), c.want) << c.args;
  }
}

TEST_F(DealToolsTest, UpdateDeal) {
  EXPECT_EQ(PropErr("update_deal", R"({"id":7})"), "validation: Nothing to change");
  // The doubled time in the message comes from DateEnd adding 12:00 to a text that already had
  // one.
  EXPECT_EQ(PropErr("update_deal", R"({"id":7,"expected_close":"2025-09-01 14:00"})"),
            "validation: 2025-09-01 14:00 12:00 is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM");
  auto p = Prop("update_deal", R"({"id":7,"value":1200,"expected_close":"2025-07-01"})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Update Rollout");
  // An unchanged day shows the same on both sides.
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"expected_close":"2025-07-01","value":"$1,200"},)"
                                R"("before":{"expected_close":"2025-07-01","value":"$500"}})");

  // All four columns are set at this point, so the joined text is not NULL and can be compared
  // after the undo.
  const std::string before =
      One<std::string>("SELECT title || value_cents || expected_close_at || notes FROM deals WHERE id = 7");
  Executed e = Run("update_deal", R"({"id":7,"title":"Rollout 2","value":1200,"expected_close":"2025-09-01",)"
                                  R"("notes":""})");
  EXPECT_EQ(e.Message, "Updated Rollout 2");
  EXPECT_EQ(One("SELECT value_cents FROM deals WHERE id = 7"), 120000);
  // Empty notes are stored as NULL, so the undo has to bring back a text that is gone from the
  // row.
  EXPECT_EQ(One("SELECT notes IS NULL FROM deals WHERE id = 7"), 1);
  ASSERT_TRUE(Und("update_deal", J(ToJSON(e.Undo))));
  EXPECT_EQ(One<std::string>("SELECT title || value_cents || expected_close_at || notes FROM deals WHERE id = 7"),
            before);
}

TEST_F(DealToolsTest, MoveDeal) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"id":7,"stage":"Lost"})", "validation: Moving to a lost stage needs a lost_reason"},
      {R"({"id":7,"stage":"Screen"})", "validation: No stage named Screen"},
      {R"({"id":99,"stage":"Won"})", "not_found: deal not found"},
  };
  // Screen does exist, but in the other pipeline, and is therefore unknown to deal 7.
  for (const Case& c : cases) EXPECT_EQ(PropErr("move_deal", c.args), c.want) << c.args;
  auto p = Prop("move_deal", R"({"id":7,"stage":"lost","lost_reason":"price"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Summary, "Move Rollout to lost");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"lost_reason":"price","stage":"lost"},"before":{"stage":"Proposal"}})");

  // Open → lost with an unknown reason: Other; undo leaves no reason behind.
  Executed e = Run("move_deal", R"({"id":7,"stage":"Lost","lost_reason":"the moon"})");
  EXPECT_EQ(e.Message, "Moved Rollout to Lost");
  EXPECT_EQ(One("SELECT lost_reason_id FROM deals WHERE id = 7"), 6);
  ASSERT_TRUE(Und("move_deal", J(ToJSON(e.Undo))));
  // Back in Proposal with reason, note and close time all empty, as before the move.
  EXPECT_EQ(DealRow(7), "3|-|-|-");

  // Lost → lost keeps the former reason and note on undo.
  Exec(
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (11, 'Ghosted', 6, 'lost', 1);"
      "UPDATE deals SET stage_id = 6, lost_reason_id = 1, lost_note = 'Too dear', closed_at = 1000 WHERE id = 7");
  // A move between two lost stages replaces reason 1 with 2. The undo must restore the old reason,
  // the note and the close time 1000 together, not just the stage.
  e = Run("move_deal", R"({"id":7,"stage":"Ghosted","lost_reason":"Timing"})");
  EXPECT_EQ(One("SELECT lost_reason_id FROM deals WHERE id = 7"), 2);
  ASSERT_TRUE(Und("move_deal", J(ToJSON(e.Undo))));
  EXPECT_EQ(DealRow(7), "6|1|Too dear|1000");

  // Won → open and back keeps the real close date.
  Exec("UPDATE deals SET stage_id = 5, lost_reason_id = NULL, lost_note = NULL, closed_at = 1234 WHERE id = 7");
  e = Run("move_deal", R"({"id":7,"stage":"Lead"})");
  // Moving to an open stage clears the close time, so 1234 can only come back from the undo
  // record.
  EXPECT_EQ(DealRow(7), "1|-|-|-");
  ASSERT_TRUE(Und("move_deal", J(ToJSON(e.Undo))));
  EXPECT_EQ(DealRow(7), "5|-|-|1234");
  // The record has an id but no stage to return to, so it is refused.
  EXPECT_EQ(Why2(Und("move_deal", J(R"({"id":7})"))), "validation: This action can't be undone");
}

}  // namespace
}  // namespace qv::crmtools
