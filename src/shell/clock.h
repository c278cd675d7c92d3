#pragma once
// Time for the program's own loops: what they wait on, and a clock that tests can drive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qv::shell {

using Millis = std::chrono::milliseconds;

// What one loop waits on: room for one pending signal. A signal that finds one pending is
// dropped, so any number of signals between two waits ends one wait early. The sender never
// waits for the receiver.
class Sleeper {
 public:
  void Signal();

 private:
  friend class RealClock;
  friend class FakeClock;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The wake queue between the follow-up hook and the reminder scheduler.
using WakeQueue = Sleeper;

enum class WaitEnd { Timer, Signal, Stopped };

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits d, or until a signal on s (taken), or until stop is requested (checked first).
  virtual WaitEnd Wait(Sleeper& s, std::stop_token stop, Millis d) = 0;

  int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  WaitEnd Wait(Sleeper& s, std::stop_token stop, Millis d) override;
};
// The process's clock.
Clock& Real();

// A clock whose time moves only when a test moves it; it records every wait it is asked for.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());

  std::chrono::system_clock::time_point Now() override;
  WaitEnd Wait(Sleeper& s, std::stop_token stop, Millis d) override;

  // Moves time on by d and ends the waits that are now over.
  void Advance(Millis d);
  // Moves time to the earliest end of a wait under way (nothing when none is under way).
  void AdvanceToNext();
  // Blocks until n waits have begun in all (or the real-time limit passed); answers whether they did.
  bool AwaitWaits(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The lengths of the waits begun so far, in order.
  std::vector<Millis> Asked();

 private:
  struct Waiting {
    Sleeper* s;
    std::chrono::system_clock::time_point until;
  };
  std::atomic<int64_t> now_;  // nanoseconds since the epoch
  std::mutex mu_;             // guards waiting_ and asked_; taken before any Sleeper's lock
  std::condition_variable cv_;
  std::vector<Waiting> waiting_;
  std::vector<Millis> asked_;
};

}  // namespace qv::shell
