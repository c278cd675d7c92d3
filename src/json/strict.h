#pragma once
// Strict reading of records decoded by hand from a Value (rules, repeat patterns, saved
// filters): exact member names and the decoder's wording for every refusal ("missing field
// `x`", "invalid type: integer `3`, expected a string", "invalid value: ...", "duplicate field
// `x`"), so all of them answer alike. Syntax errors stay the parser's.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "json/value.h"

namespace qv::json {

// The member with exactly this key (the later one when repeated); null when absent or when v
// is not an object.
const Value* ExactMember(const Value& v, std::string_view key);

// What a value is, in the decoder's words: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A number literal without a
// fraction or exponent is an integer while it fits 64 bits.
std::string Describe(const Value& v);

// "invalid type: <what v is>, expected <expected>".
Err InvalidType(const Value& v, std::string_view expected);
// "missing field `<name>`".
Err MissingField(std::string_view name);

// An integer in [lo, hi]. Fractions and exponents are refused outright, so no floating-point
// value is ever narrowed; integers too long for 64 bits read as floating point.
Result<int64_t> Integer(const Value& v, int64_t lo, int64_t hi, std::string_view expected);

// The known members of an object by name (unknown ones ignored); a known name given twice is
// refused ("duplicate field `x`"). Read the object with ParseKeepingRepeats to see repeats.
class KnownMembers {
 public:
  static Result<KnownMembers> Of(const Value& obj, std::initializer_list<std::string_view> known);
  const Value* Find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> list_;
};

}  // namespace qv::json
