#pragma once
// The quorvane program: start-up in a fixed order (logging, data folder, database,
// development seed, purge, command state), then the loopback development backend.
#include <chrono>
#include <cstdio>
#include <string>

#include "commands/core.h"
#include "db/db.h"

namespace qv::app {

// The whole program; answers the exit status.
int Run(int argc, char** argv);

// Development builds only: when QUORVANE_SEED holds a whole number above 0 and the
// database has no contact, fills it with that many sample contacts in one transaction
// and writes "seeded … in <duration>" to out. Release builds ignore the variable.
void SeedIfAsked(db::DB& database, std::FILE* out = stdout);

// The development backend's scripted AI provider: in a development build, when
// QUORVANE_AI_FAKE is exactly "1", keys live in memory and every model is the scripted one.
// Answers whether it was installed; release builds never install it.
bool InstallAiFakeIfAsked(commands::State& state);

// The duration rounded to the millisecond in the short notation: "840ms", "1.5s", "1m2.003s".
std::string ShortDuration(std::chrono::nanoseconds d);

}  // namespace qv::app
