#pragma once
// Custom field definitions: the record kinds that carry custom fields, the field types, the
// definitions kept in field_defs and the operations that create, change, reorder, archive,
// restore and purge them. The values themselves are in fieldvalues.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::json {
class Binder;
class Value;
class Writer;
}  // namespace qv::json

namespace qv::db {

// ---- record kinds ---------------------------------------------------------------------------

enum class FieldsEntity { Contact, Company, Deal };

// "contact", "company", "deal".
std::string_view AsStr(FieldsEntity e);
// "contacts", "companies", "deals".
std::string_view Table(FieldsEntity e);
// The table alias every query and formula uses: "c", "co", "d".
std::string_view Alias(FieldsEntity e);
// Exactly one of the three words (case-sensitive); else validation "Unknown record type %s".
Result<FieldsEntity> FieldsEntityParse(std::string_view s);

// ---- field types ----------------------------------------------------------------------------

enum class FieldType {
  Text,
  LongText,
  Number,
  Currency,
  Date,
  Checkbox,
  SingleSelect,
  MultiSelect,
  Url,
  Email,
  Phone,
  Calculated,
};

std::string_view AsStr(FieldType t);
// Exactly one of the twelve names; else validation "unknown field type `%s`".
Result<FieldType> FieldTypeParse(std::string_view s);
// The types whose values are plain strings: text, long_text, url, email, phone.
bool IsTexty(FieldType t);

// ---- definitions ----------------------------------------------------------------------------

struct FieldDef {
  std::optional<int64_t> ID;  // absent for a new definition
  FieldsEntity Entity = FieldsEntity::Contact;
  std::string Key;  // member name in the record's custom object; fixed at creation
  std::string Label;
  FieldType Kind = FieldType::Text;
  std::vector<std::string> Options;       // choices of single_select and multi_select
  std::optional<std::string> Expression;  // formula of a calculated field
  bool Required = false;
  bool ShowInList = false;
  std::optional<std::string> GroupName;
  int64_t Position = 0;
  std::optional<int64_t> ArchivedAt;

  bool operator==(const FieldDef&) const = default;
};

// Dry run of a type change.
struct TypeChangePreview {
  int64_t Total = 0;
  int64_t Converted = 0;
  int64_t Archived = 0;
  std::vector<std::string> Samples;  // at most five texts of values that would be archived

  bool operator==(const TypeChangePreview&) const = default;
};

// The key rule: 1 to 40 bytes, a to z first, then a to z, 0 to 9 and _ only.
bool FieldsKeyValid(std::string_view key);
// What a key must satisfy before it is placed in SQL text or a JSON path: the key rule without
// its length limit (collision suffixes may pass 40 bytes). Definitions whose stored key fails
// this (a restored or foreign file) are treated as absent by every reader below.
bool FieldsKeySafe(std::string_view key);
// The JSON path of a key's member in a custom object: $."key". The key must be safe.
std::string FieldsPath(std::string_view key);

// Key derived from a label: deal_source, renewal_date_uk, f_2024_budget, f.
std::string fieldsSlug(std::string_view label);

// JSON forms: the entity and type as their texts (unknown texts fail with the parse messages);
// a definition as its twelve keys in order, absent optionals as null, options always a list.
Status JsonDecode(const json::Value& v, FieldsEntity& out);
Status JsonDecode(const json::Value& v, FieldType& out);
void JsonWrite(json::Writer& w, const FieldsEntity& e);
void JsonWrite(json::Writer& w, const FieldType& t);
void JsonWrite(json::Writer& w, const FieldDef& d);
void JsonFields(json::Binder& b, FieldDef& d);
void JsonWrite(json::Writer& w, const TypeChangePreview& p);

// ---- services of neighbouring areas ---------------------------------------------------------
//
// Definitions call into the formula compiler and the field catalogue through the services of
// the handle they run on (OpenOptions::fields, reached as q.Fields()); a slot left empty means
// the area is not installed, and then the call does nothing: no built-in key is reserved, every
// formula compiles. (Archiving asks the saved views and the index keeper directly.)

// A formula that failed to compile: the compiler's message and its 0-based character start.
struct FieldsFormulaError {
  std::string Message;
  int64_t Start = 0;
};

struct FieldsServices {
  // True when key is a built-in catalogue key of the entity (a new custom key may not take it).
  std::function<bool(FieldsEntity, std::string_view key)> builtinKey;
  // Compiles a calculated field's formula for the entity, with ownKey the field's own key
  // (empty for a new field) and the nesting depth. A formula error is the value; a failure
  // (such as a database error) is returned as is.
  std::function<Result<std::optional<FieldsFormulaError>>(Q&, FieldsEntity, std::string_view formula,
                                                          std::string_view ownKey, int depth)>
      compileFormula;
};

// The services of a handle opened without its own: the field catalogue's.
const FieldsServices& FieldsDefaultServices();

// ---- operations -----------------------------------------------------------------------------

// Every definition, archived ones included, ordered by entity, position, id.
Result<std::vector<FieldDef>> FieldsList(Q& q);
// The active definitions of one entity, in the same order.
Result<std::vector<FieldDef>> FieldsActive(Q& q, FieldsEntity entity);
// One definition by id; not_found "field not found".
Result<FieldDef> FieldsGet(Q& q, int64_t id);
// The definition with that entity and key, archived or not; absent when there is none.
Result<std::optional<FieldDef>> FieldsByKey(Q& q, FieldsEntity entity, std::string_view key);
// Creates (no ID) or changes a definition; answers the stored definition.
Result<FieldDef> FieldsSave(Q& q, const FieldDef& in);
// Dry run of saving def over the stored definition id: counts, writes nothing.
Result<TypeChangePreview> FieldsPreview(Q& q, int64_t id, const FieldDef& def);
// Positions 0, 1, ... in the order of ids; answers FieldsList.
Result<std::vector<FieldDef>> FieldsReorder(Q& q, std::span<const int64_t> ids);
// Refused (conflict) while a saved view of the entity filters or sorts on the field; syncs
// the expression indexes after archiving.
Status FieldsArchive(Q& q, int64_t id);
Result<FieldDef> FieldsRestore(Q& q, int64_t id);
// Deletes the definitions archived more than 30 days ago, with their values; answers the count.
Result<int64_t> FieldsPurge(Q& q);
// FieldsPurge with the clock given (Unix seconds).
Result<int64_t> fieldsPurgeAt(Q& q, int64_t now);

// Converts the stored values of old's key for the definition nw (same entity and key, new type
// or new choices); values that do not convert go to field_value_archive.
Status fieldsRetype(Q& q, const FieldDef& old, const FieldDef& nw);

}  // namespace qv::db
