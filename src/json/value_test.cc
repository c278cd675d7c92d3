/*
 * Pins down the parser's error texts, string repair, number handling and repeated keys, then the
 * lookup and building methods of Value. Most tests run a table of inputs through Parse and compare
 * either the error text or the re-encoded tree. Encode serves as the compact way to check a whole
 * tree at once, so these tests also depend on the writer keeping literals and member order.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.h"

namespace qv::json {
namespace {

std::string ParseErr(std::string_view text) {
  Result<Value> v = Parse(text);
  // No parser message equals "<ok>", so an input accepted by mistake shows up as a mismatch
  // instead of passing.
  return v ? std::string("<ok>") : v.error().Text();
}

// Input that ends inside an array, object or plain string text gives "unexpected end", but one
// that ends inside a number, a literal or an escape is reported as if a space followed: "tru"
// complains about ' '. Offending bytes are shown one at a time, so the two-byte "\xc3\xa9" is
// reported by its first byte, printed as the character U+00C3.
TEST(Parse, SyntaxErrorTexts) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseErr(c.text), c.want) << "input: " << c.text;
}

TEST(Parse, DepthIsBounded) {
  // Exactly kMaxDepth open brackets must pass and one more must fail, which fixes the limit as
  // inclusive.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(ParseErr(deep), "invalid character '[' exceeded max depth");
  // Hostile input far beyond the limit fails without touching the call stack.
  std::string hostile;
  // Builds a million bytes of nested objects that are never closed. The expected depth error, not
  // an end-of-input error, shows that parsing stops at the limit before reaching the end.
  for (int i = 0; i < 200000; ++i) hostile += "{\"a\":";
  EXPECT_EQ(ParseErr(hostile), "invalid character '{' exceeded max depth");
}

TEST(Parse, StringsDecodeEscapesAndRepairUTF8) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("caf\u00e9")", "caf\xc3\xa9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\udc00")", "\xef\xbf\xbd"},
      {"high then non-low escape", R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"raw multibyte kept", "\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"stray byte", "\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"truncated sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"DEL and U+2028 pass", "\"\x7f\xe2\x80\xa8\"", "\x7f\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.text);
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->AsString(), c.want) << c.name;
  }
}

// The two integer readings are independent. "-0" is 0 as signed but absent as unsigned,
// 9223372036854775808 is one past INT64_MAX and fits only unsigned, and a 21-digit literal fits
// neither yet is still not a float. "1.0" and "1e2" have whole values but no integer reading,
// since the spelling decides.
TEST(Parse, NumbersKeepTheirLiteral) {
  struct Case {
    const char* text;
    bool isFloat;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  } cases[] = {
      {"0", false, 0, 0},
      {"-0", false, 0, std::nullopt},
      {"42", false, 42, 42},
      {"-7", false, -7, std::nullopt},
      {"9223372036854775807", false, INT64_MAX, uint64_t(INT64_MAX)},
      {"-9223372036854775808", false, INT64_MIN, std::nullopt},
      {"9223372036854775808", false, std::nullopt, uint64_t(1) << 63},
      {"12345678901234567890", false, std::nullopt, 12345678901234567890ULL},
      {"123456789012345678901", false, std::nullopt, std::nullopt},
      {"1.0", true, std::nullopt, std::nullopt},
      {"1e2", true, std::nullopt, std::nullopt},
      {"2.5E-3", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The added spaces check that the stored literal excludes surrounding white space.
    Result<Value> v = Parse(std::string(" ") + c.text + " ");
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->NumberText(), c.text);
    EXPECT_EQ(v->IsFloat(), c.isFloat) << c.text;
    EXPECT_EQ(v->Int64(), c.i64) << c.text;
    EXPECT_EQ(v->Uint64(), c.u64) << c.text;
  }
  EXPECT_EQ(Parse("2.5E-3")->Double(), 0.0025);
  // Out-of-range exponents still parse: too large reads as infinity and too small as zero.
  EXPECT_TRUE(std::isinf(Parse("-1e400")->Double()));
  EXPECT_EQ(Parse("1e-400")->Double(), 0.0);
}

TEST(Parse, RoundTripKeepsLiteralsAndOrder) {
  // The spellings are ones that a conversion through double would change, such as 1.0, -0, 1E5 and
  // a 20-digit id.
  const char* texts[] = {
      R"({"id":12345678901234567890,"x":1.0,"y":-0,"z":1E5,"b":[true,false,null],"s":"café"})",
      R"([{"z":1,"a":{"k":[]}},{},[],"",0.000001,-1.5e-300])",
  };
  for (const char* t : texts) {
    Result<Value> v = Parse(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_EQ(Encode(*v), t);
  }
  // White space between tokens is dropped while the literals stay as written.
  Result<Value> v = Parse(" {\"id\" : 12345678901234567890 , \"x\" : 1.0} ");
  EXPECT_EQ(Encode(*v), R"({"id":12345678901234567890,"x":1.0})");
}

TEST(Parse, RepeatedMembersKeepTheLaterValueInTheEarlierPlace) {
  // Both "a" and "b" repeat with "c" in between, so the expected text shows that a later value
  // moves into the first slot and that "c" closes up behind them.
  Result<Value> v = Parse(R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), R"({"a":{"x":3},"b":5,"c":4})");

  // Large objects take the sorting path.
  std::string big = "{";
  // Keys k0 to k39 are followed by repeats of k7 and k39: 42 written members must shrink to 40.
  // The repeats hit one key in the middle and the last distinct one.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"late\",\"k39\":null}";
  v = Parse(big);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 40u);
  EXPECT_EQ(v->Members()[7].key, "k7");
  EXPECT_EQ(v->Members()[7].value.AsString(), "late");
  EXPECT_TRUE(v->Members()[39].value.IsNull());
  // The neighbour of a replaced member must be unaffected.
  EXPECT_EQ(v->Members()[8].value.Int64(), 8);

  // Kept as written on request, nested objects too.
  v = ParseKeepingRepeats(R"({"a":1,"b":{"y":1,"y":2},"a":{"x":3}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->Members()[2].key, "a");
  // The inner object keeps both "y" members, so the setting reaches nested levels.
  EXPECT_EQ(v->Members()[1].value.size(), 2u);
  // Keeping repeats does not relax the check for text after the value.
  EXPECT_FALSE(ParseKeepingRepeats(R"({"a":1} x)"));
}

TEST(Value, FindIsExactThenCaseInsensitive) {
  Value v = *Parse(R"({"ID":1,"id":2,"Name":"x","NAME":"y"})");
  // "ID" comes earlier and matches when case is ignored, yet the exact "id" must win.
  EXPECT_EQ(v.Find("id")->Int64(), 2);
  EXPECT_EQ(v.Find("ID")->Int64(), 1);
  EXPECT_EQ(v.Find("Id")->Int64(), 2);  // several fold-equal keys: the last
  EXPECT_EQ(v.Find("name")->AsString(), "y");
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_TRUE(v.Get("missing").IsNull());
  // Lookup on a number answers null and does not fail.
  EXPECT_EQ(Value(5).Find("id"), nullptr);
}

TEST(Value, BuildingAndEquality) {
  Value v;
  v.Set("b", 1);
  // Set returns the stored list, so Push changes the tree itself and not a temporary.
  v.Set("list", Value::MakeArray()).Push("x");
  v.Set("a", Value(2.5));
  // Replaces the value in place, which is why "b" stays first in the expected text.
  v.Set("b", true);
  v.Set("n", Value::Number("12345678901234567890"));
  // "1." is not a JSON number, so Number yields null; NaN in the next line ends up as null too.
  v.Set("bad", Value::Number("1."));
  v.Set("nan", Value(std::nan("")));
  EXPECT_EQ(Encode(v), R"({"b":true,"list":["x"],"a":2.5,"n":12345678901234567890,"bad":null,"nan":null})");
  EXPECT_EQ(*Parse(R"({"a":[1,"x"]})"), *Parse(R"( { "a" : [ 1 , "x" ] } )"));
  // Equality is by spelling, not by numeric value.
  EXPECT_NE(*Parse("1"), *Parse("1.0"));
  EXPECT_TRUE(Value(12.0).IsFloat());
  // The text has no fraction; only the float flag tells this value from the integer 12.
  EXPECT_EQ(Value(12.0).NumberText(), "12");
  EXPECT_FALSE(Value(12).IsFloat());
}

// Offsets count from the start of the input, including skipped white space: two spaces plus the
// seven bytes of {"a":1} give 9. "123abc" stops at 3, although Parse would refuse it.
TEST(ParsePrefix, IgnoresWhatFollowsTheFirstValue) {
  struct Case {
    const char* text;
    const char* want;
    size_t end;
  } cases[] = {
      {"123abc", "123", 3},
      {"  {\"a\":1}x", R"({"a":1})", 9},
      {"true false", "true", 4},
      {"[1,2] trailing", "[1,2]", 5},
  };
  for (const auto& c : cases) {
    size_t end = 0;
    Result<Value> v = ParsePrefix(c.text, &end);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(Encode(*v), c.want);
    EXPECT_EQ(end, c.end) << c.text;
  }
  EXPECT_EQ(ParsePrefix("").error().Text(), "unexpected end of JSON input");
  // The first value itself must still be complete.
  EXPECT_EQ(ParsePrefix("[1,").error().Text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace qv::json
