/*
 * Checks the reading of tool arguments and the shaping of answers. ParseArgs is run against real
 * tool names and records, so the cases also depend on the registered specs. The JSON tests follow
 * a value through Decode, Norm and ToJSON, and the cap tests probe sizes just around the limits of
 * 8,192 bytes and 50 items.
 */
#include "crmtools/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "crmtools/read.h"

namespace qv::crmtools {
namespace {

// "code: message" of a failed parse, "" when it succeeded.
template <class T>
std::string Parse(std::string_view tool, std::string_view args, T& target) {
  Status st = ParseArgs(tool, args, target);
  if (st) return "";
  // The "plain: " prefix makes an error without a code stand out, since none of the expected texts
  // begins with it.
  const apperr::Error* e = apperr::As(st.error());
  return e ? e->Code + ": " + e->Message : "plain: " + st.error().Text();
}

TEST(ParseArgsTest, ObjectThenRequiredThenStrictDecoding) {
  struct Case {
    const char* args;
    const char* want;
  };
  // The rows follow the order of the checks: first an object, then the required members, then
  // unknown names and wrong types. The two rows with a repeated "id" show that the last one
  // counts, whether it is null or a number.
  const Case cases[] = {
      {"", "validation: get_contact: invalid type: expected an object"},
      {" \n\t", "validation: get_contact: invalid type: expected an object"},
      {"null", "validation: get_contact: invalid type: expected an object"},
      {"[]", "validation: get_contact: invalid type: expected an object"},
      {"5", "validation: get_contact: invalid type: expected an object"},
      {R"({"id":3} {})", "validation: get_contact: invalid type: expected an object"},
      {R"({"id":3)", "validation: get_contact: invalid type: expected an object"},
      {"{}", "validation: get_contact: missing field `id`"},
      {R"({"id": null })", "validation: get_contact: missing field `id`"},
      {R"({"id": 3, "id": null})", "validation: get_contact: missing field `id`"},
      // The required test matches names exactly; the decoder would have taken "ID".
      {R"({"ID": 3})", "validation: get_contact: missing field `id`"},
      {R"({"id": 3, "x": 1})", "validation: get_contact: json: unknown field \"x\""},
      {R"({"id": "3"})", "validation: get_contact: `id` must be an integer, not a string"},
      {R"({"id": 3.5})", "validation: get_contact: `id` must be an integer, not 3.5"},
      {R"({"id": 3})", ""},
      {R"({"id": null, "id": 12345678901234})", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh record, so no value is carried over from the one before.
    IDArgs a;
    EXPECT_EQ(Parse("get_contact", c.args, a), c.want) << c.args;
  }
  IDArgs a;
  // The exact "id" satisfies the required check. "Id" then binds to the same member without regard
  // to case and, coming later, replaces 3 with 9.
  ASSERT_EQ(Parse("get_contact", R"({"id": 3, "Id": 9})", a), "");
  EXPECT_EQ(a.ID, 9);

  // A tool without arguments still needs an object: "{}" passes, an empty text does not, and any
  // member is unknown.
  NoArgs none;
  EXPECT_EQ(Parse("list_products", "{}", none), "");
  EXPECT_EQ(Parse("list_products", R"({"limit": 5})", none),
            "validation: list_products: json: unknown field \"limit\"");
  EXPECT_EQ(Parse("list_products", "", none), "validation: list_products: invalid type: expected an object");

  // Record names match without regard to case; optional members take null.
  ListDealsArgs ld;
  ASSERT_EQ(Parse("list_deals", R"({"Min_Value": 5000.5, "stage": null})", ld), "");
  EXPECT_EQ(ld.MinValue, 5000.5);
  EXPECT_FALSE(ld.Stage);

  SearchArgs s;
  // Unlike member names, the value of kind is matched with its case.
  EXPECT_EQ(Parse("search_records", R"({"query":"ada","kind":"Contact"})", s),
            "validation: search_records: unknown variant `Contact`, expected one of `contact`, `company`, `deal`, "
            "`note`");
  EXPECT_EQ(Parse("search_records", R"({"kind":"note"})", s), "validation: search_records: missing field `query`");
  EXPECT_EQ(Parse("search_records", R"({"query":"ada","kind":null})", s), "");
  EXPECT_EQ(Parse("search_records", R"({"query":"ada","kind":"note"})", s), "");
  EXPECT_EQ(s.Kind, "note");
}

TEST(FrameJSONTest, NumbersTextAndKeys) {
  // Twenty digits exceed a signed 64-bit integer and the exact range of a double, so the number
  // survives only if its text is kept.
  const std::string big = "12345678901234567890";
  // The leading blank and the trailing word show that Decode reads one value from the front and
  // ignores the rest.
  json::Value v = Decode(R"( {"b":)" + big + R"(,"a":1.0,"t":"<a & b>"} trailing)");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Get("b").NumberText(), big);
  EXPECT_EQ(v.Get("a").NumberText(), "1.0");
  json::Value n = Norm(v);
  EXPECT_EQ(n.Get("b").NumberText(), big);
  EXPECT_EQ(n.Get("a").NumberText(), "1.0");
  EXPECT_EQ(ToJSON(n), R"({"a":1.0,"b":12345678901234567890,"t":"<a & b>"})");
  // Here v still has its members as b, a, t, yet it is written like n, so the sorting is the
  // writer's work and does not depend on Norm.
  EXPECT_EQ(ToJSON(v), ToJSON(n));

  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(ToJSON(json::Value(std::string("a\xff") + "b")), R"("a\ufffdb")");
  EXPECT_EQ(Norm(json::Value(std::string("\xc3"))).AsString(), "\xEF\xBF\xBD");
  // A record's members keep the order in which they are written; only the keys of generic trees
  // are sorted.
  EXPECT_EQ(ToJSON(ToolSpec{"t", "d", Risk::Write, nullptr}),
            R"({"name":"t","description":"d","risk":"write","parameters":null})");

  EXPECT_TRUE(Decode("nope").IsNull());
  EXPECT_TRUE(Decode("").IsNull());
  // The first text is never closed, but the second is well-formed JSON, so its refusal must come
  // from a limit on nesting.
  EXPECT_TRUE(Decode(std::string(100000, '[')).IsNull());
  EXPECT_TRUE(Decode(std::string(100000, '[') + std::string(100000, ']')).IsNull());
}

TEST(FrameCapTest, TextsAreCutAtCharacterBoundaries) {
  const std::string ell = "…";
  struct Case {
    std::string in;
    std::string want;
    bool cut;
  };
  // In the last row "€" fills bytes 8190 to 8192, so the byte at the cut is its third. The cut
  // moves back two places and keeps 8,190 letters. The second row sits exactly on the limit and
  // stays whole.
  const Case cases[] = {
      {std::string(8193, 'a'), std::string(8192, 'a') + ell, true},
      {std::string(8192, 'a'), std::string(8192, 'a'), false},
      // "é" takes bytes 8191 and 8192: cut before it.
      {std::string(8191, 'a') + "é" + "b", std::string(8191, 'a') + ell, true},
      // "€" starts at byte 8192: cut before it, nothing to move back over.
      {std::string(8192, 'a') + "€", std::string(8192, 'a') + ell, true},
      {std::string(8190, 'a') + "€", std::string(8190, 'a') + ell, true},
  };
  for (const Case& c : cases) {
    json::Value v(c.in);
    EXPECT_EQ(CapValue(v), c.cut) << c.in.size();
    EXPECT_EQ(v.AsString(), c.want) << c.in.size();
  }

  json::Value item = Decode(R"({"n":1,"ok":true,"timeline":[{"text":"short"},{"text":null}]})");
  json::Value tree = item;
  // Parsing keeps member order, so index 2 is "timeline". Only the copy gets the long text; item
  // is left short for the last check.
  tree.Members()[2].value.Items()[1].Set("text", std::string(9000, 'x'));
  json::Value one = OneResult(tree);
  EXPECT_TRUE(one.Get("truncated").AsBool());
  // The cut reaches a text nested in an object, an array and another object, and the length
  // includes the three bytes of "…".
  EXPECT_EQ(one.Get("item").Get("timeline").Items()[1].Get("text").AsString().size(), 8192 + ell.size());
  EXPECT_EQ(one.Get("item").Get("n").NumberText(), "1");
  EXPECT_FALSE(OneResult(item).Get("truncated").AsBool());
}

TEST(FrameCapTest, RowsResult) {
  auto rows = [](int n) {
    std::vector<json::Value> out;
    for (int i = 0; i < n; i++) out.push_back(Decode(R"({"id":)" + std::to_string(i) + "}"));
    return out;
  };
  json::Value r = RowsResult(rows(51));
  EXPECT_EQ(r.Get("items").Items().size(), 50u);
  EXPECT_EQ(r.Get("items").Items()[49].Get("id").NumberText(), "49");
  EXPECT_EQ(r.Get("total").NumberText(), "51");
  EXPECT_TRUE(r.Get("truncated").AsBool());

  // Ten items fit, but the stated total of 60 says that more exist, which alone sets truncated.
  r = RowsResult(rows(10), 60);
  EXPECT_EQ(r.Get("items").Items().size(), 10u);
  EXPECT_EQ(r.Get("total").NumberText(), "60");
  EXPECT_TRUE(r.Get("truncated").AsBool());

  EXPECT_EQ(ToJSON(RowsResult(rows(0))), R"({"items":[],"total":0,"truncated":false})");
  // Everything before "total" is skipped, so the 50 items need not be spelled out. Exactly 50 is
  // still a complete answer.
  EXPECT_EQ(ToJSON(RowsResult(rows(50))).substr(ToJSON(RowsResult(rows(50))).find("\"total\"")),
            R"("total":50,"truncated":false})");

  // Two rows are well under the item limit; the long text inside the second one's array is what
  // sets truncated, and total stays 2.
  std::vector<json::Value> long1 = rows(2);
  long1[1].Set("tags", json::Value(json::Array{json::Value(std::string(8193, 't'))}));
  r = RowsResult(long1);
  EXPECT_TRUE(r.Get("truncated").AsBool());
  EXPECT_EQ(r.Get("total").NumberText(), "2");
}

}  // namespace
}  // namespace qv::crmtools
