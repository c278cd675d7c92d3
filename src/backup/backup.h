#pragma once
// Copies of the database and its attachment files in a "backups" folder beside the database:
// the daily backup, backups on demand, labelled safety copies (before a migration, a restore or
// an update), listing, pruning and restoring a backup over the live database.
//
// Every backup file is a VACUUM INTO copy; the attachment files live once in a shared mirror
// folder (backups/attachments) that all backups refer to by hash. The file work of Snapshot,
// Prune and Restore is serialised by one process-wide lock, always taken after the writer
// connection when both are held.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

struct sqlite3_backup;

namespace qv::backup {

// The backups folder: "backups" beside the database file.
std::string Dir(std::string_view dbPath);
// The attachment mirror: "attachments" inside the backups folder.
std::string FilesDir(std::string_view dbPath);

struct BackupInfo {
  std::string Name;
  std::string Path;
  uint64_t Size = 0;
  int64_t CreatedAt = 0;  // the file's modification time

  bool operator==(const BackupInfo&) const = default;
};
inline void JsonWrite(json::Writer& w, const BackupInfo& b) {
  w.BeginObject()
      .Member("name", b.Name)
      .Member("path", b.Path)
      .Member("size", b.Size)
      .Member("createdAt", b.CreatedAt)
      .EndObject();
}

// Plain backups keep this many, and so do labelled ones.
inline constexpr size_t kKeep = 14;

// Writes "crm-YYYYMMDD-HHMMSS[-label].db" (UTC) from q, which must be outside any transaction
// (the writer inside DB::Write), and mirrors the attachment files. Answers the new file's path.
// The copy is written under a temporary name, checked and renamed; the files are private
// (0600 in 0700 folders).
Result<std::string> Snapshot(db::Q& q, const std::string& dbPath, std::string_view label = {});
// The backup files, newest first; empty when the folder does not exist.
Result<std::vector<BackupInfo>> List(const std::string& dbPath);
// Keeps the 14 newest plain and the 14 newest labelled backups and drops mirror files that no
// remaining backup nor the live database names. Answers the number of backup files removed.
Result<int64_t> Prune(const std::string& dbPath);
// A plain snapshot, lastBackupAt moved to now, then a prune (whose failure is only logged).
Result<std::string> BackupNow(db::DB& d);
// Removes what an interrupted backup left (run once per start), then BackupNow when the last
// plain backup is at least a day old; none otherwise.
Result<std::optional<std::string>> Daily(db::DB& d);
// How a restore copies pages: copyStep stands in for sqlite3_backup_step (empty: SQLite's own);
// tests make a step fail part way.
struct RestoreOptions {
  std::function<int(sqlite3_backup*, int pages)> copyStep;
};

// Replaces the live database's content with the named backup (after checking it and taking a
// "before-restore" snapshot) and brings back the attachment files the backup names from the
// mirror. The caller relaunches the program afterwards.
Status Restore(db::DB& d, std::string_view name, const RestoreOptions& opts = {});

// A labelled Snapshot of the file before pending migrations: start-up hands it to DB::Open
// (OpenOptions::preMigrate).
db::PreMigrateHookFn PreMigrateSnapshot();

}  // namespace qv::backup
