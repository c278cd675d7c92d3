#pragma once
// Custom field values: the canonical form of loosely typed JSON values and its writer, the
// validation of incoming values per field type, the writing of values into a record's custom
// object, the conversion of values between field types, and the calendar routines of dates.
//
// A canonical value is a json::Value holding null (absent), a bool, a 64-bit integer, a
// finite 64-bit float, a text, a list or an object, with every number rebuilt from its
// value: an integer literal within 64 bits stays an integer, any other number is a float.
// Equal values are then equal Values and give equal text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/fields.h"
#include "json/value.h"

namespace qv::db {

// ---- codec ------------------------------------------------------------------------------------

// The canonical form of a value. A number beyond the float range keeps its literal: it is
// written null, a number field refuses it, currency and date fields saturate it.
json::Value fieldsCanon(const json::Value& v);
// The first JSON value at the start of the text, canonical; null when it does not parse.
json::Value fieldsDecode(std::string_view text);
// A JSON number text: the integer when it is a base-10 64-bit integer, else a float.
json::Value fieldsNumber(std::string_view text);
// Appends the canonical JSON text: object keys in ascending byte order, floats with a
// fraction or an exponent (12.0, 1e-6), only what JSON requires escaped, no spaces.
void fieldsWriteJSON(std::string& out, const json::Value& v);
std::string fieldsJSON(const json::Value& v);
// Appends one JSON string literal in the canonical form.
void fieldsWriteString(std::string& out, std::string_view s);
// The canonical number text of a float; "null" for NaN and infinities.
std::string fieldsFloat(double x);
// A complete float literal (sign, digits with an optional point, exponent; inf, infinity,
// nan in any case), without white space, '_', hex or 'p' forms. Beyond range: +-infinity.
std::optional<double> fieldsParseF64(std::string_view s);
// Nearest integer, halves away from zero; NaN gives 0, out of range saturates.
int64_t fieldsRoundI64(double x);

// ---- values -----------------------------------------------------------------------------------

// One stored value of one record.
struct fieldsValue {
  int64_t id = 0;
  json::Value v;
};

// Validates and normalises an incoming value for the field; null means clear.
Result<json::Value> FieldsNormalize(const json::Value& v, const FieldDef& def);
// Sets (or clears) one value of one record; answers the stored value (null after a clear).
Result<json::Value> FieldsSetValue(Q& q, FieldsEntity entity, int64_t recordId, std::string_view key,
                                   const json::Value& v);
// Sets several values in ascending byte order of their keys; the first failure stops.
Status FieldsSetValues(Q& q, FieldsEntity entity, int64_t recordId, const std::map<std::string, json::Value>& values);
// The same from a JSON object; null does nothing, any other non-object is refused.
Status FieldsSetValues(Q& q, FieldsEntity entity, int64_t recordId, const json::Value& values);
// Every stored value of the field's key (soft-deleted records included), in table order.
Result<std::vector<fieldsValue>> fieldsValuesOf(Q& q, const FieldDef& def);
// A value of a field of definition from as a value for definition to; absent when it
// cannot be converted or fails the target's normalisation. Never fails.
std::optional<json::Value> FieldsConvert(const json::Value& v, const FieldDef& from, const FieldDef& to);
// Text of a value: texts as is, Yes/No, list elements joined by ", ", else canonical JSON.
std::string fieldsAsText(const json::Value& v);

// ---- dates ------------------------------------------------------------------------------------

struct CivilDate {
  int64_t Year = 1970;
  int Month = 1;  // 1 to 12
  int Day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

// "year-month-day" (or with "/") to the Unix seconds of the day's UTC midnight. The day is
// not compared with the month's length (Feb 31 runs on into March); absent on any failure,
// a date outside the 64-bit seconds range included.
std::optional<int64_t> FieldsParseDate(std::string_view s);
// The UTC calendar day of Unix seconds (a negative second belongs to the day before).
CivilDate FieldsCivil(int64_t secs);
CivilDate fieldsCivilFromDays(int64_t days);
// "%04d-%02d-%02d" of FieldsCivil.
std::string fieldsChronoLikeDate(int64_t secs);

}  // namespace qv::db
