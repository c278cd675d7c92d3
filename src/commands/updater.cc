// Update commands: looking for a newer version; the background check.
#include "commands/updater.h"

#include <memory>
#include <optional>

#include "commands/families.h"
#include "db/settings.h"
#include "json/writer.h"

namespace qv::commands {

namespace {

void Emit(State& s, std::string_view event, std::string_view payload) {
  if (std::shared_ptr<Shell> shell = s.Shell) shell->Emit(event, payload);
}

Result<std::optional<updater::Info>> CheckAndAnnounce(State& s) {
  auto found = QV_TRY(updater::Check(updater::Configured()));
  if (found) Emit(s, "update:available", json::Encode(*found));
  return found;
}

}  // namespace

void StartUpdater(State& s, std::chrono::milliseconds period) {
  Extra<updater::Loop>(s, "updater", [&s, period] {
    // The shell in place now receives the announcements.
    std::shared_ptr<Shell> shell = s.Shell;
    auto emit = [shell](std::string_view event, std::string_view payload) {
      if (shell) shell->Emit(event, payload);
    };
    auto gate = [&s] {
      auto v = db::ReadV(*s.DB, [](db::Q& q) { return db::SettingsGet(q, "autoUpdate"); });
      return !(v && *v == "false");
    };
    return std::make_shared<updater::Loop>(updater::Configured(), emit, gate, period);
  });
}

void RegisterUpdater() {
  Register("update_check", Bind0([](Ctx& c) { return CheckAndAnnounce(c.S); }));
}

}  // namespace qv::commands
