/*
 * Runs the lead and score commands by name against the fixture's database, after seeding rows with
 * SQL, and compares the JSON answers, the error codes and the rows left behind. Rescoring runs as
 * a background task, so a test calls WaitTasks before it reads new scores or counts events. The
 * fixture's shell collects emitted events under a lock, and writes_ shows which commands counted
 * as a write.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "commands/background.h"
#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

class LeadCmdTest : public CommandTest {
 protected:
  // The base SetUp comes first because state_ is used below. The callback captures this and can
  // run on a background thread, hence the lock around events_.
  void SetUp() override {
    CommandTest::SetUp();
    auto shell = std::make_shared<NoShell>();
    shell->OnEmit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard g(mu_);
      events_.push_back(std::string(event) + " " + std::string(payload));
      cv_.notify_all();
    };
    state_->Shell = shell;
  }
  // Returns a copy made under the lock, so a test can inspect it while a task is still emitting.
  std::vector<std::string> Events() {
    std::lock_guard g(mu_);
    return events_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// An item that is not an integer becomes -1, so a malformed answer shows up as a failed
// comparison.
std::vector<int64_t> Ids(const json::Value& v) {
  std::vector<int64_t> out;
  for (const auto& x : v.Items()) out.push_back(x.Int64().value_or(-1));
  return out;
}

TEST_F(LeadCmdTest, InboxOrderAndWhoIsLeftOut) {
  // Expected order is score downwards, then newest created_at, then highest id. Contact 2 leads
  // with 90; 5, 4 and 3 tie on 50, where 5 and 4 (created at 200) beat 3 (100) and 5 beats 4 by
  // id; 1 has 10 and 7 has 5. Contacts 8 to 11 score 99 but are left out by lifecycle or deletion.
  Sql(R"(INSERT INTO contacts (id, name, score, created_at) VALUES
           (1, 'Low', 10, 100), (2, 'High', 90, 100), (3, 'Tie old', 50, 100), (4, 'Tie new', 50, 200),
           (5, 'Tie same a', 50, 200), (6, 'Later', 95, 100), (7, 'Overdue', 5, 100);
         INSERT INTO contacts (id, name, score, lifecycle) VALUES
           (8, 'Q', 99, 'qualified'), (9, 'C', 99, 'customer'), (10, 'A', 99, 'archived');
         INSERT INTO contacts (id, name, score, deleted_at) VALUES (11, 'Binned', 99, 1);
         INSERT INTO followups (contact_id, due_at) VALUES (6, unixepoch() + 86400), (7, unixepoch() - 86400);
         INSERT INTO followups (contact_id, due_at, done_at) VALUES (2, unixepoch() + 86400, unixepoch());
         INSERT INTO followups (contact_id, due_at, deleted_at) VALUES (1, unixepoch() + 86400, unixepoch());)");
  // 6 waits for its follow-up; finished or binned follow-ups ahead keep nobody out.
  EXPECT_EQ(Ids(OkV("lead_inbox_ids")), (std::vector<int64_t>{2, 5, 4, 3, 1, 7}));
}

TEST_F(LeadCmdTest, QualifyCreatesTheDealFromTheLead) {
  Sql(R"(INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Other');
         INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ada', 1), (2, 'Bo', NULL), (3, 'Cy', NULL);)");
  // A title of spaces counts as missing, so it is built from the contact's name: "Ada" gives "Ada
  // deal". The company also comes from the contact.
  auto d = OkV("lead_qualify", R"({"contactId":1,"dealTitle":"   "})");
  EXPECT_EQ(d.Get("title").AsString(), "Ada deal");
  EXPECT_EQ(d.Get("valueCents").Int64(), 0);
  EXPECT_EQ(d.Get("currency").AsString(), "USD");
  EXPECT_EQ(d.Get("stageId").Int64(), 1);
  EXPECT_EQ(d.Get("contactId").Int64(), 1);
  EXPECT_EQ(d.Get("companyId").Int64(), 1);
  EXPECT_EQ(Int("SELECT lifecycle = 'qualified' FROM contacts WHERE id = 1"), 1);

  // Only the deal's own facts of the patch are taken; the currency setting is the default.
  Sql("INSERT INTO settings (key, value) VALUES ('currency', 'GBP')");
  // The contact has no company, so companyId 2 can come from the patch alone. The lower-case
  // currency is answered in upper case.
  d = OkV("lead_qualify", R"({"contactId":2,"dealTitle":"Big one","patch":{"title":"ignored","valueCents":500,
          "currency":"eur","companyId":2,"expectedCloseAt":1900000000,"notes":"n","probabilityOverride":80}})");
  EXPECT_EQ(d.Get("title").AsString(), "Big one");
  EXPECT_EQ(d.Get("valueCents").Int64(), 500);
  EXPECT_EQ(d.Get("currency").AsString(), "EUR");
  EXPECT_EQ(d.Get("companyId").Int64(), 2);
  EXPECT_EQ(d.Get("expectedCloseAt").Int64(), 1900000000);
  EXPECT_EQ(
      Int("SELECT count(*) FROM deals WHERE notes IS NULL AND probability_override IS NULL AND title = 'Big one'"), 1);
  EXPECT_EQ(OkV("lead_qualify", R"({"contactId":3})").Get("currency").AsString(), "GBP");
  // Three successful qualifies make three writes; the seeding through Sql is not counted.
  EXPECT_EQ(writes_, 3);
}

TEST_F(LeadCmdTest, QualifyRefusalsLeaveTheLead) {
  // Stage 1, where new deals land, now demands a value, so a qualify without one must be refused.
  Sql(R"(INSERT INTO contacts (id, name) VALUES (1, 'Ada');
         INSERT INTO contacts (id, name, deleted_at) VALUES (2, 'Binned', 1);
         INSERT INTO stage_required_fields (stage_id, field_key) VALUES (1, 'value');)");
  auto e = FailsUnchanged("lead_qualify", R"({"contactId":1})");
  EXPECT_EQ(e.Code, "required_fields");
  EXPECT_EQ(e.Message, "Lead needs value");
  EXPECT_EQ(e.StageID, 1);
  EXPECT_EQ(e.Fields, std::vector<std::string>{"value"});
  // The same contact qualifies once the value is given, even as little as 1 cent, so the refusal
  // left nothing behind that blocks a retry.
  EXPECT_EQ(OkV("lead_qualify", R"({"contactId":1,"patch":{"valueCents":1}})").Get("valueCents").Int64(), 1);

  // A deleted contact and an id that never existed get the same answer.
  for (const char* args : {R"({"contactId":2})", R"({"contactId":99})"}) {
    e = FailsUnchanged("lead_qualify", args);
    EXPECT_EQ(e.Code, "not_found");
    EXPECT_EQ(e.Message, "contact not found");
  }
  // Contact 3 is a fresh lead, as contact 1 is already qualified. Turning the open stages into won
  // ones leaves the deal nowhere to start.
  Sql("INSERT INTO contacts (id, name) VALUES (3, 'Cy'); UPDATE stages SET kind = 'won' WHERE kind = 'open'");
  e = FailsUnchanged("lead_qualify", R"({"contactId":3})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "The default pipeline has no open stage");
  EXPECT_EQ(Int("SELECT lifecycle = 'lead' FROM contacts WHERE id = 3"), 1);
  // There is still no open stage, yet the answer is about the arguments: they are decoded before
  // the pipeline is looked at.
  EXPECT_EQ(FailsUnchanged("lead_qualify", R"({"contactId":"3"})").Message.starts_with("invalid arguments: "), true);
}

TEST_F(LeadCmdTest, Archive) {
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo'); "
      "INSERT INTO contacts (id, name, deleted_at) VALUES (3, 'Binned', 1)");
  // The reason is trimmed before it is stored, and one of spaces alone is stored as NULL.
  EXPECT_EQ(Ok("lead_archive", R"({"contactId":1,"reason":"  gone quiet  "})"), "null");
  EXPECT_EQ(Ok("lead_archive", R"({"contactId":2,"reason":"   "})"), "null");
  EXPECT_EQ(
      Int("SELECT count(*) FROM contacts WHERE lifecycle = 'archived' AND id = 1 AND archived_reason = 'gone quiet'"),
      1);
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE lifecycle = 'archived' AND id = 2 AND archived_reason IS NULL"),
            1);
  EXPECT_EQ(writes_, 2);
  for (const char* args : {R"({"contactId":3})", R"({"contactId":99})"}) {
    EXPECT_EQ(FailsUnchanged("lead_archive", args).Message, "contact not found");
  }
}

TEST_F(LeadCmdTest, Explain) {
  Sql(R"(INSERT INTO contacts (id, name) VALUES (1, 'Bare');
         INSERT INTO contacts (id, name, email, phone, deleted_at) VALUES (2, 'Binned', 'a@b.c', '123', 1);)");
  EXPECT_EQ(Ok("score_explain", R"({"contactId":1})"), R"({"score":0,"parts":[]})");

  // A binned contact is explained, and its parts add up to the score stored by a recompute.
  Sql("UPDATE contacts SET deleted_at = NULL WHERE id = 2");
  Ok("scores_recompute");
  // The recompute must finish before the contact is deleted again, so that the stored score is
  // that of a live contact.
  WaitTasks(*state_);
  Sql("UPDATE contacts SET deleted_at = 1 WHERE id = 2");
  auto x = OkV("score_explain", R"({"contactId":2})");
  EXPECT_EQ(x.Get("score").Int64(), Int("SELECT score FROM contacts WHERE id = 2"));
  // The email gives 15 of the 25 points; the remaining parts give 10.
  EXPECT_EQ(x.Get("score").Int64(), 25);
  EXPECT_EQ(json::Encode(x.Get("parts").Items()[0]), R"({"label":"Has an email address","points":15})");

  // An unknown id is reported as "db" here, unlike the "not_found" of lead_qualify.
  auto e = Fails("score_explain", R"({"contactId":99})");
  EXPECT_EQ(e.Code, "db");
}

TEST_F(LeadCmdTest, WeightsReplacedAndRescoredInTheBackground) {
  EXPECT_EQ(Ok("score_weights_get").substr(0, 40), R"([{"key":"deal_1000","weight":15},{"key":)");
  // Both keys are "a" once trimmed, and the duplicate refuses the whole set.
  auto e = FailsUnchanged("score_weights_set", R"({"weights":[{"key":"a","weight":1},{"key":" a ","weight":2}]})");
  EXPECT_EQ(e.Code, "db");
  // Waiting first gives a wrongly started rescore time to emit, so the empty list means something.
  WaitTasks(*state_);
  EXPECT_TRUE(Events().empty());

  // Keys are trimmed and weights limited to -100..100: 250 is read back as 100 and -250 as -100,
  // in key order.
  EXPECT_EQ(Ok("score_weights_set", R"({"weights":[{"key":" w2:big ","weight":250},{"key":"a","weight":-250}]})"),
            "null");
  EXPECT_EQ(Ok("score_weights_get"), R"([{"key":"a","weight":-100},{"key":"w2:big","weight":100}])");
  EXPECT_EQ(writes_, 1);
  // Lets the first rescore end before contacts exist, so it cannot touch them or add an event.
  WaitTasks(*state_);

  // Every positive score falls to 0 once the weights are gone.
  Sql(R"(INSERT INTO contacts (id, name, email, score) VALUES (1, 'A', 'a@x.y', 15), (2, 'B', NULL, 0), (3, 'C', NULL, 40))");
  EXPECT_EQ(Ok("score_weights_set", R"({"weights":[]})"), "null");
  WaitTasks(*state_);
  EXPECT_EQ(Ok("score_weights_get"), "[]");
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE score <> 0"), 0);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(ev[0].starts_with("scores:changed ")) << ev[0];
  // "scores:changed " is 15 characters long; the JSON payload follows it.
  auto p = json::Parse(ev[0].substr(15));
  ASSERT_TRUE(p);
  // Contacts 1 (15 to 0) and 3 (40 to 0) change. Contact 2 was already 0 and is not reported.
  EXPECT_EQ(p->Get("changed").Int64(), 2);
  EXPECT_TRUE(p->Get("ms").Int64().has_value());
  EXPECT_EQ(json::Encode(p->Get("scores")), "[[1,0],[3,0]]");

  // Nothing left to change: no event.
  EXPECT_EQ(Ok("scores_recompute"), "null");
  WaitTasks(*state_);
  EXPECT_EQ(Events().size(), 1u);
}

// The command answers before the rescore has run: it is held on the writer here.
TEST_F(LeadCmdTest, RecomputeAnswersAtOnce) {
  Sql("INSERT INTO contacts (id, name, email) VALUES (1, 'A', 'a@x.y')");
  std::mutex m;
  std::unique_lock hold(m);
  std::promise<void> entered;
  // The thread opens a transaction, signals that it is inside, then blocks on m, which the test
  // holds, so the writer stays busy.
  std::thread writer([&] {
    (void)db_->Tx([&](db::Q&) -> Status {
      entered.set_value();
      std::lock_guard g(m);
      return {};
    });
  });
  // Without this wait the command could reach the writer first and the test would prove nothing.
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  // A command that waited for the writer would hang here, since m is released further down.
  EXPECT_EQ(Ok("scores_recompute"), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Int("SELECT score FROM contacts WHERE id = 1"), 0);
  // Must come before the join: the thread cannot finish while m is held.
  hold.unlock();
  writer.join();
  WaitTasks(*state_);
  EXPECT_EQ(Int("SELECT score FROM contacts WHERE id = 1"), 15);
  // The rescore changed a row, but it does not count as a write of the command.
  EXPECT_EQ(writes_, 0);
}

}  // namespace
}  // namespace qv::commands
