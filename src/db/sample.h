#pragma once
// The sample set a new user can add to see a working board, and take out again: two
// companies, five contacts, three deals and two follow-ups, each marked " (sample)" and the
// contacts tagged "sample". The ids of the last set added are kept in the setting sampleIds.
// Rows are written with plain statements: no rule fires and no record event is raised.
// Both run inside the caller's write transaction and stop at the first failing statement.
#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

// Adds one full set and records its ids (only this set's) in sampleIds.
Status AddSample(Q& q);
// Hard-deletes the records named by sampleIds (a sample company another contact joined stays),
// then the "sample" tag when no contact carries it, and empties sampleIds.
Status RemoveSample(Q& q);

}  // namespace qv::db
