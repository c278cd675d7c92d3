/*
 * Runs action cards through ExecuteAction, RejectAction and UndoAction against a test database and
 * checks the card, the CRM tables and the hook counters after each decision. A test stores a card
 * with Card, decides it, then reads it back with Get or counts rows with Count. Refusals are
 * compared as text through Fails. The writes_ and followupHooks_ counters only grow during a test,
 * so checks on them compare against a value saved just before the step.
 */
#include "ai/actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/cmdtest.h"
#include "crmtools/frame.h"
#include "crmtools/writetools.h"
#include "db/testing.h"

namespace qv::ai {
namespace {

using db::testing::J;
using db::testing::Why;

class ActionsTest : public commands::CommandTest {
 protected:
  // A proposed card of tool with args, as the agent stores it.
  int64_t Card(std::string_view tool, std::string_view args) {
    // Each card gets a new thread and no message ID. The stored result holds only the summary "s",
    // so a test can tell whether the proposal's summary survived or was replaced.
    auto a = Store(*state_, [&](db::Q& q) -> Result<db::AiAction> {
      db::AiThread t = QV_TRY(db::AiThreadCreate(q, "anthropic", "m", "assist", std::nullopt));
      return db::AiActionInsert(q, t.ID, std::nullopt, tool, J(args), J(R"({"summary":"s"})"));
    });
    EXPECT_TRUE(a) << Why(a.error());
    return a ? a->ID : 0;
  }
  db::AiAction Get(int64_t id) {
    auto a = db::ReadV(*db_, [&](db::Q& q) { return db::AiActionGet(q, id); });
    EXPECT_TRUE(a);
    return a ? *a : db::AiAction{};
  }
  // The argument is pasted into the SQL as it stands, so callers may append a condition, as in
  // "quotes" or "followups WHERE deleted_at IS NULL".
  int64_t Count(std::string_view table) { return Int("SELECT count(*) FROM " + std::string(table)); }
  template <class R>
  static std::string Fails(const R& r) {
    // Success becomes "ok", so an unexpected success shows up as a text mismatch and never reads
    // the error of a good result.
    return r ? std::string("ok") : Why(r.error());
  }
};

TEST_F(ActionsTest, EachCardIsDecidedOnce) {
  const int64_t id = Card("create_contact", R"({"name":"Ada"})");
  auto first = ExecuteAction(*state_, id, std::nullopt);
  ASSERT_TRUE(first) << Why(first.error());
  EXPECT_EQ(first->Status, "executed");
  EXPECT_EQ(first->Result.Get("message").AsString(), "Created Ada");
  EXPECT_EQ(first->Result.Get("summary").AsString(), "s");  // merged over the proposal
  EXPECT_TRUE(first->DecidedAt.has_value());
  EXPECT_EQ(Fails(ExecuteAction(*state_, id, std::nullopt)), "validation: This action was already decided.");
  EXPECT_EQ(Fails(RejectAction(*state_, id)), "validation: This action was already decided.");
  // Read again from the database, because the two refused decisions must have left the status and
  // the undo data of the first one untouched.
  db::AiAction after = Get(id);
  EXPECT_EQ(after.Status, "executed");
  EXPECT_FALSE(after.Result.Get("undo").IsNull());
  EXPECT_EQ(Count("contacts"), 1);

  const int64_t rejected = Card("create_contact", R"({"name":"Bob"})");
  auto r = RejectAction(*state_, rejected);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_EQ(Fails(ExecuteAction(*state_, rejected, std::nullopt)), "validation: This action was already decided.");
  EXPECT_EQ(Fails(UndoAction(*state_, rejected)), "validation: This action can't be undone.");

  // The unary plus turns each lambda into a plain function pointer. Without it the three lambdas
  // have different types and can't share one initializer list.
  for (auto* f : {+[](commands::State& s) { return Fails(ExecuteAction(s, 999, std::nullopt)); },
                  +[](commands::State& s) { return Fails(RejectAction(s, 999)); },
                  +[](commands::State& s) { return Fails(UndoAction(s, 999)); }}) {
    EXPECT_EQ(f(*state_), "not_found: action not found");
  }
}

TEST_F(ActionsTest, TwoApprovalsAtOnceExecuteOnce) {
  for (int round = 0; round < 5; round++) {
    const int64_t id = Card("create_contact", R"({"name":"Racer"})");
    // Both threads count here, hence the atomics. Any other error raises neither counter, so the
    // checks for 1 and 1 below would fail on it.
    std::atomic<int> ok{0}, decided{0};
    auto approve = [&] {
      auto r = ExecuteAction(*state_, id, std::nullopt);
      if (r)
        ok++;
      else if (Why(r.error()) == "validation: This action was already decided.")
        decided++;
    };
    std::thread a(approve), b(approve);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(decided.load(), 1);
    // Each round may add one contact: after the third round (round = 2) the table holds 3. A
    // double execution would make it 4.
    EXPECT_EQ(Count("contacts"), round + 1);
  }
}

TEST_F(ActionsTest, EditsAreCheckedAndStored) {
  const int64_t id = Card("create_contact", R"({"name":"Ada"})");
  // Edits that miss a required member: the card stays as it was.
  EXPECT_EQ(Fails(ExecuteAction(*state_, id, J(R"({"email":"a@x.test"})"))),
            "validation: create_contact: missing field `name`");
  // The edits fail in Propose, before the write transaction opens, so neither the status nor the
  // arguments change.
  db::AiAction still = Get(id);
  EXPECT_EQ(still.Status, "proposed");
  EXPECT_EQ(crmtools::ToJSON(still.Args), R"({"name":"Ada"})");

  // The refused edits did not decide the card, so the same ID can still be approved with better
  // ones.
  auto r = ExecuteAction(*state_, id, J(R"({"name":"Ada Lovelace"})"));
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(crmtools::ToJSON(r->Args), R"({"name":"Ada Lovelace"})");
  EXPECT_EQ(r->Result.Get("message").AsString(), "Created Ada Lovelace");
  // The card's summary and preview describe the edited call, not the model's.
  EXPECT_NE(r->Result.Get("summary").AsString().find("Ada Lovelace"), std::string::npos) << crmtools::ToJSON(r->Result);
  EXPECT_NE(crmtools::ToJSON(r->Result.Get("preview")).find("Ada Lovelace"), std::string::npos);

  // The model meant one contact, the user chose another: the card names the one logged on.
  const int64_t amara = OkV("contact_create", R"({"input":{"name":"Amara Kowalczyk"}})").Get("id").Int64().value_or(0);
  const int64_t ben = OkV("contact_create", R"({"input":{"name":"Ben Ode"}})").Get("id").Int64().value_or(0);
  auto callOn = [](int64_t contact) {
    return R"({"contact_id":)" + std::to_string(contact) + R"(,"kind":"call","text":"x"})";
  };
  // The card proposes Amara and the edits name Ben, so a summary left over from the proposal would
  // be caught.
  const int64_t call = Card("log_activity", callOn(amara));
  auto logged = ExecuteAction(*state_, call, J(callOn(ben)));
  ASSERT_TRUE(logged) << Why(logged.error());
  EXPECT_EQ(logged->Result.Get("summary").AsString(), "Log a call on Ben Ode");
  EXPECT_EQ(Get(call).Result.Get("summary").AsString(), "Log a call on Ben Ode");

  // Edits that pass the proposal but fail while executing are kept on the failed card.
  const int64_t bad = Card("create_contact", R"({"name":"Bob"})");
  // The tag "#" gets through Propose and is refused by Execute, which is the path that marks the
  // card failed along with its edits.
  EXPECT_EQ(Fails(ExecuteAction(*state_, bad, J(R"({"name":"Bob","tags":["#"]})"))),
            "validation: Tag name is required");
  db::AiAction failed = Get(bad);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(crmtools::ToJSON(failed.Args), R"({"name":"Bob","tags":["#"]})");
  // The proposal's "s" is gone because describeEdits also runs for the failure result.
  EXPECT_NE(failed.Result.Get("summary").AsString(), "s");
}

TEST_F(ActionsTest, AFailedExecutionLeavesTheCrmUnchanged) {
  // The company and the first tag are written before the blank tag fails.
  const int64_t id = Card("create_contact", R"({"name":"Ada","company":"Acme","tags":["vip","  "]})");
  // Taken before the run, so the checks compare against what was there and don't assume empty
  // tables.
  const int64_t companies = Count("companies"), tags = Count("tags"), contacts = Count("contacts");
  const int writes = writes_;
  EXPECT_EQ(Fails(ExecuteAction(*state_, id, std::nullopt)), "validation: Tag name is required");
  EXPECT_EQ(Count("companies"), companies);
  EXPECT_EQ(Count("tags"), tags);
  EXPECT_EQ(Count("contacts"), contacts);
  db::AiAction a = Get(id);
  EXPECT_EQ(a.Status, "failed");
  EXPECT_EQ(a.Result.Get("error").AsString(), "Tag name is required");
  // A failed run counts as executed but not as decided: only ExecutedAt is set. The card is closed
  // all the same, since its status is no longer "proposed".
  EXPECT_FALSE(a.DecidedAt.has_value());
  EXPECT_TRUE(a.ExecutedAt.has_value());
  EXPECT_EQ(writes_, writes);  // the failure mark is the assistant's own bookkeeping
  EXPECT_EQ(Fails(ExecuteAction(*state_, id, std::nullopt)), "validation: This action was already decided.");
}

TEST_F(ActionsTest, UndoOnceAndHooks) {
  const int64_t id = Card("create_contact", R"({"name":"Ada"})");
  int writes = writes_;
  ASSERT_TRUE(ExecuteAction(*state_, id, std::nullopt));
  EXPECT_EQ(writes_, writes + 1);
  // The contact's ID comes from the stored undo data, the same data UndoAction hands to the tool.
  const int64_t contact = *crmtools::AsInt(Get(id).Result.Get("undo").Get("contact_id"));

  writes = writes_;
  auto u = UndoAction(*state_, id);
  ASSERT_TRUE(u) << Why(u.error());
  EXPECT_EQ(u->Status, "undone");
  EXPECT_EQ(writes_, writes + 1);
  EXPECT_EQ(Count("contacts WHERE deleted_at IS NULL AND id = " + std::to_string(contact)), 0);
  // The first undo set the status to "undone", and UndoAction accepts only "executed".
  EXPECT_EQ(Fails(UndoAction(*state_, id)), "validation: This action can't be undone.");

  // Rejecting is bookkeeping only.
  writes = writes_;
  ASSERT_TRUE(RejectAction(*state_, Card("create_contact", R"({"name":"Bob"})")));
  EXPECT_EQ(writes_, writes);

  // A tool that leaves no undo data cannot be undone.
  Sql("INSERT INTO contacts (id, name) VALUES (50, 'Cy'); INSERT INTO tags (id, name) VALUES (9, 'vip');"
      "INSERT INTO contact_tags VALUES (50, 9)");
  // The contact already carries the tag, so the run succeeds with nothing to revert and stores a
  // null undo.
  const int64_t tagged = Card("add_tag", R"({"contact_id":50,"tag":"VIP"})");
  auto t = ExecuteAction(*state_, tagged, std::nullopt);
  ASSERT_TRUE(t) << Why(t.error());
  EXPECT_TRUE(t->Result.Get("undo").IsNull());
  EXPECT_EQ(Fails(UndoAction(*state_, tagged)), "validation: This action can't be undone.");
  EXPECT_EQ(Get(tagged).Status, "executed");
}

// Each family through the cards. Approving or undoing a change of follow-ups also wakes the
// reminder scheduler; other tools don't.
TEST_F(ActionsTest, FamiliesThroughTheCards) {
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada');"
      "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES (1, 1, 1, 'Rollout', 1)");
  int hooks = followupHooks_;
  const int64_t fu = Card("create_followup", R"({"contact_id":1,"due":"2025-07-01","note":"Call"})");
  auto e = ExecuteAction(*state_, fu, std::nullopt);
  ASSERT_TRUE(e) << Why(e.error());
  // One wake for the approval and, below, a second for the undo, each registered to run after its
  // commit.
  EXPECT_EQ(followupHooks_, hooks + 1);
  EXPECT_EQ(Count("followups WHERE deleted_at IS NULL"), 1);
  ASSERT_TRUE(UndoAction(*state_, fu));
  EXPECT_EQ(followupHooks_, hooks + 2);
  EXPECT_EQ(Count("followups WHERE deleted_at IS NULL"), 0);

  hooks = followupHooks_;
  const int writes = writes_;
  const int64_t move = Card("move_deal", R"({"id":1,"stage":"Won"})");
  ASSERT_TRUE(ExecuteAction(*state_, move, std::nullopt));
  // The deal was inserted in stage 1, so 5 shows that the name "Won" was resolved to a stage ID.
  EXPECT_EQ(Int("SELECT stage_id FROM deals WHERE id = 1"), 5);
  ASSERT_TRUE(UndoAction(*state_, move));
  // Joins both columns to check them at once: the result is 1 only if the stage is back to 1 and
  // closed_at is empty. A closing date left behind would lengthen the text.
  EXPECT_EQ(Int("SELECT stage_id || coalesce(closed_at, '') FROM deals WHERE id = 1"), 1);
  EXPECT_EQ(followupHooks_, hooks);
  // The approval and the undo are one write each, while the follow-up hook stays silent for a
  // deal.
  EXPECT_EQ(writes_, writes + 2);

  const int64_t quote =
      Card("create_quote", R"({"deal_id":1,"lines":[{"description":"Work","quantity":1,"unit_price":5}]})");
  ASSERT_TRUE(ExecuteAction(*state_, quote, std::nullopt));
  EXPECT_EQ(Count("quotes"), 1);
  ASSERT_TRUE(UndoAction(*state_, quote));
  // Counted without a deleted_at condition, so the undo must remove the quote's row, not just mark
  // it.
  EXPECT_EQ(Count("quotes"), 0);

  const int64_t rule =
      Card("draft_rule", R"({"name":"Check","trigger":"deal_won","actions":[{"type":"notify","text":"Won"}]})");
  // Rules are compared with a starting count because the table need not be empty.
  const int64_t rules = Count("rules");
  ASSERT_TRUE(ExecuteAction(*state_, rule, std::nullopt));
  EXPECT_EQ(Count("rules"), rules + 1);
  ASSERT_TRUE(UndoAction(*state_, rule));
  EXPECT_EQ(Count("rules"), rules);
}

}  // namespace
}  // namespace qv::ai
