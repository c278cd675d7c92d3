#pragma once
// The rows each committed write scope of a handle changed, per table, as far as they were
// noted: up to kRowsNoted ids per table and scope, for the latest scopes of each table. The
// view counter reads a view again by these rows when they are all it needs. For the reference
// columns in kKeyColumns the scope also notes the values its changed rows held before and after
// (the record each row belongs to), so that a write to a table a calculated field reads can be
// traced to the records whose value it moved.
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

// A reference column whose values a changed row held are noted (KeysChanged).
struct KeyColumn {
  std::string_view table, column;
};
inline constexpr KeyColumn kKeyColumns[] = {
    {"contacts", "company_id"},  {"deals", "company_id"},   {"deals", "contact_id"},
    {"followups", "contact_id"}, {"activities", "deal_id"}, {"deal_stage_events", "deal_id"},
};
inline constexpr size_t kKeyColumnCount = std::size(kKeyColumns);

// The ids of the table's rows changed by the write scopes counted after `after` up to `upTo`
// (values of db.TableWrites() for the table, 0 when absent), ascending, each once; absent when
// not all of them are known (more than kRowsNoted in one scope, or scopes no longer kept).
// Like TableWrites, writes of other processes are not among them.
std::optional<std::vector<int64_t>> RowsChanged(const DB& db, std::string_view table, uint64_t after, uint64_t upTo);

// As RowsChanged, for a column of kKeyColumns: every non-null integer the column held in a row
// those scopes inserted, updated or deleted, before the change and after it. Absent when not all
// are known (also for a scope that changed the file's schema, or a column not in kKeyColumns).
std::optional<std::vector<int64_t>> KeysChanged(const DB& db, std::string_view table, std::string_view column,
                                                uint64_t after, uint64_t upTo);

}  // namespace qv::db
