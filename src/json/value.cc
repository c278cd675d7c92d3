/*
 * Stores a JSON value in one variant and converts on access. Numbers stay as text and are parsed
 * again on each typed read. Const accessors answer a wrong kind with a shared empty object, while
 * the non-const Items and Members replace the content, which is how Set and Push build a tree from
 * a null.
 */
#include "json/value.h"

#include <cmath>

#include "apperr/ascii.h"
#include "json/detail.h"
#include "json/writer.h"

namespace qv::json {
namespace {

// Returned by reference on a kind mismatch, so those references stay valid after the Value is
// gone.
const std::string kEmpty;
const Array kNoItems;
const Object kNoMembers;
const Value kNull;

}  // namespace

Value::Value(double d) {
  // Returning early leaves v_ at its first alternative, which is null.
  if (!std::isfinite(d)) return;
  std::string text;
  FormatDouble(d, FloatStyle::Go, text);
  // Marked as float even when the text has no fraction: 12.0 is stored as "12" and still differs
  // from the integer 12.
  v_ = NumberLit{std::move(text), true};
}

Value Value::Number(std::string_view literal) {
  Value v;
  if (detail::IsNumberLiteral(literal)) v.v_ = NumberLit{std::string(literal), detail::LiteralIsFloat(literal)};
  return v;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

std::string_view Value::KindWords() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "true or false";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "a list";
    case Kind::Object: return "an object";
  }
  return "null";
}

const std::string& Value::AsString() const { return IsString() ? std::get<std::string>(v_) : kEmpty; }

std::string_view Value::NumberText() const {
  return IsNumber() ? std::string_view(std::get<NumberLit>(v_).text) : std::string_view();
}

std::optional<int64_t> Value::Int64() const {
  if (!IsNumber()) return std::nullopt;
  return detail::ParseInt64(std::get<NumberLit>(v_).text);
}

std::optional<uint64_t> Value::Uint64() const {
  if (!IsNumber()) return std::nullopt;
  return detail::ParseUint64(std::get<NumberLit>(v_).text);
}

double Value::Double() const {
  if (!IsNumber()) return 0;
  double d = 0;
  detail::ParseDouble(std::get<NumberLit>(v_).text, d);
  return d;
}

const Array& Value::Items() const { return IsArray() ? std::get<Array>(v_) : kNoItems; }

Array& Value::Items() {
  // Whatever was held before is dropped, a string or number as well as a null.
  if (!IsArray()) v_ = Array{};
  return std::get<Array>(v_);
}

const Object& Value::Members() const { return IsObject() ? std::get<Object>(v_) : kNoMembers; }

Object& Value::Members() {
  if (!IsObject()) v_ = Object{};
  return std::get<Object>(v_);
}

size_t Value::size() const {
  if (IsArray()) return std::get<Array>(v_).size();
  if (IsObject()) return std::get<Object>(v_).size();
  return 0;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = std::get<Object>(v_);
  const Value* folded = nullptr;
  for (const Member& m : o) {
    if (m.key == key) return &m.value;
    // Overwritten on each folded match, so the last one wins, but an exact key further on still
    // takes precedence.
    if (ascii::EqualFold(m.key, key)) folded = &m.value;
  }
  return folded;
}

const Value& Value::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : kNull;
}

// The returned reference points into the member vector; a later append to the same object may
// reallocate it and leave the reference dangling.
Value& Value::Set(std::string_view key, Value v) {
  Object& o = Members();
  for (Member& m : o) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  o.push_back(Member{std::string(key), std::move(v)});
  return o.back().value;
}

Value& Value::Push(Value v) {
  Array& a = Items();
  a.push_back(std::move(v));
  return a.back();
}

// Members compare in order, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace qv::json
