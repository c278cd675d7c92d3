/*
 * Runs the assistant's storage functions against a test database and checks both what they return
 * and what they leave in the tables. The functions expect an open scope, so each call is wrapped
 * in a lambda that gets its Q from TxV or Tx for writing and ReadV for reading. Tests go through
 * the storage functions where they can, and use raw SQL to fix a time, plant odd stored text or
 * count rows. The usage tests build on the same fixture but pin the time zone, because days and
 * months are cut by local time. The settings test at the end needs no database.
 */
#include "db/ai.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "db/testing.h"

namespace qv::db {
namespace {

using testing::J;
using testing::Why;

// A message of the assistant's model as storage sees it.
struct Msg : AiMsg {
  std::string role, text;
  // Makes MsgJSON fail, the way to reach the encoder-failure path of AiMessageAdd.
  bool broken = false;
  Msg(std::string r, std::string t) : role(std::move(r)), text(std::move(t)) {}
  std::string_view MsgRole() const override { return role; }
  std::string MsgText() const override { return text; }
  Result<std::string> MsgJSON() const override {
    if (broken) return Fail(Err::Plain("json: unsupported value"));
    json::Writer w;
    // The role is part of the content object as well as coming from MsgRole, which is why it shows
    // up among the content members when a stored message is written out.
    w.BeginObject().Member("role", role).Member("text", text).EndObject();
    return w.Take();
  }
};

// Compares as text rather than by value, so an expected string also pins member order, explicit
// nulls, escaping and the exact spelling of numbers.
template <class T>
std::string JSON(const T& v) {
  json::Writer w;
  w.Val(v);
  return w.Take();
}

// Each helper opens and closes its own scope, so a test sees the state left by finished
// transactions, not work in progress.
class AiStoreTest : public testing::DbTest {
 protected:
  AiThread NewThread(std::string_view mode = "assist") {
    auto t = TxV(*db_, [&](Q& q) { return AiThreadCreate(q, "anthropic", "claude-sonnet-5-5", mode, std::nullopt); });
    // gtest evaluates the streamed text only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(t) << Why(t.error());
    // On failure the test goes on with ID 0 and the failure already recorded, instead of
    // dereferencing an error.
    return t ? *t : AiThread{};
  }
  int64_t Add(int64_t thread, std::string role, std::string text) {
    auto id = TxV(*db_, [&](Q& q) { return AiMessageAdd(q, thread, Msg(role, text), std::nullopt, std::nullopt); });
    EXPECT_TRUE(id) << Why(id.error());
    return id ? *id : 0;
  }
  // Dereferences the result directly, so the id must belong to a stored thread.
  AiThread Get(int64_t id) {
    return *ReadV(*db_, [&](Q& q) { return AiThreadGet(q, id); });
  }
  // "id:snippet" of each listed thread ("-" for no snippet).
  std::string List(std::optional<std::string> search, int64_t limit = 50) {
    auto rows = ReadV(*db_, [&](Q& q) { return AiThreadList(q, search, limit); });
    // A failed listing comes back as its error text, so the caller's string comparison prints the
    // cause.
    if (!rows) return Why(rows.error());
    std::string out;
    for (const AiThreadRow& r : *rows) {
      if (!out.empty()) out += " | ";
      out += std::to_string(r.Thread.ID) + ":" + r.Snippet.value_or("-");
    }
    return out;
  }
};

TEST_F(AiStoreTest, FirstQuestionTitlesTheThread) {
  AiThread t = NewThread();
  EXPECT_FALSE(t.Title);
  EXPECT_EQ(t.Mode, "assist");
  // Outer blanks are trimmed and inner runs collapse to one space, the newline included.
  Add(t.ID, "user", "  two   words \n");
  EXPECT_EQ(Get(t.ID).Title, "two words");
  Add(t.ID, "user", "a later question");
  Add(t.ID, "assistant", "an answer");
  EXPECT_EQ(Get(t.ID).Title, "two words");

  // 61 characters, accented ones counting one each: the first 60 stay.
  AiThread long_ = NewThread();
  // Sixty characters but 62 bytes in UTF-8, as é and ü take two each. A cut counted in bytes would
  // keep é and lose ü. The expected title also shows that no ellipsis is added.
  const std::string sixty = std::string(58, 'a') + "éü";
  Add(long_.ID, "user", sixty + "x tail");
  EXPECT_EQ(Get(long_.ID).Title, sixty);

  // A blank rename clears the title; the next question titles it again. A blank question never does.
  auto cleared = TxV(*db_, [&](Q& q) { return AiThreadUpdate(q, t.ID, AiThreadPatch{.Title = "   "}); });
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Title);
  Add(t.ID, "user", "   ");
  EXPECT_FALSE(Get(t.ID).Title);
  Add(t.ID, "user", "new topic");
  EXPECT_EQ(Get(t.ID).Title, "new topic");
}

TEST_F(AiStoreTest, UpdatesKeepTheTimeAndRefuseUnknownWords) {
  AiThread a = NewThread(), b = NewThread();
  // Fixed times with b the newer one. They let the checks below show that an update leaves
  // updatedAt at 100, and that pinning a outranks b's later time.
  Exec("UPDATE ai_threads SET updated_at = 100 WHERE id = ?1; UPDATE ai_threads SET updated_at = 200 WHERE id = ?2",
       a.ID, b.ID);
  // The title is trimmed before it is stored, while a model of blanks only counts as not given:
  // the expected JSON still has the model from creation.
  auto pinned = TxV(*db_, [&](Q& q) {
    return AiThreadUpdate(
        q, a.ID,
        AiThreadPatch{.Title = " Renamed ", .Pinned = true, .Mode = "auto", .Provider = "openai", .Model = "  "});
  });
  ASSERT_TRUE(pinned) << Why(pinned.error());
  EXPECT_EQ(JSON(*pinned), R"({"id":)" + std::to_string(a.ID) +
                               R"(,"title":"Renamed","provider":"openai","model":"claude-sonnet-5-5","mode":"auto",)"
                               R"("contextEntity":null,"contextId":null,"pinned":true,"createdAt":)" +
                               std::to_string(a.CreatedAt) + R"(,"updatedAt":100})");
  EXPECT_EQ(List(std::nullopt), std::to_string(a.ID) + ":- | " + std::to_string(b.ID) + ":-");

  struct Case {
    AiThreadPatch patch;
    const char* why;
  } cases[] = {{{.Mode = "x"}, "validation: Unknown mode x"}, {{.Provider = "x"}, "validation: Unknown provider x"}};
  for (const Case& c : cases) {
    // A refusal after an accepted change leaves nothing behind once the caller rolls back.
    AiThreadPatch p = c.patch;
    p.Title = "changed";
    auto r = TxV(*db_, [&](Q& q) { return AiThreadUpdate(q, b.ID, p); });
    ASSERT_FALSE(r);
    EXPECT_EQ(Why(r.error()), c.why);
    EXPECT_FALSE(Get(b.ID).Title);
  }
  // Even a patch that changes nothing fails for a missing thread.
  auto missing = TxV(*db_, [&](Q& q) { return AiThreadUpdate(q, 9999, AiThreadPatch{}); });
  EXPECT_EQ(Why(missing.error()), "not_found: thread not found");
  auto badMode = TxV(*db_, [&](Q& q) { return AiThreadCreate(q, "anthropic", "m", "x", std::nullopt); });
  EXPECT_EQ(Why(badMode.error()), "validation: Unknown mode x");
  auto ctx = TxV(*db_, [&](Q& q) { return AiThreadCreate(q, "openai", "m", "ask", AiThreadContext{"deal", 7}); });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ContextEntity, "deal");
  EXPECT_EQ(ctx->ContextID, 7);
}

TEST_F(AiStoreTest, SearchByTitleAndMessages) {
  AiThread pct = NewThread(), plain = NewThread(), under = NewThread(), talk = NewThread(), tool = NewThread();
  const std::pair<const char*, int64_t> titles[] = {
      {"Growth 50% plan", pct.ID}, {"Growth 50 plan", plain.ID}, {"a_b notes", under.ID}, {"axb notes", talk.ID}};
  // Counts down, so the titled threads get times 5, 4, 3 and 2 in the order of the array. That
  // makes the most-recent-first order predictable.
  int64_t at = 5;
  for (const auto& [title, id] : titles)
    Exec("UPDATE ai_threads SET title = ?1, updated_at = ?2 WHERE id = ?3", title, at--, id);
  Add(talk.ID, "user", "Please draft the quarterly proposal for Müller and the renewal terms of next year");
  Add(tool.ID, "tool", "proposal");
  Add(tool.ID, "assistant", "  ");
  // Stored messages move the thread's time; put the order back.
  Exec("UPDATE ai_threads SET updated_at = 2 WHERE id = ?1", talk.ID);
  const std::string P = std::to_string(pct.ID), U = std::to_string(under.ID), T = std::to_string(talk.ID);
  // The first twelve of the message's fourteen words, then an ellipsis in place of "next year".
  // The matched words carry no markers.
  const std::string snippet = T + ":Please draft the quarterly proposal for Müller and the renewal terms of…";

  // Were % and _ read as LIKE wildcards, "50%" would also find "Growth 50 plan" and "a_b" would
  // find "axb notes". Title matches come without a snippet.
  EXPECT_EQ(List("50%"), P + ":-");
  EXPECT_EQ(List("a_b"), U + ":-");
  EXPECT_EQ(List("GROWTH 50%"), P + ":-");
  // Every word must begin a word of the message; diacritics and case do not matter.
  EXPECT_EQ(List("quarter propos"), snippet);
  EXPECT_EQ(List("muller"), snippet);
  // The first word is in the message and the second is not, so one matching word is not enough.
  EXPECT_EQ(List("quarterly invoice"), "");
  // Quotes in the search neither break the query nor have to appear in the message.
  EXPECT_EQ(List("\"renewal\""), snippet);
  EXPECT_EQ(List("AND OR NEAR("), "");  // never read as query syntax
  // Tool messages and blank texts are never indexed.
  EXPECT_EQ(One("SELECT count(*) FROM ai_messages_fts"), 1);
  EXPECT_EQ(List("notes"), U + ":- | " + T + ":-");
  // The limit is applied after ordering: the thread with time 3 stays and the one with time 2
  // drops out.
  EXPECT_EQ(List("notes", 1), U + ":-");

  ASSERT_TRUE(db_->Tx([&](Q& q) { return AiThreadDelete(q, talk.ID); }));
  // Deleting a thread that does not exist succeeds.
  ASSERT_TRUE(db_->Tx([&](Q& q) { return AiThreadDelete(q, 424242); }));
  EXPECT_EQ(List("proposal"), "");
  EXPECT_EQ(One("SELECT count(*) FROM ai_messages WHERE thread_id = ?1", talk.ID), 0);
  // The index row has to go along with the message, or a search could still hit text whose thread
  // is deleted.
  EXPECT_EQ(One("SELECT count(*) FROM ai_messages_fts"), 0);
}

TEST_F(AiStoreTest, MessagesReadBackFlat) {
  AiThread t = NewThread();
  const int64_t id = Add(t.ID, "user", "hello <b>");
  auto msgs = ReadV(*db_, [&](Q& q) { return AiMessages(q, t.ID); });
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const int64_t at = (*msgs)[0].CreatedAt;
  EXPECT_EQ(JSON((*msgs)[0]), R"({"id":)" + std::to_string(id) +
                                  R"(,"inputTokens":null,"outputTokens":null,"costMicros":null,"createdAt":)" +
                                  std::to_string(at) + R"(,"role":"user","text":"hello \u003cb\u003e"})");
  // With usage and cost; an empty content object adds nothing.
  auto withUsage = TxV(*db_, [&](Q& q) {
    return AiMessageAdd(q, t.ID, Msg("assistant", "ok"), AiUsage{12, 34}, int64_t(5600));
  });
  ASSERT_TRUE(withUsage);
  // Inserted directly because Msg writes two members at all times. The blanks around {} must not
  // stop it from being read as an object, and the output must close right after createdAt with no
  // stray comma.
  Exec("INSERT INTO ai_messages (thread_id, role, content) VALUES (?1, 'tool', ' {} ')", t.ID);
  msgs = ReadV(*db_, [&](Q& q) { return AiMessages(q, t.ID); });
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[1].InputTokens, 12);
  EXPECT_EQ((*msgs)[1].CostMicros, 5600);
  EXPECT_TRUE(
      JSON((*msgs)[2]).ends_with(R"("costMicros":null,"createdAt":)" + std::to_string((*msgs)[2].CreatedAt) + "}"));

  // One undecodable message makes the thread unreadable.
  const int64_t bad = Insert("INSERT INTO ai_messages (thread_id, role, content) VALUES (?1, 'tool', '[1')", t.ID);
  auto broken = ReadV(*db_, [&](Q& q) { return AiMessages(q, t.ID); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Why(broken.error()).starts_with("internal: message " + std::to_string(bad) + ": "))
      << Why(broken.error());
  // An encoder failure stores nothing.
  Msg m("user", "x");
  // AiMessageAdd passes the plain encoder error on as an internal one with the same text.
  m.broken = true;
  auto enc = TxV(*db_, [&](Q& q) { return AiMessageAdd(q, t.ID, m, std::nullopt, std::nullopt); });
  EXPECT_EQ(Why(enc.error()), "internal: json: unsupported value");
}

TEST_F(AiStoreTest, ActionsKeepTheirStoryAndExactNumbers) {
  AiThread t = NewThread();
  Exec("UPDATE ai_threads SET title = 'Deals' WHERE id = ?1", t.ID);
  // The id is above the int64 maximum of 9223372036854775807 and a double would round it; 1.50
  // would lose its final zero as a double. Both must come back as written.
  const json::Value args = J(R"({"deal_id": 12345678901234567890, "value": 1.50})");
  const json::Value proposal =
      J(R"({"summary": "Move deal", "preview": {"after": {"stage": "Won"}}, "alwaysAsk": false})");
  auto ins = [&] {
    return TxV(*db_, [&](Q& q) { return AiActionInsert(q, t.ID, std::nullopt, "move_deal", args, proposal); });
  };
  // Without newArgs the stored arguments stay as they are.
  auto set = [&](int64_t id, const char* status, std::string_view result, std::optional<json::Value> newArgs = {}) {
    return TxV(*db_, [&](Q& q) { return AiActionSet(q, id, status, newArgs, J(result)); });
  };
  auto a = ins();
  ASSERT_TRUE(a) << Why(a.error());
  EXPECT_EQ(a->Status, "proposed");
  EXPECT_EQ(a->ThreadTitle, "Deals");
  EXPECT_EQ(JSON(a->Args), R"({"deal_id":12345678901234567890,"value":1.50})");
  EXPECT_FALSE(a->DecidedAt || a->ExecutedAt);

  // Rejected: decided, proposal kept, nothing added.
  auto rejected = set(a->ID, "rejected", "null");
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->DecidedAt);
  EXPECT_FALSE(rejected->ExecutedAt);
  EXPECT_EQ(rejected->Result, proposal);

  // Executed, then undone: both times stay, the execution's members join the proposal's.
  auto b = ins();
  // "summary" is in the proposal too: its value is replaced but it keeps its first place, while
  // members new to the object are appended in their own order.
  auto executed = set(
      b->ID, "executed",
      R"({"message": "Moved", "touched": [{"entity": "deal", "id": 1}], "undo": {"stage_id": 3}, "summary": "Moved deal"})",
      J(R"({"deal_id": 5})"));
  ASSERT_TRUE(executed);
  ASSERT_TRUE(executed->DecidedAt && executed->ExecutedAt);
  EXPECT_EQ(JSON(executed->Args), R"({"deal_id":5})");
  EXPECT_EQ(
      JSON(executed->Result),
      R"({"summary":"Moved deal","preview":{"after":{"stage":"Won"}},"alwaysAsk":false,"message":"Moved","touched":[{"entity":"deal","id":1}],"undo":{"stage_id":3}})");
  // Recognisable times, so that a fresh stamp made by the "undone" step would show.
  Exec("UPDATE ai_actions SET decided_at = 1, executed_at = 2 WHERE id = ?1", b->ID);
  auto undone = set(b->ID, "undone", "{}");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->DecidedAt, 1);
  EXPECT_EQ(undone->ExecutedAt, 2);
  EXPECT_EQ(undone->Result, executed->Result);

  // A failed execution: an execution time, no decision time.
  auto c = ins();
  auto failed = set(c->ID, "failed", R"({"error": "deal not found"})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->DecidedAt);
  EXPECT_TRUE(failed->ExecutedAt);
  EXPECT_EQ(failed->Result.Get("error").AsString(), "deal not found");

  // A stored result that is no object stays as it was.
  Exec("UPDATE ai_actions SET result = '7' WHERE id = ?1", c->ID);
  EXPECT_EQ(JSON(set(c->ID, "failed", R"({"error": "x"})")->Result), "7");
  Exec("UPDATE ai_actions SET result = 'not json' WHERE id = ?1", c->ID);
  // A stored result that does not parse reads back as null and the call still succeeds, unlike a
  // message, where bad content fails the whole read.
  EXPECT_TRUE(set(c->ID, "failed", "{}")->Result.IsNull());

  auto log = ReadV(*db_, [&](Q& q) { return AiActionsLog(q, 2); });
  ASSERT_EQ(log->size(), 2u);
  // The log runs newest first, while a thread's own actions run oldest first.
  EXPECT_EQ((*log)[0].ID, c->ID);
  auto forThread = ReadV(*db_, [&](Q& q) { return AiActionsForThread(q, t.ID); });
  ASSERT_EQ(forThread->size(), 3u);
  EXPECT_EQ((*forThread)[0].ID, a->ID);
  EXPECT_EQ(Why(ReadV(*db_, [&](Q& q) { return AiActionGet(q, 9999); }).error()), "not_found: action not found");
}

// Local days with daylight saving, so midnight is where the zone says.
class AiUsageTest : public AiStoreTest {
 protected:
  // The zone is set before the base fixture starts and removed after it ends, so all its work runs
  // under one zone. tzset makes the C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    AiStoreTest::SetUp();
  }
  void TearDown() override {
    AiStoreTest::TearDown();
    ::unsetenv("TZ");
    ::tzset();
  }
  // Returns void because gtest's ASSERT macros need that. A failure leaves only this helper, not
  // the calling test.
  void Turn(int64_t at, std::string_view model, int64_t in, int64_t out, int64_t cost) {
    ASSERT_TRUE(db_->Tx([&](Q& q) { return AiUsageAddAt(q, at, "anthropic", model, in, out, cost); }));
  }
};

TEST_F(AiUsageTest, DaysAndTotals) {
  // With no settings stored the defaults apply: 1000 cents at 10000 micros each is 10000000, and
  // the warning is at 80 percent.
  auto empty = ReadV(*db_, [&](Q& q) { return AiUsageReport(q); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      JSON(*empty),
      R"({"days":[],"todayMicros":0,"monthMicros":0,"monthInputTokens":0,"monthOutputTokens":0,"capMicros":10000000,"warnPercent":80})");

  // 2025-03-15 23:59:59 and 2025-03-16 00:00:01 in New York (EDT, UTC-4).
  const int64_t beforeMidnight = 1742097599, afterMidnight = 1742097601;
  // Both turns before midnight add into one row: 10 + 1 = 11 input, 20 + 2 = 22 output, 300 + 30 =
  // 330 micros. In UTC all the turns around midnight would fall on the 16th, so the split proves
  // local days.
  Turn(beforeMidnight - 60, "m", 10, 20, 300);
  Turn(beforeMidnight, "m", 1, 2, 30);
  Turn(afterMidnight, "m", 5, 5, 50);
  Turn(afterMidnight, "other", 1, 1, 1);
  Turn(afterMidnight - 86400 * 40, "m", 7, 7, 7);  // outside the 31 days, inside no month of theirs
  // Five turns make four rows: the 15th, the 16th and the February day for "m", and the 16th for
  // "other".
  EXPECT_EQ(One("SELECT count(*) FROM ai_usage"), 4);
  EXPECT_EQ(One<std::string>("SELECT group_concat(day || ':' || input_tokens, ' ') FROM ai_usage "
                             "WHERE model = 'm' AND day >= '2025-03-01'"),
            "2025-03-15:11 2025-03-16:5");

  Exec("INSERT INTO settings (key, value) VALUES ('aiMonthlyCapCents', '250'), ('aiWarnPercent', '90')");
  // One hour on is still the 16th, so today is 50 + 1 = 51 across both models and the month is 330
  // + 51 = 381. The February turn counts in neither the days nor the month.
  auto r = ReadV(*db_, [&](Q& q) { return AiUsageReportAt(q, afterMidnight + 3600); });
  ASSERT_TRUE(r);
  EXPECT_EQ(JSON(*r),
            R"({"days":[{"day":"2025-03-15","inputTokens":11,"outputTokens":22,"costMicros":330},)"
            R"({"day":"2025-03-16","inputTokens":6,"outputTokens":6,"costMicros":51}],"todayMicros":51,)"
            R"("monthMicros":381,"monthInputTokens":17,"monthOutputTokens":28,"capMicros":2500000,"warnPercent":90})");
}

// A cent is 10000 micros, so 250 gives 2500000, and a negative cap stays negative. Text must be a
// whole number from end to end; a leading blank, a fraction or a value beyond int64 falls back to
// 1000 cents. The int64 maximum itself does parse, and its product is held at that maximum.
TEST(AiSettingsTest, NumbersFromSettings) {
  struct Case {
    const char* text;
    int64_t cap;
  } cases[] = {{"1000", 10000000},
               {"250", 2500000},
               {"0", 0},
               {"-5", -50000},
               {"abc", 10000000},
               {" 250", 10000000},
               {"", 10000000},
               {"2.5", 10000000},
               {"99999999999999999999", 10000000},
               {"9223372036854775807", 9223372036854775807}};
  for (const Case& c : cases) EXPECT_EQ(AiCapMicros(c.text), c.cap) << c.text;
  EXPECT_EQ(AiSettingInt("+80", 1), 80);
  // Trailing text rejects the whole setting; the leading 80 is not salvaged.
  EXPECT_EQ(AiSettingInt("80%", 1), 1);
}

}  // namespace
}  // namespace qv::db
