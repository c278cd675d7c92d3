// Backups of the 100k data set with 28 backups present (14 plain, 14 labelled, hard links to
// one real copy so the disk holds it once) and 10k attachment files already mirrored.
//
// BM_BackupNow (snapshot, setting, prune) and its parts BM_Snapshot and BM_Prune beside
// BM_FloorVacuumInto, a bare VACUUM INTO on raw SQLite. BM_Restore (checks, before-restore
// snapshot, online copy, files) beside BM_FloorRestore: one sqlite3_backup_step(-1) and an
// integrity check of the backup.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/backup.h"
#include "db/attachments.h"
#include "db/db.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;
namespace fs = std::filesystem;

// The smoke run (QV_BENCH_SMOKE) only checks that every step works: a small data set.
const bool kSmoke = std::getenv("QV_BENCH_SMOKE") != nullptr;
const int64_t kContacts = kSmoke ? 2'000 : 100'000;
const int kFiles = kSmoke ? 1'000 : 10'000;
constexpr const char* kBase = "crm-20200101-000000.db";

struct Setup {
  db::DB* db = nullptr;
  std::string path;
  fs::path backups;
  std::vector<std::string> present;  // the 28 names that stand for earlier backups
};

// Hard links to the base copy under the 28 names, recreated where a prune removed them.
void FillBackups(const Setup& s) {
  for (const auto& n : s.present) {
    fs::path p = s.backups / n;
    if (!fs::exists(p)) fs::create_hard_link(s.backups / kBase, p);
  }
}

// Removes every backup that is not one of the prepared ones.
void DropNew(const Setup& s) {
  for (auto& e : fs::directory_iterator(s.backups)) {
    std::string n = e.path().filename().string();
    if (e.is_regular_file() && n != kBase && std::find(s.present.begin(), s.present.end(), n) == s.present.end()) {
      fs::remove(e.path());
    }
  }
}

Setup& Get() {
  static Setup s = [] {
    Setup s;
    auto& ds = bench::DatasetGet(kContacts);
    s.db = ds.db.get();
    s.path = s.db->Path();
    s.backups = backup::Dir(s.path);
    fs::remove_all(s.backups);
    std::string store = db::AttachmentsStoreDir(s.path);
    fs::remove_all(store);
    // 10k small files with their rows, on the first contacts.
    Must(s.db->Tx([&](db::Q& q) -> Status {
      for (int i = 0; i < kFiles; i++) {
        auto f = QV_TRY(db::AttachmentsStore(store, fmt::format("attachment {} body", i)));
        QV_TRY(
            q.Exec("INSERT INTO attachments (entity, record_id, name, hash, size_bytes, added_at) "
                   "VALUES ('contact', ?1, 'f.txt', ?2, ?3, 0)",
                   i % 1000 + 1, f.Hash, f.SizeBytes));
      }
      return {};
    }),
         "attachments");
    // The base copy, which also fills the mirror.
    Must(s.db->Write([&](db::Conn& c) -> Status {
      std::string p = QV_TRY(backup::Snapshot(c, s.path));
      fs::rename(p, s.backups / kBase);
      return {};
    }),
         "base backup");
    for (int i = 0; i < 13; i++) s.present.push_back(fmt::format("crm-201901{:02}-000000.db", i + 1));
    for (int i = 0; i < 14; i++)
      s.present.push_back(fmt::format("crm-201902{:02}-000000-pre-update-1.{}.0.db", i + 1, i));
    FillBackups(s);
    return s;
  }();
  return s;
}

void BM_BackupNow(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) {
    st.PauseTiming();
    DropNew(s);
    FillBackups(s);
    st.ResumeTiming();
    auto r = backup::BackupNow(*s.db);
    if (!r) Must(Fail(r.error()), "backup");
  }
  // After the timed loop: the backups as the next benchmark expects them.
  DropNew(s);
  FillBackups(s);
}
BENCHMARK(BM_BackupNow)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) {
    Must(s.db->Write([&](db::Conn& c) -> Status {
      QV_TRY(backup::Snapshot(c, s.path));
      return {};
    }),
         "snapshot");
    st.PauseTiming();
    DropNew(s);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Snapshot)->Iterations(3)->Unit(benchmark::kMillisecond);

// A prune that removes one plain backup and reads the remaining 28 and the live database.
void BM_Prune(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) {
    st.PauseTiming();
    FillBackups(s);
    fs::create_hard_link(s.backups / kBase, s.backups / "crm-20180101-000000.db");
    st.ResumeTiming();
    auto r = backup::Prune(s.path);
    if (!r) Must(Fail(r.error()), "prune");
  }
}
BENCHMARK(BM_Prune)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FloorVacuumInto(benchmark::State& st) {
  Setup& s = Get();
  std::string out = (s.backups / "floor.db").string();
  bench::RawDB raw(s.path, SQLITE_OPEN_READWRITE, "PRAGMA busy_timeout = 5000");
  sqlite3_stmt* vac = raw.Prepare("VACUUM INTO ?1");
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove(out);
    st.ResumeTiming();
    sqlite3_bind_text(vac, 1, out.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(vac) != SQLITE_DONE) Must(Fail(Err::Plain(sqlite3_errmsg(raw.db))), "vacuum");
    sqlite3_reset(vac);
  }
  sqlite3_finalize(vac);
  fs::remove(out);
}
BENCHMARK(BM_FloorVacuumInto)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& st) {
  Setup& s = Get();
  for (auto _ : st) {
    Must(backup::Restore(*s.db, kBase), "restore");
    st.PauseTiming();
    DropNew(s);  // the before-restore copies
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Restore)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FloorRestore(benchmark::State& st) {
  Setup& s = Get();
  std::string src = (s.backups / kBase).string();
  bench::RawDB dst(s.path, SQLITE_OPEN_READWRITE, "PRAGMA busy_timeout = 5000");
  for (auto _ : st) {
    bench::RawDB from(src, SQLITE_OPEN_READONLY, "");
    sqlite3_stmt* check = from.Prepare("PRAGMA integrity_check");
    if (sqlite3_step(check) != SQLITE_ROW) Must(Fail(Err::Plain("integrity_check")), "check");
    sqlite3_finalize(check);
    sqlite3_backup* bk = sqlite3_backup_init(dst.db, "main", from.db, "main");
    int rc = sqlite3_backup_step(bk, -1);
    sqlite3_backup_finish(bk);
    if (rc != SQLITE_DONE) Must(Fail(Err::Plain(sqlite3_errstr(rc))), "copy");
  }
}
BENCHMARK(BM_FloorRestore)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
