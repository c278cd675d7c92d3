#include "db/plans.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "db/testing.h"

namespace qv::db {
namespace {

// Local time in a zone with daylight saving time, whatever the machine's.
class PlansTest : public testing::DbTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    DbTest::SetUp();
  }
  void TearDown() override {
    DbTest::TearDown();
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Unix time of a local wall-clock text.
  int64_t At(const std::string& local) { return One("SELECT unixepoch(?1, 'utc')", local); }
  // A Unix time as local "YYYY-MM-DD HH:MM weekday".
  std::string Local(int64_t t) {
    return One<std::string>(
        "SELECT strftime('%Y-%m-%d %H:%M ', ?1, 'unixepoch', 'localtime') || "
        "substr('SunMonTueWedThuFriSat', 1 + 3 * strftime('%w', ?1, 'unixepoch', 'localtime'), 3)",
        t);
  }

  std::optional<std::string> oldTz_;
};

TEST_F(PlansTest, AddDaysLandsAtNineLocalTime) {
  struct Case {
    const char* from;
    int64_t days;
    bool business;
    const char* want;
  };
  const Case cases[] = {
      {"2026-03-04 14:37", 0, false, "2026-03-04 14:37 Wed"},  // the start instant itself
      {"2026-03-04 14:37", -3, true, "2026-03-04 14:37 Wed"}, {"2026-03-04 14:37", 2, false, "2026-03-06 09:00 Fri"},
      {"2026-02-27 10:00", 2, true, "2026-03-03 09:00 Tue"},   // Friday + 2 business days
      {"2026-02-27 10:00", 1, false, "2026-02-28 09:00 Sat"},  // Friday + 1 calendar day
      {"2026-02-28 10:00", 1, true, "2026-03-02 09:00 Mon"},   // Saturday + 1 business day
      {"2026-03-01 23:30", 5, true, "2026-03-06 09:00 Fri"},   // Sunday
      {"2026-03-06 18:00", 2, true, "2026-03-10 09:00 Tue"},   // across the spring change (8 March)
      {"2026-03-07 08:00", 1, false, "2026-03-08 09:00 Sun"},  // onto the day of the change
      {"2026-10-30 07:00", 3, false, "2026-11-02 09:00 Mon"},  // across the autumn change (1 November)
      {"2026-10-31 12:00", 1, false, "2026-11-01 09:00 Sun"}, {"2026-03-04 14:37", 10, true, "2026-03-18 09:00 Wed"},
  };
  for (const Case& c : cases) {
    const int64_t from = At(c.from);
    auto due = ReadV(*db_, [&](Q& q) { return PlansAddDays(q, from, c.days, c.business); });
    ASSERT_TRUE(due) << due.error().Text();
    EXPECT_EQ(Local(*due), c.want) << c.from << " +" << c.days << (c.business ? " business" : "");
  }
}

}  // namespace
}  // namespace qv::db
