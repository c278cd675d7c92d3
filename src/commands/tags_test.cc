/*
 * Tests the tag commands through their JSON arguments and answers, with rows set up and counted in
 * SQL. Besides the tag itself, a delete has to clear the links to contacts, the tag's score weight
 * and the scores built on it, and the later tests check each of these.
 */
#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class TagsCmdTest : public CommandTest {};

// The first name is stored as "VIP", with spaces and '#' stripped, so "## vip" finds it again
// instead of adding a third tag.
TEST_F(TagsCmdTest, CreateFindsTheSameNameInAnyCase) {
  EXPECT_EQ(Ok("tag_list"), "[]");
  EXPECT_EQ(Ok("tag_create", R"({"name":"  #VIP ","color":"#f00"})"), R"({"id":1,"name":"VIP","color":"#f00"})");
  EXPECT_EQ(Ok("tag_create", R"({"name":"beta"})"), R"({"id":2,"name":"beta","color":null})");
  EXPECT_EQ(writes_, 2);
  // Leading '#' and spaces removed, other case: the stored tag unchanged, colour ignored.
  EXPECT_EQ(Ok("tag_create", R"({"name":"## vip","color":"#0f0"})"), R"({"id":1,"name":"VIP","color":"#f00"})");
  // Sorted without regard to case: by plain byte order "VIP" would come before "beta". The command
  // takes no arguments, so the unreadable text is ignored.
  EXPECT_EQ(Ok("tag_list", "not json"),
            R"([{"id":2,"name":"beta","color":null},{"id":1,"name":"VIP","color":"#f00"}])");

  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":" ### "})", "Tag name is required"},
      {R"({"color":"#fff"})", "Tag name is required"},
      {"null", "Tag name is required"},
      {R"({"name":5})", "invalid arguments: `name` must be a string, not a number"},
  };
  // The first three get as far as the name check with an empty name. The number is refused
  // earlier, while the arguments are read, hence the different message.
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged("tag_create", c.args);
    EXPECT_EQ(e.Code, "validation") << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
}

TEST_F(TagsCmdTest, DeleteTakesTheTagOffEveryContact) {
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo');"
      "INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'cold');"
      "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1), (2, 1), (2, 2);");
  EXPECT_EQ(Ok("tag_delete", R"({"id":1})"), "null");
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(Int("SELECT count(*) FROM contact_tags WHERE tag_id = 1"), 0);
  // Bo's link to the other tag must survive.
  EXPECT_EQ(Int("SELECT count(*) FROM contact_tags"), 1);
  EXPECT_EQ(Ok("tag_list"), R"([{"id":2,"name":"cold","color":null}])");
  // No lookup first: an id that does not exist changes nothing and succeeds.
  EXPECT_EQ(Ok("tag_delete", R"({"id":77})"), "null");
  // Empty arguments are accepted too and remove nothing.
  EXPECT_EQ(Ok("tag_delete", ""), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(FailsUnchanged("tag_delete", R"({"id":1.5})").Code, "validation");
}

TEST_F(TagsCmdTest, DeletingAWeightedTagDropsItsWeightAndRescores) {
  // Only the tag's own weight counts, so scores show it alone.
  Sql("DELETE FROM score_weights;"
      "INSERT INTO score_weights (key, weight) VALUES ('tag:3', 40), ('tag:4', 5);"
      "INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy');"
      "INSERT INTO tags (id, name) VALUES (3, 'hot'), (4, 'warm');"
      "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 3), (2, 3), (2, 4);"
      "UPDATE contacts SET score = CASE id WHEN 1 THEN 40 WHEN 2 THEN 45 ELSE 0 END;");
  Ok("tag_delete", R"({"id":3})");
  auto scores =
      db::ReadV(*db_, [](db::Q& q) { return db::QueryCol<int64_t>(q, "SELECT score FROM contacts ORDER BY id"); });
  // Ada drops from 40 to 0. Bo drops from 45 to 5, the weight of the tag that stays.
  EXPECT_EQ(*scores, (std::vector<int64_t>{0, 5, 0}));
  EXPECT_EQ(Int("SELECT count(*) FROM score_weights WHERE key = 'tag:3'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM score_weights WHERE key = 'tag:4'"), 1);

  // A new tag that is handed the freed id starts without the old weight.
  Sql("INSERT INTO tags (id, name) VALUES (3, 'new');"
      "INSERT INTO contact_tags (contact_id, tag_id) VALUES (3, 3);");
  // Inserting rows by SQL does not rescore, so another weighted tag is deleted to set that off. If
  // the weight for tag:3 were still there, Cy would now come out at 40.
  Ok("tag_delete", R"({"id":4})");
  scores = db::ReadV(*db_, [](db::Q& q) { return db::QueryCol<int64_t>(q, "SELECT score FROM contacts ORDER BY id"); });
  EXPECT_EQ(*scores, (std::vector<int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace qv::commands
