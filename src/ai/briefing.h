#pragma once
// The daily briefing: once a local day, from the chosen time, the assistant answers a fixed
// question in a new read-only thread titled with the date, and the user is told through the
// State's shell (a notification and "ai:briefing" with the thread's id).
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "commands/core.h"
#include "db/ai.h"
#include "shell/clock.h"

namespace qv::ai {

inline constexpr const char* kBriefingQuestion =
    "Give me my briefing for today: overdue follow-ups and today's follow-ups, deals that look stale or stuck, and "
    "anything that needs a reply or a decision. Keep it short, grouped, and cite every record.";
inline constexpr const char* kBriefingReadyTitle = "Your briefing is ready";
inline constexpr const char* kBriefingReadyBody = "Open the assistant to read today's briefing.";
inline constexpr shell::Millis kBriefingPeriod = std::chrono::seconds(60);

// Starts a briefing now, whatever the briefing settings say: a new "ask" thread titled
// "Briefing YYYY-MM-DD" (the local date at now, Unix seconds; the database's clock when
// absent), then the question. Answers the titled thread while its answer still streams.
Result<db::AiThread> BriefingRun(commands::State& s, std::optional<int64_t> now = std::nullopt);

// One check of the ticker at now (Unix seconds): when the briefing is due, records the local
// date in aiBriefingLast first (so a failed briefing waits for the next day), starts it, and
// on success notifies and sends "ai:briefing". A failure is logged as "briefing: <code>".
void BriefingTick(commands::State& s, int64_t now);

struct BriefingLoopOptions {
  std::stop_token ctx;                // the process's context; the State's end stops it too
  shell::Clock* clock = nullptr;      // the real clock when null
  std::function<void(int64_t)> tick;  // BriefingTick over the State when empty
};

// Starts the ticker as a service of the State (once; later calls do nothing): a tick every
// 60 s, the first 60 s after the start, each run to its end before the next. Returns at once.
void StartBriefingLoop(commands::State& s, BriefingLoopOptions opts = {});

}  // namespace qv::ai
