#pragma once
// Work of the command layer that runs beside the commands, on tasks of its own.
// Tasks belong to the State: destroying it waits for those still running, so a
// task may use the database for as long as the State lives.
#include <functional>
#include <string>

#include "apperr/err.h"
#include "commands/core.h"

namespace qv::commands {

// Starts fn on a task of its own.
void StartTask(State& s, std::function<void()> fn);
// Waits for every task started so far.
void WaitTasks(State& s);

// The start-up snapshot made now, as JSON text.
Result<std::string> LoadBootstrap(State& s);
// Starts making the snapshot for the next get_bootstrap_data; returns at once.
// Called again before that, the newer snapshot replaces the older one.
void Prewarm(State& s);
// What get_bootstrap_data answers: the snapshot Prewarm left (waiting for it when it is
// still being made), handed over exactly once; otherwise one made now.
Result<std::string> TakeBootstrap(State& s);

}  // namespace qv::commands
