/*
 * Runs the follow-up commands through their JSON arguments and checks the answers, the rows left
 * behind and the hooks that fired. The fixture makes both state hooks append a word to calls_, so
 * tests can check their number and order; they clear it between steps. Times are in seconds,
 * mostly offsets from the current time. Rows come from the commands themselves, or from SQL where
 * a test needs set times, such as a completion weeks ago.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class FollowupCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Set after the base set-up, which provides state_. Both hooks capture the fixture, so they
    // may run only while the test object lives.
    state_->OnWrite = [this] { calls_.push_back("write"); };
    state_->OnFollowupsChanged = [this] { calls_.push_back("followups"); };
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  }
  // The ids a list command answered, in order.
  static std::vector<int64_t> Ids(const json::Value& list) {
    std::vector<int64_t> out;
    // An item without a whole-number id becomes -1, which no expected list contains, so it shows
    // up as a mismatch.
    for (const auto& f : list.Items()) out.push_back(f.Get("id").Int64().value_or(-1));
    return out;
  }

  std::vector<std::string> calls_;
};

int64_t I(const json::Value& v, std::string_view key) { return v.Get(key).Int64().value_or(-1); }

// What one successful write leaves in calls_: the general write hook first, then the follow-up
// hook.
const std::vector<std::string> kBoth = {"write", "followups"};

TEST_F(FollowupCmdTest, WritesAnswerTheFollowupAndWakeTheScheduler) {
  int64_t now = db::SystemNow();
  // Doubled braces are fmt's way of writing one literal brace. The blanks around the note must be
  // trimmed, and the kind, which is not given, must come back as "task".
  auto f =
      OkV("followup_create", fmt::format(R"({{"input":{{"contactId":1,"dueAt":{},"note":" Call "}}}})", now + 3600));
  int64_t id = I(f, "id");
  EXPECT_EQ(f.Get("note").AsString(), "Call");
  EXPECT_EQ(f.Get("kind").AsString(), "task");
  EXPECT_EQ(calls_, kBoth);

  calls_.clear();
  // An explicit null clears the note, in the same patch that moves the due date.
  auto u = OkV("followup_update", fmt::format(R"({{"id":{},"patch":{{"note":null,"dueAt":{}}}}})", id, now + 7200));
  EXPECT_TRUE(u.Get("note").IsNull());
  EXPECT_EQ(I(u, "dueAt"), now + 7200);
  EXPECT_EQ(calls_, kBoth);

  // {id} alone completes; a second call keeps it done and logs no second activity.
  calls_.clear();
  auto done = OkV("followup_complete", fmt::format(R"({{"id":{}}})", id));
  EXPECT_GE(I(done, "doneAt"), now);
  // A null done counts as true, just like a missing one; only false reopens.
  OkV("followup_complete", fmt::format(R"({{"id":{},"done":null}})", id));
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE kind = 'followup_done' AND body = 'Follow-up done'"), 1);
  auto reopened = OkV("followup_complete", fmt::format(R"({{"id":{},"done":false}})", id));
  EXPECT_TRUE(reopened.Get("doneAt").IsNull());
  // Three calls with two hooks each. The repeated completion fires them as well, although it logs
  // no activity.
  EXPECT_EQ(calls_.size(), 6u);

  // Snoozing into the past is accepted and makes the reminder fire again.
  Sql(fmt::format("UPDATE followups SET notified_at = {} WHERE id = {}", now, id));
  calls_.clear();
  auto s = OkV("followup_snooze", fmt::format(R"({{"id":{},"dueAt":{}}})", id, now - 60));
  EXPECT_EQ(I(s, "dueAt"), now - 60);
  EXPECT_TRUE(s.Get("notifiedAt").IsNull());
  EXPECT_EQ(calls_, kBoth);

  calls_.clear();
  EXPECT_TRUE(OkV("followup_delete", fmt::format(R"({{"id":{}}})", id)).IsNull());
  EXPECT_TRUE(OkV("followup_delete", R"({"id":999})").IsNull());  // nothing to delete is no error
  // Even "all" leaves out deleted follow-ups.
  EXPECT_EQ(Ids(OkV("followups_list", R"({"range":"all"})")), std::vector<int64_t>{});
  EXPECT_EQ(I(OkV("followup_restore", fmt::format(R"({{"id":{}}})", id)), "id"), id);
  // Two deletes and one restore make three pairs. Deleting id 999 touches no row and still fires
  // both hooks, while the list in between fires none.
  EXPECT_EQ(calls_, (std::vector<std::string>{"write", "followups", "write", "followups", "write", "followups"}));
}

TEST_F(FollowupCmdTest, CompletingARepeatingOneAnswersItselfNotTheNextOccurrence) {
  int64_t due = db::SystemNow() + 86400;
  auto f = OkV("followup_create",
               fmt::format(R"({{"input":{{"contactId":1,"dueAt":{},"repeat":{{"freq":"daily"}}}}}})", due));
  int64_t id = I(f, "id");
  // Completing also creates the next occurrence, but the answer must be the row that was asked
  // for, at index 0.
  auto done = OkV("followup_complete", fmt::format(R"({{"id":{}}})", id));
  EXPECT_EQ(I(done, "id"), id);
  EXPECT_EQ(I(done, "seriesIndex"), 0);
  auto open = OkV("followups_list", R"({"range":"open"})");
  ASSERT_EQ(open.size(), 1u);
  // The next occurrence carries the first one's id as its series id and index 1. It is the only
  // open row, since the first is done.
  EXPECT_EQ(I(open.Items()[0], "seriesId"), id);
  EXPECT_EQ(I(open.Items()[0], "seriesIndex"), 1);
}

TEST_F(FollowupCmdTest, ASeriesThatRunsPastTheCalendarEndsWhenCompleted) {
  // 9999-12-30 12:00 UTC: the next yearly occurrence has no date.
  auto f = OkV("followup_create", R"({"input":{"contactId":1,"dueAt":253402171200,"repeat":{"freq":"yearly"}}})");
  auto done = OkV("followup_complete", fmt::format(R"({{"id":{}}})", I(f, "id")));
  EXPECT_TRUE(done.Get("doneAt").Int64().has_value());
  // The completion itself succeeds; no further occurrence is created, so one row remains, and it
  // is done.
  EXPECT_EQ(OkV("followups_list", R"({"range":"open"})").size(), 0u);
  EXPECT_EQ(Int("SELECT count(*) FROM followups"), 1);
}

TEST_F(FollowupCmdTest, ListRanges) {
  int64_t now = db::SystemNow();
  // Row 1 is open, row 2 was done 29 days ago, row 3 was done 31 days ago and row 4 is deleted.
  // "active" takes 1 and 2, so its cut-off for done rows lies between those two ages. Due times
  // one second apart make the order definite.
  Sql(fmt::format(
      "INSERT INTO followups (id, contact_id, due_at, done_at, deleted_at) VALUES "
      "(1, 1, {0}, NULL, NULL), (2, 1, {0} + 1, {1}, NULL), (3, 1, {0} + 2, {2}, NULL), (4, 1, {0} + 3, NULL, {0})",
      now, now - 29 * 86400, now - 31 * 86400));
  struct Case {
    std::string_view range;
    std::vector<int64_t> want;
  } cases[] = {{"open", {1}}, {"active", {1, 2}}, {"all", {1, 2, 3}}};
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(OkV("followups_list", fmt::format(R"({{"range":"{}"}})", c.range))), c.want) << c.range;
  }
}

TEST_F(FollowupCmdTest, ErrorsFireNoHook) {
  struct Case {
    std::string_view cmd, args, code, message;
  } cases[] = {
      {"followups_list", "", "validation", "Unknown range "},
      {"followups_list", R"({"range":null})", "validation", "Unknown range "},
      {"followups_list", R"({"range":"weekly"})", "validation",
       "invalid arguments: unknown variant `weekly`, expected one of `active`, `open`, `all`"},
      {"followups_list", R"({"range":3})", "validation", "invalid arguments: `range` must be a string, not a number"},
      {"followup_create", R"({"input":{"contactId":1,"dueAt":0}})", "validation", "A due date is required"},
      {"followup_create", R"({"input":{"contactId":1,"dueAt":5,"repeat":{"freq":"daily","interval":0}}})", "validation",
       "Repeat every 1 to 1,000"},
      {"followup_create", R"({"input":{"dueAt":5,"repeat":{"freq":"hourly"}}})", "validation",
       "invalid arguments: unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, `yearly`, "
       "`after_done`"},
      {"followup_create", R"({"input":{"dueAt":5,"repeat":{"interval":2}}})", "validation",
       "invalid arguments: missing field `freq`"},
      {"followup_update", R"({"id":99,"patch":{"note":"x"}})", "not_found", "follow-up not found"},
      {"followup_complete", R"({"id":99})", "not_found", "follow-up not found"},
      {"followup_snooze", R"({"id":99,"dueAt":5})", "not_found", "follow-up not found"},
      {"followup_restore", R"({"id":99})", "not_found", "follow-up not found"},
  };
  // Messages that begin with "invalid arguments: " come from reading the arguments, before the
  // data layer is called; the others come from the data layer. Neither kind may reach a hook.
  for (const auto& c : cases) {
    auto e = Fails(c.cmd, c.args);
    EXPECT_EQ(e.Code, c.code) << c.cmd << " " << c.args;
    EXPECT_EQ(e.Message, c.message) << c.cmd << " " << c.args;
  }
  // The refused creates must leave no row behind.
  EXPECT_EQ(Int("SELECT count(*) FROM followups"), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(FollowupCmdTest, AnEmptyRangeGivenIsAnArgumentFaultAndAMissingOneIsNot) {
  // A range that is given but is not one of the three words is stopped by the command's own check.
  EXPECT_EQ(Fails("followups_list", R"({"range":""})").Message,
            "invalid arguments: unknown variant ``, expected one of `active`, `open`, `all`");
  // A missing range passes that check and is refused by the data layer, hence the different
  // wording.
  EXPECT_EQ(Fails("followups_list", "{}").Message, "Unknown range ");
}

}  // namespace
}  // namespace qv::commands
