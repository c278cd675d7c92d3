#include "shell/background.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/background.h"
#include "commands/updater.h"
#include "db/perfindexes.h"
#include "log/log.h"

namespace qv::shell {

namespace {

// The timed jobs of a State, each on a thread of its own. They end when the process context
// is cancelled or the State stops its services (stage Jobs: first), a run under way finishing first.
class Jobs final : public commands::Service {
 public:
  explicit Jobs(std::stop_token ctx) : link_(std::move(ctx), Stopper{&stop_}) {}
  ~Jobs() override { Stop(); }

  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard g(mu_);
    if (stop_.stop_requested()) return;
    threads_.emplace_back([fn = std::move(fn), tok = stop_.get_token()] { fn(tok); });
  }

  void Stop() override {
    stop_.request_stop();
    std::vector<std::thread> running;
    {
      std::lock_guard g(mu_);
      running.swap(threads_);
    }
    for (std::thread& t : running) t.join();
  }

  // Set by the first StartBackground of the State.
  std::shared_ptr<Scheduler> sched;
  std::shared_ptr<WakeQueue> wake;
  std::shared_ptr<StateNotifier> notifier;

 private:
  struct Stopper {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  std::stop_source stop_;
  std::stop_callback<Stopper> link_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void Send(commands::State& s, std::string_view event, std::string_view payload) {
  if (auto sh = s.Shell.Get()) sh->Emit(event, payload);
}

}  // namespace

void StateNotifier::Emit(std::string_view event, std::string_view payload) { Send(s_, event, payload); }

void StateNotifier::Notify(std::string_view title, std::string_view body) {
  if (auto sh = s_.Shell.Get()) sh->Notify(title, body);
}

void Every(std::stop_token stop, Clock& clock, Millis first, Millis period, const std::function<void()>& fn) {
  Sleeper timer;  // never signalled: only time or stop end its waits
  Millis wait = first;
  while (clock.Wait(timer, stop, wait) != WaitEnd::Stopped) {
    fn();
    wait = period;
  }
}

void TimeRulesRun(commands::State& s, const CountingPass& pass) {
  auto times = db::TxV(*s.DB, [&](db::Q& q) { return pass(q); });
  if (!times) {
    log::Warn("time rules failed", {{"err", times.error()}});
    return;
  }
  if (*times <= 0) return;
  log::Info("time rules fired", {{"times", *times}});
  s.OnWrite();
  s.OnFollowupsChanged();
  Send(s, "rules:fired", std::to_string(*times));
}

void QuoteExpiryRun(commands::State& s, const CountingPass& pass) {
  auto n = db::TxV(*s.DB, [&](db::Q& q) { return pass(q); });
  if (!n) {
    // Background work is logged; the next run comes six hours later.
    log::Warn("quote expiry failed", {{"err", n.error()}});
    return;
  }
  if (*n > 0) log::Info("quotes expired", {{"count", *n}});
}

void OptimizeRun(commands::State& s) {
  auto st = s.DB->Tx([](db::Q& q) { return db::PerfIndexesOptimize(q); });
  if (!st) log::Warn("planner statistics failed", {{"err", st.error()}});
}

std::shared_ptr<Scheduler> StartBackground(std::stop_token ctx, commands::State& state, std::shared_ptr<AppShell> shell,
                                           BackgroundOptions opts) {
  bool made = false;
  auto jobs = state.services.Get<Jobs>(commands::StopStage::Jobs, [&] {
    made = true;
    return std::make_shared<Jobs>(ctx);
  });
  if (!jobs) return nullptr;  // the State is ending
  if (!made) return jobs->sched;
  Clock* clock = opts.clock ? opts.clock : &Real();
  commands::State* st = &state;

  // 1-2: follow-up changes wake the scheduler; the signal never waits.
  jobs->wake = std::make_shared<WakeQueue>();
  state.OnFollowupsChanged = [wake = jobs->wake] { wake->Signal(); };
  // 3: committed writes recount the pinned views and have their upkeep (text index merges, the
  // log's checkpoint) done off the commands' path, then post the notifications their rules queued.
  state.OnWrite = [st, count = commands::StartViewCounter(state), upkeep = commands::StartWriteUpkeep(state)] {
    count();
    upkeep();
    commands::FlushNotifications(*st);
  };
  // 4: the interface's first load finds its snapshot ready or under way. The reminders' first
  // pass marks what it shows as notified: that write made a snapshot read before it stale,
  // and the first load read everything twice. The reading waits for that pass, a moment at most.
  auto firstPass = std::make_shared<std::promise<void>>();
  commands::Prewarm(state, [done = firstPass->get_future().share()] { done.wait_for(kPrewarmWaitsForReminders); });
  // 6: the reminders; the desktop's tray follows every pass.
  jobs->sched = std::make_shared<Scheduler>();
  jobs->notifier = std::make_shared<StateNotifier>(state);
  std::function<void()> onTick = [firstPass, once = std::make_shared<std::once_flag>(), shell] {
    std::call_once(*once, [&] { firstPass->set_value(); });
    if (shell) shell->RefreshTray();
  };
  if (shell) shell->SetScheduler(jobs->sched);
  jobs->Start([st, clock, sched = jobs->sched, wake = jobs->wake, notifier = jobs->notifier,
               onTick](std::stop_token stop) { sched->Run(stop, *st->DB, *wake, *notifier, onTick, *clock); });
  // 7
  commands::StartUpdater(state);
  // 8
  if (opts.briefing) opts.briefing(ctx, *clock);
  // 9-10
  if (opts.timeRules) {
    jobs->Start([st, clock, pass = opts.timeRules](std::stop_token stop) {
      Every(stop, *clock, kTimeRulesFirst, kTimeRulesPeriod, [&] { TimeRulesRun(*st, pass); });
    });
  }
  // 5, 10-13: the jobs that hold the writer or the disk start once the interface has its first
  // snapshot (or after startupWait without one) and the commands that follow it have had
  // startupSettle to get through.
  jobs->Start([st, clock, opts](std::stop_token stop) {
    commands::WaitFirstSnapshot(*st, stop, opts.startupWait);
    Sleeper timer;
    if (clock->Wait(timer, stop, opts.startupSettle) == WaitEnd::Stopped) return;
    commands::StartDailyBackup(*st);
    commands::Rescan(*st);
    commands::RecomputeInBackground(*st);
    commands::SnapshotForecast(*st);
    if (opts.quoteExpiry)
      Every(stop, *clock, Millis(0), kQuoteExpiryPeriod, [&] { QuoteExpiryRun(*st, opts.quoteExpiry); });
  });
  // 14: the planner's statistics, away from start-up and from any command.
  jobs->Start([st, clock](std::stop_token stop) {
    Every(stop, *clock, kOptimizeFirst, kOptimizePeriod, [&] { OptimizeRun(*st); });
  });
  return jobs->sched;
}

}  // namespace qv::shell
