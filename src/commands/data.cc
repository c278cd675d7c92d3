// Data commands: the start-up snapshot, generated sample data, backups and where the data lives.
#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"
#include "db/seed.h"
#include "log/log.h"

namespace qv::commands {

namespace {

struct DevSeedArg {
  int64_t n = 0;
};
void JsonFields(json::Binder& b, DevSeedArg& a) { b.Name("commands.devSeedArg").Field("n", a.n); }

struct NameArg {
  std::string name;
};
void JsonFields(json::Binder& b, NameArg& a) { b.Name("commands.nameArg").Field("name", a.name); }

struct DataPaths {
  std::string database;
  std::string backups;
};
void JsonWrite(json::Writer& w, const DataPaths& p) {
  w.BeginObject().Member("database", p.database).Member("backups", p.backups).EndObject();
}

}  // namespace

void StartDailyBackup(State& s) {
  StartTask(s, [&s] {
    auto r = backup::Daily(*s.DB);
    if (!r) log::Warn("daily backup failed", {{"err", r.error()}});
    else if (*r) log::Info("daily backup written", {{"file", **r}});
  });
}

void RegisterData() {
  // The snapshot is JSON text already; it goes out unchanged.
  Register("get_bootstrap_data", Bind0([](Ctx& c) -> Result<RawJSON> { return RawJSON{QV_TRY(TakeBootstrap(c.S))}; }));
  Register("dev_seed", Bind<DevSeedArg>([](Ctx& c, DevSeedArg& a) -> Result<int64_t> {
    return WriteS(c.S, [&](db::Q& q) { return db::SeedSeedFull(q, a.n); });
  }));
  // The backup commands open their own scopes on the writer; none of them runs OnWrite.
  Register("backup_now", Bind0([](Ctx& c) { return backup::BackupNow(*c.S.DB); }));
  Register("backup_list", Bind0([](Ctx& c) { return backup::List(c.S.DB->Path()); }));
  Register("backup_restore", Bind<NameArg>([](Ctx& c, NameArg& a) -> Status {
    QV_TRY(backup::Restore(*c.S.DB, a.name));
    log::Info("restored a backup; restarting");
    if (std::shared_ptr<Shell> shell = c.S.Shell) shell->Relaunch();
    return {};
  }));
  Register("data_paths", Bind0([](Ctx& c) -> Result<DataPaths> {
    return DataPaths{c.S.DB->Path(), backup::Dir(c.S.DB->Path())};
  }));
}

}  // namespace qv::commands
