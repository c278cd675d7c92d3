#pragma once
// Reading `SELECT *` rows into records by column name rather than place, so that columns
// added by later migrations, in whatever order, are simply dropped.
//
//   auto c = contactsQueryRowNamed<Contact>(q, "SELECT * FROM contacts WHERE id = ?1 AND deleted_at IS NULL",
//                                          contactsFromRow, id);
//   if (!c && c.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("contact"));
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "apperr/err.h"
#include "db/db.h"
#include "db/records.h"

namespace qv::db {

// Where one named column goes. An optional slot is emptied by NULL; NULL into a plain slot
// fails the read.
using ColumnSlot = std::variant<int64_t*, std::string*, std::optional<int64_t>*, std::optional<std::string>*>;
struct NamedColumn {
  std::string_view name;  // exact, case-sensitive
  ColumnSlot slot;
};
using ColumnMap = std::span<const NamedColumn>;

// Reads the current row into the slots its column names map to; other columns are read and
// dropped, and a mapped column missing from the row leaves its slot untouched.
Status contactsScanNamed(const Row& row, ColumnMap map);

// The first row of the query through reader(row) -> Result<T>; further rows are never read.
// No row: the stepping failure if any, else the no-rows failure callers turn into not_found.
template <class T, class F, class... A>
Result<T> contactsQueryRowNamed(Q& q, std::string_view sql, F&& reader, const A&... args) {
  return QueryRow<T>(q, sql, std::forward<F>(reader), args...);
}

// Row readers by name, for single lookups and for QueryList. TagIDs is left empty (the contact
// lookup fills it); custom text that is not valid JSON reads as null.
Result<Contact> contactsFromRow(const Row& row);
Result<Company> companiesFromRow(const Row& row);

}  // namespace qv::db
