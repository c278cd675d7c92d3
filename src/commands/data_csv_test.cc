// The CSV commands of the data family: export, import preview and import run.
#include <filesystem>
#include <fstream>
#include <string>

#include <mutex>
#include <vector>

#include "commands/background.h"
#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the byte order mark and line ends as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the shell with one that records every event as "name payload". Events may come from
// background tasks as well as from the calling thread, so the list is guarded by mu_.
class DataCsvTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto shell = std::make_shared<NoShell>();
    shell->OnEmit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard g(mu_);
      events_.push_back(std::string(event) + " " + std::string(payload));
    };
    state_->Shell = shell;
  }
  std::string Path(std::string_view name) { return (dir_ / name).string(); }
  std::string Write(std::string_view name, std::string_view content) {
    std::string p = Path(name);
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before a command opens the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Returns the text with its JSON quotes and escapes, ready to be spliced into an argument
  // object.
  static std::string Quote(const std::string& s) { return json::Encode(s); }
  // Every event sent so far, once background work has finished.
  std::vector<std::string> Events() {
    // Waits before locking: a running task needs mu_ to record its event, so waiting with the lock
    // held would never end.
    WaitTasks(*state_);
    std::lock_guard g(mu_);
    return events_;
  }

  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(DataCsvTest, ExportContacts) {
  // The name looks like a formula and the phone starts with a plus; both are expected with an
  // apostrophe in front, so that a spreadsheet takes them as text. The second contact is marked
  // deleted below and must not be counted.
  Sql("INSERT INTO contacts (name, phone) VALUES ('=SUM(A1)', '+1 555 0100'), ('Binned', NULL)");
  Sql("UPDATE contacts SET deleted_at = 1 WHERE name = 'Binned'");
  const std::string out = Path("contacts.csv");
  EXPECT_EQ(Ok("export_csv", R"({"entity":"contacts","path":)" + Quote(out) + "}"), "1");
  std::string text = ReadAll(out);
  EXPECT_TRUE(
      text.starts_with("\xEF\xBB\xBFName,Email,Phone,Title,Company,Tags,Notes,Last contacted,Created\n"
                       "'=SUM(A1),,'+1 555 0100,,,,,,"))
      << text;

  // An empty list of ids means no rows, not all rows. The header is still written and replaces the
  // earlier content of the file.
  EXPECT_EQ(Ok("export_csv", R"({"entity":"contacts","ids":[],"path":)" + Quote(out) + "}"), "0");
  EXPECT_EQ(ReadAll(out), "\xEF\xBB\xBFName,Email,Phone,Title,Company,Tags,Notes,Last contacted,Created\n");
  EXPECT_EQ(writes_, 0);  // a read: no write hook
}

TEST_F(DataCsvTest, ExportFailures) {
  // Refused while the arguments are bound, before the handler runs, so no file appears.
  apperr::Error e = Fails("export_csv", R"({"entity":"people","path":)" + Quote(Path("p.csv")) + "}");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message,
            "invalid arguments: unknown variant `people`, expected one of `contacts`, `companies`, `deals`, "
            "`followups`");
  EXPECT_FALSE(fs::exists(Path("p.csv")));

  // The export does not create missing folders; it reports the failed open and leaves the disk as
  // it was.
  const std::string missing = Path("nowhere/out.csv");
  e = Fails("export_csv", R"({"entity":"deals","path":)" + Quote(missing) + "}");
  EXPECT_EQ(e.Code, "io");
  EXPECT_EQ(e.Message, "file error: open " + missing + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(DataCsvTest, ImportPreview) {
  // The byte order mark must be stripped, or the first header would not read "Name" and map to
  // column 0. total counts data rows only, hence 1.
  const std::string p = Write("people.csv", "\xEF\xBB\xBFName,Email\nAnn,ann@x.io\n");
  EXPECT_EQ(Ok("import_csv_preview", R"({"path":)" + Quote(p) + "}"),
            R"({"headers":["Name","Email"],"rows":[["Ann","ann@x.io"]],"total":1,"mapping":{"name":0,)"
            R"("firstName":null,"lastName":null,"email":1,"phone":null,"title":null,"company":null,"tags":null,)"
            R"("notes":null,"custom":{}},"preset":null})");
  apperr::Error e = Fails("import_csv_preview", R"({"path":)" + Quote(Path("none.csv")) + "}");
  EXPECT_EQ(e.Code, "io");
}

TEST_F(DataCsvTest, ImportRun) {
  std::string csv = "Name,Email\n";
  // The address repeats after 4000 rows: rows 4000 to 4499 reuse e0 to e499. With the skip policy
  // that gives 4000 created and 500 skipped.
  for (int i = 0; i < 4500; i++) csv += "n" + std::to_string(i) + ",e" + std::to_string(i % 4000) + "@x.io\n";
  const std::string p = Write("big.csv", csv);
  EXPECT_EQ(Ok("import_csv_run", R"({"path":)" + Quote(p) + R"(,"mapping":{"name":0,"email":1},"policy":"skip"})"),
            R"({"created":4000,"updated":0,"skipped":500,"customSkipped":0})");
  // The whole import is one write, so the hook runs once however many rows there are.
  EXPECT_EQ(writes_, 1);
  // Progress comes at 0, after every 2000 rows and at the end. The duplicates event is last
  // because the rescan starts after the import, and it arrives from a background task that Events
  // waits for.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"(import:progress {"done":0,"total":4500})",
                          R"(import:progress {"done":2000,"total":4500})",
                          R"(import:progress {"done":4000,"total":4500})",
                          R"(import:progress {"done":4500,"total":4500})",
                          R"(duplicates:changed {"contacts":0,"companies":0})",
                      }));
}

TEST_F(DataCsvTest, ImportRunFailures) {
  const std::string p = Write("p.csv", "Phone,Company\n555,Acme\n");
  // The arguments are valid here; the import refuses the mapping because neither a name nor an
  // email column is chosen.
  apperr::Error e =
      FailsUnchanged("import_csv_run", R"({"path":)" + Quote(p) + R"(,"mapping":{"phone":0,"company":1}})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Map a name or email column first");

  e = FailsUnchanged("import_csv_run", R"({"path":)" + Quote(p) + R"(,"mapping":{"name":0},"policy":"merge"})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "invalid arguments: unknown variant `merge`, expected one of `skip`, `update`, `create`");

  e = FailsUnchanged("import_csv_run", R"({"path":)" + Quote(Path("gone.csv")) + R"(,"mapping":{"name":0}})");
  EXPECT_EQ(e.Code, "io");
  // Covers all three failures above: none of them reached the first progress report or started a
  // rescan.
  EXPECT_EQ(Events(), std::vector<std::string>{});

  // An empty file reports (0, 0) once.
  const std::string empty = Write("empty.csv", "");
  // The policy is left out and accepted, and column 0 is allowed although the file has no columns.
  // The rescan still follows an import of nothing.
  EXPECT_EQ(Ok("import_csv_run", R"({"path":)" + Quote(empty) + R"(,"mapping":{"email":0}})"),
            R"({"created":0,"updated":0,"skipped":0,"customSkipped":0})");
  EXPECT_EQ(Events(), (std::vector<std::string>{R"(import:progress {"done":0,"total":0})",
                                                R"(duplicates:changed {"contacts":0,"companies":0})"}));
}

}  // namespace
}  // namespace qv::commands
