// Signature verification on any key, signature and archive. Input: a mode byte, then the key,
// the signature and the archive separated by NUL bytes. Mode bit 0 set: key and signature are the
// files themselves and are base64-encoded here (so mutations reach the minisign structure);
// clear: they are the base64 texts the feed carries. Property: a signature that verifies stops
// verifying when one byte of the archive changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/base64.h"
#include "updater/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string key(in.substr(0, a)), sig(in.substr(a + 1, b - a - 1));
  std::string archive(in.substr(b + 1));
  if (raw) {
    key = qv::json::Base64Encode(key);
    sig = qv::json::Base64Encode(sig);
  }
  if (!qv::updater::Verify(archive, sig, key)) return 0;
  archive.push_back('\0');
  archive[archive.size() / 2] ^= 0x20;
  if (qv::updater::Verify(archive, sig, key)) {
    std::fprintf(stderr, "property failed: a changed archive still verifies\n");
    std::abort();
  }
  return 0;
}
