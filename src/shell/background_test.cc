#include "shell/background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "commands/background.h"
#include "shell/testing.h"

namespace qv::shell {
namespace {

using testing::RecordingShell;
using testing::ShellTest;
using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class BackgroundTest : public ShellTest {
 protected:
  // Whether a wait of length d has begun, waiting for it up to limit.
  bool AwaitAsked(Millis d, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto asked = clock_.Asked();
      if (std::find(asked.begin(), asked.end(), d) != asked.end()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(BackgroundTest, EveryWaitsForTheEndOfEachRun) {
  FakeClock clock;
  const auto t0 = clock.Now();
  std::vector<std::chrono::system_clock::time_point> starts;
  std::stop_source stop;
  std::thread job([&] {
    Every(stop.get_token(), clock, seconds(20), hours(1), [&] {
      starts.push_back(clock.Now());
      clock.Advance(minutes(10));  // a run that takes ten minutes
    });
  });
  for (size_t n = 1; n <= 3; n++) {
    ASSERT_TRUE(clock.AwaitWaits(n));
    if (n < 3) clock.AdvanceToNext();
  }
  EXPECT_EQ(clock.Asked(), (std::vector<Millis>{seconds(20), hours(1), hours(1)}));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0] - t0, seconds(20));
  EXPECT_EQ(starts[1] - starts[0], minutes(70));
  stop.request_stop();
  job.join();
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(BackgroundTest, EveryFinishesARunUnderWayOnCancellation) {
  std::stop_source stop;
  std::promise<void> running, release;
  std::atomic<int> runs{0}, finished{0};
  std::thread job([&] {
    Every(stop.get_token(), Real(), Millis(0), hours(1), [&] {
      if (runs++ == 0) {
        running.set_value();
        release.get_future().wait();
      }
      finished++;
    });
  });
  running.get_future().wait();
  stop.request_stop();
  release.set_value();
  job.join();  // returns without waiting the hour
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(BackgroundTest, TimeRulesRun) {
  auto shell = std::make_shared<RecordingShell>(rec_);
  state_->Shell = shell;
  state_->OnWrite = [this] { rec_.Add("OnWrite"); };
  state_->OnFollowupsChanged = [this] { rec_.Add("OnFollowupsChanged"); };

  TimeRulesRun(*state_, [](db::Q&) -> Result<int64_t> { return 0; });
  EXPECT_TRUE(rec_.Lines().empty());
  EXPECT_EQ(Log(), "");

  TimeRulesRun(*state_, [](db::Q& q) -> Result<int64_t> {
    QV_TRY(q.Exec("INSERT INTO tags (name) VALUES ('fired')"));
    return 3;
  });
  EXPECT_EQ(rec_.Lines(), (std::vector<std::string>{"OnWrite", "OnFollowupsChanged", "emit|rules:fired|3"}));
  EXPECT_NE(Log().find("level=INFO msg=\"time rules fired\" times=3"), std::string::npos) << Log();
  EXPECT_EQ(Int("SELECT count(*) FROM tags WHERE name = 'fired'"), 1);

  // A failure rolls the pass back and only logs.
  TimeRulesRun(*state_, [](db::Q& q) -> Result<int64_t> {
    QV_TRY(q.Exec("INSERT INTO tags (name) VALUES ('half')"));
    return Fail(Err::Plain("rule broke"));
  });
  EXPECT_EQ(rec_.Lines().size(), 3u);
  EXPECT_NE(Log().find("level=WARN msg=\"time rules failed\" err=\"rule broke\""), std::string::npos) << Log();
  EXPECT_EQ(Int("SELECT count(*) FROM tags WHERE name = 'half'"), 0);

  QuoteExpiryRun(*state_, [](db::Q&) -> Result<int64_t> { return 0; });
  EXPECT_EQ(Log().find("quotes expired"), std::string::npos);
  QuoteExpiryRun(*state_, [](db::Q&) -> Result<int64_t> { return 2; });
  EXPECT_NE(Log().find("level=INFO msg=\"quotes expired\" count=2"), std::string::npos) << Log();
  QuoteExpiryRun(*state_, [](db::Q&) -> Result<int64_t> { return Fail(Err::Plain("no quotes table")); });
  EXPECT_NE(Log().find("level=WARN msg=\"quote expiry failed\" err=\"no quotes table\""), std::string::npos) << Log();
}

TEST_F(BackgroundTest, StartBackgroundInstallsHooksAndStartsTheJobsOnce) {
  auto shell = std::make_shared<RecordingShell>(rec_);
  state_->Shell = shell;
  std::atomic<int> rules{0}, expiries{0};
  BackgroundOptions opts;
  opts.clock = &clock_;
  opts.timeRules = [&](db::Q&) -> Result<int64_t> {
    rules++;
    return 0;
  };
  opts.quoteExpiry = [&](db::Q&) -> Result<int64_t> {
    expiries++;
    return 0;
  };
  std::atomic<int> briefings{0};
  opts.briefing = [&](std::stop_token, Clock& clock) {
    EXPECT_EQ(&clock, &clock_);
    briefings++;
  };
  const int64_t now = clock_.UnixNow();
  Followup(now - 100, "Overdue at start");

  std::stop_source ctx;
  auto sched = StartBackground(ctx.get_token(), *state_, shell, opts);
  ASSERT_TRUE(sched);
  EXPECT_EQ(shell->Sched(), sched);
  EXPECT_EQ(StartBackground(ctx.get_token(), *state_, shell, opts), sched);  // once per State
  EXPECT_EQ(briefings.load(), 1);

  // The scheduler's first pass, then the tray; the scheduler, the time rules and the planner's
  // statistics are waiting, the start-up jobs wait for the first snapshot.
  ASSERT_TRUE(rec_.Await("tray"));
  EXPECT_EQ(rec_.Count("notify|1 follow-up due while you were away|Overdue at start"), 1u);
  ASSERT_TRUE(clock_.AwaitWaits(3));
  EXPECT_EQ(expiries.load(), 0);
  // Served: then the settling wait, then the quote expiry runs at once and waits 6 h.
  Ok("get_bootstrap_data");
  ASSERT_TRUE(AwaitAsked(kStartupSettle));
  clock_.Advance(kStartupSettle);
  ASSERT_TRUE(AwaitAsked(hours(6)));
  EXPECT_EQ(expiries.load(), 1);
  EXPECT_EQ(rules.load(), 0);
  auto asked = clock_.Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Millis(seconds(20))), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Millis(hours(6))), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Millis(minutes(10))), 1);

  // Ten follow-up changes while the scheduler sleeps: an early pass (one more at most when the
  // burst outlasts the start of that pass), never one per change.
  for (int i = 0; i < 10; i++) state_->OnFollowupsChanged();
  ASSERT_TRUE(rec_.Await("tray", 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(rec_.Count("tray"), 3u);

  // A committed write recounts the pinned views.
  Ok("contact_create", R"({"input":{"name":"Written after start"}})");
  ASSERT_TRUE(rec_.Await("emit|views:counts|" + Ok("view_counts")));

  // 20 s after start the time rules run; jobs end with the process context.
  clock_.Advance(seconds(20) - kStartupSettle);
  for (int i = 0; i < 2000 && rules.load() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rules.load(), 1);
  ctx.request_stop();
  clock_.Advance(hours(7));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rules.load(), 1);
  EXPECT_EQ(expiries.load(), 1);
}

TEST_F(BackgroundTest, AWriteAfterPrewarmIsInTheFirstSnapshot) {
  std::stop_source ctx;
  StartBackground(ctx.get_token(), *state_, nullptr);
  Ok("contact_create", R"({"input":{"name":"Late Writer"}})");
  EXPECT_NE(Ok("get_bootstrap_data").find("Late Writer"), std::string::npos);
}

// Notifications that take a moment: the reminders' first pass marks its follow-ups after them.
class SlowNotifyShell final : public commands::NoShell {
 public:
  void Notify(std::string_view, std::string_view) override { std::this_thread::sleep_for(200ms); }
};

TEST_F(BackgroundTest, RemindersDueAtStartAreMarkedBeforeTheStartupSnapshotIsRead) {
  state_->Shell = std::make_shared<SlowNotifyShell>();
  BackgroundOptions opts;
  opts.clock = &clock_;
  Followup(clock_.UnixNow() - 100, "Due at start");
  std::stop_source ctx;
  StartBackground(ctx.get_token(), *state_, nullptr, opts);
  for (int i = 0; i < 2000 && Announced() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Announced(), 1);
  // The prepared snapshot holds the marks: the first call does not read everything again.
  Ok("get_bootstrap_data");
  EXPECT_EQ(commands::SnapshotsMade(*state_), 1);
  ctx.request_stop();
}

TEST_F(BackgroundTest, StartupJobsWaitForTheFirstSnapshot) {
  auto shell = std::make_shared<RecordingShell>(rec_);
  state_->Shell = shell;
  BackgroundOptions opts;
  opts.clock = &clock_;
  opts.startupWait = hours(1);
  std::stop_source ctx;
  StartBackground(ctx.get_token(), *state_, shell, opts);
  ASSERT_TRUE(rec_.Await("tray"));
  ASSERT_TRUE(clock_.AwaitWaits(1));  // the scheduler
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(AwaitAsked(kStartupSettle, 0ms));
  // Nothing of the rescan, the backup or the rescoring before the interface has its snapshot.
  EXPECT_EQ(rec_.Count("emit|duplicates:changed|{\"contacts\":0,\"companies\":0}"), 0u);
  EXPECT_EQ(Log().find("daily backup"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("scores recomputed"), std::string::npos) << Log();

  // A write before the first snapshot goes through at once; the snapshot shows it.
  Ok("contact_create", R"({"input":{"name":"Early Writer","email":"early@example.com"}})");
  EXPECT_NE(Ok("get_bootstrap_data").find("Early Writer"), std::string::npos);
  ASSERT_TRUE(AwaitAsked(kStartupSettle));
  EXPECT_EQ(rec_.Count("emit|duplicates:changed|{\"contacts\":0,\"companies\":0}"), 0u);
  clock_.Advance(kStartupSettle);
  ASSERT_TRUE(rec_.Await("emit|duplicates:changed|{\"contacts\":0,\"companies\":0}"));
  for (int i = 0; i < 4000 && Log().find("scores recomputed") == std::string::npos; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(Log().find("scores recomputed"), std::string::npos) << Log();
  ctx.request_stop();
}

TEST_F(BackgroundTest, StartupJobsRunWithoutASnapshotAfterTheirWait) {
  auto shell = std::make_shared<RecordingShell>(rec_);
  state_->Shell = shell;
  BackgroundOptions opts;
  opts.clock = &clock_;
  opts.startupWait = Millis(0);
  std::stop_source ctx;
  StartBackground(ctx.get_token(), *state_, shell, opts);
  ASSERT_TRUE(AwaitAsked(kStartupSettle));
  clock_.Advance(kStartupSettle);
  ASSERT_TRUE(rec_.Await("emit|duplicates:changed|{\"contacts\":0,\"companies\":0}"));
  ctx.request_stop();
}

}  // namespace
}  // namespace qv::shell
