#pragma once
// Follow-up reminders: a loop that announces due follow-ups once each, at least once a minute,
// and at once when woken through the wake queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/followups.h"
#include "shell/clock.h"

namespace qv::shell {

// What the loop reports through.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Emit(std::string_view event, std::string_view payload) = 0;
  virtual void Notify(std::string_view title, std::string_view body) = 0;
};

// The reminder delivered last: when (Unix seconds) and, for a single follow-up, which.
struct Last {
  int64_t At = 0;
  std::optional<int64_t> ID;
};

struct ReminderPlan {
  std::string Kind = "none";  // "none", "one" or "summary"
  int64_t FollowupID = 0;     // kind "one"
  std::vector<int64_t> IDs;   // kind "summary", in due order
  std::string Title;
  std::string Body;
};

// The reminder text of one follow-up: its note (else "Follow up"), then " · " and the name of
// its contact or else the title of its deal when that record can still be read.
Result<std::string> Describe(db::DB& database, const db::Followup& f);
// What one pass announces at now; first is true for the pass right after start.
Result<ReminderPlan> Collect(db::DB& database, int64_t now, bool first);
// Seconds until the next pass: until the next due time, at least 1, at most 60.
Result<int64_t> SleepFor(db::DB& database, int64_t now);

inline constexpr int64_t kMaxSleepSeconds = 60;

class Scheduler {
 public:
  // The last delivered reminder, cleared by the call.
  std::optional<Last> TakeLast();

  // Posts the plan's notification, marks its follow-ups announced in one transaction, then
  // remembers it (at `now`) and sends "followups:changed". A failed marking remembers and
  // sends nothing, so the same follow-ups come again at the next pass.
  Status Deliver(Notifier& notifier, db::DB& database, const ReminderPlan& plan, int64_t now);

  // One pass: collect, deliver, then onTick; failures are logged.
  void Pass(Notifier& notifier, db::DB& database, Clock& clock, bool first, const std::function<void()>& onTick);

  // The loop: a pass, then sleep until the next due time (at most 60 s), a wake signal or stop.
  void Run(std::stop_token stop, db::DB& database, WakeQueue& wake, Notifier& notifier, std::function<void()> onTick,
           Clock& clock);

 private:
  std::mutex mu_;  // guards last_ only
  std::optional<Last> last_;
};

}  // namespace qv::shell
