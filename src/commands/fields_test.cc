#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "commands/core.h"
#include "db/db.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto names = Names();
    if (!std::binary_search(names.begin(), names.end(), "field_def_list")) RegisterAll();
  });
}

class FieldCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterOnce();
    dir_ = fs::temp_directory_path() / ("qv-cmd-fields-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto d = db::DB::Open((dir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    state_ = NewState(*db_);
    state_->OnWrite = [this] { writes_++; };
  }
  void TearDown() override {
    state_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  std::string OkText(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_EQ(a.err, nullptr) << name << " " << args << ": " << (a.err ? a.err->Message : "");
    return a.json;
  }
  json::Value Ok(std::string_view name, std::string_view args = "") {
    auto v = json::Parse(OkText(name, args));
    return v ? *v : json::Value();
  }
  apperr::Error Err(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_NE(a.err, nullptr) << name << " " << args << " answered " << a.json;
    return a.err ? *a.err : apperr::Error{};
  }
  std::string Text(std::string_view sql) {
    auto r = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<std::string>(q, sql); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : "";
  }
  void Run(std::string_view sql) {
    auto s = db_->Tx([&](db::Q& q) -> Status {
      QV_TRY(q.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s) << sql << ": " << s.error().Text();
  }
  int64_t Field(std::string_view def) {
    return Ok("field_def_save", fmt::format(R"({{"field":{}}})", def)).Get("id").Int64().value_or(-1);
  }

  fs::path dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<State> state_;
  int writes_ = 0;
};

TEST_F(FieldCmdTest, DefinitionsSavePreviewReorderArchiveRestore) {
  auto size = Ok("field_def_save", R"({"field":{"entity":"contact","label":"Size","type":"text"}})");
  int64_t sizeId = size.Get("id").Int64().value_or(-1);
  EXPECT_EQ(size.Get("key").AsString(), "size");
  int64_t tier = Field(R"({"entity":"contact","label":"Tier","type":"single_select","options":["A","B"]})");
  EXPECT_EQ(writes_, 2);

  Run("INSERT INTO contacts (name, custom) VALUES ('a', '{\"size\":\"12\"}'), ('b', '{\"size\":\"big\"}')");
  auto p = Ok("field_def_preview",
              fmt::format(R"({{"id":{},"field":{{"entity":"contact","label":"Size","type":"number"}}}})", sizeId));
  EXPECT_EQ(json::Encode(p), R"({"total":2,"converted":1,"archived":1,"samples":["big"]})");

  auto list = Ok("field_def_reorder", fmt::format(R"({{"ids":[{},{},404]}})", tier, sizeId));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("id").Int64(), tier);

  EXPECT_EQ(OkText("field_def_archive", fmt::format(R"({{"id":{}}})", tier)), "null");
  EXPECT_FALSE(Ok("field_def_list").Items()[0].Get("archivedAt").IsNull());
  auto back = Ok("field_def_restore", fmt::format(R"({{"id":{}}})", tier));
  EXPECT_TRUE(back.Get("archivedAt").IsNull());
  EXPECT_EQ(writes_, 5);
}

TEST_F(FieldCmdTest, CustomSetStoresClearsAndRefuses) {
  Field(R"({"entity":"contact","label":"Budget","type":"number"})");
  Field(R"({"entity":"contact","label":"Nickname","type":"text"})");
  Field(R"({"entity":"deal","label":"Region","type":"text","required":true})");
  Run("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  Run("INSERT INTO deals (id, stage_id, title, position, custom) VALUES (1, 1, 'D', 1, '{\"region\":\"North\"}')");
  writes_ = 0;

  EXPECT_EQ(OkText("custom_set", R"({"entity":"contact","id":1,"key":"nickname","value":"  Annie "})"), "\"Annie\"");
  EXPECT_EQ(OkText("custom_set", R"({"entity":"contact","id":1,"key":"budget","value":12})"), "12");
  // null, or a value that normalises to nothing, removes the member and answers null.
  EXPECT_EQ(OkText("custom_set", R"({"entity":"contact","id":1,"key":"nickname","value":null})"), "null");
  EXPECT_EQ(OkText("custom_set", R"({"entity":"contact","id":1,"key":"budget"})"), "null");
  EXPECT_EQ(Text("SELECT custom FROM contacts WHERE id = 1"), "{}");
  EXPECT_EQ(writes_, 4);

  struct Case {
    std::string_view args, code, message;
  } cases[] = {
      {R"({"entity":"deal","id":1,"key":"region","value":null})", "validation", "Region is required"},
      {R"({"entity":"deal","id":1,"key":"region","value":"  "})", "validation", "Region is required"},
      {R"({"entity":"deal","id":9,"key":"region","value":"South"})", "not_found", "deal not found"},
      {R"({"entity":"contact","id":1,"key":"region","value":"South"})", "not_found", "field not found"},
      {R"({"entity":"contact","id":1,"key":"budget","value":"lots"})", "validation", "Budget doesn't accept that value"},
      {R"({"entity":"person","id":1,"key":"budget","value":1})", "validation",
       "invalid arguments: Unknown record type person"},
  };
  for (const auto& c : cases) {
    auto e = Err("custom_set", c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Text("SELECT custom FROM deals WHERE id = 1"), R"({"region":"North"})");
  EXPECT_EQ(writes_, 4);
}

TEST_F(FieldCmdTest, DefinitionErrors) {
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
  for (const auto& c : cases) {
    auto e = Err(c.cmd, c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Ok("field_def_list").size(), 1u);
  EXPECT_EQ(writes_, 0);
  (void)id;
}

TEST_F(FieldCmdTest, ExpressionCheckAnswersTypeOrError) {
  Field(R"({"entity":"deal","label":"Budget","type":"number"})");
  Field(R"({"entity":"deal","label":"Double","type":"calculated","expression":"budget * 2"})");
  struct Case {
    std::string_view args, want;
  } cases[] = {
      {R"({"entity":"deal","expression":""})", R"({"type":null,"error":{"message":"Enter a formula","start":0,"end":1}})"},
      {R"({"entity":"deal","expression":"  ","key":null})",
       R"({"type":null,"error":{"message":"Enter a formula","start":0,"end":1}})"},
      {R"({"entity":"deal","expression":"budget * 2","key":"double"})", R"({"type":"number","error":null})"},
      // The field being edited cannot name itself.
      {R"({"entity":"deal","expression":"double + 1","key":"double"})",
       R"({"type":null,"error":{"message":"No field called “double”","start":0,"end":6}})"},
      {R"({"entity":"deal","expression":"double + 1"})", R"({"type":"number","error":null})"},
      {R"({"entity":"deal","expression":"title"})", R"({"type":"text","error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(OkText("expression_check", c.args), c.want) << c.args;
  auto e = Err("expression_check", R"({"entity":"lead","expression":"1"})");
  EXPECT_EQ(e.Message, "invalid arguments: Unknown record type lead");
}

TEST_F(FieldCmdTest, CatalogQueryAndValues) {
  Field(R"({"entity":"contact","label":"Budget","type":"number","groupName":"Money"})");
  Run("INSERT INTO contacts (id, name, custom) VALUES (1, 'Ada', '{\"budget\":12}'), (2, 'Bo', '{}'), "
      "(3, 'Cy', '{}'), (4, 'Di', '{}')");
  Run("UPDATE contacts SET deleted_at = 1 WHERE id = 4");

  auto cat = Ok("field_catalog", R"({"entity":"contact"})");
  ASSERT_GT(cat.size(), 1u);
  EXPECT_EQ(cat.Items()[0].Get("key").AsString(), "name");
  const json::Value& last = cat.Items()[cat.size() - 1];
  EXPECT_EQ(json::Encode(last),
            R"({"key":"budget","label":"Budget","kind":"number","options":[],"calculated":false,"custom":true,"group":"Money"})");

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
  for (const auto& c : cases) EXPECT_EQ(OkText("records_query", c.args), c.want) << c.args;
  auto e = Err("records_query", R"({"entity":"contact","spec":{"filters":[{"field":"nope","op":"is","value":1}]}})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "No field called “nope”");

  // Missing ids are left out; a record with nothing to show answers an empty object.
  EXPECT_EQ(OkText("records_values", R"({"entity":"contact","ids":[2,1,999],"keys":["budget","name"]})"),
            R"({"1":{"budget":12,"name":"Ada"},"2":{"name":"Bo"}})");
  EXPECT_EQ(OkText("records_values", R"({"entity":"contact","ids":[2],"keys":["budget"]})"), R"({"2":{}})");
  EXPECT_EQ(writes_, 1);
}

TEST_F(FieldCmdTest, ViewList) {
  EXPECT_EQ(Ok("view_list").size(), 7u);  // the built-in views of a new database
  Run("DELETE FROM views");
  Run("INSERT INTO views (id, entity, name, filters, sort, columns, position) VALUES "
      "(2, 'deal', 'Big', '[{\"field\":\"value\",\"op\":\"gt\",\"value\":100}]', "
      "'[{\"field\":\"value\",\"desc\":true}]', '[\"title\"]', 0), (1, 'contact', 'All', '[]', NULL, NULL, 0)");
  EXPECT_EQ(OkText("view_list"),
            R"([{"id":1,"entity":"contact","name":"All","filters":[],"sort":[],"columns":[],"groupBy":null,)"
            R"("layout":"table","pinned":true,"position":0},)"
            R"({"id":2,"entity":"deal","name":"Big","filters":[{"field":"value","op":"gt","value":100}],)"
            R"("sort":[{"field":"value","desc":true}],"columns":["title"],"groupBy":null,"layout":"table",)"
            R"("pinned":true,"position":0}])");
}

}  // namespace
}  // namespace qv::commands
