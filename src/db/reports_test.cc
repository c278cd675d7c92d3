// The stored side of the reports: forecast snapshots, retainers, dashboards, lost reasons.
#include "db/reports.h"

#include <string>
#include <vector>

#include "db/testing.h"
#include "json/json.h"

namespace qv::db {
namespace {

using testing::ExpectAppError;

// Turns the stored tables into short strings, so that one comparison covers the rows, their values
// and their order. Writes go through Tx and reads through ReadV, as the functions under test
// expect from their callers.
class StoredReportsTest : public testing::DbTest {
 protected:
  Result<bool> Snapshot() {
    return Tx([](Q& q) { return ReportsSnapshotIfNeeded(q); });
  }
  // One entry per row, such as "USD=5 0;": currency, cents, and then 1 if the row belongs to the
  // current local month, else 0. The flag keeps the expected strings free of the real date.
  std::string Snapshots() {
    std::string out;
    auto rows = ReadV(*db_, [](Q& q) {
      return QueryCol<std::string>(q,
                                   "SELECT currency || '=' || weighted_cents || ' ' || "
                                   "(month = strftime('%Y-%m', 'now', 'localtime')) FROM forecast_snapshots "
                                   "ORDER BY month, currency");
    });
    for (const auto& r : *rows) out += r + ";";
    return out;
  }
  // Each reason reads as name@position, so gaps and shared positions show up, as in
  // "Cost@0,Timing@1,Not a fit@1,".
  std::string Reasons() {
    auto list = ReadV(*db_, [](Q& q) { return ReportsLostReasonList(q); });
    std::string out;
    for (const auto& r : *list) out += r.Name + "@" + std::to_string(r.Position) + ",";
    return out;
  }
  Result<std::vector<LostReason>> SaveReasons(std::vector<LostReason> list) {
    return Tx([&](Q& q) { return ReportsLostReasonSave(q, list); });
  }
};

TEST_F(StoredReportsTest, SnapshotOncePerMonthInTheSettingsCurrency) {
  EXPECT_EQ(Snapshot().value(), true);
  EXPECT_EQ(Snapshots(), "USD=0 1;");
  // The zero row written by the first call is enough to stop the second one.
  EXPECT_EQ(Snapshot().value(), false);
  EXPECT_EQ(Snapshots(), "USD=0 1;");

  // Another currency setting is used when no open deal has a currency of its own.
  Exec("DELETE FROM forecast_snapshots; INSERT INTO settings (key, value) VALUES ('currency', 'CHF')");
  EXPECT_EQ(Snapshot().value(), true);
  EXPECT_EQ(Snapshots(), "CHF=0 1;");

  // A month that already passed keeps its row; this month's is written beside it.
  Exec(
      "DELETE FROM forecast_snapshots; INSERT INTO forecast_snapshots (month, currency, weighted_cents) "
      "VALUES ('2001-01', 'USD', 5)");
  // The last column is the chance in percent: 100000 at 50 gives EUR 50000, and 30000 at 10 gives
  // USD 3000. The deal in won stage 5 must add nothing, or USD would be 999 higher.
  Exec(
      "INSERT INTO deals (stage_id, title, position, value_cents, currency, probability_override) VALUES "
      "(1, 'a', 1, 100000, 'EUR', 50), (2, 'b', 2, 30000, 'USD', 10), (5, 'won', 3, 999, 'USD', 100)");
  // An open deal in an archived pipeline still counts: 10 cents at 100 percent bring USD from 3000
  // to 3010.
  Exec(
      "INSERT INTO pipelines (id, name, position, archived_at) VALUES (2, 'Old', 1, 1);"
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (20, 'Old lead', 0, 'open', 2);"
      "INSERT INTO deals (stage_id, title, position, value_cents, currency, probability_override) "
      "VALUES (20, 'archived', 1, 10, 'USD', 100)");
  EXPECT_EQ(Snapshot().value(), true);
  // The 2001 row sorts first and has flag 0; it does not stop the snapshot, since the check looks
  // at the current month alone.
  EXPECT_EQ(Snapshots(), "USD=5 0;EUR=50000 1;USD=3010 1;");
}

TEST_F(StoredReportsTest, RetainersOfRunningWonRecurringDeals) {
  auto get = [&] { return ReadV(*db_, [](Q& q) { return ReportsRetainers(q); }).value(); };
  EXPECT_EQ(get(), Retainers{});
  int64_t acme = Insert("INSERT INTO companies (name) VALUES ('Acme')");
  int64_t beta = Insert("INSERT INTO companies (name) VALUES ('Beta')");
  int64_t gamma = Insert("INSERT INTO companies (name) VALUES ('Gamma')");
  int64_t ann = Insert("INSERT INTO contacts (name, company_id) VALUES ('Ann', ?1)", beta);
  int64_t bob = Insert("INSERT INTO contacts (name, company_id) VALUES ('Bob', ?1)", gamma);
  // The first two deals count, one through its own company and one through Ann's. The three deals
  // of Bob each miss a single condition: one has ended, one is in an open stage, one is not
  // recurring. If any of them passed, Bob and Gamma would appear in the result.
  Exec(
      "INSERT INTO deals (stage_id, title, position, kind, company_id, contact_id, ends_at) VALUES "
      "(5, 'company only', 1, 'recurring', ?1, NULL, NULL), "
      "(5, 'via contact', 2, 'recurring', NULL, ?2, unixepoch() + 100), "
      "(5, 'ended', 3, 'recurring', NULL, ?3, unixepoch() - 100), "
      "(1, 'open', 4, 'recurring', NULL, ?3, NULL), "
      "(5, 'one time', 5, 'one_time', NULL, ?3, NULL)",
      acme, ann, bob);
  // Beta is there although no deal names it: Ann's deal has no company, so her own is taken.
  EXPECT_EQ(get(), (Retainers{{ann}, {acme, beta}}));
}

TEST_F(StoredReportsTest, DashboardsListSaveAndDelete) {
  auto list = ReadV(*db_, [](Q& q) { return ReportsDashboardList(q); }).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Sales overview");
  std::string order;
  for (const auto& t : list[0].Tiles) order += std::to_string(*t.ID);
  // The tiles of a new database have ids 1 to 6 in layout order, so the tiles saved below get 7
  // and 8.
  EXPECT_EQ(order, "123456");
  EXPECT_EQ(json::Encode(list[0].Tiles[0]),
            R"({"id":1,"report":"kpi","config":{"metric":"open_pipeline","chart":"number","title":"Open pipeline"},)"
            R"("x":0,"y":0,"w":3,"h":2})");

  Dashboard d;
  d.Name = "  Mine ";
  d.Position = 4;
  Tile t;
  // This id belongs to a tile of the first dashboard. The save must ignore it and give the tile a
  // new one, 7.
  t.ID = 1;
  t.Report = "win_rate";
  // Number forms that must shrink on save: 1.0 to 1, 2.50 to 2.5 and 1e2 to 100, with the keys
  // left in their order.
  t.Config = testing::J(R"({"groupBy":"tag", "from": 1.0, "n": [2.50, 1e2]})");
  // Each value lies outside its range, to show all four clamps at once: 11, 0, 1 and 12 are
  // stored.
  t.X = 14, t.Y = -2, t.W = 0, t.H = 20;
  // Given second, so it gets id 8, yet it is listed first below: both tiles end up at y 0, and x 1
  // comes before x 11.
  d.Tiles = {t, Tile{.Report = "pipeline", .X = 1, .Y = 0, .W = 12, .H = 1}};
  auto saved = Tx([&](Q& q) { return ReportsDashboardSave(q, d); }).value();
  EXPECT_EQ(json::Encode(saved), R"({"id":2,"name":"Mine","position":4,"tiles":[)"
                                 R"({"id":8,"report":"pipeline","config":null,"x":1,"y":0,"w":12,"h":1},)"
                                 R"({"id":7,"report":"win_rate","config":{"groupBy":"tag","from":1,"n":[2.5,100]},)"
                                 R"("x":11,"y":0,"w":1,"h":12}]})");
  // Looks at the column's text itself, because the encoded result above has been parsed and
  // written again since it was stored.
  EXPECT_EQ(One<std::string>("SELECT config FROM dashboard_tiles WHERE id = 7"),
            R"({"groupBy":"tag","from":1,"n":[2.5,100]})");

  // Saving again replaces the tiles; an unknown report fails before the caller commits.
  d.ID = 2;
  d.Tiles = {Tile{.Report = "foo"}};
  auto bad = Tx([&](Q& q) { return ReportsDashboardSave(q, d); });
  ExpectAppError(bad.error(), "validation", "Unknown report foo");
  // The failed save had already deleted both tiles, so a count of 2 shows that its transaction was
  // rolled back.
  EXPECT_EQ(Count("SELECT count(*) FROM dashboard_tiles WHERE dashboard_id = 2"), 2);
  d.Name = " ";
  ExpectAppError(Tx([&](Q& q) { return ReportsDashboardSave(q, d); }).error(), "validation",
                 "Dashboard name is required");
  d.Name = "Ghost";
  d.ID = 99;
  // Without tiles nothing is inserted for dashboard 99, and the save gets as far as its closing
  // lookup, which fails.
  d.Tiles.clear();
  ExpectAppError(Tx([&](Q& q) { return ReportsDashboardSave(q, d); }).error(), "not_found", "dashboard not found");

  // A stored config that is not JSON reads as null.
  Exec("UPDATE dashboard_tiles SET config = '' WHERE id = 8");
  EXPECT_TRUE(ReadV(*db_, [](Q& q) { return ReportsDashboardList(q); })->at(1).Tiles[0].Config.IsNull());

  auto del = [&](int64_t id) { return db_->Tx([&](Q& q) { return ReportsDashboardDelete(q, id); }); };
  // The order of the deletes matters: this one passes the count check because two dashboards
  // exist. After the next one dashboard 2 is the last and can't be deleted.
  EXPECT_TRUE(del(42));  // no such dashboard while two exist
  EXPECT_TRUE(del(1));
  EXPECT_EQ(Count("SELECT count(*) FROM dashboard_tiles WHERE dashboard_id = 1"), 0);
  ExpectAppError(del(2).error(), "validation", "Keep at least one dashboard");
}

TEST_F(StoredReportsTest, CompactJSON) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "null"},
               {"{nope", "null"},
               {" { \"a\" : 1.0 , \"b\":[true,null,\"x<\"] } ", R"({"a":1,"b":[true,null,"x\u003c"]})"},
               {"1e21", "1e+21"},
               {"12345678901234567890", "12345678901234567000"},
               {"-0.0", "-0"},
               {"9007199254740993", "9007199254740993"}};
  // The cast picks the overload that parses raw text.
  for (const auto& c : cases) EXPECT_EQ(ReportsCompactJSON(std::string_view(c.in)), c.want) << c.in;
}

TEST_F(StoredReportsTest, LostReasonsSave) {
  EXPECT_EQ(Reasons(), "Price@0,Timing@1,Competitor@2,No response@3,Not a fit@4,Other@5,");
  auto e = SaveReasons({{.Name = "Price"}, {.Name = " price "}});
  ExpectAppError(e.error(), "validation", "There's already a reason called \u201cprice\u201d");

  // Reason 2 (Timing) is still named by a deleted deal; the other left-out reasons go.
  Exec("INSERT INTO deals (stage_id, title, position, lost_reason_id, deleted_at) VALUES (6, 'x', 1, 2, 1)");
  // Reason 1 is renamed and the blank new entry is skipped, which leaves index 2 for Budget.
  // Reason 5 has a blank name, so it stays as "Not a fit" at its old position 4. Reasons 3, 4 and
  // 6 are left out and unused, so they go.
  auto saved = SaveReasons({{.ID = 1, .Name = " Cost "}, {.Name = ""}, {.Name = "Budget"}, {.ID = 5, .Name = ""}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(Reasons(), "Cost@0,Timing@1,Budget@2,Not a fit@4,");
  EXPECT_EQ(saved->size(), 4u);

  // A new entry named like a left-out, unused reason replaces it instead of standing beside it.
  saved = SaveReasons({{.ID = 1, .Name = "Cost"}, {.Name = "Not a fit"}});
  ASSERT_TRUE(saved) << saved.error().Text();
  // Timing kept its old position 1, which the new row now shares; the lower id puts Timing first.
  EXPECT_EQ(Reasons(), "Cost@0,Timing@1,Not a fit@1,");
}

}  // namespace
}  // namespace qv::db
