/*
 * Reduces typed e-mails, phone numbers, names and web addresses to comparable keys. Everything
 * that depends on Unicode goes through ForEachChar, which feeds the splitting, trimming and
 * lower-casing helpers that the normalizers combine. UnicodeFields and UnicodeTrim return views
 * into their argument, so that text has to outlive them; the normalizers return strings of their
 * own.
 */
#include "db/normalize.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "apperr/utf8.h"

namespace qv::db {

namespace {

// Calls f(code point, byte offset, byte length) for every character of s. Ill-formed bytes
// read as U+FFFD, one for each longest start of a sequence as ICU reads them, so stored keys
// keep their form.
template <class F>
void ForEachChar(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i, utf8::Ill::Subpart);
    f(UChar32(r.cp), i, r.len);
    i += r.len;
  }
}

bool IsSpace(UChar32 c) { return u_isUWhiteSpace(c); }

// Combining marks belong to neither group, so a company name spelled with a separate accent is
// split at that accent.
bool IsLetterOrNumber(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

}  // namespace

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t wordStart = std::string_view::npos;
  ForEachChar(s, [&](UChar32 c, size_t off, size_t) {
    if (IsSpace(c)) {
      // A word ends where the white space starts; npos means no word is open, so runs of spaces
      // add nothing.
      if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart, off - wordStart));
      wordStart = std::string_view::npos;
    } else if (wordStart == std::string_view::npos) {
      wordStart = off;
    }
  });
  if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart));
  return out;
}

namespace {

std::string Join(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Expects a lower-cased word without punctuation, as NormalizeCompanyName passes it.
bool IsLegalSuffix(std::string_view w) {
  static constexpr std::array<std::string_view, 22> kSuffixes = {
      "inc", "incorporated", "llc", "ltd", "limited", "co",   "corp", "corporation", "company", "gmbh", "plc",
      "sa",  "bv",           "pty", "ag",  "srl",     "sarl", "oy",   "ab",          "as",      "llp",  "lp"};
  return std::find(kSuffixes.begin(), kSuffixes.end(), w) != kSuffixes.end();
}

}  // namespace

std::string_view UnicodeTrim(std::string_view s) {
  size_t begin = std::string_view::npos, end = 0;
  ForEachChar(s, [&](UChar32 c, size_t off, size_t len) {
    if (IsSpace(c)) return;
    if (begin == std::string_view::npos) begin = off;
    // Moves past each character that is not white space, so it ends up after the last one and
    // inner spaces are kept: " a b " gives begin 1, end 4.
    end = off + len;
  });
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachChar(s, [&](UChar32 c, size_t, size_t) { utf8::Append(out, char32_t(u_tolower(c))); });
  return out;
}

std::optional<std::string> NormalizeEmail(const std::optional<std::string>& email) {
  if (!email) return std::nullopt;
  std::string e = UnicodeLower(UnicodeTrim(*email));
  if (e.find('@') == std::string::npos) return std::nullopt;
  return e;
}

std::optional<std::string> NormalizePhone(const std::optional<std::string>& phone) {
  if (!phone) return std::nullopt;
  std::string digits;
  for (char c : *phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() <= 6) return std::nullopt;
  // Twelve digits lose their first two, so a number matches with or without its country code.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::optional<std::string> NormalizeCompanyName(std::string_view name) {
  std::string lower = UnicodeLower(name);
  std::string cleaned;
  cleaned.reserve(lower.size());
  // Punctuation turns into a space, not into nothing, so the words around it stay apart: "Smith &
  // Co." splits into "smith" and "co", and the legal form is then dropped.
  ForEachChar(lower, [&](UChar32 c, size_t off, size_t len) {
    if (IsLetterOrNumber(c) || IsSpace(c))
      cleaned.append(lower, off, len);
    else
      cleaned += ' ';
  });
  // The words point into cleaned, which has to stay unchanged until Join has copied them.
  std::vector<std::string_view> words = UnicodeFields(cleaned);
  while (words.size() > 1 && IsLegalSuffix(words.back())) words.pop_back();
  if (words.empty()) return std::nullopt;
  return Join(words);
}

std::optional<std::string> NormalizeDomain(const std::optional<std::string>& website) {
  if (!website) return std::nullopt;
  std::string d = UnicodeLower(UnicodeTrim(*website));
  if (size_t p = d.rfind("://"); p != std::string::npos) d.erase(0, p + 3);
  if (size_t p = d.find_first_of("/?#"); p != std::string::npos) d.erase(p);
  if (size_t p = d.find(':'); p != std::string::npos) d.erase(p);
  while (d.starts_with("www.")) d.erase(0, 4);
  if (d.empty() || d.find('.') == std::string::npos) return std::nullopt;
  return d;
}

std::string NormalizePersonName(std::string_view name) {
  // Plain ASCII, the common case, in one pass: its only White_Space is tab to carriage return
  // and the space, and u_tolower changes only A to Z.
  if (std::ranges::all_of(name, [](char c) { return (unsigned char)c < 0x80; })) {
    std::string out;
    out.reserve(name.size());
    bool gap = false;
    for (char c : name) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        // A space is owed only once something has been written, and is paid by the next character,
        // so neither leading nor trailing white space reaches the key.
        gap = !out.empty();
        continue;
      }
      if (gap) out += ' ';
      gap = false;
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
  }
  return UnicodeLower(Join(UnicodeFields(name)));
}

}  // namespace qv::db
