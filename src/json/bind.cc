/*
 * Binds the members of a JSON object to registered targets, from text or from a parsed value, and
 * words the failures. Done drives it: text is checked whole, then streamed member by member into
 * the matching slots, or parsed into a tree if a top-level key repeats. Decoders record trouble in
 * a shared DecodeState: the first soft error is kept while decoding goes on, a hard one ends the
 * binding. Finish turns that state into the Status.
 */
#include "json/bind.h"

#include <utility>

#include "apperr/ascii.h"
#include "apperr/printf.h"
#include "json/detail.h"

namespace qv::json {
namespace detail {
namespace {

// The expected type in plain words, from the type's internal name ("int64", "[]string",
// "*db.Line", "Opt[string]", "map[string]int64", a record's name...).
std::string Expected(std::string_view type) {
  // Wrappers are peeled from the outside until none is left: *Opt[string] loses the star, then
  // substr(4, 11 - 5) leaves string. The message then names what the JSON must hold, not how it is
  // stored.
  for (;;) {
    if (type.starts_with("*")) {
      type.remove_prefix(1);
    } else if (type.starts_with("Opt[") && type.ends_with("]")) {
      type = type.substr(4, type.size() - 5);
    } else {
      break;
    }
  }
  if (type == "bool") return "true or false";
  if (type == "string") return "a string";
  if (type == "float64" || type == "float32") return "a number";
  if (type == "int64") return "an integer";
  if (type == "interface {}") return "a JSON value";
  if (type.starts_with("[]")) return "an array";
  if (type.starts_with("map[")) return "an object";
  struct Range {
    std::string_view name, lo, hi;
  };
  static constexpr Range kRanges[] = {
      {"int32", "-2147483648", "2147483647"},
      {"int16", "-32768", "32767"},
      {"int8", "-128", "127"},
      {"uint64", "0", "18446744073709551615"},
      {"uint32", "0", "4294967295"},
      {"uint16", "0", "65535"},
      {"uint8", "0", "255"},
  };
  for (const Range& r : kRanges) {
    if (type == r.name) return "an integer from " + std::string(r.lo) + " to " + std::string(r.hi);
  }
  return "an object";
}

}  // namespace

// The value is a kind name or, for numbers, “number ” and the literal text; cutting those 7
// characters lets the message quote the number itself, as in “not 300”.
std::string Found(std::string_view value) {
  if (value.starts_with("number ")) return std::string(value.substr(7));
  if (value == "bool") return "a boolean";
  if (value == "null") return "null";
  if (value == "array" || value == "object") return "an " + std::string(value);
  return "a " + std::string(value);
}

namespace {

std::string NumberDesc(const Value& v) {
  std::string s = "number ";
  s += v.NumberText();
  return s;
}

}  // namespace

std::string MismatchText(std::string_view path, std::string_view value, std::string_view type) {
  std::string want = Expected(type), got = Found(value);
  // A number too large for a double.
  if (want == "a number" && value.starts_with("number ")) want = "a number within ±1.8e308";
  if (path.empty()) return "expected " + want + ", not " + got;
  return "`" + std::string(path) + "` must be " + want + ", not " + got;
}

std::string DecodeErr::Text() const {
  if (!typeMismatch) return text;
  return MismatchText(field, value, type);
}

// Keeps the first mismatch and lets decoding go on. The path is copied now because MemberScope
// cuts it back once the member is done.
void DecodeState::Mismatch(std::string_view value, std::string type) {
  if (soft) return;
  DecodeErr e;
  e.typeMismatch = true;
  e.value = value;
  e.type = std::move(type);
  e.structName = structName;
  e.field = path;
  soft = std::move(e);
}

void DecodeState::Fail(std::string text) {
  if (hard) return;
  DecodeErr e;
  e.text = std::move(text);
  hard = std::move(e);
}

// A hard failure wins even if a mismatch was recorded before it.
Status Finish(DecodeState& st) {
  if (st.hard) return qv::Fail(Err::Plain(st.hard->Text()));
  if (st.soft) return qv::Fail(Err::Plain(st.soft->Text()));
  return Ok();
}

// null is no mismatch: it leaves out as it was, so a value set beforehand survives. The other
// value decoders below treat null the same way, and those for numbers return true only when out
// was written.
void DecodeBool(DecodeState& st, const Value& v, bool& out) {
  if (v.IsNull()) return;
  if (v.IsBool()) {
    out = v.AsBool();
    return;
  }
  st.Mismatch(v.KindName(), "bool");
}

void DecodeString(DecodeState& st, const Value& v, std::string& out) {
  if (v.IsNull()) return;
  if (v.IsString()) {
    out = v.AsString();
    return;
  }
  st.Mismatch(v.KindName(), "string");
}

bool DecodeSigned(DecodeState& st, const Value& v, int bits, int64_t& out) {
  if (v.IsNull()) return false;
  std::string type = "int" + std::to_string(bits);
  if (!v.IsNumber()) {
    st.Mismatch(v.KindName(), std::move(type));
    return false;
  }
  std::optional<int64_t> x = ParseInt64(v.NumberText());
  if (x && bits < 64) {
    // For 8 bits lim is 128, so -128 to 127 pass and 300 becomes a mismatch with int8. At 64 bits
    // the check is skipped because an int64_t already has that range.
    int64_t lim = int64_t(1) << (bits - 1);
    if (*x < -lim || *x >= lim) x.reset();
  }
  if (!x) {
    st.Mismatch(NumberDesc(v), std::move(type));
    return false;
  }
  out = *x;
  return true;
}

bool DecodeUnsigned(DecodeState& st, const Value& v, int bits, uint64_t& out) {
  if (v.IsNull()) return false;
  std::string type = "uint" + std::to_string(bits);
  if (!v.IsNumber()) {
    st.Mismatch(v.KindName(), std::move(type));
    return false;
  }
  std::optional<uint64_t> x = ParseUint64(v.NumberText());
  // The bits < 64 test must come before the shift, since shifting a 64-bit value by 64 is
  // undefined.
  if (x && bits < 64 && *x >= (uint64_t(1) << bits)) x.reset();
  if (!x) {
    st.Mismatch(NumberDesc(v), std::move(type));
    return false;
  }
  out = *x;
  return true;
}

bool DecodeDouble(DecodeState& st, const Value& v, double& out) {
  if (v.IsNull()) return false;
  if (!v.IsNumber()) {
    st.Mismatch(v.KindName(), "float64");
    return false;
  }
  double d = 0;
  if (!ParseDouble(v.NumberText(), d)) {
    st.Mismatch(NumberDesc(v), "float64");
    return false;
  }
  out = d;
  return true;
}

bool DecodeFloat(DecodeState& st, const Value& v, float& out) {
  if (v.IsNull()) return false;
  if (!v.IsNumber()) {
    st.Mismatch(v.KindName(), "float32");
    return false;
  }
  float f = 0;
  if (!ParseFloat(v.NumberText(), f)) {
    st.Mismatch(NumberDesc(v), "float32");
    return false;
  }
  out = f;
  return true;
}

bool DecodeIntKey(DecodeState& st, std::string_view key, int64_t& out) {
  std::optional<int64_t> x = ParseInt64(key);
  if (!x) {
    // Filled in by hand rather than through Mismatch, because the message is about a key and not a
    // value; Text() hands such ready wording back unchanged.
    if (!st.soft) {
      DecodeErr e;
      e.text = (st.path.empty() ? std::string("object") : "`" + st.path + "`") + " keys must be integers, not \"" +
               std::string(key) + "\"";
      st.soft = std::move(e);
    }
    return false;
  }
  out = *x;
  return true;
}

}  // namespace detail

// Empty text and exactly null count as no input, so Done succeeds and the targets stay untouched.
Binder::Binder(std::string_view text, std::string_view typeName)
    : text_(text), hasText_(!text.empty() && text != "null"), name_(typeName.empty() ? "args" : typeName) {}

// Only the address is kept: v must outlive this Binder.
Binder::Binder(const Value& v, std::string_view typeName) : root_(&v), name_(typeName.empty() ? "args" : typeName) {}

std::string_view Binder::ShortName() const {
  if (name_.empty()) return "struct";
  std::string_view n = name_;
  size_t dot = n.rfind('.');
  return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

// An exact match anywhere beats a case-insensitive one, hence two passes: with slots id and ID in
// that order, the key ID finds the second, while Id falls to the first.
const Binder::Slot* Binder::Find(std::string_view key) const {
  for (const Slot& s : slots_) {
    if (s.key == key) return &s;
  }
  for (const Slot& s : slots_) {
    if (ascii::EqualFold(s.key, key)) return &s;
  }
  return nullptr;
}

namespace {

void UnknownField(detail::DecodeState& st, std::string_view key) {
  if (st.strict && !st.soft) {
    detail::DecodeErr e;
    e.text = "json: unknown field " + Quote(key);
    st.soft = std::move(e);
  }
}

// While one member is read: errors name this struct and the member's path; both are put back
// after.
class MemberScope {
 public:
  // The initializers save the old struct name and path length before the body extends the path:
  // inside a, member b makes a.b, and the destructor cuts back to length 1. This works only while
  // scopes nest strictly.
  MemberScope(detail::DecodeState& st, std::string_view structName, std::string_view key)
      : st_(st), outerStruct_(std::exchange(st.structName, std::string(structName))), outerLen_(st.path.size()) {
    if (!st.path.empty()) st.path += '.';
    st.path += key;
  }
  ~MemberScope() {
    st_.structName = std::move(outerStruct_);
    st_.path.resize(outerLen_);
  }
  MemberScope(const MemberScope&) = delete;
  MemberScope& operator=(const MemberScope&) = delete;

 private:
  detail::DecodeState& st_;
  std::string outerStruct_;
  size_t outerLen_;
};

}  // namespace

void Binder::BindMembers(detail::DecodeState& st, const Object& members) const {
  for (const Member& m : members) {
    const Slot* slot = Find(m.key);
    if (!slot) {
      UnknownField(st, m.key);
      continue;
    }
    {
      MemberScope scope(st, ShortName(), slot->key);
      slot->decode(st, m.value, slot->target);
    }
    if (st.hard) return;
  }
}

// Returns true on a repeated key, and stops there with earlier members already bound. After a hard
// failure the remaining values are skipped rather than decoded, which keeps the stream moving
// through the object.
bool Binder::StreamMembers(detail::DecodeState& st, detail::Stream& in) const {
  detail::SeenKeys seen(in);
  std::string key;
  for (bool first = true; in.NextKey(first, key); first = false) {
    if (seen.Again(key)) return true;
    const Slot* slot = st.hard ? nullptr : Find(key);
    if (!slot) {
      if (!st.hard) UnknownField(st, key);
      if (!in.Skip()) return false;
      continue;
    }
    {
      MemberScope scope(st, ShortName(), slot->key);
      slot->stream(st, in, slot->target);
    }
    if (in.Failed()) return false;
  }
  return false;
}

namespace {

// Checks the whole text, so that a syntax failure binds nothing; true when the top-level
// object names a key twice.
bool Check(detail::Stream& in) {
  // A top-level value that isn't an object has no keys to compare; it is only read through here,
  // and Done reports the wrong kind later.
  if (in.ValueStart() != '{') {
    in.Skip();
    return false;
  }
  if (!in.Object()) return false;
  detail::SeenKeys seen(in);
  std::string key;
  bool again = false;
  for (bool first = true; in.NextKey(first, key); first = false) {
    if (seen.Again(key)) again = true;
    if (!in.Skip()) return false;
  }
  return again;
}

}  // namespace

Status Binder::Done() {
  detail::DecodeState st;
  st.strict = strict_;
  if (hasText_) {
    detail::Stream check(text_);
    const bool again = Check(check);
    if (!check.End()) return Fail(Err::Plain(check.Error()));
    if (!again) {
      detail::Stream in(text_);
      int c = in.ValueStart();
      // The syntax has been checked, so a value starting with n can only be null; it binds nothing
      // and is no error.
      if (c == 'n') return Ok();
      if (c != '{') {
        st.Mismatch(detail::KindAhead(c), name_);
      } else if (in.Object()) {
        (void)StreamMembers(st, in);  // no key comes twice: checked above
      }
      return detail::Finish(st);
    }
    // A key twice at the top: bind from the tree, which keeps the later value.
    Value v = QV_TRY(Parse(text_));
    if (v.IsNull()) return Ok();
    if (!v.IsObject()) {
      st.Mismatch(v.KindName(), name_);
    } else {
      BindMembers(st, v.Members());
    }
    return detail::Finish(st);
  }
  // Reached with a parsed value, or with text that the constructor counted as no input; the latter
  // has no root to bind from.
  if (!root_ || root_->IsNull()) return Ok();
  if (!root_->IsObject()) {
    st.Mismatch(root_->KindName(), name_);
  } else {
    BindMembers(st, root_->Members());
  }
  return detail::Finish(st);
}

}  // namespace qv::json
