#pragma once
// The built-in migration list (the SQL files of db/migrations, compiled in) and the
// backfills that run inside the transaction of their file.
//
// The runner itself (MigrateTo, Pending) and the Migration record are in db.h; DB::Open(path)
// migrates with BuiltinMigrations() unless its options name another list.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace qv::db {

// Builds the list from the embedded files: sorted by name in byte order, with the backfill
// chosen by the first four characters of the name ("0002", "0003", "0004").
std::vector<Migration> loadMigrations();
// The list built once at first use and shared read-only afterwards. Its length is the schema
// version this program expects.
const std::vector<Migration>& BuiltinMigrations();

// Default win probability in percent of a stage: 100 for won, 0 for lost, a few well-known
// names, otherwise spread from 10 to 80 over the open stages (index counts open stages from 0).
int64_t DefaultProbability(std::string_view name, std::string_view kind, int64_t index, int64_t openCount);

// After file 2: the normalised duplicate keys of every contact and company, binned ones included.
Status migrateBackfillNorms(Q& q);
// After file 3: rescores every live contact (ScoringRecomputeChanges, its list of changes
// dropped). It runs on the schema as of version 3, so the rescoring reads only tables and
// columns that exist then (contacts' email, phone, company_id, source, last_contacted_at, score,
// deleted_at; tags; contact_tags; deals; stages.kind; score_weights). Tests that need another
// backfill replace the `after` of their own copy of the list and open with it.
Status migrateBackfillScores(Q& q);
// After file 4: each stage's default probability, and each deal's stage history rebuilt
// from the stage-change activities that earlier versions recorded.
Status migrateBackfillIntelligence(Q& q);

}  // namespace qv::db
