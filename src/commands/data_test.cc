/*
 * Tests the start-up snapshot, sample data seeding and the backup commands. Prewarm prepares a
 * snapshot in the background and get_bootstrap_data takes it, so most snapshot tests call
 * WaitTasks in between to fix whether the preparation saw a change; one leaves the wait out to let
 * callers race it. Changes are made either by direct SQL or through a command, and writes_ tells
 * whether the write hook ran.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commands/background.h"
#include "commands/cmdtest.h"
#include "db/bootstrap.h"

namespace qv::commands {
namespace {

class DataTest : public CommandTest {
 protected:
  // The names of the tags in a snapshot.
  static std::vector<std::string> Tags(const std::string& snapshot) {
    auto v = json::Parse(snapshot);
    EXPECT_TRUE(v) << snapshot;
    std::vector<std::string> out;
    // Text that does not parse has already been recorded as a failure; returning early avoids
    // reading a value that is not there.
    if (!v) return out;
    const json::Value& tags = v->Get("tags");
    if (tags.IsArray()) {
      for (const auto& t : tags.Items()) out.push_back(t.Get("name").AsString());
    }
    return out;
  }
  // The name goes into the SQL text as it is, so it must not contain a single quote.
  void AddTag(const std::string& name) { Sql("INSERT INTO tags (name) VALUES ('" + name + "')"); }
};

TEST_F(DataTest, BootstrapIsTheSnapshotUnchanged) {
  AddTag("vip");
  std::string got = Ok("get_bootstrap_data", "ignored, not even JSON");
  // Built a second time straight from the database and compared as text, so the command may not
  // reformat or wrap the snapshot.
  auto direct = db::ReadV(*db_, [](db::Q& q) { return db::BootstrapJSON(q); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(got, *direct);
  EXPECT_EQ(Tags(got), std::vector<std::string>{"vip"});
  EXPECT_EQ(writes_, 0);
}

TEST_F(DataTest, PrewarmedSnapshotIsDroppedAfterAWrite) {
  // The database holds no tags at this point, so answering from the prepared snapshot would give
  // an empty list instead of "after".
  Prewarm(*state_);
  WaitTasks(*state_);  // prepared before the write below
  AddTag("after");
  EXPECT_EQ(Tags(Ok("get_bootstrap_data")), std::vector<std::string>{"after"});

  // A write through a command.
  Prewarm(*state_);
  // This time the prepared snapshot holds only "after"; the tag made by the command must show up
  // as well.
  WaitTasks(*state_);
  Ok("tag_create", R"({"name":"second"})");
  EXPECT_EQ(Tags(Ok("get_bootstrap_data")), (std::vector<std::string>{"after", "second"}));
}

TEST_F(DataTest, ConcurrentCallsRightAfterPrewarmAllAnswer) {
  AddTag("t");
  // There is no wait here on purpose: the callers may arrive while the snapshot is still being
  // prepared, and all six must get a complete answer.
  Prewarm(*state_);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    callers.emplace_back([&] {
      Answer a = Invoke(*state_, "get_bootstrap_data", "");
      // Counted in an atomic and checked after the join, so the order in which callers finish does
      // not matter.
      if (!a.err && Tags(a.json) == std::vector<std::string>{"t"}) ok++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
}

TEST_F(DataTest, FailedPreparedSnapshotIsAnsweredOnceThenLoadedAfresh) {
  // With the table renamed the preparation fails. It is renamed back before the call, so the error
  // below can only come from the prepared result.
  Sql("ALTER TABLE tags RENAME TO tags_away");
  Prewarm(*state_);
  WaitTasks(*state_);
  Sql("ALTER TABLE tags_away RENAME TO tags");
  apperr::Error e = Fails("get_bootstrap_data");
  EXPECT_EQ(e.Code, "db");
  EXPECT_TRUE(e.Message.starts_with("database error: ")) << e.Message;
  EXPECT_NE(e.Message.find("tags"), std::string::npos) << e.Message;
  // The stored failure was used up by the call above, so this one loads from the database and
  // succeeds.
  Ok("get_bootstrap_data");
}

TEST_F(DataTest, DevSeed) {
  // No count, nothing written, and a real seed still works afterwards.
  for (const char* n : {R"({"n":0})", R"({"n":-3})"}) {
    const std::string before = Dump();
    // The answer repeats the count it was given, -3 included, although nothing is written.
    EXPECT_EQ(Ok("dev_seed", n), json::Encode(json::Parse(n)->Get("n")));
    EXPECT_EQ(Dump(), before) << n;
    EXPECT_EQ(Int("SELECT count(*) FROM field_defs"), 0) << n;
  }
  // The calls above also went through the write path, so the count starts again before the real
  // seed.
  writes_ = 0;
  EXPECT_EQ(Ok("dev_seed", R"({"n":40})"), "40");
  EXPECT_EQ(Int("SELECT count(*) FROM contacts"), 40);
  EXPECT_GT(Int("SELECT count(*) FROM deals"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM field_defs"), 10);
  EXPECT_EQ(writes_, 1);

  // A second run fails as a whole: nothing more is written and no write hook runs.
  apperr::Error again = FailsUnchanged("dev_seed", R"({"n":10})");
  EXPECT_EQ(again.Code, "validation") << again.Message;

  apperr::Error bad = FailsUnchanged("dev_seed", R"({"n":"ten"})");
  EXPECT_EQ(bad.Code, "validation");
  EXPECT_EQ(bad.Message, "invalid arguments: `n` must be an integer, not a string");
}

// Records relaunch requests; events are dropped.
class RelaunchShell : public NoShell {
 public:
  void Relaunch() override { relaunches++; }
  std::atomic<int> relaunches = 0;
};

TEST_F(DataTest, BackupCommands) {
  auto shell = std::make_shared<RelaunchShell>();
  state_->Shell = shell;
  const std::string dbPath = (dir_ / "crm.db").string();
  const std::string backups = (dir_ / "backups").string();

  // Paths are known before the folder exists, in this order.
  json::Writer w;
  // The expected text is built with the same writer, so any escaping in the paths matches.
  w.BeginObject().Member("database", dbPath).Member("backups", backups).EndObject();
  EXPECT_EQ(Ok("data_paths"), w.Take());
  // A backup folder that does not exist yet gives an empty list, not an error.
  EXPECT_EQ(Ok("backup_list"), "[]");

  Sql("INSERT INTO contacts (name) VALUES ('Ada')");
  json::Value made = OkV("backup_now");
  ASSERT_TRUE(made.IsString());
  std::string path = made.AsString();
  EXPECT_TRUE(path.starts_with(backups + "/crm-")) << path;

  json::Value list = OkV("backup_list");
  ASSERT_EQ(list.Items().size(), 1u);
  const json::Value& b = list.Items()[0];
  EXPECT_EQ(b.Get("path").AsString(), path);
  EXPECT_EQ(b.Get("name").AsString(), std::filesystem::path(path).filename().string());
  // Position 1 is right after the opening bracket, so name has to be the first member.
  EXPECT_EQ(Ok("backup_list").find(R"({"name":)"), 1u);  // members in order: name, path, size, createdAt
  EXPECT_NE(
      Ok("backup_list").find(R"(,"size":)" + std::to_string(std::filesystem::file_size(path)) + R"(,"createdAt":)"),
      std::string::npos);

  // The name is refused before anything is restored, so the relaunch count stays 0.
  apperr::Error bad = Fails("backup_restore", R"({"name":"backup.db"})");
  EXPECT_EQ(bad.Code, "validation");
  EXPECT_EQ(bad.Message, "Not a backup file");
  EXPECT_EQ(shell->relaunches, 0);

  // Removes the contact after the backup was taken, so finding Ada again proves that the rows came
  // from the backup file, and without the test reopening the database.
  Sql("DELETE FROM contacts");
  EXPECT_EQ(Ok("backup_restore", R"({"name":")" + b.Get("name").AsString() + R"("})"), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE name = 'Ada'"), 1);
  EXPECT_EQ(shell->relaunches, 1);
  EXPECT_EQ(writes_, 0);  // backups are no user write
}

}  // namespace
}  // namespace qv::commands
