#pragma once
// The desktop window application: a GtkApplication (single instance over the session bus) with
// the main and the quick-capture window, each a WebKit view of the embedded interface, and the
// bridge that carries the pages' command calls and events.
#include <chrono>
#include <stop_token>

#include "commands/core.h"
#include "shell/background.h"

namespace qv::desktop {

// Runs the application until it quits; answers the exit status (0 after a quit, 1 when the
// run failed). stop is cancelled when the run returns. jobs are the background jobs' work
// started once the application has started.
int RunApp(commands::State& state, std::stop_source& stop, std::chrono::steady_clock::time_point start,
           shell::BackgroundOptions jobs);

// Whether a display is there to open windows on.
bool HaveDisplay();

}  // namespace qv::desktop
