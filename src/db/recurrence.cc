/*
 * Reads and writes repeat rules as JSON, checks their ranges and works out when a series is next
 * due. Decoding checks only types and integer widths, so a rule that reads well can still fail
 * Validate. RecurrenceNextDue takes the local parts of a Unix time, moves them by whole calendar
 * units with Step and turns the result back into Unix seconds. Only the two SystemLocal
 * conversions depend on the time zone; both report a time SQLite cannot represent with the same
 * error, which RecurrenceOutOfRange recognises.
 */
#include "db/recurrence.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "apperr/error.h"
#include "apperr/printf.h"
#include "json/json.h"
#include "json/strict.h"

namespace qv::db {

namespace {

// ---- JSON ---------------------------------------------------------------------------------
// Rules are read with the decoder's texts (json/strict.h); the syntax errors are the parser's.

using json::InvalidType;
using json::MissingField;

// Integer has already refused values outside the given bounds, so the cast cannot change the
// number.
Result<uint32_t> U32(const json::Value& v) {
  return uint32_t(QV_TRY(json::Integer(v, 0, std::numeric_limits<uint32_t>::max(), "u32")));
}
Result<int32_t> I32(const json::Value& v) {
  return int32_t(
      QV_TRY(json::Integer(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32")));
}

// Serves both directions, DecodeFreq and FreqName. The error text in DecodeFreq spells the names
// out again, so a new entry has to be added there as well.
constexpr std::pair<std::string_view, Freq> kFreqs[] = {
    {"daily", Freq::Daily},   {"weekly", Freq::Weekly},        {"monthly", Freq::Monthly},
    {"yearly", Freq::Yearly}, {"after_done", Freq::AfterDone},
};

Result<Freq> DecodeFreq(const json::Value& v) {
  if (!v.IsString()) return Fail(InvalidType(v, "a string"));
  for (const auto& [name, f] : kFreqs) {
    if (name == v.AsString()) return f;
  }
  return Fail(Errorf("unknown variant `%s`, expected one of `daily`, `weekly`, `monthly`, `yearly`, `after_done`",
                     v.AsString()));
}

// `by` is looked up first, wherever it stands in the object, and decides which other fields are
// required. Fields of the other kind are not decoded and stay zero, so they play no part in
// comparing rules.
Result<Monthly> DecodeMonthly(const json::Value& v) {
  if (!v.IsObject()) return Fail(InvalidType(v, "struct Monthly"));
  json::KnownMembers m = QV_TRY(json::KnownMembers::Of(v, {"by", "day", "n", "weekday"}));
  const json::Value* by = m.Find("by");
  if (!by) return Fail(MissingField("by"));
  if (!by->IsString()) return Fail(InvalidType(*by, "a string"));
  Monthly out;
  out.By = by->AsString();
  if (out.By == "day") {
    const json::Value* day = m.Find("day");
    if (!day) return Fail(MissingField("day"));
    out.Day = QV_TRY(U32(*day));
  } else if (out.By == "nth") {
    const json::Value* n = m.Find("n");
    if (!n) return Fail(MissingField("n"));
    out.N = QV_TRY(I32(*n));
    const json::Value* wd = m.Find("weekday");
    if (!wd) return Fail(MissingField("weekday"));
    out.Weekday = QV_TRY(U32(*wd));
  } else {
    return Fail(Errorf("unknown variant `%s`, expected `day` or `nth`", out.By));
  }
  return out;
}

Result<Repeat> DecodeRepeat(const json::Value& v) {
  if (!v.IsObject()) return Fail(InvalidType(v, "struct Repeat"));
  Repeat r;
  bool haveFreq = false;
  std::vector<std::string_view> seen;
  // Members are decoded in the order written; a missing `freq` is reported after the rest.
  for (const auto& [k, x] : v.Members()) {
    if (k != "freq" && k != "interval" && k != "weekdays" && k != "monthly" && k != "count") continue;
    if (std::ranges::find(seen, k) != seen.end()) return Fail(Errorf("duplicate field `%s`", k));
    // Recorded before the value is looked at, so a null counts too: `count` null followed by
    // `count` 3 is a duplicate.
    seen.push_back(k);
    if (k == "freq") {
      r.Freq = QV_TRY(DecodeFreq(x));
      haveFreq = true;
    } else if (k == "interval") {
      r.Interval = QV_TRY(U32(x));
    } else if (k == "weekdays") {
      // Null stands for the default here, as for `monthly` and `count`. `interval` has no such
      // case, so a null there is a type error.
      if (x.IsNull()) continue;
      if (!x.IsArray()) return Fail(InvalidType(x, "a sequence"));
      for (const json::Value& e : x.Items()) r.Weekdays.push_back(QV_TRY(U32(e)));
    } else if (k == "monthly") {
      if (!x.IsNull()) r.Monthly = QV_TRY(DecodeMonthly(x));
    } else if (k == "count") {
      if (!x.IsNull()) r.Count = QV_TRY(U32(x));
    }
  }
  if (!haveFreq) return Fail(MissingField("freq"));
  return r;
}

// ---- calendar -----------------------------------------------------------------------------

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division rounds toward zero: -1 / 12 is 0 with remainder -1. The correction makes it -1,
  // which dates before the epoch or year 0 need.
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) q--;
  return q;
}
int64_t Mod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
uint32_t DaysInMonth(int64_t y, uint32_t m) {
  switch (m) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return IsLeap(y) ? 29 : 28;
    default: return 31;
  }
}
// 0 = Sunday (1970-01-01 was a Thursday).
int64_t WeekdayOf(int64_t days) { return Mod(days + 4, 7); }

Civil CivilFromDays(int64_t z, int64_t secs) {
  // Counts from 0000-03-01, so that a leap day ends its year, in eras of 400 years or 146097 days.
  // Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January and,
  // with the carry for January and February, 1970.
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y, uint32_t(m), uint32_t(d), secs};
}

// The first matching weekday plus whole weeks, or a count back from the month's last day for a
// negative n. Fourth Sunday of February 2025: the 1st is a Saturday (6), so 1 + 1 + 21 = 23.
int64_t NthWeekday(int64_t year, uint32_t month, int32_t n, uint32_t weekday) {
  const int64_t wd = weekday;
  if (n >= 0) {
    int64_t w1 = WeekdayOf(RecurrenceDaysFromCivil(year, month, 1));
    return 1 + Mod(wd - w1 + 7, 7) + 7 * (int64_t(n) - 1);
  }
  uint32_t last = DaysInMonth(year, month);
  int64_t wl = WeekdayOf(RecurrenceDaysFromCivil(year, month, last));
  // Last Friday of March 2025: the 31st is a Monday (1), so 31 - Mod(1 - 5 + 7, 7) = 28.
  return int64_t(last) - Mod(wl - wd + 7, 7);
}

// One step of the rule from c; the time of day stays.
Civil Step(const Repeat& r, const Civil& c) {
  const int64_t n = r.Interval;
  switch (r.Freq) {
    case Freq::Daily:
    case Freq::AfterDone: return CivilFromDays(RecurrenceDaysFromCivil(c.Y, c.M, c.D) + n, c.Secs);
    case Freq::Weekly: {
      const int64_t d = RecurrenceDaysFromCivil(c.Y, c.M, c.D);
      if (r.Weekdays.empty()) return CivilFromDays(d + 7 * n, c.Secs);
      auto listed = [&](int64_t day) {
        return std::ranges::find(r.Weekdays, uint32_t(WeekdayOf(day))) != r.Weekdays.end();
      };
      const int64_t pos = Mod(WeekdayOf(d) + 6, 7);  // weeks run Monday (0) to Sunday (6)
      // Days left in the current week come first and ignore the interval, which only applies when
      // moving on to another week.
      for (int64_t k = 1; k <= 6 - pos; k++) {
        if (listed(d + k)) return CivilFromDays(d + k, c.Secs);
      }
      // From Thursday 2025-01-09 with interval 2, pos is 3, so the search restarts on Monday
      // 2025-01-20.
      const int64_t monday = d - pos + 7 * n;
      for (int64_t k = 0; k < 7; k++) {
        if (listed(monday + k)) return CivilFromDays(monday + k, c.Secs);
      }
      // Reached only when no listed weekday is within 0 to 6, which Validate refuses.
      return CivilFromDays(monday, c.Secs);
    }
    case Freq::Monthly: {
      // Months are counted from year 0 so that the year carry is one division: November 2024 plus
      // 14 gives 24312, which is January 2026.
      const int64_t idx = c.Y * 12 + (int64_t(c.M) - 1) + n;
      const int64_t y = FloorDiv(idx, 12);
      const uint32_t m = uint32_t(idx - y * 12 + 1);
      const uint32_t len = DaysInMonth(y, m);
      uint32_t day = std::min(c.D, len);
      if (r.Monthly && r.Monthly->By == "day") {
        // Taken from the rule and not from c, so day 31 returns to the 31st after a short month.
        // Without a monthly rule the clamped day carries on.
        day = std::min(r.Monthly->Day, len);
      } else if (r.Monthly && r.Monthly->By == "nth") {
        // Only an unchecked N (0 or below -1) lands outside the month; day 0 never converts.
        day = uint32_t(std::max<int64_t>(0, NthWeekday(y, m, r.Monthly->N, r.Monthly->Weekday)));
      }
      return Civil{y, m, day, c.Secs};
    }
    case Freq::Yearly: break;
  }
  const int64_t y = c.Y + n;
  return Civil{y, c.M, std::min(c.D, DaysInMonth(y, c.M)), c.Secs};
}

Err OutOfRange() { return apperr::Validation("The date is out of range"); }

}  // namespace

bool RecurrenceOutOfRange(const Err& e) {
  apperr::ErrorPtr a = apperr::From(e);
  // The code alone would also match other validation errors, so the text is compared too. Both
  // sides use OutOfRange, which keeps them in step.
  return a->Code == apperr::code::kValidation && a->Message == OutOfRange().Text();
}

// ---- rules ----------------------------------------------------------------------------------

std::string_view FreqName(Freq f) {
  for (const auto& [name, v] : kFreqs) {
    if (v == f) return name;
  }
  return "daily";
}

// Weekdays and the monthly fields are checked whatever the frequency. Count is not checked.
Status Repeat::Validate() const {
  if (Interval == 0 || Interval > 1000) return Fail(apperr::Validation("Repeat every 1 to 1,000"));
  for (uint32_t w : Weekdays) {
    if (w > 6) return Fail(apperr::Validation("Weekdays are 0 (Sunday) to 6"));
  }
  if (Monthly && Monthly->By == "day" && (Monthly->Day == 0 || Monthly->Day > 31)) {
    return Fail(apperr::Validation("Days of the month are 1 to 31"));
  }
  if (Monthly && Monthly->By == "nth") {
    int32_t n = Monthly->N;
    if ((n != -1 && (n < 1 || n > 4)) || Monthly->Weekday > 6) {
      return Fail(apperr::Validation("Use the 1st to 4th, or last, weekday"));
    }
  }
  return {};
}

Result<Repeat> RepeatFromJson(std::string_view text) {
  // Repeated keys are kept so that the decoder can refuse them.
  json::Value v = QV_TRY(json::ParseKeepingRepeats(text));
  return DecodeRepeat(v);
}

Result<std::string> RepeatToJson(const Repeat& r) {
  json::Writer w;
  w.BeginObject().Member("freq", FreqName(r.Freq)).Member("interval", r.Interval).Member("weekdays", r.Weekdays);
  w.Key("monthly");
  if (!r.Monthly) {
    w.Null();
  } else if (r.Monthly->By == "day") {
    w.BeginObject().Member("by", "day").Member("day", r.Monthly->Day).EndObject();
  } else if (r.Monthly->By == "nth") {
    w.BeginObject().Member("by", "nth").Member("n", r.Monthly->N).Member("weekday", r.Monthly->Weekday).EndObject();
  } else {
    // DecodeMonthly accepts only the two kinds, so this concerns rules built in code.
    return Fail(Errorf("unknown monthly rule %q", r.Monthly->By));
  }
  w.Member("count", r.Count).EndObject();
  return w.Take();
}

// ---- local time -------------------------------------------------------------------------------

Result<Civil> SystemLocal::Parts(int64_t t) {
  auto text = QV_TRY(QueryOne<std::optional<std::string>>(
      q_, "SELECT strftime('%Y %m %d %H %M %S', ?1, 'unixepoch', 'localtime')", t));
  // SQLite answers NULL outside years 0000..9999; reading that as all zeros would only
  // fail later with a less useful message.
  if (!text) return Fail(OutOfRange());
  int64_t p[6] = {};
  std::string_view rest = *text;
  for (int i = 0; i < 6 && !rest.empty(); i++) {
    size_t sp = rest.find(' ');
    std::string_view piece = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
    // A piece that is not entirely a number leaves its part at zero. "2025 07 01 23 59 59" gives 1
    // July 2025 and 86399 seconds.
    if (ec == std::errc() && ptr == piece.data() + piece.size()) p[i] = v;
  }
  auto u32 = [](int64_t v) { return v >= 0 && v <= std::numeric_limits<uint32_t>::max() ? uint32_t(v) : 0u; };
  return Civil{p[0], u32(p[1]), u32(p[2]), p[3] * 3600 + p[4] * 60 + p[5]};
}

Result<int64_t> SystemLocal::Instant(const Civil& c) {
  // The text carries no zone; the 'utc' modifier makes SQLite read it as local time. A date it
  // cannot read, such as day 0 or year 10000, gives NULL and so the range error.
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.Y, c.M, c.D, c.Secs / 3600,
                                 (c.Secs % 3600) / 60, c.Secs % 60);
  auto t = QV_TRY(QueryOne<std::optional<int64_t>>(q_, "SELECT unixepoch(?1, 'utc')", text));
  if (!t) return Fail(OutOfRange());
  return *t;
}

// ---- next occurrence ----------------------------------------------------------------------------

Result<int64_t> RecurrenceNextDue(const Repeat& rule, int64_t base, int64_t after, LocalTime& tz) {
  Civil c = QV_TRY(tz.Parts(base));
  if (rule.Freq == Freq::AfterDone) {
    Civil d = QV_TRY(tz.Parts(after));
    // The day comes from the completion and the time of day from the base.
    d.Secs = c.Secs;
    return tz.Instant(Step(rule, d));
  }
  // One step is taken before any comparison, so the base itself is never returned as the next
  // time, even when after is earlier.
  c = Step(rule, c);
  int64_t t = QV_TRY(tz.Instant(c));
  // With the step above this makes at most 5001. The bound also ends the loop for a daily rule
  // with Interval 0, whose date does not move.
  for (int k = 0; k < 5000 && t <= after; k++) {
    c = Step(rule, c);  // from the civil result, so a clamped day stays clamped
    t = QV_TRY(tz.Instant(c));
  }
  return t;
}

int64_t RecurrenceDaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // Inverse of CivilFromDays, with January and February counted in the previous year. 2000-03-01
  // is day 0 of era 5: 5 * 146097 - 719468 = 11017.
  const int64_t m = month;
  const int64_t y = year - (m <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + int64_t(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace qv::db
