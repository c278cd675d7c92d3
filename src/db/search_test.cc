/*
 * Pins the behaviour of contact search from the outside: first the pure parts, turning text into
 * an FTS5 query and the JSON forms, then ContactsSearch against a real SQLite database. Each
 * database test inserts rows with plain SQL, calls Search or Text, and compares both the ids of
 * the page and the total. Results without text are compared in name order; results with text come
 * by relevance, so most of those are compared without regard to order.
 */
#include "db/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/testing.h"

namespace qv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compares whole query strings, so quoting, the prefix star and the spacing between terms are all
// fixed. A double quote inside a term is doubled, which is how FTS5 escapes it: o"brien gives one
// term, not two.
TEST(ContactsFtsQueryTest, Cases) {
  struct Case {
    // A view rather than a C string, because the last case contains a NUL byte and passes its
    // length, 3, explicitly.
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {", ; --", std::nullopt},
      {" \t\n\u00a0\u3000 ", std::nullopt},
      {"\"()*:^", std::nullopt},
      {"ann", R"("ann"*)"},
      {"Ann  Lee", R"("Ann"* "Lee"*)"},  // case is left to the tokenizer
      {"\"red, blue\" +1 555", R"("red"* "blue"* "+1"* "555"*)"},
      {"ann@", R"("ann@"*)"},
      {"+44-20", R"("+44-20"*)"},
      {"-ann- (lee) [x] 'o'", R"("ann"* "lee"* "x"* "o"*)"},
      {"o\"brien", R"("o""brien"*)"},
      {"a;b,c\u2003d", R"("a"* "b"* "c"* "d"*)"},
      {"zoë.", R"("zoë."*)"},
      {"ann OR lee NOT x", R"("ann"* "OR"* "lee"* "NOT"* "x"*)"},
      {"name:ann", R"("name:ann"*)"},
      {"NEAR(a b)", R"("NEAR(a"* "b"*)"},
      {"٣٤", R"("٣٤"*)"},
      {std::string_view("a\0b", 3), R"("a"* "b"*)"},  // SQLite stops reading MATCH text at NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContactsFtsQuery(c.text), c.want) << "text: " << c.text;
  }
}

TEST(SearchJsonTest, QueryAndResult) {
  SearchQuery s;
  // Keys missing from the object leave their members at the defaults, so companyId and offset stay
  // absent rather than becoming 0.
  ASSERT_TRUE(json::Decode(R"({"query":"ann","tagId":3,"noFollowup":true,"limit":50})", s));
  EXPECT_EQ(s.Query, "ann");
  EXPECT_EQ(s.TagID, 3);
  EXPECT_EQ(s.CompanyID, std::nullopt);
  EXPECT_TRUE(s.NoFollowup);
  EXPECT_EQ(s.Limit, 50);
  EXPECT_EQ(s.Offset, std::nullopt);
  EXPECT_EQ(json::Encode(SearchResult{{3, 1}, 7}), R"({"ids":[3,1],"total":7})");
  // An empty page is written as an empty array, not as null.
  EXPECT_EQ(json::Encode(SearchResult{}), R"({"ids":[],"total":0})");
}

class SearchTest : public testing::DbTest {
 protected:
  // Runs the search in a read and unwraps the result. ASSERT macros can't be used in a function
  // that returns a value, so a failure is recorded with EXPECT and answered with id -1 and total
  // -1, which match no expected result.
  SearchResult Search(const SearchQuery& s) {
    auto r = ReadV(*db_, [&](Q& q) { return ContactsSearch(q, s); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : SearchResult{{-1}, -1};
  }
  SearchResult Text(std::string text) { return Search({.Query = std::move(text)}); }
};

// Fixture: Acme Corp with Ann and Bob, Zoë without a company, Carl in the bin.
class SearchSmallTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // The ids are given explicitly because the expectations name them. "ann" stands in Ann's name
    // and in Zoë's notes, so one word reaches two columns. Carl is inserted live and binned by an
    // update, and he is the only member of company 2.
    Exec(R"(
      INSERT INTO companies (id, name) VALUES (1, 'Acme Widgets'), (2, 'Other');
      INSERT INTO tags (id, name) VALUES (1, 'vip');
      INSERT INTO contacts (id, name, email, phone, company_id, notes) VALUES
        (1, 'Ann Lee', 'ann@example.com', '+1 555 0100', 1, 'likes tennis'),
        (2, 'bob Stone', 'bob@stone.io', NULL, 1, NULL),
        (3, 'Zoë Brandt', NULL, '+44 20 7946 0000', NULL, 'ann mentioned her'),
        (4, 'Carl Binned', 'carl@example.com', NULL, 2, NULL);
      UPDATE contacts SET deleted_at = unixepoch() WHERE id = 4;
      INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1), (3, 1);
    )");
  }
};

TEST_F(SearchSmallTest, SeparatorsOnlyListsEveryLiveContactByName) {
  for (std::string text : {"", ", ; --", "  "}) {
    auto r = Text(text);
    EXPECT_THAT(r.IDs, ElementsAre(1, 2, 3)) << text;  // Ann, bob, Zoë: case ignored
    EXPECT_EQ(r.Total, 3) << text;
  }
  // No query at all must give the same list as a query made only of separators.
  auto none = Search({});
  EXPECT_THAT(none.IDs, ElementsAre(1, 2, 3));
}

TEST_F(SearchSmallTest, TermsMatchWordPrefixesOfEveryColumn) {
  // The text is a std::string so that it can hold ill-formed UTF-8 and NUL bytes. In the table
  // "\xff" is a literal of its own because a hex escape would otherwise take in the "a" that
  // follows.
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  } cases[] = {
      {"widg", {1, 2}},            // company word prefix
      {"idgets", {}},              // middle of a word
      {"ten", {1}},                // notes
      {"zoe", {3}},                // accents removed by the tokenizer
      {"ann", {1, 3}},             // name and notes
      {"ann lee", {1}},            // terms are ANDed
      {"bob@stone.io", {2}},       // e-mail with its dots and @
      {"+44", {3}},                // a phone typed with its plus
      {"carl", {}},                // in the bin
      {"\"ann\" OR \"bob\"", {}},  // no operators: OR is a term
      {"name:bob", {}},            // no column filter
      {"NEAR(ann", {}},            // nothing can break the MATCH syntax
      {"o\"brien", {}},
      {"\xff"
       "ann\xff",
       {1, 3}},         // ill-formed bytes at the edges are stripped
      {"an\xffn", {}},  // and inside a term do no harm
      {"ann\0lee", {1}},
  };
  // The table entry was built from a C string and so ended at the NUL, as plain "ann", which would
  // match 1 and 3. This puts in all seven bytes, so both terms apply and only 1 matches. The case
  // must stay last in the table.
  cases[std::size(cases) - 1].text = std::string("ann\0lee", 7);
  for (const auto& c : cases) {
    auto r = Text(c.text);
    auto ids = r.IDs;
    // Text results come by relevance, and these cases are only about which contacts match.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.text;
    EXPECT_EQ(r.Total, int64_t(c.want.size())) << c.text;
  }
}

TEST_F(SearchSmallTest, Filters) {
  struct Case {
    const char* what;
    SearchQuery s;
    std::vector<int64_t> want;
  } cases[] = {
      {"tag", {.TagID = 1}, {1, 3}},
      {"company", {.CompanyID = 1}, {1, 2}},
      {"binned company member is gone", {.CompanyID = 2}, {}},
      {"text and company", {.Query = "stone", .CompanyID = 1}, {2}},
      {"separators and tag", {.Query = " ; ", .TagID = 1}, {1, 3}},
      {"not contacted 0", {.NotContactedDays = 0}, {1, 2, 3}},
  };
  // The ids are compared in order: the cases without text come by name, and the one with text has
  // a single match.
  for (const auto& c : cases) {
    auto r = Search(c.s);
    EXPECT_EQ(r.IDs, c.want) << c.what;
    EXPECT_EQ(r.Total, int64_t(c.want.size())) << c.what;
  }
  // Kept out of the table because two matches with text come by relevance, so their order is left
  // open.
  auto r = Search({.Query = "ann", .TagID = 1});
  EXPECT_THAT(r.IDs, ::testing::UnorderedElementsAre(1, 3));
  EXPECT_EQ(r.Total, 2);
}

TEST_F(SearchSmallTest, NoFollowupAndNotContacted) {
  // Ann: open follow-up due next year. bob: one done, one deleted. Zoë: none.
  Exec(R"(
    INSERT INTO followups (contact_id, due_at) VALUES (1, unixepoch() + 365 * 86400);
    INSERT INTO followups (contact_id, due_at, done_at) VALUES (2, unixepoch() - 10, unixepoch());
    INSERT INTO followups (contact_id, due_at, deleted_at) VALUES (2, unixepoch() - 10, unixepoch());
    INSERT INTO followups (contact_id, due_at) VALUES (4, unixepoch());
  )");
  // A done or deleted follow-up doesn't count as open, so bob stays in the list and only Ann drops
  // out.
  auto r = Search({.NoFollowup = true});
  EXPECT_THAT(r.IDs, ElementsAre(2, 3));

  // Ann contacted 3 days ago, bob 40 days ago, Zoë never.
  Exec(R"(
    UPDATE contacts SET last_contacted_at = unixepoch() - 3 * 86400 WHERE id = 1;
    UPDATE contacts SET last_contacted_at = unixepoch() - 40 * 86400 WHERE id = 2;
  )");
  // Bob's 40 days are past the 30, Ann's 3 are not, and Zoë, never contacted, matches whatever the
  // number.
  EXPECT_THAT(Search({.NotContactedDays = 30}).IDs, ElementsAre(2, 3));
  EXPECT_THAT(Search({.NotContactedDays = 0}).IDs, ElementsAre(1, 2, 3));
  EXPECT_THAT(Search({.NotContactedDays = 90}).IDs, ElementsAre(3));
  // Absurd day counts saturate instead of overflowing.
  EXPECT_THAT(Search({.NotContactedDays = INT64_MAX}).IDs, ElementsAre(3));
  // The largest negative count puts the cutoff in the far future, so every contact date lies
  // before it.
  EXPECT_THAT(Search({.NotContactedDays = INT64_MIN}).IDs, ElementsAre(1, 2, 3));
  EXPECT_THAT(Search({.NoFollowup = true, .NotContactedDays = 30}).IDs, ElementsAre(2, 3));
}

TEST_F(SearchSmallTest, PagingKeepsTheTotal) {
  // Text alone, a filter alone and no condition at all. Each has at least two matches in the
  // fixture, so the second id used below exists.
  for (auto s : {SearchQuery{.Query = "ann"}, SearchQuery{.TagID = 1}, SearchQuery{}}) {
    auto all = Search(s);
    s.Limit = 1;
    s.Offset = 1;
    auto page = Search(s);
    EXPECT_EQ(page.Total, all.Total);
    ASSERT_EQ(page.IDs.size(), 1u);
    EXPECT_EQ(page.IDs[0], all.IDs[1]);
    // Past the end there are no rows, yet the total must still be right, so it can't be derived
    // from the rows of the page.
    s.Offset = 10;
    auto past = Search(s);
    EXPECT_THAT(past.IDs, IsEmpty());
    EXPECT_EQ(past.Total, all.Total);
  }
}

TEST_F(SearchTest, RankedUpToTheLimitThenIndexOrder) {
  // 2000 contacts match "kappa"; the last 10 carry it three more times, so they rank first.
  Exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO contacts (id, name, notes)
    SELECT i, 'Person ' || i || ' kappa', CASE WHEN i > 1990 THEN 'kappa kappa kappa' END FROM n;
  )");
  auto ranked = Text("kappa");
  // Exactly at the limit the results are still ranked; only one match more switches to index
  // order. This also ties the 2000 rows above to the constant.
  EXPECT_EQ(ranked.Total, kContactsRankLimit);
  ASSERT_EQ(ranked.IDs.size(), 2000u);
  EXPECT_GT(ranked.IDs.front(), 1990);
  auto page = Search({.Query = "kappa", .Limit = 5});
  for (auto id : page.IDs) EXPECT_GT(id, 1990);

  // The 2001st match crosses the limit, so ids now come in ascending order and the ten heavier
  // contacts no longer lead.
  Exec("INSERT INTO contacts (id, name) VALUES (2001, 'Last kappa')");
  auto plain = Text("kap");
  EXPECT_EQ(plain.Total, 2001);
  ASSERT_EQ(plain.IDs.size(), 2001u);
  EXPECT_TRUE(std::is_sorted(plain.IDs.begin(), plain.IDs.end()));
  EXPECT_EQ(plain.IDs.front(), 1);
  // Offset 2 skips ids 1 and 2, so the page holds 3, 4 and 5.
  auto second = Search({.Query = "kappa", .Limit = 3, .Offset = 2});
  EXPECT_THAT(second.IDs, ElementsAre(3, 4, 5));
  EXPECT_EQ(second.Total, 2001);

  // With a filter the join is always ranked, however many match.
  Exec("INSERT INTO tags (id, name) VALUES (1, 'all'); INSERT INTO contact_tags SELECT id, 1 FROM contacts;");
  auto tagged = Search({.Query = "kappa", .TagID = 1, .Limit = 5});
  EXPECT_EQ(tagged.Total, 2001);
  ASSERT_EQ(tagged.IDs.size(), 5u);
  for (auto id : tagged.IDs) EXPECT_GT(id, 1990);
}

}  // namespace
}  // namespace qv::db
