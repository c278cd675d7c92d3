/*
 * Runs the company functions against a test database and compares both the answered records and
 * the stored columns, including the normalised keys and the contact search that depends on the
 * company name. Writes go through transactions, so a refused write can also be checked for leaving
 * no row behind. Some tests link contacts to company 1 by raw SQL and therefore need the first
 * company they create to get that id.
 */
#include "db/companies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/search.h"
#include "db/testing.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Create and Find record a failure with EXPECT and then return an empty value, so a test carries
// on after a broken step and may report follow-on failures.
class CompaniesTest : public testing::DbTest {
 protected:
  Company Create(CompanyInput in) {
    auto r = Tx([&](Q& q) { return CompaniesCreate(q, in); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Company{};
  }
  // The column name is joined into the SQL because a parameter can stand only for a value; pass
  // literals.
  std::optional<std::string> Norm(std::string_view col, int64_t id) {
    return One<std::optional<std::string>>("SELECT " + std::string(col) + " FROM companies WHERE id = ?1", id);
  }
  // Joins code and message so that one comparison covers both.
  static std::string Message(const Err& e) {
    auto a = apperr::From(e);
    return a->Code + ": " + a->Message;
  }
  std::vector<int64_t> Find(std::string text) {
    auto r = ReadV(*db_, [&](Q& q) { return ContactsSearch(q, {.Query = text}); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->IDs : std::vector<int64_t>{};
  }
};

TEST_F(CompaniesTest, CreateTrimsAndKeepsKeys) {
  auto c = Create({.Name = "  Acme Widgets, Inc. ", .Website = "https://www.Acme.com/about", .Notes = "  "});
  EXPECT_EQ(c.Name, "Acme Widgets, Inc.");
  EXPECT_EQ(c.Website, "https://www.Acme.com/about");
  EXPECT_EQ(c.Notes, std::nullopt);
  EXPECT_EQ(json::Encode(c.Custom), "{}");
  EXPECT_GT(c.CreatedAt, 0);
  EXPECT_EQ(Norm("name_norm", c.ID), "acme widgets");
  EXPECT_EQ(Norm("domain_norm", c.ID), "acme.com");

  // A blank website has to leave the domain key NULL too, not an empty string.
  auto blank = Create({.Name = "Blank site", .Website = " \t "});
  EXPECT_EQ(blank.Website, std::nullopt);
  EXPECT_EQ(Norm("domain_norm", blank.ID), std::nullopt);

  for (std::string name : {"", "  "}) {
    auto r = Tx([&](Q& q) { return CompaniesCreate(q, {.Name = name}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(Message(r.error()), "validation: Company name is required");
  }
  // The name is valid, so this fails only at the custom values, after the row has been inserted.
  auto custom = Tx([&](Q& q) { return CompaniesCreate(q, {.Name = "X", .Custom = {{"nope", json::Value(1)}}}); });
  ASSERT_FALSE(custom);
  EXPECT_EQ(Message(custom.error()), "not_found: field not found");
  // The two rows are "Acme Widgets, Inc." and "Blank site". A count of 3 would mean that the
  // insert of "X" outlived its failed transaction.
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 2);
}

TEST_F(CompaniesTest, UpdatePatchAndRename) {
  auto c = Create({.Name = "Acme", .Website = "acme.com", .Notes = "n"});
  // Contact 3 is binned before the rename, and updated_at is set to 0 so that a fresh stamp is
  // visible.
  Exec(
      "INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ann', 1), (2, 'Bob', 1), (3, 'Carl', 1);"
      "UPDATE contacts SET deleted_at = 1 WHERE id = 3;"
      "UPDATE companies SET updated_at = 0;");
  EXPECT_THAT(Find("acme"), ElementsAre(1, 2));

  // An empty patch changes no text but still stamps updated_at.
  auto same = Tx([&](Q& q) { return CompaniesUpdate(q, c.ID, {}); });
  ASSERT_TRUE(same);
  EXPECT_GT(same->UpdatedAt, 0);
  EXPECT_EQ(same->Website, "acme.com");

  CompanyPatch p;
  p.Name = " Zenith Labs ";
  // Clear is a set member without a value, unlike a default Opt, which would leave the website
  // alone.
  p.Website = json::Opt<std::string>::Clear();
  p.Notes = json::Opt<std::string>::Of(" new ");
  auto u = Tx([&](Q& q) { return CompaniesUpdate(q, c.ID, p); });
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Name, "Zenith Labs");
  EXPECT_EQ(u->Website, std::nullopt);
  EXPECT_EQ(u->Notes, "new");
  EXPECT_EQ(Norm("name_norm", c.ID), "zenith labs");
  // Clearing the website must clear the derived domain as well.
  EXPECT_EQ(Norm("domain_norm", c.ID), std::nullopt);
  // The live contacts follow the new name in search; the binned one stays out.
  EXPECT_THAT(Find("zenith"), ElementsAre(1, 2));
  EXPECT_THAT(Find("acme"), IsEmpty());
  // Carl was in the bin during the rename, yet must be found under the new name once he is back.
  // The query also shows that the beginnings of both words are enough.
  Exec("UPDATE contacts SET deleted_at = NULL WHERE id = 3");
  EXPECT_THAT(Find("zen lab"), ElementsAre(1, 2, 3));

  // Blank text clears the website or notes, but a name cannot be cleared, so here it is an error.
  auto blank = Tx([&](Q& q) { return CompaniesUpdate(q, c.ID, {.Name = " "}); });
  ASSERT_FALSE(blank);
  EXPECT_EQ(Message(blank.error()), "validation: Company name is required");
  auto missing = Tx([&](Q& q) { return CompaniesUpdate(q, 99, {.Name = "x"}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(Message(missing.error()), "not_found: company not found");
}

TEST_F(CompaniesTest, SoftDeleteRestoreAndList) {
  // "beta" comes first to get id 1, which the contact below points to, and to make creation order
  // differ from name order.
  auto b = Create({.Name = "beta"});
  auto a = Create({.Name = "Alpha"});
  auto g = Create({.Name = "Gamma"});
  Exec("INSERT INTO contacts (name, company_id) VALUES ('Ann', 1)");

  ASSERT_TRUE(db_->Tx([&](Q& q) { return CompaniesSoftDelete(q, b.ID); }));
  auto again = db_->Tx([&](Q& q) { return CompaniesSoftDelete(q, b.ID); });
  ASSERT_FALSE(again);
  EXPECT_EQ(Message(again.error()), "not_found: company not found");
  // Count returns the single number selected, here the contact's company link, which the delete
  // must leave in place.
  EXPECT_EQ(Count("SELECT company_id FROM contacts"), b.ID);
  auto get = ReadV(*db_, [&](Q& q) { return CompaniesGet(q, b.ID); });
  ASSERT_FALSE(get);
  EXPECT_EQ(Message(get.error()), "not_found: company not found");

  auto list = ReadV(*db_, [](Q& q) { return CompaniesList(q); });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_EQ((*list)[1].ID, g.ID);

  auto back = Tx([&](Q& q) { return CompaniesRestore(q, b.ID); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "beta");
  // A case-sensitive sort would give Alpha, Gamma, beta, so the middle position proves that case
  // is ignored.
  auto list2 = ReadV(*db_, [](Q& q) { return CompaniesList(q); });
  ASSERT_TRUE(list2);
  ASSERT_EQ(list2->size(), 3u);
  EXPECT_EQ((*list2)[1].ID, b.ID);  // Alpha, beta, Gamma

  auto unknown = Tx([&](Q& q) { return CompaniesRestore(q, 404); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Message(unknown.error()), "not_found: company not found");
}

TEST_F(CompaniesTest, FindOrCreate) {
  auto acme = Create({.Name = "Acme"});
  auto binned = Create({.Name = "Binned Co"});
  ASSERT_TRUE(db_->Tx([&](Q& q) { return CompaniesSoftDelete(q, binned.ID); }));

  auto same = Tx([&](Q& q) { return CompaniesFindOrCreate(q, "  aCME "); });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, acme.ID);
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 2);

  // Differs from the binned "Binned Co" only in case, so a new id shows that binned rows are not
  // matched.
  auto fresh = Tx([&](Q& q) { return CompaniesFindOrCreate(q, "binned co"); });
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, binned.ID);
  auto made = ReadV(*db_, [&](Q& q) { return CompaniesGet(q, *fresh); });
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Name, "binned co");
  EXPECT_EQ(Norm("name_norm", *fresh), "binned");

  // Punctuation makes a different company: the match is on the whole name.
  auto other = Tx([&](Q& q) { return CompaniesFindOrCreate(q, "Acme."); });
  ASSERT_TRUE(other);
  EXPECT_NE(*other, acme.ID);

  // No stored name matches the trimmed empty text, so the call goes on to creation, which refuses
  // it.
  auto blank = Tx([&](Q& q) { return CompaniesFindOrCreate(q, " "); });
  ASSERT_FALSE(blank);
  EXPECT_EQ(Message(blank.error()), "validation: Company name is required");
}

TEST(CompaniesJsonTest, PatchDecoding) {
  CompanyPatch p;
  // Null means two things here: the name is left as it is, while the website is marked for
  // clearing.
  ASSERT_TRUE(json::Decode(R"({"name":null,"website":null,"notes":"x"})", p));
  EXPECT_EQ(p.Name, std::nullopt);
  EXPECT_EQ(p.Website, json::Opt<std::string>::Clear());
  EXPECT_EQ(p.Notes, json::Opt<std::string>::Of("x"));
  CompanyInput in;
  ASSERT_TRUE(json::Decode(R"({"name":"Acme","custom":{"size":3}})", in));
  EXPECT_EQ(in.Custom.at("size"), json::Value(3));
}

}  // namespace
}  // namespace qv::db
