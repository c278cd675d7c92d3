#pragma once
// Expression indexes on custom fields: one partial index per stored custom field that some
// saved view filters or sorts on, over the very expression and live-record condition the
// query compiler emits, so SQLite can use it for the views' counts and pages. The indexes
// made here are recorded in field_indexes; only recorded ones are ever dropped.
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"
#include "db/fields.h"

namespace qv::db {

// "cfx_<entity>_<key>", e.g. cfx_deal_budget.
std::string FieldIndexName(FieldsEntity e, std::string_view key);

// The name of the field's expression index when one is in place in the shape made here (so it
// holds the field's value of every live record), else none.
Result<std::optional<std::string>> FieldIndexInPlace(Q& q, const FieldDef& def);

// Creates the indexes the saved views need and drops the recorded ones they no longer need
// (field archived, no longer indexable, or no view using it). Runs inside the caller's write
// transaction: a rollback takes the indexes and their records back with everything else.
Status QuerySyncIndexes(Q& q);

}  // namespace qv::db
