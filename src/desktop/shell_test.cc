// The desktop shell's own logic over a fake platform layer (no display, no bus).
#include "desktop/shell.h"

#include <gtest/gtest.h>

#include "shell/testing.h"

namespace qv::desktop {
namespace {

using shell::testing::Recorder;

// Calls that succeed become pipe-joined lines in the recorder. The fixture sends the shell's
// events to the same recorder, so one list shows the order across both. Tray views go to a vector
// of their own, which lets a test compare them as values.
class FakeLayer final : public Layer {
 public:
  explicit FakeLayer(Recorder& r) : r_(r) {}
  Status Notify(std::string_view title, std::string_view body) override {
    // The refusal comes before the recording, so a refused call leaves no line and a test can tell
    // it from one that went through.
    if (!notifyErr.empty()) return Fail(Err::Plain(notifyErr));
    r_.Add("notify|" + std::string(title) + "|" + std::string(body));
    return {};
  }
  Result<bool> NotificationsAvailable() override { return notifyErr.empty(); }
  Status GrabKeys(const std::string& keys, std::function<void()> fire) override {
    // A refused grab records nothing and leaves an earlier callback in place.
    if (!grabErr.empty()) return Fail(Err::Plain(grabErr));
    r_.Add("grab|" + keys);
    this->fire = std::move(fire);
    return {};
  }
  void UngrabKeys(const std::string& keys) override { r_.Add("ungrab|" + keys); }
  void ShowTray(const TrayView& v) override { tray.push_back(v); }
  void Quit() override { r_.Add("quit"); }

  // Empty means the call succeeds; other text makes it fail with that text as the error.
  std::string notifyErr, grabErr;
  std::function<void()> fire;
  std::vector<TrayView> tray;

 private:
  Recorder& r_;
};

class DesktopShellTest : public shell::testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Built on the base fixture's state and clock, so a test can move time by advancing clock_ and
    // change data through Sql.
    sh_ = std::make_shared<DesktopShell>(*state_, clock_);
    layer_ = std::make_shared<FakeLayer>(rec_);
    sh_->SetLayer(layer_);
    // The payload arrives as JSON text, which is why a plain string shows up with its quotes in
    // the expected lines.
    sh_->OnSent = [this](std::string_view e, std::string_view p) {
      rec_.Add("emit|" + std::string(e) + "|" + std::string(p));
    };
  }
  void TearDown() override {
    // The shell was built from the base fixture's state, so it is detached and let go before the
    // base takes that state down.
    sh_->Detach();
    sh_.reset();
    ShellTest::TearDown();
  }
  // An upsert, so a test may set the same key several times. Both texts are pasted into the
  // statement as they are and must hold no single quote.
  void SetSetting(const std::string& key, const std::string& value) {
    Sql("INSERT INTO settings (key, value) VALUES ('" + key + "', '" + value +
        "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }

  std::shared_ptr<DesktopShell> sh_;
  std::shared_ptr<FakeLayer> layer_;
};

TEST_F(DesktopShellTest, CaptureShortcutRegistersReplacesAndClears) {
  // The built-in default.
  ASSERT_TRUE(sh_->RegisterCaptureShortcut());
  // Spaces and case in the setting do not matter: this reaches the layer as <Control><Shift>K.
  SetSetting("quickCaptureShortcut", " control + shift +K ");
  ASSERT_TRUE(sh_->RegisterCaptureShortcut());
  // Empty: the previous one goes, nothing new, no error.
  SetSetting("quickCaptureShortcut", "  ");
  ASSERT_TRUE(sh_->RegisterCaptureShortcut());
  // Order matters here: the old keys are released before the new ones are grabbed, and the last
  // line is a release with no grab after it.
  EXPECT_EQ(rec_.Lines(), (std::vector<std::string>{"grab|<Control><Alt>space", "ungrab|<Control><Alt>space",
                                                    "grab|<Control><Shift>K", "ungrab|<Control><Shift>K"}));
}

TEST_F(DesktopShellTest, RefusedShortcutNamesTheSettingAndLeavesNoneRegistered) {
  // The layer gets <Control><Alt>Q, but the error quotes the setting as the user typed it, without
  // the outer spaces.
  SetSetting("quickCaptureShortcut", " Ctrl+Alt+Q ");
  layer_->grabErr = "the keys <Control><Alt>Q are taken or unknown";
  Status st = sh_->RegisterCaptureShortcut();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Could not register Ctrl+Alt+Q: the keys <Control><Alt>Q are taken or unknown");
  // Nothing was held, so the next registration has nothing to let go of.
  layer_->grabErr.clear();
  ASSERT_TRUE(sh_->RegisterCaptureShortcut());
  // An ungrab line ahead of this grab would mean the shell had remembered the refused keys as
  // held.
  EXPECT_EQ(rec_.Lines(), (std::vector<std::string>{"grab|<Control><Alt>Q"}));
}

TEST_F(DesktopShellTest, TrayShowsTheOverdueCountTitleAndBadge) {
  int64_t now = clock_.UnixNow();
  // Overdue by one, two and three hours: these three make up the count.
  for (int i = 0; i < 3; i++) Followup(now - 3600 * (i + 1), "call");
  Followup(now + 3600, "later");
  // Past its time as well, but done_at is set, so it must not raise the count to 4.
  Followup(now - 60, "done", std::nullopt, std::nullopt, "done_at = 1");
  SetSetting("menuBar", "true");
  SetSetting("dockBadge", "true");
  sh_->RefreshTray();
  // Hiding the tray changes just the first value of the view; the count and the badge are still
  // worked out.
  SetSetting("menuBar", "false");
  sh_->RefreshTray();
  SetSetting("dockBadge", "false");
  sh_->RefreshTray();
  // With nothing overdue the badge is absent, not 0, even though dockBadge is switched on again.
  Sql("UPDATE followups SET done_at = 1");
  SetSetting("dockBadge", "true");
  sh_->RefreshTray();
  EXPECT_EQ(layer_->tray, (std::vector<TrayView>{{true, "3", "Quorvane: 3 overdue", 3},
                                                 {false, "3", "Quorvane: 3 overdue", 3},
                                                 {false, "3", "Quorvane: 3 overdue", std::nullopt},
                                                 {false, "", "Quorvane", std::nullopt}}));
}

TEST_F(DesktopShellTest, TrayReadFailureIsLoggedAndChangesNothing) {
  // With the table renamed the count cannot be read. The layer must then get no view at all, so
  // whatever the tray showed before stays.
  Sql("ALTER TABLE followups RENAME TO followups_gone");
  sh_->RefreshTray();
  EXPECT_TRUE(layer_->tray.empty());
  EXPECT_NE(Log().find("tray refresh failed"), std::string::npos) << Log();
}

TEST_F(DesktopShellTest, NotificationsPostOrLogTheirFailure) {
  sh_->Notify("Follow-up due", "Send the proposal · Ada");
  layer_->notifyErr = "org.freedesktop.Notifications was not provided by any .service files";
  sh_->Notify("2 follow-ups due", "x");
  // Only the first notification is here; the second shows up in the log instead.
  EXPECT_EQ(rec_.Lines(), (std::vector<std::string>{"notify|Follow-up due|Send the proposal · Ada"}));
  EXPECT_NE(Log().find("msg=\"notification failed\""), std::string::npos) << Log();
}

TEST_F(DesktopShellTest, NotificationClickLeadsToTheReminderOnce) {
  // The page counts as listening from here on, so a click navigates at once and is not held back.
  sh_->FrameReady();
  auto sched = std::make_shared<shell::Scheduler>();
  // Deliveries go through this notifier and not the fake layer. It shares the recorder, so the
  // check at the end picks out the navigate lines.
  shell::testing::RecordingNotifier quiet(rec_);
  // Nothing delivered yet, no scheduler yet: a click does nothing.
  sh_->NotificationClicked();
  sh_->SetScheduler(sched);
  sh_->NotificationClicked();

  int64_t fu = Followup(clock_.UnixNow() - 10, "call");
  shell::ReminderPlan one{"one", fu, {}, "Follow-up due", "call"};
  ASSERT_TRUE(sched->Deliver(quiet, *db_, one, clock_.UnixNow()));
  // 100 seconds is still inside the two-minute limit, so the first click below navigates. It also
  // uses the reminder up, and the second click finds nothing.
  clock_.Advance(std::chrono::seconds(100));
  sh_->NotificationClicked();
  sh_->NotificationClicked();

  // A summary covers several follow-ups, so it leads to the plain list with no focus on one of
  // them.
  shell::ReminderPlan summary{"summary", 0, {fu}, "2 follow-ups due", "call and 1 more"};
  ASSERT_TRUE(sched->Deliver(quiet, *db_, summary, clock_.UnixNow()));
  sh_->OpenRecentReminder();
  // Too late: more than two minutes.
  ASSERT_TRUE(sched->Deliver(quiet, *db_, summary, clock_.UnixNow()));
  // One second past the limit of 120, so this fresh delivery no longer leads anywhere.
  clock_.Advance(std::chrono::seconds(121));
  sh_->OpenRecentReminder();

  std::vector<std::string> nav;
  for (const auto& l : rec_.Lines())
    if (l.starts_with("emit|navigate")) nav.push_back(l);
  // Six attempts were made in all, and just two of them may navigate.
  EXPECT_EQ(nav, (std::vector<std::string>{"emit|navigate|\"/followups?focus=" + std::to_string(fu) + "\"",
                                           "emit|navigate|\"/followups\""}));
}

TEST_F(DesktopShellTest, AReminderClickedBeforeThePageListensWaitsForIt) {
  auto sched = std::make_shared<shell::Scheduler>();
  shell::testing::RecordingNotifier quiet(rec_);
  sh_->SetScheduler(sched);
  int64_t fu = Followup(clock_.UnixNow() - 10, "call");
  ASSERT_TRUE(
      sched->Deliver(quiet, *db_, shell::ReminderPlan{"one", fu, {}, "Follow-up due", "call"}, clock_.UnixNow()));
  auto navs = [&] {
    std::vector<std::string> nav;
    for (const auto& l : rec_.Lines())
      if (l.starts_with("emit|navigate")) nav.push_back(l);
    return nav;
  };
  // The frame has not reported ready, so the target is kept for later and nothing is sent yet.
  sh_->NotificationClicked();
  EXPECT_TRUE(navs().empty());
  sh_->FrameReady();
  const std::vector<std::string> once{"emit|navigate|\"/followups?focus=" + std::to_string(fu) + "\""};
  EXPECT_EQ(navs(), once);
  // Taken once: a later start of the frame sends nothing.
  sh_->FrameReady();
  EXPECT_EQ(navs(), once);
}

TEST_F(DesktopShellTest, MenuChoicesAndDropsReachThePages) {
  sh_->OnMenu("go.pipeline");
  sh_->OnMenu("quick-capture");  // toggles the capture window only (there is none here)
  sh_->FilesDropped({"/home/u/a.pdf", "/home/u/b c.png"}, "deal-files");
  sh_->FilesDropped({"/home/u/a.pdf"}, "");
  // The quick-capture choice leaves no line, and a drop outside a target still sends targetId, as
  // an empty string.
  EXPECT_EQ(rec_.Lines(),
            (std::vector<std::string>{
                "emit|menu|\"go.pipeline\"",
                R"(emit|files:dropped|{"paths":["/home/u/a.pdf","/home/u/b c.png"],"targetId":"deal-files"})",
                R"(emit|files:dropped|{"paths":["/home/u/a.pdf"],"targetId":""})"}));
}

}  // namespace
}  // namespace qv::desktop
