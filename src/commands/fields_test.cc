/*
 * Drives the commands for custom fields, record queries and saved views with JSON arguments, and
 * compares whole encoded answers where the exact form matters. Definitions are created through the
 * real save command, since their keys come from its answer or follow from the label, while records
 * are mostly inserted with SQL. That makes definitions count in writes_, so tests that check the
 * counter either reset it after the setup or include the saves in the total. Error cases also
 * check that nothing was stored.
 */
#include <fmt/format.h>

#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class FieldCmdTest : public CommandTest {
 protected:
  // On a failed read this records the failure and returns an empty string, so the test goes on to
  // its other checks. The error text is only built when the expectation fails, so a good result is
  // never asked for its error.
  std::string Text(std::string_view sql) {
    auto r = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<std::string>(q, sql); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : "";
  }
  // Saves a definition and returns its id, or -1 if the answer has none. Each call adds one to
  // writes_.
  int64_t Field(std::string_view def) {
    return OkV("field_def_save", fmt::format(R"({{"field":{}}})", def)).Get("id").Int64().value_or(-1);
  }
};

TEST_F(FieldCmdTest, DefinitionsSavePreviewReorderArchiveRestore) {
  auto size = OkV("field_def_save", R"({"field":{"entity":"contact","label":"Size","type":"text"}})");
  int64_t sizeId = size.Get("id").Int64().value_or(-1);
  // The key is derived from the label, and stored values are filed under it: the contacts inserted
  // below use "size".
  EXPECT_EQ(size.Get("key").AsString(), "size");
  int64_t tier = Field(R"({"entity":"contact","label":"Tier","type":"single_select","options":["A","B"]})");
  EXPECT_EQ(writes_, 2);

  // Both values are text. As a number "12" can be converted and "big" cannot, so the preview
  // reports one of each out of two and shows "big" as a sample.
  Sql("INSERT INTO contacts (name, custom) VALUES ('a', '{\"size\":\"12\"}'), ('b', '{\"size\":\"big\"}')");
  auto p = OkV("field_def_preview",
               fmt::format(R"({{"id":{},"field":{{"entity":"contact","label":"Size","type":"number"}}}})", sizeId));
  EXPECT_EQ(json::Encode(p), R"({"total":2,"converted":1,"archived":1,"samples":["big"]})");

  // Id 404 belongs to no field and is ignored, so the answer holds just the two real definitions
  // with Tier first.
  auto list = OkV("field_def_reorder", fmt::format(R"({{"ids":[{},{},404]}})", tier, sizeId));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("id").Int64(), tier);

  EXPECT_EQ(Ok("field_def_archive", fmt::format(R"({{"id":{}}})", tier)), "null");
  // An archived definition stays in the list and keeps its place; only archivedAt marks it.
  EXPECT_FALSE(OkV("field_def_list").Items()[0].Get("archivedAt").IsNull());
  auto back = OkV("field_def_restore", fmt::format(R"({{"id":{}}})", tier));
  EXPECT_TRUE(back.Get("archivedAt").IsNull());
  // The two saves, the reorder, the archive and the restore make five. The preview adds none.
  EXPECT_EQ(writes_, 5);
}

TEST_F(FieldCmdTest, CustomSetStoresClearsAndRefuses) {
  Field(R"({"entity":"contact","label":"Budget","type":"number"})");
  Field(R"({"entity":"contact","label":"Nickname","type":"text"})");
  Field(R"({"entity":"deal","label":"Region","type":"text","required":true})");
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  Sql("INSERT INTO deals (id, stage_id, title, position, custom) VALUES (1, 1, 'D', 1, '{\"region\":\"North\"}')");
  // The three definitions above were writes as well, so counting starts again here.
  writes_ = 0;

  // Text is trimmed before it is stored, and the answer is the trimmed form.
  EXPECT_EQ(Ok("custom_set", R"({"entity":"contact","id":1,"key":"nickname","value":"  Annie "})"), "\"Annie\"");
  EXPECT_EQ(Ok("custom_set", R"({"entity":"contact","id":1,"key":"budget","value":12})"), "12");
  // null, or a value that normalises to nothing, removes the member and answers null.
  EXPECT_EQ(Ok("custom_set", R"({"entity":"contact","id":1,"key":"nickname","value":null})"), "null");
  EXPECT_EQ(Ok("custom_set", R"({"entity":"contact","id":1,"key":"budget"})"), "null");
  // Both members are gone from the object, not kept with a null value.
  EXPECT_EQ(Text("SELECT custom FROM contacts WHERE id = 1"), "{}");
  EXPECT_EQ(writes_, 4);

  // Blank text normalises to nothing, so for a required field it is refused just like null. The
  // key region exists for deals only, which makes it unknown on a contact. An unknown entity fails
  // while the arguments are read, hence the different start of its message.
  struct Case {
    std::string_view args, code, message;
  } cases[] = {
      {R"({"entity":"deal","id":1,"key":"region","value":null})", "validation", "Region is required"},
      {R"({"entity":"deal","id":1,"key":"region","value":"  "})", "validation", "Region is required"},
      {R"({"entity":"deal","id":9,"key":"region","value":"South"})", "not_found", "deal not found"},
      {R"({"entity":"contact","id":1,"key":"region","value":"South"})", "not_found", "field not found"},
      {R"({"entity":"contact","id":1,"key":"budget","value":"lots"})", "validation",
       "Budget doesn't accept that value"},
      {R"({"entity":"person","id":1,"key":"budget","value":1})", "validation",
       "invalid arguments: Unknown record type person"},
  };
  for (const auto& c : cases) {
    auto e = Fails("custom_set", c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  // North must survive the attempts to clear it, and the counter must stay at the four successful
  // calls.
  EXPECT_EQ(Text("SELECT custom FROM deals WHERE id = 1"), R"({"region":"North"})");
  EXPECT_EQ(writes_, 4);
}

TEST_F(FieldCmdTest, DefinitionErrors) {
  // This definition is there for the duplicate case: "region" clashes with "Region", so letter
  // case does not make a label different, and the message quotes the label as it was typed.
  int64_t id = Field(R"({"entity":"deal","label":"Region","type":"text"})");
  writes_ = 0;
  struct Case {
    std::string_view cmd, args, code, message;
  } cases[] = {
      {"field_def_archive", "", "not_found", "field not found"},
      {"field_def_restore", R"({"id":77})", "not_found", "field not found"},
      {"field_def_preview", R"({"id":77,"field":{"type":"number"}})", "not_found", "field not found"},
      {"field_def_save", R"({"field":{"entity":"deal","label":" ","type":"text"}})", "validation",
       "Field name is required"},
      {"field_def_save", R"({"field":{"entity":"deal","label":"region","type":"text"}})", "validation",
       "There's already a field called “region”"},
      {"field_def_save", R"({"field":{"entity":"deal","label":"Pick","type":"single_select"}})", "validation",
       "Add at least one choice"},
      {"field_def_save", R"({"field":{"entity":"deal","label":"X","type":"blob"}})", "validation",
       "invalid arguments: unknown field type `blob`"},
  };
  // The first cases have no valid id, and that is reported before the definition is looked at: the
  // preview gives neither label nor entity and still answers "field not found".
  for (const auto& c : cases) {
    auto e = Fails(c.cmd, c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(OkV("field_def_list").size(), 1u);
  EXPECT_EQ(writes_, 0);
  (void)id;
}

TEST_F(FieldCmdTest, ExpressionCheckAnswersTypeOrError) {
  Field(R"({"entity":"deal","label":"Budget","type":"number"})");
  // A calculated field built on another field, so that the cases below can refer to it by its key,
  // with and without being the field under edit.
  Field(R"({"entity":"deal","label":"Double","type":"calculated","expression":"budget * 2"})");
  // start and end mark the part of the formula at fault, with end exclusive: "double" covers 0 to
  // 6. A blank formula is marked 0 to 1 however many spaces it has.
  struct Case {
    std::string_view args, want;
  } cases[] = {
      {R"({"entity":"deal","expression":""})",
       R"({"type":null,"error":{"message":"Enter a formula","start":0,"end":1}})"},
      {R"({"entity":"deal","expression":"  ","key":null})",
       R"({"type":null,"error":{"message":"Enter a formula","start":0,"end":1}})"},
      {R"({"entity":"deal","expression":"budget * 2","key":"double"})", R"({"type":"number","error":null})"},
      // The field being edited cannot name itself.
      {R"({"entity":"deal","expression":"double + 1","key":"double"})",
       R"({"type":null,"error":{"message":"No field called “double”","start":0,"end":6}})"},
      {R"({"entity":"deal","expression":"double + 1"})", R"({"type":"number","error":null})"},
      {R"({"entity":"deal","expression":"title"})", R"({"type":"text","error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok("expression_check", c.args), c.want) << c.args;
  // An unknown entity is a failed command, unlike a faulty formula, because the arguments cannot
  // even be read.
  auto e = Fails("expression_check", R"({"entity":"lead","expression":"1"})");
  EXPECT_EQ(e.Message, "invalid arguments: Unknown record type lead");
}

TEST_F(FieldCmdTest, CatalogQueryAndValues) {
  Field(R"({"entity":"contact","label":"Budget","type":"number","groupName":"Money"})");
  Sql("INSERT INTO contacts (id, name, custom) VALUES (1, 'Ada', '{\"budget\":12}'), (2, 'Bo', '{}'), "
      "(3, 'Cy', '{}'), (4, 'Di', '{}')");
  // Di is deleted and must not turn up in any result, so the totals below are at most 3 although
  // four rows exist.
  Sql("UPDATE contacts SET deleted_at = 1 WHERE id = 4");

  auto cat = OkV("field_catalog", R"({"entity":"contact"})");
  ASSERT_GT(cat.size(), 1u);
  EXPECT_EQ(cat.Items()[0].Get("key").AsString(), "name");
  // The name field comes first and the custom field last, which shows that custom fields follow
  // the built-in ones. Its group is the groupName from the definition.
  const json::Value& last = cat.Items()[cat.size() - 1];
  EXPECT_EQ(
      json::Encode(last),
      R"({"key":"budget","label":"Budget","kind":"number","options":[],"calculated":false,"custom":true,"group":"Money"})");

  // With limit 1 and offset 1 the page holds only Bo, yet total stays 3. In the or group Ada
  // matches by her budget of 12 and Cy by name, while Bo meets neither condition. The search finds
  // "Bo" from "bo", so case is ignored.
  struct Case {
    std::string_view args, want;
  } cases[] = {
      {R"({"entity":"contact","spec":{"sort":[{"field":"name","desc":true}]},"limit":null})",
       R"({"ids":[3,2,1],"total":3})"},
      {R"({"entity":"contact","spec":{"sort":[{"field":"name"}]},"limit":1,"offset":1})", R"({"ids":[2],"total":3})"},
      {R"({"entity":"contact","spec":{"filters":[{"or":[{"field":"budget","op":"gt","value":10},)"
       R"({"field":"name","op":"is","value":"Cy"}]}],"sort":[{"field":"name"}]}})",
       R"({"ids":[1,3],"total":2})"},
      {R"({"entity":"contact","spec":{"search":"bo"}})", R"({"ids":[2],"total":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok("records_query", c.args), c.want) << c.args;
  auto e = Fails("records_query", R"({"entity":"contact","spec":{"filters":[{"field":"nope","op":"is","value":1}]}})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "No field called “nope”");

  // Missing ids are left out; a record with nothing to show answers an empty object.
  EXPECT_EQ(Ok("records_values", R"({"entity":"contact","ids":[2,1,999],"keys":["budget","name"]})"),
            R"({"1":{"budget":12,"name":"Ada"},"2":{"name":"Bo"}})");
  EXPECT_EQ(Ok("records_values", R"({"entity":"contact","ids":[2],"keys":["budget"]})"), R"({"2":{}})");
  // The one write is the field definition; the catalogue, queries and values are pure reads.
  EXPECT_EQ(writes_, 1);
}

// JSON has no infinity: a calculation that overflows, or a stored literal beyond the double
// range, is answered as null wherever it appears.
TEST_F(FieldCmdTest, NonFiniteNumbersAreNull) {
  Field(R"({"entity":"contact","label":"Budget","type":"number"})");
  Field(R"({"entity":"contact","label":"Huge","type":"calculated","expression":"budget * budget"})");
  // 1e300 fits in a double but its square, 1e600, does not. 1e999 is already too large as stored.
  // Bo's 2 gives an ordinary 4 for comparison.
  Sql("INSERT INTO contacts (id, name, custom) VALUES (1, 'Ada', '{\"budget\":1e300}'), (2, 'Bo', '{\"budget\":2}'), "
      "(3, 'Cy', '{\"budget\":1e999}')");
  // The key huge stays in the answer with null, because a value exists that JSON cannot express.
  // That differs from a field with no value, whose key is missing.
  EXPECT_EQ(Ok("records_values", R"({"entity":"contact","ids":[1,2],"keys":["huge","name"]})"),
            R"({"1":{"huge":null,"name":"Ada"},"2":{"huge":4,"name":"Bo"}})");
  // Both overflowing values sort above 4 (SQLite keeps them as infinity), ties by id.
  EXPECT_EQ(Ok("records_query", R"({"entity":"contact","spec":{"sort":[{"field":"huge","desc":true}]}})"),
            R"({"ids":[1,3,2],"total":3})");
  // The snapshot carries companies with their custom values.
  Field(R"({"entity":"company","label":"Size","type":"number"})");
  Sql("INSERT INTO companies (id, name, custom) VALUES (1, 'A', '{\"size\":1e300}'), (2, 'B', '{\"size\":1e999}')");
  auto snap = OkV("get_bootstrap_data");
  std::string custom;
  // The two encoded objects are joined without a separator. 1e300 comes through unchanged because
  // it is finite and nothing is calculated from it here; only 1e999 turns into null.
  for (const auto& c : snap.Get("companies").Items()) custom += json::Encode(c.Get("custom"));
  EXPECT_EQ(custom, R"({"size":1e300}{"size":null})");
}

TEST_F(FieldCmdTest, ViewList) {
  EXPECT_EQ(OkV("view_list").size(), 7u);  // the built-in views of a new database
  // The built-in views are removed so that the full encoded list can be compared.
  Sql("DELETE FROM views");
  // The contact view is inserted second but listed first, although both have position 0. Its NULL
  // sort and columns come back as empty lists, and layout and pinned, which the insert leaves out,
  // show the defaults of the table.
  Sql("INSERT INTO views (id, entity, name, filters, sort, columns, position) VALUES "
      "(2, 'deal', 'Big', '[{\"field\":\"value\",\"op\":\"gt\",\"value\":100}]', "
      "'[{\"field\":\"value\",\"desc\":true}]', '[\"title\"]', 0), (1, 'contact', 'All', '[]', NULL, NULL, 0)");
  EXPECT_EQ(Ok("view_list"),
            R"([{"id":1,"entity":"contact","name":"All","filters":[],"sort":[],"columns":[],"groupBy":null,)"
            R"("layout":"table","pinned":true,"position":0},)"
            R"({"id":2,"entity":"deal","name":"Big","filters":[{"field":"value","op":"gt","value":100}],)"
            R"("sort":[{"field":"value","desc":true}],"columns":["title"],"groupBy":null,"layout":"table",)"
            R"("pinned":true,"position":0}])");
}

TEST_F(FieldCmdTest, ViewsSaveReorderDeleteAndCount) {
  Sql("DELETE FROM views");
  Sql("INSERT INTO deals (id, stage_id, title, position, value_cents) VALUES (1, 1, 'Small', 1, 10), "
      "(2, 1, 'Big', 2, 5000), (3, 5, 'Won', 1, 9000)");
  // With no views the answer is an empty list, not null.
  EXPECT_EQ(Ok("view_counts"), "[]");

  // The filter value is compared with the stored cents: above 1000 are the deals with 5000 and
  // 9000, so this view counts 2. The deal with 10 is left out.
  auto big = OkV("view_save", R"({"view":{"entity":"deal","name":"Big","layout":"board",)"
                              R"("filters":[{"field":"value","op":"gt","value":1000}],"sort":[{"field":"value"}]}})");
  int64_t bigId = big.Get("id").Int64().value_or(-1);
  EXPECT_EQ(json::Encode(big.Get("filters")), R"([{"field":"value","op":"gt","value":1000}])");
  EXPECT_EQ(big.Get("layout").AsString(), "board");
  int64_t allId =
      OkV("view_save", R"({"view":{"entity":"deal","name":"All","filters":[]}})").Get("id").Int64().value_or(-1);
  EXPECT_EQ(OkV("view_save", R"({"view":{"entity":"contact","name":"Hidden","filters":[],"pinned":false}})")
                .Get("pinned")
                .AsBool(),
            false);
  // The unpinned view is absent from the counts. The others come as pairs of view id and number of
  // records, in list order.
  EXPECT_EQ(Ok("view_counts"), fmt::format("[[{},2],[{},3]]", bigId, allId));

  auto renamed = OkV("view_save", fmt::format(R"({{"view":{{"id":{},"entity":"contact","name":"Huge","filters":)"
                                              R"([{{"field":"value","op":"gt","value":8000}}]}}}})",
                                              bigId));
  EXPECT_EQ(renamed.Get("entity").AsString(), "deal");  // the record type never changes
  EXPECT_EQ(renamed.Get("name").AsString(), "Huge");
  // Unknown id 999 is skipped. The list still has all three views with the contact view ahead of
  // the deal views, so All is at index 1 while its position among the ids given is 0.
  auto list = OkV("view_reorder", fmt::format(R"({{"ids":[{},{},999]}})", allId, bigId));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Items()[1].Get("id").Int64(), allId);
  EXPECT_EQ(list.Items()[1].Get("position").Int64(), 0);

  // A field a view filters on cannot be archived until the view lets go of it.
  int64_t region = Field(R"({"entity":"deal","label":"Region","type":"text"})");
  // This save replaces the filters of the view, which now depends on region alone. It leaves out
  // the entity, which is allowed because an existing view keeps its own.
  Ok("view_save",
     fmt::format(R"({{"view":{{"id":{},"name":"Huge","filters":[{{"field":"region","op":"is_empty"}}]}}}})", bigId));
  // Taken after the setup, so the refused archive must leave it as it is and the later calls can
  // be counted from it.
  int before = writes_;
  auto e = Fails("field_def_archive", fmt::format(R"({{"id":{}}})", region));
  EXPECT_EQ(e.Code, "conflict");
  EXPECT_EQ(e.Message, "Used by the view “Huge”. Remove it from that view first.");
  EXPECT_EQ(writes_, before);

  EXPECT_EQ(Ok("view_delete", fmt::format(R"({{"id":{}}})", bigId)), "null");
  // Deleting a view that does not exist is answered like a normal delete and counts as a write
  // too. Together with the real delete and the archive, that gives the three added writes.
  EXPECT_EQ(Ok("view_delete", R"({"id":999})"), "null");
  EXPECT_EQ(Ok("field_def_archive", fmt::format(R"({{"id":{}}})", region)), "null");
  EXPECT_EQ(writes_, before + 3);
  // Only All is left among the pinned views, and without filters it counts all three deals.
  EXPECT_EQ(Ok("view_counts"), fmt::format("[[{},3]]", allId));
}

TEST_F(FieldCmdTest, ViewSaveErrorsWriteNothing) {
  // The order of the checks shows in the first case: it has no filters either, but the blank name
  // is reported first. Missing filters are refused just like filters that are not a list. A sort
  // entry without its field fails while the arguments are read, so its message starts differently.
  struct Case {
    std::string_view args, message;
  } cases[] = {
      {R"({"view":{"entity":"deal","name":"  "}})", "View name is required"},
      {R"({"view":{"entity":"deal","name":"X","filters":{"field":"value"}}})", "Filters must be a list"},
      {R"({"view":{"entity":"deal","name":"X"}})", "Filters must be a list"},
      {R"({"view":{"entity":"contact","name":"X","filters":[],"layout":"board"}})",
       "Only deal views can use the board layout"},
      {R"({"view":{"entity":"deal","name":"X","filters":[{"field":"nope","op":"is","value":1}]}})",
       "No field called “nope”"},
      {R"({"view":{"entity":"deal","name":"X","sort":[{"desc":true}]}})", "invalid arguments: missing field `field`"},
  };
  // The built-in views are still present in this test, so the count is compared with the one taken
  // before the attempts and not with zero.
  int64_t views = Int("SELECT count(*) FROM views");
  for (const auto& c : cases) {
    auto e = Fails("view_save", c.args);
    EXPECT_EQ(e.Code, "validation") << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM views"), views);
  EXPECT_EQ(writes_, 0);
}

}  // namespace
}  // namespace qv::commands
