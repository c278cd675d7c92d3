/*
 * Decodes, encodes and repairs UTF-8. Decode judges the sequence at one position and reports how
 * many bytes to skip, at least one even on failure, so a loop over a string always advances.
 * ReplaceIllFormed is built on it and uses Append to write the replacement character.
 */
#include "apperr/utf8.h"

namespace qv::utf8 {

Rune Decode(std::string_view s, size_t i, Ill ill) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  // Lead byte: sequence length and the allowed range of the second byte, which
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c == 0xE0)
    n = 3, lo = 0xA0;
  else if (c == 0xED)
    n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF)
    n = 3;
  else if (c == 0xF0)
    n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    n = 4;
  else if (c == 0xF4)
    n = 4, hi = 0x8F;
  // No length was set, so this is a stray continuation byte, 0xC0, 0xC1 or a byte above 0xF4.
  if (n == 0) return {kReplacement, 1, false};
  // Keeps the payload bits of the lead byte. For E2 82 AC, 0xE2 gives 2, then 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    // The bounds test comes first, so input that ends early is refused without reading past it.
    const bool ok = i + k < s.size() && [&] {
      const auto d = static_cast<unsigned char>(s[i + k]);
      return k == 1 ? d >= lo && d <= hi : d >= 0x80 && d <= 0xBF;
    }();
    // At this point k bytes have been accepted: for E2 82 followed by "x", Subpart skips 2 and
    // Byte skips 1.
    if (!ok) return {kReplacement, ill == Ill::Subpart ? k : 1, false};
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {cp, n, true};
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string ReplaceIllFormed(std::string_view s, Ill ill) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the well-formed bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = Decode(s, i, ill);
    if (!r.ok) {
      // The good bytes before the fault go out first, then the run restarts after the skipped
      // bytes.
      out.append(s, run, i - run);
      Append(out, kReplacement);
      run = i + r.len;
    }
    i += r.len;
  }
  out.append(s, run);
  return out;
}

}  // namespace qv::utf8
