#pragma once
// A clock a test pins per handle: open with OpenOptions{.clock = clock.Fn()}, then Pin(t) makes
// Now() answer t (Unix seconds) on that handle alone and Pin(nullopt) follows the system clock
// again. Handles of other tests never see it, so tests can run side by side.
#include <atomic>
#include <cstdint>
#include <optional>

#include "db/db.h"

namespace qv::db {

class TestClock {
 public:
  void Pin(std::optional<int64_t> t) { pinned_.store(t.value_or(0), std::memory_order_relaxed); }
  // Reads this clock; it must outlive the handle it is handed to.
  ClockFn Fn() {
    return [this] {
      const int64_t t = pinned_.load(std::memory_order_relaxed);
      return t ? t : SystemNow();
    };
  }

 private:
  std::atomic<int64_t> pinned_{0};  // 0: the system clock
};

}  // namespace qv::db
