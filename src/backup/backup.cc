#include "backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "apperr/error.h"
#include "db/attachments.h"
#include "db/fsutil.h"
#include "db/settings.h"
#include "log/log.h"
#include "sqlite3.h"

namespace qv::backup {

namespace {

namespace fs = std::filesystem;
using db::Fd;
using db::MkdirAll;
using db::PathErr;
using db::SyncDir;

constexpr int64_t kDay = 86400;
constexpr int kPagesPerStep = 1024;
constexpr size_t kCopyChunk = 256 * 1024;
// Temporary names of copies under way; never 64 characters, so never taken for a hash.
constexpr std::string_view kMirrorTemp = ".copy-";
// The attachment store's own temporary prefix, which its purge cleans up.
constexpr std::string_view kStoreTemp = ".incoming-";
// A backup being written; renamed to its "crm-…" name only once it is checked, so a crash or
// a full disk never leaves a partial file among the backups.
constexpr std::string_view kPartial = ".partial-";

// Serialises the file work of snapshots, prunes and restores. Recursive: a restore holds it
// across its own before-restore snapshot.
std::recursive_mutex& FilesLock() {
  static std::recursive_mutex mu;
  return mu;
}

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

bool IsHashName(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string RandomSuffix() {
  unsigned char b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Uniqueness only matters among our own temporaries, which run under the files lock.
      std::memcpy(b, &got, sizeof got);
      break;
    }
    got += size_t(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The names in a folder; a folder that cannot be opened answers its error.
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(PathErr("open", dir, errno));
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(PathErr("readdir", dir, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  return out;
}

// Copies src to dir/name through a temporary file in dir that is flushed and then renamed, so
// the final name never holds a partial copy. The caller syncs dir once its copies are done.
Status CopyInto(const std::string& src, const std::string& dir, std::string_view name, std::string_view tempPrefix) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(PathErr("open", src, errno));
  std::string tmp = Join(dir, std::string(tempPrefix) + RandomSuffix());
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(PathErr("open", tmp, errno));
  auto copy = [&]() -> Status {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathErr("read", src, errno));
      }
      if (n == 0) break;
      const char* p = buf.data();
      while (n > 0) {
        ssize_t w = ::write(out.get(), p, size_t(n));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(PathErr("write", tmp, errno));
        }
        p += w;
        n -= w;
      }
    }
    if (::fsync(out.get()) != 0) return Fail(PathErr("sync", tmp, errno));
    if (out.Close() != 0) return Fail(PathErr("close", tmp, errno));
    std::string final = Join(dir, name);
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      return Fail(Err::Path("rename " + tmp + " " + final + ": " + std::strerror(errno)));
    }
    return {};
  };
  Status st = copy();
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Copies every hash-named file of the store that the mirror lacks, and removes temporaries
// that an interrupted earlier copy left in the mirror.
Status SyncFiles(const std::string& store, const std::string& mirror) {
  auto names = ReadNames(store);
  if (!names) return {};  // no store yet: nothing to mirror
  QV_TRY(MkdirAll(mirror));
  std::unordered_set<std::string> present;
  for (std::string& n : QV_TRY(ReadNames(mirror))) {
    if (n.starts_with(kMirrorTemp)) {
      ::unlink(Join(mirror, n).c_str());
      continue;
    }
    present.insert(std::move(n));
  }
  bool copied = false;
  for (const std::string& n : *names) {
    if (!IsHashName(n) || present.contains(n)) continue;
    QV_TRY(CopyInto(Join(store, n), mirror, n, kMirrorTemp));
    copied = true;
  }
  if (copied) QV_TRY(SyncDir(mirror));
  return {};
}

std::string Stamp(int64_t now) {
  time_t t = time_t(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

uint32_t BigEndian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// A finished VACUUM INTO copy: an SQLite file exactly as long as its header says, flushed.
Status CheckCopy(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathErr("open", path, errno));
  unsigned char h[100] = {};
  ssize_t n = ::pread(fd.get(), h, sizeof h, 0);
  struct stat st;
  if (n < 0 || ::fstat(fd.get(), &st) != 0) return Fail(PathErr("read", path, errno));
  uint64_t pageSize = BigEndian(h + 16, 2);
  if (pageSize == 1) pageSize = 65536;
  uint64_t pages = BigEndian(h + 28, 4);
  if (n != ssize_t(sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0 || pages == 0 ||
      uint64_t(st.st_size) != pageSize * pages) {
    return Fail(Err::Path("check " + path + ": the copy is incomplete"));
  }
  if (::fsync(fd.get()) != 0) return Fail(PathErr("sync", path, errno));
  return {};
}

// Removes what an interrupted backup left: its temporaries and their journals, and backups
// written in place by earlier versions that never finished (empty, or beside a journal).
void CleanPartial(const std::string& dir) {
  auto names = ReadNames(dir);
  if (!names) return;
  std::unordered_set<std::string> all(names->begin(), names->end());
  for (const std::string& n : *names) {
    std::string path = Join(dir, n);
    bool stray = n.starts_with(kPartial) || (n.starts_with("crm-") && n.ends_with(".db-journal"));
    if (!stray && n.starts_with("crm-") && n.ends_with(".db")) {
      struct stat st;
      stray =
          all.contains(n + "-journal") || (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0);
    }
    if (!stray) continue;
    if (::unlink(path.c_str()) == 0) log::Info("removed an unfinished backup", {{"file", path}});
  }
}

bool IsPlain(std::string_view name) {
  name.remove_suffix(3);  // ".db"
  return std::count(name.begin(), name.end(), '-') < 3;
}

// A file opened read-only by its plain path, as the data store opens files.
Result<std::unique_ptr<db::Conn>> OpenReadOnly(const std::string& path) {
  return db::Conn::Open(path, {.cacheKiB = 2000, .readOnlyOpen = true});
}

Result<std::vector<std::string>> HashesOf(const std::string& path) {
  auto c = QV_TRY(OpenReadOnly(path));
  return db::AttachmentsHashes(*c);
}

// Removes mirror files that none of the remaining backups nor the live database names. A file
// that cannot be read could name any of them, so then nothing is removed.
void CleanMirror(const std::string& dbPath, const std::vector<BackupInfo>& remaining) {
  std::string mirror = FilesDir(dbPath);
  auto entries = ReadNames(mirror);
  if (!entries) return;  // no mirror: nothing to clean
  std::unordered_set<std::string> used;
  std::vector<std::string> sources;
  for (const BackupInfo& b : remaining) sources.push_back(b.Path);
  struct stat st;
  if (::stat(dbPath.c_str(), &st) == 0) sources.push_back(dbPath);
  for (const std::string& src : sources) {
    auto hashes = HashesOf(src);
    if (!hashes) {
      log::Warn("backup mirror kept: a backup could not be read", {{"file", src}, {"err", hashes.error()}});
      return;
    }
    for (std::string& h : *hashes) used.insert(std::move(h));
  }
  for (const std::string& n : *entries) {
    if (used.contains(n)) continue;
    ::unlink(Join(mirror, n).c_str());  // a file that stays is only space
  }
}

bool NameAllowed(std::string_view name) {
  return name.starts_with("crm-") && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

Err Damaged() { return apperr::Validation("That backup is damaged and was not restored"); }

// The backup must read as a whole database of this program: the integrity check says "ok" and
// the schema version is set (a 0-byte file reads as an empty database that checks "ok").
Status CheckBackup(db::Conn& c) {
  auto check = db::QueryOne<std::string>(c, "PRAGMA integrity_check");
  if (!check || *check != "ok") return Fail(Damaged());
  auto version = db::QueryOne<int64_t>(c, "PRAGMA user_version");
  if (!version || *version <= 0) return Fail(Damaged());
  return {};
}

Err SqliteErr(sqlite3* db, int rc) {
  return Err::Sqlite(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// SQLite's online backup from the file at src into dst's main database, 1,024 pages per step.
// The destination stays in one write transaction until the last step commits it, so a failure
// (or a crash) part way leaves dst as it was.
Status OnlineCopy(sqlite3* dst, const std::string& src, const RestoreOptions& opts) {
  sqlite3* from = nullptr;
  int rc = sqlite3_open_v2(src.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(from, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(SqliteErr(from, rc));
  sqlite3_backup* bk = sqlite3_backup_init(dst, "main", from, "main");
  if (!bk) return Fail(SqliteErr(dst, sqlite3_errcode(dst)));
  const auto& step = opts.copyStep;
  do {
    rc = step ? step(bk, kPagesPerStep) : sqlite3_backup_step(bk, kPagesPerStep);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  int fin = sqlite3_backup_finish(bk);
  if (rc != SQLITE_DONE) return Fail(Err::Sqlite(rc, std::string("backup: ") + sqlite3_errstr(rc)));
  if (fin != SQLITE_OK) return Fail(SqliteErr(dst, fin));
  return {};
}

// Brings back from the mirror the named files missing from the store.
Status RestoreFiles(const std::string& dbPath, const std::vector<std::string>& hashes) {
  std::string store = db::AttachmentsStoreDir(dbPath);
  std::string mirror = FilesDir(dbPath);
  QV_TRY(MkdirAll(store));
  bool copied = false;
  struct stat st;
  for (const std::string& h : hashes) {
    if (!IsHashName(h)) continue;  // never a path outside the two folders
    if (::stat(Join(store, h).c_str(), &st) == 0) continue;
    if (::stat(Join(mirror, h).c_str(), &st) != 0) continue;  // absent from the mirror too
    QV_TRY(CopyInto(Join(mirror, h), store, h, kStoreTemp));
    copied = true;
  }
  if (copied) QV_TRY(SyncDir(store));
  return {};
}

}  // namespace

std::string Dir(std::string_view dbPath) {
  fs::path parent = fs::path(dbPath).parent_path();
  if (parent.empty()) parent = ".";
  return (parent / "backups").lexically_normal().string();
}

std::string FilesDir(std::string_view dbPath) { return Dir(dbPath) + "/attachments"; }

Result<std::string> Snapshot(db::Q& q, const std::string& dbPath, std::string_view label) {
  std::lock_guard g(FilesLock());
  std::string dir = Dir(dbPath);
  QV_TRY(MkdirAll(dir));
  std::string name = "crm-" + Stamp(int64_t(::time(nullptr)));
  if (!label.empty()) name += "-" + std::string(label);
  name += ".db";
  std::string path = Join(dir, name);
  // Written under a temporary name, made empty and private first (VACUUM INTO fills an empty
  // file and keeps its mode), checked, then renamed: a second snapshot within the same second
  // replaces the first in one step.
  std::string tmp = Join(dir, std::string(kPartial) + RandomSuffix());
  Fd made(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (made.get() < 0) return Fail(PathErr("open", tmp, errno));
  if (made.Close() != 0) return Fail(PathErr("close", tmp, errno));
  Status written = [&]() -> Status {
    QV_TRY(q.Exec("VACUUM INTO ?1", tmp));
    QV_TRY(CheckCopy(tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return Fail(Err::Path("rename " + tmp + " " + path + ": " + std::strerror(errno)));
    }
    return SyncDir(dir);
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-journal").c_str());
    return Fail(std::move(written).error());
  }
  QV_TRY(SyncFiles(db::AttachmentsStoreDir(dbPath), FilesDir(dbPath)));
  return path;
}

Result<std::vector<BackupInfo>> List(const std::string& dbPath) {
  std::string dir = Dir(dbPath);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::vector<BackupInfo>{};
  std::vector<BackupInfo> out;
  for (std::string& n : QV_TRY(ReadNames(dir))) {
    if (!n.starts_with("crm-") || !n.ends_with(".db")) continue;
    std::string path = Join(dir, n);
    if (::stat(path.c_str(), &st) != 0) return Fail(PathErr("stat", path, errno));
    out.push_back({std::move(n), std::move(path), uint64_t(st.st_size), int64_t(st.st_mtime)});
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.Name > b.Name; });
  return out;
}

Result<int64_t> Prune(const std::string& dbPath) {
  std::lock_guard g(FilesLock());
  auto all = QV_TRY(List(dbPath));
  std::vector<const BackupInfo*> plain, labelled;
  for (const BackupInfo& b : all) (IsPlain(b.Name) ? plain : labelled).push_back(&b);
  int64_t removed = 0;
  for (auto* group : {&plain, &labelled}) {
    for (size_t i = kKeep; i < group->size(); i++) {
      const std::string& p = (*group)[i]->Path;
      if (::unlink(p.c_str()) != 0) return Fail(PathErr("remove", p, errno));
      removed++;
    }
  }
  CleanMirror(dbPath, QV_TRY(List(dbPath)));
  return removed;
}

Result<std::string> BackupNow(db::DB& d) {
  std::string path;
  // VACUUM INTO reads one snapshot and writes only the new file, so it runs on a reader: the
  // writer stays free for the user's writes during the seconds a large file takes.
  QV_TRY(d.Read([&](db::Q& q) -> Status {
    QV_TRY(q.Exec("PRAGMA query_only = OFF"));
    auto made = Snapshot(q, d.Path());
    auto back = q.Exec("PRAGMA query_only = ON");
    if (!made) return Fail(std::move(made).error());
    if (!back) return Fail(std::move(back).error());
    path = std::move(*made);
    return {};
  }));
  QV_TRY(d.Write([&](db::Conn& c) { return db::SettingsSet(c, "lastBackupAt", std::to_string(d.Now())); }));
  // The backup is written and recorded; a prune that fails leaves extra files, not a failure.
  if (auto p = Prune(d.Path()); !p) log::Warn("backup prune failed", {{"err", p.error()}});
  return path;
}

Result<std::optional<std::string>> Daily(db::DB& d) {
  // Once per start: what an interrupted backup of an earlier run left goes first.
  {
    std::lock_guard g(FilesLock());
    CleanPartial(Dir(d.Path()));
  }
  std::string text = QV_TRY(db::ReadV(d, [](db::Q& q) { return db::SettingsGet(q, "lastBackupAt"); }));
  int64_t last = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), last);
  if (ec != std::errc() || end != text.data() + text.size()) last = 0;
  if (d.Now() - last < kDay) return std::optional<std::string>{};
  return std::optional<std::string>(QV_TRY(BackupNow(d)));
}

Status Restore(db::DB& d, std::string_view name, const RestoreOptions& opts) {
  if (!NameAllowed(name)) return Fail(apperr::Validation("Not a backup file"));
  std::string path = Join(Dir(d.Path()), name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(apperr::NotFound("backup"));
    return Fail(PathErr("stat", path, errno));
  }
  auto opened = OpenReadOnly(path);
  if (!opened) {
    // Reading the header already tells a file that is no database, or a broken one.
    const Err* e = opened.error().Find(Err::Kind::Sqlite);
    int code = e ? e->SqliteCode() & 0xff : 0;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return Fail(Damaged());
    return Fail(opened.error());
  }
  auto src = std::move(*opened);
  QV_TRY(CheckBackup(*src));
  std::vector<std::string> hashes = QV_TRY(db::AttachmentsHashes(*src));

  Status done = d.Write([&](db::Conn& c) -> Status {
    std::lock_guard g(FilesLock());
    QV_TRY(Snapshot(c, d.Path(), "before-restore"));
    QV_TRY(OnlineCopy(c.Raw(), path, opts));
    return RestoreFiles(d.Path(), hashes);
  });
  // The copy replaced pages, not rows: nothing read before it holds.
  d.MarkAllTablesChanged();
  return done;
}

db::PreMigrateHookFn PreMigrateSnapshot() {
  return [](db::Conn& c, const std::string& path, const std::string& label) -> Status {
    QV_TRY(Snapshot(c, path, label));
    return {};
  };
}

}  // namespace qv::backup
