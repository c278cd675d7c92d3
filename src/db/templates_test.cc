/*
 * Pins down how message templates turn into text, from the money format up to rendering against
 * stored records. The first tests need no database: they hand TemplatesRenderText a context built
 * by hand and compare the text and both name lists. The fixture tests fill a fresh database with
 * SQL, then render by contact and deal id, or load the context alone. The distinction that runs
 * through them is between a name the context lacks, which stays in the text as written, and a
 * known name whose value is empty.
 */
#include "db/templates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/testing.h"

namespace qv::db {
namespace {

using testing::J;
using testing::Why;
using Names = std::vector<std::string>;

// Amounts are hundredths in each currency here, yen included: 100000 JPY gives ¥1,000. The
// fraction is left out when it is zero and otherwise takes two digits, so 1205 gives $12.05. A
// code without a symbol in the table goes in front with a space, which is why "usd" is kept as it
// stands and an empty code leaves a leading blank. The int64_t minimum matters because its
// magnitude does not fit in int64_t, so a plain negation would overflow.
TEST(TemplatesMoneyTest, Table) {
  struct Case {
    int64_t cents;
    const char* currency;
    const char* want;
  };
  const Case cases[] = {
      {0, "EUR", "€0"},
      {150000, "EUR", "€1,500"},
      {1200, "USD", "$12"},
      {1250, "USD", "$12.50"},
      {1205, "USD", "$12.05"},
      {99, "EUR", "€0.99"},
      {123456789, "GBP", "£1,234,567.89"},
      {100000, "JPY", "¥1,000"},
      {123456, "INR", "₹1,234.56"},
      {5000, "AUD", "A$50"},
      {5000, "CAD", "C$50"},
      {1200, "CHF", "CHF 12"},
      {100025, "SEK", "SEK 1,000.25"},
      {-100025, "SEK", "-SEK 1,000.25"},
      {-123450, "USD", "-$1,234.50"},
      {-5, "USD", "-$0.05"},
      {100000, "usd", "usd 1,000"},
      {1200, "", " 12"},
      {99999, "USD", "$999.99"},
      {100000000, "USD", "$1,000,000"},
      {std::numeric_limits<int64_t>::min(), "USD", "-$92,233,720,368,547,758.08"},
      {std::numeric_limits<int64_t>::max(), "USD", "$92,233,720,368,547,758.07"},
  };
  for (const Case& c : cases) EXPECT_EQ(TemplatesMoney(c.cents, c.currency), c.want) << c.cents << " " << c.currency;
}

// A rendering context as TemplatesCtxLoad leaves it for a contact without e-mail and no deal.
TemplatesCtx AdaCtx() {
  TemplatesCtx ctx;
  // These names are present with empty text rather than absent, which is what makes a placeholder
  // for them count as empty instead of unknown.
  for (const char* n : {"last_name", "company", "email", "deal_title", "deal_value", "my_name", "booking_link"}) {
    ctx.Vals[n] = "";
  }
  ctx.Vals["first_name"] = "Ada";
  ctx.Vals["name"] = "Ada";
  ctx.Vals["custom.tier"] = "";
  return ctx;
}

TEST(TemplatesRenderTextTest, Grammar) {
  struct Case {
    const char* text;
    const char* want;
    // Well-formed names the context lacks, in order of first appearance and once each: three uses
    // of {nope}, one with a fallback, give a single entry.
    Names unknown;
    // Known names that came out blank with no bar in the placeholder. An empty fallback still
    // counts as one, so {deal_title|} renders nothing and is not listed, and only the first bar
    // separates: {deal_title|x | y} gives "x | y".
    Names empty;
  };
  const Case cases[] = {
      {"Hi {first_name}!", "Hi Ada!", {}, {}},
      {"Hi {  first_name }!", "Hi Ada!", {}, {}},
      {"Hi {first_name|there}", "Hi Ada", {}, {}},
      {"Hi {last_name|there}", "Hi there", {}, {}},
      {"Hi {last_name}.", "Hi .", {}, {"last_name"}},
      {"{first name} {} { } {|x} {{first_name}}", "{first name} {} { } {|x} {{first_name}}", {}, {}},
      {"{nope} {nope|a|b} {nope}", "{nope} {nope|a|b} {nope}", {"nope"}, {}},
      {"{deal_title|x | y}", "x | y", {}, {}},
      {"{deal_title| spaced }", " spaced ", {}, {}},
      {"{deal_title|}", "", {}, {}},
      {"a {first_name", "a {first_name", {}, {}},
      {"{first_name} } {first_name", "Ada } {first_name", {}, {}},
      {"{a-b} {café} {x\"y\"}", "{a-b} {café} {x\"y\"}", {}, {}},
      {"{custom.tier|none} {custom.tier} {custom.gone}", "none  {custom.gone}", {"custom.gone"}, {"custom.tier"}},
      {"{b} {a} {b} {last_name} {email} {last_name}", "{b} {a} {b}   ", {"b", "a"}, {"last_name", "email"}},
      {"no braces at all", "no braces at all", {}, {}},
      {"", "", {}, {}},
  };
  const TemplatesCtx ctx = AdaCtx();
  for (const Case& c : cases) {
    // A new result for each case, so that names reported for one text cannot show up in the lists
    // of the next.
    Rendered r;
    EXPECT_EQ(TemplatesRenderText(c.text, ctx, r), c.want) << c.text;
    EXPECT_EQ(r.Unknown, c.unknown) << c.text;
    EXPECT_EQ(r.Empty, c.empty) << c.text;
  }
}

TEST(TemplatesRenderTextTest, CustomValuesWalkTheRecordsInOrder) {
  TemplatesCtx ctx = AdaCtx();
  ctx.Vals["custom.archived_on_field"] = "";  // not used: such keys come from the records
  // The first record with a usable value wins. Empty text, an empty list, an object and null are
  // passed over, so "nul" reaches the second record's true and reads "Yes", while false is usable
  // and reads "No". Keys match by case, so "Tier" never answers for "tier". The value of "big"
  // exceeds int64_t and must keep all its digits.
  ctx.Custom = {J(R"({"tier":"","flag":false,"tags":["A",1,"B"],"score":12.5,"big":12345678901234567890,
                      "none":[],"odd":[1,2],"obj":{"a":1},"nul":null,"Tier":"wrong case"})"),
                J(R"({"tier":"Gold","none":["late"],"obj":"Text","nul":true})")};
  struct Case {
    const char* name;
    // nullopt means the name is unknown, "" that it is known without a value. An entry in Vals is
    // enough for the latter: custom.archived_on_field is in no record and still answers "".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"custom.tier", "Gold"},  // empty text on the contact is skipped
      {"custom.flag", "No"},
      {"custom.tags", "A, B"},
      {"custom.score", "12.5"},
      {"custom.big", "12345678901234567890"},
      {"custom.none", "late"},
      {"custom.odd", ""},  // a list counts even when no member is text
      {"custom.obj", "Text"},
      {"custom.nul", "Yes"},
      {"custom.missing", std::nullopt},
      {"custom.", std::nullopt},
      {"custom.archived_on_field", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ctx.Value(c.name), c.want) << c.name;
}

class TemplatesTest : public testing::DbTest {
 protected:
  Result<Rendered> Render(std::optional<std::string> subject, std::string body, std::optional<int64_t> contact,
                          std::optional<int64_t> deal) {
    return ReadV(*db_, [&](Q& q) { return TemplatesRender(q, subject, body, contact, deal); });
  }
};

TEST_F(TemplatesTest, ValuesComeFromContactDealCompanyAndSettings) {
  // Stages are not inserted here; the deals use the lowest one the opened database already has.
  // Company 3 and deal 3 are only marked deleted, so their rows, and contact 2's reference to the
  // company, remain.
  Exec(
      "INSERT INTO settings (key, value) VALUES ('myName', 'Grace'), ('bookingLink', 'https://cal.example/g');"
      "INSERT INTO companies (id, name, custom) VALUES (1, 'Analytical', '{\"size\":\"large\",\"tier\":\"Co\"}'),"
      " (2, 'DealCo', '{}'), (3, 'Binned', '{}');"
      "UPDATE companies SET deleted_at = 1 WHERE id = 3;"
      "INSERT INTO contacts (id, name, email, company_id, custom) VALUES"
      " (1, 'Ada King  Lovelace', 'ada@example.com', 1, '{\"tier\":\"\"}'),"
      " (2, '  Bo  ', NULL, 3, '{}');"
      "INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, currency, position, custom)"
      " VALUES (1, 1, NULL, (SELECT min(id) FROM stages), 'Engine', 150000, 'EUR', 1, '{\"tier\":\"Gold\"}'),"
      " (2, NULL, 2, (SELECT min(id) FROM stages), 'Free', 0, 'USD', 2, '{}'),"
      " (3, 2, NULL, (SELECT min(id) FROM stages), 'Gone', 5, 'USD', 3, '{}');"
      "UPDATE deals SET deleted_at = 1 WHERE id = 3;"
      "INSERT INTO field_defs (entity, key, label, type, position) VALUES"
      " ('contact', 'tier', 'Tier', 'text', 0), ('deal', 'tier', 'Tier', 'text', 0),"
      " ('deal', 'region', 'Region', 'text', 1), ('deal', 'calc', 'Calc', 'calculated', 2);");

  // Bars outside braces are plain separators, while one inside braces starts a fallback. The tier
  // is stored three times to show the order: the contact's is empty, so the deal's "Gold" is taken
  // before the company's "Co".
  const std::string body =
      "{first_name}|{last_name}|{name}|{email}|{company}|{deal_title}|{deal_value|none}|{my_name}|{booking_link}|"
      "{custom.tier}|{custom.size}|{custom.region|-}|{custom.calc}";
  // The deal alone brings its contact, whose company is then the company.
  auto r = Render(std::nullopt, body, std::nullopt, 1);
  ASSERT_TRUE(r) << Why(r.error());
  // The name keeps its double space, but the last name is everything after the first word with
  // runs of blanks reduced to one. The calculated field is defined for deals yet stays as written
  // and is reported as unknown.
  EXPECT_EQ(r->Body,
            "Ada|King Lovelace|Ada King  Lovelace|ada@example.com|Analytical|Engine|€1,500|Grace|https://cal.example/g|"
            "Gold|large|-|{custom.calc}");
  EXPECT_EQ(r->Subject, std::nullopt);
  EXPECT_EQ(r->Unknown, Names{"custom.calc"});
  EXPECT_TRUE(r->Empty.empty());

  // A contact-less deal of value 0: its own company, the fallback for the value, names empty.
  r = Render("{deal_title}: {deal_value|no value}", "{first_name|there} {company} {email}", std::nullopt, 2);
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Subject, "Free: no value");
  EXPECT_EQ(r->Body, "there DealCo ");
  // The first name is blank as well, but its placeholder had a fallback, so only the e-mail is
  // reported.
  EXPECT_EQ(r->Empty, Names{"email"});

  // A binned company is skipped; a one-word name leaves the last name empty.
  r = Render(std::nullopt, "{first_name}/{last_name|-}/{company|none}", 2, std::nullopt);
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Body, "Bo/-/none");

  // Nothing given: settings only.
  r = Render("{last_name}", "{first_name|there}, {first_name} {my_name}", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Body, "there,  Grace");
  // The subject's names come before the body's, and first_name is listed for its second use, the
  // one without a fallback. The extra parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(r->Empty, (Names{"last_name", "first_name"}));

  struct Miss {
    std::optional<int64_t> contact, deal;
    const char* why;
  };
  // Deal 3 exists but is marked deleted, and must give the same error as an id that was never
  // stored.
  for (const Miss& m :
       {Miss{99, std::nullopt, "not_found: contact not found"}, Miss{std::nullopt, 99, "not_found: deal not found"},
        Miss{std::nullopt, 3, "not_found: deal not found"}}) {
    auto bad = Render(std::nullopt, "x", m.contact, m.deal);
    ASSERT_FALSE(bad);
    EXPECT_EQ(Why(bad.error()), m.why);
  }
  // Left until last because the first render above reaches contact 1 through deal 1.
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = 1");
  auto bad = Render(std::nullopt, "x", 1, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Why(bad.error()), "not_found: contact not found");
}

TEST_F(TemplatesTest, ArchivedFieldKeepsItsStoredValue) {
  Exec(
      "INSERT INTO contacts (id, name, custom) VALUES (1, 'Ada', '{\"old\":\"kept\",\"x\":\"\"}');"
      "INSERT INTO field_defs (entity, key, label, type, position, archived_at) VALUES"
      " ('contact', 'old', 'Old', 'text', 0, 1), ('contact', 'x', 'X', 'text', 1, NULL),"
      " ('company', 'x', 'X', 'text', 1, NULL);");
  // Loads the context without rendering, so that Value can be asked directly and an unknown name
  // told from an empty one.
  auto ctx = ReadV(*db_, [](Q& q) { return TemplatesCtxLoad(q, 1, std::nullopt); });
  ASSERT_TRUE(ctx) << Why(ctx.error());
  EXPECT_EQ(ctx->Value("custom.old"), "kept");  // archived field, value still stored
  EXPECT_EQ(ctx->Value("custom.x"), "");        // active field, nothing usable stored
  EXPECT_EQ(ctx->Value("custom.y"), std::nullopt);
}

}  // namespace
}  // namespace qv::db
