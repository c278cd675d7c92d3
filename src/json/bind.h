#pragma once
// Typed reading of JSON into records (command arguments, patch records...).
//
//   struct ContactUpdateArgs { int64_t id = 0; json::Opt<std::string> email; ... };
//
//   json::Binder b(argText, "commands.contactUpdateArgs");
//   b.Field("id", a.id);
//   b.Field("email", a.email);
//   QV_TRY(b.Done());
//
// Rules (the program's default JSON reading):
// - Empty text or exactly `null` leaves the record as it is (the zero record).
// - Otherwise the text must be one JSON value with only white space around it,
//   and for a record an object (`null` also leaves it unchanged).
// - Each member goes to the field whose key equals it exactly, or else to the
//   first field whose key equals it without regard to ASCII letter case.
//   Members matching no field are ignored (Strict(): refused). A repeated member
//   is read over the earlier one.
// - `null` leaves a plain field unchanged; it empties std::optional, vectors and
//   maps; Opt<T> receives it (Set true, Val empty).
// - A value of the wrong kind fails, and so does a number with a fraction, an
//   exponent or out of range for an integer field. A wrong kind names the member
//   path and the expected and found JSON types in plain words, e.g. "`input.email`
//   must be a string, not a number" (no path: "expected an object, not an array");
//   syntax errors come first and read like "invalid character 'x' looking for
//   beginning of value".
//
// Text is read straight into the record, without a tree of the whole text: memory stays near
// the record's own size. The outcome is the tree's in every case (a repeated key, a failure
// late in the text): an object with a repeated key is read again through a tree, and a syntax
// failure leaves the record as it was (Decode works on a copy of its starting state; Binder
// checks the text first).
//
// Field types: bool, integers, float/double, std::string, std::optional<T>,
// Opt<T>, std::vector<T>, maps with text or integer keys, json::Value (any
// value, kept as is), records, and types with their own reader.
// A record type declares its fields next to it:
//   void JsonFields(json::Binder& b, ContactPatch& p) {
//     b.Name("db.ContactPatch").Field("name", p.name).Field("email", p.email);
//   }
// A type with its own reading provides
//   qv::Status JsonDecode(const json::Value& v, T& out);   // receives null too
// whose failure text is passed on unchanged.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "json/opt.h"
#include "json/stream.h"
#include "json/value.h"

namespace qv::json {

class Binder;

namespace detail {

// One decoding failure. A type mismatch keeps its parts so that the field
// context can be filled in where it is known.
struct DecodeErr {
  bool typeMismatch = false;
  std::string value;       // "string", "number 1.5", "array"...
  std::string type;        // "int64", "[]string", "db.ContactPatch"...
  std::string structName;  // innermost record holding the field
  std::string field;       // dotted path of JSON keys from the root
  std::string text;        // other failures: the whole text
  std::string Text() const;
};

// "`path` must be <expected>, not <found>"; value is a kind name or "number <text>", type an
// internal type name as TypeName gives it.
std::string MismatchText(std::string_view path, std::string_view value, std::string_view type);
// What was found, in plain words: "a string", "an array", "a boolean", "null", or a number's own
// text for "number <text>".
std::string Found(std::string_view value);

struct DecodeState {
  std::string structName;
  std::string path;
  bool strict = false;
  std::optional<DecodeErr> hard;  // stops decoding
  std::optional<DecodeErr> soft;  // first type mismatch; decoding goes on
  void Mismatch(std::string_view value, std::string type);
  void Fail(std::string text);
};

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class E, class A>
inline constexpr bool kIsMap<std::unordered_map<K, V, H, E, A>> = true;

template <class T>
concept OwnReader = requires(const Value& v, T& t) {
  { JsonDecode(v, t) } -> std::same_as<Status>;
};
template <class T>
concept Record = requires(Binder& b, T& t) {
  JsonFields(b, t);
};

template <class T>
std::string TypeName();
template <class T>
void DecodeInto(DecodeState& st, const Value& v, T& out);
template <class T>
void StreamInto(DecodeState& st, Stream& in, T& out);

using DecodeFn = void (*)(DecodeState&, const Value&, void*);
template <class T>
void DecodeErased(DecodeState& st, const Value& v, void* p) {
  DecodeInto(st, v, *static_cast<T*>(p));
}
using StreamFn = void (*)(DecodeState&, Stream&, void*);
template <class T>
void StreamErased(DecodeState& st, Stream& in, void* p) {
  StreamInto(st, in, *static_cast<T*>(p));
}

void DecodeBool(DecodeState& st, const Value& v, bool& out);
void DecodeString(DecodeState& st, const Value& v, std::string& out);
// Integers of the given width; false leaves out unchanged.
bool DecodeSigned(DecodeState& st, const Value& v, int bits, int64_t& out);
bool DecodeUnsigned(DecodeState& st, const Value& v, int bits, uint64_t& out);
bool DecodeDouble(DecodeState& st, const Value& v, double& out);
bool DecodeFloat(DecodeState& st, const Value& v, float& out);
// Map keys written as text.
bool DecodeIntKey(DecodeState& st, std::string_view key, int64_t& out);

}  // namespace detail

class Binder {
 public:
  // Reads argument text (kept by the binder: callers pass temporaries); empty text or exactly
  // `null` binds nothing.
  explicit Binder(std::string_view text, std::string_view typeName = {});
  explicit Binder(const std::string& text, std::string_view typeName = {}) : Binder(std::string_view(text), typeName) {}
  explicit Binder(const char* text, std::string_view typeName = {}) : Binder(std::string_view(text), typeName) {}
  // Reads a value already parsed (null binds nothing); v must outlive the binder.
  explicit Binder(const Value& v, std::string_view typeName = {});
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // The record's type name ("commands.idArg"), for diagnostics; failure texts call it an object.
  Binder& Name(std::string_view typeName) {
    name_ = typeName;
    return *this;
  }
  // Refuse members that match no field: json: unknown field "x".
  Binder& Strict(bool on = true) {
    strict_ = on;
    return *this;
  }
  // Declares one field; key must stay valid until Done().
  template <class T>
  Binder& Field(std::string_view key, T& target) {
    slots_.push_back(Slot{key, &target, &detail::DecodeErased<T>, &detail::StreamErased<T>});
    return *this;
  }
  // Reads the members into the declared fields.
  Status Done();

 private:
  template <class T>
  friend void detail::DecodeInto(detail::DecodeState&, const Value&, T&);
  template <class T>
  friend void detail::StreamInto(detail::DecodeState&, detail::Stream&, T&);
  template <class T>
  friend std::string detail::TypeName();

  struct Slot {
    std::string_view key;
    void* target;
    detail::DecodeFn decode;
    detail::StreamFn stream;
  };
  Binder() = default;  // collects the fields of a nested record
  const Slot* Find(std::string_view key) const;
  void BindMembers(detail::DecodeState& st, const Object& members) const;
  // Reads the members of the object just entered; true when a key came twice (the caller
  // then reads the object again as a tree).
  bool StreamMembers(detail::DecodeState& st, detail::Stream& in) const;
  std::string_view ShortName() const;

  std::string text_;
  bool hasText_ = false;
  const Value* root_ = nullptr;
  std::string name_;
  bool strict_ = false;
  std::vector<Slot> slots_;
};

// Reads one value of any supported type, with the same rules. Unlike Binder,
// empty text is a failure ("unexpected end of JSON input").
template <class T>
Status Decode(const Value& v, T& out);
template <class T>
Status Decode(std::string_view text, T& out);
template <class T>
Status Decode(const std::string& text, T& out) {
  return Decode(std::string_view(text), out);
}
template <class T>
Status Decode(const char* text, T& out) {
  return Decode(std::string_view(text), out);
}

// ---- implementation of the templates ----

namespace detail {

Status Finish(DecodeState& st);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (kIsOpt<T>) {
    return "Opt[" + TypeName<typename decltype(T::Val)::value_type>() + "]";
  } else if constexpr (kIsOptional<T>) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    T probe{};
    Binder b;
    JsonFields(b, probe);
    return b.name_.empty() ? std::string("struct") : b.name_;
  } else {
    return "value";
  }
}

template <class T>
void DecodeInto(DecodeState& st, const Value& v, T& out) {
  if constexpr (OwnReader<T>) {
    Status s = JsonDecode(v, out);
    if (!s) st.Fail(s.error().Text());
  } else if constexpr (kIsOpt<T>) {
    // Handed the member as it is: null clears, anything else is read as a
    // fresh value whose failure stops the whole decode.
    out.Set = true;
    if (v.IsNull()) {
      out.Val.reset();
      return;
    }
    using U = std::remove_cvref_t<decltype(*out.Val)>;
    U tmp{};
    DecodeState inner;
    DecodeInto(inner, v, tmp);
    std::optional<DecodeErr> e = inner.hard ? inner.hard : inner.soft;
    if (!e) {
      out.Val = std::move(tmp);
      return;
    }
    if (e->typeMismatch && (!st.structName.empty() || !st.path.empty())) {
      e->structName = st.structName;
      e->field = st.path;
    }
    if (!st.hard) st.hard = std::move(e);
  } else if constexpr (kIsOptional<T>) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    DecodeInto(st, v, *out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    DecodeBool(st, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    DecodeString(st, v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    DecodeDouble(st, v, out);
  } else if constexpr (std::is_same_v<T, float>) {
    DecodeFloat(st, v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    if (DecodeSigned(st, v, int(sizeof(T) * 8), x)) out = T(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    if (DecodeUnsigned(st, v, int(sizeof(T) * 8), x)) out = T(x);
  } else if constexpr (kIsVector<T>) {
    if (v.IsNull()) {
      out.clear();
      return;
    }
    if (!v.IsArray()) return st.Mismatch(v.KindName(), TypeName<T>());
    out.clear();
    out.reserve(v.size());
    // Elements are named by index in failure texts ("lines[2].qty").
    const size_t outerLen = st.path.size();
    size_t i = 0;
    for (const Value& e : v.Items()) {
      typename T::value_type x{};
      st.path += '[';
      st.path += std::to_string(i++);
      st.path += ']';
      DecodeInto(st, e, x);
      st.path.resize(outerLen);
      if (st.hard) return;
      out.push_back(std::move(x));
    }
  } else if constexpr (kIsMap<T>) {
    using K = typename T::key_type;
    if (v.IsNull()) {
      out.clear();
      return;
    }
    if (!v.IsObject()) return st.Mismatch(v.KindName(), TypeName<T>());
    const size_t outerLen = st.path.size();
    for (const Member& m : v.Members()) {
      typename T::mapped_type x{};
      if (!st.path.empty()) st.path += '.';
      st.path += m.key;
      DecodeInto(st, m.value, x);
      st.path.resize(outerLen);
      if (st.hard) return;
      if constexpr (std::is_same_v<K, std::string>) {
        out.insert_or_assign(m.key, std::move(x));
      } else {
        static_assert(std::is_integral_v<K>, "map keys are texts or integers");
        int64_t k = 0;
        if (DecodeIntKey(st, m.key, k)) out.insert_or_assign(K(k), std::move(x));
      }
    }
  } else if constexpr (Record<T>) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return st.Mismatch(v.KindName(), TypeName<T>());
    Binder b;
    JsonFields(b, out);
    b.BindMembers(st, v.Members());
  } else {
    static_assert(sizeof(T) == 0, "json::Binder: no JSON reading for this type (add JsonFields or JsonDecode)");
  }
}

// Whether a value of T read from text can be restored to its state before the read.
template <class T>
inline constexpr bool kRestorable = std::is_copy_constructible_v<T>&& std::is_copy_assignable_v<T>;

// Reads the object that starts at the cursor again, as a tree: what a key that came twice
// needs (the tree keeps the later value in the earlier place). out and st go back to their
// state before the object.
template <class T>
void Reread(DecodeState& st, Stream& in, Stream::Mark start, T& out, T& before, const std::optional<DecodeErr>& soft) {
  out = std::move(before);
  st.soft = soft;
  st.hard.reset();
  in.Back(start);
  Value v;
  if (in.Read(v)) DecodeInto(st, v, out);
}

// Opens the object a map or record is read from, giving where it starts; none when the value at
// the cursor is null (read through, then onNull), not an object (a mismatch), or unreadable.
template <class T, class OnNull>
std::optional<Stream::Mark> OpenObject(DecodeState& st, Stream& in, OnNull onNull) {
  int c = in.ValueStart();
  if (c < 0) return std::nullopt;
  if (c == 'n') {
    if (in.Null()) onNull();
    return std::nullopt;
  }
  if (c != '{') {
    st.Mismatch(KindAhead(c), TypeName<T>());
    in.Skip();
    return std::nullopt;
  }
  const Stream::Mark start = in.Here();
  if (!in.Object()) return std::nullopt;
  return start;
}

// As DecodeInto, from the value at the cursor. On return the value has been read through (or
// in.Failed()); after a failure that stops decoding the rest is only checked.
template <class T>
void StreamInto(DecodeState& st, Stream& in, T& out) {
  if (st.hard) {
    in.Skip();
    return;
  }
  if constexpr (OwnReader<T> || kIsOpt<T> || std::is_same_v<T, Value> || ((Record<T> || kIsMap<T>)&&!kRestorable<T>)) {
    Value v;
    if (in.Read(v)) DecodeInto(st, v, out);
  } else if constexpr (kIsOptional<T>) {
    int c = in.ValueStart();
    if (c < 0) return;
    if (c == 'n') {
      if (in.Null()) out.reset();
      return;
    }
    if (!out) out.emplace();
    StreamInto(st, in, *out);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    int c = in.ValueStart();
    if (c < 0) return;
    if (c == '{' || c == '[') {
      st.Mismatch(KindAhead(c), TypeName<T>());
      in.Skip();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (c == '"') {
        std::string s;
        if (in.String(s)) out = std::move(s);
        return;
      }
    }
    Value v;
    if (in.Read(v)) DecodeInto(st, v, out);
  } else if constexpr (kIsVector<T>) {
    int c = in.ValueStart();
    if (c < 0) return;
    if (c == 'n') {
      if (in.Null()) out.clear();
      return;
    }
    if (c != '[') {
      st.Mismatch(KindAhead(c), TypeName<T>());
      in.Skip();
      return;
    }
    if (!in.Array()) return;
    out.clear();
    const size_t outerLen = st.path.size();
    size_t i = 0;
    for (bool first = true; in.NextItem(first); first = false) {
      if (st.hard) {
        if (!in.Skip()) return;
        continue;
      }
      typename T::value_type x{};
      st.path += '[';
      st.path += std::to_string(i++);
      st.path += ']';
      StreamInto(st, in, x);
      st.path.resize(outerLen);
      if (in.Failed()) return;
      if (!st.hard) out.push_back(std::move(x));
    }
  } else if constexpr (kIsMap<T>) {
    using K = typename T::key_type;
    const std::optional<Stream::Mark> start = OpenObject<T>(st, in, [&] { out.clear(); });
    if (!start) return;
    T before = out;
    const std::optional<DecodeErr> soft = st.soft;
    const size_t outerLen = st.path.size();
    bool again = false;
    {
      SeenKeys seen(in);
      std::string key;
      for (bool first = true; in.NextKey(first, key); first = false) {
        if (seen.Again(key)) {
          again = true;
          break;
        }
        if (st.hard) {
          if (!in.Skip()) return;
          continue;
        }
        typename T::mapped_type x{};
        if (!st.path.empty()) st.path += '.';
        st.path += key;
        StreamInto(st, in, x);
        st.path.resize(outerLen);
        if (in.Failed()) return;
        if (st.hard) continue;
        if constexpr (std::is_same_v<K, std::string>) {
          out.insert_or_assign(key, std::move(x));
        } else {
          static_assert(std::is_integral_v<K>, "map keys are texts or integers");
          int64_t k = 0;
          if (DecodeIntKey(st, key, k)) out.insert_or_assign(K(k), std::move(x));
        }
      }
    }
    if (again) Reread(st, in, *start, out, before, soft);
  } else if constexpr (Record<T>) {
    // A null leaves the record as it was.
    const std::optional<Stream::Mark> start = OpenObject<T>(st, in, [] {});
    if (!start) return;
    T before = out;
    const std::optional<DecodeErr> soft = st.soft;
    Binder b;
    JsonFields(b, out);
    if (b.StreamMembers(st, in) && !in.Failed()) Reread(st, in, *start, out, before, soft);
  } else {
    static_assert(sizeof(T) == 0, "json::Binder: no JSON reading for this type (add JsonFields or JsonDecode)");
  }
}

}  // namespace detail

template <class T>
Status Decode(const Value& v, T& out) {
  detail::DecodeState st;
  detail::DecodeInto(st, v, out);
  return detail::Finish(st);
}

template <class T>
Status Decode(std::string_view text, T& out) {
  if constexpr (detail::kRestorable<T>) {
    // Read into a copy, so that a syntax failure late in the text leaves out as it was.
    T read = out;
    detail::Stream in(text);
    detail::DecodeState st;
    detail::StreamInto(st, in, read);
    if (!in.End()) return Fail(Err::Plain(in.Error()));
    out = std::move(read);
    return detail::Finish(st);
  } else {
    Value v = QV_TRY(Parse(text));
    return Decode(v, out);
  }
}

}  // namespace qv::json
