/*
 * Converts between bytes and padded base64 text, four digits of 6 bits for three bytes of 8. The
 * decoder collects up to four digits in an accumulator, skipping line breaks, and finishes at
 * padding or at the end of the text; the encoder does the same split in reverse. Neither keeps
 * state between calls.
 */
#include "json/base64.h"

#include <array>
#include <cstdint>

namespace qv::json {

namespace {

// Computed at compile time: 0 to 63 for a digit, -1 for other bytes. That includes = and line
// breaks, so the decoder must handle those before the lookup.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); i++) t[uint8_t(kAlphabet[i])] = int8_t(i);
  return t;
}();

Err Illegal(size_t at) { return Err::Plain("illegal base64 data at input byte " + std::to_string(at)); }

bool Newline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> Base64Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && Newline(s[i])) i++;
  };
  for (;;) {
    uint32_t acc = 0;
    int n = 0;
    size_t start = i;
    while (n < 4) {
      skip();
      if (i == s.size()) break;
      if (n == 0) start = i;
      char c = s[i];
      if (c == '=') {
        // Padding: only after two or three digits, "==" after two, then nothing but line breaks.
        if (n < 2) return Fail(Illegal(i));
        size_t first = i++;
        if (n == 2) {
          skip();
          if (i == s.size() || s[i] != '=') return Fail(Illegal(first));
          i++;
        }
        skip();
        if (i < s.size()) return Fail(Illegal(i));
        // Moves the digits to the top of the 24 bits, as if the group were full. “Yg==” has the
        // values 24 and 32, together 1568; shifted by 12 that is 6422528, whose top byte is 98,
        // the letter b.
        acc <<= 6 * (4 - n);
        out += char(acc >> 16);
        if (n == 3) out += char(acc >> 8);
        return out;
      }
      int8_t v = kValues[uint8_t(c)];
      if (v < 0) return Fail(Illegal(i));
      acc = acc << 6 | uint32_t(v);
      n++;
      i++;
    }
    if (n == 0) return out;
    if (n < 4) return Fail(Illegal(start));
    out += char(acc >> 16);
    out += char(acc >> 8);
    out += char(acc);
  }
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter: where char is signed, 0xff would widen to -1 and set the bits of
    // the other bytes.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qv::json
