// The report statements read the rows they need through the indexes meant for them, also
// beside a saved view's partial field index on deals and with statistics of a large table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/reportframe.h"
#include "db/reporttest.h"

namespace qv::db {
namespace {

class ReportPlansTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    Exec("CREATE INDEX idx_cf_deals_tier ON deals(json_extract(custom, '$.\"tier\"')) WHERE deleted_at IS NULL");
    Exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
        "INSERT INTO contacts (id, name) SELECT i, 'c' FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
        "INSERT INTO deals (stage_id, title, position, contact_id, closed_at) "
        "SELECT 1 + i % 6, 'd', i, 1 + i % 2000, CASE WHEN i % 6 >= 4 THEN 1700000000 + i * 600 END FROM k;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
        "INSERT INTO activities (contact_id, kind, created_at) SELECT 1 + i % 2000, 'call', 1700000000 + i * 600 FROM "
        "k;"
        "ANALYZE");
  }
  // The plan's details, one per line; the statement is prepared with nothing bound.
  std::string Plan(std::string_view sql) {
    std::string out;
    auto st = db_->Read([&](Q& q) -> Status {
      sqlite3_stmt* s = nullptr;
      const std::string text = "EXPLAIN QUERY PLAN " + std::string(sql);
      if (sqlite3_prepare_v2(q.Raw(), text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return Fail(apperr::Internal("%s", std::string(sqlite3_errmsg(q.Raw()))));
      }
      while (sqlite3_step(s) == SQLITE_ROW)
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
      sqlite3_finalize(s);
      return {};
    });
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Text());
    return out;
  }
};

TEST_F(ReportPlansTest, EachDriverReadsOnlyItsRows) {
  struct Case {
    const char* name;
    std::string_view sql;
    std::string want;      // a line the plan must hold
    std::string unwanted;  // one it must not
  } cases[] = {
      // The kept stages' deals: stage by stage from the index alone, never a walk of the whole
      // table in contact order.
      {"by stage", kReportsDealsByStage, "SEARCH d USING COVERING INDEX idx_deals_stage_value (stage_id=?)",
       "idx_deals_contact_live"},
      // A pipeline's deals with their creation times (stage conversion): from the index alone.
      {"created", kReportsDealsCreated, "SEARCH d USING COVERING INDEX idx_deals_stage_value (stage_id=?)",
       "idx_deals_contact_live"},
      // A closing window: a range of the closing-time index.
      {"by closing", kReportsDealsByClosing, "SEARCH d USING INDEX idx_deals_closed_at (closed_at>? AND closed_at<?)",
       "idx_deals_contact_live"},
      // Everything: one pass in table order.
      {"scan", kReportsDealsScan, "SCAN d\n", "USING INDEX"},
      // The same three drivers with the narrow columns of the counting kinds.
      {"closed by stage", kReportsClosedByStage, "SEARCH d USING COVERING INDEX idx_deals_stage_value (stage_id=?)",
       "idx_deals_contact_live"},
      {"closed by closing", kReportsClosedByClosing,
       "SEARCH d USING INDEX idx_deals_closed_at (closed_at>? AND closed_at<?)", "idx_deals_contact_live"},
      {"closed scan", kReportsClosedScan, "SCAN d\n", "USING INDEX"},
      // Activities per week: ranges of the creation-time index, answered from it alone.
      {"activity", kReportsActivityByWeek,
       "SEARCH a USING COVERING INDEX idx_activities_created_kind (created_at>? AND created_at<?)", "SCAN a"},
      {"activity by source or tag", kReportsActivityByWeekFiltered,
       "SEARCH a USING COVERING INDEX idx_activities_created_kind (created_at>? AND created_at<?)", "SCAN a"},
  };
  for (const Case& c : cases) {
    const std::string plan = Plan(c.sql);
    EXPECT_NE(plan.find(c.want), std::string::npos) << c.name << "\n" << plan;
    EXPECT_EQ(plan.find(c.unwanted), std::string::npos) << c.name << "\n" << plan;
  }
}

// Local months and weeks found by range tests name every instant as the conversion does, in
// zones with daylight-saving changes at 02:00 and at midnight and with a half-hour offset;
// each period's bounds are the conversion's own edges; far instants still get their name.
TEST_F(ReportPlansTest, LocalPeriodsMatchTheConversion) {
  for (const char* zone : {"Europe/Berlin", "America/Santiago", "Asia/Kolkata"}) {
    testing::Zone z(zone);
    for (auto unit : {ReportsLocalPeriods::Unit::Month, ReportsLocalPeriods::Unit::Week}) {
      auto st = db_->Read([&](Q& q) -> Status {
        ReportsLocalPeriods periods(q, unit);
        const std::string fmt =
            unit == ReportsLocalPeriods::Unit::Month
                ? "SELECT strftime('%Y-%m', ?1, 'unixepoch', 'localtime')"
                : "SELECT strftime('%Y-%m-%d', ?1, 'unixepoch', 'localtime', '-6 days', 'weekday 1')";
        auto conv = [&](int64_t t) { return QueryOne<std::optional<std::string>>(q, fmt, t); };
        // 2024 in steps that drift through every minute of the hour, then far instants.
        std::set<std::string> checked;
        std::vector<int64_t> ts;
        for (int64_t t = 1704067200 - 86400; t < 1735689600 + 86400; t += 3599) ts.push_back(t);
        ts.insert(ts.end(), {0, -1, -86400 * 400, 4102444800, 253402300799, 253402300800});
        for (int64_t t : ts) {
          auto got = QV_TRY(periods.Of(t));
          auto want = QV_TRY(conv(t));
          if (got != want) {
            ADD_FAILURE() << zone << " " << t << ": " << got.value_or("null") << " vs " << want.value_or("null");
            return {};
          }
          auto span = QV_TRY(periods.SpanOf(t));
          if (!span || !checked.insert(span->Name).second) continue;
          const bool edges = QV_TRY(conv(span->Start)) == span->Name && QV_TRY(conv(span->End - 1)) == span->Name &&
                             QV_TRY(conv(span->Start - 1)) != span->Name && QV_TRY(conv(span->End)) != span->Name;
          if (!edges) {
            ADD_FAILURE() << zone << " " << span->Name << " [" << span->Start << ", " << span->End << ")";
            return {};
          }
        }
        return {};
      });
      EXPECT_TRUE(st) << zone << ": " << (st ? "" : st.error().Text());
    }
  }
}

}  // namespace
}  // namespace qv::db
