/*
 * Runs snapshot, listing, pruning, daily backup and restore against real SQLite files in a
 * temporary folder. The fixture opens a fresh database per test, and its helpers add contacts and
 * stored files, take snapshots through DB::Write and read copies back over connections of their
 * own. Where only a backup's name matters, the tests plant small fake files instead of real
 * copies. Names and ages come from the real clock, so checks allow for the seconds that pass
 * during a call.
 */
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "db/attachments.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "sqlite3.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using db::testing::ExpectAppError;

// Creates the file or cuts an existing one to nothing before writing, so repeated calls never
// append.
void Touch(const fs::path& p, std::string_view bytes = "") {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The error_code overload gives an empty set for a missing folder instead of throwing. Dot files
// are included, so leftover temporaries show up here.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A database in a folder of its own; the parameter is the data folder's name, so that every
// behaviour also runs where the path holds characters a URI would read ('?', '#', '%').
class BackupTest : public db::testing::TempDirTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A fatal failure inside the base SetUp returns only from that function; the macro makes this
  // one stop too, rather than go on with a folder that was not set up.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    data_ = dir_ / GetParam();
    fs::create_directories(data_);
    db_ = db::testing::OpenDB(data_ / "crm.db");
    ASSERT_TRUE(db_);
  }
  // Closes the database before the base class's teardown, so that no connection outlives the
  // folder it works in.
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }
  std::string DbPath() const { return (data_ / "crm.db").string(); }
  fs::path Backups() const { return data_ / "backups"; }
  fs::path Mirror() const { return Backups() / "attachments"; }
  fs::path Store() const { return data_ / "attachments"; }

  int64_t Contact(std::string_view name) {
    return db::testing::Insert(*db_, "INSERT INTO contacts (name) VALUES (?1)", name);
  }
  // A stored file with a row on a contact; answers its hash.
  std::string Attach(int64_t contact, std::string_view bytes) {
    // The bytes go into the store first and the row second, so a committed row never names a hash
    // that was not stored.
    auto stored = db::AttachmentsStore(Store().string(), bytes);
    EXPECT_TRUE(stored) << stored.error().Text();
    auto a = db::TxV(*db_, [&](db::Q& q) {
      return db::AttachmentsInsert(q, "contact", contact, "f.txt", stored->Hash, stored->SizeBytes);
    });
    EXPECT_TRUE(a) << a.error().Text();
    return stored->Hash;
  }
  // Goes through Write and not TxV, because VACUUM cannot run inside a transaction. When the
  // snapshot fails, the test is marked failed and the answer is an empty path.
  std::string Snap(std::string_view label = {}) {
    std::string path;
    Status st = db_->Write([&](db::Conn& c) -> Status {
      path = QV_TRY(Snapshot(c, DbPath(), label));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return path;
  }
  // Opens the file anew, so it sees what is committed there and nothing held by db_. Ordering by
  // id makes the result comparable as a list; it serves for backups and the live file alike.
  std::vector<std::string> ContactNames(const std::string& path) {
    auto c = db::Conn::Open(path, {.readOnlyOpen = true});
    EXPECT_TRUE(c);
    auto v = db::QueryCol<std::string>(**c, "SELECT name FROM contacts ORDER BY id");
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : std::vector<std::string>{};
  }
  std::vector<std::string> BackupNames() {
    auto l = List(DbPath());
    EXPECT_TRUE(l) << l.error().Text();
    std::vector<std::string> out;
    for (auto& b : *l) out.push_back(b.Name);
    return out;
  }

  fs::path data_;
  std::unique_ptr<db::DB> db_;
};

// If the second name went unescaped into a SQLite URI, the path would end at '?' and name a file
// "da"; "%41" would turn into 'A'.
INSTANTIATE_TEST_SUITE_P(Folders, BackupTest, ::testing::Values("data", "da?ta#%41x"));

TEST_P(BackupTest, SnapshotWritesAValidCopyNamedByUtcTime) {
  Contact("Ada");
  EXPECT_EQ(Dir(DbPath()), Backups().string());
  EXPECT_EQ(FilesDir(DbPath()), Mirror().string());
  auto l0 = List(DbPath());
  ASSERT_TRUE(l0);
  EXPECT_TRUE(l0->empty());

  // The snapshot picks its own second somewhere between these two readings. If the clock ticks
  // from 12:00:00 to 12:00:01 during the call, both names are accepted.
  int64_t before = int64_t(::time(nullptr));
  std::string path = Snap();
  int64_t after = int64_t(::time(nullptr));
  std::string name = fs::path(path).filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(crm-\d{8}-\d{6}\.db)"))) << name;
  std::set<std::string> allowed;
  for (int64_t t = before; t <= after; t++) {
    time_t tt = time_t(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "crm-%Y%m%d-%H%M%S.db", &tm);
    allowed.insert(buf);
  }
  EXPECT_TRUE(allowed.contains(name)) << name;
  EXPECT_EQ(ContactNames(path), std::vector<std::string>{"Ada"});
  auto c = db::Conn::Open(path, {.readOnlyOpen = true});
  ASSERT_TRUE(c);
  EXPECT_EQ(*db::QueryOne<std::string>(**c, "PRAGMA integrity_check"), "ok");
  // No attachment store yet: nothing to mirror and no failure.
  EXPECT_FALSE(fs::exists(Mirror()));

  // The label follows the time stamp, so this is a second file even when both snapshots fall in
  // the same second.
  std::string labelled = Snap("pre-v1.0.0");
  EXPECT_TRUE(labelled.ends_with("-pre-v1.0.0.db")) << labelled;
  auto l = List(DbPath());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  // Newest first; within a second the plain name sorts before its labelled ones.
  EXPECT_GE((*l)[0].Name, (*l)[1].Name);
  for (const BackupInfo& b : *l) {
    EXPECT_EQ(b.Size, uint64_t(fs::file_size(b.Path)));
    EXPECT_NEAR(double(b.CreatedAt), double(::time(nullptr)), 5);
  }
}

TEST_P(BackupTest, SecondSnapshotInTheSameSecondReplacesTheFirst) {
  // Earlier copies under every name the next minute can give: whichever second the snapshot
  // lands in, it meets a file of its own name and must replace it.
  fs::create_directories(Backups());
  int64_t now = int64_t(::time(nullptr));
  // Covers now to now + 59, so the test holds as long as the snapshot starts within a minute.
  for (int64_t t = now; t < now + 60; t++) {
    time_t tt = time_t(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "crm-%Y%m%d-%H%M%S.db", &tm);
    Touch(Backups() / buf, "an earlier copy");
  }
  Contact("Ada");
  std::string path = Snap();
  // The planted text is no database, so reading "Ada" back proves that the file was replaced.
  EXPECT_EQ(ContactNames(path), std::vector<std::string>{"Ada"});
  // Replacing leaves 60 names; a snapshot that dodged the clash with a name of its own would make
  // 61.
  EXPECT_EQ(BackupNames().size(), 60u);
}

TEST_P(BackupTest, PruneKeepsFourteenOfEachGroup) {
  struct Case {
    int plain, labelled, keptPlain, keptLabelled;
  };
  // With 20 plain files the six oldest go, with 16 labelled ones the two oldest; exactly 14 loses
  // none. The first case removes 6 + 0 and so answers 6.
  for (Case k : {Case{20, 3, 14, 3}, Case{0, 16, 0, 14}, Case{14, 14, 14, 14}}) {
    fs::remove_all(Backups());
    fs::create_directories(Backups());
    std::vector<std::string> plain, labelled;
    for (int i = 0; i < k.plain; i++) plain.push_back(fmt::format("crm-202401{:02}-120000.db", i + 1));
    const char* labels[] = {"pre-v1.0.0", "before-restore", "pre-update-1.1.0"};
    // The labels rotate to show that all labelled backups share one allowance. Of 16 files each
    // label has five or six, so keeping 14 per label would remove nothing and fail the second
    // case.
    for (int i = 0; i < k.labelled; i++) {
      labelled.push_back(fmt::format("crm-202402{:02}-120000-{}.db", i + 1, labels[i % 3]));
    }
    for (auto& n : plain) Touch(Backups() / n);
    for (auto& n : labelled) Touch(Backups() / n);

    auto removed = Prune(DbPath());
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, (k.plain - k.keptPlain) + (k.labelled - k.keptLabelled));
    std::set<std::string> left = Names(Backups());
    // The oldest of each group went.
    for (int i = 0; i < k.plain; i++) EXPECT_EQ(left.contains(plain[i]), i >= k.plain - k.keptPlain) << plain[i];
    for (int i = 0; i < k.labelled; i++) {
      EXPECT_EQ(left.contains(labelled[i]), i >= k.labelled - k.keptLabelled) << labelled[i];
    }
  }
}

TEST_P(BackupTest, FailedPruneDoesNotFailBackupNow) {
  // An old "backup" that cannot be removed: a folder with something inside.
  fs::create_directories(Backups() / "crm-20000101-000000.db" / "x");
  // Fourteen newer names push the folder from 2000 out of the kept group, so Prune has to try
  // removing it.
  for (int i = 0; i < 14; i++) Touch(Backups() / fmt::format("crm-201001{:02}-000000.db", i + 1));
  EXPECT_FALSE(Prune(DbPath()));

  // Read before the backup, so a stored value of at least t0 shows that lastBackupAt moved
  // although the prune failed.
  int64_t t0 = db::SystemNow();
  auto path = BackupNow(*db_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_GE(std::stoll(db::testing::One<std::string>(*db_, "SELECT value FROM settings WHERE key = 'lastBackupAt'")),
            t0);
}

// Follows two files: one the live database goes on naming, and one that soon only the first backup
// names. The second must stay in the mirror until no backup can need it.
TEST_P(BackupTest, MirrorHoldsWhatBackupsAndTheLiveDatabaseName) {
  int64_t ada = Contact("Ada");
  std::string keep = Attach(ada, "kept by the live database");
  std::string gone = Attach(ada, "only in an old backup");
  std::string old = Snap("pre-v1.0.0");
  EXPECT_EQ(Names(Mirror()), (std::set<std::string>{keep, gone}));

  // A copy that was cut short is neither taken for a file nor left behind.
  Touch(Mirror() / ".copy-deadbeef", "half");
  // Takes the second file out of both the live rows and the store, which leaves the old backup and
  // the mirror as its only holders.
  db::testing::Exec(*db_, "DELETE FROM attachments WHERE hash = ?1", gone);
  fs::remove(Store() / gone);
  Snap("before-restore");
  EXPECT_EQ(Names(Mirror()), (std::set<std::string>{keep, gone}));

  // While the old backup stays, its file stays.
  ASSERT_TRUE(Prune(DbPath()));
  EXPECT_EQ(Names(Mirror()), (std::set<std::string>{keep, gone}));

  // A backup that cannot be read might name anything: the mirror is left whole.
  fs::remove(old);
  // With the old backup deleted, no readable file names the second hash any more; only this
  // unreadable one holds the mirror back.
  Touch(Backups() / "crm-20000101-000000.db", "this is not a database, not at all, no.......................");
  ASSERT_TRUE(Prune(DbPath()));
  EXPECT_EQ(Names(Mirror()), (std::set<std::string>{keep, gone}));

  fs::remove(Backups() / "crm-20000101-000000.db");
  ASSERT_TRUE(Prune(DbPath()));
  // What remains is the "before-restore" backup and the live database, and both name only the
  // first file.
  EXPECT_EQ(Names(Mirror()), std::set<std::string>{keep});
}

TEST_P(BackupTest, DailyWritesWhenTheLastBackupIsADayOld) {
  struct Case {
    std::string last;
    bool writes;
  };
  const int64_t now = db::SystemNow();
  // Text that is no number counts as due. An hour is too recent, while exactly 86400 seconds is
  // enough: now was read before Daily reads the clock, so the age can only come out equal or
  // larger.
  for (const Case& k : {Case{"abc", true}, Case{std::to_string(now - 3600), false},
                        Case{std::to_string(now - 86400), true}, Case{"", true}}) {
    // An upsert, because the row may already be there from the previous round, either set by the
    // test or moved by BackupNow.
    db::testing::Exec(*db_,
                      "INSERT INTO settings (key, value) VALUES ('lastBackupAt', ?1) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                      k.last);
    auto r = Daily(*db_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->has_value(), k.writes) << "lastBackupAt " << k.last;
    if (*r) {
      EXPECT_TRUE(fs::exists(**r));
      EXPECT_FALSE(fs::path(**r).filename().string().ends_with("-restore.db"));
      // The backup moved the setting, so the next start writes none.
      auto again = Daily(*db_);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->has_value());
    }
  }
}

// A backup that cannot be written whole (a full disk; here a file size limit, which fails
// writes the same way) leaves no file among the backups and no temporary beside them.
TEST_P(BackupTest, ASnapshotThatFailsPartWayLeavesNothing) {
  // 4000 notes of 400 characters make at least 1.6 MB, far beyond the 256 KiB limit set below, so
  // the copy is sure to fail after it has begun.
  db::testing::Exec(*db_,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                    "INSERT INTO contacts (name, notes) SELECT 'Contact ' || i, printf('%.400c', 'x') FROM n");
  Snap();  // one good backup before
  auto before = List(DbPath());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  // In a child of its own, so that the limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 256 << 10 is 262144 bytes. With SIGXFSZ ignored, a write past that returns an error to
    // SQLite instead of killing the child.
    rlimit lim{256 << 10, 256 << 10};
    // _exit skips destructors and the test framework's own ending, which belong to the parent.
    // Code 10 means the limit could not be set, 11 that the snapshot wrongly succeeded, and 0 that
    // it failed as wanted.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    Status st = db_->Write([&](db::Conn& c) -> Status {
      QV_TRY(Snapshot(c, DbPath()));
      return {};
    });
    ::_exit(st ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the snapshot reported success";
  auto after = List(DbPath());
  ASSERT_TRUE(after);
  // Compares size and modification time as well as name, so the earlier good backup must not have
  // been rewritten either.
  EXPECT_EQ(*after, *before);
  // Looks at the raw folder, since a stray temporary would not appear in List.
  for (const std::string& n : Names(Backups())) EXPECT_TRUE(n == before->front().Name || n == "attachments") << n;
}

TEST_P(BackupTest, WhatAnInterruptedBackupLeftIsRemovedAtStart) {
  fs::path good = Snap();
  fs::create_directories(Backups());
  // Four kinds of leftover: a temporary with its journal, a backup name with a journal still
  // beside it, a backup of zero bytes, and a journal whose backup is gone.
  const std::vector<std::string> leftovers = {".partial-0123456789abcdef", ".partial-0123456789abcdef-journal",
                                              "crm-20200101-000000.db",    "crm-20200101-000000.db-journal",
                                              "crm-20200102-000000.db",    "crm-20200103-000000.db-journal"};
  for (const std::string& n : leftovers) Touch(Backups() / n, n == "crm-20200102-000000.db" ? "" : "partial");
  // The listing of an unfinished backup.
  db::testing::Exec(*db_,
                    "INSERT INTO settings (key, value) VALUES ('lastBackupAt', ?1) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    std::to_string(db::SystemNow()));
  auto r = Daily(*db_);
  ASSERT_TRUE(r) << r.error().Text();
  // The setting says a backup was just made, so Daily writes none; the cleanup has to happen all
  // the same.
  EXPECT_FALSE(r->has_value());
  // The finished backup must survive the cleanup. The mirror folder is accepted but not required,
  // as this test stores no attachments.
  std::set<std::string> want{good.filename().string()};
  if (fs::exists(Mirror())) want.insert("attachments");
  EXPECT_EQ(Names(Backups()), want);
  auto listed = List(DbPath());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Path, good.string());
}

TEST_P(BackupTest, BackupFilesAndFoldersArePrivate) {
  // Without an attachment there would be no store or mirror files whose modes could be checked.
  Attach(Contact("Ann"), "attachment text");
  fs::path p = Snap();
  auto mode = [](const fs::path& f) {
    struct stat st {};
    ::stat(f.c_str(), &st);
    // The mask drops the file type bits: a regular file's 0100600 compares as 0600.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(mode(Backups()), 0700u);
  EXPECT_EQ(mode(Mirror()), 0700u);
  for (auto& e : fs::directory_iterator(Mirror())) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
  EXPECT_EQ(mode(Store()), 0700u);
  for (auto& e : fs::directory_iterator(Store())) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
}

TEST_P(BackupTest, RestoreRefusesBadNamesAndDamagedFiles) {
  Contact("Live");
  fs::create_directories(Backups());
  // Covers a missing "crm-" prefix, a slash inside, ".." without a slash, and a climb out of the
  // folder. None of these files exists, yet the error is "validation" and not "not_found", so the
  // name is judged before the disk is consulted.
  for (const char* n : {"backup.db", "crm-a/b.db", "crm-..x.db", "../crm.db", ""}) {
    auto st = Restore(*db_, n);
    ASSERT_FALSE(st) << n;
    ExpectAppError(st.error(), "validation", "Not a backup file");
  }
  auto missing = Restore(*db_, "crm-20990101-000000.db");
  ASSERT_FALSE(missing);
  ExpectAppError(missing.error(), "not_found", "backup not found");

  std::string good = Snap();
  std::string whole = ReadAll(good);
  fs::remove(good);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The halved copy still begins with a proper SQLite header but lacks pages the header counts, so
  // looking at the header alone would accept it. The run of 'x' has no such header at all.
  for (const Case& k : {Case{"crm-20000101-000000.db", whole.substr(0, whole.size() / 2)},
                        Case{"crm-20000102-000000.db", std::string(8192, 'x')}, Case{"crm-20000103-000000.db", ""}}) {
    Touch(Backups() / k.name, k.bytes);
    auto st = Restore(*db_, k.name);
    ASSERT_FALSE(st) << k.name;
    ExpectAppError(st.error(), "validation", "That backup is damaged and was not restored");
  }
  EXPECT_EQ(ContactNames(DbPath()), std::vector<std::string>{"Live"});
  // The safety snapshot comes after the check, so a refused restore must not leave one and use up
  // a place among the 14 labelled backups.
  for (const auto& n : BackupNames()) EXPECT_EQ(n.find("before-restore"), std::string::npos) << n;
}

TEST_P(BackupTest, RestoreBringsBackRecordsAndFiles) {
  int64_t ada = Contact("Ada");
  std::string back = Attach(ada, "comes back from the mirror");
  std::string lost = Attach(ada, "lost everywhere");
  std::string path = Snap();
  std::string name = fs::path(path).filename().string();

  db::testing::Exec(*db_, "UPDATE contacts SET name = 'Changed'");
  Contact("Added");
  // One file is now only in the mirror, the other nowhere. The first must return to the store, and
  // the second must not make the restore fail.
  fs::remove(Store() / back);
  fs::remove(Store() / lost);
  fs::remove(Mirror() / lost);

  // Taken before the restore, so that the comparison below spans it.
  const db::TableWriteCounts writes = db_->TableWrites();
  auto st = Restore(*db_, name);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ContactNames(DbPath()), std::vector<std::string>{"Ada"});
  // The pages were replaced without touching rows: what was read before counts as stale.
  EXPECT_EQ(db::TablesChanged(writes, db_->TableWrites()), std::vector<std::string>{"*"});
  EXPECT_EQ(db::testing::One<std::string>(*db_, "PRAGMA integrity_check"), "ok");
  // The WAL mark is kept in the file header, which is among the pages the restore replaces, so the
  // mode is checked again.
  EXPECT_EQ(db::testing::One<std::string>(*db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(ReadAll(Store() / back), "comes back from the mirror");
  EXPECT_FALSE(fs::exists(Store() / lost));
  for (const auto& n : Names(Store())) EXPECT_FALSE(n.starts_with(".incoming-")) << n;

  // The state it replaced is kept.
  std::string before;
  auto all = List(DbPath());
  ASSERT_TRUE(all);
  for (const auto& b : *all) {
    if (b.Name.ends_with("-before-restore.db")) before = b.Path;
  }
  ASSERT_FALSE(before.empty());
  // The safety copy holds the edits made after the first snapshot, which the restore wiped from
  // the live database.
  EXPECT_EQ(ContactNames(before), (std::vector<std::string>{"Changed", "Added"}));

  // The mirror keeps what the remaining backups name.
  ASSERT_TRUE(Prune(DbPath()));
  EXPECT_TRUE(fs::exists(Mirror() / back));
}

TEST_P(BackupTest, CopyFailingPartWayLeavesTheLiveDatabaseAsItWas) {
  // Enough pages that the copy takes several steps.
  db::testing::Exec(*db_,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                    "INSERT INTO contacts (name, notes) SELECT 'Old ' || i, printf('%.2000c', 'x') FROM n");
  std::string name = fs::path(Snap()).filename().string();
  db::testing::Exec(*db_, "DELETE FROM contacts");
  Contact("Current");

  int steps = 0;
  // Ignores the page count asked for and copies 64 at a time. The rows hold 1.2 MB, at least 293
  // pages of 4096 bytes, so more than four steps are needed. The third call fails when 128 pages
  // have already been copied, which makes the rollback matter.
  RestoreOptions failing{.copyStep = [&](sqlite3_backup* bk, int) {
    if (++steps == 3) return SQLITE_IOERR;
    return sqlite3_backup_step(bk, 64);
  }};
  auto st = Restore(*db_, name, failing);
  ASSERT_FALSE(st);
  // Exactly three calls: after an I/O error Restore gives up and does not step again.
  EXPECT_EQ(steps, 3);

  EXPECT_EQ(db::testing::One<std::string>(*db_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ContactNames(DbPath()), std::vector<std::string>{"Current"});
  // Readers see the same.
  EXPECT_EQ(db::testing::Count(*db_, "SELECT count(*) FROM contacts"), 1);
  // The state before the copy is also kept as a backup.
  bool before = false;
  for (const auto& n : BackupNames()) before = before || n.ends_with("-before-restore.db");
  EXPECT_TRUE(before);

  // The same backup restores once the copy can finish.
  ASSERT_TRUE(Restore(*db_, name));
  // The 600 old rows replace "Current", so the failed attempt left no lock or half-done state that
  // blocks the next one.
  EXPECT_EQ(db::testing::Count(*db_, "SELECT count(*) FROM contacts"), 600);
}

TEST_P(BackupTest, PreMigrationHookSnapshotsBeforeMigrating) {
  const auto& all = db::BuiltinMigrations();
  ASSERT_GE(all.size(), 2u);
  // The fixture's database already has every migration, so it is closed, wiped and rebuilt with
  // all but the newest. The check for at least two keeps that shorter list from being empty.
  db_.reset();
  fs::remove_all(data_);
  fs::create_directories(data_);
  std::vector<db::Migration> older(all.begin(), all.end() - 1);
  db_ = db::testing::OpenDB(data_ / "crm.db", older);
  ASSERT_TRUE(db_);
  Contact("Before");
  db_.reset();

  // One migration is now pending, which is what makes the hook run.
  db_ = db::testing::OpenDB(data_ / "crm.db", db::BuiltinMigrations(), PreMigrateSnapshot());
  ASSERT_TRUE(db_);
  auto names = BackupNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-pre-v1.0.0.db")) << names[0];
  auto c = db::Conn::Open((Backups() / names[0]).string(), {.readOnlyOpen = true});
  ASSERT_TRUE(c);
  // The copy's user_version is the number of older migrations, so it was taken before the last one
  // ran.
  EXPECT_EQ(*db::QueryOne<int64_t>(**c, "PRAGMA user_version"), int64_t(older.size()));
}

}  // namespace
}  // namespace qv::backup
