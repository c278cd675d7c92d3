#pragma once
// The field catalogue: what a field key of a contact, company or deal means inside the record
// queries (an SQL expression over the query's table aliases and a kind), the list of fields a
// user can pick from, and the compilation of formulas against the fields in the database.
//
// Every expression here is placed inside statements whose FROM clause defines the aliases
// c (contacts), co (companies), d (deals) with s (the deal's stage); see query.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/fields.h"
#include "formula/expr.h"

namespace qv::json {
class Writer;
}

namespace qv::db {

// The kinds that filters, sorting, values and the interface know.
enum class Kind : uint8_t { Text, Number, Currency, Date, Boolean, Select, MultiSelect, Tags, Company, Contact };

// "text", "number", "currency", "date", "boolean", "select", "multi_select", "tags", "company", "contact".
std::string_view AsStr(Kind k);
void JsonWrite(json::Writer& w, Kind k);
// The kind of a stored custom field type; calculated fields take KindOfTy of their formula.
Kind KindOfFieldType(FieldType t);
// number, boolean and date keep their names; every other formula type is text.
Kind KindOfTy(formula::Ty t);

// One row of a built-in catalogue; sql is empty for tags.
struct BuiltinField {
  std::string_view key;
  std::string_view label;
  Kind kind;
  std::string_view sql;
  bool calculated;
};

// The record type's built-in fields in catalogue order (14 contact, 5 company, 17 deal rows).
std::span<const BuiltinField> QueryBuiltins(FieldsEntity e);
// The row with exactly this key, or nullptr.
const BuiltinField* QueryBuiltin(FieldsEntity e, std::string_view key);

// What a field key means in a query.
struct Resolved {
  std::string SQL;
  db::Kind Kind = db::Kind::Text;

  bool operator==(const Resolved&) const = default;
};

// One entry of the field list sent to the interface.
struct FieldInfo {
  std::string Key;
  std::string Label;
  db::Kind Kind = db::Kind::Text;
  std::vector<std::array<std::string, 2>> Options;  // (value, label) pairs
  bool Calculated = false;
  bool Custom = false;
  std::optional<std::string> Group;

  bool operator==(const FieldInfo&) const = default;
};
// {"key","label","kind","options","calculated","custom","group"}.
void JsonWrite(json::Writer& w, const FieldInfo& f);

// Resolves a key (exact match, letter case included) for filters, sort keys and value
// columns: a built-in row, else an active custom field. Unknown or archived: validation
// "No field called “%s”"; a calculated field whose formula does not compile: validation
// "%s: %s" (label, formula message). Database failures are returned as they are.
Result<Resolved> QueryResolve(Q& q, FieldsEntity e, std::string_view key);

// The field resolver of formulas: name as written in a formula (any letter case), depth 0
// for the formula being compiled. Absent when the name is no usable field (unknown,
// archived, a list field, a calculated field that does not compile, depth past 4); the
// error is kept for a failing read.
Result<std::optional<formula::FieldSql>> QueryFieldSql(Q& q, FieldsEntity e, std::string_view name, int depth);

// The fields of a record type: built-in rows in catalogue order (with the choices of
// lifecycle, status, stages, pipelines and lost reasons), then the active custom fields;
// a calculated field whose formula no longer compiles is left out.
Result<std::vector<FieldInfo>> QueryCatalog(Q& q, FieldsEntity e);

// The text with its first code point upper-cased.
std::string queryCap(std::string_view s);

// Names resolve only in formulas compiled at depth 0 to this; deeper chains fail.
inline constexpr int kExprMaxDepth = 4;
// The largest SQL one compilation may produce once calculated fields are inlined.
inline constexpr size_t kExprMaxSqlBytes = size_t(1) << 20;
// The formula error past that size; it marks the whole formula.
inline constexpr std::string_view kExprTooLarge =
    "This formula gets too large once its calculated fields are filled in";

// Compiles a formula of record type e against the fields in the database. selfKey is the key
// of the field being defined (empty for none): it resolves neither in the formula nor in any
// calculated field reached from it, so a formula that would lead back to its own field is
// refused. depth is the nesting level (0 for a formula compiled for its own sake). A database
// failure while resolving a name leaves that name unresolved.
std::expected<formula::Compiled, formula::ExprError> ExprCompileDepth(Q& q, FieldsEntity e, std::string_view formula,
                                                                      std::string_view selfKey, int depth);

// The field editor's formula check: the formula's type ("number", "text", "date", "boolean")
// when it compiles at depth 0 with selfKey as the field being edited (empty for a new field),
// else the formula error. JSON: {"type": text or null, "error": {"message","start","end"} or null}.
struct FormulaCheck {
  std::optional<std::string> Type;
  std::optional<formula::ExprError> Error;

  bool operator==(const FormulaCheck&) const = default;
};
void JsonWrite(json::Writer& w, const FormulaCheck& c);
FormulaCheck ExprCheck(Q& q, FieldsEntity e, std::string_view formula, std::string_view selfKey);

// The catalogue's part of the definitions' services: built-in keys and formula compilation.
void CatalogFieldsServices(FieldsServices& s);

}  // namespace qv::db
