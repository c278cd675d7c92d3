// Update and relaunch commands: looking for a newer version, installing it, restarting; the
// background check.
#include "commands/updater.h"

#include <memory>
#include <mutex>
#include <optional>

#include "backup/backup.h"

#include "commands/families.h"
#include "db/settings.h"
#include "json/writer.h"
#include "updater/install.h"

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

// One install at a time: a second call waits for the first.
std::mutex& InstallLock() {
  static std::mutex mu;
  return mu;
}

Status InstallUpdate(State& s) {
  std::lock_guard g(InstallLock());
  updater::Config cfg = updater::Configured();
  auto found = QV_TRY(updater::Check(cfg));
  if (!found) return {};
  // The backup comes first and stays, whatever the install does; nothing in the database
  // changes, so no write hook runs.
  QV_TRY(s.DB->Write([&](db::Conn& c) -> Status {
    QV_TRY(backup::Snapshot(c, s.DB->Path(), "pre-update-" + found->version));
    return {};
  }));
  return updater::Install(cfg, found);
}

}  // namespace

namespace {
// The update loop as a service of the State: stopping it ends the loop and waits for it.
class UpdaterService : public Service {
 public:
  std::unique_ptr<updater::Loop> loop;
  void Stop() override { loop.reset(); }
};
}  // namespace

void StartUpdater(State& s, std::chrono::milliseconds period) {
  s.services.Get<UpdaterService>(StopStage::Jobs, [&s, period] {
    // The shell in place now receives the announcements.
    std::shared_ptr<Shell> shell = s.Shell;
    auto emit = [shell](std::string_view event, std::string_view payload) {
      if (shell) shell->Emit(event, payload);
    };
    auto gate = [&s] {
      auto v = db::ReadV(*s.DB, [](db::Q& q) { return db::SettingsGet(q, "autoUpdate"); });
      return !(v && *v == "false");
    };
    auto svc = std::make_shared<UpdaterService>();
    svc->loop = std::make_unique<updater::Loop>(updater::Configured(), emit, gate, period);
    return svc;
  });
}

void RegisterUpdater() {
  Register("update_check", Bind0([](Ctx& c) { return CheckAndAnnounce(c.S); }));
  Register("update_install", Bind0([](Ctx& c) { return InstallUpdate(c.S); }));
  Register("app_relaunch", Bind0([](Ctx& c) -> Status {
             if (std::shared_ptr<Shell> shell = c.S.Shell) shell->Relaunch();
             return {};
           }));
}

}  // namespace qv::commands
