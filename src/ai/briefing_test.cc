#include "ai/briefing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/runtime.h"
#include "db/settings.h"
#include "db/testing.h"
#include "shell/testing.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using db::testing::J;
using shell::testing::RecordingShell;

// A model that answers at once, or, while held, only once let go (or stopped).
class Model final : public LlmProvider {
 public:
  ProviderKind Kind() const override { return ProviderKind::Anthropic; }
  Result<std::vector<std::string>> Models(std::stop_token, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<Turn> Send(std::stop_token stop, std::string_view, const Request& req, const OnDelta&) override {
    std::unique_lock lock(mu);
    requests.push_back(req);
    std::stop_callback wake(stop, [this] {
      { std::lock_guard l(mu); }
      cv.notify_all();
    });
    cv.wait(lock, [&] { return !held || stop.stop_requested(); });
    if (stop.stop_requested()) return Fail(apperr::Internal("stopped"));
    Turn t;
    t.Text = "Two follow-ups are overdue.";
    t.Usage = {10, 2};
    return t;
  }
  void Hold(bool h) {
    {
      std::lock_guard lock(mu);
      held = h;
    }
    cv.notify_all();
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::vector<Request> requests;
};

// Local time in a zone with daylight saving time, whatever the machine's.
class BriefingTest : public shell::testing::ShellTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    ShellTest::SetUp();
    RegisterCommandsOnce();
    model_ = std::make_shared<Model>();
    SetProviderFactory([m = model_](std::string_view) { return m; });
    keys_ = std::make_shared<MemoryKeys>();
    RuntimeOf(*state_)->SetKeys(keys_);
    state_->Shell = std::make_shared<RecordingShell>(rec_);
  }
  void TearDown() override {
    model_->Hold(false);
    ShellTest::TearDown();  // running answers end before the database goes
    SetProviderFactory(nullptr);
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Tx([&](db::Q& q) { return db::SettingsSet(q, key, value); }));
  }
  std::string Get(std::string_view key) {
    auto v = db::ReadV(*db_, [&](db::Q& q) { return db::SettingsGet(q, key); });
    EXPECT_TRUE(v);
    return v ? *v : "";
  }
  void Connect() { ASSERT_TRUE(keys_->Set(ProviderKind::Anthropic, "sk-ant-0123456789abcdefghij")); }
  // Unix time of a local wall-clock text.
  int64_t At(const std::string& local) {
    auto v = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<int64_t>(q, "SELECT unixepoch(?1, 'utc')", local); });
    EXPECT_TRUE(v);
    return v ? *v : 0;
  }
  // The recorded lines that start with prefix, once n of them are there.
  std::vector<std::string> Await(const std::string& prefix, size_t n) {
    std::vector<std::string> found;
    for (int i = 0; i < 2000; i++) {
      found.clear();
      for (const std::string& l : rec_.Lines()) {
        if (l.starts_with(prefix)) found.push_back(l);
      }
      if (found.size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(found.size(), n) << prefix;
    return found;
  }
  int64_t Threads() { return Int("SELECT count(*) FROM ai_threads"); }

  std::optional<std::string> oldTz_;
  std::shared_ptr<Model> model_;
  std::shared_ptr<MemoryKeys> keys_;
};

TEST_F(BriefingTest, DueOncePerLocalDateFromTheChosenTime) {
  Connect();
  Set("aiBriefingEnabled", "true");
  // The assistant itself is off: never due.
  BriefingTick(*state_, At("2026-03-07 08:30:00"));
  BriefingTick(*state_, At("2026-03-07 23:59:00"));
  EXPECT_EQ(Threads(), 0);
  EXPECT_EQ(Get("aiBriefingLast"), "");

  Set("aiEnabled", "true");
  BriefingTick(*state_, At("2026-03-07 08:29:59"));
  EXPECT_EQ(Threads(), 0);
  // The first briefing ever: due as soon as the default time has come.
  BriefingTick(*state_, At("2026-03-07 08:30:00"));
  EXPECT_EQ(Threads(), 1);
  EXPECT_EQ(Get("aiBriefingLast"), "2026-03-07");
  const int64_t id = Int("SELECT max(id) FROM ai_threads");
  EXPECT_EQ(Await("emit|ai:done|", 1).size(), 1u);
  EXPECT_EQ(rec_.Count("notify|Your briefing is ready|Open the assistant to read today's briefing."), 1u);
  EXPECT_EQ(rec_.Count("emit|ai:briefing|" + std::to_string(id)), 1u);

  // Not again that local date, even once the time moves later.
  Set("aiBriefingTime", "09:00");
  BriefingTick(*state_, At("2026-03-07 09:30:00"));
  BriefingTick(*state_, At("2026-03-07 23:59:00"));
  EXPECT_EQ(Threads(), 1);
  // The next local date before and from the new time (the night of the clock change between).
  BriefingTick(*state_, At("2026-03-08 08:59:00"));
  EXPECT_EQ(Threads(), 1);
  BriefingTick(*state_, At("2026-03-08 09:00:00"));
  EXPECT_EQ(Threads(), 2);
  EXPECT_EQ(Get("aiBriefingLast"), "2026-03-08");
  Await("emit|ai:done|", 2);

  // Switched off again: nothing on the following day.
  Set("aiBriefingEnabled", "false");
  BriefingTick(*state_, At("2026-03-09 12:00:00"));
  EXPECT_EQ(Threads(), 2);
}

TEST_F(BriefingTest, AFailedBriefingWaitsForTheNextDay) {
  Set("aiBriefingEnabled", "true");
  Set("aiEnabled", "true");
  BriefingTick(*state_, At("2026-03-07 08:30:00"));
  EXPECT_EQ(Get("aiBriefingLast"), "2026-03-07");
  EXPECT_NE(Log().find("level=WARN msg=\"briefing: ai_not_set_up\""), std::string::npos) << Log();
  EXPECT_TRUE(rec_.Lines().empty()) << "no notification, no event";

  // A key later that day changes nothing until the next local date.
  Connect();
  BriefingTick(*state_, At("2026-03-07 10:00:00"));
  EXPECT_EQ(Threads(), 0);
  BriefingTick(*state_, At("2026-03-08 08:30:00"));
  EXPECT_EQ(Threads(), 1);
  Await("emit|ai:done|", 1);
  const std::string log = Log();
  EXPECT_EQ(log.find("briefing: "), log.rfind("briefing: ")) << "one failure logged: " << log;
}

TEST_F(BriefingTest, TheBriefingThreadAsksInAskModeUnderItsDate) {
  Connect();
  Set("aiEnabled", "true");
  Set("aiMode", "auto");
  PinNow(At("2026-03-07 23:30:00"));
  json::Value t = OkV("ai_briefing_run");
  PinNow(std::nullopt);
  EXPECT_EQ(t.Get("title").AsString(), "Briefing 2026-03-07");
  EXPECT_EQ(t.Get("mode").AsString(), "ask");
  const std::string id = std::to_string(*t.Get("id").Int64());
  Await("emit|ai:done|", 1);

  json::Value detail = OkV("ai_thread_get", R"({"id":)" + id + "}");
  EXPECT_EQ(detail.Get("thread").Get("title").AsString(), "Briefing 2026-03-07") << "the question does not retitle it";
  EXPECT_EQ(detail.Get("messages").Items()[0].Get("text").AsString(),
            "Give me my briefing for today: overdue follow-ups and today's follow-ups, deals that look stale or "
            "stuck, and anything that needs a reply or a decision. Keep it short, grouped, and cite every record.");
  const std::vector<Request> requests = model_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const crmtools::ToolSpec& spec : requests[0].Tools) {
    EXPECT_EQ(spec.Risk, crmtools::Risk::Read) << spec.Name;
  }
}

TEST_F(BriefingTest, ByHandWhateverTheScheduleSays) {
  Set("aiEnabled", "true");
  EXPECT_EQ(Fails("ai_briefing_run").Code, "ai_not_set_up");
  EXPECT_EQ(Threads(), 0);

  Connect();
  Set("aiBriefingEnabled", "false");
  Set("aiBriefingTime", "23:59");
  Set("aiBriefingLast", "2001-01-01");
  model_->Hold(true);
  json::Value t = OkV("ai_briefing_run");
  const int64_t id = *t.Get("id").Int64();
  // Returned while the answer still runs.
  EXPECT_EQ(crmtools::ToJSON(OkV("ai_status").Get("running")), "[" + std::to_string(id) + "]");
  EXPECT_TRUE(t.Get("title").AsString().starts_with("Briefing "));
  model_->Hold(false);
  Await("emit|ai:done|", 1);
  // A second one the same day is a thread of its own.
  OkV("ai_briefing_run");
  Await("emit|ai:done|", 2);
  EXPECT_EQ(Threads(), 2);
  EXPECT_EQ(Get("aiBriefingLast"), "2001-01-01");
  for (const std::string& l : rec_.Lines()) {
    EXPECT_FALSE(l.starts_with("notify|") || l.starts_with("emit|ai:briefing")) << l;
  }
}

TEST_F(BriefingTest, TheLoopTicksEveryMinuteFromStart) {
  Connect();
  Set("aiEnabled", "true");
  Set("aiBriefingEnabled", "true");
  // Started at 15:00 with no briefing yet that day: the first tick, a minute later, writes it.
  shell::FakeClock clock(std::chrono::system_clock::from_time_t(At("2026-03-07 15:00:00")));
  std::stop_source ctx;
  StartBriefingLoop(*state_, {.ctx = ctx.get_token(), .clock = &clock});
  StartBriefingLoop(*state_, {.ctx = ctx.get_token(), .clock = &clock});  // once per State
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(Threads(), 0);
  clock.AdvanceToNext();
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_EQ(clock.Asked(), (std::vector<shell::Millis>{60s, 60s}));
  EXPECT_EQ(Threads(), 1);
  EXPECT_EQ(Get("aiBriefingLast"), "2026-03-07");
  Await("emit|ai:briefing|", 1);
  // Ended by the process context.
  ctx.request_stop();
  clock.Advance(24h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.Asked().size(), 2u);
  EXPECT_EQ(Threads(), 1);
}

}  // namespace
}  // namespace qv::ai
