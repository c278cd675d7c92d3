// The argument binder on any bytes, into a record with every kind of member it reads. A record it
// fills must write as JSON that binds back to the same record.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// Reached through both an optional and a vector in Args, so nested and element reads are covered.
// The defaulted equality compares every member, which the round trip below relies on.
struct Inner {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  bool operator==(const Inner&) const = default;
};
void JsonFields(qv::json::Binder& b, Inner& r) {
  b.Name("fuzz.inner").Field("id", r.id).Field("name", r.name).Field("tags", r.tags);
}
// Keys here must be the ones JsonFields declares: the second bind is strict, so a key written but
// not declared fails, and one declared but not written comes back as its default.
void JsonWrite(qv::json::Writer& w, const Inner& r) {
  w.BeginObject().Member("id", r.id).Member("name", r.name).Member("tags", r.tags).EndObject();
}

// A member added here is only exercised once it is also in JsonFields and JsonWrite below.
struct Args {
  bool flag = false;
  int8_t i8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::string s;
  std::optional<int64_t> maybe;
  qv::json::Opt<std::string> patch;
  std::vector<int64_t> ids;
  std::map<std::string, double> byName;
  std::map<int64_t, std::string> byId;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  qv::json::Value any;
  bool operator==(const Args&) const = default;
};
void JsonFields(qv::json::Binder& b, Args& a) {
  b.Name("fuzz.args")
      .Field("flag", a.flag)
      .Field("i8", a.i8)
      .Field("i32", a.i32)
      .Field("i64", a.i64)
      .Field("u16", a.u16)
      .Field("u64", a.u64)
      .Field("d", a.d)
      .Field("f", a.f)
      .Field("s", a.s)
      .Field("maybe", a.maybe)
      .Field("patch", a.patch)
      .Field("ids", a.ids)
      .Field("byName", a.byName)
      .Field("byId", a.byId)
      .Field("inner", a.inner)
      .Field("inners", a.inners)
      .Field("any", a.any);
}
void JsonWrite(qv::json::Writer& w, const Args& a) {
  w.BeginObject()
      .Member("flag", a.flag)
      .Member("i8", a.i8)
      .Member("i32", a.i32)
      .Member("i64", a.i64)
      .Member("u16", a.u16)
      .Member("u64", a.u64)
      .Member("d", a.d)
      .Member("f", a.f)
      .Member("s", a.s)
      .Member("maybe", a.maybe)
      .Member("patch", a.patch)
      .Member("ids", a.ids)
      .Member("byName", a.byName)
      .Member("byId", a.byId)
      .Member("inner", a.inner)
      .Member("inners", a.inners)
      .Member("any", a.any)
      .EndObject();
}

// Numbers beyond a double (1e400) in the free-form member are written as null on purpose.
bool AllFinite(const qv::json::Value& v) {
  if (v.IsNumber()) return std::isfinite(v.Double());
  if (v.IsArray()) {
    for (const auto& e : v.Items()) {
      if (!AllFinite(e)) return false;
    }
  }
  if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      if (!AllFinite(m.value)) return false;
    }
  }
  return true;
}

// Aborting ends the process, which libFuzzer reports as a crash; the property and the texts go to
// stderr first.
void Check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::json;
  // data[0] and size - 1 below need at least one byte; at size 0 the subtraction would wrap.
  if (size == 0) return 0;
  // The first byte picks lenient or strict binding.
  bool strict = data[0] & 1;
  // One byte of input gives empty text, which binds nothing, so the default Args goes through the
  // round trip.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Args a;
  {
    Binder b(text, "fuzz.args");
    if (strict) b.Strict();
    JsonFields(b, a);
    // The property is about records that bound, so refused input ends here.
    if (!b.Done()) return 0;
  }
  // An infinite number in this member would come back as null and compare unequal, so such records
  // are left out.
  if (!AllFinite(a.any)) return 0;
  // Opt writes absent and null alike (null), which reads back as "clear".
  if (!a.patch.Set) a.patch = Opt<std::string>::Clear();
  std::string out = Encode(a);
  Args back;
  Binder b(out, "fuzz.args");
  // Strict whatever the first byte said, so a written key that no field takes fails the check.
  b.Strict();
  JsonFields(b, back);
  qv::Status st = b.Done();
  Check(st.has_value(), "a written record binds", out + "\n" + (st ? "" : st.error().Text()));
  Check(back == a, "a written record binds back equal", out + "\n" + Encode(back));
  return 0;
}
