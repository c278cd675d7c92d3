/*
 * Runs the daily briefing from a background thread that wakes once per period. StartBriefingLoop
 * registers one BriefingLoop with the State's services and starts it; each wake calls
 * BriefingTick, which decides from the settings whether today's briefing is due and hands the work
 * to BriefingRun. The aiBriefingLast setting carries the "already done today" fact between ticks.
 */
#include "ai/briefing.h"

#include <string>
#include <thread>
#include <utility>

#include "ai/actions.h"
#include "ai/runtime.h"
#include "apperr/error.h"
#include "db/ai.h"
#include "db/settings.h"
#include "log/log.h"
#include "shell/background.h"

namespace qv::ai {

namespace {

// The ticker: one thread, owned by the State; its end waits for a tick under way.
class BriefingLoop final : public commands::Service {
 public:
  explicit BriefingLoop(std::stop_token ctx) : link_(std::move(ctx), Stopper{&stop_}) {}
  ~BriefingLoop() override { Stop(); }

  // The clock is held by reference and must outlive the thread.
  void Start(shell::Clock& clock, std::function<void(int64_t)> tick) {
    thread_ = std::thread([this, &clock, tick = std::move(tick)] {
      shell::Every(stop_.get_token(), clock, kBriefingPeriod, kBriefingPeriod, [&] { tick(clock.UnixNow()); });
    });
  }

  void Stop() override {
    stop_.request_stop();
    // A thread joining itself would throw, so a Stop made from inside a tick only requests the
    // stop. After a join the thread is no longer joinable, which makes a repeated Stop harmless.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Stopper {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  // Must stay declared before link_: if the outer token has already stopped, link_'s constructor
  // calls request_stop on this source at once.
  std::stop_source stop_;
  std::stop_callback<Stopper> link_;
  std::thread thread_;
};

}  // namespace

Result<db::AiThread> BriefingRun(commands::State& s, std::optional<int64_t> now) {
  NewThreadArgs ask;
  ask.Mode = "ask";
  db::AiThread thread = QV_TRY(CreateThread(s, std::nullopt, ask));
  const db::AiLocalTime local =
      QV_TRY(db::ReadV(*s.DB, [&](db::Q& q) { return db::AiLocalTimeAt(q, now.value_or(q.Now())); }));
  // Titled before the question is stored, so the question never becomes the title.
  db::AiThreadPatch title;
  title.Title = "Briefing " + local.Date;
  QV_TRY(Store(s, [&](db::Q& q) { return db::AiThreadUpdate(q, thread.ID, title); }));
  return ChatSend(s, thread.ID, kBriefingQuestion, std::nullopt, std::nullopt);
}

void BriefingTick(commands::State& s, int64_t now) {
  // Two layers: the Result fails when a read fails, and the inner optional is empty when nothing
  // is due.
  auto due = db::ReadV(*s.DB, [&](db::Q& q) -> Result<std::optional<std::string>> {
    const std::string enabled = QV_TRY(db::SettingsGet(q, "aiBriefingEnabled"));
    const std::string ai = QV_TRY(db::SettingsGet(q, "aiEnabled"));
    const std::string last = QV_TRY(db::SettingsGet(q, "aiBriefingLast"));
    const std::string at = QV_TRY(db::SettingsGet(q, "aiBriefingTime"));
    if (enabled != "true" || ai != "true") return std::nullopt;
    const db::AiLocalTime local = QV_TRY(db::AiLocalTimeAt(q, now));
    // Times compare as text, which is right for zero-padded 24-hour values: with "09:00" set,
    // "08:59" waits and "09:00" is due. A program first running at "14:00" still briefs that day.
    if (local.Date == last || local.Time < at) return std::nullopt;
    return local.Date;
  });
  if (!due || !*due) return;  // a failed read skips this tick

  // Recorded before the briefing starts: one that fails waits for the next day. Should the
  // record itself fail, the next tick simply tries again.
  (void)s.DB->Write([&](db::Q& q) { return db::SettingsSet(q, "aiBriefingLast", **due); });
  // Passing the tick's own now keeps the title's date equal to the date just recorded, even across
  // midnight.
  auto thread = BriefingRun(s, now);
  if (!thread) {
    log::Warn("briefing: " + apperr::From(thread.error())->Code);
    return;
  }
  // Without a shell the notice is skipped, but the thread exists all the same.
  if (auto sh = s.Shell.Get()) {
    sh->Notify(kBriefingReadyTitle, kBriefingReadyBody);
    sh->Emit("ai:briefing", std::to_string(thread->ID));
  }
}

void StartBriefingLoop(commands::State& s, BriefingLoopOptions opts) {
  // Set only when the factory runs, which tells a new loop from one already registered.
  bool made = false;
  auto loop = s.services.Get<BriefingLoop>(commands::StopStage::Jobs, [&] {
    made = true;
    return std::make_shared<BriefingLoop>(opts.ctx);
  });
  // Starting an existing loop again would assign over a joinable std::thread, which terminates the
  // process.
  if (!loop || !made) return;
  shell::Clock& clock = opts.clock ? *opts.clock : shell::Real();
  // The default tick keeps this pointer, so the State must outlive the loop's thread.
  commands::State* st = &s;
  std::function<void(int64_t)> tick = std::move(opts.tick);
  if (!tick) tick = [st](int64_t now) { BriefingTick(*st, now); };
  loop->Start(clock, std::move(tick));
}

}  // namespace qv::ai
