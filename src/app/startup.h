#pragma once
// The quorvane program: start-up in a fixed order (logging, data folder, database,
// development seed, purge, command state), then the loopback development backend.
#include <chrono>
#include <cstdio>
#include <string>

#include "db/db.h"

namespace qv::app {

// The whole program; answers the exit status.
int Run(int argc, char** argv);

// Development builds only: when QUORVANE_SEED holds a whole number above 0 and the
// database has no contact, fills it with that many sample contacts in one transaction
// and writes "seeded … in <duration>" to out. Release builds ignore the variable.
void SeedIfAsked(db::DB& database, std::FILE* out = stdout);

// The duration rounded to the millisecond in the short notation: "840ms", "1.5s", "1m2.003s".
std::string ShortDuration(std::chrono::nanoseconds d);

}  // namespace qv::app
