/*
 * Turns formula text into tokens, and numbers back into SQL text. Input is first decoded from
 * UTF-8 to code points, and the lexer then walks that array with one index, so token and error
 * positions count code points rather than bytes. Token text is stored as UTF-8 again. Lexing stops
 * at the first error and hands back no partial list. The number writer is independent of the lexer
 * and chooses digits that SQLite reads back as the same double.
 */
#include "formula/expr_lex.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

#include "apperr/printf.h"
#include "apperr/utf8.h"

namespace qv::formula::detail {

namespace {

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

ExprError MakeErr(std::string message, int start, int end) { return ExprError{std::move(message), start, end}; }

std::string Utf8(char32_t c) {
  std::string s;
  utf8::Append(s, c);
  return s;
}

// A run of ASCII digits with at most one full stop, read as the nearest double.
double ParseNumber(std::string_view run) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: a whole part above zero overflowed, anything else underflowed.
    std::string_view whole = run.substr(0, run.find('.'));
    // Four hundred nines have a non-zero whole part and give infinity; "0." with 400 zeros and a 1
    // gives 0. For ".0…01" the whole part is empty, which also counts as zero.
    return whole.find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
  }
  return v;
}

}  // namespace

std::u32string exprDecode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    out += r.cp;
    i += r.len;
  }
  return out;
}

bool exprIsSpace(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

bool exprIsAlphabetic(char32_t c) { return u_isUAlphabetic(UChar32(c)); }

bool exprIsAlphanumeric(char32_t c) {
  if (exprIsAlphabetic(c)) return true;
  switch (u_charType(UChar32(c))) {
    // These may continue a name but not start one unless they are also alphabetic: "x²" is one
    // name, while a leading "²" is an error.
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::expected<std::vector<exprToken>, ExprError> exprLex(std::u32string_view t) {
  std::vector<exprToken> out;
  const int n = int(t.size());
  int i = 0;
  // The length is passed apart from the text because the two can differ: "<>" covers two code
  // points but is stored as "!=". The span is taken before i moves.
  auto op = [&](std::string text, int len) {
    out.push_back(exprToken{kTokOp, 0, std::move(text), i, i + len});
    i += len;
  };
  // Past the end this yields 0, which matches none of the operators tested for.
  auto next = [&](int k) -> char32_t { return i + k < n ? t[i + k] : 0; };
  while (true) {
    if (i >= n) {
      out.push_back(exprToken{kTokEnd, 0, {}, n, n});
      return out;
    }
    const char32_t c = t[i];
    if (exprIsSpace(c)) {
      i++;
      continue;
    }
    if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(t[i + 1]))) {
      int j = i, dots = 0;
      std::string run;
      // Takes in extra full stops too, so "1.2.3" is reported as one bad number instead of being
      // split. Exponents aren't part of a number: "1e5" becomes the number 1 and the name e5.
      for (; j < n && (IsDigit(t[j]) || t[j] == '.'); j++) {
        dots += t[j] == '.';
        run += char(t[j]);
      }
      if (dots > 1) return std::unexpected(MakeErr(Sprintf("“%s” isn't a number", run), i, j));
      double v = ParseNumber(run);
      out.push_back(exprToken{kTokNumber, v, std::move(run), i, j});
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string content;
      int j = i + 1;
      for (;; j++) {
        if (j >= n) return std::unexpected(MakeErr("This text is missing its closing quote", i, n));
        if (t[j] == c) {
          // A doubled quote stands for one quote and doesn't close the literal: 'It''s' yields
          // It's. The other kind of quote needs no doubling.
          if (j + 1 < n && t[j + 1] == c) {
            content += char(c);
            j++;
            continue;
          }
          break;
        }
        // SQLite ends a statement at a NUL byte, so one inside a literal would cut the SQL short.
        if (t[j] == 0) return std::unexpected(MakeErr(Sprintf("“%c” can't be used here", Utf8(0)), j, j + 1));
        utf8::Append(content, t[j]);
      }
      // The span includes both quotes but the content has neither, so whoever emits SQL must quote
      // it again.
      out.push_back(exprToken{kTokText, 0, std::move(content), i, j + 1});
      i = j + 1;
      continue;
    }
    if (c == '_' || exprIsAlphabetic(c)) {
      int j = i;
      std::string name;
      for (; j < n && (t[j] == '_' || exprIsAlphanumeric(t[j])); j++) utf8::Append(name, t[j]);
      out.push_back(exprToken{kTokName, 0, std::move(name), i, j});
      i = j;
      continue;
    }
    switch (c) {
      case '(':
        out.push_back(exprToken{kTokOpen, 0, "(", i, i + 1});
        i++;
        continue;
      case ')':
        out.push_back(exprToken{kTokClose, 0, ")", i, i + 1});
        i++;
        continue;
      case ',':
        out.push_back(exprToken{kTokComma, 0, ",", i, i + 1});
        i++;
        continue;
      case '+':
      case '-':
      case '*':
      case '/':
      case '%': op(std::string(1, char(c)), 1); continue;
      case '=': op("=", next(1) == '=' ? 2 : 1); continue;
      case '!':
        if (next(1) == '=') {
          op("!=", 2);
          continue;
        }
        // A lone "!" falls out to the error below.
        break;
      case '<':
        if (next(1) == '>')
          op("!=", 2);
        else if (next(1) == '=')
          op("<=", 2);
        else
          op("<", 1);
        continue;
      case '>':
        if (next(1) == '=')
          op(">=", 2);
        else
          op(">", 1);
        continue;
      default: break;
    }
    return std::unexpected(MakeErr(Sprintf("“%c” can't be used here", Utf8(c)), i, i + 1));
  }
}

std::string exprNumSQL(double v) {
  // SQLite has no literal for infinity but reads an overflowing one as such,
  // and writes infinity the same way in its JSON.
  if (std::isinf(v)) return v > 0 ? "9e999" : "-9e999";
  if (std::isnan(v)) return "NULL";
  // Whole numbers under this bound fit int64 exactly and are written without a fraction; negative
  // zero comes out as 0.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", int64_t(v));
  // Shortest round-trip digits, laid out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars doesn't accept a leading plus sign and would leave exp at 0.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // 123456.789 prints as 1.23456789e+05: nine digits, point 6, so the stop goes after the sixth.
  // 0.05 is 5e-02: point -1, so one zero goes between "0." and the 5.
  const int point = exp + 1;  // digits before the decimal point
  const int k = int(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (point >= k) {
    out += digits;
    out.append(size_t(point - k), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

}  // namespace qv::formula::detail
