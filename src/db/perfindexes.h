#pragma once
// Indexes the program's hot statements need at scale, kept beside the numbered schema rather
// than in it: the migrations and user_version stay as they are, and the writing program adds
// these at every open once the schema is current (a read-only open never sees them made).
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

struct PerfIndex {
  std::string_view Name;
  std::string_view SQL;  // CREATE INDEX IF NOT EXISTS ...
};

// Every such index, each with the statements it serves.
const std::vector<PerfIndex>& PerfIndexes();

// A trigram full-text index over one text column, external to its table (rowid = id), kept
// current by triggers named <Name>_ai, _ad and _au.
struct PerfTextIndex {
  std::string_view Name, Table, Column;
};
const std::vector<PerfTextIndex>& PerfTextIndexes();

// Whether the text index and all three of its triggers exist, so that it holds every row.
Result<bool> PerfTextIndexReady(Q& q, const PerfTextIndex& t);

// Creates and fills the text index unless it and its triggers are all present, and turns its
// automatic merging off: FTS5 would otherwise merge segments inside whichever commit crosses
// its work unit (tens of milliseconds at 500k rows, every 64th small write); the program merges
// in the background instead (PerfTextIndexMerge).
Status PerfTextIndexEnsure(Q& q, const PerfTextIndex& t);

// One step of merging the text index's segments, about `pages` pages (at least one term's
// list, so a step at scale still takes milliseconds); answers whether there was work. Levels
// with fewer than four segments are left alone, so an index that no write touched answers
// false at once. Run in a write transaction of its own, so a user's write waits one step at most.
Result<bool> PerfTextIndexMerge(Q& q, const PerfTextIndex& t, int64_t pages);
inline constexpr int64_t kTextIndexMergePages = 16;

// Creates the missing ones; those present cost one lookup each.
Status PerfIndexesEnsure(Q& q);

// Refreshes the planner's row counts where they are missing or stale (PRAGMA optimize, each
// table sampled, not read whole). Run by the program at a quiet moment, never on a command.
Status PerfIndexesOptimize(Q& q);

}  // namespace qv::db
