#pragma once
// ASCII case: keys, keywords, file extensions and host names compare without regard to
// A-Z/a-z only, whatever the process locale; other bytes (UTF-8 included) are left alone.
#include <string>
#include <string_view>

namespace qv::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether a and b are equal once A-Z are lowered.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// s with A-Z lowered.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace qv::ascii
