#pragma once
// The program's own work beside the commands, started in one place: the change hooks of the
// State, the reminder scheduler, the periodic jobs and the one-off start-up jobs.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "apperr/err.h"
#include "commands/core.h"
#include "db/db.h"
#include "shell/clock.h"
#include "shell/scheduler.h"

namespace qv::shell {

// The desktop's shell, which also takes the reminder scheduler (a notification or launcher
// click asks it for the reminder delivered last).
class AppShell : public commands::Shell {
 public:
  virtual void SetScheduler(std::shared_ptr<Scheduler> sched) = 0;
};

// The scheduler's Notifier over a State: forwards to the shell installed at the moment of the call.
class StateNotifier final : public Notifier {
 public:
  explicit StateNotifier(commands::State& s) : s_(s) {}
  void Emit(std::string_view event, std::string_view payload) override;
  void Notify(std::string_view title, std::string_view body) override;

 private:
  commands::State& s_;
};

// Waits first, runs fn, then waits period after each run ends, until stop is requested. A run
// is never interrupted and never overlaps the next. Blocks its caller.
void Every(std::stop_token stop, Clock& clock, Millis first, Millis period, const std::function<void()>& fn);

// A pass of a job's work in one write transaction, answering how many records it changed.
using CountingPass = std::function<Result<int64_t>(db::Q&)>;

// One run of the time-rules job: pass in a write transaction; when rules fired, logs "time
// rules fired", then runs OnWrite, OnFollowupsChanged and sends "rules:fired" with the count.
void TimeRulesRun(commands::State& s, const CountingPass& pass);
// One run of the quote-expiry job: pass in a write transaction; logs "quotes expired" when any did.
void QuoteExpiryRun(commands::State& s, const CountingPass& pass);

// One run of the planner-statistics job (the data layer's PerfIndexesOptimize in a write
// transaction); a failure is logged.
void OptimizeRun(commands::State& s);

inline constexpr Millis kOptimizeFirst = std::chrono::minutes(10);
inline constexpr Millis kOptimizePeriod = std::chrono::hours(24);
inline constexpr Millis kTimeRulesFirst = std::chrono::seconds(20);
inline constexpr Millis kTimeRulesPeriod = std::chrono::hours(1);
inline constexpr Millis kQuoteExpiryPeriod = std::chrono::hours(6);
inline constexpr Millis kStartupWait = std::chrono::seconds(60);
inline constexpr Millis kStartupSettle = std::chrono::seconds(2);
// The start-up snapshot's reading waits for the reminders' first pass at most this long.
inline constexpr Millis kPrewarmWaitsForReminders = std::chrono::seconds(2);

struct BackgroundOptions {
  Clock* clock = nullptr;  // the real clock when null
  // The work of the jobs whose data functions live elsewhere; a job without work is not started.
  CountingPass timeRules;
  CountingPass quoteExpiry;
  // Starts the daily briefing's ticker (the assistant's, a service of the State) with the
  // process context and the jobs' clock; not started when empty.
  std::function<void(std::stop_token ctx, Clock& clock)> briefing;
  // The start-up jobs (daily backup, duplicate rescan, score recompute, forecast snapshot,
  // quote expiry) wait for the first snapshot served, at most startupWait, then startupSettle
  // more for the commands the first screen sends.
  Millis startupWait = kStartupWait;
  Millis startupSettle = kStartupSettle;
};

// Installs the State's change hooks and starts every background job, once per State (a second
// call does nothing and answers the running scheduler). ctx ends the timed jobs; the State's
// services stop them in any case when it ends. shell is the desktop's shell, or null in the
// development backend (then the scheduler refreshes no tray). Returns at once.
std::shared_ptr<Scheduler> StartBackground(std::stop_token ctx, commands::State& state, std::shared_ptr<AppShell> shell,
                                           BackgroundOptions opts = {});

}  // namespace qv::shell
