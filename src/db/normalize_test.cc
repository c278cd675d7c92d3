#include "db/normalize.h"

#include <gtest/gtest.h>

namespace qv::db {
namespace {

using Opt = std::optional<std::string>;
const Opt kNone = std::nullopt;

struct Case {
  Opt in;
  Opt want;
};

TEST(NormalizeTest, Email) {
  const Case cases[] = {
      {"  Jane.Doe+x@Example.COM \t", "jane.doe+x@example.com"},
      {"\u00a0\u2003ÉMILE@Café.fr\u3000", "émile@café.fr"},  // Unicode spaces and capitals
      {"no-at-sign.example.com", kNone},
      {"", kNone},
      {"   ", kNone},
      {kNone, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEmail(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(NormalizeTest, Phone) {
  const Case cases[] = {
      {"+1 (555) 123-4567", "5551234567"},  // eleven digits: the last ten
      {"+44 20 7946 0958", "2079460958"},   // twelve digits: the last ten
      {"555-1234", "5551234"},              // seven digits
      {"0123456789", "0123456789"},
      {"123456", kNone},  // six digits
      {"phone: none", kNone},
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", kNone},  // Arabic-Indic digits are not kept
      {kNone, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePhone(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(NormalizeTest, CompanyName) {
  const std::pair<std::string, Opt> cases[] = {
      {"Acme, Inc.", "acme"},
      {"Widget Works LLC Ltd", "widget works"},
      {"Smith & Co.", "smith"},
      {"Company", "company"},  // the last word is never dropped
      {"Co Ltd", "co"},
      {"Foo S.A.", "foo s a"},  // separate letters are not a legal form
      {"Müller GmbH", "müller"},
      {"  Big   Blue\tMachines  ", "big blue machines"},
      {"Inc Holdings", "inc holdings"},  // only trailing words are looked at
      {"Ⅻ Fund ½", "ⅻ fund ½"},          // Roman numerals and fractions are numbers
      {"ÉCOLE-DES-ARTS", "école des arts"},
      {"&.,-!", kNone},
      {"", kNone},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCompanyName(in), want) << in;
}

TEST(NormalizeTest, Domain) {
  const Case cases[] = {
      {" HTTPS://WWW.Example.COM:8080/path/x?q=1#frag ", "example.com"},
      {"www.www.example.org", "example.org"},
      {"example.com/about", "example.com"},
      {"example.com?x=1", "example.com"},
      {"shop.example.co.uk#top", "shop.example.co.uk"},
      {"ftp://files.example.net/pub", "files.example.net"},
      {"http://a.test://b.example.com/x", "b.example.com"},  // after the last "://"
      {"localhost", kNone},
      {"www.", kNone},
      {"mailto:someone@example.com", kNone},
      {"", kNone},
      {kNone, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(NormalizeTest, PersonNameAndHelpers) {
  EXPECT_EQ(NormalizePersonName("  Jane   van\tDER  Berg "), "jane van der berg");
  EXPECT_EQ(NormalizePersonName("\u2003ÅSA\u00a0Öberg"), "åsa öberg");
  EXPECT_EQ(NormalizePersonName("   "), "");
  // ASCII names take a shortcut; every ASCII character, inside a name and around it, keys as
  // the general path does.
  for (int ch = 1; ch < 0x80; ch++) {
    const std::string c(1, char(ch));
    for (const std::string& in : {"Ab" + c + "Cd", c + "Ab " + c, " " + c + c + "x" + c + " "}) {
      std::string general;
      for (std::string_view w : UnicodeFields(in)) general += (general.empty() ? "" : " ") + UnicodeLower(w);
      EXPECT_EQ(NormalizePersonName(in), general) << "character " << ch;
    }
  }
  EXPECT_EQ(NormalizePersonName(""), "");

  EXPECT_EQ(UnicodeTrim("\u3000 a b \u2029"), "a b");
  EXPECT_EQ(UnicodeTrim(" \t "), "");
  EXPECT_EQ(UnicodeLower("ÀÉÎ ΣΑΣ"), "àéî σασ");  // one character at a time: no final sigma
  EXPECT_EQ(UnicodeLower("a\xff"
                         "B"),
            "a\uFFFD"
            "b");  // ill-formed bytes become U+FFFD
  EXPECT_EQ(UnicodeLower("\xE2\x82"
                         "A\xF0\x9F\x98"),
            "\uFFFD"
            "a\uFFFD");  // one for each cut-short sequence
}

}  // namespace
}  // namespace qv::db
