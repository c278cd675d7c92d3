#pragma once
// The rows each committed write scope of a handle changed, per table, as far as they were
// noted: up to kRowsNoted ids per table and scope, for the latest scopes of each table. The
// view counter reads a view again by these rows when they are all it needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace qv::db {

// A write scope notes at most this many row ids per table; past it, only that many changed.
inline constexpr size_t kRowsNoted = 256;
// The write scopes kept per table.
inline constexpr size_t kScopesNoted = 32;

// The ids of the table's rows changed by the write scopes counted after `after` up to `upTo`
// (values of db.TableWrites() for the table, 0 when absent), ascending, each once; absent when
// not all of them are known (more than kRowsNoted in one scope, or scopes no longer kept).
// Like TableWrites, writes of other processes are not among them.
std::optional<std::vector<int64_t>> RowsChanged(const DB& db, std::string_view table, uint64_t after, uint64_t upTo);

}  // namespace qv::db
