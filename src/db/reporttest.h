/*
 * Tests derive from ReportsTest, fill the database with Deal and Contact, and compare the encoded
 * rows that Run returns. While a test's fixture exists, its Zone member changes TZ for the whole
 * process, so that local dates come out the same on any machine.
 */
#pragma once
// The fixture of the report tests: a fresh database under a zone with daylight saving, deals
// and contacts made from a few fields, and the reports run through ReportsRun.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "db/reportframe.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::db::testing {

// Sets TZ and puts the former value back when destroyed. Since TZ belongs to the process, nested
// objects must end in reverse order.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer from getenv. old_ stays empty
    // if TZ was not set, and the destructor then unsets it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sales stages of a new database.
namespace stages {
constexpr int64_t kLead = 1, kContacted = 2, kProposal = 3, kNegotiation = 4, kWon = 5, kLost = 6;
}  // namespace stages
using namespace stages;

// A test names just the fields it cares about; the defaults give an open one-time deal worth 0 USD
// in the first stage.
struct D {
  int64_t stage = kLead;
  int64_t value = 0;
  std::string currency = "USD";
  std::optional<int64_t> prob;
  std::optional<int64_t> contact;
  int64_t created = 1'700'000'000;
  std::optional<int64_t> closed;
  std::optional<int64_t> expected;
  std::optional<int64_t> lostReason;
  std::string kind = "one_time";
  std::optional<std::string> interval;  // month or year
  std::optional<int64_t> ends;
};

class ReportsTest : public testing::DbTest {
 protected:
  Zone zone_{"Europe/Berlin"};

  int64_t Deal(const D& d) {
    return Insert(
        "INSERT INTO deals (stage_id, title, position, value_cents, currency, probability_override, contact_id, "
        "created_at, closed_at, expected_close_at, lost_reason_id, kind, billing_interval, ends_at) "
        "VALUES (?1, 'd', 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        d.stage, d.value, d.currency, d.prob, d.contact, d.created, d.closed, d.expected, d.lostReason, d.kind,
        d.interval, d.ends);
  }
  int64_t Contact(std::optional<std::string> source = std::nullopt) {
    return Insert("INSERT INTO contacts (name, source) VALUES ('c', ?1)", source);
  }
  // Unix seconds of a local wall-clock time.
  int64_t Local(const std::string& wall) { return One("SELECT unixepoch(?1, 'utc')", wall); }

  // A failed run marks the test as failed and returns an empty report, so the test goes on without
  // reading a missing value.
  Report Run(std::string_view name, const ReportConfig& cfg = {}) {
    auto r = ReadV(*db_, [&](Q& q) { return ReportsRun(q, name, cfg); });
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    return r ? *r : Report{};
  }
  Err RunFails(std::string_view name, const ReportConfig& cfg = {}) {
    auto r = ReadV(*db_, [&](Q& q) { return ReportsRun(q, name, cfg); });
    EXPECT_FALSE(r) << name;
    return r ? Err::Plain("succeeded") : r.error();
  }
  static std::string Rows(const Report& r) { return json::Encode(r.Rows); }
  static ReportConfig Group(std::string g) {
    ReportConfig c;
    c.GroupBy = std::move(g);
    return c;
  }
};

}  // namespace qv::db::testing
