// Every report kind and KPI over one varied fixture, compared with the rows recorded in
// testdata/reports_golden.txt: how a kind reads its deals may change, what it answers may not.
// QV_UPDATE_GOLDEN=1 rewrites the file from the current code.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/reporttest.h"

namespace qv::db {
namespace {

using testing::ReportsTest;

// Times from the end of 2022 to the start of 2025 in steps that land on local midnights,
// month ends and the daylight-saving changes of the test's zone; deals on two pipelines (one
// archived stage set aside), mixed-case and missing sources, tags, lost reasons, recurring
// deals with both intervals and ends, one deleted deal, and activities of every kind.
constexpr const char* kFixture = R"(
INSERT INTO pipelines (id, name, position) VALUES (2, 'Partners', 1), (3, 'Old', 2);
UPDATE pipelines SET archived_at = 1700000000 WHERE id = 3;
INSERT INTO stages (id, name, position, kind, pipeline_id, probability) VALUES
  (20, 'Intro', 0, 'open', 2, 10), (21, 'Pilot', 1, 'open', 2, 60), (22, 'Signed', 2, 'won', 2, 100),
  (23, 'Dropped', 3, 'lost', 2, 0), (30, 'Old open', 0, 'open', 3, 50), (31, 'Old won', 1, 'won', 3, 100);
INSERT INTO lost_reasons (id, name, position) VALUES (50, 'Zeta reason', 0);
INSERT INTO contacts (id, name, source) VALUES
  (1, 'a', 'Referral'), (2, 'b', 'referral'), (3, 'c', 'Website'), (4, 'd', NULL), (5, 'e', ''),
  (6, 'f', 'Event'), (7, 'g', 'REFERRAL');
INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'partner'), (3, 'cold');
INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1), (1, 2), (2, 1), (3, 3), (6, 2), (7, 3);
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 160)
INSERT INTO deals (id, stage_id, title, position, value_cents, currency, probability_override, contact_id,
                   created_at, closed_at, expected_close_at, lost_reason_id, kind, billing_interval, ends_at)
SELECT i,
  CASE i % 9 WHEN 0 THEN 1 WHEN 1 THEN 2 WHEN 2 THEN 3 WHEN 3 THEN 5 WHEN 4 THEN 6 WHEN 5 THEN 20
             WHEN 6 THEN 22 WHEN 7 THEN 23 ELSE CASE WHEN i % 2 THEN 4 ELSE 30 END END,
  'Deal ' || i, i % 7, (i * 7919) % 250000 + (i % 5) * 3, CASE i % 3 WHEN 0 THEN 'USD' WHEN 1 THEN 'EUR' ELSE 'USD' END,
  CASE WHEN i % 4 = 0 THEN (i * 13) % 140 - 20 END,
  CASE WHEN i % 8 = 0 THEN NULL ELSE 1 + i % 7 END,
  1669849200 + (i * 389117) % 65000000,
  CASE WHEN i % 9 IN (3, 4, 6, 7) OR i % 11 = 0 THEN
    CASE i % 6 WHEN 0 THEN 1711839600 WHEN 1 THEN 1711843200 WHEN 2 THEN 1698530400
               ELSE 1672527600 + (i * 604777) % 63000000 END END,
  CASE WHEN i % 5 <> 0 THEN CASE i % 4 WHEN 0 THEN 1704063600 WHEN 1 THEN 1704063599
                                       ELSE 1700000000 + (i * 86399) % 40000000 END END,
  CASE WHEN i % 9 IN (4, 7) AND i % 3 <> 0 THEN CASE i % 5 WHEN 0 THEN 50 ELSE 1 + i % 3 END END,
  CASE WHEN i % 6 IN (3, 0) THEN 'recurring' ELSE 'one_time' END,
  CASE WHEN i % 6 = 3 THEN 'month' WHEN i % 6 = 0 AND i % 4 <> 0 THEN 'year' END,
  CASE WHEN i % 6 IN (3, 0) AND i % 5 < 2 THEN 1672527600 + (i * 7717) % 70000000 END
FROM k;
UPDATE deals SET deleted_at = 1700000000 WHERE id IN (12, 57);
INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at)
  SELECT d.id, NULL, CASE WHEN s.pipeline_id = 2 THEN 20 ELSE 1 END, d.created_at
  FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.id % 3 <> 1;
INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at)
  SELECT d.id, 1, CASE d.id % 4 WHEN 0 THEN 2 WHEN 1 THEN 3 WHEN 2 THEN 4 ELSE 6 END, d.created_at + 86400
  FROM deals d JOIN stages s ON s.id = d.stage_id WHERE s.pipeline_id = 1 AND d.id % 2 = 0;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 400)
INSERT INTO activities (contact_id, kind, body, created_at)
  SELECT CASE WHEN i % 6 = 0 THEN NULL ELSE 1 + i % 7 END,
    CASE i % 6 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' WHEN 3 THEN 'meeting'
      WHEN 4 THEN 'stage_change' ELSE 'followup_done' END,
    'body ' || i, 1695506400 + (i * 37313) % 14000000 FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 30)
INSERT INTO followups (contact_id, due_at, done_at)
  SELECT 1 + i % 7, 1704063600 + (i - 15) * 86400, CASE WHEN i % 4 = 0 THEN 1704063600 END FROM k;
INSERT INTO forecast_snapshots (month, currency, weighted_cents) VALUES
  ('2023-11', 'USD', 1000), ('2023-12', 'USD', 2000), ('2023-12', 'EUR', 300), ('2024-02', 'EUR', 55);
)";

// One run of a report. The name only labels the output line, while kind picks the function:
// Answers sends "mrr" to ReportsMrrAt and any other kind here to ReportsRun.
struct Case {
  std::string name;
  std::string kind;
  ReportConfig cfg;
};

// The order of this list is the order of lines in the recorded file, and the test compares line by
// line. A case added, moved or renamed here therefore needs the file rewritten, and adding one in
// the middle shifts every line after it.
std::vector<Case> Cases() {
  // Starts from a config with every option unset and lets fn set the ones the case is about, so
  // whatever a case does not name stays absent.
  auto with = [](auto fn) {
    ReportConfig c;
    fn(c);
    return c;
  };
  // Both ends are inclusive, so to is the last second of March: 1711922400 would already be local
  // midnight of 1 April. The two instants are two hours behind the same clock times in UTC, as
  // local time is on summer time at both ends.
  const int64_t from = 1696111200, to = 1711922399;  // 2023-10-01 to 2024-03-31, local
  std::vector<Case> out;
  // The kpi kind is not in this list because it needs a metric and a fixed now; Answers runs it in
  // a loop of its own.
  for (const char* kind : {"pipeline", "win_rate", "sales_cycle", "stage_conversion", "lost_reasons",
                           "revenue_by_source", "forecast", "activity", "mrr"}) {
    const std::string k = kind;
    out.push_back({k + " window", k, with([&](ReportConfig& c) {
                     c.From = from;
                     c.To = to;
                   })});
    out.push_back({k + " from only", k, with([&](ReportConfig& c) {
                     // The first half of 2024 in local time, from midnight of 1 January to the
                     // last second of 30 June.
                     c.From = 1704063600;
                     c.To = 1719784799;
                   })});
    // In this table forecast, activity and mrr get both window ends in every case. The other six
    // kinds also run once with an empty config, which sets no window and no filter.
    if (k != "forecast" && k != "activity" && k != "mrr") out.push_back({k + " all time", k, {}});
    out.push_back({k + " pipeline 2", k, with([&](ReportConfig& c) {
                     c.PipelineID = 2;
                     c.From = from;
                     c.To = to;
                   })});
    out.push_back({k + " source referral", k, with([&](ReportConfig& c) {
                     // The fixture spells this source three ways, on contacts 1, 2 and 7, so these
                     // lines pin down how the filter treats case.
                     c.Source = "referral";
                     c.From = from;
                     c.To = to;
                   })});
    out.push_back({k + " empty source", k, with([&](ReportConfig& c) {
                     // Empty text counts as unset, so these rows should be those of the window
                     // case of the same kind, which has the same bounds. The filter must not be
                     // taken as a search for contacts without a source.
                     c.Source = "";
                     c.From = from;
                     c.To = to;
                   })});
    out.push_back({k + " tag 1", k, with([&](ReportConfig& c) {
                     c.TagID = 1;
                     c.From = from;
                     c.To = to;
                   })});
  }
  for (const char* g : {"month", "stage"}) {
    out.push_back({std::string("pipeline by ") + g, "pipeline", with([&](ReportConfig& c) { c.GroupBy = g; })});
  }
  out.push_back({"pipeline by month pipeline 2", "pipeline", with([](ReportConfig& c) {
                   c.GroupBy = "month";
                   c.PipelineID = 2;
                 })});
  for (const char* g : {"month", "source", "tag"}) {
    out.push_back({std::string("win_rate by ") + g, "win_rate", with([&](ReportConfig& c) { c.GroupBy = g; })});
    out.push_back({std::string("win_rate by ") + g + " window tag 2", "win_rate", with([&](ReportConfig& c) {
                     c.GroupBy = g;
                     // Tag 2 is on contacts 1 and 6, and contact 1 carries tag 1 as well, so
                     // grouping by tag is run against a contact with more than one tag.
                     c.TagID = 2;
                     c.From = from;
                     c.To = to;
                   })});
  }
  out.push_back({"lost_reasons by month", "lost_reasons", with([](ReportConfig& c) { c.GroupBy = "month"; })});
  out.push_back({"lost_reasons by month window", "lost_reasons", with([&](ReportConfig& c) {
                   c.GroupBy = "month";
                   c.From = from;
                   c.To = to;
                 })});
  // To is local midnight of 1 January 2025 and is inclusive, so the window touches 26 local
  // months: December 2022, the 24 months of 2023 and 2024, and January 2025.
  out.push_back({"forecast across 2 years", "forecast", with([](ReportConfig& c) {
                   c.From = 1669849200;
                   c.To = 1735686000;
                 })});
  out.push_back({"activity across the autumn change", "activity", with([](ReportConfig& c) {
                   // The fixture dates its activities 1695506400 plus a remainder below 14000000,
                   // so this window, exactly 14000000 seconds long, holds all of them.
                   c.From = 1695506400;
                   c.To = 1709506400;
                 })});
  return out;
}

// KPIs and recurring revenue take "now" as an argument; these are the instants they run at.
constexpr int64_t kNows[] = {1704063600, 1711839600, 1698530400, 1719784799};

// Every case's answer, one line each.
std::string Answers(DB& db) {
  std::ostringstream got;
  for (const Case& c : Cases()) {
    // ReportsRun takes no now, so going through it would tie the recorded rows to the clock.
    // Calling ReportsMrrAt fixes the instant, and each mrr case yields four lines, one for each
    // entry of kNows.
    if (c.kind == "mrr") {
      for (int64_t now : kNows) {
        auto r = ReadV(db, [&](Q& q) { return ReportsMrrAt(q, c.cfg, now); });
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a string. EXPECT records the failure, and the empty result tells the caller to stop.
        EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
        if (!r) return {};
        got << c.name << " at " << now << "\t" << json::Encode(*r) << "\n";
      }
      continue;
    }
    auto r = ReadV(db, [&](Q& q) { return ReportsRun(q, c.kind, c.cfg); });
    EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    if (!r) return {};
    got << c.name << "\t" << json::Encode(*r) << "\n";
  }
  for (std::string_view metric : kKpiMetrics) {
    for (int64_t now : kNows) {
      // Filter 0 sets nothing, 1 keeps pipeline 2 and 2 keeps one source. With ten metrics and
      // four instants that makes 120 lines.
      for (int filter = 0; filter < 3; ++filter) {
        ReportConfig cfg;
        cfg.Metric = std::string(metric);
        if (filter == 1) cfg.PipelineID = 2;
        if (filter == 2) cfg.Source = "Referral";
        auto r = ReadV(db, [&](Q& q) { return ReportsKpiAt(q, cfg, now); });
        EXPECT_TRUE(r) << metric << ": " << r.error().Text();
        if (!r) return {};
        got << "kpi " << metric << " at " << now << " filter " << filter << "\t" << json::Encode(*r) << "\n";
      }
    }
  }
  return got.str();
}

// Answers runs twice over the same data: the first result is held against the recorded file, the
// second, taken after an index is dropped, against the first.
TEST_F(ReportsTest, EveryKindAnswersAsRecorded) {
  Exec(kFixture);
  const std::string got = Answers(*db_);
  // Must come before the update branch, or a failed run would overwrite the recorded file with
  // nothing.
  ASSERT_FALSE(got.empty());

  const std::string path = QV_DB_TESTDATA "/reports_golden.txt";
  // Only a value beginning with 1 rewrites the file. The skip then leaves the test, so an updating
  // run makes neither comparison below.
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::istringstream want;
  {
    std::stringstream all;
    all << in.rdbuf();
    want.str(all.str());
  }
  std::istringstream have(got);
  std::string w, h;
  int line = 0;
  while (true) {
    // Both streams are read on every turn to stay in step. The loop ends only when both run out
    // together, so a missing or extra line reaches the comparison instead of ending the loop
    // quietly.
    const bool more = bool(std::getline(want, w)), had = bool(std::getline(have, h));
    ++line;
    if (!more && !had) break;
    // Stops at the first difference, since one line too many or too few would make all later ones
    // differ as well.
    ASSERT_EQ(h, w) << "line " << line;
  }
  // A file opened read-only before the stage index was made reads its deals another way and
  // answers the same.
  Exec("DROP INDEX idx_deals_stage_value");
  EXPECT_EQ(Answers(*db_), got);
}

}  // namespace
}  // namespace qv::db
