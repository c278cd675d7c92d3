#pragma once
// The start-up purge: records kept in the bin for more than 30 days are removed for good,
// with archived custom fields of the same age and the attachment rows and files nobody needs.
#include <cstdint>
#include <functional>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

// Runs once per start, right after the database is opened. In one write transaction it removes
// follow-ups, deals, contacts and companies deleted more than 30 days before now (exactly 30
// days stays), the purgeable field definitions and the attachment rows; any failure rolls all
// of it back and is returned. Only after the commit are the attachment files nobody names
// removed; trouble with the files is logged, not returned. Answers the rows removed.
Result<int64_t> PurgeDeleted(DB& db);
Result<int64_t> PurgeDeleted(DB& db, int64_t now);

}  // namespace qv::db
