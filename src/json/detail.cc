/*
 * Checks number text against the JSON grammar and converts it to integers or floating point with
 * std::from_chars. The integer readers refuse whatever is not plain digits within range, while the
 * floating readers store a result on every path and return false only on overflow. Because
 * from_chars reports too large and too small with one error code, the floating path scans such a
 * literal a second time to choose between infinity and zero. No state is kept between calls.
 */
#include "json/detail.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace qv::json::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading non-zero digit of a literal that the
// parser found out of range: positive means too large, otherwise too small.
int64_t LeadingExponent(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  int64_t lead = 0;
  bool found = false;
  int64_t intDigits = 0;
  size_t intStart = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  intDigits = int64_t(i - intStart);
  for (size_t k = intStart; k < i; ++k) {
    if (s[k] != '0') {
      // For "123" this is 3 - 1 - 0 = 2, as in 1.23e2; leading zeros raise k and so lower the
      // result.
      lead = intDigits - 1 - int64_t(k - intStart);
      found = true;
      break;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fracStart = i;
    while (i < s.size() && IsDigit(s[i])) {
      if (!found && s[i] != '0') {
        // In "0.00123" the 1 sits at fraction index 2, giving -3, as in 1.23e-3.
        lead = -int64_t(i - fracStart) - 1;
        found = true;
      }
      ++i;
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    while (i < s.size() && IsDigit(s[i])) {
      // Stops growing at 1e9, so exp stays below 1e10 and cannot overflow however long the
      // exponent is; the remaining digits are still consumed.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return lead + exp;
}

template <class F>
bool ParseFloating(std::string_view s, F& out) {
  F v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  bool neg = !s.empty() && s[0] == '-';
  if (r.ec == std::errc::result_out_of_range) {
    // "1e400" gives 400 and "1e-400" gives -400, so the sign alone separates overflow from
    // underflow.
    if (LeadingExponent(s) > 0) {
      out = neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
      return false;
    }
    out = neg ? -F(0) : F(0);
    return true;
  }
  if (r.ec != std::errc()) {
    out = 0;
    return true;
  }
  out = v;
  return true;
}

}  // namespace

bool IsNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero ends the integer part, so "01" stops at index 1 and fails the final length
  // test.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

bool LiteralIsFloat(std::string_view s) { return s.find_first_of(".eE") != std::string_view::npos; }

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return std::nullopt;
  // Digits are checked first because from_chars would accept a leading part, such as the 1 of
  // "1.5".
  for (size_t k = i; k < s.size(); ++k)
    if (!IsDigit(s[k])) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!IsDigit(c)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ParseDouble(std::string_view s, double& out) { return ParseFloating(s, out); }
bool ParseFloat(std::string_view s, float& out) { return ParseFloating(s, out); }

}  // namespace qv::json::detail
