/*
 * Runs the company commands by name with raw JSON arguments and checks the answers, the error
 * codes and the rows they leave in the database. Each test seeds what it needs, either through
 * commands or with direct SQL, and then compares writes_ or row counts to see whether a command
 * changed anything. Binned companies, those with deleted_at set, appear throughout because lookups
 * have to treat them like ids that do not exist.
 */
#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class CompaniesCmdTest : public CommandTest {};

TEST_F(CompaniesCmdTest, CreateListUpdate) {
  EXPECT_EQ(Ok("company_list"), "[]");
  // Name and website are padded to show that they are trimmed; notes of one blank trims to nothing
  // and comes back as null.
  json::Value c = OkV("company_create", R"({"input":{"name":" Zeta Ltd ","website":" zeta.io ","notes":" "}})");
  EXPECT_EQ(writes_, 1);
  const std::string id = std::string(c.Get("id").NumberText());
  EXPECT_EQ(c.Get("name").AsString(), "Zeta Ltd");
  EXPECT_EQ(c.Get("website").AsString(), "zeta.io");
  EXPECT_TRUE(c.Get("notes").IsNull());
  // The stored name_norm of "Zeta Ltd" is "zeta": lower case and without the "Ltd".
  EXPECT_EQ(Int("SELECT count(*) FROM companies WHERE name_norm = 'zeta'"), 1);
  // The lower-case name is created second on purpose. Creation order and plain byte order would
  // both put "Zeta Ltd" first, so only a case-blind sort gives the order expected below.
  Ok("company_create", R"({"input":{"name":"acme"}})");
  // Live companies by name, without regard to case; no arguments are read.
  json::Value list = OkV("company_list", "[not json");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("name").AsString(), "acme");
  EXPECT_EQ(list.Items()[1].Get("name").AsString(), "Zeta Ltd");

  // Name absent leaves it; null or blank clears the clearable texts.
  json::Value u = OkV("company_update", "{\"id\":" + id + R"(,"patch":{"website":null,"notes":"  big  "}})");
  EXPECT_EQ(u.Get("name").AsString(), "Zeta Ltd");
  EXPECT_TRUE(u.Get("website").IsNull());
  EXPECT_EQ(u.Get("notes").AsString(), "big");
  u = OkV("company_update", "{\"id\":" + id + R"(,"patch":{"name":"Zeta Group","notes":""}})");
  EXPECT_EQ(u.Get("name").AsString(), "Zeta Group");
  EXPECT_TRUE(u.Get("notes").IsNull());
  // Two creates and two updates make four; the list calls add nothing.
  EXPECT_EQ(writes_, 4);
}

TEST_F(CompaniesCmdTest, RefusedWritesLeaveNothingBehind) {
  // Company 2 is binned, so the cases can show that id 2 is refused just like id 99, which has no
  // row.
  Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme');"
      "INSERT INTO companies (id, name, deleted_at) VALUES (2, 'Gone', 100);");
  struct Case {
    const char* name;
    const char* args;
    const char* code;
    // Null means that the refusal comes from decoding the arguments; then only the "invalid
    // arguments: " prefix is checked, not the decoder's own wording.
    const char* message;
  };
  // The wrong JSON type fails while decoding, but a null name decodes to an empty one and meets
  // the name check instead. Empty argument text gives the zero record, so company_delete looks for
  // id 0 and finds nothing.
  const Case cases[] = {
      {"company_create", "{}", "validation", "Company name is required"},
      {"company_create", R"({"input":{"name":"  ","website":"x.io"}})", "validation", "Company name is required"},
      {"company_create", R"({"input":{"name":"Bo Inc","custom":{"nope":1}}})", "not_found", "field not found"},
      {"company_create", R"({"input":"Acme"})", "validation", nullptr},
      {"company_update", R"({"id":99,"patch":{"name":"X"}})", "not_found", "company not found"},
      {"company_update", R"({"id":2,"patch":{"name":"X"}})", "not_found", "company not found"},
      {"company_update", R"({"id":1,"patch":{"name":" "}})", "validation", "Company name is required"},
      {"company_update", R"({"id":1,"patch":{"website":7}})", "validation", nullptr},
      {"company_delete", R"({"id":99})", "not_found", "company not found"},
      {"company_delete", R"({"id":2})", "not_found", "company not found"},
      {"company_delete", "", "not_found", "company not found"},
      {"company_restore", R"({"id":99})", "not_found", "company not found"},
      {"company_find_or_create", R"({"name":"  "})", "validation", "Company name is required"},
      {"company_find_or_create", R"({"name":null})", "validation", "Company name is required"},
      {"company_find_or_create", R"({"name":{}})", "validation", nullptr},
  };
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged(c.name, c.args);
    EXPECT_EQ(e.Code, c.code) << c.name << " " << c.args << ": " << e.Message;
    if (c.message)
      EXPECT_EQ(e.Message, c.message) << c.name << " " << c.args;
    else
      EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  }
}

TEST_F(CompaniesCmdTest, DeleteAndRestore) {
  Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme');"
      "INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ada', 1);");
  EXPECT_EQ(Ok("company_delete", R"({"id":1})"), "null");
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(Ok("company_list"), "[]");
  // Deleting only bins the company, so the contact still points at it and is linked again once it
  // is restored.
  EXPECT_EQ(Int("SELECT company_id FROM contacts WHERE id = 1"), 1);  // links are kept
  json::Value back = OkV("company_restore", R"({"id":1})");
  EXPECT_EQ(back.Get("name").AsString(), "Acme");
  // Restoring a live company answers it as it is.
  EXPECT_EQ(OkV("company_restore", R"({"id":1})"), back);
  // One delete and two restores: the restore that found the company already live still counts as a
  // write.
  EXPECT_EQ(writes_, 3);
}

TEST_F(CompaniesCmdTest, GetAnswersTheCompanyWithItsDeals) {
  // Deal 1 belongs to company 1 directly, deal 2 only through its contact Ada, deal 3 to company 2
  // both ways, and deal 4 is binned.
  Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Other');"
      "INSERT INTO companies (id, name, deleted_at) VALUES (3, 'Gone', 100);"
      "INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ada', 1), (2, 'Bo', 2);"
      "INSERT INTO deals (id, title, company_id, contact_id, stage_id, position, created_at, deleted_at) VALUES "
      "(1, 'own', 1, NULL, (SELECT min(id) FROM stages), 1, 100, NULL),"
      "(2, 'through contact', NULL, 1, (SELECT min(id) FROM stages), 2, 300, NULL),"
      "(3, 'other', 2, 2, (SELECT min(id) FROM stages), 3, 200, NULL),"
      "(4, 'binned', 1, NULL, (SELECT min(id) FROM stages), 4, 400, 500);");
  json::Value d = OkV("company_get", R"({"id":1})");
  EXPECT_EQ(d.Get("company").Get("name").AsString(), "Acme");
  std::vector<std::string> titles;
  for (const json::Value& deal : d.Get("deals").Items()) titles.push_back(deal.Get("title").AsString());
  // Deal 2 (created_at 300) comes before deal 1 (created_at 100), the reverse of the insert order;
  // deals 3 and 4 are left out.
  EXPECT_EQ(titles, (std::vector<std::string>{"through contact", "own"}));
  // The answer's shape: the company record, then the deals in their own JSON form.
  const std::string text = Ok("company_get", R"({"id":2})");
  EXPECT_TRUE(text.starts_with(R"({"company":{"id":2,"name":"Other",)")) << text;
  EXPECT_NE(text.find(R"(,"deals":[{"id":3,)"), std::string::npos) << text;
  EXPECT_EQ(Ok("company_get", R"({"id":2})"), text);

  // A binned company, an unknown id and the id 0 of empty arguments all give the same answer.
  for (const char* args : {R"({"id":3})", R"({"id":99})", ""}) {
    apperr::Error e = Fails("company_get", args);
    EXPECT_EQ(e.Code, "not_found") << args;
    EXPECT_EQ(e.Message, "company not found") << args;
  }
  EXPECT_EQ(Fails("company_get", R"({"id":true})").Code, "validation");
  EXPECT_EQ(writes_, 0);
}

TEST_F(CompaniesCmdTest, FindOrCreateByName) {
  Sql("INSERT INTO companies (id, name, website) VALUES (1, 'Acme', 'acme.com');");
  // The match ignores outer blanks and case, so "  aCME  " finds company 1 instead of adding a
  // row.
  json::Value found = OkV("company_find_or_create", R"({"name":"  aCME  "})");
  EXPECT_EQ(*found.Get("id").Int64(), 1);
  EXPECT_EQ(found.Get("website").AsString(), "acme.com");  // the full company, not the bare id
  EXPECT_EQ(Int("SELECT count(*) FROM companies"), 1);

  json::Value made = OkV("company_find_or_create", R"({"name":" Beta Co "})");
  EXPECT_EQ(made.Get("name").AsString(), "Beta Co");
  // Comparing the whole value shows that the second call returns the stored company, which keeps
  // the spelling "Beta Co".
  EXPECT_EQ(OkV("company_find_or_create", R"({"name":"beta co"})"), made);
  EXPECT_EQ(Int("SELECT count(*) FROM companies"), 2);

  // Once the company is binned the same name makes a new one.
  Ok("company_delete", R"({"id":1})");
  json::Value again = OkV("company_find_or_create", R"({"name":"Acme"})");
  EXPECT_NE(*again.Get("id").Int64(), 1);
  // The binned company 1 and the new live one share the name.
  EXPECT_EQ(Int("SELECT count(*) FROM companies WHERE name = 'Acme'"), 2);
}

}  // namespace
}  // namespace qv::commands
