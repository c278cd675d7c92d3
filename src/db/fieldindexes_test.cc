/*
 * Checks that saving, changing and deleting views keeps the custom-field indexes in step with what
 * the views filter and sort on. The tests save views through the fixture, then compare Recorded(),
 * the rows of field_indexes, with SchemaIndexes(), what SQLite really holds. Where a test edits
 * tables directly, it calls Sync() before looking. The last test checks that SQLite picks such an
 * index for a view's filter.
 */
#include "db/fieldindexes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/views_test.h"

namespace qv::db {
namespace {

using testing::MakeView;
using testing::Why;

class FieldIndexesTest : public testing::ViewsFixture {
 protected:
  // Runs the sync in its own write transaction. A failed ASSERT returns from this helper only, so
  // the calling test goes on to its own checks.
  void Sync() {
    auto st = db_->Tx([](Q& q) { return QuerySyncIndexes(q); });
    ASSERT_TRUE(st) << Why(st.error());
  }
};

TEST_F(FieldIndexesTest, IndexesFollowTheViews) {
  View a = Must(MakeView(FieldsEntity::Contact, "A", R"([{"field":"budget","op":"gt","value":10}])"));
  EXPECT_EQ(Recorded(), "cfx_contact_budget contact budget");
  EXPECT_EQ(Col("SELECT sql FROM sqlite_schema WHERE name = 'cfx_contact_budget'"),
            R"(CREATE INDEX cfx_contact_budget ON contacts(json_extract(custom, '$."budget"')) )"
            R"(WHERE deleted_at IS NULL)");

  // A second view on the same field adds nothing for it; its or-group adds tier.
  View b = Must(
      MakeView(FieldsEntity::Contact, "B", R"([{"or":[{"field":"tier","op":"is","value":"x"}]}])", {{"budget", true}}));
  Must(MakeView(FieldsEntity::Deal, "D", R"([{"field":"region","op":"is_not_empty"}])"));
  EXPECT_EQ(Recorded(),
            "cfx_contact_budget contact budget | cfx_contact_tier contact tier | cfx_deal_region deal region");
  EXPECT_EQ(SchemaIndexes(), "cfx_contact_budget | cfx_contact_tier | cfx_deal_region");

  // B still sorts on budget, so the set of needed fields is unchanged and no index goes.
  ASSERT_TRUE(Delete(*a.ID));
  EXPECT_EQ(SchemaIndexes(), "cfx_contact_budget | cfx_contact_tier | cfx_deal_region");
  // An update that stops filtering on tier drops its index.
  b.Filters = "[]";
  // Only the filters were emptied: the sort on budget remains and keeps that index until B is
  // deleted.
  Must(b);
  EXPECT_EQ(Recorded(), "cfx_contact_budget contact budget | cfx_deal_region deal region");
  ASSERT_TRUE(Delete(*b.ID));
  EXPECT_EQ(Recorded(), "cfx_deal_region deal region");
  EXPECT_EQ(SchemaIndexes(), "cfx_deal_region");
}

TEST_F(FieldIndexesTest, OnlyStoredActiveCustomFieldsGetOne) {
  // Built-in, calculated and multi-choice fields; tier and budget only as column and grouping.
  View v = MakeView(FieldsEntity::Contact, "V",
                    R"([{"field":"lifecycle","op":"is","value":"lead"},{"field":"twice","op":"gt","value":1},)"
                    R"({"field":"langs","op":"contains","value":["en"]}])",
                    {{"score", true}});
  v.Columns = {"tier", "budget"};
  v.GroupBy = "budget";
  Must(v);
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(SchemaIndexes(), "");

  // A field whose type is no longer indexable loses its index at the next sync.
  Must(MakeView(FieldsEntity::Contact, "Tier", R"([{"field":"tier","op":"is_empty"}])"));
  EXPECT_EQ(SchemaIndexes(), "cfx_contact_tier");
  // This edit bypasses the view save, so nothing drops the index until Sync() finds the field no
  // longer indexable.
  Exec("UPDATE field_defs SET type = 'multi_select', options = '[\"a\"]' WHERE key = 'tier'");
  Sync();
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(SchemaIndexes(), "");
}

TEST_F(FieldIndexesTest, BookkeepingIsRepaired) {
  Must(MakeView(FieldsEntity::Contact, "Needs both",
                R"([{"field":"budget","op":"gt","value":1},)"
                R"({"field":"tier","op":"is_not_empty"}])"));
  // An index made by the schema, not by the sync. It gets a row in field_indexes below, and must
  // survive because its name lacks the cfx_ prefix the sync demands before dropping.
  const std::string schemaIndex =
      Col("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'contacts' AND name LIKE 'idx_%' "
          "ORDER BY name LIMIT 1");
  ASSERT_FALSE(schemaIndex.empty());
  // tier's index stays in the schema without its row, in another shape.
  Exec(R"(DELETE FROM field_indexes; DROP INDEX cfx_contact_budget; DROP INDEX cfx_contact_tier;
          CREATE INDEX cfx_contact_tier ON contacts(json_extract(custom, '$."tier"'));)");
  Exec(R"sql(
    CREATE INDEX cfx_person_x ON contacts(name);
    INSERT INTO field_indexes (name, entity, key) VALUES
      ('cfx_person_x', 'person', 'x'),             -- not a record type: dropped
      ('cfx_contact_budget', 'contact', 'budget'), -- recorded, but its index is gone: made again
      ('cfx_contact_a"b', 'contact', 'a"b'),       -- never formed here: unrecorded only
      ('cfx_contact_tier2', 'contact', 'tier');    -- a needed pair under another name: dropped
  )sql");
  Exec("INSERT INTO field_indexes (name, entity, key) VALUES ('" + schemaIndex + "', 'contact', 'budget')");
  Sync();
  // The budget row was kept and its index made again without a second row; tier's misshapen index
  // was dropped, rebuilt and recorded.
  EXPECT_EQ(Recorded(), "cfx_contact_budget contact budget | cfx_contact_tier contact tier");
  EXPECT_EQ(SchemaIndexes(), "cfx_contact_budget | cfx_contact_tier");
  EXPECT_EQ(Col("SELECT count(*) FROM sqlite_schema WHERE name = '" + schemaIndex + "'"), "1");
  // Tier's planted index had no WHERE clause, so a count of 2 shows it was replaced and not just
  // adopted by name.
  EXPECT_EQ(Col("SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%(json_extract(custom, %) WHERE deleted_at IS "
                "NULL' AND name LIKE 'cfx%'"),
            "2");
}

TEST_F(FieldIndexesTest, AFailedCreationUndoesTheSave) {
  // A table already holds the index's name. IF NOT EXISTS excuses an existing index but not a
  // table, so CREATE INDEX fails inside the save.
  Exec("CREATE TABLE cfx_contact_budget (x)");
  View v = MakeView(FieldsEntity::Contact, "Budget", R"([{"field":"budget","op":"gt","value":1}])");
  auto r = Save(v);
  ASSERT_FALSE(r);
  // Seven views were there before the save; an eighth would mean the view outlived its failed
  // index.
  EXPECT_EQ(Col("SELECT count(*) FROM views"), "7");
  EXPECT_EQ(Recorded(), "");
}

TEST_F(FieldIndexesTest, ViewQueriesUseTheIndex) {
  Exec(R"(INSERT INTO contacts (name, custom) VALUES ('a', '{"budget":5}'), ('b', '{"budget":50}'), ('c', '{}'))");
  View v = Must(MakeView(FieldsEntity::Contact, "Big", R"([{"field":"budget","op":"is","value":50}])"));
  auto plan = [&](const std::string& sql) {
    auto r = ReadV(*db_, [&](Q& q) -> Result<std::string> {
      // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index used.
      auto details = QV_TRY(QueryList<std::string>(q, "EXPLAIN QUERY PLAN " + sql,
                                                   [](const Row& r) -> Result<std::string> { return r.Text(3); }));
      std::string out;
      for (const auto& d : details) out += d + "; ";
      return out;
    });
    // On failure the error text stands in for the plan, so the search for the index name fails and
    // the check reports it.
    return r ? *r : Why(r.error());
  };
  // The filter, as the query compiler writes it for the count.
  auto where = ReadV(*db_, [&](Q& q) -> Result<std::string> {
    QueryArgs args;
    auto conj = QV_TRY(QueryWhereSql(q, FieldsEntity::Contact, args, ViewSpec(v)));
    return conj.at(0);
  });
  ASSERT_TRUE(where) << Why(where.error());
  // The deleted_at condition must be in the query: SQLite uses a partial index only when the query
  // implies the index's own WHERE.
  EXPECT_NE(
      plan("SELECT count(*) FROM contacts c WHERE c.deleted_at IS NULL AND " + *where).find("INDEX cfx_contact_budget"),
      std::string::npos);
  auto counts = ReadV(*db_, [](Q& q) { return ViewsCounts(q); });
  ASSERT_TRUE(counts);
  // Of budgets 5, 50 and none, only 50 matches the filter, hence a count of 1.
  EXPECT_NE(std::ranges::find(*counts, ViewCount{*v.ID, 1}), counts->end());
}

}  // namespace
}  // namespace qv::db
