/*
 * Tests the diagnostics report, the sample data commands and the perf commands by what they leave
 * behind: text built from a log file, database rows, and files in dir_. The log is found through
 * XDG_STATE_HOME, which the support fixture points below dir_. The sampleIds setting ties adding
 * and removing together: it names the latest set only, so after a second add the first set is out
 * of reach for removal.
 */
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/cmdtest.h"
#include "config/system.h"
#include "docs/quote_html.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

class SupportCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Set after the base SetUp, since the path is built from dir_.
    state_dir_ = std::make_unique<EnvVar>("XDG_STATE_HOME", (dir_ / "state").string());
    logDir_ = dir_ / "state" / "app.quorvane.desktop";
  }
  // Reverse order of SetUp: the variable points below dir_, so its holder goes before the base
  // tears down.
  void TearDown() override {
    state_dir_.reset();
    CommandTest::TearDown();
  }
  void WriteLog(const std::string& text, const std::string& name = "quorvane.log") {
    fs::create_directories(logDir_);
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // command reads it. Opening truncates, so a second call replaces the log.
    std::ofstream(logDir_ / name, std::ios::binary) << text;
  }
  // The report's lines after the heading.
  std::string Tail() {
    std::string report = OkV("diagnostics").AsString();
    // Version, system and architecture are written out here, so this expectation must change along
    // with them.
    const std::string head =
        fmt::format("Quorvane 1.0.0\nLinux {}\nArchitecture x86_64\n\nLast 200 log lines:\n", config::SystemVersion());
    EXPECT_TRUE(report.starts_with(head)) << report.substr(0, 200);
    EXPECT_TRUE(report.ends_with("\n"));
    // The extra 1 drops the newline the report puts after the tail.
    return report.substr(head.size(), report.size() - head.size() - 1);
  }
  std::unique_ptr<EnvVar> state_dir_;
  fs::path logDir_;
};

TEST_F(SupportCmdTest, DiagnosticsShowsTheTailOfTheCurrentLog) {
  EXPECT_EQ(Tail(), "(no log yet)");
  // Rotated generations are not read.
  WriteLog("old\n", "quorvane.log.1");
  EXPECT_EQ(Tail(), "(no log yet)");

  std::string log;
  for (int i = 1; i <= 250; i++) log += fmt::format("line {}\n", i);
  WriteLog(log + "\n\n");
  std::string tail = Tail();
  EXPECT_TRUE(tail.starts_with("line 51\nline 52\n")) << tail.substr(0, 40);
  EXPECT_TRUE(tail.ends_with("\nline 250")) << tail.substr(tail.size() - 40);
  // 200 lines have 199 newlines between them.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);

  // Covers both sides of the length limit: 2500 characters are cut to 2000 and marked, while
  // exactly 2000 pass unchanged. The last line also has no newline at its end.
  WriteLog("short\n" + std::string(2500, 'x') + "\n" + std::string(2000, 'y'));
  EXPECT_EQ(Tail(), "short\n" + std::string(2000, 'x') + " …\n" + std::string(2000, 'y'));
}

struct SampleIds {
  std::vector<int64_t> contacts, companies, deals, followups;
};
// The setting's value is itself JSON text inside a string, so it needs a parse of its own after
// settings_get.
SampleIds ParseIds(const std::string& text) {
  SampleIds ids;
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  auto list = [&](const char* key, std::vector<int64_t>& out) {
    // An entry that is not an integer becomes -1, which keeps the list sizes right for the count
    // checks.
    for (const auto& x : v->Get(key).Items()) out.push_back(x.Int64().value_or(-1));
  };
  list("contacts", ids.contacts);
  list("companies", ids.companies);
  list("deals", ids.deals);
  list("followups", ids.followups);
  return ids;
}

class SampleCmdTest : public CommandTest {
 protected:
  std::string IdsText() { return OkV("settings_get").Get("sampleIds").AsString(); }
  // Turns a result into text for comparing: columns joined by "|", NULL spelled out, and a newline
  // after every row, so no rows give an empty string.
  std::string Rows(std::string_view sql) {
    std::string out;
    Status st = db_->Read([&](db::Q& q) -> Status {
      auto rows = QV_TRY(q.Query(sql));
      while (rows.Next()) {
        for (int i = 0; i < rows.row().ColumnCount(); i++) {
          out += (i ? "|" : "") + (rows.row().IsNull(i) ? std::string("NULL") : rows.row().Text(i));
        }
        out += "\n";
      }
      // Handed back after the loop so that a query that breaks off midway fails the test instead
      // of looking like a shorter result.
      return rows.Error();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
};

TEST_F(SampleCmdTest, AddsOneMarkedSet) {
  // The tag and the currency exist beforehand: the set must reuse this tag, so the count stays 1,
  // and its deals must take EUR.
  Sql("INSERT INTO tags (name) VALUES ('Sample'); INSERT INTO settings (key, value) VALUES ('currency', 'EUR')");
  EXPECT_EQ(Ok("sample_data_add"), "null");
  EXPECT_EQ(writes_, 1);
  std::string text = IdsText();
  EXPECT_TRUE(text.starts_with(R"({"contacts":[)")) << text;
  SampleIds ids = ParseIds(text);
  EXPECT_EQ(ids.contacts.size(), 5u);
  EXPECT_EQ(ids.companies.size(), 2u);
  EXPECT_EQ(ids.deals.size(), 3u);
  EXPECT_EQ(ids.followups.size(), 2u);
  EXPECT_EQ(Int("SELECT count(*) FROM tags"), 1);

  EXPECT_EQ(Int("SELECT count(*) FROM companies WHERE name LIKE '% (sample)'"), 2);
  // The second column is 1 only for a contact without a company, here the fifth. The third checks
  // the last contact: 518400 seconds are six days, with 60 seconds allowed for the test's own
  // running time.
  EXPECT_EQ(
      Rows("SELECT c.title, coalesce(c.company_id, 0) = 0, unixepoch() - c.last_contacted_at BETWEEN 518400 AND "
           "518460, c.email_norm IS NOT NULL, t.name FROM contacts c JOIN contact_tags ct ON ct.contact_id = c.id "
           "JOIN tags t ON t.id = ct.tag_id WHERE c.name LIKE '% (sample)' ORDER BY c.id"),
      "Founder|0|1|1|Sample\nHead of Design|0|1|1|Sample\nOperations|0|1|1|Sample\nCEO|0|1|1|Sample\n"
      "Freelance producer|1|1|1|Sample\n");
  EXPECT_EQ(Int(fmt::format("SELECT count(DISTINCT company_id) FROM contacts WHERE id IN ({}, {})", ids.contacts[0],
                            ids.contacts[1])),
            1);
  // With the stages as they start out, the three deals spread over stages 1 to 3, and their
  // positions count up from 1000.
  EXPECT_EQ(Rows("SELECT title, value_cents, stage_id, position, currency FROM deals ORDER BY id"),
            "Website redesign (sample)|480000|1|1000.0|EUR\nBrand refresh (sample)|220000|2|1001.0|EUR\n"
            "Quarterly retainer (sample)|900000|3|1002.0|EUR\n");
  EXPECT_EQ(Rows(fmt::format("SELECT contact_id = {} AND title LIKE 'Website%' FROM deals ORDER BY id LIMIT 1",
                             ids.contacts[0])),
            "1\n");
  // Due now and in two days, the same now as the contacts' last contact six days before.
  EXPECT_EQ(Rows("SELECT f.note, f.due_at - c.last_contacted_at - 518400 FROM followups f "
                 "JOIN contacts c ON c.id = f.contact_id ORDER BY f.id"),
            "Send the proposal (sample)|0\nCheck in after the workshop (sample)|172800\n");
}

TEST_F(SampleCmdTest, StagesForTheDeals) {
  // One open stage takes all three.
  Sql("UPDATE stages SET kind = 'won' WHERE kind = 'open' AND id <> 3");
  // Only stage 3 is left open, so there is no second or third open stage to spread over.
  Ok("sample_data_add");
  EXPECT_EQ(Rows("SELECT DISTINCT stage_id FROM deals"), "3\n");

  // No open stage: stage 1; without a stage 1 nothing of the set stays.
  Sql("DELETE FROM deals; UPDATE stages SET kind = 'won' WHERE id = 3");
  Ok("sample_data_add");
  EXPECT_EQ(Rows("SELECT DISTINCT stage_id FROM deals"), "1\n");
  // With stage 1 gone as well, the deals have no stage to go to and the add fails.
  Sql("DELETE FROM deals; DELETE FROM stages WHERE id = 1");
  std::string before = IdsText();
  auto e = FailsUnchanged("sample_data_add");
  EXPECT_EQ(e.Code, "db");
  // sampleIds still holds the text of the add before, so a failed add does not lose track of that
  // set.
  EXPECT_EQ(IdsText(), before);
}

TEST_F(SampleCmdTest, RemoveTakesOutTheLastSetOnly) {
  Ok("sample_data_add");
  SampleIds first = ParseIds(IdsText());
  Ok("sample_data_add");
  SampleIds second = ParseIds(IdsText());
  EXPECT_EQ(Int("SELECT count(*) FROM contacts"), 10);
  // The user's own contact joins the second set's first company.
  Sql(fmt::format("INSERT INTO contacts (name, company_id) VALUES ('Mine', {})", second.companies[0]));
  Sql(fmt::format("INSERT INTO activities (deal_id, kind, body) VALUES ({}, 'note', 'x')", second.deals[0]));

  EXPECT_EQ(Ok("sample_data_remove"), "null");
  EXPECT_EQ(IdsText(), "");
  // Two sets of five and the user's own contact make 11; removing the second set leaves 6.
  EXPECT_EQ(Int("SELECT count(*) FROM contacts"), 6);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM contacts WHERE id = {}", first.contacts[0])), 1);
  // Of the second set's companies only the unused one goes. The other stays because the user's
  // contact belongs to it.
  EXPECT_EQ(Rows("SELECT id FROM companies ORDER BY id"),
            fmt::format("{}\n{}\n{}\n", first.companies[0], first.companies[1], second.companies[0]));
  EXPECT_EQ(Int("SELECT count(*) FROM deals"), 3);
  EXPECT_EQ(Int("SELECT count(*) FROM followups"), 2);
  // The note was the user's, but it hung on a sample deal and goes with it.
  EXPECT_EQ(Int("SELECT count(*) FROM activities"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM tags WHERE name = 'sample'"), 1);  // the first set still carries it

  // Nothing recorded: only a tag nobody carries goes.
  Sql("DELETE FROM contact_tags");
  EXPECT_EQ(Ok("sample_data_remove"), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM contacts"), 6);
  // Two adds and two removes. The second remove counts too, although no set was recorded, while
  // the direct Sql calls do not.
  EXPECT_EQ(writes_, 4);
}

TEST_F(CommandTest, PerfMarksAreMillisecondsSinceStart) {
  double last = 0;
  for (int i = 0; i < 5; i++) {
    auto v = OkV("perf_mark", R"({"name":"boot"})");
    std::string text = json::Encode(v);
    double ms = v.Double();
    EXPECT_GE(ms, last);
    last = ms;
    size_t dot = text.find('.');
    // Counts the digits after the point: for "12.345" the size is 6 and the point is at 2, which
    // gives 3. A whole number has no point and passes.
    EXPECT_TRUE(dot == std::string::npos || text.size() - dot - 1 <= 3) << text;
    EXPECT_DOUBLE_EQ(std::round(ms * 1000) / 1000, ms);
  }
}

TEST_F(CommandTest, PerfReportWritesTheResultsBesideTheDatabase) {
  // None of these values may end the process; if one did, the test run itself would stop here.
  for (const char* exit : {"true", "1 ", ""}) {
    EnvVar e("QUORVANE_PERF_EXIT", exit);
    EXPECT_EQ(Ok("perf_report", R"({"json":"{\"boot\": 12.5} not checked"})"), "null") << exit;
  }
  std::ifstream in(dir_ / "perf-results.json");
  // The text is written as it came, even though it is not valid JSON.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"boot": 12.5} not checked)");
  EXPECT_EQ(std::filesystem::status(dir_ / "perf-results.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A failed write answers io and never exits.
  EnvVar e("QUORVANE_PERF_EXIT", "1");
  std::filesystem::remove(dir_ / "perf-results.json");
  // A directory with the result file's name makes the write fail.
  std::filesystem::create_directory(dir_ / "perf-results.json");
  auto err = Fails("perf_report", R"({"json":"{}"})");
  EXPECT_EQ(err.Code, "io");
  EXPECT_TRUE(err.Message.starts_with("file error: ")) << err.Message;
}

// perf_quote_pdf lays out its sample quote and hands it to the shell; a shell without a
// renderer refuses with its own text.
TEST_F(CommandTest, PerfQuotePdfRendersTheSampleQuoteThroughTheShell) {
  // Stands in for the renderer: it keeps copies of the arguments, since the views need not outlive
  // the call, and writes a file as a real export would.
  struct Paper : NoShell {
    std::string html, paper, path;
    Status QuotePDF(std::string_view h, std::string_view p, std::string_view out) override {
      html = h, paper = p, path = out;
      std::ofstream(path) << "%PDF-1.4";
      return {};
    }
  };
  auto shell = std::make_shared<Paper>();
  state_->Shell = shell;
  std::ofstream(dir_ / "perf-quote.pdf") << "old";
  json::Value ms = OkV("perf_quote_pdf");
  ASSERT_TRUE(ms.IsNumber());
  EXPECT_GE(ms.Double(), 0);
  // Holds only if the value was already rounded to three decimals, as with perf_mark.
  EXPECT_DOUBLE_EQ(std::round(ms.Double() * 1000) / 1000, ms.Double());
  EXPECT_EQ(shell->paper, "a4");
  EXPECT_EQ(shell->path, (dir_ / "perf-quote.pdf").string());
  EXPECT_EQ(docs::titleToken(shell->html), "perf-quote");
  for (const char* text : {"Q-PERF", "Design and build, phase 20", "Includes reviews and handover", "Website",
                           "data-h=\"746\""})  // the ledger look on A4
    EXPECT_NE(shell->html.find(text), std::string::npos) << text;

  state_->Shell = std::make_shared<NoShell>();
  auto e = Fails("perf_quote_pdf");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "PDF export needs the desktop app");
  EXPECT_FALSE(fs::exists(dir_ / "perf-quote.pdf"));  // the earlier file went first
}

}  // namespace
}  // namespace qv::commands
