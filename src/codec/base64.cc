/*
 * Decodes base64 through a 256-entry table built at compile time, four symbols to three bytes per
 * round. Input ends either between rounds or with padding, after which only newlines may follow.
 */
#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace qv::codec {

namespace {

// Symbol values stop at 63, so 0xff cannot clash with one.
constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[uint8_t(alphabet[i])] = uint8_t(i);
  return t;
}();

Err corrupt(size_t at) { return Err::Plain("illegal base64 data at input byte " + std::to_string(at)); }

bool newline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    // One quantum of four symbols; padding ends the input.
    uint8_t q[4] = {};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Fail(corrupt(si - j));  // padding is required
      }
      char in = src[si++];
      if (uint8_t v = kDecode[uint8_t(in)]; v != kBad) {
        q[j] = v;
        continue;
      }
      if (newline(in)) {
        // Cancels the loop's increment so a newline takes no slot; at j = 0 the unsigned value
        // wraps and ++j brings it back to 0.
        --j;
        continue;
      }
      // One symbol carries only six bits, so padding needs two before it.
      if (in != '=' || j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first '=' is consumed.
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return Fail(corrupt(si));  // trailing data after the padding
      len = j;
      end = true;
      break;
    }
    // "TWE=" gives 19, 22, 4, 0 with len 3, hence 0x4D and 0x61, "Ma".
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out.push_back(char(v >> 16));
    if (len > 2) out.push_back(char(v >> 8));
    if (len > 3) out.push_back(char(v));
    if (end) return out;
  }
}

}  // namespace qv::codec
