/*
 * Exercises the custom field value routines from the bottom up. The codec, normalising, converting
 * and date tests are tables of inputs run without a database, mostly comparing canonical JSON
 * text, so one string column can hold a value, an error or an absence. The database tests share a
 * fixture that saves field definitions, inserts bare records, writes values through FieldsSetValue
 * and reads the raw custom text back. A definition has to be saved before its key can be set, and
 * each fixture helper runs its own transaction.
 */
#include "db/fieldvalues.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "apperr/error.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::db {
namespace {

using json::Value;
using testing::J;
using testing::Why;

// ---- codec ------------------------------------------------------------------------------------

TEST(FieldsCodecTest, FloatsAlwaysShowAFractionOrAnExponent) {
  // The cases pin where the notation switches: 0.00001 is still written as a decimal but 0.000001
  // becomes 1e-6, and 1e15 is written out in full while 1e16 takes an exponent. The whole number
  // 12 gets ".0" so that it reads back as a float and not as an integer.
  struct Case {
    double x;
    std::string_view want;
  } cases[] = {
      {12, "12.0"},
      {100, "100.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000025, "0.000025"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1234.5, "1234.5"},
      {3.14159, "3.14159"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 has no float form of its own
      {1234567890123456.7, "1234567890123456.8"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
      {std::nan(""), "null"},
  };
  // Both entry points must agree, since fieldsJSON reaches floats through a Value. Comparing text
  // also lets NaN sit in the table, although NaN never equals itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fieldsFloat(c.x), c.want);
    EXPECT_EQ(fieldsJSON(Value(c.x)), c.want);
  }
}

// Sorting applies at each depth: "B" comes before "a", and inside it "y" before "z". The literal
// -0 becomes the integer 0 and loses its sign, unlike the float -0.0. é starts with byte 0xC3,
// above 'z' at 0x7A, so comparing keys as signed chars would wrongly put it first.
TEST(FieldsCodecTest, WriterSortsKeysByBytesAndKeepsIntegersAndFloatsApart) {
  EXPECT_EQ(fieldsJSON(Value(int64_t(12))), "12");
  EXPECT_EQ(fieldsJSON(Value(12.0)), "12.0");
  // The lowest 64-bit integer has no positive counterpart, so a writer that negates before
  // printing digits would overflow here.
  EXPECT_EQ(fieldsJSON(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(fieldsJSON(J(R"({"b":1,"a":[true,null,"x",2.50],"B":{"z":1,"y":{}}})")),
            R"({"B":{"y":{},"z":1},"a":[true,null,"x",2.5],"b":1})");
  // Number literals are written canonically whatever their text.
  EXPECT_EQ(fieldsJSON(J("[1e2, -0, 1.0, 9223372036854775808, 1E-7]")), "[100.0,0,1.0,9.223372036854776e18,1e-7]");
  // Keys compare as bytes: upper case before lower case, ASCII before é.
  EXPECT_EQ(fieldsJSON(J(R"({"é":1,"z":2,"Z":3})")), R"({"Z":3,"z":2,"é":1})");
}

// Slashes, angle brackets, ampersands, DEL and the line separators U+2028 and U+2029 pass through
// untouched. Control characters without a short escape take four lower-case hex digits, and the
// invalid UTF-8 byte 0xFF is replaced by U+FFFD, so the output stays valid UTF-8.
TEST(FieldsCodecTest, StringsEscapeOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\tb\xc3\xa9", "\"a\\tb\xc3\xa9\""},
      {std::string_view("\x01", 1), "\"\\u0001\""},
      {"\x1b", "\"\\u001b\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"</a>&\x7f", "\"</a>&\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"x\xffy", "\"x\xef\xbf\xbdy\""},
  };
  // The buffer is new for each case because fieldsWriteString appends and does not clear what is
  // already there.
  for (const auto& c : cases) {
    std::string out;
    fieldsWriteString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(fieldsJSON(Value(c.in)), c.want);
  }
}

// Empty, malformed and truncated text all decode to null, so a caller can't tell them from a
// stored null. Text after the first complete value is ignored.
TEST(FieldsCodecTest, DecodeAndNumberKeepSixtyFourBitIntegers) {
  EXPECT_EQ(fieldsDecode(""), Value());
  EXPECT_EQ(fieldsDecode("not json"), Value());
  EXPECT_EQ(fieldsDecode("{\"a\":"), Value());
  EXPECT_EQ(fieldsJSON(fieldsDecode("[1, 2] and more")), "[1,2]");
  EXPECT_EQ(fieldsJSON(fieldsDecode("12.0")), "12.0");
  EXPECT_TRUE(fieldsDecode("12.0").IsFloat());
  EXPECT_EQ(fieldsDecode("9223372036854775807").Int64(), INT64_MAX);
  // Both literals are rebuilt as the float 100, so the lists compare equal although their texts
  // differ.
  EXPECT_EQ(fieldsDecode("[1e2]"), fieldsDecode("[100.0]"));

  EXPECT_EQ(fieldsNumber("12"), Value(int64_t(12)));
  EXPECT_EQ(fieldsNumber("9223372036854775807"), Value(INT64_MAX));
  EXPECT_EQ(fieldsNumber("-9223372036854775808"), Value(INT64_MIN));
  // One above INT64_MAX no longer fits an integer, so the number falls back to the double 2^63,
  // whose shortest text is 9.223372036854776e18.
  Value big = fieldsNumber("9223372036854775808");
  EXPECT_TRUE(big.IsFloat());
  EXPECT_EQ(fieldsJSON(big), "9.223372036854776e18");
  EXPECT_EQ(fieldsNumber("12.0"), Value(12.0));
  EXPECT_EQ(fieldsNumber("1e2"), Value(100.0));
  EXPECT_EQ(fieldsJSON(fieldsNumber("1e400")), "null");
}

// Two values can only be compared reliably once both are canonical: 1E2 and 100.0 then match, also
// when nested in lists and objects.
TEST(FieldsCodecTest, CanonMakesEqualValuesEqual) {
  EXPECT_EQ(fieldsCanon(Value::Number("1E2")), fieldsCanon(Value(100.0)));
  EXPECT_EQ(fieldsCanon(Value::Number("-0")), Value(int64_t(0)));
  EXPECT_EQ(fieldsCanon(J(R"({"a":[1.50,{"b":2e0}]})")), fieldsCanon(J(R"({"a":[1.5,{"b":2.0}]})")));
  // The number kind is part of equality. The integer 2 and the float 2.0 differ even in canonical
  // form, which is why normalising must settle on one kind per field type.
  EXPECT_NE(fieldsCanon(Value(int64_t(2))), fieldsCanon(Value(2.0)));
}

// Overflow is a successful parse that gives an infinity, and underflow such as 1e-400 gives 0.
// Callers that need a finite number must therefore check the result themselves. A sign is accepted
// before inf but not before nan.
TEST(FieldsCodecTest, ParseF64AcceptsOnlyCompleteLiterals) {
  struct Case {
    std::string_view in;
    std::optional<double> want;  // NaN checked apart
  } cases[] = {
      {"12", 12},          {"-1.5", -1.5},
      {"+2", 2},           {".5", 0.5},
      {"5.", 5},           {"1e3", 1000},
      {"1E-2", 0.01},      {"2e+2", 200},
      {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
      {"Inf", HUGE_VAL},   {"-infinity", -HUGE_VAL},
      {"1e-400", 0},       {"", {}},
      {"1,5", {}},         {"0x10", {}},
      {"1_000", {}},       {" 1", {}},
      {"1 ", {}},          {".", {}},
      {"e5", {}},          {"1e", {}},
      {"1e+", {}},         {"--1", {}},
      {"+nan", {}},        {"infinit", {}},
      {"$5", {}},          {"1.2.3", {}},
      {"0x1p3", {}},       {"12abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = fieldsParseF64(c.in);
    // Presence is asserted first because both optionals are dereferenced below. A failure here
    // ends the test, so later cases do not run.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  // NaN compares unequal even to itself, so it can't go through the equality check of the table.
  auto nan = fieldsParseF64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Converting an out-of-range double to int64_t is undefined behaviour in C++, so the limits are
// tested from both sides: 2^63 is just too large and saturates, its lower neighbour 2^63 - 1024
// converts exactly, and -2^63 is INT64_MIN itself.
TEST(FieldsCodecTest, RoundI64HalvesAwayFromZeroAndSaturates) {
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {HUGE_VAL, INT64_MAX},
      {-HUGE_VAL, INT64_MIN},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fieldsRoundI64(c.in), c.want);
  }
}

// ---- normalising ------------------------------------------------------------------------------

FieldDef Def(FieldType t, std::vector<std::string> options = {}) {
  // An unsaved definition, with neither entity nor ID set, is enough for normalising and
  // converting. The label matters because it appears in the expected messages, as in "Budget is
  // calculated".
  FieldDef d;
  d.Label = "Budget";
  d.Key = "budget";
  d.Kind = t;
  d.Options = std::move(options);
  return d;
}

// Blankness is checked before the type, so an empty text clears even a calculated field while 1 is
// refused. Repeated choices keep their first position: B, A, B becomes B, A. Choices must match
// exactly, without trimming or case folding. Currency rounds halves away from zero, so 12.5 is
// stored as 13 and -12.5 as -13.
TEST(FieldsNormalizeTest, EachTypeKeepsItsStoredForm) {
  const std::vector<std::string> choices = {"A", "B", "Hot"};
  struct Case {
    FieldType type;
    std::string_view in;
    std::string_view want;  // canonical JSON, or the error as "code: message"
  } cases[] = {
      // Blank input clears whatever the type.
      {FieldType::Number, "null", "null"},
      {FieldType::Checkbox, "\"  \"", "null"},
      {FieldType::MultiSelect, "[]", "null"},
      {FieldType::Calculated, "\"\"", "null"},
      {FieldType::Text, "\"  hi there \"", "\"hi there\""},
      {FieldType::LongText, "\"a\\nb\"", "\"a\\nb\""},
      {FieldType::Phone, "\" +1 555 \"", "\"+1 555\""},
      {FieldType::Text, "12", "validation: Budget doesn't accept that value"},
      {FieldType::Url, "\" example.com \"", "\"https://example.com\""},
      {FieldType::Url, "\"see ftp://x\"", "\"see ftp://x\""},
      {FieldType::Email, "\" a@b \"", "\"a@b\""},
      {FieldType::Email, "\"@\"", "\"@\""},
      {FieldType::Email, "\"nobody\"", "validation: Budget needs an email address"},
      {FieldType::Number, "12", "12.0"},
      {FieldType::Number, "1.25", "1.25"},
      {FieldType::Number, "1e400", "validation: Budget doesn't accept that value"},
      {FieldType::Number, "\"12\"", "validation: Budget doesn't accept that value"},
      {FieldType::Currency, "12.5", "13"},
      {FieldType::Currency, "-12.5", "-13"},
      {FieldType::Currency, "1234", "1234"},
      {FieldType::Currency, "1e300", "9223372036854775807"},
      {FieldType::Currency, "\"12.50\"", "validation: Budget doesn't accept that value"},
      {FieldType::Date, "1700000000.6", "1700000001"},
      {FieldType::Date, "\"2024-03-07\"", "validation: Budget doesn't accept that value"},
      {FieldType::Checkbox, "true", "true"},
      {FieldType::Checkbox, "\"true\"", "validation: Budget doesn't accept that value"},
      {FieldType::Checkbox, "1", "validation: Budget doesn't accept that value"},
      {FieldType::SingleSelect, "\"Hot\"", "\"Hot\""},
      {FieldType::SingleSelect, "\" Hot\"", "validation: \u201c Hot\u201d isn't a choice for Budget"},
      {FieldType::SingleSelect, "\"hot\"", "validation: \u201chot\u201d isn't a choice for Budget"},
      {FieldType::SingleSelect, "[\"Hot\"]", "validation: Budget doesn't accept that value"},
      {FieldType::MultiSelect, "[\"B\",\"A\",\"B\"]", "[\"B\",\"A\"]"},
      {FieldType::MultiSelect, "[\"B\",\"C\"]", "validation: \u201cC\u201d isn't a choice for Budget"},
      {FieldType::MultiSelect, "[\"B\",1]", "validation: Budget doesn't accept that value"},
      {FieldType::MultiSelect, "\"A\"", "validation: Budget doesn't accept that value"},
      {FieldType::Calculated, "1", "validation: Budget is calculated"},
      {FieldType::Text, "{\"a\":1}", "validation: Budget doesn't accept that value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(AsStr(c.type)) + " " + std::string(c.in));
    // The same choices go to each type, though only the select types are expected to refuse a
    // value for not being among them.
    auto r = FieldsNormalize(J(c.in), Def(c.type, choices));
    // Why turns an error into "code: message", so one column covers success and refusal, and a
    // mismatch prints the actual error.
    EXPECT_EQ(r ? fieldsJSON(*r) : Why(r.error()), c.want);
  }
  // A number is stored as a float even when given as an integer.
  auto n = FieldsNormalize(Value(int64_t(12)), Def(FieldType::Number));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsFloat());
}

// ---- converting -------------------------------------------------------------------------------

TEST(FieldsConvertTest, FollowsTheRulesThenTheTargetsNormalisation) {
  const std::vector<std::string> choices = {"A", "B"};
  using T = FieldType;
  // Currency is held in hundredths: 1234 reads as 12.34, and the number 12.345 becomes 1234.5
  // hundredths, rounded to 1235. An amount of -5 must give "-0.05", so the sign can't come from
  // the whole part, which is zero. Commas are dropped from number texts wherever they stand, which
  // makes "1,5" fifteen and not one and a half.
  struct Case {
    T from, to;
    std::string_view in;
    std::string_view want;  // canonical JSON, or "none"
  } cases[] = {
      {T::Text, T::Text, "\" x \"", "\"x\""},
      {T::SingleSelect, T::SingleSelect, "\"C\"", "none"},  // same type, re-validated
      {T::Date, T::Text, "1709769600", "\"2024-03-07\""},
      {T::Date, T::Text, "-1", "\"1969-12-31\""},
      {T::Date, T::Text, "1.5", "none"},
      {T::Currency, T::Text, "1234", "\"12.34\""},
      {T::Currency, T::Email, "1234", "none"},  // no @
      {T::Currency, T::LongText, "-5", "\"-0.05\""},
      {T::Number, T::Text, "12.0", "\"12.0\""},
      {T::Checkbox, T::Text, "true", "\"Yes\""},
      {T::Checkbox, T::Url, "false", "\"https://No\""},
      {T::MultiSelect, T::Text, "[\"A\",\"B\"]", "\"A, B\""},
      {T::Currency, T::Number, "1234", "12.34"},
      {T::Number, T::Currency, "12.345", "1235"},
      {T::Number, T::Currency, "1e300", "9223372036854775807"},
      {T::Text, T::Number, "\"1,234.50\"", "1234.5"},
      {T::Text, T::Number, "\"1,5\"", "15.0"},
      {T::Text, T::Number, "\"$12\"", "none"},
      {T::Text, T::Number, "\"1 000\"", "none"},
      {T::Text, T::Number, "\"inf\"", "none"},
      {T::Phone, T::Currency, "\" 1,234.50 \"", "123450"},
      {T::Text, T::Currency, "\"inf\"", "none"},
      {T::Text, T::Currency, "\"€12\"", "none"},
      {T::Text, T::Date, "\"2024/3/7\"", "1709769600"},
      {T::Text, T::Date, "\"7/3/2024\"", "none"},
      {T::Text, T::Checkbox, "\"yes\"", "true"},
      {T::Text, T::Checkbox, "\" Y \"", "true"},
      {T::Text, T::Checkbox, "\"1\"", "true"},
      {T::Text, T::Checkbox, "\"No\"", "false"},
      {T::Text, T::Checkbox, "\"maybe\"", "none"},
      {T::Number, T::Checkbox, "0.0", "false"},
      {T::Number, T::Checkbox, "-2.5", "true"},
      {T::Checkbox, T::Number, "true", "1.0"},
      {T::Checkbox, T::Number, "false", "0.0"},
      {T::Text, T::SingleSelect, "\"A\"", "\"A\""},
      {T::Text, T::SingleSelect, "\"C\"", "none"},
      {T::MultiSelect, T::SingleSelect, "[\"B\"]", "\"B\""},
      {T::MultiSelect, T::SingleSelect, "[\"A\",\"B\"]", "none"},
      {T::Text, T::MultiSelect, "\"A, B\"", "[\"A\",\"B\"]"},
      {T::Text, T::MultiSelect, "\" B,,A , \"", "[\"B\",\"A\"]"},
      {T::Text, T::MultiSelect, "\"A, C\"", "none"},
      {T::SingleSelect, T::MultiSelect, "\"B\"", "[\"B\"]"},
      {T::Date, T::Number, "1709769600", "none"},
      {T::Checkbox, T::Date, "true", "none"},
      {T::Text, T::Calculated, "\"x\"", "none"},
      {T::SingleSelect, T::Number, "\"A\"", "none"},
  };
  // FieldsConvert reports failure only as an absent result, with no reason, so "none" stands for
  // both an unsupported pair of types and a value the target refuses.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(AsStr(c.from)) + " -> " + std::string(AsStr(c.to)) + " " + std::string(c.in));
    auto r = FieldsConvert(J(c.in), Def(c.from, choices), Def(c.to, choices));
    EXPECT_EQ(r ? fieldsJSON(*r) : "none", c.want);
  }
}

// An empty list gives empty text, but null gives the word "null", so callers wanting blank output
// for absent values must test for null first. The number kind stays visible: 12.0 against 12.
TEST(FieldsConvertTest, AsTextOfEachForm) {
  EXPECT_EQ(fieldsAsText(Value("x y")), "x y");
  EXPECT_EQ(fieldsAsText(Value(true)), "Yes");
  EXPECT_EQ(fieldsAsText(Value(false)), "No");
  EXPECT_EQ(fieldsAsText(J(R"(["A","C"])")), "A, C");
  EXPECT_EQ(fieldsAsText(J("[]")), "");
  EXPECT_EQ(fieldsAsText(Value(12.0)), "12.0");
  EXPECT_EQ(fieldsAsText(Value(int64_t(12))), "12");
  EXPECT_EQ(fieldsAsText(Value()), "null");
  EXPECT_EQ(fieldsAsText(J(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

// ---- dates ------------------------------------------------------------------------------------

TEST(FieldsDatesTest, ParseDateReadsYearMonthDayOnly) {
  // The day is checked only against 1 to 31. February 2024 has 29 days, so day 31 lands two days
  // later, on 2 March. The last rows probe overflow: year 9223372036854775807 fits 64 bits but its
  // seconds do not, and the next year up does not fit at all.
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1970-01-01", 0},
      {"2024-03-07", 1709769600},
      {" 2024/3/7 ", 1709769600},
      {"2024- 03 -07", 1709769600},
      {"+2024-03-07", 1709769600},
      {"2024-02-31", 1709337600},  // runs on to 2 March
      {"2024-02-29", 1709164800},
      {"1969-12-31", -86400},
      {"0000-03-01", -62162035200},
      {"24-03-07", -61404134400},  // a two-digit year is the year 24
      {"2024-13-01", {}},
      {"2024-02-00", {}},
      {"2024-02-32", {}},
      {"2024-02", {}},
      {"2024-02-03-04", {}},
      {"7/3/2024", {}},
      {"2024-0x3-01", {}},
      {"2024-03-", {}},
      {"", {}},
      {"-5-01-01", {}},
      {"99999999999-01-01", 3155695137801244800},
      {"9999999999999-01-01", {}},  // beyond the 64-bit seconds
      {"9223372036854775807-12-31", {}},
      {"9223372036854775808-01-01", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FieldsParseDate(c.in), c.want);
  }
}

// Division must round down, not towards zero: second -1 belongs to 31 December 1969, whereas
// truncation would place it on 1 January 1970.
TEST(FieldsDatesTest, CivilFloorsNegativeSecondsAndRoundTrips) {
  EXPECT_EQ(FieldsCivil(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(FieldsCivil(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(FieldsCivil(86399), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(FieldsCivil(-86400), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(FieldsCivil(-86401), (CivilDate{1969, 12, 30}));
  EXPECT_EQ(FieldsCivil(1709164800), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(fieldsChronoLikeDate(1709769600 + 3600), "2024-03-07");
  EXPECT_EQ(fieldsChronoLikeDate(-62162035200), "0000-03-01");
  // Year 0 is a leap year in the Gregorian rules extended backwards, so the day before 1 March is
  // 29 February.
  EXPECT_EQ(fieldsChronoLikeDate(-62162035201), "0000-02-29");
  // Going back 366 days crosses that leap day and reaches 1 March of year -1. The minus sign
  // counts towards the four-character width, hence "-001".
  EXPECT_EQ(fieldsChronoLikeDate(-62162035200 - 366 * 86400), "-001-03-01");
  // The ends of the range convert without overflow.
  EXPECT_EQ(FieldsCivil(INT64_MAX).Year, 292277026596);
  EXPECT_EQ(FieldsCivil(INT64_MIN).Year, -292277022657);
  // INT64_MIN taken as days lies far beyond what seconds can express, so only the month and day
  // ranges are checked here.
  CivilDate far = fieldsCivilFromDays(INT64_MIN);
  EXPECT_TRUE(far.Month >= 1 && far.Month <= 12 && far.Day >= 1 && far.Day <= 31);
  // The step of 997 days spreads the samples over different months and days, from about year 53 to
  // year 4160. The years stay positive because FieldsParseDate refuses a leading minus.
  for (int64_t days = -700000; days <= 800000; days += 997) {
    CivilDate c = fieldsCivilFromDays(days);
    ASSERT_EQ(FieldsParseDate(fmt::format("{}-{}-{}", c.Year, c.Month, c.Day)), days * 86400) << days;
  }
}

// ---- values in the database --------------------------------------------------------------------

class FieldValuesTest : public testing::DbTest {
 protected:
  // Saves a definition in its own transaction and returns the stored one, which carries the ID.
  // The key comes from the label: "Tags list" is later addressed as tags_list. A failed save is
  // recorded and gives an empty definition, so the test carries on.
  FieldDef Field(FieldsEntity e, std::string label, FieldType t, std::vector<std::string> options = {},
                 bool required = false) {
    FieldDef d;
    d.Entity = e;
    d.Label = std::move(label);
    d.Kind = t;
    d.Options = std::move(options);
    d.Required = required;
    // The expression names no other field, so a calculated field can be saved on its own.
    if (t == FieldType::Calculated) d.Expression = "1 + 1";
    auto r = TxV(*db_, [&](Q& q) { return FieldsSave(q, d); });
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : FieldDef{};
  }
  int64_t Contact() { return Insert("INSERT INTO contacts (name) VALUES ('Ann')"); }
  // Needs at least one row in stages, because min(id) over an empty table is NULL.
  int64_t Deal() {
    return Insert("INSERT INTO deals (stage_id, title, position) VALUES ((SELECT min(id) FROM stages), 'D', 1)");
  }
  // Returns the stored text unparsed, so tests see member order and number form exactly as
  // written. A failed read returns its error text, which then shows up in the comparison.
  std::string Custom(std::string_view table, int64_t id) {
    // The table name is joined into the text because SQL parameters can stand for values but not
    // for identifiers.
    std::string sql = "SELECT custom FROM " + std::string(table) + " WHERE id = ?1";
    auto r = ReadV(*db_, [&](Q& q) { return QueryOne<std::string>(q, sql, id); });
    return r ? *r : Why(r.error());
  }
  // Folds the outcome into one string: the canonical JSON of the stored value, "null" after a
  // clear, or "code: message" on refusal.
  std::string Set(FieldsEntity e, int64_t id, std::string_view key, std::string_view value) {
    auto r = TxV(*db_, [&](Q& q) { return FieldsSetValue(q, e, id, key, J(value)); });
    return r ? fieldsJSON(*r) : Why(r.error());
  }
};

TEST_F(FieldValuesTest, SetValueWritesTheCanonicalMemberAndTouchesTheRecord) {
  Field(FieldsEntity::Contact, "Nickname", FieldType::Text);
  Field(FieldsEntity::Contact, "Budget", FieldType::Number);
  Field(FieldsEntity::Contact, "Price", FieldType::Currency);
  Field(FieldsEntity::Contact, "Tags list", FieldType::MultiSelect, {"A", "B"});
  int64_t c = Contact();
  // A known old timestamp lets the later check detect the touch without depending on how fast the
  // clock moves.
  Insert("UPDATE contacts SET updated_at = 5");

  EXPECT_EQ(Set(FieldsEntity::Contact, c, "nickname", "\"  Annie \""), "\"Annie\"");
  EXPECT_EQ(Set(FieldsEntity::Contact, c, "budget", "12"), "12.0");
  EXPECT_EQ(Set(FieldsEntity::Contact, c, "price", "12.5"), "13");
  EXPECT_EQ(Set(FieldsEntity::Contact, c, "tags_list", R"(["B","A","B"])"), R"(["B","A"])");
  // Members stand in the order they were first set, not sorted. Key sorting belongs to the
  // canonical writer and applies inside a value, not to the record's own custom object.
  EXPECT_EQ(Custom("contacts", c), R"({"nickname":"Annie","budget":12.0,"price":13,"tags_list":["B","A"]})");
  auto touched =
      ReadV(*db_, [&](Q& q) { return QueryOne<int64_t>(q, "SELECT updated_at FROM contacts WHERE id = ?1", c); });
  ASSERT_TRUE(touched);
  EXPECT_GT(*touched, 5);

  // Blank text and an empty list clear the member.
  EXPECT_EQ(Set(FieldsEntity::Contact, c, "nickname", "\"   \""), "null");
  EXPECT_EQ(Set(FieldsEntity::Contact, c, "tags_list", "[]"), "null");
  // A clear removes the member and does not leave a null behind; fieldsValuesOf relies on that, as
  // it fails on a null member.
  EXPECT_EQ(Custom("contacts", c), R"({"budget":12.0,"price":13})");

  // The custom text reaches the contact's full-text row.
  auto hits = ReadV(*db_, [&](Q& q) {
    // The contact is named Ann, which is a different token from annie, so a hit can come only from
    // the custom text.
    return QueryOne<int64_t>(q, "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH 'annie'");
  });
  // A failed query yields -1, which can't be mistaken for an empty result.
  EXPECT_EQ(hits.value_or(-1), 0);
  Set(FieldsEntity::Contact, c, "nickname", "\"Annie\"");
  hits = ReadV(*db_, [&](Q& q) {
    return QueryOne<int64_t>(q, "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH 'annie'");
  });
  EXPECT_EQ(hits.value_or(-1), 1);
}

TEST_F(FieldValuesTest, SetValueRefusals) {
  Field(FieldsEntity::Deal, "Region", FieldType::Text, {}, true);
  Field(FieldsEntity::Deal, "Score", FieldType::Calculated);
  FieldDef old = Field(FieldsEntity::Deal, "Old", FieldType::Text);
  // Archiving hides the key from writes, so setting "old" below answers as if the field did not
  // exist.
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FieldsArchive(q, *old.ID); }));
  int64_t d = Deal();

  EXPECT_EQ(Set(FieldsEntity::Deal, d + 100, "region", "\"North\""), "not_found: deal not found");
  // Keys are looked up per entity: region is defined for deals only, so it is unknown on a
  // company.
  EXPECT_EQ(Set(FieldsEntity::Company, 1, "region", "\"North\""), "not_found: field not found");
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "nope", "\"x\""), "not_found: field not found");
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "old", "\"x\""), "not_found: field not found");
  // Clearing a required field is refused, also when the member is already absent.
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "region", "null"), "validation: Region is required");
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "region", "\"North\""), "\"North\"");
  // Blank text is normalised to null before the required check, so spaces can't be used to empty a
  // required field.
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "region", "\" \""), "validation: Region is required");
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "score", "3"), "validation: Score is calculated");
  // Clearing a calculated field is accepted and does nothing, since it has no stored member. Only
  // a real value is refused.
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "score", "\"\""), "null");
  EXPECT_EQ(Custom("deals", d), R"({"region":"North"})");

  // A soft-deleted record still receives values.
  Insert("UPDATE deals SET deleted_at = 1");
  EXPECT_EQ(Set(FieldsEntity::Deal, d, "region", "\"South\""), "\"South\"");
}

TEST_F(FieldValuesTest, SetValuesGoesInKeyOrderAndStopsAtTheFirstRefusal) {
  Field(FieldsEntity::Company, "A", FieldType::Number);
  Field(FieldsEntity::Company, "B", FieldType::Text);
  int64_t co = Insert("INSERT INTO companies (name) VALUES ('Acme')");
  auto run = [&](std::string_view obj) {
    return db_->Tx([&](Q& q) { return FieldsSetValues(q, FieldsEntity::Company, co, J(obj)); });
  };
  int64_t contact = Contact();
  // A stale score shows whether the contact was rescored.
  auto score = [&] {
    return *ReadV(*db_,
                  [&](Q& q) { return QueryOne<int64_t>(q, "SELECT score FROM contacts WHERE id = ?1", contact); });
  };
  ASSERT_TRUE(db_->Tx([&](Q& q) -> Status {
    QV_TRY(q.Exec("UPDATE contacts SET score = 99 WHERE id = ?1", contact));
    return {};
  }));

  ASSERT_TRUE(run(R"({"b":"x","a":1})"));
  // The object listed b first, yet a was stored first. Since members keep the order in which they
  // were set, this shows that the writes follow key order.
  EXPECT_EQ(Custom("companies", co), R"({"a":1.0,"b":"x"})");
  EXPECT_EQ(score(), 99);  // only contacts are rescored

  auto st = db_->Tx([&](Q& q) { return FieldsSetValues(q, FieldsEntity::Company, co, J(R"({"b":"y","a":"bad"})")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(Why(st.error()), "validation: A doesn't accept that value");
  // b comes after a, so inside the same transaction it was never attempted.
  st = db_->Tx([&](Q& q) -> Status {
    // The failure is swallowed and the record read before the transaction ends. After a rollback,
    // an untouched b would look the same as one that had been written and undone.
    auto r = FieldsSetValues(q, FieldsEntity::Company, co, J(R"({"b":"y","a":"bad"})"));
    EXPECT_FALSE(r);
    EXPECT_EQ(QV_TRY(QueryOne<std::string>(q, "SELECT custom FROM companies WHERE id = ?1", co)),
              R"({"a":1.0,"b":"x"})");
    return {};
  });
  ASSERT_TRUE(st);
  // A typed empty map selects the map overload; the null Value on the next call selects the JSON
  // one.
  std::map<std::string, Value> empty;
  EXPECT_TRUE(db_->Tx([&](Q& q) { return FieldsSetValues(q, FieldsEntity::Company, co, empty); }));
  EXPECT_TRUE(db_->Tx([&](Q& q) { return FieldsSetValues(q, FieldsEntity::Company, co, Value()); }));

  Field(FieldsEntity::Contact, "Vip", FieldType::Checkbox);
  EXPECT_TRUE(db_->Tx([&](Q& q) { return FieldsSetValues(q, FieldsEntity::Contact, contact, J(R"({"vip":true})")); }));
  // Only a change from the planted 99 is checked, so the test does not depend on how the score is
  // computed.
  EXPECT_NE(score(), 99);
}

// The rows are inserted with plain SQL to bypass normalising, so a text field holds forms it would
// normally refuse. Row d is soft-deleted but still read, and row g lacks the member and is left
// out.
TEST_F(FieldValuesTest, ValuesOfReadsEveryRecordHoldingTheMember) {
  FieldDef f = Field(FieldsEntity::Contact, "Mixed", FieldType::Text);
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('a', '{"mixed":7}'))");
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('b', '{"mixed":2.5}'))");
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('c', '{"mixed":true}'))");
  Insert(R"(INSERT INTO contacts (name, custom, deleted_at) VALUES ('d', '{"mixed":["x",1]}', 1))");
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('e', '{"mixed":"t\"x"}'))");
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('f', '{"mixed":{"b":1,"a":9223372036854775807}}'))");
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('g', '{"other":1}'))");
  auto r = ReadV(*db_, [&](Q& q) { return fieldsValuesOf(q, f); });
  ASSERT_TRUE(r) << Why(r.error());
  std::string got;
  for (const auto& v : *r) got += fieldsJSON(v.v) + " ";
  // Insertion order shows that results follow the table. Integers and floats stay apart, INT64_MAX
  // survives exactly, and nested object keys come out sorted.
  EXPECT_EQ(got, R"(7 2.5 true ["x",1] "t\"x" {"a":9223372036854775807,"b":1} )");

  // A JSON null member is not a stored value form.
  Insert(R"(INSERT INTO contacts (name, custom) VALUES ('h', '{"mixed":null}'))");
  r = ReadV(*db_, [&](Q& q) { return fieldsValuesOf(q, f); });
  // One null member makes the whole read fail and is not skipped, so good rows in the same table
  // are not returned either.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid column type Null at index 1");
}

}  // namespace
}  // namespace qv::db
