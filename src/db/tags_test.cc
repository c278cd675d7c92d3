/*
 * Checks tag creation and listing against a test database: how names are cleaned and refused, how
 * an existing name is matched, and how the list is sorted. The fixture's helpers wrap the calls in
 * a transaction or a read, so a later List() shows what was really stored.
 */
#include "db/tags.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/migrate.h"
#include "db/testing.h"

namespace qv::db {
namespace {

class TagsTest : public testing::DbTest {
 protected:
  // Each call is a transaction of its own, so a repeated name meets a row that is already stored.
  Result<Tag> Create(std::string_view name, std::optional<std::string> color = std::nullopt) {
    return TxV(*db_, [&](Q& q) { return TagsCreate(q, name, color); });
  }
  std::vector<Tag> List() {
    auto r = ReadV(*db_, [](Q& q) { return TagsList(q); });
    // A failed read marks the test as failed and gives an empty list, so callers need no check.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Tag>{};
  }
};

TEST_F(TagsTest, NamesAreCleanedOfSpaceAndLeadingHashes) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"## vip", "vip"}, {"  #lead ", "lead"}, {"\t# # x", "x"},
      {"c#", "c#"},      {"a#b", "a#b"},       {"\u00a0Caf\u00e9\u3000", "Caf\u00e9"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    auto t = Create(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->Name, c.want) << c.in;
  }
  // These mix hashes with white space, so that stripping either one just once would leave
  // something behind.
  for (std::string_view blank : {"", "   ", "#", " ## ", "###\t", " # # ", "#\u3000#"}) {
    auto t = Create(blank);
    ASSERT_FALSE(t) << blank;
    auto e = apperr::From(t.error());
    EXPECT_EQ(e->Code, "validation");
    EXPECT_EQ(e->Message, "Tag name is required");
  }
  // The six inputs clean to six different names, so a larger count would mean that a refused blank
  // was stored.
  EXPECT_EQ(List().size(), std::size(cases));
}

TEST_F(TagsTest, ExistingNameInAnyCaseIsReturnedAsStored) {
  auto made = Create("VIP", " #ff0000 ");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, (Tag{made->ID, "VIP", " #ff0000 "}));  // colour kept exactly as given

  auto again = Create("# vip", "#00ff00");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *made);  // stored name and colour, the new colour ignored

  auto plain = Create("Vip");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, *made);
  EXPECT_EQ(List(), std::vector<Tag>{*made});  // nothing written
  EXPECT_EQ(json::Encode(List()), R"([{"id":)" + std::to_string(made->ID) + R"(,"name":"VIP","color":" #ff0000 "}])");
}

TEST_F(TagsTest, ListIsOrderedWithoutRegardToCase) {
  // Plain byte order would put "Delta" before "beta", so this input tells the two orders apart.
  for (std::string_view n : {"beta", "Alpha", "gamma", "Delta"}) ASSERT_TRUE(Create(n));
  std::vector<std::string> names;
  for (const Tag& t : List()) {
    names.push_back(t.Name);
    EXPECT_FALSE(t.Color);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
}

}  // namespace
}  // namespace qv::db
