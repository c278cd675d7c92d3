#include "db/perfindexes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/catalog.h"
#include "db/activities.h"
#include "db/contacts.h"
#include "db/deals.h"
#include "db/dealsboard.h"
#include "db/scoring.h"
#include "db/testing.h"

namespace qv::db {
namespace {

class PerfIndexesTest : public testing::DbTest {
 protected:
  // The query plan's details, one per line.
  std::string Plan(std::string_view sql) {
    auto r = ReadV(*db_, [&](Q& q) {
      return QueryList<std::string>(
          q, "EXPLAIN QUERY PLAN " + std::string(sql),
          [](const Row& row) -> Result<std::string> { return std::string(row.TextView(3)); }, int64_t(1));
    });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    std::string out;
    for (const auto& l : r ? *r : std::vector<std::string>{}) out += l + "\n";
    return out;
  }
};

TEST_F(PerfIndexesTest, MadeAtOpenAndKeptAcrossOpens) {
  for (const auto& ix : PerfIndexes()) {
    EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", std::string(ix.Name)), 1)
        << ix.Name;
  }
  db_.reset();
  auto again = DB::Open((dir_ / "crm.db").string());
  ASSERT_TRUE(again) << again.error().Text();
  db_ = std::move(*again);
  EXPECT_EQ(One("PRAGMA user_version"), 12);
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_%_merged_into' OR "
                "name = 'idx_deals_contact_live'"),
            3);
}

TEST_F(PerfIndexesTest, AReadOnlyOpenCreatesNothing) {
  Exec("DROP INDEX idx_deals_contact_live");
  db_.reset();
  {
    auto c = Conn::Open((dir_ / "crm.db").string(), {.queryOnly = true, .readOnlyOpen = true});
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(*QueryOne<int64_t>(**c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_deals_contact_live'"), 0);
  }
  auto again = DB::Open((dir_ / "crm.db").string());
  ASSERT_TRUE(again);
  db_ = std::move(*again);
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'idx_deals_contact_live'"), 1);
}

// The hot statements use their index, also beside a saved view's partial field index on deals
// (which matches deleted_at IS NULL as well) and with statistics that make deals look large.
// The text indexes never merge inside a user's commit: automatic merging is off (also for an
// index an earlier version made with FTS5's default), and merge steps asked for by the program
// find the small segments each write added, end, and leave every row findable.
TEST_F(PerfIndexesTest, TextIndexesMergeOnlyWhenAsked) {
  auto automerge = [&](std::string_view name) {
    return One("SELECT v FROM " + std::string(name) + "_config WHERE k = 'automerge'");
  };
  for (const auto& t : PerfTextIndexes()) EXPECT_EQ(automerge(t.Name), 0) << t.Name;
  Exec("INSERT INTO activities_body_fts (activities_body_fts, rank) VALUES ('automerge', 4)");
  db_.reset();
  auto again = DB::Open((dir_ / "crm.db").string());
  ASSERT_TRUE(again) << again.error().Text();
  db_ = std::move(*again);
  EXPECT_EQ(automerge("activities_body_fts"), 0);

  // One segment per transaction; four on a level are what a step merges.
  for (int i = 0; i < 12; i++)
    Insert("INSERT INTO activities (kind, body) VALUES ('note', ?1)", fmt::format("Lunch {}", i));
  const PerfTextIndex& bodies = PerfTextIndexes()[0];
  const PerfTextIndex& titles = PerfTextIndexes()[1];
  auto step = [&](const PerfTextIndex& t) {
    auto r = TxV(*db_, [&](Q& q) { return PerfTextIndexMerge(q, t, kTextIndexMergePages); });
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r;
  };
  EXPECT_FALSE(step(titles)) << "no write touched the titles";
  int steps = 0;
  while (step(bodies)) ASSERT_LT(++steps, 100) << "merging never ends";
  EXPECT_GE(steps, 1);
  EXPECT_FALSE(step(bodies));
  EXPECT_EQ(Count("SELECT count(*) FROM activities_body_fts WHERE activities_body_fts MATCH '\"unch\"'"), 12);
  EXPECT_EQ(Count("SELECT count(*) FROM activities_body_fts WHERE activities_body_fts MATCH '\"ch 7\"'"), 1);
}

TEST_F(PerfIndexesTest, HotStatementsSearchTheirIndex) {
  Exec("CREATE INDEX idx_cf_deals_tier ON deals(json_extract(custom, '$.\"tier\"')) WHERE deleted_at IS NULL");
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
      "INSERT INTO contacts (id, name) SELECT i, 'c' FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
      "INSERT INTO deals (stage_id, title, position, contact_id) SELECT 1 + i % 6, 'd', i, 1 + i % 2000 FROM k;"
      "ANALYZE");
  struct Case {
    std::string_view sql, index;
  } cases[] = {
      // Either index of a contact's live deals: the wider one of the open deal values serves too.
      {kScoringOpenDealsSQL, "idx_deals_contact_"},
      {kDealsForContactSQL, "idx_deals_contact_"},
      {"SELECT id FROM contacts WHERE merged_into_id = ?1", "idx_contacts_merged_into"},
      {"SELECT id FROM companies WHERE merged_into_id = ?1", "idx_companies_merged_into"},
  };
  for (const auto& c : cases) {
    std::string plan = Plan(c.sql);
    EXPECT_NE(plan.find("INDEX " + std::string(c.index)), std::string::npos) << c.sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN d\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN deals"), std::string::npos) << plan;
  }
}

// A view's count on each built-in calculated field looks up each record's rows by index: the
// only full pass is the one over the record type itself.
TEST_F(PerfIndexesTest, CalculatedFieldsSearchAnIndexPerRecord) {
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500) "
      "INSERT INTO companies (id, name) SELECT i, 'co' FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
      "INSERT INTO contacts (id, name, company_id) SELECT i, 'c', 1 + i % 500 FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
      "INSERT INTO deals (stage_id, title, position, contact_id, company_id) "
      "SELECT 1 + i % 6, 'd', i, 1 + i % 2000, CASE WHEN i % 2 = 0 THEN 1 + i % 500 END FROM k;");
  struct Case {
    FieldsEntity e;
    std::string_view key;
    std::vector<std::string_view> indexes;
  };
  const Case cases[] = {
      {FieldsEntity::Contact, "open_followups", {"COVERING INDEX idx_followups_contact_open"}},
      {FieldsEntity::Company,
       "open_deal_value",
       {"COVERING INDEX idx_deals_company_live", "COVERING INDEX idx_contacts_company_live",
        "COVERING INDEX idx_deals_contact_value"}},
      {FieldsEntity::Deal, "days_in_stage", {"COVERING INDEX idx_stage_events_deal_to"}},
      {FieldsEntity::Deal, "days_since_activity", {"COVERING INDEX idx_activities_deal"}},
  };
  const char* from[] = {"FROM contacts c", "FROM companies co", "FROM deals d JOIN stages s ON s.id = d.stage_id"};
  for (const Case& c : cases) {
    const BuiltinField* f = QueryBuiltin(c.e, c.key);
    ASSERT_NE(f, nullptr) << c.key;
    std::string plan = Plan("SELECT count(*) " + std::string(from[int(c.e)]) + " WHERE likely(" +
                            std::string(Alias(c.e)) + ".deleted_at IS NULL) AND " + std::string(f->sql) + " > ?1");
    for (std::string_view ix : c.indexes) {
      EXPECT_NE(plan.find(std::string(ix) + " ("), std::string::npos) << c.key << "\n" << plan;
    }
    // Every step inside the field's SQL searches; none scans a table or an index whole.
    for (std::string_view inner : {"SCAN x", "SCAN xs", "SCAN y", "SCAN fu", "SCAN e", "SCAN a", "SCAN v"}) {
      EXPECT_EQ(plan.find(std::string(inner) + " "), std::string::npos) << c.key << "\n" << plan;
      EXPECT_EQ(plan.find(std::string(inner) + "\n"), std::string::npos) << c.key << "\n" << plan;
    }
  }
}

// The snapshot's long lists come off an index in the order the answer needs: no sort of the
// contacts, no walk over the closed deals or over a contact index, one pass for the latest
// activities.
TEST_F(PerfIndexesTest, SnapshotStatementsReadInAnswerOrder) {
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
      "INSERT INTO contacts (id, name, deleted_at) SELECT i, 'c' || (i % 97), CASE WHEN i % 50 = 0 THEN 1 END FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4000) "
      "INSERT INTO deals (stage_id, title, position, contact_id, closed_at) "
      "SELECT 1 + i % 6, 'd', i, 1 + i % 2000, CASE WHEN i % 6 >= 4 THEN i END FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 8000) "
      "INSERT INTO activities (deal_id, kind, created_at) SELECT 1 + i % 4000, 'note', i FROM k;"
      "ANALYZE");
  struct Case {
    std::string_view sql;
    std::vector<std::string_view> want, never;
  } cases[] = {
      {kContactsListRowsSQL, {"SCAN contacts USING COVERING INDEX idx_contacts_live_name"}, {"TEMP B-TREE"}},
      {kDealsBoardSQL,
       {"SCAN deals USING INDEX idx_deals_board_open", "SEARCH deals USING INDEX idx_deals_closed_live (closed_at>?)"},
       {"idx_deals_stage", "idx_deals_contact_live"}},
      {kDealsStageSinceSQL,
       {"SCAN d USING INDEX idx_deals_board_open", "SEARCH d USING INDEX idx_deals_closed_live (closed_at>?)",
        "idx_stage_events_deal"},
       {"idx_deals_contact_live", "idx_stage_events_to"}},
      {kActivitiesLastByDealSQL, {"COVERING INDEX idx_activities_deal"}, {"TEMP B-TREE"}},
  };
  for (const auto& c : cases) {
    std::string plan = Plan(c.sql);
    for (auto w : c.want) EXPECT_NE(plan.find(w), std::string::npos) << w << " in\n" << plan;
    for (auto n : c.never) EXPECT_EQ(plan.find(n), std::string::npos) << n << " in\n" << plan;
  }
}

}  // namespace
}  // namespace qv::db
