/*
 * Drives the update and relaunch commands against a loopback HTTP feed and a shell that records
 * what it is told. A test sets the feed's body with Serve, runs a command or starts the background
 * loop, then looks at the recorded events, the feed's request count or the backups folder. The
 * feed's handler and the loop's announcements run outside the test's own thread, so the fixture
 * and the recorder each pair a mutex with a condition variable, and a test waits on these rather
 * than guessing at timing.
 */
#include "commands/updater.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commands/cmdtest.h"
#include "updater/testing.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Events of the state's shell, kept in order.
class Recorder : public NoShell {
 public:
  // The callback captures this, so the recorder must outlive each emit; the shared_ptr held by the
  // State and by the loop's emit function sees to that.
  Recorder() {
    OnEmit = [this](std::string_view e, std::string_view p) {
      std::lock_guard g(mu);
      events.push_back(std::string(e) + " " + std::string(p));
      cv.notify_all();
    };
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. One entry is the event name, a space and the JSON payload.
  std::vector<std::string> events;
};

// A loopback feed that the development build's environment points the updater at.
class UpdaterCommandTest : public CommandTest {
 protected:
  void SetUp() override {
#ifndef QV_DEV_BUILD
    // GTEST_SKIP returns from SetUp, so the feed is not started and the test body does not run.
    GTEST_SKIP() << "the feed address comes from the environment in development builds only";
#endif
    // A fatal failure inside the base SetUp only leaves that function; the macro makes this one
    // stop too, before state_ is used below.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    feed_.srv().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      requests_++;
      res.set_content(body_, "application/json");
      cv_.notify_all();
    });
    // The route is registered before the start, so the first request already finds it.
    feed_.Start();
    ::setenv("QUORVANE_UPDATE_URL", feed_.URL("/updates/latest.json").c_str(), 1);
    ::setenv("QUORVANE_UPDATER_PUBKEY", "a2V5", 1);
    shell_ = std::make_shared<Recorder>();
    state_->Shell = shell_;
  }
  void TearDown() override {
    CommandTest::TearDown();  // ends the loop before the feed goes
    ::unsetenv("QUORVANE_UPDATE_URL");
    ::unsetenv("QUORVANE_UPDATER_PUBKEY");
  }
  void Serve(std::string body) {
    std::lock_guard g(mu_);
    body_ = std::move(body);
  }
  int Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  // False after ten seconds without reaching n. The count runs from the start of the fixture, so a
  // caller passes an earlier count plus the requests it expects.
  bool WaitRequests(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return requests_ >= n; });
  }

  updater::testing::Server feed_;
  std::shared_ptr<Recorder> shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, like body_: the feed's handler reads and changes them while the test runs.
  int requests_ = 0;
  std::string body_;
};

TEST_F(UpdaterCommandTest, CheckAnnouncesOnlyANewerVersion) {
  Serve(R"({"version":"1.0.0","url":"u","signature":"s"})");
  EXPECT_EQ(Ok("update_check", "anything, ignored"), "null");
  EXPECT_TRUE(shell_->events.empty());

  // The leading "v" of the feed's version is dropped, and url and signature appear neither in the
  // result nor in the event, which both come from the same Info.
  Serve(R"({"version":"v1.1.0","notes":"Faster","url":"u","signature":"s"})");
  EXPECT_EQ(Ok("update_check"), R"({"version":"1.1.0","notes":"Faster"})");
  EXPECT_EQ(shell_->events, std::vector<std::string>{R"(update:available {"version":"1.1.0","notes":"Faster"})"});

  ::unsetenv("QUORVANE_UPDATE_URL");
  // The command reads the configuration anew on each call, so removing the variable takes effect
  // at the next check.
  apperr::Error e = Fails("update_check");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Updates are not configured in this build");
}

TEST_F(UpdaterCommandTest, BackgroundCheckFollowsTheAutoUpdateSetting) {
  Serve(R"({"version":"1.1.0","url":"u","signature":"s"})");
  struct Case {
    std::optional<std::string> setting;
    bool checks;
  };
  // Only the exact text "false" turns the check off. A missing row, another spelling, another word
  // and an empty value leave it on.
  for (const Case& k :
       {Case{"false", false}, Case{std::nullopt, true}, Case{"False", true}, Case{"no", true}, Case{"", true}}) {
    SCOPED_TRACE(k.setting.value_or("(default)"));
    Sql("DELETE FROM settings WHERE key = 'autoUpdate'");
    if (k.setting) Sql("INSERT INTO settings (key, value) VALUES ('autoUpdate', '" + *k.setting + "')");
    // The counter is not reset between cases, so each one compares with its own starting point.
    int before = Requests();
    {
      // Each case needs a State of its own, because a second StartUpdater on the same one does
      // nothing. Leaving the block destroys the State and ends its loop.
      auto state = NewState(*db_);
      state->Shell = shell_;
      StartUpdater(*state, 10ms);
      if (k.checks) {
        // The check at start reaches the feed and announces what it found.
        ASSERT_TRUE(WaitRequests(before + 1));
        // The request is counted before the loop has parsed the answer, so the event needs a
        // second wait.
        std::unique_lock lk(shell_->mu);
        ASSERT_TRUE(shell_->cv.wait_for(lk, 10s, [&] { return !shell_->events.empty(); }));
        EXPECT_EQ(shell_->events.back(), R"(update:available {"version":"1.1.0","notes":null})");
        shell_->events.clear();
      } else {
        std::this_thread::sleep_for(100ms);  // several turns, all skipped
      }
    }
    if (!k.checks) {
      // Compared after the State is gone, so a late check can no longer raise the count.
      EXPECT_EQ(Requests(), before);
    }
  }
}

TEST_F(UpdaterCommandTest, InstallBacksUpFirstAndKeepsTheBackupWhenTheInstallFails) {
  auto backups = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form a missing backups folder gives an empty list instead of an
    // exception.
    for (auto& e : std::filesystem::directory_iterator(dir_ / "backups", ec)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  };
  Serve(R"({"version":"1.0.0","url":"u","signature":"s"})");
  // Without a newer version InstallUpdate returns before the snapshot, so no backup may appear.
  EXPECT_EQ(Ok("update_install"), "null");
  EXPECT_TRUE(backups().empty());

  // The install fails after the backup was taken: run from the build tree, the program's folder
  // is not found (checked before anything is downloaded).
  Serve(R"({"version":"1.1.0","url":")" + feed_.URL("/missing") + R"(","signature":"s"})");
  apperr::Error e = Fails("update_install");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Updates can only be installed into the Quorvane app");
  auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].ends_with("-pre-update-1.1.0.db")) << made[0];
  EXPECT_EQ(writes_, 0);
}

// Counts relaunch requests.
class RelaunchCounter : public NoShell {
 public:
  void Relaunch() override { n++; }
  int n = 0;
};

TEST_F(UpdaterCommandTest, RelaunchAsksTheShell) {
  auto shell = std::make_shared<RelaunchCounter>();
  state_->Shell = shell;
  EXPECT_EQ(Ok("app_relaunch", "ignored"), "null");
  EXPECT_EQ(shell->n, 1);
  // Without a shell the command has nothing to ask and still succeeds.
  state_->Shell = nullptr;
  EXPECT_EQ(Ok("app_relaunch"), "null");
}

}  // namespace
}  // namespace qv::commands
