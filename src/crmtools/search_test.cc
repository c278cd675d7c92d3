/*
 * Runs the search_records tool against a test database and pins the JSON it returns: row shapes
 * and order, wildcard handling, result caps, privacy hiding, and agreement between indexed and
 * plain search. The fixture looks up a stage the database already has and adds the tag that hides
 * contacts. Each test then inserts its own rows, searches with raw arguments or through a helper
 * that flattens the rows into one string, and compares. Steps inside a test can't be reordered
 * freely, because later writes change what later searches see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crmtools/read.h"
#include "db/testing.h"

namespace qv::crmtools {
namespace {

using db::testing::Why;

class SearchTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    // The base setup comes first because the two calls after it already query and write the
    // database.
    DbTest::SetUp();
    stage_ = One("SELECT min(id) FROM stages");
    // The id is fixed at 1 so that tests can hide a contact with a plain contact_tags row
    // (contact, 1).
    Exec("INSERT INTO tags (id, name) VALUES (1, 'private')");
  }
  // Builds a new context inside the read scope on each call, so a setting or flag written between
  // two searches takes effect in the second one.
  Result<json::Value> Search(std::string_view args) {
    return db::ReadV(*db_, [&](db::Q& q) -> Result<json::Value> {
      ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
      return crmtools::Run(ctx, "search_records", args);
    });
  }
  // "kind:id" of each row (a note by its text), space-separated.
  std::string Found(std::string_view query, std::string_view kind = "") {
    // The query goes through the JSON writer because some tests search for text with double quotes
    // in it. The kind is pasted in as is, so it must need no escaping.
    std::string args = R"({"query":)" + ToJSON(json::Value(query));
    if (!kind.empty()) args += R"(,"kind":")" + std::string(kind) + "\"";
    auto r = Search(args + "}");
    // A failed search comes back as its error text, so a test that expects no rows, "", can't pass
    // on an error.
    if (!r) return Why(r.error());
    std::string out;
    for (const json::Value& row : r->Get("items").Items()) {
      if (!out.empty()) out += ' ';
      // Note rows carry no id of their own, only the ids of their contact and deal, so their text
      // has to identify them.
      const bool note = row.Get("kind").AsString() == "note";
      out += row.Get("kind").AsString() + ":" +
             (note ? row.Get("text").AsString() : std::string(row.Get("id").NumberText()));
    }
    return out;
  }
  // Lowest existing stage id, used for the deals that tests insert.
  int64_t stage_ = 0;
};

// Pins the full JSON of each row kind. The eight hits are two contacts, one company (the other is
// flagged), two deals and three activities, and the padded query also shows that surrounding
// spaces and letter case don't matter.
TEST_F(SearchTest, RowsOfEveryKind) {
  Exec(
      "INSERT INTO companies (id, name, website) VALUES (1, 'Acme Works', 'acme.example'), (2, 'Hidden Acme', NULL);"
      "UPDATE companies SET ai_excluded = 1 WHERE id = 2;"
      "INSERT INTO contacts (id, name, email, company_id, lifecycle) VALUES"
      " (1, 'Ann Acme', 'ann@acme.example', 1, 'customer'), (2, 'Bob Acme', NULL, 2, 'lead');"
      "INSERT INTO deals (id, contact_id, stage_id, title, value_cents, currency, position, updated_at) VALUES"
      " (1, 1, ?1, 'Acme renewal', 150000, 'EUR', 1, 10), (2, NULL, ?1, 'Acme <new> & more', 5, 'USD', 2, 20);"
      "INSERT INTO activities (id, contact_id, deal_id, kind, body, created_at) VALUES"
      " (1, NULL, 2, 'call', 'Called Acme', 100), (2, 1, 1, 'note', 'Acme wants more', 200),"
      " (3, NULL, NULL, 'stage_change', 'Acme orphan', 50);",
      stage_);
  auto r = Search(R"({"query":"  acme "})");
  ASSERT_TRUE(r) << Why(r.error());
  // SQLite formats the expected times with its own localtime rule, so the test holds in whatever
  // time zone it runs.
  const std::string at = One<std::string>("SELECT strftime('%Y-%m-%d %H:%M', 200, 'unixepoch', 'localtime')");
  const std::string at2 = One<std::string>("SELECT strftime('%Y-%m-%d %H:%M', 100, 'unixepoch', 'localtime')");
  const std::string at3 = One<std::string>("SELECT strftime('%Y-%m-%d %H:%M', 50, 'unixepoch', 'localtime')");
  const json::Value& items = r->Get("items");
  // This has to be an ASSERT: the checks below index up to rows[7] and would run past the end of a
  // shorter list.
  ASSERT_EQ(items.size(), 8u) << ToJSON(*r);
  // Contacts first, in rank order (equal here); Bob's company is flagged, so it is not named.
  std::vector<std::string> rows;
  for (const json::Value& row : items.Items()) rows.push_back(ToJSON(row));
  // Equal rank leaves the order of the two contacts open, so they are sorted by JSON text. Ann's
  // row comes first because after "company": a quote character sorts before the n of null.
  std::sort(rows.begin(), rows.begin() + 2);
  EXPECT_EQ(rows[0],
            R"({"company":"Acme Works","email":"ann@acme.example","id":1,"kind":"contact","lifecycle":"customer",)"
            R"("link":"quorvane://contact/1","name":"Ann Acme"})");
  EXPECT_EQ(rows[1],
            R"({"company":null,"email":null,"id":2,"kind":"contact","lifecycle":"lead","link":"quorvane://contact/2",)"
            R"("name":"Bob Acme"})");
  EXPECT_EQ(rows[2],
            R"({"id":1,"kind":"company","link":"quorvane://company/1","name":"Acme Works","website":"acme.example"})");
  // Deal 2 precedes deal 1 because its updated_at is newer, 20 against 10. The title keeps < and &
  // unescaped, and 5 cents in USD reads $0.05.
  EXPECT_EQ(rows[3], R"({"id":2,"kind":"deal","link":"quorvane://deal/2","stage":")" +
                         One<std::string>("SELECT name FROM stages WHERE id = ?1", stage_) +
                         R"(","title":"Acme <new> & more","value":"$0.05"})");
  // 150000 cents in EUR reads €1,500, with no decimals for a whole amount.
  EXPECT_EQ(rows[4].find(R"("title":"Acme renewal","value":"€1,500")") != std::string::npos, true) << rows[4];
  // Activities run newest first: 200, 100, 50. All have kind "note", with the stored kind in
  // activity_kind. The link goes to the contact if there is one, otherwise to the deal, and is
  // null when there is neither.
  EXPECT_EQ(
      rows[5],
      R"({"activity_kind":"note","at":")" + at +
          R"(","contact_id":1,"deal_id":1,"kind":"note","link":"quorvane://contact/1","text":"Acme wants more"})");
  EXPECT_EQ(rows[6],
            R"({"activity_kind":"call","at":")" + at2 +
                R"(","contact_id":null,"deal_id":2,"kind":"note","link":"quorvane://deal/2","text":"Called Acme"})");
  EXPECT_EQ(rows[7], R"({"activity_kind":"stage_change","at":")" + at3 +
                         R"(","contact_id":null,"deal_id":null,"kind":"note","link":null,"text":"Acme orphan"})");
  EXPECT_EQ(ToJSON(r->Get("total")), "8");
  EXPECT_FALSE(r->Get("truncated").AsBool());

  EXPECT_EQ(Found("acme", "company"), "company:1");
  EXPECT_EQ(Found("hidden"), "");  // the flagged company, and Bob only through its name
}

// Shows that % and _ are dropped from the query, neither acting as wildcards nor matched
// literally.
TEST_F(SearchTest, PatternsNeverCarryWildcards) {
  Exec(
      "INSERT INTO companies (id, name) VALUES (1, '150 Ltd'), (2, '5x0 Ltd'), (3, 'Zac'), (4, 'abc');"
      "INSERT INTO contacts (id, name) VALUES (1, '50 Cent');");
  EXPECT_EQ(Found("50%", "company"), "company:1");
  // "5%0" becomes "50", which is inside "150 Ltd". A live % would also match "5x0 Ltd", and a
  // literal one would match nothing.
  EXPECT_EQ(Found("5%0", "company"), "company:1");
  // "a_c" becomes "ac", found in "Zac". A live _ would match "abc" instead.
  EXPECT_EQ(Found("a_c", "company"), "company:3");
  EXPECT_EQ(Found("50%"), "contact:1 company:1");
}

// Each kind counts at most 51 matches, and a response returns at most 50 rows in this test. The
// extra match is what reveals that more exist, so total is a capped count and not the real number,
// 60.
TEST_F(SearchTest, EachPartStopsAt51) {
  std::string sql;
  for (int i = 1; i <= 60; i++) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO companies (name) VALUES ('Co " + n + "');";
    sql += "INSERT INTO contacts (name) VALUES ('Person " + n + "');";
  }
  Exec(sql);
  // "co" matches the companies only, since "Person 1" and its like don't contain it.
  auto r = Search(R"({"query":"co","kind":"company"})");
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Get("items").size(), 50u);
  EXPECT_EQ(r->Get("total").NumberText(), "51");
  EXPECT_TRUE(r->Get("truncated").AsBool());

  sql.clear();
  for (int i = 1; i <= 60; i++) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO deals (stage_id, title, position) VALUES (" + std::to_string(stage_) + ", 'D" + n + "', " + n +
           ");";
    sql += "INSERT INTO activities (kind, body) VALUES ('note', 'N" + n + "');";
  }
  Exec(sql);
  // Only wildcard characters: every company, deal and note, and no contact.
  r = Search(R"({"query":"%_"})");
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Get("total").NumberText(), "153");
  EXPECT_TRUE(r->Get("truncated").AsBool());
  EXPECT_EQ(r->Get("items").Items()[0].Get("kind").AsString(), "company");
  r = Search(R"({"query":"%%","kind":"contact"})");
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(ToJSON(*r), R"({"items":[],"total":0,"truncated":false})");
}

// Covers the ways a record is hidden: a private tag, deletion, its own flag, and for deals and
// activities the state of the contact or deal they hang on.
TEST_F(SearchTest, PrivacyRules) {
  Exec(
      "INSERT INTO companies (id, name) VALUES (1, 'Zenith Secret');"
      "UPDATE companies SET ai_excluded = 1 WHERE id = 1;"
      "INSERT INTO contacts (id, name, notes, company_id) VALUES (1, 'Tina Tagged', NULL, NULL),"
      " (2, 'Olga Open', 'mentions quokka', 1), (3, 'Bea Binned', NULL, NULL);"
      "INSERT INTO contact_tags VALUES (1, 1);"
      "UPDATE contacts SET deleted_at = 1 WHERE id = 3;");
  Exec(
      "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES"
      " (1, 1, ?1, 'Tagged deal', 1), (2, NULL, ?1, 'Lonely deal', 2), (3, 3, ?1, 'Binned deal', 3),"
      " (4, NULL, ?1, 'Flagged deal', 4);"
      "UPDATE deals SET ai_excluded = 1 WHERE id = 4;"
      "INSERT INTO activities (contact_id, deal_id, kind, body, created_at) VALUES"
      " (NULL, 1, 'note', 'memo tagged', 1), (NULL, 2, 'note', 'memo lonely', 2), (NULL, 3, 'note', 'memo binned', 3),"
      " (NULL, 4, 'note', 'memo flagged', 4), (1, NULL, 'note', 'memo tina', 5), (2, NULL, 'email', 'memo olga', 6);",
      stage_);
  // Contact 1 has the private tag, so even its exact name finds nothing.
  EXPECT_EQ(Found("tina"), "");
  // Deal 1 belongs to the tagged contact, deal 3 to the deleted one, and deal 4 is flagged itself,
  // which leaves deal 2.
  EXPECT_EQ(Found("deal"), "deal:2");
  // Activities 1, 3 and 4 are hidden through their deals and the fifth through its contact. The
  // two left come newest first, 6 before 2. Contact 2 stays visible although its company is
  // flagged.
  EXPECT_EQ(Found("memo"), "note:memo olga note:memo lonely");
  EXPECT_EQ(Found("quokka"), "contact:2");
  EXPECT_EQ(Found("zenith"), "");  // only through the flagged company's name
  auto r = Search(R"({"query":"lonely","kind":"note"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("items").Items()[0].Get("link").AsString(), "quorvane://deal/2");

  // The setting removes activities of every kind here, the email included, and stops contact notes
  // from being searched, while names still match.
  Exec("INSERT INTO settings (key, value) VALUES ('aiExcludeNotes', 'true')");
  r = Search(R"({"query":"memo","kind":"note"})");
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(ToJSON(*r), R"({"items":[],"total":0,"truncated":false})");
  EXPECT_EQ(Found("quokka"), "");  // in Olga's notes only
  EXPECT_EQ(Found("olga"), "contact:2");
}

// Guards against filtering after a row limit: 599 hidden rows of each kind come before the single
// visible one, so a search that took a fixed batch and then dropped the hidden rows would return
// nothing.
TEST_F(SearchTest, HiddenRowsNeverShortenAPart) {
  // Well over one batch of hidden matches ranks or sorts ahead of the visible ones.
  std::string sql = "INSERT INTO contacts (id, name) VALUES (1, 'Zed Zed Zed Open');";
  // Hidden contacts repeat the word five times against three to rank higher. Hidden notes and
  // deals are newer, 100 against 1, so they sort first.
  for (int i = 2; i <= 600; i++) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO contacts (id, name) VALUES (" + n + ", 'Zed Zed Zed Zed Zed " + n + "');";
    sql += "INSERT INTO contact_tags VALUES (" + n + ", 1);";
    sql += "INSERT INTO activities (contact_id, kind, body, created_at) VALUES (" + n + ", 'note', 'zed hidden', 100);";
    sql += "INSERT INTO deals (contact_id, stage_id, title, position, updated_at) VALUES (" + n + ", " +
           std::to_string(stage_) + ", 'Zed hidden', 1, 100);";
  }
  sql +=
      "INSERT INTO activities (contact_id, kind, body, created_at) VALUES (1, 'note', 'zed seen', 1);"
      "INSERT INTO deals (contact_id, stage_id, title, position, updated_at) VALUES (1, " +
      std::to_string(stage_) + ", 'Zed seen', 1, 1);";
  Exec(sql);
  EXPECT_EQ(Found("zed", "contact"), "contact:1");
  EXPECT_EQ(Found("zed", "note"), "note:zed seen");
  auto r = Search(R"({"query":"zed","kind":"deal"})");
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Get("items").size(), 1u);
  EXPECT_EQ(r->Get("items").Items()[0].Get("title").AsString(), "Zed seen");
}

// The trigram pre-filter answers exactly as the LIKE pass: the same rows in the same order for
// ASCII case folding, non-ASCII text, quotes, wildcards, texts under three characters, common
// and rare words, and after every kind of write (insert, edit, delete) to notes and deals.
TEST_F(SearchTest, TrigramIndexAnswersAsTheScan) {
  // The times repeat (i % 37 for notes, i % 7 for deals), so many rows tie and the comparison also
  // covers how ties are ordered. Multiples of 500 and of 100 hold the rare word.
  Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2600) "
      "INSERT INTO activities (id, kind, body, created_at) SELECT i, 'note', "
      "CASE WHEN i % 500 = 0 THEN 'Rare Quokka sighting ' || i WHEN i = 7 THEN 'Straße \"quoted\" ÉCLAIR' "
      "WHEN i = 8 THEN 'éclair ab' ELSE 'common words ' || i END, 1000 + i % 37 FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300) "
      "INSERT INTO deals (id, stage_id, title, position, updated_at) SELECT i, ?1, "
      "CASE WHEN i % 100 = 0 THEN 'QUOKKA deal ' || i ELSE 'Plain deal ' || i END, i, i % 7 FROM k;",
      stage_);
  // These writes come after the bulk insert to show that the index follows changes. The word is
  // then in notes 9, 500, 2000, 2500 and 5000, and in deal 100 only.
  Exec(
      "UPDATE activities SET body = 'now a quokka too' WHERE id = 9;"
      "UPDATE activities SET body = 'no longer rare' WHERE id = 1000;"
      "DELETE FROM activities WHERE id = 1500;"
      "INSERT INTO activities (id, kind, body, created_at) VALUES (5000, 'call', 'late quokka call', 1020);"
      "UPDATE deals SET title = 'renamed' WHERE id = 200;"
      "DELETE FROM deals WHERE id = 300;");
  // "qu%ok_ka" shrinks to "quokka", while "ab", "zz" and "ok" are too short to form a trigram. The
  // two éclair spellings differ in a letter outside ASCII, where case folding could make the two
  // passes disagree.
  const char* queries[] = {"quokka",   "QuOkKa", "rare quokka", "éclair", "ÉCLAIR", "Straße",         "\"quoted\"",
                           "qu%ok_ka", "ab",     "zz",          "common", "deal 1", "nowhere at all", "ok"};
  // Answers are stored as note, deal for each query in turn, so index 0 is the notes and index 1
  // the deals for "quokka".
  std::vector<std::string> withIndex;
  for (const char* q : queries) {
    for (const char* kind : {"note", "deal"}) withIndex.push_back(Found(q, kind));
  }
  // Fixed expectations are needed besides the comparison below, which would also hold if both
  // passes were wrong in the same way.
  EXPECT_NE(withIndex[0].find("note:now a quokka too"), std::string::npos) << withIndex[0];
  EXPECT_NE(withIndex[0].find("note:late quokka call"), std::string::npos) << withIndex[0];
  EXPECT_EQ(withIndex[0].find("1000"), std::string::npos) << withIndex[0];
  EXPECT_EQ(withIndex[0].find("1500"), std::string::npos) << withIndex[0];
  EXPECT_EQ(withIndex[1].find("deal:200"), std::string::npos) << withIndex[1];
  EXPECT_EQ(withIndex[1].find("deal:300"), std::string::npos) << withIndex[1];
  EXPECT_NE(withIndex[1].find("deal:100"), std::string::npos) << withIndex[1];

  // The index tables go only after the indexed answers are stored. The notes and deals stay as
  // they are, so the same searches now have to work without the index.
  Exec("DROP TABLE activities_body_fts; DROP TABLE deals_title_fts");
  size_t i = 0;
  // The loops must nest as in the first pass, or i would pair answers of different queries.
  for (const char* q : queries) {
    for (const char* kind : {"note", "deal"}) {
      // Comparing whole strings checks the order of the rows as well as which rows are found.
      EXPECT_EQ(withIndex[i], Found(q, kind)) << q << " " << kind;
      ++i;
    }
  }
}

}  // namespace
}  // namespace qv::crmtools
