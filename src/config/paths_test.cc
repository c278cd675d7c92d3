/*
 * Checks the path rules, the narrowing of modes and the move of the legacy folder on real files in
 * a scratch folder. The fixture points HOME there and clears the variables that would override it,
 * so the defaults resolve inside the scratch folder. What a test sets in the environment stays
 * until the next SetUp clears it, and HOME is simply set again.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::config {
namespace {

namespace fs = std::filesystem;

// Points HOME and the XDG variables at a scratch folder for one test.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that happen at the same time apart.
    root_ = fs::temp_directory_path() / ("qv-paths-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("QUORVANE_DATA_DIR");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type;
// the zeroed struct makes a missing path read as 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(PathsTest, DataIsMadePrivateAndNeverWidened) {
  const fs::path data = root_ / "share" / "crm", logs = root_ / "state" / "logs";
  // A first start: every folder made 0700, the database file made 0600 before SQLite sees it.
  ASSERT_TRUE(MakeDataPrivate(data.string(), logs.string()));
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(logs), 0700u);
  EXPECT_EQ(ModeOf(data / "crm.db"), 0600u);
  // SQLite takes an empty file for a new database, so creating it early does no harm.
  EXPECT_EQ(fs::file_size(data / "crm.db"), 0u);

  // An earlier version's open folders and files: narrowed, with what they hold.
  for (const fs::path& d : {data, data / "backups", data / "backups" / "attachments", data / "attachments", logs}) {
    // The first start made only the data and log folders, since the other ones are skipped while
    // missing; here they come into being.
    fs::create_directories(d);
    ::chmod(d.c_str(), 0755);
  }
  // Files from each of the narrowed folders. The names of 64 letters have the shape of a content
  // hash, as stored attachments do.
  const std::vector<fs::path> files = {data / "crm.db",
                                       data / "crm.db-wal",
                                       data / "backups" / "crm-20250101-000000.db",
                                       data / "attachments" / std::string(64, 'a'),
                                       data / "backups" / "attachments" / std::string(64, 'a'),
                                       logs / "quorvane.log"};
  for (const fs::path& f : files) {
    std::ofstream(f) << "x";
    ::chmod(f.c_str(), 0644);
  }
  // The user's own narrower choice stays.
  std::ofstream(data / "notes.txt") << "x";
  ::chmod((data / "notes.txt").c_str(), 0400);
  std::ofstream(root_ / "outside.txt") << "x";
  ::chmod((root_ / "outside.txt").c_str(), 0644);
  // The link lies in a folder whose files get narrowed, but it leads out of it.
  fs::create_symlink(root_ / "outside.txt", data / "link");
  // Each folder is at 0755 again, so each is narrowed and its files are gone through.
  ASSERT_TRUE(MakeDataPrivate(data.string(), logs.string()));
  for (const fs::path& d : {data, data / "backups", data / "backups" / "attachments", data / "attachments", logs})
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  for (const fs::path& f : files) EXPECT_EQ(ModeOf(f), 0600u) << f;
  EXPECT_EQ(ModeOf(data / "notes.txt"), 0400u);
  EXPECT_EQ(ModeOf(root_ / "outside.txt"), 0644u);  // a link's target is not ours to change

  ::chmod(data.c_str(), 0500);
  // 0500 gives others nothing, so the folder is left alone, and crm.db exists, so nothing has to
  // be created in a folder without write permission. The mode goes back to 0700 afterwards so that
  // TearDown can delete the contents.
  ASSERT_TRUE(MakeDataPrivate(data.string(), logs.string()));
  EXPECT_EQ(ModeOf(data), 0500u);
  ::chmod(data.c_str(), 0700);
}

TEST_F(PathsTest, DefaultsFollowXdg) {
  EXPECT_EQ(DataDir(), (root_ / ".local/share/app.quorvane.desktop").string());
  EXPECT_EQ(DBPath(), (root_ / ".local/share/app.quorvane.desktop/crm.db").string());
  EXPECT_EQ(LogDir(), (root_ / ".local/state/app.quorvane.desktop").string());
  ::setenv("XDG_DATA_HOME", "/srv/data//x/../", 1);
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  // The doubled slash goes and "x/.." cancels out, which leaves "/srv/data" as the base.
  EXPECT_EQ(DataDir(), "/srv/data/app.quorvane.desktop");
  // A relative XDG value is ignored in favour of the default under home.
  EXPECT_EQ(LogDir(), (root_ / ".local/state/app.quorvane.desktop").string());
}

TEST_F(PathsTest, DataDirVariable) {
  ::setenv("QUORVANE_DATA_DIR", "", 1);
  // An empty variable counts as not set.
  EXPECT_EQ(DataDir(), (root_ / ".local/share/app.quorvane.desktop").string());
  ::setenv("QUORVANE_DATA_DIR", "rel//dir/", 1);
  EXPECT_EQ(DataDir(), "rel//dir/");  // taken as written
  // DBPath goes through JoinClean, so it is cleaned although DataDir is not.
  EXPECT_EQ(DBPath(), "rel/dir/crm.db");
}

TEST_F(PathsTest, JoinClean) {
  EXPECT_EQ(JoinClean({"/a//b", "./c/../d"}), "/a/b/d");
  // An empty first part adds no slash; otherwise a relative path would turn into an absolute one.
  EXPECT_EQ(JoinClean({"", ".local/share", "x"}), ".local/share/x");
  // The second ".." takes back "a" but not the leading "..", which has no known parent.
  EXPECT_EQ(JoinClean({"../a", ".."}), "..");
  EXPECT_EQ(JoinClean({"/..", "a"}), "/a");
}

TEST_F(PathsTest, LegacyFolderMovesOnce) {
  fs::path legacy = root_ / ".local/share/app.mirvalto.desktop";
  fs::create_directories(legacy / "attachments");
  std::ofstream(legacy / "crm.db") << "db";
  // DataDir only names the current folder, so it does not exist yet and the rename can take place.
  ASSERT_TRUE(MigrateLegacyData());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(fs::path(DataDir()) / "crm.db"));
  EXPECT_TRUE(fs::exists(fs::path(DataDir()) / "attachments"));
  ASSERT_TRUE(MigrateLegacyData());  // second start: nothing to do
  EXPECT_TRUE(fs::exists(fs::path(DataDir()) / "crm.db"));
}

TEST_F(PathsTest, LegacyLeftAloneWhenBothExistOrVariableSet) {
  fs::path legacy = root_ / ".local/share/app.mirvalto.desktop";
  fs::create_directories(legacy);
  fs::create_directories(DataDir());
  ASSERT_TRUE(MigrateLegacyData());
  EXPECT_TRUE(fs::exists(legacy));
  // With the current folder gone, only the variable can be what keeps the legacy folder in place.
  fs::remove_all(DataDir());
  ::setenv("QUORVANE_DATA_DIR", (root_ / "chosen").c_str(), 1);
  ASSERT_TRUE(MigrateLegacyData());
  EXPECT_TRUE(fs::exists(legacy));
}

}  // namespace
}  // namespace qv::config
