#include "json/bind.h"

#include "apperr/ascii.h"
#include "apperr/printf.h"
#include "json/detail.h"

namespace qv::json {
namespace detail {
namespace {

// The expected type in plain words, from the type's internal name ("int64", "[]string",
// "*db.Line", "Opt[string]", "map[string]int64", a record's name...).
std::string Expected(std::string_view type) {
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
      {"int32", "-2147483648", "2147483647"}, {"int16", "-32768", "32767"}, {"int8", "-128", "127"},
      {"uint64", "0", "18446744073709551615"}, {"uint32", "0", "4294967295"},  {"uint16", "0", "65535"},
      {"uint8", "0", "255"},
  };
  for (const Range& r : kRanges) {
    if (type == r.name) return "an integer from " + std::string(r.lo) + " to " + std::string(r.hi);
  }
  return "an object";
}

}  // namespace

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

Status Finish(DecodeState& st) {
  if (st.hard) return qv::Fail(Err::Plain(st.hard->Text()));
  if (st.soft) return qv::Fail(Err::Plain(st.soft->Text()));
  return Ok();
}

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

Binder::Binder(std::string_view text, std::string_view typeName) : name_(typeName.empty() ? "args" : typeName) {
  if (text.empty() || text == "null") return;
  Result<Value> v = Parse(text);
  if (!v) {
    parseError_ = v.error().Text();
    return;
  }
  owned_ = std::move(*v);
  root_ = &*owned_;
}

Binder::Binder(const Value& v, std::string_view typeName)
    : root_(&v), name_(typeName.empty() ? "args" : typeName) {}

std::string_view Binder::ShortName() const {
  if (name_.empty()) return "struct";
  std::string_view n = name_;
  size_t dot = n.rfind('.');
  return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

void Binder::BindMembers(detail::DecodeState& st, const Object& members) const {
  for (const Member& m : members) {
    const Slot* slot = nullptr;
    for (const Slot& s : slots_) {
      if (s.key == m.key) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      for (const Slot& s : slots_) {
        if (ascii::EqualFold(s.key, m.key)) {
          slot = &s;
          break;
        }
      }
    }
    if (!slot) {
      if (st.strict && !st.soft) {
        detail::DecodeErr e;
        e.text = "json: unknown field " + Quote(m.key);
        st.soft = std::move(e);
      }
      continue;
    }
    std::string outerStruct = std::move(st.structName);
    size_t outerLen = st.path.size();
    st.structName = ShortName();
    if (!st.path.empty()) st.path += '.';
    st.path += slot->key;
    slot->decode(st, m.value, slot->target);
    st.structName = std::move(outerStruct);
    st.path.resize(outerLen);
    if (st.hard) return;
  }
}

Status Binder::Done() {
  if (!parseError_.empty()) return Fail(Err::Plain(parseError_));
  if (!root_ || root_->IsNull()) return Ok();
  detail::DecodeState st;
  st.strict = strict_;
  if (!root_->IsObject()) {
    st.Mismatch(root_->KindName(), name_);
  } else {
    BindMembers(st, root_->Members());
  }
  return detail::Finish(st);
}

}  // namespace qv::json
