/*
 * Runs the quote, product, logo and PDF commands by name with JSON arguments against a test
 * database, then checks the JSON answer, the rows left behind and the files written. The fixtures
 * build on each other: the first records automation events, the next adds image files in the data
 * folder, and the last swaps in a shell that writes chosen PDF bytes. Rows are seeded with plain
 * SQL and addressed by fixed ids such as 1, so the order of inserts and creates within a test
 * matters. Commands run in sequence on the same state, and later expectations build on what
 * earlier calls stored.
 */
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/cmdtest.h"
#include "commands/quotes.h"
#include "db/automation.h"
#include "docs/quote_html.h"
#include "json/base64.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Base fixture for the command tests here. It hooks a recorder into the database, so a test can
// check which rule events a command raised and in what order.
class QuotesCmdTest : public CommandTest {
 protected:
  // Stands in for the rule engine: it notes each event as one line and answers success, so no rule
  // acts on the data under test.
  struct Recorder : db::AutomationHooks {
    std::vector<std::string> calls;
    Status RulesOnTextEvent(db::Q&, std::string_view trigger, std::string_view entity, int64_t id,
                            std::string_view detail) override {
      // The line reads trigger, entity, id, detail, for example "quote_status deal 1 accepted".
      calls.push_back(std::string(trigger) + " " + std::string(entity) + " " + std::to_string(id) + " " +
                      std::string(detail));
      return {};
    }
  };
  void SetUp() override {
    // A fatal failure in the base set-up returns here, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    db_->SetAutomation(&rec_);
  }
  void TearDown() override {
    // The database holds a plain pointer to rec_, so it is cleared before the base class tears
    // down. TearDown also runs after a failed SetUp, when db_ may still be null.
    if (db_) db_->SetAutomation(nullptr);
    CommandTest::TearDown();
  }
  // A deal of the given value with contact Ada.
  void SeedDeal(int64_t value, const char* currency = "USD") {
    // The deal below refers to contact 1, so this must be the first contact in the database; call
    // SeedDeal at most once per test and before adding other contacts.
    Sql("INSERT INTO contacts (name, email) VALUES ('Ada Lovelace', 'ada@example.com')");
    Sql("INSERT INTO deals (stage_id, title, value_cents, currency, position, contact_id) VALUES (1, 'Big deal', " +
        std::to_string(value) + ", '" + currency + "', 0, 1)");
  }

  Recorder rec_;
};

// Walks one quote through create, update, status, duplicate, list and delete, then checks that a
// run of refused calls changes nothing. Each step relies on the state left by the one before.
TEST_F(QuotesCmdTest, QuoteLifecycleThroughCommands) {
  SeedDeal(12000);
  Sql("INSERT INTO settings (key, value) VALUES ('defaultTaxBp', '2000')");
  // The new quote gets one line made from the deal. The deal's 12000 is taken as the total with
  // tax, so at 2000 basis points (20%) the unit price is 12000 / 1.2 = 10000 and the tax 2000.
  json::Value q = OkV("quote_create", R"({"dealId":1})");
  // Only the command counts as a write; the rows seeded through Sql do not.
  EXPECT_EQ(writes_, 1);
  // The record's members in their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : q.Members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "dealId", "number", "status", "issueDate", "validUntil", "currency",
                                            "notes", "terms", "pdfPath", "style", "createdAt", "updatedAt", "lines",
                                            "totals"}));
  EXPECT_EQ(json::Encode(q.Get("lines")),
            R"([{"id":1,"productId":null,"description":"Big deal","quantityMilli":1000,"unitPriceCents":10000,)"
            R"("discountBp":0,"taxBp":2000,"totalCents":12000}])");
  EXPECT_EQ(json::Encode(q.Get("totals")),
            R"({"subtotalCents":10000,"discountCents":0,"netCents":10000,"taxCents":2000,"totalCents":12000,)"
            R"("taxes":[{"taxBp":2000,"baseCents":10000,"taxCents":2000}]})");
  EXPECT_EQ(q.Get("number").AsString(), "Q-0001");

  // The input also shows the clean-up of text: " eur " is stored as "EUR" and " hi " as "hi".
  json::Value up =
      OkV("quote_update", R"({"id":1,"input":{"issueDate":100,"validUntil":null,"currency":" eur ",)"
                          R"("notes":" hi ","style":"modern","lines":[{"description":"A",)"
                          R"("quantityMilli":2500,"unitPriceCents":1999,"discountBp":1000,"taxBp":825}]}})");
  // 2.5 units at 1999 make 4997.5; less 10% that is 4497.75, and 8.25% tax brings it to about
  // 4868.8, so the total in whole cents is 4869.
  EXPECT_EQ(json::Encode(up.Get("totals").Get("totalCents")), "4869");
  EXPECT_EQ(up.Get("currency").AsString(), "EUR");
  EXPECT_EQ(up.Get("notes").AsString(), "hi");
  EXPECT_TRUE(up.Get("validUntil").IsNull());
  // Updating the quote carries its total over to the deal, which held 12000 before.
  EXPECT_EQ(Int("SELECT value_cents FROM deals WHERE id = 1"), 4869);

  json::Value st = OkV("quote_set_status", R"({"id":1,"status":"accepted"})");
  // Accepting a quote only suggests winning the deal; going back to draft suggests nothing.
  EXPECT_EQ(st.Get("suggest").AsString(), "win");
  EXPECT_EQ(st.Get("quote").Get("status").AsString(), "accepted");
  EXPECT_TRUE(OkV("quote_set_status", R"({"id":1,"status":"draft"})").Get("suggest").IsNull());
  // Both changes raise an event, and it names the deal rather than the quote as its entity.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"quote_status deal 1 accepted", "quote_status deal 1 draft"}));

  json::Value dup = OkV("quote_duplicate", R"({"id":1})");
  EXPECT_EQ(dup.Get("number").AsString(), "Q-0002");
  EXPECT_EQ(dup.Get("style").AsString(), "modern");
  json::Value list = OkV("quotes_for_deal", R"({"dealId":1})");
  ASSERT_EQ(list.Items().size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("number").AsString(), "Q-0002");  // newest first
  // An unknown deal gives an empty list, not an error.
  EXPECT_EQ(Ok("quotes_for_deal", R"({"dealId":99})"), "[]");

  EXPECT_EQ(Ok("quote_delete", R"({"id":2})"), "null");
  // Taken after the last successful command, so the check after the loop covers just the refused
  // ones.
  int writes = writes_;
  // One refused call: the command, its JSON arguments, and the exact error code and message
  // expected.
  struct Case {
    const char* name;
    const char* args;
    const char* code;
    const char* message;
  };
  // The style check is case-sensitive, so "Modern" is refused where "modern" passed above. The
  // update cases use quote 1, which still exists, so they fail on their input and not on the id.
  const Case cases[] = {
      {"quote_delete", "", "not_found", "quote not found"},
      {"quote_create", R"({"dealId":99})", "not_found", "deal not found"},
      {"quote_set_status", R"({"id":1,"status":"won"})", "validation", "Unknown status won"},
      {"quote_update", R"({"id":1,"input":{"currency":"EUR","style":"Modern"}})", "validation",
       "Unknown quote style Modern"},
      {"quote_update", R"({"id":1,"input":{"currency":"EUR","lines":[{"description":"x","quantityMilli":-1}]}})",
       "validation", "Quantities can't be negative; discounts and tax are 0% to 100%"},
      {"quote_duplicate", R"({"id":9})", "not_found", "quote not found"},
  };
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged(c.name, c.args);
    EXPECT_EQ(e.Code, c.code) << c.name << " " << c.args;
    EXPECT_EQ(e.Message, c.message) << c.name << " " << c.args;
  }
  EXPECT_EQ(writes_, writes);
  // Two numbers were issued, Q-0001 and Q-0002, so the next is 3. Deleting quote 2 did not give
  // its number back, and the failed create for deal 99 used none up.
  EXPECT_EQ(Int("SELECT next FROM quote_sequence"), 3);
}

// Saving without an id inserts, saving with one updates that row.
TEST_F(QuotesCmdTest, Products) {
  EXPECT_EQ(Ok("product_list"), "[]");
  // Name and currency are trimmed and the currency put in upper case; a blank sku and the unknown
  // interval "weekly" are both stored as null instead of being refused.
  EXPECT_EQ(Ok("product_save", R"({"product":{"name":" Widget ","currency":" gbp ","unitPriceCents":500,)"
                               R"("taxBp":2000,"sku":" ","recurringInterval":"weekly"}})"),
            R"({"id":1,"name":"Widget","sku":null,"description":null,"unit":null,"unitPriceCents":500,)"
            R"("currency":"GBP","taxBp":2000,"recurringInterval":null,"archivedAt":null})");
  // Carries id 1, so it renames and archives the first product. The list below still has two
  // entries, which shows that archived products are listed too.
  Ok("product_save", R"({"product":{"id":1,"name":"widget","currency":"GBP","archivedAt":5}})");
  Ok("product_save", R"({"product":{"name":"anvil","currency":"usd","recurringInterval":"month"}})");
  json::Value list = OkV("product_list");
  ASSERT_EQ(list.Items().size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("name").AsString(), "anvil");
  EXPECT_EQ(json::Encode(list.Items()[1].Get("archivedAt")), "5");
  EXPECT_EQ(list.Items()[0].Get("recurringInterval").AsString(), "month");
  EXPECT_EQ(FailsUnchanged("product_save", R"({"product":{"name":"x","currency":"EU"}})").Message,
            "EU is not a 3-letter currency code");
  // An id that matches no product is an error; it does not insert a product under that id.
  EXPECT_EQ(FailsUnchanged("product_save", R"({"product":{"id":7,"name":"x","currency":"EUR"}})").Message,
            "product not found");
}

// Adds helpers for tests that hand image files to the logo commands.
class QuoteDocsCmdTest : public QuotesCmdTest {
 protected:
  // Writes into dir_, where the commands also keep the stored logo.png, logo.jpg and logo.svg.
  // Give source files other names, or a test would overwrite the stored logo itself. Binary mode
  // keeps the bytes as given.
  std::string WriteFile(const std::string& name, std::string_view bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Text that passes as a PNG by its eight signature bytes, padded to exactly size bytes in total.
  // A size below 8 would cut the signature short.
  static std::string Png(size_t size = 64) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    b.resize(size, 'x');
    return b;
  }
  // The path goes through the JSON encoder, so quotes or backslashes in it are escaped.
  static std::string Arg(const std::string& path) { return R"({"path":)" + json::Encode(json::Value(path)) + "}"; }
};

// Covers the style override, paper size, client block, title token and errors of quote_html.
TEST_F(QuoteDocsCmdTest, QuoteHtmlLooksAndErrors) {
  SeedDeal(5000);
  Ok("quote_create", R"({"dealId":1})");
  std::string modern = Ok("quote_html", R"({"id":1,"style":"modern"})");
  // Ok gives the answer as raw JSON text, where the quotes inside the page are escaped; the checks
  // on OkV below see the decoded page and need no backslashes.
  EXPECT_NE(modern.find("class=\\\"band\\\""), std::string::npos);
  // The quote was created with the ledger style and must still have it after a page in another
  // style.
  EXPECT_EQ(Int("SELECT style = 'ledger' FROM quotes WHERE id = 1"), 1);  // nothing stored
  json::Value page = OkV("quote_html", R"({"id":1,"letter":true})");
  std::string html = page.AsString();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("data-h=\"696\""), std::string::npos);  // ledger on letter
  EXPECT_NE(html.find("<div class=\"cn\">Ada Lovelace</div><div class=\"sub\">ada@example.com</div>"),
            std::string::npos);
  // A fresh token at every call, 32 bits after the id.
  std::string t1 = docs::titleToken(html), t2 = docs::titleToken(OkV("quote_html", R"({"id":1})").AsString());
  std::smatch m;
  // The whole token must match, so it holds the quote id 1 and decimal digits and nothing else.
  ASSERT_TRUE(std::regex_match(t1, m, std::regex(R"(quote-1-(\d+))"))) << t1;
  EXPECT_LT(std::stoull(m[1].str()), 1ull << 32);
  EXPECT_NE(t1, t2);
  // An unknown stored style renders as ledger.
  Sql("UPDATE quotes SET style = 'fancy'");
  // 746 is the ledger value without the letter flag, against 696 with it above.
  EXPECT_NE(OkV("quote_html", R"({"id":1})").AsString().find("data-h=\"746\""), std::string::npos);

  EXPECT_EQ(Fails("quote_html", R"({"id":1,"style":"Modern"})").Message, "Unknown quote style Modern");
  EXPECT_EQ(Fails("quote_html", R"({"id":9})").Message, "quote not found");
  Sql("UPDATE deals SET deleted_at = 1");
  // The quote row is still there, but its deal is marked deleted, so the page is refused.
  EXPECT_EQ(Fails("quote_html", R"({"id":1})").Message, "deal not found");
}

// The client name comes from the contact, then the company, then the deal title.
TEST_F(QuoteDocsCmdTest, ClientFallsBackToCompanyThenDealTitle) {
  Sql("INSERT INTO companies (name) VALUES ('Acme')");
  Sql("INSERT INTO deals (stage_id, title, value_cents, currency, position, company_id) "
      "VALUES (1, 'Roof repair', 0, 'USD', 0, 1)");
  // Deal 2 has neither contact nor company, which leaves only its title.
  Sql("INSERT INTO deals (stage_id, title, value_cents, currency, position) VALUES (1, 'Solo job', 0, 'USD', 0)");
  Ok("quote_create", R"({"dealId":1})");
  Ok("quote_create", R"({"dealId":2})");
  // The two closing tags right after the name show that no second line follows it.
  EXPECT_NE(OkV("quote_html", R"({"id":1})").AsString().find("<div class=\"cn\">Acme</div></div>"), std::string::npos);
  EXPECT_NE(OkV("quote_html", R"({"id":2})").AsString().find("<div class=\"cn\">Solo job</div></div>"),
            std::string::npos);
  // A contact whose company has the contact's own name: the company is not repeated.
  Sql("INSERT INTO contacts (name, company_id) VALUES ('Acme', 1)");
  // The deal now reaches company 1 only through the contact. That contact has no email either, so
  // nothing is left for a "sub" line.
  Sql("UPDATE deals SET contact_id = 1, company_id = NULL WHERE id = 1");
  EXPECT_EQ(OkV("quote_html", R"({"id":1})").AsString().find("<div class=\"sub\">"), std::string::npos);
}

// Follows the stored logo through uploads of each kind, refused files, clearing and a foreign name
// in the setting.
TEST_F(QuoteDocsCmdTest, LogoUploadChecksKindAndSize) {
  SeedDeal(5000);
  Ok("quote_create", R"({"dealId":1})");
  EXPECT_EQ(Ok("business_logo"), "\"\"");
  std::string png = Png();
  // The answer is the stored name, which depends on the kind of image and not on the name of the
  // source file.
  EXPECT_EQ(Ok("business_logo_set", Arg(WriteFile("brand.png", png))), "\"logo.png\"");
  std::string url = "data:image/png;base64," + json::Base64Encode(png);
  EXPECT_EQ(OkV("business_logo").AsString(), url);
  EXPECT_NE(OkV("quote_html", R"({"id":1})").AsString().find("<img class=\"logo\" src=\"" + url + "\" alt=\"\">"),
            std::string::npos);

  // The extension counts in any case, and both .jpeg files and their content end up as logo.jpg.
  EXPECT_EQ(Ok("business_logo_set", Arg(WriteFile("PHOTO.JPEG", "\xff\xd8\xff\xe0 jfif"))), "\"logo.jpg\"");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "logo.png"));  // the other kind stays beside it

  // A file to refuse: its name, its bytes and the message expected.
  struct Bad {
    std::string name, bytes, message;
  };
  // Extension and content must both fit. fake.png has the right extension with GIF bytes, noext
  // has PNG bytes without an extension, fake.svg has another root element, and "<svgx" only begins
  // like the svg tag. huge.png is one byte over the limit.
  const Bad bads[] = {
      {"anim.gif", "GIF89a....", "Choose a PNG, JPEG or SVG image"},
      {"fake.png", "GIF89a....", "Choose a PNG, JPEG or SVG image"},
      {"fake.svg", "<html><svg></svg></html>", "Choose a PNG, JPEG or SVG image"},
      {"svgish.svg", "<svgx/>", "Choose a PNG, JPEG or SVG image"},
      {"noext", Png(), "Choose a PNG, JPEG or SVG image"},
      {"huge.png", Png(2'000'001), "Choose an image under 2 MB"},
  };
  for (const Bad& b : bads) {
    // The JPEG stored just before the loop; each refusal must leave it as the current logo.
    std::string jpg = std::string("data:image/jpeg;base64,") + json::Base64Encode("\xff\xd8\xff\xe0 jfif");
    apperr::Error e = Fails("business_logo_set", Arg(WriteFile(b.name, b.bytes)));
    EXPECT_EQ(e.Code, "validation") << b.name;
    EXPECT_EQ(e.Message, b.message) << b.name;
    EXPECT_EQ(OkV("business_logo").AsString(), jpg) << b.name;  // the stored logo is untouched
  }
  // Exactly 2,000,000 bytes is still accepted, so the limit is inclusive. This also replaces the
  // small logo.png from the start of the test.
  EXPECT_EQ(Ok("business_logo_set", Arg(WriteFile("edge.png", Png(2'000'000)))), "\"logo.png\"");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "logo.png"), 2'000'000u);

  apperr::Error missing = Fails("business_logo_set", Arg((dir_ / "nope.png").string()));
  // A file that can't be read is an "io" error, unlike the "validation" errors for unsuitable
  // content.
  EXPECT_EQ(missing.Code, "io");
  EXPECT_TRUE(missing.Message.starts_with("file error: ")) << missing.Message;

  // An SVG with a declaration, a comment and a doctype before its element; its script never
  // reaches the page as markup.
  std::string svg =
      "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  EXPECT_EQ(Ok("business_logo_set", Arg(WriteFile("mark.svg", svg))), "\"logo.svg\"");
  std::string html = OkV("quote_html", R"({"id":1})").AsString();
  EXPECT_NE(html.find("src=\"data:image/svg+xml;base64,"), std::string::npos);
  // The SVG is embedded as base64, so its script text can't appear in the page as written.
  EXPECT_EQ(html.find("alert(1)"), std::string::npos);
  size_t scripts = 0;
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) scripts++;
  // The one script element left is the page's own; a second would mean that the SVG's markup got
  // in.
  EXPECT_EQ(scripts, 1u);

  // A null path clears the setting, after which the logo reads as empty text.
  EXPECT_EQ(Ok("business_logo_set", R"({"path":null})"), "\"\"");
  EXPECT_EQ(Ok("business_logo"), "\"\"");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "logo.svg"));  // the file stays

  // A stored name that is not one of the logo files is never read.
  Sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('businessLogo', 'crm.db')");
  EXPECT_EQ(Ok("business_logo"), "\"\"");
  EXPECT_EQ(OkV("quote_html", R"({"id":1})").AsString().find("class=\"logo\" src"), std::string::npos);
}

// A shell that "renders" by writing the text it is told to (so tests choose the PDF's content)
// and answers mail drafts as told; it records what it was asked.
class PaperShell : public NoShell {
 public:
  std::string content = "%PDF-1.4 one";
  // While unset, MailDraft answers as NoShell does; set it to a success or a failure to choose the
  // outcome.
  std::optional<Status> mail;         // none: refused like a shell without windows
  std::vector<std::string> rendered;  // "paper path"
  std::vector<std::string> drafts;    // "to|subject|body|path"

  Status QuotePDF(std::string_view, std::string_view paper, std::string_view path) override {
    std::ofstream out{std::string(path), std::ios::binary | std::ios::trunc};
    // Opening fails when the folder does not exist, and nothing is added to rendered in that case.
    if (!out) return Fail(apperr::Internal("file error: cannot write %s", path));
    out << content;
    rendered.push_back(std::string(paper) + " " + std::string(path));
    return {};
  }
  Status MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                   std::string_view path) override {
    // Noted before the outcome is decided, so refused drafts are recorded as well. A missing
    // recipient shows as "(none)".
    drafts.push_back(to.value_or("(none)") + "|" + std::string(subject) + "|" + std::string(body) + "|" +
                     std::string(path));
    return mail ? *mail : NoShell::MailDraft(to, subject, body, path);
  }
};

// Runs the PDF and mail commands with a PaperShell in place of a real one.
class QuotePdfCmdTest : public QuoteDocsCmdTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuoteDocsCmdTest::SetUp());
    shell_ = std::make_shared<PaperShell>();
    // Both pointers share one shell, so a test can change its content or mail answer between
    // commands. shell_ stays valid when a test puts another shell in the state.
    state_->Shell = shell_;
  }
  // Arguments to render quote 1 to the given path, on A4 unless letter is set.
  std::string RenderArgs(const std::string& path, bool letter = false) {
    return R"({"id":1,"path":)" + json::Encode(json::Value(path)) + R"(,"letter":)" + (letter ? "true" : "false") + "}";
  }
  std::shared_ptr<PaperShell> shell_;
};

// Rendering stores the path on the quote and attaches the PDF to the deal, once for each distinct
// content.
TEST_F(QuotePdfCmdTest, RenderRecordsPathAndAttachesEachContentOnce) {
  SeedDeal(5000);
  Ok("quote_create", R"({"dealId":1})");
  // A marker value: the check below finds it unchanged, so recording the PDF path must not count
  // as an edit of the quote.
  Sql("UPDATE quotes SET updated_at = 123");
  std::string path = (dir_ / "out.pdf").string();
  int writes = writes_;
  json::Value r = OkV("quote_render_pdf", RenderArgs(path, true));
  EXPECT_EQ(r.Find("path")->AsString(), path);
  ASSERT_NE(r.Find("ms"), nullptr);
  EXPECT_GE(r.Find("ms")->Int64().value_or(-1), 0);
  EXPECT_EQ(shell_->rendered, std::vector<std::string>{"letter " + path});
  // Gives 1 only when both conditions hold. The path is put into the SQL unescaped, so it must not
  // contain a single quote.
  EXPECT_EQ(Int("SELECT pdf_path = '" + path + "' AND updated_at = 123 FROM quotes WHERE id = 1"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM attachments WHERE entity = 'deal' AND record_id = 1 AND name = 'Q-0001.pdf'"), 1);
  EXPECT_EQ(writes_, writes + 1);  // the attachment's write only

  // The same content again: no second attachment; another content: one more.
  Ok("quote_render_pdf", RenderArgs(path));
  EXPECT_EQ(shell_->rendered.back(), "a4 " + path);
  EXPECT_EQ(Int("SELECT count(*) FROM attachments"), 1);
  shell_->content = "%PDF-1.4 two";
  Ok("quote_render_pdf", RenderArgs(path));
  EXPECT_EQ(Int("SELECT count(*) FROM attachments"), 2);
  // A deleted attachment does not count: the content is attached again.
  Sql("UPDATE attachments SET deleted_at = 1 WHERE id = 2");
  Ok("quote_render_pdf", RenderArgs(path));
  // Attachment 2, with the second content, was deleted, so the last render adds a third row; rows
  // 1 and 3 are the live ones.
  EXPECT_EQ(Int("SELECT count(*) FROM attachments WHERE deleted_at IS NULL"), 2);
}

// Each failure must leave the quote without a PDF path and the deal without attachments.
TEST_F(QuotePdfCmdTest, RenderFailuresRecordNothing) {
  SeedDeal(5000);
  Ok("quote_create", R"({"dealId":1})");
  auto nothing = [&] {
    EXPECT_EQ(Int("SELECT pdf_path IS NULL FROM quotes WHERE id = 1"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM attachments"), 0);
  };
  // The folder "nope" does not exist, so the file can't be created.
  EXPECT_TRUE(
      Fails("quote_render_pdf", RenderArgs((dir_ / "nope" / "x.pdf").string())).Message.starts_with("file error: "));
  nothing();
  EXPECT_EQ(Fails("quote_render_pdf", RenderArgs("")).Code, "validation");
  EXPECT_EQ(Fails("quote_render_pdf", R"({"id":9,"path":"/tmp/x.pdf"})").Message, "quote not found");
  // From here on the shell refuses to render at all, which both the render and the email command
  // must report.
  state_->Shell = std::make_shared<NoShell>();
  apperr::Error e = Fails("quote_render_pdf", RenderArgs((dir_ / "x.pdf").string()));
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "PDF export needs the desktop app");
  nothing();
  EXPECT_EQ(Fails("quote_email", R"({"id":1})").Message, "PDF export needs the desktop app");
  // Without a rendered PDF the email command leaves no file in the Quotes folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quotes" / "Q-0001.pdf"));
  nothing();
}

// The email command renders into the Quotes folder, then tries a mail draft. A draft that can't
// open is not an error of the command: it answers "fallback" with the path and texts, so the mail
// can be written by hand.
TEST_F(QuotePdfCmdTest, EmailWritesIntoQuotesAndFallsBack) {
  SeedDeal(5000);
  Ok("settings_set", R"({"key":"quotePrefix","value":"A/B:"})");
  Ok("settings_set", R"({"key":"businessName","value":"Acme"})");
  Ok("quote_create", R"({"dealId":1})");
  json::Value r = OkV("quote_email", R"({"id":1})");
  // The number is A/B:0001, but "/" and ":" become "-" in the file name. The attachment, subject
  // and body keep the number as it is.
  std::string path = (dir_ / "Quotes" / "A-B-0001.pdf").string();
  // The expected text is parsed and encoded again, so both sides have the same escaping.
  EXPECT_EQ(json::Encode(r),
            json::Encode(*json::Parse(R"({"how":"fallback","path":)" + json::Encode(json::Value(path)) +
                                      R"(,"to":"ada@example.com","subject":"Quote A/B:0001 from Acme",)"
                                      R"("body":"Hi Ada,\n\nPlease find quote A/B:0001 attached.\n",)"
                                      R"("error":"Mail drafts need the desktop app"})")));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(Int("SELECT count(*) FROM attachments WHERE name = 'A/B:0001.pdf'"), 1);
  ASSERT_EQ(shell_->drafts.size(), 1u);
  EXPECT_EQ(shell_->drafts[0],
            "ada@example.com|Quote A/B:0001 from Acme|Hi Ada,\n\nPlease find quote A/B:0001 attached.\n|" + path);

  // A draft that opens: "mail", no error; a failed one answers its message.
  shell_->mail = Status{};
  // An empty Status is success, so the draft counts as opened.
  r = OkV("quote_email", R"({"id":1})");
  EXPECT_EQ(r.Find("how")->AsString(), "mail");
  EXPECT_TRUE(r.Find("error")->IsNull());
  shell_->mail = Status(Fail(apperr::Internal("The mail program x.desktop cannot take attachments")));
  r = OkV("quote_email", R"({"id":1})");
  EXPECT_EQ(r.Find("how")->AsString(), "fallback");
  EXPECT_EQ(r.Find("error")->AsString(), "The mail program x.desktop cannot take attachments");
  // Three mails were prepared from the same PDF bytes, so there is still one attachment.
  EXPECT_EQ(Int("SELECT count(*) FROM attachments"), 1);  // the same content each time
}

// Without a contact there is no recipient, and the greeting takes the first word of the deal
// title: "  Roof repair job" gives "Hi Roof". A business name of only spaces counts as none, so
// the subject has no "from".
TEST_F(QuotePdfCmdTest, EmailWithoutContactOrBusinessName) {
  Sql("INSERT INTO deals (stage_id, title, value_cents, currency, position) VALUES (1, '  Roof repair job', 0, 'USD', "
      "0)");
  Ok("settings_set", R"({"key":"businessName","value":"   "})");
  Ok("quote_create", R"({"dealId":1})");
  json::Value r = OkV("quote_email", R"({"id":1})");
  EXPECT_TRUE(r.Find("to")->IsNull());
  EXPECT_EQ(r.Find("subject")->AsString(), "Quote Q-0001");
  EXPECT_EQ(r.Find("body")->AsString(), "Hi Roof,\n\nPlease find quote Q-0001 attached.\n");
  EXPECT_EQ(shell_->drafts.back().substr(0, 7), "(none)|");
}

TEST(QuoteNamesTest, FileNameAndGreeting) {
  EXPECT_EQ(QuoteFileName("A/B:0001"), "A-B-0001.pdf");
  // The length is given because the text holds a NUL, which would otherwise end it after "Q". NUL
  // and "/" each become "-".
  EXPECT_EQ(QuoteFileName(std::string("Q\0/1", 4)), "Q--1.pdf");
  // Dots are kept, and the added extension means that the result is not the parent folder's name.
  EXPECT_EQ(QuoteFileName(".."), "...pdf");
  EXPECT_EQ(FirstWord(" Ada  Lovelace"), "Ada");
  EXPECT_EQ(FirstWord("\t\n "), "there");
  EXPECT_EQ(FirstWord(""), "there");
}

}  // namespace
}  // namespace qv::commands
