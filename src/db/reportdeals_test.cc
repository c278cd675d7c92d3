// The report frame and the deal reports, under a zone with daylight saving.
#include <optional>
#include <string>
#include <vector>

#include "db/reporttest.h"

namespace qv::db {
namespace {

using testing::D;
using testing::ExpectAppError;
using testing::ReportsTest;
using namespace testing::stages;

// ---- the frame -------------------------------------------------------------------------------

TEST_F(ReportsTest, NamesAreExactKinds) {
  // Kinds are matched with case, so a capital P is enough to miss, and the message ends with the
  // requested name as given, which leaves a trailing space for the empty one.
  ExpectAppError(RunFails("Pipeline"), "validation", "Unknown report Pipeline");
  ExpectAppError(RunFails(""), "validation", "Unknown report ");
}

// With no deals the pipeline report still has rows, because it seeds one per open stage before it
// reads any deal. Win rate makes a row when a counted deal first needs it, so its list stays
// empty.
TEST_F(ReportsTest, NewDatabaseListsOpenStagesAndNoWinRate) {
  Report r = Run("pipeline");
  EXPECT_EQ(json::Encode(r), R"({"report":"pipeline","rows":[)"
                             R"({"key":"1","label":"Sales ▸ Lead","values":{},"dealIds":[]},)"
                             R"({"key":"2","label":"Sales ▸ Contacted","values":{},"dealIds":[]},)"
                             R"({"key":"3","label":"Sales ▸ Proposal","values":{},"dealIds":[]},)"
                             R"({"key":"4","label":"Sales ▸ Negotiation","values":{},"dealIds":[]}],"currencies":[]})");
  ReportConfig one;
  // Once a pipeline is chosen the stage name stands alone as the label, without the "Sales ▸ "
  // prefix.
  one.PipelineID = 1;
  EXPECT_EQ(Run("pipeline", one).Rows[2].Label, "Proposal");
  EXPECT_EQ(json::Encode(Run("win_rate")), R"({"report":"win_rate","rows":[],"currencies":[]})");
}

TEST_F(ReportsTest, MoneyStaysPerCurrencyAndIdsStopAt500) {
  // The two deals share one row and one count, but their cents are summed under separate currency
  // keys. Half of 999 is 499.5 and rounds up, so both weighted sums read 500 although the open
  // sums differ.
  Deal({.stage = kProposal, .value = 1000, .currency = "USD", .prob = 50});
  Deal({.stage = kProposal, .value = 999, .currency = "EUR", .prob = 50});
  Report r = Run("pipeline");
  EXPECT_EQ(json::Encode(r.Rows[2].Values),
            R"({"count":2,"open:EUR":999,"open:USD":1000,"weighted:EUR":500,"weighted:USD":500})");
  // The currencies come out sorted: EUR precedes USD although the USD deal was inserted first.
  EXPECT_EQ(r.Currencies, (std::vector<std::string>{"EUR", "USD"}));

  Exec("DELETE FROM deals");
  // The ids are 1000 - i for i from 1 to 600, so they run from 999 down to 400 while the positions
  // rise. That sets id order against position order, and the first 500 by id are 400 to 899.
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 600) "
      "INSERT INTO deals (id, stage_id, title, position, value_cents) SELECT 1000 - i, 1, 'd', i, 1 FROM k");
  r = Run("pipeline");
  // The cap applies to the id list alone; the count and the sums still cover the 600 deals.
  EXPECT_EQ(r.Rows[0].Values.at("count"), 600);
  EXPECT_EQ(r.Rows[0].Values.at("open:USD"), 600);
  ASSERT_EQ(r.Rows[0].DealIDs.size(), 500u);
  EXPECT_EQ(r.Rows[0].DealIDs.front(), 400);  // selection order is by id within a stage
  EXPECT_EQ(r.Rows[0].DealIDs.back(), 899);
}

TEST_F(ReportsTest, WeightedValueClampsAndRoundsHalfUp) {
  struct Case {
    // Probabilities are held to 0..100 before use: 150 gives the full 1000 and -5 gives 0.
    // Fractions round half up: 1 at 50 is 0.5 and becomes 1, 3 at 33 is 0.99 and becomes 1.
    int64_t value, prob, want;
  } cases[] = {{1000, 150, 1000}, {1000, -5, 0}, {1, 50, 1}, {999, 50, 500}, {3, 33, 1}, {0, 50, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReportsWeighted(c.value, c.prob), c.want) << c.value << " at " << c.prob;
  }
  // The stage's probability counts when the deal has no override.
  Exec("UPDATE stages SET probability = 40 WHERE id = 2");
  // The first deal takes the stage's 40 percent and adds 400. The second's override of 150 is held
  // to 100 and adds 1000, hence 1400.
  Deal({.stage = kContacted, .value = 1000});
  Deal({.stage = kContacted, .value = 1000, .prob = 150});
  EXPECT_EQ(Run("pipeline").Rows[1].Values.at("weighted:USD"), 1400);
}

TEST_F(ReportsTest, PercentAndMedian) {
  // Results have one decimal, with halves rounded up: 1/16 is 6.25 percent and gives 6.3, 1/2000
  // is 0.05 and gives 0.1. A whole of zero yields 0 instead of a division by zero, which a report
  // row with no deals depends on.
  struct Case {
    int64_t part, whole;
    double want;
  } cases[] = {{2, 3, 66.7}, {1, 8, 12.5}, {1, 3, 33.3}, {0, 0, 0}, {5, 5, 100}, {1, 16, 6.3}, {1, 2000, 0.1}};
  for (const auto& c : cases) EXPECT_EQ(ReportsPercent(c.part, c.whole), c.want) << c.part << "/" << c.whole;
  EXPECT_EQ(ReportsMedian({}), 0);
  // The input need not be sorted: 10, 1, 2 has the middle value 2, and 4, 1, 10, 2 averages its
  // two middle values, 2 and 4, to 3.
  EXPECT_EQ(ReportsMedian({10, 1, 2}), 2);
  EXPECT_EQ(ReportsMedian({4, 1, 10, 2}), 3);
}

TEST_F(ReportsTest, MonthSeriesFollowsTheLocalCalendar) {
  struct Case {
    std::string from, to;
    size_t count;
    std::string first, last;
  } cases[] = {
      {"2024-11-15 00:00", "2025-02-01 00:30", 4, "2024-11", "2025-02"},
      // Midnight local on 1 March is still February in UTC.
      {"2025-03-01 00:30", "2025-03-31 23:59", 1, "2025-03", "2025-03"},
      {"2025-03-01 00:00", "2025-02-01 00:00", 0, "", ""},
      {"2000-01-01 00:00", "2029-12-31 00:00", 240, "2000-01", "2019-12"},
  };
  // Both end months belong to the series, so November to February is 4. A start after the end
  // gives an empty series, not an error. A long range stops at 240 months and keeps the earliest
  // ones: 20 years from 2000-01 end at 2019-12.
  for (const auto& c : cases) {
    auto months = ReadV(*db_, [&](Q& q) { return ReportsMonthsBetween(q, Local(c.from), Local(c.to)); });
    ASSERT_TRUE(months) << months.error().Text();
    ASSERT_EQ(months->size(), c.count) << c.from;
    // An empty series has no front or back to read, so the ends are compared just for the cases
    // that expect months.
    if (c.count) {
      EXPECT_EQ(months->front(), c.first);
      EXPECT_EQ(months->back(), c.last);
    }
  }
  // The cases above look at the ends and the length; this one also checks the months between them
  // across the turn of the year. An end at exactly midnight on 1 February still brings February
  // in.
  auto m =
      ReadV(*db_, [&](Q& q) { return ReportsMonthsBetween(q, Local("2024-11-15 00:00"), Local("2025-02-01 00:00")); });
  EXPECT_EQ(*m, (std::vector<std::string>{"2024-11", "2024-12", "2025-01", "2025-02"}));
}

TEST_F(ReportsTest, SelectionFiltersBySourceTagAndPipeline) {
  int64_t referral = Contact("referral"), web = Contact("Website"), none = Contact();
  Exec("INSERT INTO tags (id, name) VALUES (7, 'vip')");
  Exec("INSERT INTO contact_tags VALUES (?1, 7)", web);
  int64_t a = Deal({.contact = referral}), b = Deal({.contact = web}), c = Deal({.contact = none});
  int64_t orphan = Deal({});
  // A set deleted_at takes the deal out of the selection, so this id must be missing even from the
  // unfiltered list below.
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = ?1", orphan);
  // Calls the shared selection directly, without a report on top. The ids are kept in the order
  // returned, so the comparisons below check order as well as membership.
  auto ids = [&](const ReportConfig& cfg) {
    auto deals = ReadV(*db_, [&](Q& q) { return ReportsDeals(q, cfg); });
    std::vector<int64_t> out;
    for (const auto& d : *deals) out.push_back(d.ID);
    return out;
  };
  ReportConfig cfg;
  EXPECT_EQ(ids(cfg), (std::vector<int64_t>{a, b, c}));
  // An empty source means no filter. It does not mean contacts without a source, which would leave
  // c alone.
  cfg.Source = "";
  EXPECT_EQ(ids(cfg), (std::vector<int64_t>{a, b, c}));
  // The source filter ignores case: the contact was stored as "referral".
  cfg.Source = "Referral";
  EXPECT_EQ(ids(cfg), (std::vector<int64_t>{a}));
  // The config is cleared between filters, since a leftover source would combine with the tag and
  // hide b.
  cfg = {};
  cfg.TagID = 7;
  EXPECT_EQ(ids(cfg), (std::vector<int64_t>{b}));
  cfg = {};
  // An id with no pipeline behind it selects nothing and is not an error.
  cfg.PipelineID = 2;
  EXPECT_TRUE(ids(cfg).empty());
}

// ---- pipeline ----------------------------------------------------------------------------------

TEST_F(ReportsTest, PipelineByMonthPutsNoCloseDateLast) {
  Deal({.value = 100});
  Deal({.value = 200, .expected = Local("2025-03-31 23:30")});  // still March locally
  Deal({.value = 300, .expected = Local("2025-01-10 12:00")});
  Deal({.stage = kWon, .value = 999, .expected = Local("2025-01-10 12:00")});  // not open
  // The open deals were inserted in the reverse of the expected order, no date first and January
  // last, so the rows come out right through the month sort and not through the order in which
  // they were met.
  Report r = Run("pipeline", Group("month"));
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(r.Rows[0].Key, "2025-01");
  EXPECT_EQ(r.Rows[0].Label, "2025-01");
  EXPECT_EQ(r.Rows[1].Key, "2025-03");
  EXPECT_EQ(r.Rows[2].Key, "none");
  EXPECT_EQ(r.Rows[2].Label, "No close date");
  EXPECT_EQ(r.Rows[2].Values.at("open:USD"), 100);
}

TEST_F(ReportsTest, PipelineCountsOpenDealsOfArchivedPipelinesInAnExtraRow) {
  Exec("INSERT INTO pipelines (id, name, position, archived_at) VALUES (2, 'Old', 1, 1)");
  Exec("INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (20, 'Old lead', 0, 'open', 2)");
  // The rows are seeded from pipelines that are not archived, so stage 20 has none when this deal
  // is read. A row is then added behind the four seeded ones, with the stage id as both key and
  // label, and the money is not lost from the report.
  int64_t d = Deal({.stage = 20, .value = 5});
  Report r = Run("pipeline");
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(r.Rows[4].Key, "20");
  EXPECT_EQ(r.Rows[4].Label, "20");
  EXPECT_EQ(r.Rows[4].DealIDs, std::vector<int64_t>{d});
}

// ---- forecast ----------------------------------------------------------------------------------

TEST_F(ReportsTest, ForecastSetsSnapshotsBesideWins) {
  // The 2024-01 snapshot lies before the series asked for below and must not add a row or a value.
  Exec(
      "INSERT INTO forecast_snapshots (month, currency, weighted_cents) VALUES "
      "('2025-03', 'USD', 120000), ('2024-01', 'USD', 5)");
  int64_t contact = Contact("web");
  // Ten past midnight on 1 March is still February in UTC, so this win lands in the right row only
  // if months are cut in local time.
  int64_t a = Deal({.stage = kWon, .value = 50000, .contact = contact, .closed = Local("2025-03-01 00:10")});
  int64_t b = Deal({.stage = kWon, .value = 25000, .closed = Local("2025-03-20 12:00")});
  Deal({.stage = kWon, .value = 7, .closed = Local("2024-12-01 12:00")});   // outside the series
  Deal({.stage = kLost, .value = 9, .closed = Local("2025-03-20 12:00")});  // not won
  Deal({.stage = kLead, .value = 9, .expected = Local("2025-03-20 12:00")});
  ReportConfig cfg;
  // The bounds widen to whole local months: a start on 10 February gives a February row, and an
  // end at the first instant of April gives an April row. Months without data keep their empty
  // rows because the series is seeded first.
  cfg.From = Local("2025-02-10 00:00");
  cfg.To = Local("2025-04-01 00:00");
  Report r = Run("forecast", cfg);
  EXPECT_EQ(Rows(r),
            R"([{"key":"2025-02","label":"2025-02","values":{},"dealIds":[]},)"
            R"({"key":"2025-03","label":"2025-03","values":{"forecast:USD":120000,"won:USD":75000},"dealIds":[)" +
                std::to_string(a) + "," + std::to_string(b) +
                R"(]},{"key":"2025-04","label":"2025-04","values":{},"dealIds":[]}])");
  // Filters reach the wins, never the snapshots.
  cfg.Source = "nobody";
  // No contact has the source "nobody", so the 75000 won disappears while the snapshot stays.
  EXPECT_EQ(json::Encode(Run("forecast", cfg).Rows[1].Values), R"({"forecast:USD":120000})");
}

// ---- win rate ----------------------------------------------------------------------------------

TEST_F(ReportsTest, WinRateByMonthWindowAndRate) {
  const int64_t march = Local("2025-03-10 12:00");
  Deal({.stage = kWon, .closed = march});
  Deal({.stage = kWon, .closed = march});
  Deal({.stage = kLost, .closed = march});
  Deal({.stage = kLost, .closed = Local("2025-04-10 12:00")});
  Deal({.stage = kWon});                    // no closing time
  Deal({.stage = kLead, .closed = march});  // open
  Report r = Run("win_rate");
  // Two wins of three closed deals give 66.7. The deal without a closing time and the open deal
  // are skipped, although the latter has a closing time in March.
  EXPECT_EQ(json::Encode(r.Rows[0].Values), R"({"lost":1,"rate":66.7,"won":2})");
  // A count of zero is left out of the values, so April has no "won" key, but the rate is written
  // for every row.
  EXPECT_EQ(json::Encode(r.Rows[1].Values), R"({"lost":1,"rate":0})");
  ReportConfig cfg;
  cfg.To = march;  // inclusive
  EXPECT_EQ(Run("win_rate", cfg).Rows.size(), 1u);
  cfg.To.reset();
  // One second past the shared closing time drops the three March deals, which leaves April as the
  // first row.
  cfg.From = march + 1;
  EXPECT_EQ(Run("win_rate", cfg).Rows[0].Key, "2025-04");
}

TEST_F(ReportsTest, WinRateBySourceAndByTag) {
  // The two spellings fold into one lower-case key, "referral"; the row's label is the spelling
  // met first.
  int64_t upper = Contact("Referral"), lower = Contact("referral"), bare = Contact();
  Exec("INSERT INTO tags (id, name) VALUES (3, 'three'), (12, 'twelve')");
  // The first contact has both tags, so its deal counts once in each tag's row. The rows therefore
  // add up to 5 for 4 deals and must not be summed as a total.
  Exec("INSERT INTO contact_tags VALUES (?1, 3), (?1, 12), (?2, 3)", upper, lower);
  int64_t a = Deal({.stage = kWon, .contact = upper, .closed = 1});
  int64_t b = Deal({.stage = kLost, .contact = lower, .closed = 1});
  int64_t c = Deal({.stage = kWon, .contact = bare, .closed = 1});
  int64_t d = Deal({.stage = kWon, .closed = 1});

  Report bySource = Run("win_rate", Group("source"));
  ASSERT_EQ(bySource.Rows.size(), 2u);
  // A contact without a source and a deal without a contact share this row, and its empty key
  // sorts before the others.
  EXPECT_EQ(bySource.Rows[0].Key, "");
  EXPECT_EQ(bySource.Rows[0].Label, "No source");
  EXPECT_EQ(bySource.Rows[0].DealIDs, (std::vector<int64_t>{c, d}));
  EXPECT_EQ(bySource.Rows[1].Key, "referral");
  EXPECT_EQ(bySource.Rows[1].Label, "Referral");
  EXPECT_EQ(json::Encode(bySource.Rows[1].Values), R"({"lost":1,"rate":50,"won":1})");

  Report byTag = Run("win_rate", Group("tag"));
  std::string keys, labels;
  for (const auto& row : byTag.Rows) {
    keys += row.Key + ",";
    labels += row.Label + ",";
  }
  // Keys are sorted as text and not as numbers, so "12" precedes "3", and "none" follows the
  // digits.
  EXPECT_EQ(keys, "12,3,none,");
  EXPECT_EQ(labels, "twelve,three,No tag,");
  EXPECT_EQ(byTag.Rows[0].DealIDs, (std::vector<int64_t>{a}));
  EXPECT_EQ(byTag.Rows[1].DealIDs, (std::vector<int64_t>{a, b}));
  EXPECT_EQ(byTag.Rows[2].DealIDs, (std::vector<int64_t>{c, d}));
}

// Past a few thousand deals the contacts' sources and tag links are read in one pass each,
// by a table of contact ids when the ids are dense and by search when they are far apart; a
// small window reads by closing time in another order. The rows still equal the plain SQL
// grouping: keys, first labels, counts and the first deal ids in the selection's order.
TEST_F(ReportsTest, WinRateBySourceAndTagMatchSqlAtScale) {
  // STEP stands for the spacing of the contact ids and is filled in per round. NULL and '' must
  // both end up under no source, and 'Web' and 'WEB' under one key. The second tag insert skips
  // contacts with remainder 2 by 3, which may already hold tag 10, so no link is inserted twice;
  // it also gives some contacts two tags.
  constexpr const char* kFill = R"(
INSERT INTO pipelines (id, name, position) VALUES (2, 'Second', 7);
INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (20, 'Signed', 0, 'won', 2), (21, 'Gone', 1, 'lost', 2);
INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b'), (10, 'c');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000)
INSERT INTO contacts (id, name, source) SELECT i * STEP, 'c',
  CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 'Web' WHEN 2 THEN 'WEB' WHEN 3 THEN '' ELSE 'Fair' END FROM k;
INSERT INTO contact_tags (contact_id, tag_id) SELECT id, CASE (id / STEP) % 3 WHEN 0 THEN 1 WHEN 1 THEN 2 ELSE 10 END
  FROM contacts WHERE (id / STEP) % 4 <> 0;
INSERT INTO contact_tags (contact_id, tag_id) SELECT id, 10 FROM contacts WHERE (id / STEP) % 7 = 0 AND (id / STEP) % 3 <> 2;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 6000)
INSERT INTO deals (id, stage_id, title, position, contact_id, closed_at, deleted_at)
  SELECT i, CASE i % 6 WHEN 0 THEN 1 WHEN 1 THEN 6 WHEN 2 THEN 20 WHEN 3 THEN 21 ELSE 5 END, 'd', i,
    CASE WHEN i % 11 = 0 THEN NULL ELSE (1 + (i * 7) % 3000) * STEP END,
    CASE WHEN i % 13 = 0 THEN NULL ELSE 1700000000 + i * 3600 END, CASE WHEN i % 17 = 0 THEN 1 END FROM k;
)";
  // ?1..?2 the window; KEY, LABEL and JOINS the grouping.
  constexpr const char* kOracle = R"(
WITH sel AS (
  SELECT d.id, s.kind = 'won' AS won, d.contact_id, p.position AS pp, s.position AS sp FROM deals d
  JOIN stages s ON s.id = d.stage_id JOIN pipelines p ON p.id = s.pipeline_id
  WHERE d.deleted_at IS NULL AND s.kind IN ('won', 'lost') AND d.closed_at BETWEEN ?1 AND ?2),
g AS (SELECT KEY AS k, LABEL AS l, sel.* FROM sel JOINS),
r AS (SELECT g.*, row_number() OVER w AS n, first_value(l) OVER w AS fl FROM g WINDOW w AS (PARTITION BY k ORDER BY pp, sp, id)),
lines AS (SELECT k, k || '|' || fl || '|' || sum(won) || '|' || sum(NOT won) || '|' ||
  coalesce(group_concat(CASE WHEN n <= 500 THEN id END, ',' ORDER BY n), '') AS line FROM r GROUP BY k)
SELECT coalesce(group_concat(line, char(10) ORDER BY k), '') FROM lines)";
  // Replaces until the placeholder is gone, so the replacement must not contain the placeholder
  // itself or the loop would not end.
  auto replaced = [](std::string text, std::string_view what, std::string_view with) {
    for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
    return text;
  };
  // The tag key is cast to text so that SQL orders the lines as the report orders its string keys:
  // 1, 10, 2.
  struct Grouping {
    const char* name;
    const char* key;
    const char* label;
    const char* joins;
  } groups[] = {
      {"source", "lower(coalesce(c.source, ''))",
       "CASE WHEN coalesce(c.source, '') = '' THEN 'No source' ELSE c.source END",
       "LEFT JOIN contacts c ON c.id = sel.contact_id"},
      {"tag", "coalesce(CAST(ct.tag_id AS TEXT), 'none')", "coalesce(t.name, 'No tag')",
       "LEFT JOIN contact_tags ct ON ct.contact_id = sel.contact_id LEFT JOIN tags t ON t.id = ct.tag_id"},
  };
  // Spacing 1 keeps the contact ids within the limit for the table indexed by id; spacing 100000
  // takes them up to 300 million, far past it, so links are found by search.
  for (const char* step : {"1", "100000"}) {
    // The fill uses fixed ids, so what the round before left must go first or the inserts would
    // collide.
    Exec(
        "DELETE FROM deals; DELETE FROM contact_tags; DELETE FROM contacts; DELETE FROM tags; "
        "DELETE FROM stages WHERE pipeline_id = 2; DELETE FROM pipelines WHERE id = 2");
    Exec(replaced(kFill, "STEP", step));
    // The wide window holds over 2,000 distinct contacts and takes the single pass over the tag
    // links. The narrow one spans deals 100 to 200, as 1700360000 is 100 hours past the base time,
    // and takes the lookups. With the two spacings, each way of reading meets each way of finding
    // links.
    for (const auto& [from, to] : {std::pair<int64_t, int64_t>{0, 1800000000}, {1700360000, 1700720000}}) {
      for (const Grouping& g : groups) {
        ReportConfig cfg = Group(g.name);
        // The wide round leaves the report unbounded, while the SQL still gets 0 to 1800000000.
        // Both select the same deals, since the last closing time is 1721600000.
        if (from > 0) {
          cfg.From = from;
          cfg.To = to;
        }
        const Report report = Run("win_rate", cfg);
        std::string got;
        for (const ReportRow& row : report.Rows) {
          std::string ids;
          for (int64_t id : row.DealIDs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
          // Zero counts are absent from the values and read as 0 here, to match the SQL sums. The
          // cast to an integer keeps decimals out of the text.
          auto count = [&](const char* k) { return row.Values.contains(k) ? int64_t(row.Values.at(k)) : 0; };
          got += (got.empty() ? "" : "\n") + row.Key + "|" + row.Label + "|" + std::to_string(count("won")) + "|" +
                 std::to_string(count("lost")) + "|" + ids;
        }
        const std::string want = One<std::string>(
            replaced(replaced(replaced(kOracle, "KEY", g.key), "LABEL", g.label), "JOINS", g.joins), from, to);
        EXPECT_EQ(got, want) << g.name << " ids " << step << " window from " << from;
        // Two empty results would compare equal, so the expected text must hold at least one row.
        EXPECT_NE(want.find('|'), std::string::npos);
      }
    }
  }
}

// ---- sales cycle -------------------------------------------------------------------------------

TEST_F(ReportsTest, SalesCycleAverageMedianAndGroups) {
  // The "all" row is written even with no deals, and its average and median are then 0 rather than
  // a division by zero.
  EXPECT_EQ(Rows(Run("sales_cycle")),
            R"([{"key":"all","label":"All sources","values":{"avgDays":0,"count":0,"medianDays":0},"dealIds":[]}])");
  const int64_t day = 86400, t = 1'700'000'000;
  int64_t web = Contact("Web");
  // The cycles last 1, 2 and 10 days: the average is 13 / 3, shown as 4.3, and the median is 2.
  // The two "Web" deals, 1 and 10 days, give 5.5 for both.
  Deal({.stage = kWon, .contact = web, .created = t, .closed = t + day});
  Deal({.stage = kWon, .created = t, .closed = t + 2 * day});
  Deal({.stage = kWon, .contact = web, .created = t, .closed = t + 10 * day});
  Report r = Run("sales_cycle");
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(json::Encode(r.Rows[0].Values), R"({"avgDays":4.3,"count":3,"medianDays":2})");
  // The groups follow the "all" row in key order, so the empty key of "No source" precedes "web".
  EXPECT_EQ(r.Rows[1].Label, "No source");
  EXPECT_EQ(r.Rows[2].Key, "web");
  EXPECT_EQ(r.Rows[2].Label, "Web");
  EXPECT_EQ(json::Encode(r.Rows[2].Values), R"({"avgDays":5.5,"count":2,"medianDays":5.5})");

  Exec("DELETE FROM deals");
  // A negative span is held to 0 days, and the deal still counts.
  Deal({.stage = kWon, .created = t, .closed = t - day});  // closed before it was created
  EXPECT_EQ(json::Encode(Run("sales_cycle").Rows[0].Values), R"({"avgDays":0,"count":1,"medianDays":0})");
}

// ---- stage conversion --------------------------------------------------------------------------

TEST_F(ReportsTest, StageConversionCountsTheFurthestStageReached) {
  // Lead, Contacted, Proposal, Negotiation, Won: how far each deal got.
  int64_t leadOnly = Deal({.stage = kLead});
  // This deal has no stage events, yet it counts for Lead and Contacted too, because reaching a
  // stage implies the listed ones before it.
  int64_t proposal = Deal({.stage = kProposal});
  int64_t won = Deal({.stage = kWon});
  int64_t movedBack = Deal({.stage = kLead});
  // The furthest stage is a maximum over the present stage and the events, so the move back to
  // Lead does not undo Proposal.
  Exec("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id) VALUES (?1, 1, 3), (?1, 3, 1)", movedBack);
  int64_t lostLate = Deal({.stage = kLost});
  // Stage 6 is a lost stage and not in the list, so the event into it is ignored and Contacted
  // remains the furthest.
  Exec("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id) VALUES (?1, NULL, 2), (?1, 2, 6)",
       lostLate);
  // With neither a listed stage nor an event this deal has no furthest stage, so Lead counts five
  // of the six deals.
  Deal({.stage = kLost});  // created straight into a lost stage
  Report r = Run("stage_conversion");
  // Each conversion is measured against the row before it, not against the first: 4 of 5 is 80, 3
  // of 4 is 75, 1 of 3 is 33.3 and 1 of 1 is 100.
  std::string got;
  for (const auto& row : r.Rows) {
    got += row.Label + " " + json::Encode(row.Values) + " " + json::Encode(row.DealIDs) + "\n";
  }
  auto ids = [](std::vector<int64_t> v) { return json::Encode(v); };
  EXPECT_EQ(got, "Lead {\"conversion\":100,\"count\":5} " + ids({leadOnly, proposal, won, movedBack, lostLate}) + "\n" +
                     "Contacted {\"conversion\":80,\"count\":4} " + ids({proposal, won, movedBack, lostLate}) + "\n" +
                     "Proposal {\"conversion\":75,\"count\":3} " + ids({proposal, won, movedBack}) + "\n" +
                     "Negotiation {\"conversion\":33.3,\"count\":1} " + ids({won}) + "\n" +
                     "Won {\"conversion\":100,\"count\":1} " + ids({won}) + "\n");
}

TEST_F(ReportsTest, StageConversionOrdersWonStagesLastAndNeedsAPipeline) {
  // Stages Lead, Contacted, Proposal, Won; the won stage sorts after the open ones wherever it sits.
  Exec("DELETE FROM stages WHERE id = 4");
  // Won stages sort by their position plus 10,000, so -1 becomes 9999 and still falls behind the
  // open stages.
  Exec("UPDATE stages SET position = -1 WHERE id = 5");
  Deal({.stage = kLead});
  Deal({.stage = kProposal});
  Deal({.stage = kWon});
  std::string got;
  for (const auto& row : Run("stage_conversion").Rows) got += row.Label + json::Encode(row.Values) + " ";
  EXPECT_EQ(got,
            "Lead{\"conversion\":100,\"count\":3} Contacted{\"conversion\":66.7,\"count\":2} "
            "Proposal{\"conversion\":100,\"count\":2} Won{\"conversion\":50,\"count\":1} ");

  // Without a chosen pipeline the report looks for one that is not archived. None is left now, and
  // the failed lookup reaches the caller as NoRows instead of an empty report.
  Exec("UPDATE pipelines SET archived_at = 1");
  Err e = RunFails("stage_conversion");
  EXPECT_TRUE(e.Is(Err::Kind::NoRows)) << e.Text();
}

TEST_F(ReportsTest, StageConversionWindowIsOnCreation) {
  Deal({.stage = kLead, .created = 100});
  Deal({.stage = kProposal, .created = 200});
  ReportConfig cfg;
  cfg.From = 150;
  // The deal created at 200 sits in Proposal but counts in the first row as well; the one created
  // at 100 is before the window.
  EXPECT_EQ(Run("stage_conversion", cfg).Rows[0].Values.at("count"), 1);
  cfg.To = 199;
  // The window from 150 to 199 holds no deal, yet the stage rows remain with a count of 0.
  EXPECT_EQ(Run("stage_conversion", cfg).Rows[0].Values.at("count"), 0);
  // The second row compares 0 with 0 and gives 0; the first row's conversion is fixed at 100
  // whatever its count.
  EXPECT_EQ(Run("stage_conversion", cfg).Rows[1].Values.at("conversion"), 0);
}

}  // namespace
}  // namespace qv::db
