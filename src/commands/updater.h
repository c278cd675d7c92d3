#pragma once
// The background update check of the start-up jobs.
#include <chrono>

#include "commands/core.h"
#include "updater/updater.h"

namespace qv::commands {

// Starts the updater loop (when a feed and a key are configured): a check at once, then one
// `period` after each check ended, skipped while the setting autoUpdate reads exactly "false"
// (a failed read leaves it on). Found updates go out as "update:available" through the State's
// Shell. The loop is a service of the State and ends with it; a second call does nothing.
void StartUpdater(State& s, std::chrono::milliseconds period = updater::Loop::kPeriod);

}  // namespace qv::commands
