#include "db/views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "db/tablerows.h"
#include "db/views_test.h"
#include "json/json.h"

namespace qv::db {
namespace {

using testing::MakeView;
using testing::ViewsFixture;
using testing::Why;

TEST(ViewsJsonTest, WrittenAndRead) {
  View v;
  v.Name = "x";
  EXPECT_EQ(json::Encode(v), R"({"id":null,"entity":"contact","name":"x","filters":null,"sort":[],"columns":[],)"
                             R"("groupBy":null,"layout":"table","pinned":true,"position":0})");

  // Missing layout is a table, missing pinned is pinned; filters keep any value.
  View r;
  ASSERT_TRUE(json::Decode(R"({"entity":"deal","name":"N","filters":{"a": [1, 2.50]},"sort":[{"field":"value"}]})", r));
  EXPECT_FALSE(r.ID);
  EXPECT_EQ(r.Entity, FieldsEntity::Deal);
  EXPECT_EQ(r.Layout, "table");
  EXPECT_TRUE(r.Pinned);
  EXPECT_EQ(r.Filters, R"({"a":[1,2.50]})");
  ASSERT_EQ(r.Sort.size(), 1u);
  EXPECT_FALSE(r.Sort[0].Desc);

  View full;
  ASSERT_TRUE(json::Decode(R"({"id":4,"entity":"deal","name":"B","filters":[],"sort":[],"columns":["title"],)"
                           R"("groupBy":"stage_id","layout":"board","pinned":false,"position":3})",
                           full));
  EXPECT_EQ(json::Encode(full), R"({"id":4,"entity":"deal","name":"B","filters":[],"sort":[],"columns":["title"],)"
                                R"("groupBy":"stage_id","layout":"board","pinned":false,"position":3})");

  for (std::string_view text : {R"({"name":"n"})", R"({"name":"n","filters":null})"}) {
    View none;
    ASSERT_TRUE(json::Decode(text, none)) << text;
    EXPECT_FALSE(none.Filters) << text;
  }
  auto bad = json::Decode(R"({"entity":"person"})", r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Unknown record type person");

  EXPECT_EQ(json::Encode(std::vector<ViewCount>{{3, 12}, {4, std::nullopt}}), "[[3,12],[4,null]]");
}

class ViewsTest : public ViewsFixture {};

TEST_F(ViewsTest, SaveRefusesBadInputAndStoresNothing) {
  auto contact = [](std::optional<std::string> filters) {
    View v = MakeView(FieldsEntity::Contact, "V", "");
    v.Filters = std::move(filters);
    return v;
  };
  auto layout = [](FieldsEntity e, std::string l) {
    View v = MakeView(e, "V", "[]");
    v.Layout = std::move(l);
    return v;
  };
  View spaces = contact("[]");
  spaces.Name = " \t\u3000 ";
  View missing = contact("[]");
  missing.ID = 999;
  View badSort = contact(R"([{"field":"budget","op":"gt","value":1}])");
  badSort.Sort = {{"budget", false}, {"nope", true}};

  struct Case {
    View v;
    std::string want;
  } cases[] = {
      {spaces, "validation: View name is required"},
      {contact(std::nullopt), "validation: Filters must be a list"},
      {contact("null"), "validation: Filters must be a list"},
      {contact("{}"), "validation: Filters must be a list"},
      {contact("5"), "validation: Filters must be a list"},
      {contact(""), "validation: Filters must be a list"},
      {contact("[1,"), "validation: Filters must be a list"},
      {contact(R"("[]")"), "validation: Filters must be a list"},
      {contact("[5]"), "validation: Filters: data did not match any variant of untagged enum FilterItem"},
      {contact(R"([{"field":"tier"}])"),
       "validation: Filters: data did not match any variant of untagged enum FilterItem"},
      {layout(FieldsEntity::Contact, "board"), "validation: Only deal views can use the board layout"},
      {layout(FieldsEntity::Company, "board"), "validation: Only deal views can use the board layout"},
      {layout(FieldsEntity::Deal, "list"), "validation: Only deal views can use the board layout"},
      {contact(R"([{"field":"tier","op":"near","value":"x"}])"), "validation: Unknown filter \u201cnear\u201d"},
      {contact(R"([{"field":"nope","op":"is","value":1}])"), "validation: No field called \u201cnope\u201d"},
      {contact(R"([{"or":[{"field":"gone","op":"is_empty"}]}])"), "validation: No field called \u201cgone\u201d"},
      {badSort, "validation: No field called \u201cnope\u201d"},
      {missing, "not_found: view not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.Filters.value_or("(none)") + " " + c.v.Layout);
    EXPECT_EQ(SaveErr(c.v), c.want);
  }
  EXPECT_EQ(Col("SELECT count(*) FROM views"), "7");
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(SchemaIndexes(), "");

  // A board deal view and an empty list of filters are fine.
  EXPECT_EQ(SaveErr(layout(FieldsEntity::Deal, "board")), "saved 8");
}

TEST_F(ViewsTest, SaveStoresCanonicalTextAndPlacesNewViews) {
  View v = MakeView(FieldsEntity::Contact, "  Big budgets \n", R"([ {"value": 10, "op" : "gt", "field":"budget"},
      {"or": [{"op":"is","field":"tier","value":"Gold"}, {"field":"tier","op":"is_empty","value":null}]} ])",
                    {{"budget", true}});
  v.Columns = {"name", "budget"};
  v.GroupBy = "tier";
  v.Pinned = false;
  v.Position = 77;  // ignored: a new view goes last
  View a = Must(v);
  ASSERT_TRUE(a.ID);
  EXPECT_EQ(a.Name, "Big budgets");
  EXPECT_EQ(a.Position, 4);
  EXPECT_FALSE(a.Pinned);
  EXPECT_EQ(a.GroupBy, "tier");
  const std::string canonical =
      R"([{"field":"budget","op":"gt","value":10},)"
      R"({"or":[{"field":"tier","op":"is","value":"Gold"},{"field":"tier","op":"is_empty","value":null}]}])";
  EXPECT_EQ(a.Filters, canonical);
  EXPECT_EQ(Col("SELECT sort || ' ' || columns FROM views WHERE id = " + std::to_string(*a.ID)),
            R"([{"field":"budget","desc":true}] ["name","budget"])");

  // Equal filters spelt differently give equal text.
  View b = Must(MakeView(FieldsEntity::Contact, "Again", R"([{"field":"budget","value":10,"op":"gt"},{"or":[
      {"value":"Gold","field":"tier","op":"is"},{"op":"is_empty","field":"tier","value":null}]}])"));
  EXPECT_EQ(b.Filters, canonical);
  EXPECT_EQ(b.Position, 5);
  EXPECT_EQ(Col("SELECT coalesce(sort, 'null') || ' ' || coalesce(columns, 'null') FROM views WHERE id = " +
                std::to_string(*b.ID)),
            "null null");

  // The first view of a record type without views is at 0; an empty list is stored as [].
  Exec("DELETE FROM views WHERE entity = 'deal'");
  View d = Must(MakeView(FieldsEntity::Deal, "Deals", " [ ] "));
  EXPECT_EQ(d.Position, 0);
  EXPECT_EQ(d.Filters, "[]");
  EXPECT_EQ(Must(MakeView(FieldsEntity::Company, "Companies", "[]")).Position, 0);

  // An update keeps the stored record type and position, and is checked as that type.
  View u = a;
  u.Name = "Renamed";
  u.Entity = FieldsEntity::Deal;
  u.Position = 0;
  u.Layout = "board";
  EXPECT_EQ(SaveErr(u), "validation: Only deal views can use the board layout");
  u.Layout = "table";
  u.Sort.clear();
  u.Columns.clear();
  u.Pinned = true;
  View saved = Must(u);
  EXPECT_EQ(saved.Entity, FieldsEntity::Contact);
  EXPECT_EQ(saved.Position, 4);
  EXPECT_EQ(saved.Name, "Renamed");
  EXPECT_TRUE(saved.Pinned);
  EXPECT_TRUE(saved.Sort.empty());
  EXPECT_EQ(Col("SELECT coalesce(sort, 'null') FROM views WHERE id = " + std::to_string(*a.ID)), "null");
  auto got = ReadV(*db_, [&](Q& q) { return ViewsGet(q, *a.ID); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, saved);
}

TEST_F(ViewsTest, ListGetDeleteReorder) {
  auto names = [&] {
    auto r = ReadV(*db_, [](Q& q) { return ViewsList(q); });
    EXPECT_TRUE(r);
    std::string out;
    for (const View& v : r.value_or(std::vector<View>{}))
      out += std::to_string(*v.ID) + ":" + std::to_string(v.Position) + " ";
    return out;
  };
  EXPECT_EQ(names(), "1:0 2:1 3:2 4:3 5:0 6:1 7:2 ");
  auto one = ReadV(*db_, [](Q& q) { return ViewsGet(q, 3); });
  ASSERT_TRUE(one);
  EXPECT_EQ(json::Encode(*one), R"({"id":3,"entity":"contact","name":"Leads",)"
                                R"("filters":[{"field":"lifecycle","op":"is","value":"lead"}],)"
                                R"("sort":[{"field":"score","desc":true}],"columns":[],"groupBy":null,)"
                                R"("layout":"table","pinned":true,"position":2})");
  EXPECT_EQ(Why(ReadV(*db_, [](Q& q) { return ViewsGet(q, 999); }).error()), "not_found: view not found");

  ASSERT_TRUE(Delete(999));
  ASSERT_TRUE(Delete(2));
  auto r = TxV(*db_, [](Q& q) { return ViewsReorder(q, std::vector<int64_t>{7, 5, 999, 3}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(names(), "1:0 3:3 4:3 7:0 5:1 6:1 ");

  // A row whose filters are not JSON lists with [] and counts every record.
  Exec(R"(PRAGMA ignore_check_constraints = ON;
          UPDATE views SET filters = 'not json' WHERE id = 1;
          PRAGMA ignore_check_constraints = OFF;)");
  auto all = ReadV(*db_, [](Q& q) { return ViewsGet(q, 1); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Filters, "[]");
  EXPECT_TRUE(ViewFilterItems(*all).empty());
}

TEST_F(ViewsTest, CountsOfPinnedViews) {
  Exec(R"sql(
    INSERT INTO contacts (name, lifecycle, custom, deleted_at) VALUES
      ('a', 'customer', '{"budget":100}', NULL), ('b', 'customer', '{"budget":20}', NULL),
      ('c', 'lead', '{}', NULL), ('d', 'customer', '{"budget":500}', 5);
    INSERT INTO views (entity, name, filters, position, pinned) VALUES
      ('contact', 'Broken', '[{"field":"nope","op":"is","value":1}]', 10, 1),
      ('contact', 'Hidden', '[]', 11, 0),
      ('company', 'Firms', '[]', 0, 1);
  )sql");
  View big = Must(MakeView(FieldsEntity::Contact, "Big", R"([{"field":"budget","op":"gt","value":50}])"));
  auto counts = ReadV(*db_, [](Q& q) { return ViewsCounts(q); });
  ASSERT_TRUE(counts) << Why(counts.error());
  // Record types in text order: the company view, the contact views, the deal views.
  EXPECT_EQ(json::Encode(*counts),
            "[[10,0],[1,3],[2,2],[3,1],[4,3],[8,null],[" + std::to_string(*big.ID) + ",1],[5,0],[6,0],[7,0]]");
}

TEST_F(ViewsTest, ViewsUsingAField) {
  Must(MakeView(FieldsEntity::Contact, "Grouped",
                R"([{"or":[{"field":"score","op":"gt","value":1},)"
                R"({"field":"tier","op":"is_empty"}]}])"));
  View sorted = MakeView(FieldsEntity::Contact, "Sorted", "[]", {{"tier", true}, {"score", false}, {"tier", false}});
  Must(sorted);
  View shown = MakeView(FieldsEntity::Contact, "Shown", "[]");
  shown.Columns = {"tier", "budget"};
  shown.GroupBy = "budget";
  Must(shown);
  Must(MakeView(FieldsEntity::Deal, "Regions", R"([{"field":"region","op":"is_not_empty"}])"));

  auto using_ = [&](FieldsEntity e, std::string_view key) {
    auto r = ReadV(*db_, [&](Q& q) { return ViewsUsingField(q, e, key); });
    EXPECT_TRUE(r);
    std::string out;
    for (const auto& n : r.value_or(std::vector<std::string>{})) out += n + ";";
    return out;
  };
  EXPECT_EQ(using_(FieldsEntity::Contact, "tier"), "Grouped;Sorted;");
  EXPECT_EQ(using_(FieldsEntity::Contact, "budget"), "");
  EXPECT_EQ(using_(FieldsEntity::Contact, "lifecycle"), "Customers;Leads;");
  EXPECT_EQ(using_(FieldsEntity::Contact, "Tier"), "");
  EXPECT_EQ(using_(FieldsEntity::Deal, "tier"), "");
  EXPECT_EQ(using_(FieldsEntity::Deal, "region"), "Regions;");
  EXPECT_EQ(ViewFieldKeys(sorted), (std::vector<std::string>{"score", "tier"}));

  // Archiving a field that a view uses names that view.
  auto st = db_->Tx([](Q& q) -> Status {
    auto id = QV_TRY(QueryOne<int64_t>(q, "SELECT id FROM field_defs WHERE key = 'tier'"));
    return FieldsArchive(q, id);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Why(st.error()), "conflict: Used by the view \u201cGrouped\u201d. Remove it from that view first.");
}

}  // namespace
}  // namespace qv::db

namespace qv::db {
namespace {

TEST(ViewsStaleAfter, TablesChangedAndWhatEveryViewReads) {
  struct Case {
    std::vector<std::string> tables;
    bool all;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{}, false, {}},
      {{"followups", "activities", "followups"}, false, {"activities", "followups"}},
      {{"settings"}, false, {"settings"}},
      {{"field_defs"}, true, {"field_defs"}},
      {{"views", "followups"}, true, {"followups", "views"}},
      {{"field_indexes"}, true, {"field_indexes"}},
      {{"*"}, true, {"*"}},
  };
  for (const Case& c : cases) {
    ViewsStale got = ViewsStaleAfter(c.tables);
    EXPECT_EQ(got.All, c.all) << ::testing::PrintToString(c.tables);
    EXPECT_EQ(got.Tables, c.kept) << ::testing::PrintToString(c.tables);
    EXPECT_EQ(got.Any(), !c.tables.empty());
  }
  const std::vector<std::string> reads{"contacts", "followups"};
  EXPECT_TRUE(ViewsStaleAfter(std::vector<std::string>{"followups"}).Touches(reads));
  EXPECT_FALSE(ViewsStaleAfter(std::vector<std::string>{"activities", "deals"}).Touches(reads));
  EXPECT_TRUE(ViewsStaleAfter(std::vector<std::string>{"views"}).Touches(reads));
}

}  // namespace

namespace {

using testing::MakeView;
using testing::ViewsFixture;
using testing::Why;

class ViewTablesTest : public ViewsFixture {};

// Every built-in calculated field, a filter and a sort key on one, custom fields stored and
// calculated, and formulas over formulas: the tables each view's count reads.
TEST_F(ViewTablesTest, EachFieldAddsTheTablesItReads) {
  Exec(R"sql(
    INSERT INTO field_defs (entity, key, label, type, expression, position) VALUES
      ('contact', 'busy', 'Busy', 'calculated', 'OPEN_FOLLOWUPS + twice', 10),
      ('contact', 'busier', 'Busier', 'calculated', 'busy * 2', 11),
      ('contact', 'loop_a', 'Loop a', 'calculated', 'loop_b', 12),
      ('contact', 'loop_b', 'Loop b', 'calculated', 'loop_a', 13),
      ('deal', 'quiet', 'Quiet', 'calculated', 'days_since_activity + days_in_stage', 10),
      ('company', 'worth', 'Worth', 'calculated', 'open_deal_value', 10);
  )sql");
  const std::string contacts = "contacts", deal = "deals,pipelines,stages";
  struct Case {
    FieldsEntity e;
    std::string filters;
    std::vector<SortKey> sort;
    std::string want;
  };
  const Case cases[] = {
      {FieldsEntity::Contact, "[]", {}, contacts},
      {FieldsEntity::Contact,
       R"([{"field":"budget","op":"gt","value":1},{"field":"twice","op":"gt","value":1}])",
       {},
       contacts},
      {FieldsEntity::Contact, R"([{"field":"days_since_last_contact","op":"gt","value":1}])", {}, "(clock),contacts"},
      {FieldsEntity::Contact,
       R"([{"field":"last_contacted_at","op":"after","value":"today"}])",
       {},
       "(clock),contacts"},
      {FieldsEntity::Contact, R"([{"field":"last_contacted_at","op":"after","value":86400}])", {}, contacts},
      {FieldsEntity::Contact, R"([{"field":"tags","op":"in","value":[1]}])", {}, "contact_tags,contacts,tags"},
      {FieldsEntity::Contact,
       R"([{"or":[{"field":"name","op":"is","value":"a"},)"
       R"({"field":"open_followups","op":"gt","value":0}]}])",
       {},
       "contacts,followups"},
      {FieldsEntity::Contact, "[]", {{"open_followups", true}}, "contacts,followups"},
      {FieldsEntity::Contact, R"([{"field":"busier","op":"gt","value":1}])", {}, "contacts,followups"},
      {FieldsEntity::Contact, R"([{"field":"loop_a","op":"gt","value":1}])", {}, contacts},
      {FieldsEntity::Company, "[]", {}, "companies"},
      {FieldsEntity::Company,
       R"([{"field":"open_deal_value","op":"gt","value":1}])",
       {},
       "companies,contacts,deals,settings,stages"},
      {FieldsEntity::Company,
       R"([{"field":"worth","op":"gt","value":1}])",
       {},
       "companies,contacts,deals,settings,stages"},
      {FieldsEntity::Deal,
       R"([{"field":"age_days","op":"gt","value":1},{"field":"weighted_value","op":"gt","value":1}])",
       {},
       "(clock)," + deal},
      {FieldsEntity::Deal, R"([{"field":"weighted_value","op":"gt","value":1}])", {}, deal},
      {FieldsEntity::Deal,
       R"([{"field":"days_in_stage","op":"gt","value":1}])",
       {},
       "(clock),deal_stage_events," + deal},
      {FieldsEntity::Deal,
       R"([{"field":"days_since_activity","op":"gt","value":1}])",
       {},
       "(clock),activities," + deal},
      {FieldsEntity::Deal,
       R"([{"field":"quiet","op":"gt","value":1}])",
       {},
       "(clock),activities,deal_stage_events," + deal},
  };
  for (const Case& c : cases) {
    View v = MakeView(c.e, "V", c.filters, c.sort);
    auto got = ReadV(*db_, [&](Q& q) { return ViewTables(q, v); });
    ASSERT_TRUE(got) << c.filters << ": " << Why(got.error());
    std::string joined;
    for (const std::string& t : *got) joined += (joined.empty() ? "" : ",") + t;
    EXPECT_EQ(joined, c.want) << c.filters;
  }
}

// A write to a table only a calculated field reads recounts that view and keeps the others.
TEST_F(ViewTablesTest, CountsUpdateReadsAgainTheViewsOfTheChangedTables) {
  View open = Must(MakeView(FieldsEntity::Contact, "Open", R"([{"field":"open_followups","op":"gt","value":0}])"));
  Exec("INSERT INTO contacts (id, name) VALUES (1, 'a')");
  auto first = ReadV(*db_, [](Q& q) { return ViewsCounts(q); });
  ASSERT_TRUE(first);
  // Written behind the counts' back: only the views that read followups see it.
  Exec("INSERT INTO contacts (name) VALUES ('hidden'); INSERT INTO followups (contact_id, due_at) VALUES (1, 1)");
  auto later = ReadV(
      *db_, [&](Q& q) { return ViewsCountsUpdate(q, *first, ViewsStaleAfter(std::vector<std::string>{"followups"})); });
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), first->size());
  for (size_t i = 0; i < later->size(); i++) {
    if ((*later)[i].ViewID == *open.ID)
      EXPECT_EQ((*later)[i].Count, 1);
    else
      EXPECT_EQ((*later)[i], (*first)[i]);
  }
}

// The tally reads again only the rows a write changed in a view's own table: a row written
// behind the handle's back stays unseen until a view is counted in full, which happens when a
// view reads another changed table, when one scope changed more rows than are noted, or when
// more write scopes passed than are kept.
TEST_F(ViewTablesTest, TallyReadsAgainOnlyTheRowsAWriteChanged) {
  View open = Must(MakeView(FieldsEntity::Contact, "Open", R"([{"field":"open_followups","op":"gt","value":0}])"));
  Exec("INSERT INTO contacts (id, name, lifecycle) VALUES (1, 'a', 'lead'), (2, 'b', 'lead'), (3, 'c', 'customer')");
  ViewsTally tally;
  ASSERT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, ViewsStale{.All = true}); }));
  auto countOf = [&](int64_t view) -> std::optional<int64_t> {
    auto it = std::ranges::find(tally.Counts, view, &ViewCount::ViewID);
    return it == tally.Counts.end() ? std::nullopt : it->Count;
  };
  auto fullCount = [&](int64_t view) -> std::optional<int64_t> {
    auto all = ReadV(*db_, [](Q& q) { return ViewsCounts(q); });
    if (!all) return std::nullopt;
    auto it = std::ranges::find(*all, view, &ViewCount::ViewID);
    return it == all->end() ? std::nullopt : it->Count;
  };
  constexpr int64_t kAll = 1, kCustomers = 2;
  ASSERT_EQ(countOf(kAll), 3);
  ASSERT_EQ(countOf(kCustomers), 1);

  auto hidden = [&](std::string_view sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, std::string(sql).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  TableWriteCounts seen = db_->TableWrites();
  auto update = [&]() -> ViewsStale {
    TableWriteCounts now = db_->TableWrites();
    ViewsStale stale = ViewsStaleBetween(*db_, seen, now);
    EXPECT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, stale); }));
    seen = std::move(now);
    return stale;
  };

  hidden("INSERT INTO contacts (id, name, lifecycle) VALUES (10, 'hidden', 'customer')");
  Exec("UPDATE contacts SET lifecycle = 'customer' WHERE id = 2; DELETE FROM contacts WHERE id = 3");
  ViewsStale stale = update();
  EXPECT_EQ(stale.Rows.at("contacts"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(countOf(kAll), 2);
  EXPECT_EQ(countOf(kCustomers), 1);
  EXPECT_EQ(fullCount(kCustomers), 2);  // the hidden one
  EXPECT_EQ(countOf(*open.ID), 0);

  // A follow-up: the view on open follow-ups reads another changed table, so it counts in full.
  Exec("INSERT INTO followups (contact_id, due_at) VALUES (1, 1)");
  update();
  EXPECT_EQ(countOf(*open.ID), 1);
  EXPECT_EQ(countOf(kCustomers), 1);

  // One scope past the rows noted: every contact view counts in full and sees the hidden row.
  Exec(
      fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
                  "INSERT INTO contacts (name, lifecycle) SELECT 'n' || i, 'lead' FROM k",
                  kRowsNoted + 1));
  stale = update();
  EXPECT_FALSE(stale.Rows.contains("contacts"));
  EXPECT_EQ(countOf(kCustomers), 2);
  EXPECT_EQ(countOf(kAll), fullCount(kAll));

  // More scopes than kept between two counts: their rows are no longer all known.
  hidden("UPDATE contacts SET lifecycle = 'customer' WHERE id = 1");
  for (int i = 0; i < 40; i++) Exec("UPDATE contacts SET title = 't' WHERE id = 2");
  stale = update();
  EXPECT_FALSE(stale.Rows.contains("contacts"));
  EXPECT_EQ(countOf(kCustomers), 3);
  EXPECT_EQ(tally.Counts, ReadV(*db_, [](Q& q) { return ViewsCounts(q); }).value());
}

// Writes to the tables calculated fields read, moving a row from one record to another and
// deleting rows outright: the tally reads again the records the rows named before and after,
// and equals a full count after each. A follow-up written behind the handle's back shows that
// those views were read by records, not counted in full.
TEST_F(ViewTablesTest, TallyReadsAgainTheRecordsOtherTablesRowsName) {
  const int64_t old = int64_t(std::time(nullptr)) - 10 * 86400;
  Exec(fmt::format(R"sql(
    INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Beta'), (3, 'Gamma');
    INSERT INTO contacts (id, name, company_id) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', NULL), (4, 'd', 3);
    INSERT INTO followups (id, contact_id, due_at) VALUES (1, 1, 1), (2, 3, 1);
    INSERT INTO deals (id, title, stage_id, position, contact_id, company_id, value_cents, created_at) VALUES
      (1, 'one', 1, 1, NULL, 1, 5000, {0}), (2, 'two', 1, 2, NULL, 2, 7000, {0}),
      (3, 'three', 1, 3, 1, NULL, 9000, {0});
    INSERT INTO activities (id, deal_id, kind, body, created_at) VALUES (1, 1, 'note', 'x', unixepoch());
  )sql",
                   old));
  const View open =
      Must(MakeView(FieldsEntity::Contact, "Open", R"([{"field":"open_followups","op":"gt","value":0}])"));
  const View worth =
      Must(MakeView(FieldsEntity::Company, "Worth", R"([{"field":"open_deal_value","op":"gt","value":0}])"));
  Must(MakeView(FieldsEntity::Deal, "Quiet", R"([{"field":"days_since_activity","op":"gt","value":5}])"));
  Must(MakeView(FieldsEntity::Deal, "Stuck", R"([{"field":"days_in_stage","op":"gt","value":5}])"));
  ViewsTally tally;
  ASSERT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, ViewsStale{.All = true}); }));
  TableWriteCounts seen = db_->TableWrites();
  auto update = [&]() -> ViewsStale {
    TableWriteCounts now = db_->TableWrites();
    ViewsStale stale = ViewsStaleBetween(*db_, seen, now);
    EXPECT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, stale); }));
    seen = std::move(now);
    return stale;
  };
  auto full = [&] { return ReadV(*db_, [](Q& q) { return ViewsCounts(q); }).value(); };
  auto countOf = [&](const std::vector<ViewCount>& counts, int64_t view) {
    return std::ranges::find(counts, view, &ViewCount::ViewID)->Count;
  };
  ASSERT_EQ(countOf(tally.Counts, *open.ID), 2);
  ASSERT_EQ(countOf(tally.Counts, *worth.ID), 2);

  struct Case {
    std::string sql;
    std::string keys;  // the noted column and its values, "" to skip
    std::string want;  // the counts of Open and Worth after it
  };
  const Case cases[] = {
      // A follow-up moved to a contact that has one: the one it left drops out.
      {"UPDATE followups SET contact_id = 3 WHERE id = 1", "followups.contact_id: 1,3", "1,2"},
      {"DELETE FROM followups WHERE id = 2", "followups.contact_id: 3", "1,2"},
      {"DELETE FROM followups WHERE id = 1", "", "0,2"},
      // A deal moved to another company, then its contact's company counts it.
      {"UPDATE deals SET company_id = 2 WHERE id = 1", "deals.company_id: 1,2", "0,2"},
      {"UPDATE deals SET contact_id = 2 WHERE id = 3", "deals.contact_id: 1,2", "0,1"},
      {"UPDATE contacts SET company_id = 3 WHERE id = 2", "contacts.company_id: 2,3", "0,2"},
      {"UPDATE contacts SET deleted_at = 1 WHERE id = 2", "", "0,1"},
      // Activities and stage events: a deal's quiet time and time in stage.
      {"UPDATE activities SET deal_id = 3 WHERE id = 1", "activities.deal_id: 1,3", ""},
      {"DELETE FROM activities", "", ""},
      {fmt::format("INSERT INTO deal_stage_events (deal_id, to_stage_id, at) VALUES (3, 1, {})", old + 9 * 86400),
       "deal_stage_events.deal_id: 3", ""},
      // Deleted outright: the rows are gone, the values they held noted.
      {"DELETE FROM deals WHERE id IN (1, 2)", "deals.company_id: 2", "0,0"},
  };
  for (const Case& c : cases) {
    Exec(c.sql);
    const ViewsStale stale = update();
    if (!c.keys.empty()) {
      const std::string col = c.keys.substr(0, c.keys.find(':'));
      std::string got = col + ":";
      if (auto it = stale.Keys.find(col); it != stale.Keys.end()) {
        for (size_t i = 0; i < it->second.size(); i++) got += (i ? "," : " ") + std::to_string(it->second[i]);
      }
      EXPECT_EQ(got, c.keys) << c.sql;
    }
    if (!c.want.empty()) {
      EXPECT_EQ(fmt::format("{},{}", countOf(tally.Counts, *open.ID).value_or(-1),
                            countOf(tally.Counts, *worth.ID).value_or(-1)),
                c.want)
          << c.sql;
    }
    EXPECT_EQ(tally.Counts, full()) << c.sql;
  }

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO followups (contact_id, due_at) VALUES (4, 1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  Exec("INSERT INTO followups (contact_id, due_at) VALUES (1, 1)");
  update();
  EXPECT_EQ(countOf(tally.Counts, *open.ID), 1);
  EXPECT_EQ(countOf(full(), *open.ID), 2);
}

// A scope that changed the schema notes no reference values (they are read by column place):
// the views that read the table are counted in full.
TEST_F(ViewTablesTest, AScopeThatChangedTheSchemaNotesNoReferences) {
  Exec("INSERT INTO contacts (id, name) VALUES (1, 'a')");
  TableWriteCounts before = db_->TableWrites();
  Exec("ALTER TABLE followups ADD COLUMN extra TEXT; INSERT INTO followups (contact_id, due_at) VALUES (1, 1)");
  TableWriteCounts mid = db_->TableWrites();
  EXPECT_FALSE(ViewsStaleBetween(*db_, before, mid).Keys.contains("followups.contact_id"));
  Exec("INSERT INTO followups (contact_id, due_at) VALUES (1, 2)");
  EXPECT_EQ(ViewsStaleBetween(*db_, mid, db_->TableWrites()).Keys.at("followups.contact_id"), std::vector<int64_t>{1});
}

// A view that reads the time keeps its count through writes that do not touch it only within
// the day of its last full count; a touched one is read by records only shortly after a full
// count. Either way a stale count is put right.
TEST_F(ViewTablesTest, ViewsReadingTheTimeAreCountedInFullOnANewDay) {
  const int64_t now = int64_t(std::time(nullptr));
  Exec(
      fmt::format("INSERT INTO deals (id, title, stage_id, position, created_at) VALUES (1, 'a', 1, 1, {}), "
                  "(2, 'b', 1, 2, {})",
                  now - 10 * 86400, now));
  const View old = Must(MakeView(FieldsEntity::Deal, "Old", R"([{"field":"age_days","op":"gt","value":5}])"));
  ViewsTally tally;
  ASSERT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, ViewsStale{.All = true}); }));
  auto countOf = [&] { return std::ranges::find(tally.Counts, *old.ID, &ViewCount::ViewID)->Count; };
  ASSERT_EQ(countOf(), 1);
  // Time passing is simulated by a row written behind the handle's back, which the tally
  // cannot see either.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE deals SET created_at = created_at - 10 * 86400 WHERE id = 2", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  auto after = [&](std::string_view table) {
    ASSERT_TRUE(db_->Read([&](Q& q) {
      return ViewsTallyUpdate(q, tally, ViewsStaleAfter(std::vector<std::string>{std::string(table)}));
    }));
  };
  after("companies");
  EXPECT_EQ(countOf(), 1);  // the same day, not touched
  tally.FullAt[*old.ID] = now - 2 * 86400;
  after("companies");
  EXPECT_EQ(countOf(), 2);  // another day
  EXPECT_GE(tally.FullAt[*old.ID], now);

  // Touched long after its full count: in full, though the changed rows are known.
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE deals SET created_at = unixepoch() WHERE id = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ViewsStale touched = ViewsStaleAfter(std::vector<std::string>{"deals"});
  touched.Rows["deals"] = {2};
  ASSERT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, touched); }));
  EXPECT_EQ(countOf(), 2);  // read by deal 2 alone: deal 1 unseen
  tally.FullAt[*old.ID] = now - kViewsClockSlack - 5;
  ASSERT_TRUE(db_->Read([&](Q& q) { return ViewsTallyUpdate(q, tally, touched); }));
  EXPECT_EQ(countOf(), 1);
}

// Statements past the limit stop: saving refuses the view with its message and stores nothing;
// counting gives null to the views that ran over (named in slow) and counts the others.
TEST_F(ViewTablesTest, CountsAndTheTrialRunStopAtTheLimit) {
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000) "
      "INSERT INTO contacts (name) SELECT 'c' || i FROM k;"
      "INSERT INTO followups (contact_id, due_at) SELECT id, 1 FROM contacts WHERE id % 3 = 0;"
      "INSERT INTO companies (name) VALUES ('Acme');"
      "INSERT INTO views (entity, name, filters, position) VALUES ('company', 'Firms', '[]', 0)");
  View open = Must(MakeView(FieldsEntity::Contact, "Open", R"([{"field":"open_followups","op":"gt","value":0}])"));
  const auto limit = QueryCountLimit();
  QuerySetCountLimit(std::chrono::milliseconds(0));
  const std::string before = Col("SELECT group_concat(name, ';') FROM views");
  EXPECT_EQ(SaveErr(MakeView(FieldsEntity::Contact, "Slow", R"([{"field":"open_followups","op":"gt","value":0}])")),
            "validation: " + std::string(kViewsTooSlow));
  EXPECT_EQ(Col("SELECT group_concat(name, ';') FROM views"), before);

  std::vector<int64_t> slow;
  auto counts = ReadV(*db_, [&](Q& q) { return ViewsCountsUpdate(q, {}, ViewsStale{.All = true}, &slow); });
  QuerySetCountLimit(limit);
  ASSERT_TRUE(counts) << Why(counts.error());
  std::vector<int64_t> nulls;
  for (const ViewCount& c : *counts) {
    if (!c.Count) nulls.push_back(c.ViewID);
  }
  std::ranges::sort(slow);
  EXPECT_EQ(slow, nulls);
  EXPECT_NE(std::ranges::find(slow, *open.ID), slow.end());
  // The company view reads one row, well under any limit.
  EXPECT_EQ(json::Encode(counts->front()), "[" + Col("SELECT id FROM views WHERE name = 'Firms'") + ",1]");

  auto again = ReadV(*db_, [](Q& q) { return ViewsCounts(q); });
  ASSERT_TRUE(again);
  for (const ViewCount& c : *again) EXPECT_TRUE(c.Count) << c.ViewID;
}

}  // namespace
}  // namespace qv::db
