/*
 * Checks repeat rules from their JSON text to the due times they produce. Rules are mostly written
 * as JSON and read through MustRead, so the decoder takes part in the validation and calendar
 * tests too. Expected times come from the C library through L, while the code under test converts
 * through SQLite, so the two check each other. That works only while both use the same zone, which
 * the RecurrenceTest fixture sets before its first test. Most checks are tables whose failure
 * messages name the case.
 */
#include "db/recurrence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apperr/error.h"
#include "db/testing.h"
#include "json/value.h"

namespace qv::db {
namespace {

// Local wall-clock time to Unix seconds through the C library, independent of SQLite.
int64_t L(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  // mktime brings fields outside their range back into it, which the step-bound cases rely on: day
  // 1 + 6000 of January 2000 is a date in 2016.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets the library decide whether summer time applies on that date. A fixed 0
  // or 1 would shift the results by an hour for part of the year.
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}

// Used only in failure messages, where a zone name and weekday say more than a count of seconds.
std::string Show(int64_t t) {
  time_t tt = time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z (%a)", &tm);
  return buf;
}

Repeat MustRead(std::string_view json) {
  auto r = RepeatFromJson(json);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().Text());
  // A failed read is recorded by the EXPECT above but does not stop the test; the default rule
  // stands in, so later checks of the same case may fail as well.
  return r ? *r : Repeat{};
}

// ---- JSON form and validation ------------------------------------------------------------

TEST(RepeatJsonTest, ReadFillsDefaultsAndWritesEveryKey) {
  // Only `freq` is required. What the JSON leaves out keeps the initial value of the struct's
  // member.
  Repeat daily = MustRead(R"({"freq":"daily"})");
  EXPECT_EQ(daily.Freq, Freq::Daily);
  EXPECT_EQ(daily.Interval, 1u);
  EXPECT_TRUE(daily.Weekdays.empty());
  EXPECT_FALSE(daily.Monthly);
  EXPECT_FALSE(daily.Count);

  // Keys of the other monthly kind are ignored and read as zero.
  Repeat m = MustRead(R"({"freq":"monthly","monthly":{"by":"day","day":15,"n":3,"weekday":2}})");
  ASSERT_TRUE(m.Monthly);
  // Compares all four fields at once, so n 3 and weekday 2 from the input must have been dropped
  // and not just left unused.
  EXPECT_EQ(*m.Monthly, (Monthly{"day", 15, 0, 0}));

  // Output always has the same key order and all five keys, whatever the input left out or
  // reordered. The rows also cover ignored unknown keys, null for the optional members, an escaped
  // letter inside a name, the largest u32, and a count of 0, which must stay distinct from null.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"freq":"daily"})", R"({"freq":"daily","interval":1,"weekdays":[],"monthly":null,"count":null})"},
      {R"({"freq":"weekly","interval":2,"weekdays":[1,4],"monthly":null,"count":null})",
       R"({"freq":"weekly","interval":2,"weekdays":[1,4],"monthly":null,"count":null})"},
      {R"({"freq":"monthly","monthly":{"by":"day","day":15,"n":3,"weekday":2}})",
       R"({"freq":"monthly","interval":1,"weekdays":[],"monthly":{"by":"day","day":15},"count":null})"},
      {R"( { "count" : 3 , "monthly" : { "weekday" : 5 , "n" : -1 , "by" : "nth" , "day" : 9 } ,
             "freq" : "monthly" , "extra" : { "x" : [ 1 , "y" , null , true ] } } )",
       R"({"freq":"monthly","interval":1,"weekdays":[],"monthly":{"by":"nth","n":-1,"weekday":5},"count":3})"},
      {R"({"weekdays":null,"monthly":null,"count":null,"freq":"after_done","interval":3})",
       R"({"freq":"after_done","interval":3,"weekdays":[],"monthly":null,"count":null})"},
      {R"({"freq":"y\u0065arly","count":0,"interval":4294967295})",
       R"({"freq":"yearly","interval":4294967295,"weekdays":[],"monthly":null,"count":0})"},
  };
  for (const auto& c : cases) {
    // Parsed before writing, so the expected text is compared with what the decoder understood and
    // not with the input's spelling.
    Repeat r = MustRead(c.in);
    auto out = RepeatToJson(r);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
    EXPECT_EQ(MustRead(*out), r) << c.out;  // writing then reading gives the same rule
  }
}

TEST(RepeatJsonTest, ReadErrorsAreTheDecodersPlainTexts) {
  // The outer object already takes one level, so kMaxDepth nested arrays go one past the limit.
  // The value sits under a key the decoder would ignore, which shows that the parser refuses it
  // before decoding starts.
  std::string deep =
      R"({"freq":"daily","x":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}";
  // The input is a std::string because the last row is built at run time. Texts are compared in
  // full, so a change of wording in the decoder or the parser shows up here.
  struct {
    std::string in;
    const char* msg;
  } cases[] = {
      {R"({"interval":2})", "missing field `freq`"},
      {R"({})", "missing field `freq`"},
      {R"({"freq":"hourly"})",
       "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, `yearly`, `after_done`"},
      {R"({"freq":"Daily"})",
       "unknown variant `Daily`, expected one of `daily`, `weekly`, `monthly`, `yearly`, `after_done`"},
      {R"({"freq":3})", "invalid type: integer `3`, expected a string"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":2}})", "missing field `weekday`"},
      {R"({"freq":"monthly","monthly":{"by":"nth","weekday":2}})", "missing field `n`"},
      {R"({"freq":"monthly","monthly":{"by":"day","n":2}})", "missing field `day`"},
      {R"({"freq":"monthly","monthly":{"day":3}})", "missing field `by`"},
      {R"({"freq":"monthly","monthly":{"by":"week"}})", "unknown variant `week`, expected `day` or `nth`"},
      {R"({"freq":"monthly","monthly":{"by":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"freq":"monthly","monthly":15})", "invalid type: integer `15`, expected struct Monthly"},
      // Numbers that do not fit their field.
      {R"({"freq":"daily","interval":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"freq":"daily","interval":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"freq":"daily","interval":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"freq":"daily","interval":1e2})", "invalid type: floating point `1e2`, expected u32"},
      {R"({"freq":"daily","interval":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"freq":"daily","interval":99999999999999999999})",
       "invalid type: floating point `99999999999999999999`, expected u32"},
      {R"({"freq":"daily","interval":null})", "invalid type: null, expected u32"},
      {R"({"freq":"daily","interval":"2"})", R"(invalid type: string "2", expected u32)"},
      {R"({"freq":"daily","count":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"freq":"daily","count":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"freq":"weekly","weekdays":[1,-2]})", "invalid value: integer `-2`, expected u32"},
      {R"({"freq":"weekly","weekdays":3})", "invalid type: integer `3`, expected a sequence"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":2147483648,"weekday":1}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":-2147483649,"weekday":1}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":1,"weekday":-1}})", "invalid value: integer `-1`, expected u32"},
      // Members are read in the order written.
      {R"({"interval":0.5,"freq":"nope"})", "invalid type: floating point `0.5`, expected u32"},
      {R"({"freq":"daily","freq":"weekly"})", "duplicate field `freq`"},
      // Not a rule at all.
      {"[1]", "invalid type: sequence, expected struct Repeat"},
      {"null", "invalid type: null, expected struct Repeat"},
      {R"("daily")", R"(invalid type: string "daily", expected struct Repeat)"},
      // Syntax errors are the JSON reader's.
      {"", "unexpected end of JSON input"},
      {R"({"freq":"daily"} x)", "invalid character 'x' after top-level value"},
      {R"({"freq":"daily")", "unexpected end of JSON input"},
      {R"({"freq":"dai)", "unexpected end of JSON input"},
      {R"({freq:"daily"})", "invalid character 'f' looking for beginning of object key string"},
      {R"({"freq" "daily"})", "invalid character '\"' after object key"},
      {R"({"freq":"daily" "interval":1})", "invalid character '\"' after object key:value pair"},
      {R"({"freq":"weekly","weekdays":[1 2]})", "invalid character '2' after array element"},
      {R"({"freq":"daily","interval":01})", "invalid character '1' after object key:value pair"},
      {R"({"freq":"daily","interval":-})", "invalid character '}' in numeric literal"},
      {R"({"freq":"daily","count":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"freq":"da\qily"})", "invalid character 'q' in string escape code"},
      // A lone surrogate reads as U+FFFD.
      {R"({"freq":"\ud800"})",
       "unknown variant `\uFFFD`, expected one of `daily`, `weekly`, `monthly`, `yearly`, `after_done`"},
      {"{\"freq\":\"da\nily\"}", "invalid character '\\n' in string literal"},
      {deep, "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = RepeatFromJson(c.in);
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.msg) << c.in;
    // As finds no application error inside, so callers cannot mistake a decoding failure for a
    // validation error with a code.
    EXPECT_EQ(apperr::As(r.error()), nullptr) << "a decoder error is a plain error: " << c.in;
  }
}

TEST(RepeatJsonTest, WritingRefusesAnUnknownMonthlyKind) {
  Repeat r;
  r.Freq = Freq::Monthly;
  // Built by hand because the decoder would refuse this kind. The quote inside the name shows that
  // the message escapes it.
  r.Monthly = Monthly{"week\"ly", 0, 0, 0};
  auto out = RepeatToJson(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), R"(unknown monthly rule "week\"ly")");
  EXPECT_EQ(apperr::As(out.error()), nullptr);
}

// Validate returns at the first failing check, in the order interval, weekdays, monthly fields.
// The last two rows break two rules each to pin that order: interval 0 wins over weekday 7, and
// weekday 8 wins over day 0.
TEST(RepeatValidateTest, FirstFailingCheckWins) {
  struct {
    const char* rule;
    const char* msg;  // nullptr: valid
  } cases[] = {
      {R"({"freq":"daily","interval":1000})", nullptr},
      {R"({"freq":"daily","interval":1001})", "Repeat every 1 to 1,000"},
      {R"({"freq":"daily","interval":0})", "Repeat every 1 to 1,000"},
      {R"({"freq":"weekly","weekdays":[0,6]})", nullptr},
      {R"({"freq":"weekly","weekdays":[1,7]})", "Weekdays are 0 (Sunday) to 6"},
      {R"({"freq":"daily","weekdays":[9]})", "Weekdays are 0 (Sunday) to 6"},  // whatever the frequency
      {R"({"freq":"monthly","monthly":{"by":"day","day":31}})", nullptr},
      {R"({"freq":"monthly","monthly":{"by":"day","day":0}})", "Days of the month are 1 to 31"},
      {R"({"freq":"monthly","monthly":{"by":"day","day":32}})", "Days of the month are 1 to 31"},
      {R"({"freq":"yearly","monthly":{"by":"day","day":32}})", "Days of the month are 1 to 31"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":-1,"weekday":5}})", nullptr},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":4,"weekday":0}})", nullptr},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":5,"weekday":1}})", "Use the 1st to 4th, or last, weekday"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":0,"weekday":1}})", "Use the 1st to 4th, or last, weekday"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":-2,"weekday":1}})", "Use the 1st to 4th, or last, weekday"},
      {R"({"freq":"monthly","monthly":{"by":"nth","n":1,"weekday":7}})", "Use the 1st to 4th, or last, weekday"},
      {R"({"freq":"daily","count":0})", nullptr},  // Count is not checked
      {R"({"freq":"weekly","interval":0,"weekdays":[7]})", "Repeat every 1 to 1,000"},
      {R"({"freq":"monthly","weekdays":[8],"monthly":{"by":"day","day":0}})", "Weekdays are 0 (Sunday) to 6"},
  };
  for (const auto& c : cases) {
    // All these rules decode without error, because reading only requires that numbers fit their
    // field. The limits tested here belong to Validate alone.
    Status s = MustRead(c.rule).Validate();
    if (!c.msg) {
      EXPECT_TRUE(s) << c.rule << ": " << s.error().Text();
      // A valid rule has no error to compare, so the checks below do not apply to it.
      continue;
    }
    ASSERT_FALSE(s) << c.rule;
    EXPECT_EQ(s.error().Text(), c.msg) << c.rule;
    // Unlike decoder errors, these carry the validation code, and callers can tell the two apart
    // by it.
    EXPECT_TRUE(apperr::HasCode(s.error(), apperr::code::kValidation)) << c.rule;
  }
}

TEST(RecurrenceDaysFromCivilTest, ProlepticGregorianDays) {
  // The rows cover both sides of the epoch, leap days and the start of the count. 0000-03-01 is
  // where the algorithm's era 0 begins, so its result is the bare offset -719468. 2024-02-29 is
  // the last day of a year counted from March: era 5, yoe 23, doy 365, which gives 730485 + 8765 -
  // 719468 = 19782.
  struct {
    int64_t y;
    uint32_t m, d;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},    {1969, 12, 31, -1},      {2000, 3, 1, 11017},    {2024, 2, 29, 19782},
      {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {1600, 2, 29, -135081}, {0, 3, 1, -719468},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RecurrenceDaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
}

// ---- next due on the local calendar ------------------------------------------------------------

// SQLite's 'localtime' follows the C library, so pinning TZ pins both it and the oracle L().
class RecurrenceTest : public testing::DbTest {
 protected:
  // Runs once, before the first test of the suite and so before any L call in it. Berlin has
  // summer time, which the daylight-saving cases need, and the expected times then do not depend
  // on the machine's own zone.
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the new TZ value; localtime_r is not required to do so by
    // itself.
    tzset();
  }
  // Takes the same path as a stored rule would: JSON text to Repeat, then the next time computed
  // inside a database read.
  Result<int64_t> Next(std::string_view rule, int64_t base, int64_t after) {
    Repeat r = MustRead(rule);
    return ReadV(*db_, [&](Q& q) {
      // SystemLocal keeps a reference to the handle, so it is created inside the callback and does
      // not outlive it.
      SystemLocal tz(q);
      return RecurrenceNextDue(r, base, after, tz);
    });
  }
};

TEST_F(RecurrenceTest, LocalConversionsFollowTheTimeZone) {
  // Each call opens its own read, so the conversions do not depend on one another.
  auto parts = [&](int64_t t) { return ReadV(*db_, [&](Q& q) { return SystemLocal(q).Parts(t); }); };
  auto instant = [&](Civil c) { return ReadV(*db_, [&](Q& q) { return SystemLocal(q).Instant(c); }); };
  // Berlin is one hour ahead of UTC in winter, so instant 0 is 01:00 local, 3600 seconds into the
  // day.
  EXPECT_EQ(*parts(0), (Civil{1970, 1, 1, 3600}));                           // CET
  EXPECT_EQ(*parts(L(2025, 7, 1, 23, 59, 59)), (Civil{2025, 7, 1, 86399}));  // CEST
  // The reverse of the check above: 86399 seconds are written out as 23:59:59 before SQLite
  // converts them.
  EXPECT_EQ(*instant(Civil{2025, 7, 1, 86399}), L(2025, 7, 1, 23, 59, 59));
  EXPECT_EQ(*instant(Civil{2025, 1, 15, 9 * 3600}), L(2025, 1, 15, 9, 0));
  // The hour that does not exist at the spring change still resolves to a time on that night.
  auto gap = instant(Civil{2025, 3, 30, 2 * 3600 + 1800});
  ASSERT_TRUE(gap) << gap.error().Text();
  // 02:30 is skipped that night, and it may resolve to either side of the change. The bounds
  // therefore pin only the night, from 01:00 to 04:00, and not an exact time.
  EXPECT_GE(*gap, L(2025, 3, 30, 1, 0));
  EXPECT_LE(*gap, L(2025, 3, 30, 4, 0));

  // Outside SQLite's years 0000..9999: an error, not a date made of zeros.
  auto p = parts(400000000000);
  auto i = instant(Civil{10000, 1, 1, 0});
  // A conversion that wrongly succeeded gives a null pointer here, so the ASSERT_NE below reports
  // it instead of error() being called on a value.
  for (const Err* e : {p ? nullptr : &p.error(), i ? nullptr : &i.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text(), "The date is out of range");
    EXPECT_TRUE(apperr::HasCode(*e, apperr::code::kValidation));
  }
}

TEST_F(RecurrenceTest, NextDueOnTheLocalCalendar) {
  // Shared by several rows. n -1 asks for the last such weekday of the month and 5 is Friday.
  const char* lastFriday = R"({"freq":"monthly","monthly":{"by":"nth","n":-1,"weekday":5}})";
  // Falls on the month's last day where there is no 31st. Unlike a monthly rule without a day, it
  // goes back to the 31st afterwards.
  const char* day31 = R"({"freq":"monthly","monthly":{"by":"day","day":31}})";
  // base is when the occurrence was scheduled, after is when it was completed, and want is the
  // next due time. Where the two inputs are equal, one step gives the answer. Where after is
  // later, the loop has to skip: a Monday rule from 6 January completed on the 15th passes the
  // 13th and lands on the 20th.
  struct {
    const char* what;
    const char* rule;
    // All are Unix seconds made with L, so each row reads as local wall-clock time. One after_done
    // row completes at 00:30 on 10 June, still 9 June in UTC; three days on from the local day is
    // the 13th, where the UTC day would give the 12th.
    int64_t base, after, want;
  } cases[] = {
      // Daily, across both daylight-saving changes: 09:00 local stays 09:00.
      {"daily into summer time", R"({"freq":"daily"})", L(2025, 3, 29, 9, 0), L(2025, 3, 29, 9, 0),
       L(2025, 3, 30, 9, 0)},
      {"daily into winter time", R"({"freq":"daily"})", L(2025, 10, 25, 9, 0), L(2025, 10, 25, 9, 0),
       L(2025, 10, 26, 9, 0)},
      {"daily skips missed days", R"({"freq":"daily"})", L(2025, 1, 1, 9, 0), L(2025, 1, 5, 12, 0),
       L(2025, 1, 6, 9, 0)},
      {"due exactly at completion is not later", R"({"freq":"daily"})", L(2025, 1, 1, 9, 0), L(2025, 1, 2, 9, 0),
       L(2025, 1, 3, 9, 0)},
      {"daily interval 10", R"({"freq":"daily","interval":10})", L(2025, 12, 25, 8, 15), L(2025, 12, 25, 8, 15),
       L(2026, 1, 4, 8, 15)},
      // Weekly.
      {"weekly without weekdays", R"({"freq":"weekly","interval":3})", L(2025, 1, 8, 10, 0), L(2025, 1, 8, 10, 0),
       L(2025, 1, 29, 10, 0)},
      {"Mon/Thu every 2 weeks, from Monday", R"({"freq":"weekly","interval":2,"weekdays":[1,4]})", L(2025, 1, 6, 9, 0),
       L(2025, 1, 6, 9, 0), L(2025, 1, 9, 9, 0)},
      {"Mon/Thu every 2 weeks, from Thursday", R"({"freq":"weekly","interval":2,"weekdays":[1,4]})",
       L(2025, 1, 9, 9, 0), L(2025, 1, 9, 9, 0), L(2025, 1, 20, 9, 0)},
      {"Sunday closes a Monday-to-Sunday week", R"({"freq":"weekly","weekdays":[0]})", L(2025, 1, 8, 9, 0),
       L(2025, 1, 8, 9, 0), L(2025, 1, 12, 9, 0)},
      {"list order does not matter", R"({"freq":"weekly","weekdays":[3,1]})", L(2025, 1, 6, 9, 0), L(2025, 1, 6, 9, 0),
       L(2025, 1, 8, 9, 0)},
      {"Monday completed the next Wednesday", R"({"freq":"weekly","weekdays":[1]})", L(2025, 1, 6, 9, 0),
       L(2025, 1, 15, 12, 0), L(2025, 1, 20, 9, 0)},
      {"weekly across the spring change", R"({"freq":"weekly","weekdays":[5]})", L(2025, 3, 28, 9, 0),
       L(2025, 3, 28, 9, 0), L(2025, 4, 4, 9, 0)},
      // Monthly by nth weekday.
      {"last Friday, January to February", lastFriday, L(2025, 1, 31, 10, 0), L(2025, 1, 31, 10, 0),
       L(2025, 2, 28, 10, 0)},
      {"last Friday of March", lastFriday, L(2025, 1, 31, 10, 0), L(2025, 3, 1, 0, 0), L(2025, 3, 28, 10, 0)},
      {"last Friday of April, summer time", lastFriday, L(2025, 3, 28, 10, 0), L(2025, 3, 28, 10, 0),
       L(2025, 4, 25, 10, 0)},
      {"first Monday of a month starting on Monday", R"({"freq":"monthly","monthly":{"by":"nth","n":1,"weekday":1}})",
       L(2025, 8, 4, 9, 0), L(2025, 8, 4, 9, 0), L(2025, 9, 1, 9, 0)},
      {"fourth Sunday", R"({"freq":"monthly","monthly":{"by":"nth","n":4,"weekday":0}})", L(2025, 1, 26, 9, 0),
       L(2025, 1, 26, 9, 0), L(2025, 2, 23, 9, 0)},
      // Monthly by day and the clamp to short months.
      {"day 31 in a leap February", day31, L(2024, 1, 31, 9, 0), L(2024, 1, 31, 9, 0), L(2024, 2, 29, 9, 0)},
      {"day 31 back to the 31st", day31, L(2024, 1, 31, 9, 0), L(2024, 3, 1, 0, 0), L(2024, 3, 31, 9, 0)},
      {"day 31 in April", day31, L(2024, 3, 31, 9, 0), L(2024, 3, 31, 9, 0), L(2024, 4, 30, 9, 0)},
      {"no rule: the 31st clamps to February", R"({"freq":"monthly"})", L(2025, 1, 31, 9, 0), L(2025, 1, 31, 9, 0),
       L(2025, 2, 28, 9, 0)},
      {"no rule: a clamped day stays clamped", R"({"freq":"monthly"})", L(2025, 1, 31, 9, 0), L(2025, 2, 28, 12, 0),
       L(2025, 3, 28, 9, 0)},
      {"monthly across a year end", R"({"freq":"monthly","interval":14})", L(2024, 11, 15, 9, 0), L(2024, 11, 15, 9, 0),
       L(2026, 1, 15, 9, 0)},
      // Yearly.
      {"yearly from 29 February", R"({"freq":"yearly"})", L(2024, 2, 29, 9, 0), L(2024, 2, 29, 9, 0),
       L(2025, 2, 28, 9, 0)},
      {"yearly stays on the 28th", R"({"freq":"yearly"})", L(2024, 2, 29, 9, 0), L(2025, 3, 1, 0, 0),
       L(2026, 2, 28, 9, 0)},
      {"every 4 years keeps the 29th", R"({"freq":"yearly","interval":4})", L(2024, 2, 29, 9, 0), L(2024, 2, 29, 9, 0),
       L(2028, 2, 29, 9, 0)},
      // after_done: from the local completion day, at the base's time of day.
      {"after done, completed before the base", R"({"freq":"after_done","interval":3})", L(2025, 6, 1, 14, 30),
       L(2025, 5, 20, 8, 0), L(2025, 5, 23, 14, 30)},
      {"after done, local day differs from UTC day", R"({"freq":"after_done","interval":3})", L(2025, 6, 1, 14, 30),
       L(2025, 6, 10, 0, 30), L(2025, 6, 13, 14, 30)},
      {"after done across the spring change", R"({"freq":"after_done","interval":2})", L(2025, 3, 1, 9, 0),
       L(2025, 3, 28, 18, 0), L(2025, 3, 30, 9, 0)},
      // The step bound: 5,001 steps, then the last time even though it is not later.
      {"daily 6,000 days behind", R"({"freq":"daily"})", L(2000, 1, 1, 9, 0), L(2000, 1, 1 + 6000, 9, 0),
       L(2000, 1, 1 + 5001, 9, 0)},
      {"bound just reached", R"({"freq":"daily"})", L(2000, 1, 1, 9, 0), L(2000, 1, 1 + 5000, 9, 0),
       L(2000, 1, 1 + 5001, 9, 0)},
  };
  for (const auto& c : cases) {
    auto got = Next(c.rule, c.base, c.after);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    // Shows both times as local dates, since two raw second counts would hide whether the day or
    // only the hour is wrong.
    EXPECT_EQ(*got, c.want) << c.what << ": got " << Show(*got) << ", want " << Show(c.want);
  }
  // The daylight-saving days really are 23 and 25 hours long.
  EXPECT_EQ(L(2025, 3, 30, 9, 0) - L(2025, 3, 29, 9, 0), 23 * 3600);
  // Together with the line above, this shows that the zone really took effect. With plain 24-hour
  // days, the daily rows across the changes would pass even for code that just adds 86400 seconds.
  EXPECT_EQ(L(2025, 10, 26, 9, 0) - L(2025, 10, 25, 9, 0), 25 * 3600);
}

TEST_F(RecurrenceTest, NextDueOutOfRangeFails) {
  // The first step already leads to year 10500, so the failure comes from turning the stepped date
  // back into an instant.
  auto r = Next(R"({"freq":"yearly","interval":1000})", L(9500, 6, 1, 9, 0), L(9500, 6, 1, 9, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "The date is out of range");
  // Here the base is fine, but the completion time itself has no local date. The failure comes
  // from Parts, before any step is taken.
  r = Next(R"({"freq":"after_done"})", L(2025, 6, 1, 9, 0), 400000000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "The date is out of range");
}

// How a series grows and ends (Count, RepeatUntil, a snooze keeping the rhythm) is tested
// through the follow-ups code itself, in followups_test.cc.

}  // namespace
}  // namespace qv::db
