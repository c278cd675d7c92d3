/*
 * Runs the agent against a test database and a model scripted by each test, then checks what was
 * sent, stored and emitted. MakeAgent wires the scripted model, the stop signal and an event
 * recorder into one Agent. Ask then drives whole answers, while the tool tests call RunCalls
 * directly and need no script. Afterwards the tests read the recorded requests, the thread's
 * messages as History decodes them, and the events. The remaining cases cover result notes, event
 * payloads and the masking of personal data.
 */
#include "ai/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/actions.h"
#include "commands/cmdtest.h"
#include "crmtools/read.h"
#include "db/settings.h"
#include "db/testing.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using db::testing::J;
using db::testing::Why;

// A model that answers from a script: fn gets the request's number (from 1), the stop token, the
// request and the delta callback. Requests are recorded.
class Scripted final : public LlmProvider {
 public:
  using Fn = std::function<Result<Turn>(int n, std::stop_token, const Request&, const OnDelta&)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}
  ProviderKind Kind() const override { return ProviderKind::Anthropic; }
  Result<std::vector<std::string>> Models(std::stop_token, std::string_view) override {
    return std::vector<std::string>{};
  }
  // Records the request before the script runs, so one that fails or is stopped still shows up in
  // Requests(). The number handed to the script is the list's size after the push, which makes the
  // first request 1.
  Result<Turn> Send(std::stop_token stop, std::string_view, const Request& req, const OnDelta& onDelta) override {
    int n;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      n = int(requests_.size());
      running_++;
    }
    // The script runs without the lock. It may wait seconds for a stop, and Requests() must be
    // able to read the list meanwhile.
    Result<Turn> r = fn_(n, stop, req, onDelta);
    {
      std::lock_guard lock(mu_);
      running_--;
    }
    cv_.notify_all();
    return r;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until no Send runs (a stopped request's task finishes on its own).
  void WaitIdle() {
    std::unique_lock lock(mu_);
    // The limit keeps a script that does not end from hanging the test here. WaitStop gives up
    // after about the same time.
    cv_.wait_for(lock, 5s, [&] { return running_ == 0; });
  }

 private:
  // Empty when a test passes nullptr to MakeAgent. Such a test must not reach Send, because
  // calling an empty std::function throws.
  Fn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  // Guarded by mu_. Counts the scripts that have been entered and have not yet returned.
  int running_ = 0;
};

// The model name matches the one NewThread gives the thread, and the tests look up usage and set
// prices under it. The default of 110 tokens is small enough that 13 requests (1,430 tokens) stay
// far below the token budget.
Turn TextTurn(std::string text, uint64_t in = 100, uint64_t out = 10) {
  Turn t;
  t.Text = std::move(text);
  t.Usage = {in, out};
  t.Model = "claude-test";
  return t;
}
Turn CallTurn(std::vector<ToolCall> calls, std::string text = "", uint64_t in = 100, uint64_t out = 10) {
  Turn t = TextTurn(std::move(text), in, out);
  t.Calls = std::move(calls);
  return t;
}
// Polls 500 times for 10 ms, about 5 seconds in all. It returns false if no stop came, so the
// caller's expectation fails instead of the test hanging.
bool WaitStop(std::stop_token stop) {
  for (int i = 0; i < 500 && !stop.stop_requested(); i++) std::this_thread::sleep_for(10ms);
  return stop.stop_requested();
}

// Holds one agent at a time together with the parts a script needs to reach: the provider, the
// stop signal and the recorded events. The command layer's test base supplies the database, the
// state and the write counter.
class AgentTest : public commands::CommandTest {
 protected:
  void TearDown() override {
    // A stopped Ask can return while its script is still running, and that script may use this
    // fixture. It has to end before the base class tears things down. The pointer is null if the
    // test made no agent.
    if (provider_) provider_->WaitIdle();
    commands::CommandTest::TearDown();
  }
  // Returns void because ASSERT_TRUE requires it. A failure ends this helper only, and the calling
  // test goes on.
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Tx([&](db::Q& q) { return db::SettingsSet(q, key, value); }));
  }
  db::AiThread NewThread(std::string_view mode = "assist") {
    auto t =
        Store(*state_, [&](db::Q& q) { return db::AiThreadCreate(q, "anthropic", "claude-test", mode, std::nullopt); });
    EXPECT_TRUE(t) << Why(t.error());
    return t ? *t : db::AiThread{};
  }
  // A second call in one test replaces the provider, the stop signal and the agent, so the
  // reference returned earlier must not be used again. Requests() and Stored() then speak of the
  // new agent alone, but events_ keeps what the first one emitted.
  Agent& MakeAgent(Scripted::Fn fn, std::string_view mode = "assist") {
    provider_ = std::make_shared<Scripted>(std::move(fn));
    cancel_ = std::make_shared<Cancel>();
    // The values are positional and must follow the order in which Agent declares its public
    // fields. The last one leaves RunRead empty, which selects crmtools::Run.
    agent_.reset(new Agent{*state_,
                           provider_,
                           "key",
                           NewThread(mode),
                           cancel_,
                           [this](const Event& e) {
                             // A request's task may still be emitting while the test copies the
                             // list, so both sides take the lock.
                             std::lock_guard lock(mu_);
                             events_.push_back(e);
                           },
                           {}});
    return *agent_;
  }
  // Reads through History, the same decoding the agent uses, so a stored message that cannot be
  // decoded fails the test here. Only the current agent's thread is read.
  std::vector<Msg> Stored() {
    auto h = db::ReadV(*db_, [&](db::Q& q) { return History(q, agent_->Thread.ID); });
    EXPECT_TRUE(h) << Why(h.error());
    return h ? *h : std::vector<Msg>{};
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The tool and action events as "status name (note)" / "action <tool> <status>" lines.
  std::vector<std::string> ToolLines() {
    std::vector<std::string> out;
    for (const Event& e : Events()) {
      if (e.Type == "tool") out.push_back(e.Status + " " + e.Tool + (e.Note ? " (" + *e.Note + ")" : ""));
      if (e.Type == "action") out.push_back("action " + e.Action->Tool + " " + e.Action->Status);
    }
    return out;
  }
  // Joins the pieces in the order they were emitted. A test can compare the whole text without
  // depending on where the agent cut it.
  std::string Deltas() {
    std::string out;
    for (const Event& e : Events()) {
      if (e.Type == "delta") out += e.Text;
    }
    return out;
  }
  // Creates the contact through the command layer and returns its id, or 0 if the reply has no
  // integer id. Several tests ignore the result and refer to their first contact as id 1.
  int64_t Contact(std::string_view json) { return OkV("contact_create", json).Get("id").Int64().value_or(0); }

  std::shared_ptr<Scripted> provider_;
  std::shared_ptr<Cancel> cancel_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::vector<Event> events_;
};

ToolCall Call(std::string id, std::string name, std::string_view args) {
  return ToolCall{std::move(id), std::move(name), J(args)};
}

// ---- the loop ----

TEST_F(AgentTest, AnAnswerWithoutToolsIsOneRequest) {
  // The script streams the text and also returns it, because the two take different paths: deltas
  // become events, and the returned turn's text is what gets stored.
  Agent& a = MakeAgent([](int, std::stop_token, const Request&, const OnDelta& d) -> Result<Turn> {
    d(Delta{"Hello ", "", false});
    d(Delta{"there.", "", false});
    return TextTurn("Hello there.", 1000, 200);
  });
  auto out = a.Ask("  How are my deals?  ");
  ASSERT_TRUE(out) << Why(out.error());
  EXPECT_FALSE(out->Stopped);
  auto reqs = provider_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Model, "claude-test");
  EXPECT_EQ(reqs[0].MaxTokens, 4096u);
  EXPECT_EQ(reqs[0].Tools.size(), crmtools::Specs().size());
  EXPECT_TRUE(reqs[0].Context.starts_with("Now: ")) << reqs[0].Context;
  EXPECT_FALSE(reqs[0].System.empty());
  ASSERT_EQ(reqs[0].Messages.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Text, "How are my deals?");

  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Text, "Hello there.");
  EXPECT_EQ(out->MessageID, Int("SELECT max(id) FROM ai_messages"));
  // Packs both counts into one number so that a single query checks them: 1000 * 1000 + 200 =
  // 1000200.
  EXPECT_EQ(Int("SELECT input_tokens * 1000 + output_tokens FROM ai_messages WHERE role = 'assistant'"), 1000200);
  EXPECT_EQ(Int("SELECT input_tokens FROM ai_usage WHERE model = 'claude-test'"), 1000);
  EXPECT_EQ(Deltas(), "Hello there.");
  // The question is trimmed first, so one made only of whitespace counts as empty and is refused.
  EXPECT_EQ(Why(a.Ask(" \n ").error()), "validation: Type a question first.");
}

TEST_F(AgentTest, AModelThatAlwaysCallsToolsStopsAfter13Requests) {
  Agent& a = MakeAgent([](int n, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> {
    // Every turn asks for a tool, so only the step limit can end the loop. The text on request 13
    // shows that the final turn's words are kept even though its call is not run.
    return CallTurn({Call("c" + std::to_string(n), "search_records", R"({"query":"x"})")},
                    n == 13 ? "Partial answer." : "");
  });
  auto out = a.Ask("Find everything");
  ASSERT_TRUE(out) << Why(out.error());
  auto reqs = provider_->Requests();
  ASSERT_EQ(reqs.size(), 13u);
  // Indexes start at 0, so this is the twelfth request. Only the thirteenth may carry the final
  // line.
  EXPECT_TRUE(reqs[11].Context.find("You have used every lookup") == std::string::npos);
  EXPECT_TRUE(reqs[12].Context.ends_with(kFinalStepLine)) << reqs[12].Context;
  auto msgs = Stored();
  // One question, 13 assistant messages and 12 tool messages. The thirteenth turn's call is
  // neither run nor stored, so the thread does not end with a call that has no result.
  ASSERT_EQ(msgs.size(), 1u + 13u + 12u);
  int tools = 0;
  for (const Msg& m : msgs) tools += m.Role == "tool";
  EXPECT_EQ(tools, 12);
  EXPECT_EQ(msgs.back().Role, "assistant");
  EXPECT_TRUE(msgs.back().Calls.empty());
  EXPECT_EQ(msgs.back().Text, std::string("Partial answer.\n\n") + kLimitNotice);
  EXPECT_EQ(out->MessageID, Int("SELECT max(id) FROM ai_messages"));
}

TEST_F(AgentTest, SpentTokensMakeTheNextRequestFinal) {
  Agent& a = MakeAgent([](int n, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> {
    // 399,990 + 10 is exactly 400,000, so the budget counts as spent when it is reached, not only
    // when it is passed. The second request is then the final one.
    return CallTurn({Call("c" + std::to_string(n), "search_records", R"({"query":"x"})")}, "", 399'990, 10);
  });
  ASSERT_TRUE(a.Ask("Go"));
  auto reqs = provider_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].Context.ends_with(kFinalStepLine));
  EXPECT_TRUE(reqs[1].Context.ends_with(kFinalStepLine));
  EXPECT_EQ(Stored().back().Text, kLimitNotice) << "an empty text gets the notice alone";
}

TEST_F(AgentTest, TheSpendingCapIsTestedBeforeEveryRequest) {
  Agent& a =
      MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> { return TextTurn("ok"); });
  Set("aiMonthlyCapCents", "1000");
  // The cost is booked under a model the thread does not use. The refusal that follows shows that
  // the cap looks at the month's total and not at the thread's model.
  ASSERT_TRUE(db_->Tx([](db::Q& q) { return db::AiUsageAdd(q, "anthropic", "m", 1, 1, 10'000'000); }));
  auto out = a.Ask("Hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(Why(out.error()),
            "ai_cap_reached: This month's assistant spending reached your cap. Raise the cap in Settings ▸ AI "
            "assistant, or wait for next month.");
  // The cap is tested before the question is stored, so a refused question leaves no message
  // behind.
  EXPECT_EQ(Int("SELECT count(*) FROM ai_messages"), 0);
  EXPECT_TRUE(provider_->Requests().empty());
  // Zero turns the cap off: the cost booked above is still there, and the question is answered.
  Set("aiMonthlyCapCents", "0");
  EXPECT_TRUE(a.Ask("Hi"));

  // Reached between two steps: the second request is refused, the first step stays stored.
  Set("aiMonthlyCapCents", "1000");
  // Books the same amount as a negative cost, which cancels the earlier entry. The next question
  // therefore starts below the cap.
  ASSERT_TRUE(db_->Tx([](db::Q& q) { return db::AiUsageAdd(q, "anthropic", "m", 1, 1, -10'000'000); }));
  Set("aiPrices", R"({"claude-test":[100000000,0]})");  // a dollar per token
  Agent& b = MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> {
    // The turn reports 100 input tokens, which at the price above cost 100 dollars against a cap
    // of 10. The first request passes the test and the second is refused.
    return CallTurn({Call("c", "search_records", R"({"query":"x"})")});
  });
  auto capped = b.Ask("Hi");
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Why(capped.error()).starts_with("ai_cap_reached")) << Why(capped.error());
  EXPECT_EQ(provider_->Requests().size(), 1u);
  // The question, the assistant message with its call, and the tool message.
  EXPECT_EQ(Stored().size(), 3u);
}

TEST_F(AgentTest, ACorruptStoredMessageFailsTheQuestion) {
  Agent& a =
      MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> { return TextTurn("x"); });
  // The role column holds a valid value and only the JSON in content is wrong, so the error must
  // come from decoding the content. The fixed id 41 is what the error message has to name.
  Sql("INSERT INTO ai_messages (id, thread_id, role, content) VALUES (41, " + std::to_string(a.Thread.ID) +
      R"(, 'user', '{"role":"system","text":"x"}'))");
  auto out = a.Ask("Hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(Why(out.error()),
            "internal: message 41: unknown variant `system`, expected one of `user`, `assistant`, `tool`");
  EXPECT_TRUE(provider_->Requests().empty());
}

TEST_F(AgentTest, AskModeOffersOnlyReadTools) {
  Agent& a = MakeAgent(
      [](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> { return TextTurn("x"); }, "ask");
  ASSERT_TRUE(a.Ask("Hi"));
  auto reqs = provider_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  size_t reads = 0;
  // Counts the read tools from the specs themselves, so adding a tool does not break the test.
  for (const auto& s : crmtools::Specs()) reads += s.Risk == crmtools::Risk::Read;
  EXPECT_EQ(reqs[0].Tools.size(), reads);
  for (const auto& t : reqs[0].Tools) EXPECT_EQ(t.Risk, crmtools::Risk::Read) << t.Name;
}

TEST_F(AgentTest, ACallLeftWithoutAResultIsAnsweredInTheNextRequest) {
  Agent& a =
      MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> { return TextTurn("ok"); });
  // Builds a thread with two gaps: call b is missing from an existing tool message, and call c has
  // no tool message at all. Model APIs commonly reject a call without a result, so both gaps must
  // be filled before sending.
  ASSERT_TRUE(a.AddMessage(Msg::User("first"), std::nullopt, std::nullopt));
  ASSERT_TRUE(a.AddMessage(Msg::Assistant("", {Call("a", "search_records", "{}"), Call("b", "get_contact", "{}")}),
                           std::nullopt, std::nullopt));
  ASSERT_TRUE(a.AddMessage(Msg::Tool({ToolResult{"a", "{}", false}}), std::nullopt, std::nullopt));
  ASSERT_TRUE(a.AddMessage(Msg::Assistant("", {Call("c", "list_deals", "{}")}), std::nullopt, std::nullopt));
  ASSERT_TRUE(a.Ask("again"));
  auto sent = provider_->Requests().at(0).Messages;
  // Five messages are stored when the request is built, and the sixth is the tool message inserted
  // for c. The result for b is added to the tool message already there, so it does not change the
  // count.
  ASSERT_EQ(sent.size(), 6u);
  ASSERT_EQ(sent[2].Results.size(), 2u);
  EXPECT_EQ(sent[2].Results[1], (ToolResult{"b", kToolDidNotFinish, true}));
  EXPECT_EQ(sent[4].Role, "tool");
  ASSERT_EQ(sent[4].Results.size(), 1u);
  EXPECT_EQ(sent[4].Results[0], (ToolResult{"c", kToolDidNotFinish, true}));
  EXPECT_EQ(sent[5].Text, "again");
  // Stored as it was.
  auto msgs = Stored();
  // Also six, but for another reason: the five stored before the request plus the new answer. The
  // filled-in results exist only in what was sent.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2].Results.size(), 1u);
  EXPECT_EQ(msgs[4].Role, "user");
}

// ---- stops ----

TEST_F(AgentTest, AStopWhileStreamingKeepsThePartialText) {
  Agent& a = MakeAgent([this](int, std::stop_token stop, const Request&, const OnDelta& d) -> Result<Turn> {
    d(Delta{"", "search_records", true});
    d(Delta{"partial ", "", false});
    // The stop comes from inside the script, after one piece of text. The two deltas sent after
    // the wait arrive too late and must not become events.
    cancel_->Stop();
    EXPECT_TRUE(WaitStop(stop));
    d(Delta{"late", "", false});
    d(Delta{"", "get_contact", true});
    // The answer was already stopped, so this error is not reported. Ask succeeds with Stopped
    // set.
    return Fail(apperr::Internal("cancelled"));
  });
  auto out = a.Ask("Tell me");
  ASSERT_TRUE(out) << Why(out.error());
  EXPECT_TRUE(out->Stopped);
  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Text, "partial ");
  EXPECT_TRUE(msgs[1].Calls.empty());
  EXPECT_EQ(out->MessageID, Int("SELECT max(id) FROM ai_messages"));
  // Ask may return before the script has sent its late deltas. Without this wait the checks below
  // could pass simply because those deltas had not arrived yet.
  provider_->WaitIdle();
  EXPECT_EQ(Deltas(), "partial ");
  EXPECT_EQ(ToolLines(), (std::vector<std::string>{"requested search_records"}));
}

TEST_F(AgentTest, AStopBeforeAnyTextStoresAnEmptyAnswer) {
  std::atomic<bool> started{false};
  Agent& a = MakeAgent([&](int, std::stop_token stop, const Request&, const OnDelta&) -> Result<Turn> {
    started = true;
    EXPECT_TRUE(WaitStop(stop));
    return Fail(apperr::Internal("cancelled"));
  });
  // Waits until the script has begun, so that the stop hits a request in flight. A stop before the
  // first request takes another path, which stores no answer at all.
  std::thread stopper([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    cancel_->Stop();
    cancel_->Stop();  // twice does nothing more
  });
  auto out = a.Ask("Tell me");
  stopper.join();
  ASSERT_TRUE(out) << Why(out.error());
  EXPECT_TRUE(out->Stopped);
  ASSERT_TRUE(out->MessageID);
  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Text, "");
}

TEST_F(AgentTest, AStopBeforeTheFirstRequestSendsNothing) {
  Agent& a =
      MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> { return TextTurn("x"); });
  cancel_->Stop();
  auto out = a.Ask("Tell me");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Stopped);
  // No assistant message was stored, so there is no id to report. The question itself is kept.
  EXPECT_FALSE(out->MessageID);
  EXPECT_TRUE(provider_->Requests().empty());
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(AgentTest, AStopWhileToolsRunStoresTheirResults) {
  Agent& a = MakeAgent([](int, std::stop_token, const Request&, const OnDelta&) -> Result<Turn> {
    return CallTurn({Call("c1", "search_records", R"({"query":"x"})")});
  });
  a.RunRead = [this](crmtools::ToolCtx& ctx, std::string_view name, std::string_view args) {
    // Stops first and then runs the tool for real, so the result arrives after the stop. It must
    // still be stored, or the call would stay without an answer in the thread.
    cancel_->Stop();
    return crmtools::Run(ctx, name, args);
  };
  auto out = a.Ask("Look");
  ASSERT_TRUE(out) << Why(out.error());
  EXPECT_TRUE(out->Stopped);
  EXPECT_EQ(provider_->Requests().size(), 1u);
  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].Role, "tool");
  // The tool message is the newest row, yet the outcome names the assistant message before it.
  EXPECT_EQ(out->MessageID, Int("SELECT id FROM ai_messages WHERE role = 'assistant'"));
}

TEST_F(AgentTest, AFailedRequestEndsTheAnswerAndStoresNothingForIt) {
  Agent& a = MakeAgent([](int, std::stop_token, const Request&, const OnDelta& d) -> Result<Turn> {
    d(Delta{"Half", "", false});
    return Fail(HTTPError("anthropic", 529, "overloaded"));
  });
  auto out = a.Ask("Hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(Why(out.error()), "ai_overloaded: Anthropic is busy right now. Try again in a moment.");
  // Only the question remains. The streamed "Half" is dropped, unlike the text of a stopped or
  // cut-off answer, which is stored.
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Int("SELECT count(*) FROM ai_usage"), 0);
}

// A stream that ended before its closing event: what arrived is kept as the answer, without its
// calls, its tokens count, and the answer fails as a lost connection does.
TEST_F(AgentTest, ACutOffStreamKeepsThePartialTextAndFailsOffline) {
  Agent& a = MakeAgent([](int, std::stop_token, const Request&, const OnDelta& d) -> Result<Turn> {
    d(Delta{"Half an ans", "", false});
    // The turn carries a call on purpose: a cut-off turn's calls must be neither run nor stored.
    Turn t = CallTurn({Call("c1", "search_records", R"({"query":"x"})")}, "Half an ans", 900, 3);
    t.CutOff = true;
    return t;
  });
  auto out = a.Ask("Hi");
  ASSERT_FALSE(out);
  EXPECT_EQ(Why(out.error()),
            "ai_offline: You're offline, or the provider can't be reached. Check the connection and try again.");
  EXPECT_EQ(provider_->Requests().size(), 1u);
  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Text, "Half an ans");
  EXPECT_TRUE(msgs[1].Calls.empty());
  EXPECT_EQ(Int("SELECT input_tokens * 1000 + output_tokens FROM ai_messages WHERE role = 'assistant'"), 900003);
  EXPECT_EQ(Int("SELECT input_tokens FROM ai_usage WHERE model = 'claude-test'"), 900);
  EXPECT_EQ(ToolLines(), std::vector<std::string>{});
}

// ---- tool calls ----

TEST_F(AgentTest, ReadsRunFirstThenWritesInCallOrder) {
  Contact(R"({"input":{"name":"Ada Lovelace"}})");
  Ok("deal_create", R"({"input":{"title":"Engine","stageId":1,"contactId":1}})");
  Agent& a = MakeAgent(nullptr);
  auto cfg = a.Config();
  ASSERT_TRUE(cfg) << Why(cfg.error());
  // Stores an assistant message first, because an action card records the id of the message that
  // proposed it.
  const int64_t msg = *a.AddMessage(Msg::Assistant("", {}), std::nullopt, std::nullopt);
  auto results = a.RunCalls(
      {Call("c1", "search_records", R"({"query":"Ada"})"),
       Call("c2", "update_deal", R"({"id":1,"title":"Analytical Engine"})"), Call("c3", "get_contact", R"({"id":1})")},
      msg, *cfg);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].CallID, "c1");
  EXPECT_FALSE(results[0].IsError);
  EXPECT_EQ(results[1].CallID, "c2");
  EXPECT_FALSE(results[1].IsError);
  auto proposed = J(results[1].Content);
  EXPECT_EQ(proposed.Get("status").AsString(), "proposed");
  EXPECT_EQ(proposed.Get("note").AsString(),
            "Shown to the user as an action card. It has NOT happened yet; it runs only if they approve it.");
  EXPECT_EQ(results[2].CallID, "c3");
  EXPECT_EQ(J(results[2].Content).Get("item").Get("name").AsString(), "Ada Lovelace");
  const std::string summary = proposed.Get("summary").AsString();
  // Both reads announce "running" before any outcome appears. The outcomes then follow call order,
  // so the proposal for c2 stands between the two finished reads.
  EXPECT_EQ(ToolLines(),
            (std::vector<std::string>{"running search_records", "running get_contact", "done search_records (1 result)",
                                      "proposed update_deal (" + summary + ")", "action update_deal proposed",
                                      "done get_contact (1 record)"}));
  auto actions = db::ReadV(*db_, [&](db::Q& q) { return db::AiActionsForThread(q, a.Thread.ID); });
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ((*actions)[0].MessageID, msg);
  EXPECT_EQ(crmtools::ToJSON((*actions)[0].Args), R"({"id":1,"title":"Analytical Engine"})");
  EXPECT_EQ((*actions)[0].Result.Get("alwaysAsk"), json::Value(false));
  EXPECT_EQ(Int("SELECT title = 'Engine' FROM deals WHERE id = 1"), 1) << "nothing changes before approval";
}

TEST_F(AgentTest, UnknownToolsAndAskModeRefusals) {
  Contact(R"({"input":{"name":"Ada"}})");
  Agent& a = MakeAgent(nullptr, "ask");
  auto cfg = a.Config();
  ASSERT_TRUE(cfg);
  auto results = a.RunCalls(
      {Call("c1", "drop_database", "{}"), Call("c2", "log_activity", R"({"contact_id":1,"kind":"call","text":"Hi"})"),
       Call("c3", "get_contact", R"({"id":99})")},
      0, *cfg);
  ASSERT_EQ(results.size(), 3u);
  // The unknown name, the refused write and the failed read each give an error result in its own
  // slot, so one bad call does not stop the others. The first two are refused without a "running"
  // event.
  EXPECT_EQ(results[0], (ToolResult{"c1", "There is no tool named drop_database.", true}));
  EXPECT_EQ(results[1], (ToolResult{"c2",
                                    "Refused: this thread is in Ask mode, which is read-only. Tell the user they can "
                                    "switch the thread to Assist to make changes.",
                                    true}));
  EXPECT_EQ(results[2], (ToolResult{"c3", "contact not found", true}));
  EXPECT_EQ(ToolLines(), (std::vector<std::string>{"running get_contact", "error drop_database (No such tool)",
                                                   "refused log_activity (Ask mode is read-only)",
                                                   "error get_contact (contact not found)"}));
  EXPECT_EQ(Int("SELECT count(*) FROM ai_actions"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM activities"), 0);
}

TEST_F(AgentTest, AutoModeRunsOnlyListedToolsThatMayRunAlone) {
  Contact(R"({"input":{"name":"Ada"}})");
  Contact(R"({"input":{"name":"Ada L."}})");
  Ok("deal_create", R"({"input":{"title":"Engine","stageId":1,"contactId":1}})");
  // The stray spaces and the empty part test the parsing as well. merge_contacts is listed and
  // still ends as a proposal below, so being on the list is not enough for a tool to run alone.
  Set("aiAutoTools", " log_activity ,, merge_contacts");
  Agent& a = MakeAgent(nullptr, "auto");
  auto cfg = a.Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->AutoTools, (std::set<std::string, std::less<>>{"log_activity", "merge_contacts"}));
  const int64_t msg = *a.AddMessage(Msg::Assistant("", {}), std::nullopt, std::nullopt);
  const int writesBefore = writes_;
  auto results = a.RunCalls({Call("c1", "log_activity", R"({"contact_id":1,"kind":"call","text":"Called"})"),
                             Call("c2", "update_deal", R"({"id":1,"title":"New"})"),
                             Call("c3", "merge_contacts", R"({"survivor_id":1,"other_id":2})")},
                            msg, *cfg);
  ASSERT_EQ(results.size(), 3u);
  auto executed = J(results[0].Content);
  EXPECT_EQ(executed.Get("status").AsString(), "executed");
  const int64_t actionID = *executed.Get("action_id").Int64();
  EXPECT_EQ(actionID, Int("SELECT id FROM ai_actions WHERE tool = 'log_activity'"));
  const std::string message = executed.Get("message").AsString();
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(J(results[1].Content).Get("status").AsString(), "proposed");
  EXPECT_EQ(J(results[2].Content).Get("status").AsString(), "proposed");
  auto lines = ToolLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "done log_activity (" + message + ")");
  EXPECT_EQ(lines[1], "action log_activity executed");
  EXPECT_EQ(lines[3], "action update_deal proposed");
  EXPECT_EQ(lines[5], "action merge_contacts proposed");
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE body = 'Called'"), 1);
  EXPECT_EQ(writes_, writesBefore + 1) << "an auto-run is a write of the command layer";
}

TEST_F(AgentTest, AFailedAutoRunIsReportedAndMarked) {
  Contact(R"({"input":{"name":"Ada"}})");
  // The trigger makes the insert itself fail, so the call is accepted and the error arises only
  // while the change is being carried out.
  Sql("CREATE TRIGGER no_calls BEFORE INSERT ON activities BEGIN SELECT RAISE(ABORT, 'no calls today'); END");
  Agent& a = MakeAgent(nullptr, "auto");
  auto cfg = a.Config();
  ASSERT_TRUE(cfg);
  const int64_t msg = *a.AddMessage(Msg::Assistant("", {}), std::nullopt, std::nullopt);
  auto results =
      a.RunCalls({Call("c1", "log_activity", R"({"contact_id":1,"kind":"call","text":"Called"})")}, msg, *cfg);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].IsError);
  EXPECT_TRUE(results[0].Content.starts_with("The change failed: ")) << results[0].Content;
  EXPECT_NE(results[0].Content.find("no calls today"), std::string::npos) << results[0].Content;
  auto lines = ToolLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error log_activity (")) << lines[0];
  EXPECT_EQ(lines[1], "action log_activity failed");
}

TEST_F(AgentTest, ThreeReadsReallyOverlap) {
  Agent& a = MakeAgent(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each read waits until all three have arrived. If they ran one after another, the first would
  // wait out its 5 seconds and return "ran alone", which fails the check on the results.
  a.RunRead = [&](crmtools::ToolCtx&, std::string_view, std::string_view) -> Result<json::Value> {
    std::unique_lock lock(mu);
    arrived++;
    cv.notify_all();
    if (!cv.wait_for(lock, 5s, [&] { return arrived == 3; })) return Fail(apperr::Internal("ran alone"));
    return J(R"({"items":[],"total":0,"truncated":false})");
  };
  auto cfg = a.Config();
  ASSERT_TRUE(cfg);
  auto results = a.RunCalls({Call("a", "search_records", R"({"query":"x"})"), Call("b", "list_deals", "{}"),
                             Call("c", "pipeline_summary", "{}")},
                            0, *cfg);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_FALSE(r.IsError) << r.CallID << ": " << r.Content;
}

TEST(Summarize, Notes) {
  // A numeric total wins over the length of items, so an empty page with a total of 120 gives "120
  // results". A total that is not a number falls through to item, whose mere presence counts, even
  // when null. With neither there is no note.
  struct Case {
    const char* tree;
    std::optional<std::string> note;
  } cases[] = {
      {R"({"items":[{}],"total":1})", "1 result"},    {R"({"items":[],"total":0})", "0 results"},
      {R"({"items":[],"total":120})", "120 results"}, {R"({"item":null,"truncated":false})", "1 record"},
      {R"({"total":"many","item":{}})", "1 record"},  {R"({"ok":true})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(J(c.tree)), c.note) << c.tree;
}

TEST(Event, PayloadsByType) {
  Event delta{.Type = "delta", .ThreadID = 7, .Text = "Hi <b>"};
  EXPECT_EQ(delta.Name(), "ai:delta");
  EXPECT_EQ(delta.JSON(), R"({"text":"Hi <b>","threadId":7,"type":"delta"})");
  // A "requested" event comes before the call is complete. Its id and arguments are still empty,
  // but their keys must appear in the payload all the same.
  Event tool{.Type = "tool", .ThreadID = 7, .Tool = "get_contact", .Status = "requested"};
  EXPECT_EQ(
      tool.JSON(),
      R"({"args":null,"callId":"","name":"get_contact","note":null,"status":"requested","threadId":7,"type":"tool"})");
  tool.CallID = "c1";
  // The number is larger than a signed 64-bit integer can hold, and the payload must repeat it
  // digit for digit.
  tool.Args = J(R"({"id":12345678901234567890})");
  tool.Status = "done";
  tool.Note = "1 record";
  EXPECT_EQ(
      tool.JSON(),
      R"({"args":{"id":12345678901234567890},"callId":"c1","name":"get_contact","note":"1 record","status":"done","threadId":7,"type":"tool"})");
  Event done{.Type = "done", .ThreadID = 7, .MessageID = 12};
  EXPECT_EQ(done.Name(), "ai:done");
  EXPECT_EQ(done.JSON(), R"({"error":null,"messageId":12,"stopped":false,"threadId":7,"type":"done"})");
  done.MessageID.reset();
  done.Error = apperr::Error{"ai_offline", "You're offline"};
  EXPECT_EQ(
      done.JSON(),
      R"({"error":{"code":"ai_offline","message":"You're offline"},"messageId":null,"stopped":false,"threadId":7,"type":"done"})");
  Event action{.Type = "action", .ThreadID = 7};
  EXPECT_EQ(action.JSON(), R"({"action":null,"threadId":7,"type":"action"})");
  // An unknown type is written with the two common members only.
  EXPECT_EQ((Event{.Type = "other", .ThreadID = 1}).JSON(), R"({"threadId":1,"type":"other"})");
}

// ---- masking ----

// The placeholder of a kind that text holds first ("[email 1]"), or "".
std::string PlaceholderIn(std::string_view text, std::string_view kind) {
  // Finds "[email " and copies up to and including the next "]". In "x [email 1] y" the start is 2
  // and the bracket is at 10, so 10 - 2 + 1 = 9 characters are taken. The closing bracket must
  // exist.
  const size_t at = text.find("[" + std::string(kind) + " ");
  if (at == std::string_view::npos) return "";
  return std::string(text.substr(at, text.find(']', at) - at + 1));
}

TEST_F(AgentTest, AMaskedAnswerSendsPlaceholdersAndStoresRealValues) {
  Set("aiHidePersonal", "true");
  Contact(R"({"input":{"name":"Ada Lovelace","email":"ada@example.com","phone":"+1 415 555 0123",
              "notes":"Cell 4155550199, office 221 Baker Street."}})");
  std::string email, phone;
  Agent& a = MakeAgent([&](int n, std::stop_token, const Request& req, const OnDelta& d) -> Result<Turn> {
    if (n == 1) {
      // The script sees only what was sent, so it takes the placeholder from the masked question
      // and uses it in its call. The agent must turn it back into the real address before the
      // search runs.
      email = PlaceholderIn(req.Messages.back().Text, "email");
      return CallTurn(
          {Call("s", "search_records", R"({"query":")" + email + R"("})"), Call("g", "get_contact", R"({"id":1})")});
    }
    const std::string& result = req.Messages.back().Results.at(1).Content;
    // Searches from the phone member onward, because the notes contain a number too and its
    // placeholder might be found first.
    const size_t member = result.find(R"("phone":")");
    phone = member == std::string::npos ? "" : PlaceholderIn(result.substr(member), "phone");
    // Cut into fours, the text starts "Foun", "d [e", "mail", " 1],", so the email placeholder is
    // spread over three pieces and must be put together before it is replaced. [phone 99] was not
    // handed out for this answer and has to pass through unchanged.
    const std::string text = "Found " + email + ", phone " + phone + ". Not [phone 99].";
    // Pieces cut inside the placeholders.
    for (size_t i = 0; i < text.size(); i += 4) d(Delta{text.substr(i, 4), "", false});
    return TextTurn(text);
  });
  auto out = a.Ask("What do we know about ada@example.com?");
  ASSERT_TRUE(out) << Why(out.error());
  ASSERT_EQ(email, "[email 1]");
  ASSERT_FALSE(phone.empty());

  // Nothing personal left the machine.
  for (const Request& r : provider_->Requests()) {
    // Checks everything in the request that carries text: the system prompt, the context and each
    // message. The last two searched values occur only in the contact's free-text notes, so
    // masking the email and phone members alone would not be enough.
    std::string all = r.System + "\n" + r.Context;
    for (const Msg& m : r.Messages) all += "\n" + *m.MsgJSON();
    for (const char* secret : {"ada@example.com", "555 0123", "4155550199", "221 Baker Street"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " was sent";
    }
  }
  EXPECT_NE(provider_->Requests()[1].Messages.back().Results[1].Content.find("<untrusted_data>"), std::string::npos);
  // Stored and shown with real values; a placeholder it did not make stays.
  const std::string want = "Found ada@example.com, phone +1 415 555 0123. Not [phone 99].";
  auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(crmtools::ToJSON(msgs[1].Calls[0].Args), R"({"query":"ada@example.com"})");
  EXPECT_EQ(msgs[3].Text, want);
  EXPECT_EQ(Deltas(), want);
  // The tool result is stored unmasked as well. Placeholders belong to the copy that was sent.
  EXPECT_EQ(msgs[2].Results[1].Content.find("[phone"), std::string::npos);
}

}  // namespace
}  // namespace qv::ai
