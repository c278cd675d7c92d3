// The lost-reason, revenue-by-source, activity, recurring-revenue and kpi reports, under a zone
// with daylight saving.
#include <string>
#include <vector>

#include "db/reporttest.h"

namespace qv::db {
namespace {

using testing::D;
using testing::ExpectAppError;
using testing::ReportsTest;
using namespace testing::stages;

// Stored lost reasons of a new database.
constexpr int64_t kPrice = 1, kTiming = 2;

// Grouped by reason, the report gives each stored reason an empty row before it reads a deal, so a
// fresh database already answers with six rows. The sort key is the reason's zero-padded place in
// the list, "000" to "005".
TEST_F(ReportsTest, LostReasonsByReasonListStoredReasonsThenNoReason) {
  EXPECT_EQ(Rows(Run("lost_reasons")), R"([{"key":"Price","label":"Price","values":{},"dealIds":[]},)"
                                       R"({"key":"Timing","label":"Timing","values":{},"dealIds":[]},)"
                                       R"({"key":"Competitor","label":"Competitor","values":{},"dealIds":[]},)"
                                       R"({"key":"No response","label":"No response","values":{},"dealIds":[]},)"
                                       R"({"key":"Not a fit","label":"Not a fit","values":{},"dealIds":[]},)"
                                       R"({"key":"Other","label":"Other","values":{},"dealIds":[]}])");

  // Position decides, not the id; only lost deals with a closing time inside the window count.
  Exec("UPDATE lost_reasons SET position = -1 WHERE name = 'Other'");
  // Two months, so that the window and the month grouping further down can tell the deals apart.
  const int64_t mar = Local("2025-03-10 12:00"), apr = Local("2025-04-02 12:00");
  int64_t a = Deal({.stage = kLost, .value = 700, .closed = mar, .lostReason = kTiming});
  int64_t b = Deal({.stage = kLost, .value = 5, .currency = "EUR", .closed = apr});
  int64_t c = Deal({.stage = kLost, .value = 300, .closed = apr, .lostReason = kTiming});
  // Neither this deal nor the won one below may reach the Price row: the report skips a deal that
  // has no closing time or whose stage is not a lost one.
  Deal({.stage = kLost, .value = 1, .lostReason = kPrice});  // never closed
  Deal({.stage = kWon, .value = 1, .closed = mar, .lostReason = kPrice});
  Report r = Run("lost_reasons");
  // Six stored reasons plus "No reason", whose sort key "zzzNo reason" puts it behind every key
  // made of digits. The assert stops the test before the fixed indexes below could run past the
  // end.
  ASSERT_EQ(r.Rows.size(), 7u);
  EXPECT_EQ(r.Rows[0].Key, "Other");
  // With Other moved to the front the order is Other, Price, Timing, so Timing sits at index 2.
  // Its 1000 is 700 from March plus 300 from April.
  EXPECT_EQ(json::Encode(r.Rows[2]),
            R"({"key":"Timing","label":"Timing","values":{"count":2,"value:USD":1000},"dealIds":[)" +
                std::to_string(a) + "," + std::to_string(c) + "]}");
  // Money is kept under a key per currency, so this row holds value:EUR and no USD entry, not even
  // a zero.
  EXPECT_EQ(json::Encode(r.Rows[6]), R"({"key":"No reason","label":"No reason","values":{"count":1,"value:EUR":5},)"
                                     R"("dealIds":[)" +
                                         std::to_string(b) + "]}");
  EXPECT_EQ(r.Currencies, (std::vector<std::string>{"EUR", "USD"}));

  ReportConfig window;
  window.From = Local("2025-04-01 00:00");
  // The window starts after deal a closed in March, which leaves Timing with deal c alone. The row
  // count below stays at 7 because stored reasons are listed even without deals and deal b still
  // makes the "No reason" row.
  EXPECT_EQ(Run("lost_reasons", window).Rows[2].Values.at("count"), 1);
  EXPECT_EQ(Run("lost_reasons", window).Rows.size(), 7u);

  // By month only months with lost deals; 1 April 00:30 in Berlin is still 31 March in UTC.
  Deal({.stage = kLost, .value = 2, .closed = Local("2025-04-01 00:30")});
  // Grouped by month, rows exist for months that have a matching deal, and the month itself is the
  // sort key. April's USD sum is 300 + 2 = 302. The id c + 3 is the deal just added, since two
  // others were inserted after c.
  EXPECT_EQ(Rows(Run("lost_reasons", Group("month"))),
            R"([{"key":"2025-03","label":"2025-03","values":{"count":1,"value:USD":700},"dealIds":[)" +
                std::to_string(a) +
                R"(]},{"key":"2025-04","label":"2025-04","values":{"count":3,"value:EUR":5,)"
                R"("value:USD":302},"dealIds":[)" +
                std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(c + 3) + "]}]");
}

// Deals are grouped by a folded source key: two spellings of one source share a row, while a null
// source, an empty source and a deal without a contact all fall under the empty key.
TEST_F(ReportsTest, RevenueBySourceFoldsCaseAndPutsNoSourceFirst) {
  const int64_t referral = Contact("Referral"), lower = Contact("referral"), none = Contact(), blank = Contact("");
  const int64_t t = Local("2025-02-01 12:00");
  int64_t a = Deal({.stage = kWon, .value = 100, .contact = referral, .closed = t});
  int64_t b = Deal({.stage = kWon, .value = 50, .currency = "EUR", .contact = lower, .closed = t});
  int64_t c = Deal({.stage = kWon, .value = 7, .contact = none, .closed = t});
  int64_t d = Deal({.stage = kWon, .value = 8, .contact = blank, .closed = t});
  int64_t e = Deal({.stage = kWon, .value = 9, .closed = t});  // no contact
  // This lost deal and the unclosed one below belong to the referral contact, so a missing stage
  // or closing test would show as an extra 1000 in that row.
  Deal({.stage = kLost, .value = 1000, .contact = referral, .closed = t});
  Deal({.stage = kWon, .value = 1000, .contact = referral});  // never closed
  auto ids = [](std::vector<int64_t> v) {
    std::string s;
    for (int64_t id : v) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
  };
  // The empty key sorts before "referral", which puts "No source" first with 7 + 8 + 9 = 24. EUR
  // and USD of the referral row stay apart while its count covers both.
  EXPECT_EQ(Rows(Run("revenue_by_source")),
            R"([{"key":"","label":"No source","values":{"count":3,"won:USD":24},"dealIds":[)" + ids({c, d, e}) +
                R"(]},{"key":"referral","label":"Referral","values":{"count":2,"won:EUR":50,"won:USD":100},)"
                R"("dealIds":[)" +
                ids({a, b}) + "]}]");
  ReportConfig late;
  // One second past the shared closing time leaves out every deal. Sources get no rows in advance,
  // unlike lost reasons, so the answer is an empty list.
  late.From = t + 1;
  EXPECT_EQ(Rows(Run("revenue_by_source", late)), "[]");
}

TEST_F(ReportsTest, ActivityCountsLocalWeeksFromMonday) {
  const int64_t event = Contact("Event");
  auto activity = [&](const char* kind, const std::string& wall, std::optional<int64_t> contact = std::nullopt) {
    // A call without a contact stores NULL in contact_id, which the source and tag filters below
    // depend on.
    Insert("INSERT INTO activities (contact_id, kind, created_at) VALUES (?1, ?2, ?3)", contact, std::string(kind),
           Local(wall));
  };
  // Summer time begins in Berlin on Sunday 30 March 2025; in UTC both of these fall on Sunday.
  activity("call", "2025-03-30 23:30", event);
  // Ten minutes into Monday in Berlin, but 22:10 on Sunday in UTC. Grouping by UTC days would put
  // this note in the week of 24 March.
  activity("note", "2025-03-31 00:10");
  activity("call", "2025-03-31 08:00", event);
  // The last second of the window, which counts because each week's range includes both of its
  // ends.
  activity("email", "2025-04-06 23:59:59");
  // This kind and the next are not among the four that the report counts. Their rows come back
  // from the query and are dropped when the kind is looked up, so they add no key to the week.
  activity("stage_change", "2025-03-31 09:00", event);
  activity("followup_done", "2025-03-31 09:00", event);
  activity("meeting", "2025-03-23 12:00");  // before the window

  ReportConfig cfg;
  // Both ends lie on week edges, so the window splits into two whole weeks. The first is an hour
  // short because of the clock change, which is why week ends come from local time and not from
  // adding seven times 86400 seconds.
  cfg.From = Local("2025-03-24 00:00");
  cfg.To = Local("2025-04-06 23:59:59");  // inclusive
  EXPECT_EQ(
      Rows(Run("activity", cfg)),
      R"([{"key":"2025-03-24","label":"Week of 2025-03-24","values":{"call":1},"dealIds":[]},)"
      R"({"key":"2025-03-31","label":"Week of 2025-03-31","values":{"call":1,"email":1,"note":1},"dealIds":[]}])");

  // The filters read the activity's contact; one without a contact drops out.
  cfg.Source = "event";
  // The filter "event" matches the stored "Event" because both sides are lowercased. The note and
  // the email have no contact, so their source reads as an empty string and fails the comparison.
  EXPECT_EQ(Rows(Run("activity", cfg)),
            R"([{"key":"2025-03-24","label":"Week of 2025-03-24","values":{"call":1},"dealIds":[]},)"
            R"({"key":"2025-03-31","label":"Week of 2025-03-31","values":{"call":1},"dealIds":[]}])");
  cfg.Source.reset();
  // The source is cleared first so that the tag alone decides. No contact carries the new tag yet,
  // so the first answer is empty; linking it to the event contact brings both weeks back.
  cfg.TagID = Insert("INSERT INTO tags (name) VALUES ('vip')");
  EXPECT_EQ(Rows(Run("activity", cfg)), "[]");
  Exec("INSERT INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", event, *cfg.TagID);
  EXPECT_EQ(Run("activity", cfg).Rows.size(), 2u);
}

// A month's row has three independent parts: deals active at its cutoff, deals that start in it
// and deals that end in it. The cutoff is the month's end or now, whichever is earlier.
TEST_F(ReportsTest, RecurringRevenueByMonth) {
  ReportConfig spring;
  spring.From = Local("2025-02-15 00:00");
  spring.To = Local("2025-06-15 00:00");
  // Without recurring deals: every month with zero counts and no money.
  Report empty = Run("mrr", spring);
  // The bounds pick months and do not clip them: from 15 February to 15 June gives five whole
  // months, February and June included.
  ASSERT_EQ(empty.Rows.size(), 5u);
  for (const auto& r : empty.Rows) {
    EXPECT_EQ(json::Encode(r.Values), R"({"churnedCount":0,"count":0})") << r.Key;
  }
  EXPECT_EQ(empty.Currencies, std::vector<std::string>{});

  // Viewed long after June: won 10 March, ended 20 May.
  const int64_t monthly = Deal({.stage = kWon,
                                .value = 1000,
                                .closed = Local("2025-03-10 12:00"),
                                .kind = "recurring",
                                .interval = "month",
                                .ends = Local("2025-05-20 12:00")});
  // Not counted: open, one-time, deleted.
  Deal({.stage = kProposal, .value = 1, .closed = Local("2025-03-10 12:00"), .kind = "recurring"});
  // A large price is not needed to catch these: any of the three excluded deals would raise
  // March's count and change its list of ids.
  Deal({.stage = kWon, .value = 1, .closed = Local("2025-03-10 12:00")});
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = ?1",
       Deal({.stage = kWon, .value = 1, .closed = Local("2025-03-10 12:00"), .kind = "recurring"}));
  // A yearly deal from creation (never closed) on 1 April at local midnight.
  const int64_t yearly = Deal(
      {.stage = kWon, .value = 1002, .created = Local("2025-04-01 00:00"), .kind = "recurring", .interval = "year"});

  // The yearly 1002 becomes 1002 / 12 = 83.5 a month, rounded to 84. The yearly figure is then 12
  // times the rounded month, 1008 and not 1002, so April shows 12 * (1000 + 84) = 13008.
  const std::string m = std::to_string(monthly), y = std::to_string(yearly);
  // The yearly deal starts on April's first instant, which belongs to April because a month
  // includes its start and excludes its end. In May the monthly deal has ended before the cutoff
  // of 1 June, so it counts as churned and no longer as active.
  EXPECT_EQ(
      Rows(Run("mrr", spring)),
      R"([{"key":"2025-02","label":"2025-02","values":{"churnedCount":0,"count":0},"dealIds":[]},)"
      R"({"key":"2025-03","label":"2025-03","values":{"arr:USD":12000,"churnedCount":0,"count":1,"mrr:USD":1000,)"
      R"("new:USD":1000},"dealIds":[)" +
          m +
          R"(]},)"
          R"({"key":"2025-04","label":"2025-04","values":{"arr:USD":13008,"churnedCount":0,"count":2,"mrr:USD":1084,)"
          R"("new:USD":84},"dealIds":[)" +
          m + "," + y +
          R"(]},)"
          R"({"key":"2025-05","label":"2025-05","values":{"arr:USD":1008,"churned:USD":1000,"churnedCount":1,)"
          R"("count":1,"mrr:USD":84},"dealIds":[)" +
          y +
          R"(]},)"
          R"({"key":"2025-06","label":"2025-06","values":{"arr:USD":1008,"churnedCount":0,"count":1,"mrr:USD":84},)"
          R"("dealIds":[)" +
          y + "]}]");
}

TEST_F(ReportsTest, RecurringRevenueAsOfNow) {
  // Now is 25 May: a deal starting in June is new there but never active; one ending later in
  // May is active and churned in May; one ended before now is not active in May.
  const int64_t now = Local("2025-05-25 12:00");
  // Starting after now keeps this deal out of the active sums in June as well, yet its start date
  // still makes it new revenue there.
  int64_t future = Deal({.stage = kWon, .value = 10, .closed = Local("2025-06-02 12:00"), .kind = "recurring"});
  int64_t ending = Deal({.stage = kWon,
                         .value = 20,
                         .closed = Local("2025-01-02 12:00"),
                         .kind = "recurring",
                         .ends = Local("2025-05-30 12:00")});
  Deal({.stage = kWon,
        .value = 40,
        .closed = Local("2025-01-02 12:00"),
        .kind = "recurring",
        .ends = Local("2025-05-20 12:00")});
  ReportConfig cfg;
  cfg.From = Local("2025-05-01 00:00");
  cfg.To = Local("2025-06-30 00:00");
  // ReportsMrrAt takes now as an argument, which fixes the cutoff; the plain report reads the
  // clock.
  auto rows = ReadV(*db_, [&](Q& q) { return ReportsMrrAt(q, cfg, now); });
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  // The cutoff for May is now, 25 May. The deal of 20 ends later and is active, while the deal of
  // 40 has already ended. Both end dates lie in May, so churn is 20 + 40 = 60 with a count of 2.
  EXPECT_EQ(json::Encode((*rows)[0].Values),
            R"({"arr:USD":240,"churned:USD":60,"churnedCount":2,"count":1,"mrr:USD":20})");
  EXPECT_EQ((*rows)[0].DealIDs, std::vector<int64_t>{ending});
  // Later months judge by now: the deal ending on 30 May has not ended yet, so June counts it.
  EXPECT_EQ(json::Encode((*rows)[1].Values), R"({"arr:USD":240,"churnedCount":0,"count":1,"mrr:USD":20,"new:USD":10})");
  // Ids are recorded for active deals alone, so the future deal adds to new:USD without being
  // listed.
  EXPECT_EQ((*rows)[1].DealIDs, std::vector<int64_t>{ending});
  (void)future;
}

// ---- kpi -------------------------------------------------------------------------------------

class KpiTest : public ReportsTest {
 protected:
  // Runs one metric at a fixed time and returns its single row. The config is taken by value, so
  // setting the metric leaves the caller's copy as it was; no metric at all means open_pipeline.
  ReportRow Kpi(std::optional<std::string> metric, int64_t now, ReportConfig cfg = {}) {
    cfg.Metric = std::move(metric);
    auto r = ReadV(*db_, [&](Q& q) { return ReportsKpiAt(q, cfg, now); });
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // Expectations do not stop the test, so a failed read returns an empty row here and the result
    // is not dereferenced. The empty check below guards front() in the same way.
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return r->empty() ? ReportRow{} : r->front();
  }
  // Compares the whole set of values as text, so an unexpected extra key fails a test just as a
  // wrong number does.
  static std::string Values(const ReportRow& r) { return json::Encode(r.Values); }
};

TEST_F(KpiTest, MetricNamesAndEmptyAnswers) {
  ReportConfig none;
  // Without deals open_pipeline has no values at all, while closing_30 below still reports a count
  // of 0.
  EXPECT_EQ(json::Encode(Run("kpi", none)),
            R"({"report":"kpi","rows":[{"key":"open_pipeline","label":"open_pipeline","values":{},"dealIds":[]}],)"
            R"("currencies":[]})");
  ReportConfig closing;
  closing.Metric = "closing_30";
  EXPECT_EQ(Rows(Run("kpi", closing)),
            R"([{"key":"closing_30","label":"closing_30","values":{"count":0},"dealIds":[]}])");
  // Metric names are case-sensitive, and an empty name is an error, unlike a missing one.
  for (const char* bad : {"Open_pipeline", ""}) {
    ReportConfig c;
    c.Metric = bad;
    ExpectAppError(RunFails("kpi", c), "validation", std::string("Unknown metric ") + bad);
  }
}

TEST_F(KpiTest, OpenAndWeightedPipeline) {
  int64_t a = Deal({.stage = kProposal, .value = 1000, .prob = 25});
  int64_t b = Deal({.stage = kLead, .value = 3, .prob = 50});
  Deal({.stage = kWon, .value = 99999, .closed = 1});
  const int64_t now = Local("2025-05-15 12:00");
  ReportRow open = Kpi(std::nullopt, now), weighted = Kpi("weighted_forecast", now);
  EXPECT_EQ(Values(open), R"({"count":2,"value:USD":1003})");
  // 25% of 1000 is 250 and 50% of 3 is 1.5; the total of 251.5 comes out as 252. The numbers do
  // not tell whether each deal or the sum is rounded.
  EXPECT_EQ(Values(weighted), R"({"count":2,"value:USD":252})");
  EXPECT_EQ(weighted.DealIDs, (std::vector<int64_t>{b, a}));  // stage order
}

TEST_F(KpiTest, ClosingIn30DaysRunsFromTheLocalStartOfToday) {
  // Today is 29 March 2025 in Berlin; the window spans the switch to summer time.
  const int64_t now = Local("2025-03-29 15:00");
  // Due at midnight, fifteen hours before now, and still counted because the window opens at the
  // start of the local day.
  int64_t first = Deal({.value = 1, .expected = Local("2025-03-29 00:00")});
  int64_t last = Deal({.value = 2, .expected = Local("2025-04-28 23:59")});
  // The first instant outside: today plus 30 calendar days ends with 28 April. Adding 31 times
  // 86400 seconds to the start would reach 01:00 on 29 April, since the clock skips an hour, and
  // would let this deal in.
  Deal({.value = 4, .expected = Local("2025-04-29 00:00")});
  Deal({.value = 8, .expected = Local("2025-03-28 23:59:59")});
  Deal({.value = 16});
  Deal({.stage = kWon, .value = 32, .closed = 1, .expected = Local("2025-04-01 00:00")});
  ReportRow r = Kpi("closing_30", now);
  // The values are distinct powers of two, so the sum names the deals counted: 3 can only be 1 +
  // 2.
  EXPECT_EQ(Values(r), R"({"count":2,"value:USD":3})");
  EXPECT_EQ(r.DealIDs, (std::vector<int64_t>{first, last}));
}

TEST_F(KpiTest, RecurringMetricsReadThisMonthsRow) {
  const int64_t now = Local("2025-05-25 12:00");
  Deal({.stage = kWon,
        .value = 1000,
        .closed = Local("2025-03-10 12:00"),
        .kind = "recurring",
        .ends = Local("2025-05-20 12:00")});
  int64_t running = Deal({.stage = kWon, .value = 500, .closed = Local("2025-04-01 12:00"), .kind = "recurring"});
  int64_t fresh = Deal({.stage = kWon, .value = 30, .closed = Local("2025-05-02 12:00"), .kind = "recurring"});
  // The count beside new_mrr is 2, the active deals, although only the deal of 30 began in May.
  // churned_mrr carries the churned count of 1 instead. The arr value is 12 * (500 + 30) = 6360.
  struct Case {
    const char* metric;
    const char* values;
  } cases[] = {
      {"mrr", R"({"count":2,"value:USD":530})"},          {"retainers", R"({"count":2,"value:USD":530})"},
      {"arr", R"({"count":2,"value:USD":6360})"},         {"new_mrr", R"({"count":2,"value:USD":30})"},
      {"churned_mrr", R"({"count":1,"value:USD":1000})"},
  };
  for (const auto& c : cases) {
    ReportRow r = Kpi(c.metric, now);
    EXPECT_EQ(r.Key, c.metric);
    EXPECT_EQ(Values(r), c.values) << c.metric;
    EXPECT_EQ(r.DealIDs, (std::vector<int64_t>{running, fresh})) << c.metric;  // the active deals
  }
}

TEST_F(KpiTest, WinRateFromTheStartOfTheLocalQuarter) {
  // Each quarter's first instant in Berlin still lies in the previous quarter in UTC, so a start
  // computed in UTC would also admit the deal closed one second earlier.
  struct Case {
    const char* now;
    const char* in;   // the quarter's first instant
    const char* out;  // the instant before it
  } cases[] = {
      {"2025-05-15 12:00", "2025-04-01 00:00", "2025-03-31 23:59:59"},
      {"2026-01-03 10:00", "2026-01-01 00:00", "2025-12-31 23:59:59"},
      {"2025-12-31 23:00", "2025-10-01 00:00", "2025-09-30 23:59:59"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so deals of the previous case must go before the next is
    // counted.
    Exec("DELETE FROM deals");
    const int64_t now = Local(c.now);
    int64_t in = Deal({.stage = kWon, .closed = Local(c.in)});
    Deal({.stage = kWon, .closed = Local(c.out)});
    // A closing time equal to now counts and one second later does not. That leaves one won deal
    // out of two, a rate of 50.
    int64_t lost = Deal({.stage = kLost, .closed = now});
    Deal({.stage = kLost, .closed = now + 1});  // after now
    ReportRow r = Kpi("win_rate_quarter", now);
    EXPECT_EQ(Values(r), R"({"count":2,"rate":50})") << c.now;
    EXPECT_EQ(r.DealIDs, (std::vector<int64_t>{in, lost})) << c.now;
  }
  // The last case's deals are still stored but lie outside this quarter. With nothing closed in it
  // the rate is 0 and not a division by zero.
  EXPECT_EQ(Values(Kpi("win_rate_quarter", Local("2030-01-01 00:00"))), R"({"count":0,"rate":0})");
}

TEST_F(KpiTest, OverdueFollowupsIgnoreTheFilters) {
  const int64_t now = Local("2025-05-15 12:00");
  // Of the five rows the first two count. The others are due exactly now, already done and
  // deleted, in that order, so each fails a different condition.
  Exec(
      "INSERT INTO followups (due_at, done_at, deleted_at) VALUES "
      "(?1 - 1, NULL, NULL), (?1 - 100, NULL, NULL), (?1, NULL, NULL), (?1 - 1, ?1, NULL), (?1 - 1, NULL, ?1)",
      now);
  // These filters match nothing stored here, so applying any of them would turn the count of 2
  // into 0.
  ReportConfig filtered;
  filtered.PipelineID = 99;
  filtered.Source = "nobody";
  filtered.TagID = 42;
  for (const ReportConfig& cfg : {ReportConfig{}, filtered}) {
    ReportRow r = Kpi("overdue_followups", now, cfg);
    EXPECT_EQ(Values(r), R"({"count":2})");
    EXPECT_TRUE(r.DealIDs.empty());
  }
}

}  // namespace
}  // namespace qv::db
