/*
 * Checks the privacy settings, the visibility checks of ToolCtx, and how Run picks a tool by name
 * and refuses bad arguments. Most tests seed rows with plain SQL and then go through Call or
 * WithCtx, which build a new ToolCtx inside one database read, so a setting changed between two
 * calls shows in the second. Found turns a search answer or its failure into one string to
 * compare. The catalogue itself is compared with a stored file and needs no database.
 */
#include "crmtools/read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/testing.h"

namespace qv::crmtools {
namespace {

using db::testing::Why;

class ToolsTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The ids are fixed because the tests insert contact_tags pairs by number: (2, 1) tags contact
    // 2 Private.
    Exec("INSERT INTO tags (id, name) VALUES (1, 'Private'), (2, 'vip')");
  }
  void Set(std::string_view key, std::string_view value) {
    // An upsert, since tests set the same key several times; a plain insert would fail on the
    // second value.
    Exec("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
         value);
  }
  // Runs one tool in a fresh context, as the assistant and the MCP server do.
  Result<json::Value> Call(std::string_view name, std::string_view args) {
    return db::ReadV(*db_, [&](db::Q& q) -> Result<json::Value> {
      // No attachments folder is passed, as no test here reads a file. A failure to build the
      // context leaves the lambda as the call's own error.
      ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
      return crmtools::Run(ctx, name, args);
    });
  }
  // The rows' "kind:id" (notes "note:<activity id>"), or the failure.
  std::string Found(std::string_view args) {
    auto r = Call("search_records", args);
    // The failure text goes into the same string as the rows, so an empty string can only mean a
    // search that succeeded and found nothing.
    if (!r) return Why(r.error());
    std::string out;
    for (const json::Value& row : r->Get("items").Items()) {
      if (!out.empty()) out += ' ';
      // A contact, company or deal gives its id after the colon; a row of kind note gives its
      // text.
      out += row.Get("kind").AsString() + ":";
      out += row.Get("kind").AsString() == "note" ? std::string(row.Get("text").AsString())
                                                  : std::string(row.Get("id").NumberText());
    }
    return out;
  }
  template <class F>
  auto WithCtx(F&& f) {
    // The read returns exactly f's type, so f must return a Result: QV_TRY has to be able to hand
    // back an error of NewCtx through it.
    return db::ReadV(*db_, [&](db::Q& q) -> decltype(f(std::declval<ToolCtx&>())) {
      ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
      return f(ctx);
    });
  }
  int64_t Stage() { return One("SELECT min(id) FROM stages"); }
};

TEST_F(ToolsTest, PrivacySettings) {
  struct Case {
    const char* tag;
    const char* notes;
    const char* files;
    Privacy want;
  };
  // A null pointer leaves the setting unsaved, so the first row pins the defaults. The tag is
  // trimmed, a no-break space included, but keeps its case, and a saved empty tag does not fall
  // back to the default. Only the exact text "true" turns a switch on: "TRUE", "1", "yes" and "
  // true" leave it off.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {"private", false, false}},
      {" Secret\u00a0", "true", "true", {"Secret", true, true}},
      {"", "TRUE", "1", {"", false, false}},
      {"x", "yes", " true", {"x", false, false}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM settings WHERE key LIKE 'aiExclude%'");
    if (c.tag) Set("aiExcludeTag", c.tag);
    if (c.notes) Set("aiExcludeNotes", c.notes);
    if (c.files) Set("aiExcludeAttachments", c.files);
    auto p = db::ReadV(*db_, [](db::Q& q) { return LoadPrivacy(q); });
    ASSERT_TRUE(p) << Why(p.error());
    EXPECT_EQ(p->ExcludeTag, c.want.ExcludeTag);
    EXPECT_EQ(p->ExcludeNotes, c.want.ExcludeNotes) << (c.notes ? c.notes : "-");
    EXPECT_EQ(p->ExcludeAttachments, c.want.ExcludeAttachments);
  }
}

TEST_F(ToolsTest, Visibility) {
  Set("aiExcludeTag", " private ");
  // The flag value 7 checks that a contact is hidden by a value other than 1 too. Contact 5
  // carries a tag that is not the excluded one and must stay visible.
  Exec(
      "INSERT INTO companies (id, name) VALUES (1, 'Open Co'), (2, 'Flagged Co'), (3, 'Binned Co');"
      "UPDATE companies SET ai_excluded = 1 WHERE id = 2; UPDATE companies SET deleted_at = 1 WHERE id = 3;"
      "INSERT INTO contacts (id, name) VALUES (1, 'Plain'), (2, 'Tagged'), (3, 'Flagged'), (4, 'Binned'),"
      " (5, 'Other tag');"
      "INSERT INTO contact_tags VALUES (2, 1), (5, 2);"
      "UPDATE contacts SET ai_excluded = 7 WHERE id = 3; UPDATE contacts SET deleted_at = 1 WHERE id = 4;");
  const int64_t st = Stage();
  // Deals 3 and 4 are hidden only through their contacts, 5 and 6 by their own columns. Deal 1 has
  // no contact and must still be visible.
  Exec(
      "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES"
      " (1, NULL, ?1, 'Alone', 1), (2, 1, ?1, 'Plain', 2), (3, 2, ?1, 'Tagged', 3), (4, 4, ?1, 'Binned contact', 4),"
      " (5, NULL, ?1, 'Flagged', 5), (6, NULL, ?1, 'Binned', 6);"
      "UPDATE deals SET ai_excluded = 1 WHERE id = 5; UPDATE deals SET deleted_at = 1 WHERE id = 6;",
      st);
  // Returns the ids that pass, checked in one context. An id without a row, such as 99, has to
  // answer false: an error would end the read and fail the test.
  auto seen = [&](auto test, std::vector<int64_t> ids) {
    std::vector<int64_t> out;
    Status s = db_->Read([&](db::Q& q) -> Status {
      ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
      for (int64_t id : ids) {
        if (QV_TRY(test(ctx, id))) out.push_back(id);
      }
      return {};
    });
    EXPECT_TRUE(s) << Why(s.error());
    return out;
  };
  auto contact = [](ToolCtx& c, int64_t id) { return c.ContactOk(id); };
  auto deal = [](ToolCtx& c, int64_t id) { return c.DealOk(id); };
  auto company = [](ToolCtx& c, int64_t id) { return c.CompanyOk(id); };
  EXPECT_EQ(seen(contact, {1, 2, 3, 4, 5, 99}), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(seen(deal, {1, 2, 3, 4, 5, 6, 99}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seen(company, {1, 2, 3, 99}), (std::vector<int64_t>{1}));

  // Read anew at each call: another exclusion tag frees the contact and its deal.
  Set("aiExcludeTag", "VIP");
  // Contact 5, tagged vip, is now the hidden one, although the setting is written in capitals.
  EXPECT_EQ(seen(contact, {1, 2, 5}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seen(deal, {2, 3}), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Found(R"({"query":"tagged"})"), "contact:2 deal:3");
  Set("aiExcludeTag", "private");
  EXPECT_EQ(Found(R"({"query":"tagged"})"), "");
}

// The exclusion tag matches whatever the case of the tag's name or of the setting.
TEST_F(ToolsTest, ExclusionTagIgnoresCase) {
  const int64_t st = Stage();
  // The visible and the hidden row share a search word, so a leak would show as a second hit.
  Exec(
      "INSERT INTO contacts (id, name) VALUES (1, 'Open Pat'), (2, 'Hidden Pat');"
      "INSERT INTO contact_tags VALUES (2, 1);"
      "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES (1, 1, ?1, 'Open deal', 1),"
      " (2, 2, ?1, 'Hidden deal', 2);",
      st);
  const std::pair<const char*, const char*> cases[] = {
      {"Private", "private"}, {"PRIVATE", "private"}, {"private", "PRIVATE"}, {"pRiVaTe", " Private "}};
  for (const auto& [tag, setting] : cases) {
    SCOPED_TRACE(std::string(tag) + " / " + setting);
    Exec("UPDATE tags SET name = ?1 WHERE id = 1", tag);
    Set("aiExcludeTag", setting);
    // The two answers are joined, so the empty string expected below means that contact and deal
    // were both refused.
    auto ok = WithCtx([](ToolCtx& c) -> Result<std::string> {
      return std::string(QV_TRY(c.ContactOk(2)) ? "contact " : "") + (QV_TRY(c.DealOk(2)) ? "deal" : "");
    });
    ASSERT_TRUE(ok) << Why(ok.error());
    EXPECT_EQ(*ok, "");
    EXPECT_FALSE(Call("get_contact", R"({"id":2})"));
    EXPECT_FALSE(Call("get_deal", R"({"id":2})"));
    EXPECT_EQ(Found(R"({"query":"pat"})"), "contact:1");
    EXPECT_EQ(Found(R"({"query":"deal"})"), "deal:1");
    auto deals = Call("list_deals", "{}");
    ASSERT_TRUE(deals) << Why(deals.error());
    ASSERT_EQ(deals->Get("items").size(), 1u);
    EXPECT_EQ(deals->Get("items").Items()[0].Get("id").NumberText(), "1");
  }
}

TEST_F(ToolsTest, RunDispatchesReadToolsByExactName) {
  struct Case {
    const char* name;
    const char* args;
    const char* why;
  };
  // The blank query mixes spaces with U+3000, written as a JSON escape that the argument decoder
  // resolves, so trimming must cover more than ASCII. An unknown field is refused even by a tool
  // that takes no arguments.
  const Case cases[] = {
      {"create_contact", "{}", "validation: Unknown tool create_contact"},
      {"Search_Records", R"({"query":"x"})", "validation: Unknown tool Search_Records"},
      {"run_report", "{}", "validation: run_report: missing field `report`"},
      {"list_products", R"({"limit":5})", "validation: list_products: json: unknown field \"limit\""},
      {"search_records", R"({"query":" \u3000 "})", "validation: search_records needs a query"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Why(r.error()), c.why) << c.name;
  }
}

TEST(ReadSpecsTest, MatchesGolden) {
  std::string got;
  for (const ToolSpec& s : ReadSpecs()) got += ToJSON(s) + "\n";
  const std::string path = std::string(QV_CRMTOOLS_TESTDATA) + "/read_specs.jsonl";
  // The temporary stream closes at the end of this statement, so the new text is on disk before it
  // is read back. With the variable set the comparison therefore compares the file with itself.
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  std::vector<std::string> names, required;
  for (const ToolSpec& s : ReadSpecs()) {
    names.push_back(s.Name);
    EXPECT_EQ(s.Risk, Risk::Read);
    EXPECT_EQ(SpecByName(s.Name)->Description, s.Description);
    // Tools whose arguments are all optional have no "required" key, so this gathers just those
    // that refuse an empty call.
    if (s.Parameters.Find("required")) required.push_back(s.Name);
  }
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(required, (std::vector<std::string>{"search_records", "get_contact", "get_company", "get_deal",
                                                "run_report", "get_attachment_text", "get_quote"}));
  EXPECT_EQ(SpecByName("Search_Records"), nullptr);
}

}  // namespace
}  // namespace qv::crmtools
