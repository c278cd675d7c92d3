/*
 * Turns Values into typed results or refusals with fixed wording. Describe names the offending
 * value, InvalidType wraps that name, and Integer adds a range check on top. KnownMembers::Of
 * scans an object once and keeps views and pointers into it, so the object must outlive the result
 * and stay unmodified while Find is used.
 */
#include "json/strict.h"

#include <algorithm>

#include "apperr/printf.h"

namespace qv::json {

const Value* ExactMember(const Value& v, std::string_view key) {
  const Value* found = nullptr;
  for (const json::Member& m : v.Members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.AsBool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
      // Either reading is enough: 12345678901234567890 fits uint64_t but not int64_t and still
      // counts as an integer.
      const bool integer = !v.IsFloat() && (v.Int64() || v.Uint64());
      return std::string(integer ? "integer `" : "floating point `") + std::string(v.NumberText()) + "`";
    }
    case Value::Kind::String: return "string " + Quote(v.AsString());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Err InvalidType(const Value& v, std::string_view expected) {
  return Errorf("invalid type: %s, expected %s", Describe(v), expected);
}

Err MissingField(std::string_view name) { return Errorf("missing field `%s`", name); }

Result<int64_t> Integer(const Value& v, int64_t lo, int64_t hi, std::string_view expected) {
  if (!v.IsNumber()) return Fail(InvalidType(v, expected));
  auto outOfRange = [&] { return Fail(Errorf("invalid value: integer `%s`, expected %s", v.NumberText(), expected)); };
  std::optional<int64_t> n;
  if (!v.IsFloat()) {
    // The unsigned reading comes first so that 9223372036854775808 with hi = 100 is refused as an
    // out-of-range integer; Int64 alone would find nothing and the refusal would say floating
    // point.
    if (auto u = v.Uint64()) {
      // Above hi is out of range whatever its size.
      if (*u > uint64_t(hi)) return outOfRange();
      n = int64_t(*u);
    } else {
      n = v.Int64();
    }
  }
  if (!n) return Fail(Errorf("invalid type: floating point `%s`, expected %s", v.NumberText(), expected));
  if (*n < lo || *n > hi) return outOfRange();
  return *n;
}

Result<KnownMembers> KnownMembers::Of(const Value& obj, std::initializer_list<std::string_view> known) {
  KnownMembers m;
  for (const auto& [k, v] : obj.Members()) {
    if (std::find(known.begin(), known.end(), k) == known.end()) continue;
    // Checked before the append, so list_ holds a name at most once.
    if (m.Find(k)) return Fail(Errorf("duplicate field `%s`", k));
    m.list_.emplace_back(k, &v);
  }
  return m;
}

const Value* KnownMembers::Find(std::string_view key) const {
  for (const auto& [name, v] : list_) {
    if (name == key) return v;
  }
  return nullptr;
}

}  // namespace qv::json
