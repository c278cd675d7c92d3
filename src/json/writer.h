#pragma once
// Streaming JSON writer: appends compact JSON text to one std::string.
//
//   json::Writer w;
//   w.BeginObject().Member("id", c.id).Member("name", c.name).Key("tags").BeginArray();
//   for (auto& t : tags) w.String(t);
//   w.EndArray().EndObject();
//   std::string text = w.Take();
//
// Commas and colons are placed by the writer; the caller keeps Begin/End and
// Key/value calls balanced. Nothing is allocated beyond the output text (and a
// key list when a Value's members are written sorted).
//
// Three styles:
//   Result    the program's default: <, > and & written \u003c \u003e \u0026,
//             U+2028/U+2029 escaped, floats in shortest round-trip form ('f'
//             between 1e-6 and 1e21, else exponent form such as 1e+21, 1e-7).
//   Plain     as Result but <, > and & written as themselves (tool catalogue
//             results and MCP replies).
//   Canonical canonical values: only what JSON requires is escaped, floats
//             always carry a fraction or an exponent (12.0, 1e-6, 1e21), Value
//             numbers canonicalised (integers kept exactly).
// In every style ill-formed UTF-8 is replaced by U+FFFD.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "json/opt.h"
#include "json/value.h"

namespace qv::apperr {
struct Error;
}

namespace qv::json {

enum class Style : uint8_t { Result, Plain, Canonical };
enum class FloatStyle : uint8_t { Go, Canonical };

struct Options {
  Style style = Style::Result;
  bool sortKeys = false;  // members of Values in ascending byte order of their keys

  static constexpr Options Result() { return {Style::Result, false}; }
  // Tool catalogue and MCP output: no HTML escaping, Value members sorted.
  static constexpr Options Tool() { return {Style::Plain, true}; }
  static constexpr Options Canonical() { return {Style::Canonical, true}; }
};

// Appends the JSON number text of a finite double (or float); returns false and
// appends nothing when it is NaN or infinite.
bool FormatDouble(double d, FloatStyle style, std::string& out);
bool FormatFloat(float f, FloatStyle style, std::string& out);

class Writer;

namespace detail {
template <class T>
concept Sequence = !std::is_convertible_v<const T&, std::string_view> && requires(const T& t) {
  typename T::value_type;
  t.begin();
  t.end();
  t.size();
}
&&!requires { typename T::mapped_type; };
template <class T>
concept Mapping = requires(const T& t) {
  typename T::key_type;
  typename T::mapped_type;
  t.begin();
  t.end();
};
template <class T>
concept Writable = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};
}  // namespace detail

class Writer {
 public:
  explicit Writer(Options o = Options::Result()) : out_(&own_), opt_(o) {}
  // Appends to out, which must outlive the writer.
  explicit Writer(std::string& out, Options o = Options::Result()) : out_(&out), opt_(o) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject() {
    Sep();
    out_->push_back('{');
    comma_ = false;
    return *this;
  }
  Writer& EndObject() {
    out_->push_back('}');
    comma_ = true;
    return *this;
  }
  Writer& BeginArray() {
    Sep();
    out_->push_back('[');
    comma_ = false;
    return *this;
  }
  Writer& EndArray() {
    out_->push_back(']');
    comma_ = true;
    return *this;
  }
  Writer& Key(std::string_view key) {
    Sep();
    Quoted(key);
    out_->push_back(':');
    comma_ = false;
    return *this;
  }
  Writer& String(std::string_view s) {
    Sep();
    Quoted(s);
    comma_ = true;
    return *this;
  }
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // NaN and infinities have no JSON form: they are written null in every style.
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v) {
    Sep();
    out_->append(v ? "true" : "false");
    comma_ = true;
    return *this;
  }
  Writer& Null() {
    Sep();
    out_->append("null");
    comma_ = true;
    return *this;
  }
  // Text that already is JSON, written unchanged.
  Writer& Raw(std::string_view json) {
    Sep();
    out_->append(json);
    comma_ = true;
    return *this;
  }
  Writer& Value(const json::Value& v);

  // Typed values: bool, integers, floating point, texts, std::optional (null when
  // empty), Opt, sequences (arrays), maps (objects with keys in ascending order of
  // their text, so id 10 comes before 9), json::Value, apperr::Error, and records
  // that provide `void JsonWrite(json::Writer&, const T&)` next to their type.
  template <class T>
  Writer& Val(const T& v);
  template <class T>
  Writer& Member(std::string_view key, const T& v) {
    Key(key);
    return Val(v);
  }
  // Leaves the member out when the value is empty: false, 0, "", an empty
  // optional, an empty list or map, a null Value.
  template <class T>
  Writer& MemberOmitEmpty(std::string_view key, const T& v) {
    if (IsEmpty(v)) return *this;
    return Member(key, v);
  }

  const std::string& str() const { return *out_; }
  // Moves the text out and starts afresh (meant for a writer with its own buffer).
  std::string Take() {
    comma_ = false;
    return std::move(*out_);
  }
  const Options& options() const { return opt_; }
  // Every value has a JSON form now (non-finite numbers are null); kept for callers that check.
  bool ok() const { return error_.empty(); }
  Status status() const;

 private:
  void Sep() {
    if (comma_) out_->push_back(',');
  }
  void Quoted(std::string_view s);
  template <class M>
  void MapValue(const M& m);
  template <class T>
  static bool IsEmpty(const T& v);

  std::string own_;
  std::string* out_;
  Options opt_;
  bool comma_ = false;
  std::string error_;
};

// An Error as {"code","message"} plus "stageId" and "fields" when set.
void WriteError(Writer& w, const apperr::Error& e);
std::string EncodeError(const apperr::Error& e);

// One-call encoders.
std::string Encode(const json::Value& v, Options o = Options::Result());
template <class T>
std::string Encode(const T& v, Options o = Options::Result()) {
  Writer w(o);
  w.Val(v);
  return w.Take();
}

// ---- implementation of the templates ----

template <class T>
Writer& Writer::Val(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(double(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(int64_t(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(uint64_t(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return Null();
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, apperr::Error>) {
    WriteError(*this, v);
    return *this;
  } else if constexpr (detail::kIsOptional<T>) {
    return v ? Val(*v) : Null();
  } else if constexpr (detail::kIsOpt<T>) {
    return v.HasValue() ? Val(*v.Val) : Null();
  } else if constexpr (detail::Writable<T>) {
    JsonWrite(*this, v);
    return *this;
  } else if constexpr (detail::Mapping<T>) {
    MapValue(v);
    return *this;
  } else if constexpr (detail::Sequence<T>) {
    BeginArray();
    for (const auto& e : v) Val(static_cast<const typename T::value_type&>(e));
    return EndArray();
  } else {
    static_assert(sizeof(T) == 0, "json::Writer::Val: no JSON form for this type (add JsonWrite)");
  }
}

template <class M>
void Writer::MapValue(const M& m) {
  using K = typename M::key_type;
  BeginObject();
  if constexpr (std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
    for (const auto& [k, v] : m) Member(k, v);
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      if constexpr (std::is_integral_v<K>)
        items.emplace_back(std::to_string(k), &v);
      else
        items.emplace_back(std::string(std::string_view(k)), &v);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : items) Member(k, *v);
  }
  EndObject();
}

template <class T>
bool Writer::IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string_view(v).empty();
  else if constexpr (detail::kIsOptional<T>)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, json::Value>)
    return v.IsNull();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

}  // namespace qv::json
