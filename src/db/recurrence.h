#pragma once
// Repeat rules of follow-ups and the due time of a series' next occurrence.
//
// Calendar arithmetic runs in integers on civil dates; only the two conversions between
// Unix seconds and local date-time go through SQLite ('localtime' / 'utc') on the caller's
// handle, so a rule at 09:00 stays at 09:00 local time across daylight-saving changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

enum class Freq { Daily, Weekly, Monthly, Yearly, AfterDone };

// "daily", "weekly", "monthly", "yearly", "after_done".
std::string_view FreqName(Freq f);

// Which day of the month a monthly rule falls on. Fields the kind does not use are zero.
struct Monthly {
  std::string By;        // "day" or "nth"
  uint32_t Day = 0;      // by day: 1..31, clamped to the month's length
  int32_t N = 0;         // by nth: 1..4, or -1 for the last
  uint32_t Weekday = 0;  // by nth: 0 = Sunday .. 6

  bool operator==(const Monthly&) const = default;
};

struct Repeat {
  db::Freq Freq = db::Freq::Daily;
  uint32_t Interval = 1;           // every N days, weeks, months or years
  std::vector<uint32_t> Weekdays;  // weekly: 0 = Sunday .. 6
  std::optional<db::Monthly> Monthly;
  std::optional<uint32_t> Count;  // occurrences in the series, the first included

  // The checks run before a rule is stored (validation errors; the first failing one wins).
  Status Validate() const;

  bool operator==(const Repeat&) const = default;
};

// JSON form of a rule. Reading errors are plain errors: the JSON module's syntax texts,
// then the decoder's ("missing field `freq`", "unknown variant `%s`, expected one of ...").
Result<Repeat> RepeatFromJson(std::string_view text);
// {"freq":..,"interval":..,"weekdays":[..],"monthly":{..}|null,"count":n|null}.
Result<std::string> RepeatToJson(const Repeat& r);

// A local calendar date-time.
struct Civil {
  int64_t Y = 1970;
  uint32_t M = 1;
  uint32_t D = 1;
  int64_t Secs = 0;  // seconds into the day, 0..86399

  bool operator==(const Civil&) const = default;
};

// Conversions between Unix seconds and local date-time.
class LocalTime {
 public:
  virtual ~LocalTime() = default;
  virtual Result<int64_t> Instant(const Civil& c) = 0;
  virtual Result<Civil> Parts(int64_t t) = 0;
};

// The machine's time zone, through SQLite on the given handle.
class SystemLocal final : public LocalTime {
 public:
  explicit SystemLocal(Q& q) : q_(q) {}
  Result<int64_t> Instant(const Civil& c) override;
  Result<Civil> Parts(int64_t t) override;

 private:
  Q& q_;
};

// Due time of the occurrence after the one scheduled at base and completed at after.
// after_done: Interval days after the completion day at base's time of day. Others: the
// first time of the rhythm strictly later than after, giving up after 5,001 steps (the
// last time is returned then, even when not later than after).
Result<int64_t> RecurrenceNextDue(const Repeat& rule, int64_t base, int64_t after, LocalTime& tz);

// Whether a failure of RecurrenceNextDue means the next time falls outside the calendar
// (years 0000..9999), so the series cannot go on.
bool RecurrenceOutOfRange(const Err& e);

// Days since 1970-01-01 of a proleptic Gregorian date (negative before 1970).
int64_t RecurrenceDaysFromCivil(int64_t year, uint32_t month, uint32_t day);

}  // namespace qv::db
