#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class TemplatesCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A clean slate: the built-in templates are covered by the snapshot tests.
    Sql("DELETE FROM templates");
  }
  // "code: message" of a failing call.
  std::string Why(std::string_view name, std::string_view args) {
    apperr::Error e = Fails(name, args);
    return e.Code + ": " + e.Message;
  }
};

TEST_F(TemplatesCmdTest, TemplateSaveChecksStoresAndLists) {
  struct Case {
    const char* tmpl;
    const char* why;
  };
  const Case bad[] = {
      {R"({"kind":"email","name":"  ","body":"x"})", "validation: Template name is required"},
      {R"({"kind":"Email","name":"A","body":"x"})", "validation: Unknown template kind Email"},
      {R"({"kind":"","name":"A","body":"x"})", "validation: Unknown template kind "},
      {R"({"kind":"note","name":"A","body":" \n\t "})", "validation: Write the template text"},
      {R"({"id":99,"kind":"note","name":"A","body":"x"})", "not_found: template not found"},
      {R"({"kind":"note","name":5,"body":"x"})",
       "validation: invalid arguments: `template.name` must be a string, not a number"},
  };
  for (const Case& c : bad) {
    const std::string args = std::string(R"({"template":)") + c.tmpl + "}";
    const int writes = writes_;
    EXPECT_EQ(Why("template_save", args), c.why) << c.tmpl;
    EXPECT_EQ(writes_, writes);
  }
  EXPECT_EQ(Int("SELECT count(*) FROM templates"), 0);

  json::Value note = OkV("template_save", R"({"template":{"kind":"note","name":" Call notes\u00a0","subject":"S",)"
                                          R"("body":"  {first_name}\n"}})");
  EXPECT_EQ(note.Get("name").AsString(), "Call notes");
  EXPECT_TRUE(note.Get("subject").IsNull());
  EXPECT_EQ(note.Get("body").AsString(), "  {first_name}\n");
  EXPECT_GT(note.Get("updatedAt").Int64().value_or(0), 0);
  json::Value mail = OkV("template_save", R"({"template":{"kind":"email","name":"b mail","subject":"   ","body":"x"}})");
  EXPECT_TRUE(mail.Get("subject").IsNull());
  OkV("template_save", R"({"template":{"kind":"message","name":"Text","body":"x"}})");
  OkV("template_save", R"({"template":{"kind":"email","name":"A mail","subject":" Hi ","body":"x"}})");

  // Update: same id, new kind, subject trimmed, updated_at set again.
  Sql("UPDATE templates SET updated_at = 5");
  const int64_t id = mail.Get("id").Int64().value_or(0);
  json::Value upd = OkV("template_save", R"({"template":{"id":)" + std::to_string(id) +
                                             R"(,"kind":"email","name":"b mail","subject":" Re: {deal_title} ","body":"y"}})");
  EXPECT_EQ(upd.Get("id").Int64(), id);
  EXPECT_EQ(upd.Get("subject").AsString(), "Re: {deal_title}");
  EXPECT_GT(upd.Get("updatedAt").Int64().value_or(0), 5);
  EXPECT_EQ(writes_, 5);

  std::vector<std::string> order;
  const json::Value list = OkV("template_list");
  for (const json::Value& t : list.Items()) {
    order.push_back(t.Get("kind").AsString() + ":" + t.Get("name").AsString());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"email:A mail", "email:b mail", "message:Text", "note:Call notes"}));
}

TEST_F(TemplatesCmdTest, TemplateRenderAndDelete) {
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada King  Lovelace');"
      "INSERT INTO templates (id, kind, name, subject, body) VALUES"
      " (7, 'email', 'Hi', 'For {first_name}', 'Dear {last_name}, {x}'),"
      " (8, 'note', 'N', 'stray subject', '{first_name}');"
      "INSERT INTO plan_steps (plan_id, position, kind, title, delay_days, delay_from, business_days, template_id)"
      " VALUES (1, 9, 'email', 'Uses seven', 1, 'start', 0, 7);");
  EXPECT_EQ(Ok("template_render", R"({"templateId":7,"contactId":1})"),
            R"({"subject":"For Ada","body":"Dear King Lovelace, {x}","unknown":["x"],"empty":[]})");
  EXPECT_EQ(Ok("template_render", R"({"templateId":8,"contactId":1,"dealId":null})"),
            R"({"subject":null,"body":"Ada","unknown":[],"empty":[]})");
  EXPECT_EQ(Why("template_render", R"({"templateId":70})"), "not_found: template not found");
  EXPECT_EQ(Why("template_render", R"({"templateId":7,"contactId":2})"), "not_found: contact not found");
  EXPECT_EQ(writes_, 0);

  EXPECT_EQ(Ok("template_delete", R"({"id":7})"), "null");
  EXPECT_EQ(Ok("template_delete", R"({"id":7})"), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM templates"), 1);
  bool found = false;
  const json::Value boot = OkV("get_bootstrap_data");
  for (const json::Value& p : boot.Get("plans").Items()) {
    for (const json::Value& s : p.Get("steps").Items()) {
      if (s.Get("title").AsString() != "Uses seven") continue;
      found = true;
      EXPECT_TRUE(s.Get("templateId").IsNull());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TemplatesCmdTest, TextRender) {
  Sql("INSERT INTO contacts (id, name, email) VALUES (1, 'Ada', 'ada@example.com');"
      "INSERT INTO deals (id, contact_id, stage_id, title, value_cents, currency, position, deleted_at)"
      " VALUES (1, 1, (SELECT min(id) FROM stages), 'Binned', 100, 'USD', 1, 5);");
  EXPECT_EQ(Ok("text_render", R"({"subject":null,"body":"Hi {first_name}, {nope} {deal_title}"})"),
            R"({"subject":null,"body":"Hi , {nope} ","unknown":["nope"],"empty":["first_name","deal_title"]})");
  EXPECT_EQ(Ok("text_render", R"({"subject":"{nope} {email}","body":"{nope}","contactId":1})"),
            R"({"subject":"{nope} ada@example.com","body":"{nope}","unknown":["nope"],"empty":[]})");
  EXPECT_EQ(Ok("text_render", R"({"body":"<&>"})"), R"({"subject":null,"body":"\u003c\u0026\u003e","unknown":[],"empty":[]})");
  EXPECT_EQ(Why("text_render", R"({"body":"x","contactId":5})"), "not_found: contact not found");
  EXPECT_EQ(Why("text_render", R"({"body":"x","dealId":1})"), "not_found: deal not found");
  EXPECT_EQ(writes_, 0);
}

TEST_F(TemplatesCmdTest, Snippets) {
  // The built-in thanks snippet is kept here for the conflict below.
  Sql("DELETE FROM snippets WHERE shortcut <> 'thanks'");
  json::Value s = OkV("snippet_save", R"({"snippet":{"id":null,"shortcut":" ;;ThankYou ","body":" Thank you! "}})");
  EXPECT_EQ(s.Get("shortcut").AsString(), "thankyou");
  EXPECT_EQ(s.Get("body").AsString(), " Thank you! ");
  const std::string id = std::string(s.Get("id").NumberText());
  // Saving the same snippet again, with other case and body, is no conflict.
  EXPECT_EQ(Ok("snippet_save", R"({"snippet":{"id":)" + id + R"(,"shortcut":";THANKYOU","body":"Ta"}})"),
            R"({"id":)" + id + R"(,"shortcut":"thankyou","body":"Ta"})");
  EXPECT_EQ(writes_, 2);

  struct Case {
    std::string snippet;
    const char* why;
  };
  const Case bad[] = {
      {R"({"shortcut":"thankYOU","body":"x"})", "conflict: ;thankyou is already used"},
      {R"({"id":999,"shortcut":"thankyou","body":"x"})", "conflict: ;thankyou is already used"},
      {R"({"shortcut":";Thanks","body":"x"})", "conflict: ;thanks is already used"},
      {R"({"shortcut":"has space","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":";;;","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"café","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"ok","body":" \n "})", "validation: Write the snippet text"},
      {R"({"id":999,"shortcut":"fresh","body":"x"})", "not_found: snippet not found"},
  };
  for (const Case& c : bad) {
    const int writes = writes_;
    EXPECT_EQ(Why("snippet_save", R"({"snippet":)" + c.snippet + "}"), c.why) << c.snippet;
    EXPECT_EQ(writes_, writes);
  }
  OkV("snippet_save", R"({"snippet":{"shortcut":"a-1_b","body":"x"}})");
  std::vector<std::string> order;
  const json::Value list = OkV("snippet_list");
  for (const json::Value& v : list.Items()) order.push_back(v.Get("shortcut").AsString());
  EXPECT_EQ(order, (std::vector<std::string>{"a-1_b", "thanks", "thankyou"}));

  EXPECT_EQ(Ok("snippet_delete", R"({"id":)" + id + "}"), "null");
  EXPECT_EQ(Ok("snippet_delete", R"({"id":)" + id + "}"), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM snippets"), 2);
}

}  // namespace
}  // namespace qv::commands
