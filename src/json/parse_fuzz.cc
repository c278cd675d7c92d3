// The JSON parser on any bytes. Whatever it accepts, each writer style must write back as text
// that parses to the same value, and the prefix reader must agree with the whole-text reader.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "json/json.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Numbers beyond a double (1e400) are written as null on purpose; such values are left out of
// the round trip.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = Parse(text);
  size_t end = 0;
  auto p = ParsePrefix(text, &end);
  (void)ParseKeepingRepeats(text);
  if (!v) return 0;
  Check(p.has_value() && *p == *v, "ParsePrefix takes the value Parse takes");
  Check(end <= size, "ParsePrefix end inside the text");
  if (!AllFinite(*v)) return 0;
  for (Options o : {Options::Result(), Options::Tool(), Options::Canonical()}) {
    std::string out = Encode(*v, o);
    auto back = Parse(out);
    Check(back.has_value(), "written JSON parses");
    // Tool and Canonical sort object members; compare their writing instead of the tree.
    if (o.sortKeys) {
      Check(Encode(*back, o) == out, "sorted writing is stable");
    } else {
      Check(*back == *v, "written JSON parses back equal");
    }
  }
  return 0;
}
