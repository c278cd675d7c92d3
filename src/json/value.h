#pragma once
// The JSON value tree and the strict parser.
//
// A Value is null, a bool, a number, a string, an array or an object. Numbers
// keep the literal text they were read with, so a 20-digit id or 1.0 is written
// back exactly as received; the typed accessors check range and exactness.
// Objects keep their members in declared order; a parsed object holds each key
// once (a repeated member replaces the earlier value in the earlier place).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apperr/err.h"

namespace qv::json {

struct Member;
class Value;
namespace detail {
class Stream;
}
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// Deepest nesting of arrays and objects the parser accepts. Real documents stay
// far below it; the bound keeps recursive walks of a parsed tree off the end of
// the stack.
inline constexpr int kMaxDepth = 1000;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i);
  Value(double d);  // non-finite becomes null (it has no JSON form)
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  // A number from its JSON literal text; null when the text is not a JSON number.
  static Value Number(std::string_view literal);
  static Value MakeArray();
  static Value MakeObject();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }
  // "null", "bool", "number", "string", "array" or "object".
  // The kind in plain words for messages: "a string", "a number", "an object", "a list",
  // "true or false", "null".
  std::string_view KindWords() const;
  std::string_view KindName() const;

  // Scalars; each answers its zero value for a value of another kind.
  bool AsBool() const { return IsBool() ? std::get<bool>(v_) : false; }
  const std::string& AsString() const;
  // The number's literal text ("" for other kinds).
  std::string_view NumberText() const;
  // A float number was written with a fraction or an exponent (or made from a double).
  bool IsFloat() const { return IsNumber() && std::get<NumberLit>(v_).isFloat; }
  // Exact integer access: absent for non-numbers, fractions, exponents and
  // values out of range (so 1.0 and 1e2 are not integers here).
  std::optional<int64_t> Int64() const;
  std::optional<uint64_t> Uint64() const;
  // The nearest double (beyond the range: +-infinity); 0 for non-numbers.
  double Double() const;

  // Containers; the non-const forms turn a null into an empty container first.
  const Array& Items() const;
  Array& Items();
  const Object& Members() const;
  Object& Members();
  size_t size() const;  // elements or members, 0 for scalars

  // Member lookup: the member with exactly this key, else the last one whose key
  // equals it without regard to ASCII letter case; nullptr when none (or not an object).
  const Value* Find(std::string_view key) const;
  // As Find, a shared null when missing.
  const Value& Get(std::string_view key) const;
  // Sets the member with exactly this key, appending it when new (null becomes an object).
  Value& Set(std::string_view key, Value v);
  // Appends an element (null becomes an array).
  Value& Push(Value v);

  // Structural equality; numbers compare by literal text and float-ness.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberLit {
    std::string text;
    bool isFloat = false;
    friend bool operator==(const NumberLit&, const NumberLit&) = default;
  };
  template <class I>
  static NumberLit IntNumber(I i) {
    return NumberLit{std::to_string(i), false};
  }
  friend class detail::Stream;

  std::variant<std::monostate, bool, NumberLit, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete: clang instantiates the variant's destructor with each body.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value::Value(I i)
    : v_(IntNumber(i)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::MakeArray() { return Value(Array{}); }
inline Value Value::MakeObject() { return Value(Object{}); }

// Parses exactly one JSON value with only white space around it. Failures carry
// the decoder's texts: "unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", "invalid character 'x' after top-level value"...
// Ill-formed UTF-8 inside strings becomes U+FFFD.
Result<Value> Parse(std::string_view text);

// As Parse, but objects keep every member as written, a repeated key included
// (for readers that refuse a repeated key).
Result<Value> ParseKeepingRepeats(std::string_view text);

// Parses the first JSON value of text (leading white space skipped) and ignores
// what follows it; *end (when given) receives the offset just past the value.
Result<Value> ParsePrefix(std::string_view text, size_t* end = nullptr);

}  // namespace qv::json
