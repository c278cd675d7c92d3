#pragma once
// The development PDF self-test: a new quote of deal 1 rendered to a path, through the command
// layer as the interface would do it (QUORVANE_SELFTEST_PDF in development builds).
#include <stop_token>
#include <string>

#include "commands/core.h"

namespace qv::desktop {

// Starts the self-test on a task of its own when this is a development build and
// QUORVANE_SELFTEST_PDF names a path; does nothing otherwise.
void StartPdfSelfTestIfAsked(commands::State& state, std::stop_token stop);

}  // namespace qv::desktop
