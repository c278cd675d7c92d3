// Settings, the tray refresh and the global capture shortcut. Settings are single-statement
// writes on the writer without a transaction; they trigger no OnWrite.
#include <string>

#include "apperr/error.h"
#include "commands/core.h"
#include "commands/families.h"
#include "db/settings.h"

namespace qv::commands {

namespace {

struct SetArg {
  std::string key;
  std::string value;
};
void JsonFields(json::Binder& b, SetArg& a) {
  b.Name("commands.settingsSetArg").Field("key", a.key).Field("value", a.value);
}

struct ShortcutArg {
  std::string accelerator;
};
void JsonFields(json::Binder& b, ShortcutArg& a) {
  b.Name("commands.captureShortcutArg").Field("accelerator", a.accelerator);
}

constexpr std::string_view kShortcutKey = "quickCaptureShortcut";

Status Store(State& s, std::string_view key, std::string_view value) {
  return s.DB->Write([&](db::Conn& q) { return db::SettingsSet(q, key, value); });
}

Status SetCaptureShortcut(Ctx& c, ShortcutArg& a) {
  if (Status st = db::CheckAccelerator(a.accelerator); !st) return Fail(apperr::Validation("%s", st.error().Text()));
  std::string old = QV_TRY(db::ReadV(*c.S.DB, [](db::Q& q) { return db::SettingsGet(q, kShortcutKey); }));
  QV_TRY(Store(c.S, kShortcutKey, a.accelerator));
  Status reg = c.S.Shell->RegisterCaptureShortcut();
  if (reg) return {};
  // The system refused the new shortcut: bring the old one back, if it can still be had.
  QV_TRY(Store(c.S, kShortcutKey, old));
  (void)c.S.Shell->RegisterCaptureShortcut();
  return Fail(apperr::Validation("%s", reg.error().Text()));
}

}  // namespace

void RegisterSettings() {
  Register("settings_get",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::SettingsGetAll(q); }); }));
  Register("settings_set", Bind<SetArg>([](Ctx& c, SetArg& a) -> Status {
             std::string value = QV_TRY(db::SettingsCheck(a.key, a.value));
             return Store(c.S, a.key, value);
           }));
  Register("apply_prefs", Bind0([](Ctx& c) -> Status {
             c.S.Shell->RefreshTray();
             return {};
           }));
  Register("set_capture_shortcut", Bind<ShortcutArg>(SetCaptureShortcut));
  Register("capture_hide", Bind0([](Ctx& c) -> Status {
             c.S.Shell->HideCapture();
             return {};
           }));
}

}  // namespace qv::commands
