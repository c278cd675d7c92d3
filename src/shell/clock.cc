/*
 * Ends a loop's wait by timer, signal or stop, in real time or in time a test moves by hand.
 * Signal sets a flag under the Sleeper's lock, and the wait that reports Signal clears it, so a
 * signal sent before a wait begins still ends it. The fake clock also lists waits under way, so
 * that Advance can wake them.
 */
#include "shell/clock.h"

#include <algorithm>

namespace qv::shell {

void Sleeper::Signal() {
  {
    std::lock_guard g(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

WaitEnd RealClock::Wait(Sleeper& s, std::stop_token stop, Millis d) {
  std::unique_lock lk(s.mu_);
  s.cv_.wait_for(lk, stop, d, [&] { return s.pending_; });
  // Stop goes before a pending signal, which then stays set; a signal that arrives as time runs
  // out beats Timer.
  if (stop.stop_requested()) return WaitEnd::Stopped;
  if (s.pending_) {
    s.pending_ = false;
    return WaitEnd::Signal;
  }
  return WaitEnd::Timer;
}

Clock& Real() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_.load())));
}

WaitEnd FakeClock::Wait(Sleeper& s, std::stop_token stop, Millis d) {
  const auto until = Now() + d;
  {
    // Listed before blocking, so Advance finds it; an Advance that came earlier is caught by the
    // predicate's first look.
    std::lock_guard g(mu_);
    waiting_.push_back({&s, until});
    asked_.push_back(d);
  }
  cv_.notify_all();
  WaitEnd end;
  {
    // Time is read without mu_, so Advance may take this lock while holding mu_.
    std::unique_lock lk(s.mu_);
    s.cv_.wait(lk, stop, [&] { return s.pending_ || Now() >= until; });
    if (stop.stop_requested()) {
      end = WaitEnd::Stopped;
    } else if (s.pending_) {
      s.pending_ = false;
      end = WaitEnd::Signal;
    } else {
      end = WaitEnd::Timer;
    }
  }
  // The Sleeper's lock is released by now: taking mu_ under it would reverse Advance's order and
  // could deadlock.
  std::lock_guard g(mu_);
  auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.s == &s && w.until == until; });
  if (it != waiting_.end()) waiting_.erase(it);
  return end;
}

void FakeClock::Advance(Millis d) {
  std::lock_guard g(mu_);
  now_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  for (const Waiting& w : waiting_) {
    // Taking the waiter's lock orders the new time before its next look at it.
    { std::lock_guard wl(w.s->mu_); }
    w.s->cv_.notify_all();
  }
}

void FakeClock::AdvanceToNext() {
  std::chrono::system_clock::time_point next;
  {
    std::lock_guard g(mu_);
    if (waiting_.empty()) return;
    next = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
             return a.until < b.until;
           })->until;
  }
  auto now = Now();
  // Rounds up to whole milliseconds, or time would stop short of the end: 1.5 ms becomes 2 ms.
  Advance(next > now ? std::chrono::duration_cast<Millis>(next - now + std::chrono::nanoseconds(999999)) : Millis(0));
}

bool FakeClock::AwaitWaits(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return asked_.size() >= n; });
}

std::vector<Millis> FakeClock::Asked() {
  std::lock_guard g(mu_);
  return asked_;
}

}  // namespace qv::shell
