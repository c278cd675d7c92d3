// Data commands: the start-up snapshot, generated sample data, the contact import, the CSV
// export, backups and where the data lives.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"
#include "csvio/export.h"
#include "csvio/import.h"
#include "csvio/reader.h"
#include "db/seed.h"
#include "log/log.h"

namespace qv::commands {

namespace {

struct DevSeedArg {
  int64_t n = 0;
};
void JsonFields(json::Binder& b, DevSeedArg& a) { b.Name("commands.devSeedArg").Field("n", a.n); }

// ids has two distinct empty cases: left out, the export is not limited to chosen rows; given as
// [], it selects none and only the header is written.
struct ExportArg {
  csvio::Entity entity = csvio::Entity::Contacts;
  std::string path;
  std::optional<std::vector<int64_t>> ids;
};
void JsonFields(json::Binder& b, ExportArg& a) {
  b.Name("commands.exportArg").Field("entity", a.entity).Field("path", a.path).Field("ids", a.ids);
}

struct PathArg {
  std::string path;
};
void JsonFields(json::Binder& b, PathArg& a) { b.Name("commands.pathArg").Field("path", a.path); }

// A policy missing from the arguments stays Unset and is handed on as such, so the import itself
// deals with that case.
struct ImportRunArg {
  std::string path;
  csvio::Mapping mapping;
  csvio::DuplicatePolicy policy = csvio::DuplicatePolicy::Unset;
};
void JsonFields(json::Binder& b, ImportRunArg& a) {
  b.Name("commands.importRunArg").Field("path", a.path).Field("mapping", a.mapping).Field("policy", a.policy);
}

// Reads the file twice, first to count the rows and then to import them, with the rows pulled one
// at a time inside a single write scope. A failure at any step returns early, before the log line
// and the rescan.
Result<csvio::ImportResult> ImportRun(Ctx& c, ImportRunArg& a) {
  const auto start = std::chrono::steady_clock::now();
  // Counted before the writer is taken, so file errors answer without holding it; the import
  // then reads the same open file again.
  auto table = QV_TRY(csvio::TableReader::Open(a.path));
  const int64_t total = QV_TRY(table->Count());
  auto progress = [&](int64_t done, int64_t all) {
    json::Writer w;
    w.BeginObject().Member("done", done).Member("total", all).EndObject();
    // Get hands back a shared reference, so a shell swapped during a long import stays alive until
    // this Emit is done. Without a shell the progress is dropped and the import goes on.
    if (auto shell = c.S.Shell.Get()) shell->Emit("import:progress", w.str());
  };
  // Borrows table, which therefore has to live until WriteS returns.
  auto next = [&](std::vector<std::string>& row) { return table->Next(row); };
  csvio::ImportResult r =
      QV_TRY(WriteS(c.S, [&](db::Q& q) { return csvio::Import(q, next, total, a.policy, progress, a.mapping); }));
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  log::Info("import", {{"created", r.Created},
                       {"updated", r.Updated},
                       {"skipped", r.Skipped},
                       {"took", fmt::format("{:.3f}ms", took.count())}});
  // Started only after the write has succeeded, so the duplicate scan sees the imported contacts.
  Rescan(c.S);
  return r;
}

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

// The task keeps a reference to the State, so the State must not end before the task has finished.
void StartDailyBackup(State& s) {
  StartTask(s, [&s] {
    // Two layers: the outer one is an error, the inner one is empty when no backup was written
    // this time. That last case is not logged.
    auto r = backup::Daily(*s.DB);
    if (!r)
      log::Warn("daily backup failed", {{"err", r.error()}});
    else if (*r)
      log::Info("daily backup written", {{"file", **r}});
  });
}

// Must run once per process, because Register throws on a name it already has.
void RegisterData() {
  // The snapshot is JSON text already; it goes out unchanged.
  Register("get_bootstrap_data", Bind0([](Ctx& c) -> Result<RawJSON> { return RawJSON{QV_TRY(TakeBootstrap(c.S))}; }));
  Register("dev_seed", Bind<DevSeedArg>([](Ctx& c, DevSeedArg& a) -> Result<int64_t> {
             // Seeding runs in one write scope, so it is kept or undone as a whole and the write
             // hook runs only on success.
             return WriteS(c.S, [&](db::Q& q) { return db::SeedSeedFull(q, a.n); });
           }));
  Register("import_csv_preview", Bind<PathArg>([](Ctx&, PathArg& a) { return csvio::ImportPreview(a.path); }));
  Register("import_csv_run", Bind<ImportRunArg>(ImportRun));
  Register("export_csv", Bind<ExportArg>([](Ctx& c, ExportArg& a) -> Result<int64_t> {
             // Export goes through the read path, so it runs no write hook. The answer is the
             // number of rows exported.
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return csvio::ExportFile(q, a.entity, a.ids, a.path); });
           }));
  // The backup commands open their own scopes on the writer; none of them runs OnWrite.
  Register("backup_now", Bind0([](Ctx& c) { return backup::BackupNow(*c.S.DB); }));
  Register("backup_list", Bind0([](Ctx& c) { return backup::List(c.S.DB->Path()); }));
  Register("backup_restore", Bind<NameArg>([](Ctx& c, NameArg& a) -> Status {
             // A failed restore returns here, so a wrong name never leads to a relaunch.
             QV_TRY(backup::Restore(*c.S.DB, a.name));
             log::Info("restored a backup; restarting");
             // Held in a local shared pointer for the length of the call. With no shell the
             // restore still succeeds, just without a relaunch.
             if (std::shared_ptr<Shell> shell = c.S.Shell) shell->Relaunch();
             return {};
           }));
  Register("data_paths", Bind0([](Ctx& c) -> Result<DataPaths> {
             // Both are worked out from the database path and the folder need not exist yet: a
             // crm.db gives a "backups" folder beside it.
             return DataPaths{c.S.DB->Path(), backup::Dir(c.S.DB->Path())};
           }));
}

}  // namespace qv::commands
