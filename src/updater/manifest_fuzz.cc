// The update feed's answer on any body. Input: the running version, a line feed, the body.
// Properties: an update offered is newer than the running version and the running version is
// not newer than it; the pre-release order is antisymmetric.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/updater.h"

namespace {

[[noreturn]] void Broke(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "property failed: %s\n[%.*s] [%.*s]\n", what, int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::updater;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view current = in.substr(0, nl), body = in.substr(nl + 1);
  auto found = ReadManifest(body, current);
  if (!found || !*found) return 0;
  const Update& u = **found;
  auto newer = NewerThan(u.info.version, current);
  if (!newer || !*newer) Broke("the offered version is newer", u.info.version, current);
  auto older = NewerThan(current, u.info.version);
  if (!older || *older) Broke("the running version is not newer than the offer", current, u.info.version);
  auto c = ParseVersion(u.info.version), r = ParseVersion(current);
  if (!c || !r) Broke("both versions parse", u.info.version, current);
  if (ComparePre(c->pre, r->pre) != -ComparePre(r->pre, c->pre)) Broke("ComparePre is antisymmetric", c->pre, r->pre);
  return 0;
}
