/*
 * Drives the follow-up, activity and plan tools through the life of a write. Prop or PropErr asks
 * for a proposal and checks its summary and preview or its refusal, Run carries the call out, and
 * Und takes the undo value that Run handed back. The assertions then read the tables directly, so
 * what was stored is checked apart from what was reported. The fixture seeds visible records next
 * to hidden ones, and several refusals depend on that difference.
 */
#include <gtest/gtest.h>

#include "crmtools/writetest.h"

namespace qv::crmtools {
namespace {

using testing::J;
using testing::Why;

class FollowupToolsTest : public testing::WriteToolTest {
 protected:
  void SetUp() override {
    WriteToolTest::SetUp();
    // Contact 2 is hidden by its tag, and the setting spells the tag 'private' while the row says
    // 'Private', so the match has to ignore case. Deal 2 is hidden by its own flag. Follow-ups 2
    // and 3 inherit that hiding through their contact and their deal, while 1 and 4 stay visible.
    // The 'utc' modifier reads the times as local, so they print back the same in whatever time
    // zone the test runs.
    Exec(
        "INSERT INTO tags (id, name) VALUES (1, 'Private');"
        "INSERT INTO settings (key, value) VALUES ('aiExcludeTag', 'private');"
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Hidden');"
        "INSERT INTO contact_tags VALUES (2, 1);"
        "INSERT INTO deals (id, contact_id, stage_id, title, position, ai_excluded) VALUES"
        " (1, 1, 1, 'Rollout', 1, 0), (2, NULL, 1, 'Secret', 2, 1), (3, NULL, 1, 'Open', 3, 0);"
        "INSERT INTO followups (id, contact_id, deal_id, due_at, note) VALUES"
        " (1, 1, NULL, unixepoch('2025-07-01 09:00', 'utc'), 'Call back'),"
        " (2, 2, NULL, 1000, 'Hidden one'),"
        " (3, NULL, 2, 1000, 'Secret plans'),"
        " (4, NULL, 3, unixepoch('2025-07-02 16:30', 'utc'), NULL);");
  }
};

TEST_F(FollowupToolsTest, CreateFollowup) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"due":"2025-07-01","note":"x"})", "validation: A follow-up needs a contact_id or a deal_id"},
      // Both ids are checked: a visible contact does not carry the write onto a hidden deal.
      {R"({"contact_id":1,"deal_id":2,"due":"2025-07-01","note":"x"})", "not_found: deal not found"},
      {R"({"contact_id":2,"due":"2025-07-01","note":"x"})", "not_found: contact not found"},
      {R"({"contact_id":1,"due":"later","note":"x"})",
       "validation: later is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
  };
  for (const Case& c : cases) EXPECT_EQ(PropErr("create_followup", c.args), c.want) << c.args;

  // A note of three blanks shows where cleaning happens: the summary ends after its colon, the
  // preview still shows the blanks as given, and the stored row has no note.
  auto p = Prop("create_followup", R"({"contact_id":1,"deal_id":1,"due":"2025-07-01","note":"   "})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Follow up with Ada: ");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"due":"2025-07-01","note":"   "}})");
  Executed e = Run("create_followup", R"({"contact_id":1,"deal_id":1,"due":"2025-07-01","note":"   "})");
  // The new row takes an id above the seeded ones, so the highest id is the follow-up just added.
  const int64_t id = One("SELECT max(id) FROM followups");
  EXPECT_EQ(e.Message, "Follow-up added");
  EXPECT_EQ(Touched(e), "followup:" + std::to_string(id));
  // The '-' stands for a NULL note, and a due date given without a time is stored as 09:00 local
  // time.
  EXPECT_EQ(
      One<std::string>("SELECT contact_id || '|' || deal_id || '|' || coalesce(note, '-') || '|' || "
                       "strftime('%Y-%m-%d %H:%M', due_at, 'unixepoch', 'localtime') FROM followups WHERE id = ?1",
                       id),
      "1|1|-|2025-07-01 09:00");
  // Undoing a creation keeps the row and sets deleted_at, so the check looks for the mark and not
  // for a missing row.
  ASSERT_TRUE(Und("create_followup", e.Undo));
  EXPECT_EQ(One("SELECT deleted_at IS NOT NULL FROM followups WHERE id = ?1", id), 1);
}

TEST_F(FollowupToolsTest, CompleteAndSnooze) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {"complete_followup", R"({"id":2})", "not_found: contact not found"},
      {"complete_followup", R"({"id":3})", "not_found: follow-up not found"},
      {"snooze_followup", R"({"id":3,"until":"2025-08-01"})", "not_found: follow-up not found"},
      {"complete_followup", R"({"id":99})", "not_found: follow-up not found"},
      {"snooze_followup", R"({"id":1,"until":"never"})",
       "validation: never is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
  };
  // Follow-up 2 is refused by way of its contact and says so. Follow-up 3, hidden through its
  // deal, gets the same answer as id 99, which does not exist.
  for (const Case& c : cases) EXPECT_EQ(PropErr(c.tool, c.args), c.want) << c.args;

  auto p = Prop("snooze_followup", R"({"id":4,"until":"2025-08-01"})");
  ASSERT_TRUE(p) << Why(p.error());
  // Follow-up 4 has no note, so the summary falls back to "Follow up" as its title.
  EXPECT_EQ(p->Summary, "Snooze Follow up to 2025-08-01");
  // The new due is echoed as it was typed, without a time, while the old one is formatted from the
  // stored second. "after" comes first because keys are written in byte order.
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"due":"2025-08-01"},"before":{"due":"2025-07-02 16:30"}})");
  // The due second is kept before the run, so that the undo can be shown to restore it exactly.
  const int64_t due = One("SELECT due_at FROM followups WHERE id = 4");
  Executed s = Run("snooze_followup", R"({"id":4,"until":"2025-08-01"})");
  EXPECT_EQ(s.Message, "Snoozed");
  EXPECT_NE(One("SELECT due_at FROM followups WHERE id = 4"), due);
  // The undo value is turned into text and read back first, which shows that nothing is lost when
  // it is kept as JSON.
  ASSERT_TRUE(Und("snooze_followup", J(ToJSON(s.Undo))));
  EXPECT_EQ(One("SELECT due_at FROM followups WHERE id = 4"), due);

  auto c = Prop("complete_followup", R"({"id":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Summary, "Mark done: Call back");
  EXPECT_EQ(ToJSON(c->Preview), R"({"after":{"done":true},"before":{"done":false}})");
  Executed done = Run("complete_followup", R"({"id":1})");
  EXPECT_EQ(done.Message, "Marked done");
  const int64_t logged = One("SELECT count(*) FROM activities WHERE kind = 'followup_done'");
  EXPECT_EQ(logged, 1);
  // Already done: still proposes, and logs nothing twice.
  ASSERT_TRUE(Prop("complete_followup", R"({"id":1})"));
  // The second completion must leave the activity count at the 1 recorded above.
  Run("complete_followup", R"({"id":1})");
  EXPECT_EQ(One("SELECT count(*) FROM activities WHERE kind = 'followup_done'"), logged);
  // The undo value of the first run still reopens the follow-up, even though a second completion
  // came in between.
  ASSERT_TRUE(Und("complete_followup", done.Undo));
  EXPECT_EQ(One("SELECT done_at IS NULL FROM followups WHERE id = 1"), 1);
}

// Completing a repeating follow-up opens its successor. Contact 1 has one open follow-up at the
// start, still one after completion (the successor), and two after the undo, because the original
// reopens and the successor stays.
TEST_F(FollowupToolsTest, UndoingARepeatingCompletionKeepsTheNextOne) {
  Exec("UPDATE followups SET repeat_rule = '{\"freq\":\"weekly\"}', series_id = 1 WHERE id = 1");
  Executed e = Run("complete_followup", R"({"id":1})");
  const int64_t open = One("SELECT count(*) FROM followups WHERE contact_id = 1 AND done_at IS NULL");
  EXPECT_EQ(open, 1);  // the next occurrence
  ASSERT_TRUE(Und("complete_followup", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM followups WHERE contact_id = 1 AND done_at IS NULL"), 2);
}

TEST_F(FollowupToolsTest, LogActivity) {
  // Kinds are matched with their case, so "Call" is refused where "call" passes.
  EXPECT_EQ(PropErr("log_activity", R"({"contact_id":1,"kind":"Call","text":"x"})"),
            "validation: kind is note, call, meeting or email");
  EXPECT_EQ(PropErr("log_activity", R"({"kind":"call","text":"x"})"),
            "validation: An activity needs a contact_id or a deal_id");
  // An unknown direction does not stop the call: the preview repeats "sideways", and the stored
  // row has NULL in its place.
  auto p = Prop("log_activity", R"({"contact_id":1,"deal_id":1,"kind":"call","text":"Rang","direction":"sideways"})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Log a call on Ada");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"direction":"sideways","kind":"call","text":"Rang"}})");
  Executed e =
      Run("log_activity", R"({"contact_id":1,"deal_id":1,"kind":"call","text":"Rang","direction":"sideways"})");
  EXPECT_EQ(e.Message, "Logged");
  EXPECT_EQ(Touched(e), "contact:1 deal:1");
  const int64_t id = *AsInt(e.Undo.Get("activity_id"));
  EXPECT_EQ(One("SELECT direction IS NULL FROM activities WHERE id = ?1", id), 1);
  // Undoing a logged activity removes the row itself, unlike a follow-up, which is only marked
  // deleted.
  ASSERT_TRUE(Und("log_activity", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM activities WHERE id = ?1", id), 0);
}

TEST_F(FollowupToolsTest, Plans) {
  // Plan 1 is the built-in "New lead outreach".
  EXPECT_EQ(PropErr("start_plan", R"({"plan_id":99,"contact_id":1})"), "not_found: plan not found");
  EXPECT_EQ(PropErr("start_plan", R"({"plan_id":1})"), "validation: Start a plan on a contact_id or a deal_id");
  auto p = Prop("start_plan", R"({"plan_id":1,"contact_id":1})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Start New lead outreach on Ada");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"plan":"New lead outreach","steps":3}})");
  Executed e = Run("start_plan", R"({"plan_id":1,"contact_id":1})");
  const int64_t run = *AsInt(e.Undo.Get("run_id"));
  EXPECT_EQ(Touched(e), "plan_run:" + std::to_string(run));
  EXPECT_EQ(One<std::string>("SELECT status FROM plan_runs WHERE id = ?1", run), "running");
  // Undoing a start keeps the run and stops it with the reason "Undone".
  ASSERT_TRUE(Und("start_plan", e.Undo));
  EXPECT_EQ(One<std::string>("SELECT status || '|' || stop_reason FROM plan_runs WHERE id = ?1", run),
            "stopped|Undone");

  const std::string args = R"({"run_id":)" + std::to_string(run) + "}";
  // The undone run still exists but is no longer running, so stop_plan does not find it. A second
  // run is needed to test a real stop.
  EXPECT_EQ(PropErr("stop_plan", args), "not_found: running plan not found");
  Executed again = Run("start_plan", R"({"plan_id":1,"contact_id":1})");
  const std::string live = R"({"run_id":)" + std::to_string(*AsInt(again.Undo.Get("run_id"))) + "}";
  auto s = Prop("stop_plan", live);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Summary, "Stop New lead outreach");
  Executed stopped = Run("stop_plan", live);
  EXPECT_EQ(stopped.Message, "Plan stopped");
  // Stopping is final: the run hands back a null undo value, and asking for an undo anyway is
  // refused.
  EXPECT_TRUE(stopped.Undo.IsNull());
  EXPECT_EQ(Why2(Und("stop_plan", json::Value::MakeObject())), "validation: This action can't be undone");
}

}  // namespace
}  // namespace qv::crmtools
