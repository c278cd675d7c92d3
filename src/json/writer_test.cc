/*
 * Pins the exact text the JSON writer produces by comparing whole output strings for numbers,
 * escapes, typed values, maps, parsed Values and errors. The larger tests are tables that give
 * each row and style a fresh Writer, so the comma state of one case cannot leak into the next.
 * Where no Options are passed the expectation is for the Result style, while Tool and Canonical
 * are asked for by name. Expected strings are compact, so an extra space or a changed member order
 * fails a test.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "apperr/error.h"

namespace qv::json {
namespace {

// With no enclosing Begin call comma_ is still false, so the result is the bare number and nothing
// else.
std::string Go(double d) {
  Writer w;
  w.Double(d);
  return w.Take();
}
std::string Canon(double d) {
  Writer w(Options::Canonical());
  w.Double(d);
  return w.Take();
}

// The rows bracket the points where each style changes to an exponent. The default does so between
// 1e20 and 1e21, and going down between 1e-6 and 1e-7; canonical does so between 1e15 and 1e16,
// and between 0.00001 and 1e-6.
TEST(Writer, FloatForms) {
  struct Case {
    double v;
    const char* go;
    const char* canonical;
  } cases[] = {
      {12.0, "12", "12.0"},
      {100, "100", "100.0"},
      {0.1, "0.1", "0.1"},
      {1234.5, "1234.5", "1234.5"},
      {0.00001, "0.00001", "0.00001"},
      {0.000025, "0.000025", "0.000025"},
      {1e-6, "0.000001", "1e-6"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e20, "100000000000000000000", "1e20"},
      {1e21, "1e+21", "1e21"},
      {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {-2.5, "-2.5", "-2.5"},
      {9007199254740993.0, "9007199254740992", "9007199254740992.0"},  // 2^53 + 1 as a float
      {1234567890123456.7, "1234567890123456.8", "1234567890123456.8"},
      {9223372036854775808.0, "9223372036854776000", "9.223372036854776e18"},
      {5e-324, "5e-324", "5e-324"},
      {-2.5e-300, "-2.5e-300", "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Go(c.v), c.go) << c.go;
    EXPECT_EQ(Canon(c.v), c.canonical) << c.canonical;
  }
  // A float needs its own shortest form: 0.1f widened to double would come out as
  // 0.10000000149011612.
  Writer w;
  w.Float(0.1f);
  EXPECT_EQ(w.str(), "0.1");
}

TEST(Writer, NonFiniteNumbersAreNull) {
  for (Options o : {Options::Result(), Options::Tool(), Options::Canonical()}) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
      Writer w(o);
      // The finite 1 at the end shows that a null still counts as a value and gets its comma.
      w.BeginArray().Double(v).Float(float(v)).Double(1).EndArray();
      EXPECT_TRUE(w.ok());
      EXPECT_EQ(w.str(), o.style == Options::Canonical().style ? "[null,null,1.0]" : "[null,null,1]") << v;
    }
    // Literals read from text: one beyond the double range is no number either.
    auto parsed = Parse(R"([1e400,-1E999,1e300,12,0.5])");
    ASSERT_TRUE(parsed);
    Writer w(o);
    w.Value(*parsed);
    // One expectation serves all three styles, because 1e300, 12 and 0.5 as written in the source
    // are also their canonical forms.
    EXPECT_EQ(w.str(), "[null,null,1e300,12,0.5]");
  }
}

TEST(Writer, StringEscapesByStyle) {
  struct Case {
    const char* name;
    // A std::string rather than a const char*, so that the row built with an explicit length of 4
    // keeps its trailing NUL byte.
    std::string in;
    std::string result, plain, canonical;
  } cases[] = {
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("<a&b>")"},
      {"line separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")",
       "\"\xe2\x80\xa8|\xe2\x80\xa9\""},
      {"short escapes", "\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1b\x7f\0", 4),
       R"("\u0001\u001b)"
       "\x7f"
       R"(\u0000")",
       R"("\u0001\u001b)"
       "\x7f"
       R"(\u0000")",
       R"("\u0001\u001b)"
       "\x7f"
       R"(\u0000")"},
      {"non-ASCII kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")", R"("a\ufffdz")", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    Writer r(Options::Result()), p(Options::Tool()), k(Options::Canonical());
    r.String(c.in);
    p.String(c.in);
    k.String(c.in);
    EXPECT_EQ(r.str(), c.result) << c.name;
    EXPECT_EQ(p.str(), c.plain) << c.name;
    EXPECT_EQ(k.str(), c.canonical) << c.name;
  }
  // Keys pass through the same escaping as string values.
  Writer w;
  w.BeginObject().Key("<k>").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":1})");
}

struct Row {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> email;
  std::vector<int64_t> tags;
  bool pinned = false;
};
// Val finds this overload by argument-dependent lookup, so it has to stay in a namespace
// associated with Row or Writer. An empty email is still written as null, whereas pinned
// disappears when false.
void JsonWrite(Writer& w, const Row& r) {
  w.BeginObject()
      .Member("id", r.id)
      .Member("name", r.name)
      .Member("email", r.email)
      .Member("tags", r.tags)
      .MemberOmitEmpty("pinned", r.pinned)
      .EndObject();
}

TEST(Writer, TypedValuesAndStructure) {
  std::vector<Row> rows = {{1, "Ann", "a@x.io", {3, 4}, true}, {2, "Bo <b>", std::nullopt, {}, false}};
  Writer w;
  w.BeginObject().Member("rows", rows).Key("raw").Raw(R"({"pre":true})").Member("none", nullptr);
  // The Uint value is 2^64 - 1, which would not survive a trip through int64_t.
  w.Key("list").BeginArray().Raw("1").Int(-2).Uint(18446744073709551615ULL).Bool(false).Null().EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"rows":[{"id":1,"name":"Ann","email":"a@x.io","tags":[3,4],"pinned":true},)"
                     R"({"id":2,"name":"Bo \u003cb\u003e","email":null,"tags":[]}],"raw":{"pre":true},"none":null,)"
                     R"("list":[1,-2,18446744073709551615,false,null]})");
}

TEST(Writer, MapKeysInTextOrder) {
  std::map<int64_t, std::string> byId = {{9, "nine"}, {10, "ten"}, {-1, "minus"}};
  // The map iterates as -1, 9, 10, but its keys are sorted again as text: '-' comes before the
  // digits and "10" before "9".
  EXPECT_EQ(Encode(byId), R"({"-1":"minus","10":"ten","9":"nine"})");
  std::unordered_map<std::string, int> u = {{"b", 1}, {"B", 2}, {"a", 3}};
  // Byte order puts 'B' (0x42) ahead of 'a' (0x61), whatever order the hash table yields.
  EXPECT_EQ(Encode(u), R"({"B":2,"a":3,"b":1})");
  std::map<std::string, std::vector<int>> m = {{"x", {}}, {"a", {1}}};
  EXPECT_EQ(Encode(m), R"({"a":[1],"x":[]})");
}

TEST(Writer, OptWritesValueOrNull) {
  struct Case {
    Opt<int64_t> o;
    const char* want;
  } cases[] = {{Opt<int64_t>{}, "null"}, {Opt<int64_t>::Clear(), "null"}, {Opt<int64_t>::Of(5), "5"}};
  // A default Opt and a cleared one both give null, so the output does not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.o), c.want);
  EXPECT_EQ(Encode(Opt<std::string>::Of("x")), R"("x")");
}

TEST(Writer, ValueMembersDeclaredOrSorted) {
  // The number 1.50 keeps its trailing zero in the first two styles and becomes 1.5 only in
  // canonical. Sorting also reaches objects nested inside arrays.
  Value v = *Parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":"<"},"B":1.50})");
  EXPECT_EQ(Encode(v), R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":"\u003c"},"B":1.50})");
  EXPECT_EQ(Encode(v, Options::Tool()), R"({"B":1.50,"a":{"c":"<","z":[{"x":2,"y":1}]},"b":1})");
  EXPECT_EQ(Encode(v, Options::Canonical()), R"({"B":1.5,"a":{"c":"<","z":[{"x":2,"y":1}]},"b":1})");
}

// A literal with a fraction or exponent is treated as a float, so 1e2 becomes 100.0, while 12
// stays an integer. 9223372036854775807 is the largest int64_t and is kept exactly; one more takes
// the float form. The integer literal -0 loses its sign, unlike the double -0.0 in FloatForms.
TEST(Writer, CanonicalNumbersFromValues) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Number("12"), "12"},
      {Value::Number("-0"), "0"},
      {Value::Number("12.0"), "12.0"},
      {Value::Number("1e2"), "100.0"},
      {Value::Number("9223372036854775807"), "9223372036854775807"},
      {Value::Number("9223372036854775808"), "9.223372036854776e18"},
      {Value::Number("0.000001"), "1e-6"},
      {Value::Number("1e400"), "null"},
      {Value(12.0), "12.0"},
      {Value(int64_t(12)), "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v, Options::Canonical()), c.want) << c.want;
}

TEST(Writer, AppendsToACallerString) {
  std::string out = "data: ";
  // The text already in the string is kept and causes no leading comma, since the writer tracks
  // its own state and does not look at the buffer.
  Writer w(out);
  w.BeginArray().String("a").EndArray();
  EXPECT_EQ(out, R"(data: ["a"])");
}

TEST(EncodeError, MembersOnlyWhenSet) {
  apperr::Error plain{"validation", "Name <is> required", std::nullopt, {}};
  EXPECT_EQ(EncodeError(plain), R"({"code":"validation","message":"Name \u003cis\u003e required"})");
  apperr::Error stage{"required_fields", "Fill in the required fields", 4, {"amount", "cf_region"}};
  EXPECT_EQ(EncodeError(stage), R"({"code":"required_fields","message":"Fill in the required fields","stageId":4,)"
                                R"("fields":["amount","cf_region"]})");
  // A stageId of 0 is written because the optional is set; presence decides, not the value. Encode
  // goes through Val to the same error form as EncodeError.
  apperr::Error lost{"lost_reason_required", "Pick a lost reason", 0, {}};
  EXPECT_EQ(Encode(lost), R"({"code":"lost_reason_required","message":"Pick a lost reason","stageId":0})");
}

}  // namespace
}  // namespace qv::json
