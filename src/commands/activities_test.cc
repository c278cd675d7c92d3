/*
 * Tests the two activity commands, activity_add and activities_for, by passing JSON arguments and
 * checking the JSON answers or the error code and message. The tests share a fixture that seeds
 * two contacts and two deals. They either add activities through the command or insert rows
 * directly when ids and times must be known. writes_ shows whether a command counted as a write:
 * it grows by one per successful add and stays 0 while timelines are read.
 */
#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class ActivitiesCmdTest : public CommandTest {
 protected:
  // The base SetUp has to come first: the deals take their stage from the smallest id already in
  // stages, and nothing here inserts a stage.
  void SetUp() override {
    CommandTest::SetUp();
    // Contacts 1 and 2; deal 1 of contact 1, deal 2 without a contact.
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo');"
        "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES "
        "(1, 1, (SELECT min(id) FROM stages), 'One', 1), (2, NULL, (SELECT min(id) FROM stages), 'Two', 2);");
  }
  // Activities with chosen times, so that paging can be checked exactly.
  void Timeline(std::string_view values) {
    // The text is spliced in unchanged, so callers pass whole tuples in this column order. The
    // insert bypasses activity_add, so writes_ does not move.
    Sql("INSERT INTO activities (id, contact_id, deal_id, kind, body, created_at) VALUES " + std::string(values));
  }
  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  // Each item must have an integer id, since the optional is dereferenced unchecked.
  static std::vector<int64_t> Ids(const json::Value& list) {
    std::vector<int64_t> out;
    for (const json::Value& a : list.Items()) out.push_back(*a.Get("id").Int64());
    return out;
  }
};

TEST_F(ActivitiesCmdTest, AddLogsOneActivityAfterTheCommit) {
  json::Value a = OkV("activity_add", R"({"input":{"contactId":1,"kind":"call","body":"  rang  ","direction":"in"}})");
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(*a.Get("contactId").Int64(), 1);
  EXPECT_TRUE(a.Get("dealId").IsNull());
  EXPECT_EQ(a.Get("kind").AsString(), "call");
  EXPECT_EQ(a.Get("body").AsString(), "rang");
  EXPECT_EQ(a.Get("direction").AsString(), "in");
  EXPECT_TRUE(a.Get("pinnedAt").IsNull());
  EXPECT_GT(*a.Get("createdAt").Int64(), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM activities"), 1);

  // A deal alone is enough; a direction other than in/out is dropped, a blank body is null.
  a = OkV("activity_add", R"({"input":{"dealId":2,"kind":"note","body":" ","direction":"sideways"}})");
  // The count is cumulative over the test: one for each of the two adds.
  EXPECT_EQ(writes_, 2);
  EXPECT_TRUE(a.Get("contactId").IsNull());
  EXPECT_TRUE(a.Get("body").IsNull());
  EXPECT_TRUE(a.Get("direction").IsNull());
  // The answer is the row as stored: its exact JSON form, key order included.
  EXPECT_EQ(Ok("activities_for", R"({"dealId":2})"),
            "[{\"id\":" + std::to_string(*a.Get("id").Int64()) +
                ",\"contactId\":null,\"dealId\":2,\"kind\":\"note\",\"body\":null,\"createdAt\":" +
                std::to_string(*a.Get("createdAt").Int64()) + ",\"direction\":null,\"pinnedAt\":null}]");
}

TEST_F(ActivitiesCmdTest, AddRefusalsLeaveNothingBehind) {
  struct Case {
    const char* args;
    const char* code;
    // Null where only the "invalid arguments: " prefix of the message is checked.
    const char* message;
  };
  // Kinds match case-sensitively, so "Note" is refused. Empty arguments lack a kind as well as a
  // contact and deal, and the expected message names the kind, so that check comes first.
  const Case cases[] = {
      {R"({"input":{"contactId":1,"kind":"fax"}})", "validation", "Unknown activity kind fax"},
      {R"({"input":{"contactId":1,"kind":"Note"}})", "validation", "Unknown activity kind Note"},
      {R"({"input":{"kind":"note","body":"x"}})", "validation", "An activity needs a contact or a deal"},
      {"", "validation", "Unknown activity kind "},
      {R"({"input":{"contactId":"1","kind":"note"}})", "validation",
       "invalid arguments: `input.contactId` must be an integer, not a string"},
      {R"({"input":[]})", "validation", nullptr},
      // A contact that does not exist is refused by the schema.
      {R"({"input":{"contactId":99,"kind":"note"}})", "db", "database error: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged("activity_add", c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    if (c.message)
      EXPECT_EQ(e.Message, c.message) << c.args;
    else
      EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  }
}

TEST_F(ActivitiesCmdTest, TimelineOfContactDealOrBoth) {
  Timeline(
      "(1, 1, NULL, 'note', 'c1', 100), (2, NULL, 2, 'note', 'd2', 200), (3, 2, NULL, 'note', 'c2', 300),"
      "(4, 1, 1, 'call', 'c1d1', 400)");
  // With neither a contact nor a deal the answer is empty, not every activity.
  EXPECT_EQ(Ok("activities_for", "{}"), "[]");
  EXPECT_EQ(Ok("activities_for", ""), "[]");
  EXPECT_EQ(Ids(OkV("activities_for", R"({"contactId":1})")), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(Ids(OkV("activities_for", R"({"dealId":2})")), (std::vector<int64_t>{2}));
  // Both filters together give a union, newest first: 4 and 1 match the contact, 2 matches the
  // deal, and the times 400, 200, 100 set the order. Activity 3 belongs to contact 2 and stays
  // out.
  EXPECT_EQ(Ids(OkV("activities_for", R"({"contactId":1,"dealId":2})")), (std::vector<int64_t>{4, 2, 1}));
  EXPECT_EQ(Ids(OkV("activities_for", R"({"contactId":1,"dealId":2,"limit":2})")), (std::vector<int64_t>{4, 2}));
  EXPECT_EQ(Ok("activities_for", R"({"contactId":1,"limit":0})"), "[]");
  EXPECT_EQ(Ok("activities_for", R"({"contactId":404})"), "[]");
  EXPECT_EQ(writes_, 0);
}

TEST_F(ActivitiesCmdTest, PagesOfFiftyFollowTheTimeAndIdCursor) {
  // 120 activities of contact 1: ids rising while the times repeat and run backwards in
  // places, as after a merge or an import.
  std::string values;
  for (int i = 1; i <= 120; i++) {
    if (i > 1) values += ",";
    // Only 11 distinct times occur: ids 1, 2 and 3 get 1004, 1008 and 1001. Newest first, the
    // times 1010 to 1007 fill 44 rows, so row 50 falls among the 11 rows sharing 1006. A cursor on
    // time alone would skip or repeat rows there.
    values += "(" + std::to_string(i) + ", 1, NULL, 'note', NULL, " + std::to_string(1000 + (i * 37) % 11) + ")";
  }
  Timeline(values);
  // The expected order is read straight from the table, independently of the paging under test.
  std::vector<int64_t> want =
      db::ReadV(*db_, [](db::Q& q) {
        return db::QueryCol<int64_t>(q, "SELECT id FROM activities ORDER BY created_at DESC, id DESC");
      }).value();

  std::vector<int64_t> seen;
  std::string args = R"({"contactId":1})";
  // Pages of 50, 50 and 20 rows, then an empty one that ends the loop. The bound also stops a
  // cursor that never advances.
  for (int page = 0; page < 4; page++) {
    json::Value list = OkV("activities_for", args);
    if (list.size() == 0) break;
    EXPECT_EQ(list.size(), page < 2 ? 50u : 20u) << "page " << page;
    for (int64_t id : Ids(list)) seen.push_back(id);
    const json::Value& last = list.Items().back();
    args = R"({"contactId":1,"before":{"createdAt":)" + std::string(last.Get("createdAt").NumberText()) + R"(,"id":)" +
           std::string(last.Get("id").NumberText()) + "}}";
  }
  EXPECT_EQ(seen, want);

  // A bare activity id stands for its own (time, id) pair.
  const int64_t mid = want[49];
  std::vector<int64_t> byId =
      Ids(OkV("activities_for", R"({"contactId":1,"limit":3,"before":)" + std::to_string(mid) + "}"));
  // The cursor row itself is excluded: paging from want[49] with limit 3 gives want[50] to
  // want[52].
  EXPECT_EQ(byId, std::vector<int64_t>(want.begin() + 50, want.begin() + 53));

  struct Case {
    // Raw JSON placed after "before":, so the string case carries its own quotes.
    std::string_view before, message;
  } cases[] = {
      {"999", "There is no activity 999 to page from"},
      {R"({"id":7})", "invalid arguments: `before` needs both createdAt and id"},
      {R"({"createdAt":1000})", "invalid arguments: `before` needs both createdAt and id"},
      {R"({})", "invalid arguments: `before` needs both createdAt and id"},
      {R"("7")", "invalid arguments: `before` must be a number or an object, not a string"},
      {"7.5", "invalid arguments: `before` must be a whole number, not 7.5"},
  };
  for (const auto& c : cases) {
    apperr::Error e = Fails("activities_for", R"({"contactId":1,"before":)" + std::string(c.before) + "}");
    EXPECT_EQ(e.Code, "validation") << c.before;
    EXPECT_EQ(e.Message, c.message) << c.before;
  }
}

}  // namespace
}  // namespace qv::commands
