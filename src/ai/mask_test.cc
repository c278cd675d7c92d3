/*
 * Checks masking by pattern and by member name, the way back, and unmasking of streamed pieces.
 * Expected texts contain the placeholder numbers, so they also pin the order in which values are
 * met. A Masker carries its numbering from call to call, which is why table rows and repeat runs
 * each start a fresh one.
 */
#include "ai/mask.h"

#include <gtest/gtest.h>

#include "crmtools/frame.h"

namespace qv::ai {
namespace {

// Near misses stand beside the hits. The address pattern takes the period after "Street" with it,
// and its words must start with an ASCII capital, so "Élan" stops a match while the "ö" inside
// "Königsallee" does not. The two spellings of one phone number get two placeholders, because
// values are compared as text.
TEST(Mask, PatternsInText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Write to anna.berg@example.com or call +44 20 7946 0958 today.", "Write to [email 1] or call [phone 1] today."},
      {"a@b.co, then a@b.co, then c.d@e-f.org", "[email 1], then [email 1], then [email 2]"},
      {"Met on 2024-05-01 10:30 and on 01.05.2024", "Met on 2024-05-01 10:30 and on 01.05.2024"},
      {"desk 555-1234, room 12-34", "desk [phone 1], room 12-34"},
      {"(415) 555-0123 or 415.555.0123", "[phone 1] or [phone 2]"},
      {"Ship to 221 Baker Street. Thanks", "Ship to [address 1] Thanks"},
      {"Ship to 221 baker street. Thanks", "Ship to 221 baker street. Thanks"},
      {"Büro: 12 Königsallee Way", "Büro: [address 1]"},
      {"Office at 9 Élan Court", "Office at 9 Élan Court"},
      {"Office at 9 Rue Élan Court", "Office at 9 Rue Élan Court"},
      {"Office at 9 Park Lane", "Office at [address 1]"},
      // Unbroken numbers too, 7 to 15 digits, with or without a leading +.
      {"cell +14155550123, home 5551234567", "cell [phone 1], home [phone 2]"},
      {"order 123456 and card 1234567890123456", "order 123456 and card 1234567890123456"},
      {"at 20:15 and 12:30:45", "at 20:15 and 12:30:45"},
      {"plain text, no data", "plain text, no data"},
  };
  for (const Case& c : cases) {
    Masker m;
    EXPECT_EQ(m.Mask(c.in), c.out) << c.in;
  }
}

TEST(Mask, OneMaskerKeepsItsPlaceholders) {
  Masker m;
  EXPECT_EQ(m.Mask("x@y.com"), "[email 1]");
  EXPECT_EQ(m.Mask("y@z.com and x@y.com"), "[email 2] and [email 1]");
  EXPECT_EQ(m.Placeholder("phone", "x@y.com"), "[email 1]") << "a value keeps the kind that met it first";
  // The Placeholder call above returned an existing entry and made no phone one, so "[phone 1]" is
  // as unknown here as "[email 3]".
  EXPECT_EQ(m.Unmask("to [email 2], cc [email 1], [email 3], [phone 1], [Email 1]"),
            "to y@z.com, cc x@y.com, [email 3], [phone 1], [Email 1]");
}

TEST(Mask, FieldKinds) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"email", "email"},
      {"Work_Email", "email"},
      {"email_opt_out", ""},
      {"do_not_email", ""},
      {"phone", "phone"},
      {"mobile", "phone"},
      {"phone_opt_in", "phone"},
      {"address", "address"},
      {"billing_address", "address"},
      {"street", "address"},
      {"addresses", ""},
      {"street_name", ""},
      {"emailed_at", "email"},
      {"name", ""},
  };
  // A name counts as e-mail wherever "email" occurs in it, hence "emailed_at"; "phone_opt_in"
  // keeps its kind because the "opt" exclusion applies to e-mail names alone.
  for (const Case& c : cases) EXPECT_EQ(FieldKind(c.name), c.kind) << c.name;
}

TEST(Mask, ValuesByFieldAndPattern) {
  auto v = json::Parse(R"({
    "notes": "reach me at z@z.io",
    "email": "not an address",
    "note": "not an address",
    "id": 4155550123,
    "phone": "ask the desk",
    "email_opt_out": "x@y.com",
    "do_not_email": "yes",
    "contacts": [{"work_address": "Somewhere 5", "mobile": "   "}],
    "tags": ["a@b.com", true, null]
  })");
  ASSERT_TRUE(v);
  Masker m;
  json::Value out = m.MaskValue(*v);
  // Numbers follow the sorted names, not the input: "email" gives 1, "email_opt_out" 2 by pattern,
  // "notes" 3 and "tags" 4. The blank "mobile" uses none, so "phone" gets "[phone 1]".
  EXPECT_EQ(crmtools::ToJSON(out),
            R"({"contacts":[{"mobile":"   ","work_address":"[address 1]"}],"do_not_email":"yes",)"
            R"("email":"[email 1]","email_opt_out":"[email 2]","id":4155550123,"note":"not an address",)"
            R"("notes":"reach me at [email 3]","phone":"[phone 1]","tags":["[email 4]",true,null]})");
  // Values come back whole.
  EXPECT_EQ(crmtools::ToJSON(m.UnmaskValue(out)), crmtools::ToJSON(*v));
  // A list under a member inherits its name.
  Masker l;
  EXPECT_EQ(crmtools::ToJSON(l.MaskValue(*json::Parse(R"({"emails":["one","two"]})"))),
            R"({"emails":["[email 1]","[email 2]"]})");
  // The same value masked twice in one request gets the same numbers.
  Masker twice;
  EXPECT_EQ(crmtools::ToJSON(twice.MaskValue(*v)), crmtools::ToJSON(out));
}

TEST(StreamUnmasker, HoldsOnlyAnOpenPlaceholder) {
  Masker m;
  // Fills the masker with the two pairs that the pushes below rely on, so the test stops here if
  // they differ.
  ASSERT_EQ(m.Mask("a@b.co 555-1234"), "[email 1] [phone 1]");
  StreamUnmasker s;
  EXPECT_EQ(s.Push(m, "Write to [em"), "Write to ");
  // The held "[em" is joined with this piece before the search, which completes the placeholder.
  EXPECT_EQ(s.Push(m, "ail 1] or "), "a@b.co or ");
  EXPECT_EQ(s.Push(m, "["), "");
  EXPECT_EQ(s.Push(m, "phone 1]."), "555-1234.");
  // Citations pass at once; unknown placeholders pass unchanged.
  EXPECT_EQ(s.Push(m, "See [[contact:12]] and [phone 7]"), "See [[contact:12]] and [phone 7]");
  // A stray bracket is released once 20 bytes follow it.
  EXPECT_EQ(s.Push(m, "x [ 12345678901234567"), "x ");
  // The held text was "[", a space and 17 digits, 19 bytes; this digit makes it 20 with the
  // bracket counted, so all of it is released.
  EXPECT_EQ(s.Push(m, "8"), "[ 123456789012345678");
  // The end of the stream releases what is held.
  EXPECT_EQ(s.Push(m, "tail [ema"), "tail ");
  EXPECT_EQ(s.Flush(m), "[ema");
  EXPECT_EQ(s.Flush(m), "");
}

}  // namespace
}  // namespace qv::ai
