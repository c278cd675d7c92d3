/*
 * Expands printf-style messages in the manner of Go's fmt package. SprintfV walks the format once
 * and takes arguments from left to right; a missing argument, or one a numeric verb cannot use,
 * shows up as a "%!" marker in the text. Plain and Natural give a value its default form, Quote
 * escapes that form for %q, and numbers with width or precision go through the fmt library.
 */
#include "apperr/printf.h"

#include <fmt/format.h>

#include <cmath>

#include "apperr/utf8.h"

namespace qv {

namespace {

// False makes Quote write an escape. Besides control characters this refuses ones that would be
// invisible or break a line: the soft hyphen, the line and paragraph separators, the byte order
// mark and private-use characters.
bool IsPrintable(uint32_t r) {
  // Close to Go's strconv.IsPrint for the ranges that matter in messages.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

std::string Natural(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Go's %v for float64 is %g with the shortest representation.
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-4 yet must print as "0", not in exponent form.
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    std::string s = fmt::format("{}", d);  // shortest round-trip digits
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e), exp = s.substr(e + 1);
      char sign = '+';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
        sign = exp[0];
        exp = exp.substr(1);
      }
      // Go writes at least two exponent digits, so an exponent of 5 becomes "05", as in 1e-05.
      if (exp.size() < 2) exp = "0" + exp;
      return mant + "e" + sign + exp;
    }
    return s;
  }
  std::string s = fmt::format("{}", d);
  // Whole numbers lose a trailing ".0", so 2.0 prints as "2".
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Text for a value when no numeric format applies; the last branch serves both integer types.
std::string Plain(const FmtArg& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return Natural(x);
        else
          return fmt::format("{}", x);
      },
      a.v);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune rune = utf8::Decode(s, i);
    // Decode runs in its default per-byte mode, so a broken sequence is escaped one byte at a time
    // and the original bytes stay readable in the output.
    if (!rune.ok) {
      out += fmt::format("\\x{:02x}", (unsigned char)s[i]);
      i += 1;
      continue;
    }
    // The index moves on before the switch, because a continue in there goes straight to the next
    // character of the outer loop.
    i += rune.len;
    const uint32_t r = rune.cp;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (IsPrintable(r)) {
      utf8::Append(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

// The index next counts the arguments consumed so far; arguments left over at the end are ignored
// without a marker.
std::string SprintfV(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Remembers where the percent sign stood, so a placeholder cut off by the end of the format
    // can be copied as written: "%5" stays "%5".
    size_t start = i++;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A doubled percent sign consumes no argument.
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    // flags, width, precision
    std::string spec;
    while (i < f.size() && std::string_view("+-# 0").find(f[i]) != std::string_view::npos) spec += f[i++];
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') spec += f[i++];
    if (i < f.size() && f[i] == '.') {
      spec += f[i++];
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') spec += f[i++];
    }
    if (i >= f.size()) {
      out.append(f.substr(start));
      break;
    }
    char verb = f[i];
    // Only the verb is echoed, without its flags: with no argument left, "%5d" gives
    // "%!d(MISSING)".
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FmtArg& a = args[next++];
    // The breaks below leave only the switch; the loop's own increment then steps past the verb.
    switch (verb) {
      case 'q': out += Quote(Plain(a)); break;
      case 'd':
        if (auto* p = std::get_if<int64_t>(&a.v))
          out += fmt::format(fmt::runtime("{:" + spec + "d}"), *p);
        else if (auto* u = std::get_if<uint64_t>(&a.v))
          out += fmt::format(fmt::runtime("{:" + spec + "d}"), *u);
        else
          out += "%!d(" + Plain(a) + ")";
        break;
      case 'f':
      case 'e':
      case 'g': {
        // Integers are accepted too, so "%.1f" with 3 prints "3.0"; text, bool or nil gives a
        // marker such as "%!f(x)".
        double d = 0;
        if (auto* p = std::get_if<double>(&a.v))
          d = *p;
        else if (auto* q = std::get_if<int64_t>(&a.v))
          d = double(*q);
        else if (auto* u = std::get_if<uint64_t>(&a.v))
          d = double(*u);
        else {
          out += std::string("%!") + verb + "(" + Plain(a) + ")";
          break;
        }
        if (spec.empty() && verb == 'f') spec = ".6";
        out += fmt::format(fmt::runtime("{:" + spec + verb + "}"), d);
        break;
      }
      default:  // s, v, w and anything else print the natural form
        // The spec applies only to integers here: "%5s" with the text "a" prints just "a".
        if (!spec.empty() && (std::holds_alternative<int64_t>(a.v) || std::holds_alternative<uint64_t>(a.v))) {
          out += fmt::format(fmt::runtime("{:" + spec + "}"), Plain(a));
        } else {
          out += Plain(a);
        }
    }
  }
  return out;
}

}  // namespace qv
