/*
 * Runs the settings commands through the CommandTest harness with a scripted shell in place of the
 * desktop, and tests the accelerator rule directly. The fixture points the shell's `stored`
 * callback back at settings_get, so each registration records the value that was in the database
 * at that moment. This makes the order of store, register and restore visible to the assertions.
 */
#include <deque>
#include <string>
#include <vector>

#include "commands/cmdtest.h"
#include "db/settings.h"

namespace qv::commands {
namespace {

// Records what the commands ask of the desktop; registration answers from a script.
class TestShell : public NoShell {
 public:
  Status RegisterCaptureShortcut() override {
    // Read at the time of the call, so a registration made before the new value was stored would
    // record the old one.
    registered.push_back(stored ? stored() : "");
    if (answers.empty()) return {};
    // Moved out first, because pop_front destroys the element.
    Status st = std::move(answers.front());
    answers.pop_front();
    return st;
  }
  void RefreshTray() override { trays++; }
  void HideCapture() override { hides++; }

  std::function<std::string()> stored;  // the setting at the time of each registration
  std::deque<Status> answers;           // empty: success
  std::vector<std::string> registered;
  int trays = 0, hides = 0;
};

class SettingsCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    shell_ = std::make_shared<TestShell>();
    // The callback captures the fixture, so it may only run while the fixture is alive.
    shell_->stored = [this] { return Shortcut(); };
    state_->Shell = shell_;
  }
  // Goes through settings_get, so it gives the default as long as no row is stored.
  std::string Shortcut() { return OkV("settings_get").Get("quickCaptureShortcut").AsString(); }
  // Only builds the argument JSON; nothing is set until the caller passes it to
  // set_capture_shortcut.
  std::string SetShortcut(std::string_view accel) {
    json::Writer w;
    w.BeginObject().Member("accelerator", accel).EndObject();
    return w.Take();
  }
  std::shared_ptr<TestShell> shell_;
};

TEST_F(SettingsCmdTest, GetOverlaysStoredRowsOnTheDefaults) {
  auto all = OkV("settings_get");
  EXPECT_EQ(all.Members().size(), db::SettingsDefaults().size());
  for (const auto& d : db::SettingsDefaults()) EXPECT_EQ(all.Get(d.key).AsString(), d.value) << d.key;

  EXPECT_EQ(Ok("settings_set", R"({"key":"theme","value":"dark"})"), "null");
  EXPECT_EQ(Ok("settings_set", R"({"key":"myOwnKey","value":" kept as sent "})"), "null");
  all = OkV("settings_get");
  EXPECT_EQ(all.Get("theme").AsString(), "dark");
  EXPECT_EQ(all.Get("myOwnKey").AsString(), " kept as sent ");
  // Two rows were stored but the count grows by one: theme overrides a default, while myOwnKey is
  // a key without one.
  EXPECT_EQ(all.Members().size(), db::SettingsDefaults().size() + 1);
  // Stays 0 although rows were written, because settings are stored directly on the connection and
  // not through WriteS.
  EXPECT_EQ(writes_, 0);
}

// The cases share one database and run in order, so a refused value must leave what the case
// before it stored: "euro" has to leave GBP from " gbp ".
TEST_F(SettingsCmdTest, SetChecksTheValuesOthersRelyOn) {
  struct Case {
    std::string_view key, value;
    std::string_view stored;  // empty: refused with message
    std::string_view message = "";
  } cases[] = {
      {"currency", "eur", "EUR"},
      {"currency", " gbp ", "GBP"},
      {"currency", "euro", "", "EURO is not a 3-letter currency code"},
      {"currency", "", "", " is not a 3-letter currency code"},
      {"defaultTaxBp", "2000", "2000"},
      {"defaultTaxBp", "10000", "10000"},
      {"defaultTaxBp", "", ""},
      {"defaultTaxBp", "10001", "", "Tax is 0% to 100%"},
      {"defaultTaxBp", "-1", "", "Tax is 0% to 100%"},
      {"defaultTaxBp", "20%", "", "Tax is 0% to 100%"},
      {"defaultTaxBp", "99999999999999999999", "", "Tax is 0% to 100%"},
      {"businessLogo", "logo.svg", "logo.svg"},
      {"businessLogo", "crm.db", "", "Choose a PNG, JPEG or SVG image"},
      {"businessLogo", "../logo.png", "", "Choose a PNG, JPEG or SVG image"},
      {"quickCaptureShortcut", "Cmd+K", "",
       "Use Ctrl or Alt in the shortcut, so it doesn't take over Super shortcuts in other apps"},
      {"autoUpdate", "False", "False"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.BeginObject().Member("key", c.key).Member("value", c.value).EndObject();
    std::string args = w.Take();
    // The message picks the branch, not `stored`. The empty defaultTaxBp has both fields empty and
    // is expected to be accepted and stored as an empty string.
    if (c.message.empty()) {
      EXPECT_EQ(Ok("settings_set", args), "null") << args;
      EXPECT_EQ(OkV("settings_get").Get(c.key).AsString(), c.stored) << args;
    } else {
      auto before = OkV("settings_get").Get(c.key).AsString();
      auto e = Fails("settings_set", args);
      EXPECT_EQ(e.Code, "validation") << args;
      EXPECT_EQ(e.Message, c.message) << args;
      EXPECT_EQ(OkV("settings_get").Get(c.key).AsString(), before) << args;
    }
  }
}

// The last part is the key and the parts before it are modifiers, in any case and with spaces
// around them. In "K+Ctrl" the key is Ctrl and K is no Ctrl or Alt, so the second message applies.
// CmdOrCtrl does not count as Ctrl either. An empty or blank text is accepted.
TEST(CheckAccelerator, Rule) {
  const std::string needsKey = "A shortcut needs a key and at least one modifier";
  const std::string needsCtrl =
      "Use Ctrl or Alt in the shortcut, so it doesn't take over Super shortcuts in other apps";
  struct Case {
    std::string_view accel;
    std::string want;  // empty: accepted
  } cases[] = {
      {"Control+Alt+Space", ""},
      {"ctrl+k", ""},
      {" Option + Shift + N ", ""},
      {"", ""},
      {"   ", ""},
      {"Shift+ALT+1", ""},
      {"Space", needsKey},
      {"Control+", needsKey},
      {"Control+ ", needsKey},
      {"+", needsKey},
      {"Cmd+Shift+K", needsCtrl},
      {"CmdOrCtrl+K", needsCtrl},
      {"K+Ctrl", needsCtrl},
      {"Controls+K", needsCtrl},
  };
  for (const auto& c : cases) {
    Status st = db::CheckAccelerator(c.accel);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << "'" << c.accel << "'";
  }
}

TEST_F(SettingsCmdTest, CaptureShortcutStoredAsSentAndRegistered) {
  for (std::string_view accel : {" Control + Alt + K ", "", "Option+Shift+N"}) {
    EXPECT_EQ(Ok("set_capture_shortcut", SetShortcut(accel)), "null");
    EXPECT_EQ(Shortcut(), accel);
  }
  // Each entry is already the new value, which shows that the store comes before the registration.
  // The empty shortcut is registered as well.
  EXPECT_EQ(shell_->registered, (std::vector<std::string>{" Control + Alt + K ", "", "Option+Shift+N"}));

  for (std::string_view accel : {"Space", "Control+", "Cmd+Shift+K", "CmdOrCtrl+K"}) {
    auto e = Fails("set_capture_shortcut", SetShortcut(accel));
    EXPECT_EQ(e.Code, "validation") << accel;
    EXPECT_EQ(Shortcut(), "Option+Shift+N") << accel;
  }
  // Still three: the four refused shortcuts fail the check before anything is stored or the shell
  // is asked.
  EXPECT_EQ(shell_->registered.size(), 3u);
  EXPECT_EQ(writes_, 0);
}

// The first answer refuses the new shortcut, the second refuses the old one. The result of the
// second attempt is dropped, so the caller sees the first error.
TEST_F(SettingsCmdTest, RefusedRegistrationPutsTheOldShortcutBack) {
  shell_->answers.push_back(Fail(Err::Plain("Could not register Control+Alt+K: taken by another program")));
  shell_->answers.push_back(Fail(Err::Plain("the retry fails too")));
  auto e = Fails("set_capture_shortcut", SetShortcut("Control+Alt+K"));
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Could not register Control+Alt+K: taken by another program");
  // Asked with the new value, then again with the default put back.
  EXPECT_EQ(shell_->registered, (std::vector<std::string>{"Control+Alt+K", "Control+Alt+Space"}));
  EXPECT_EQ(Shortcut(), "Control+Alt+Space");
}

TEST_F(SettingsCmdTest, ShellRequests) {
  EXPECT_EQ(Ok("apply_prefs"), "null");
  EXPECT_EQ(Ok("capture_hide", "{}"), "null");
  EXPECT_EQ(shell_->trays, 1);
  EXPECT_EQ(shell_->hides, 1);
  // Without the desktop window nothing happens.
  state_->Shell = std::make_shared<NoShell>();
  EXPECT_EQ(Ok("apply_prefs"), "null");
  EXPECT_EQ(Ok("capture_hide"), "null");
}

}  // namespace
}  // namespace qv::commands
