/*
 * Writes JSON text by appending to one output string. Writer::Value walks a tree recursively and
 * hands each node to the matching method; the number methods here call Sep() before their text and
 * set comma_ after it, an order that keeps items separated. The style chosen in the options
 * decides which characters are escaped and how numbers look: Canonical reformats them, while the
 * other styles copy a stored literal through. Doubles and floats share Format, which builds its
 * layouts from the shortest digits.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "apperr/error.h"
#include "apperr/utf8.h"
#include "json/detail.h"

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which ASCII bytes need an escape, per style.
struct EscapeTable {
  // Indexed by byte value, so callers must check for a value below 0x80 first.
  bool esc[128];
};
constexpr EscapeTable MakeTable(bool html) {
  EscapeTable t{};
  for (int c = 0; c < 0x20; ++c) t.esc[c] = true;
  t.esc[int('"')] = true;
  t.esc[int('\\')] = true;
  // Escaping these three keeps the text from forming tags or entities when placed inside HTML.
  if (html) {
    t.esc[int('<')] = true;
    t.esc[int('>')] = true;
    t.esc[int('&')] = true;
  }
  return t;
}
constexpr EscapeTable kHTMLTable = MakeTable(true);
constexpr EscapeTable kPlainTable = MakeTable(false);

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Shortest round-trip digits of a finite non-zero value and the decimal
// exponent of the first digit: |v| = d1.d2...dn x 10^exp.
template <class F>
void ShortestDigits(F v, char* digits, int& n, int& exp) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // value. 1234.5 gives "1.2345e+03", from which the code below takes the digits 12345, n = 5 and
  // exp = 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // p at 'e'
  ++p;
  // Scientific output has a sign after 'e' even for positive exponents, so one character is
  // skipped either way.
  bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  exp = neg ? -e : e;
  while (n > 1 && digits[n - 1] == '0') --n;
}

// A minus is written whatever plus says; plus affects only zero and positive exponents. No zero
// padding is added, so -7 gives "-7".
void AppendExp(std::string& out, int exp, bool plus) {
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else if (plus) {
    out.push_back('+');
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// Appends v in the given style. For NaN or infinity it returns false before touching out, so the
// caller can append a substitute.
template <class F>
bool Format(F v, FloatStyle style, std::string& out) {
  if (!std::isfinite(v)) return false;
  // signbit is needed because -0.0 compares equal to 0, and a test for v < 0 would lose the sign.
  bool neg = std::signbit(v);
  if (v == 0) {
    out.append(neg ? "-0" : "0");
    if (style == FloatStyle::Canonical) out.append(".0");
    return true;
  }
  char d[32];
  int n = 0, e = 0;
  ShortestDigits(v, d, n, e);
  if (neg) out.push_back('-');
  auto digits = [&](int from, int to) { out.append(d + from, d + to); };
  auto zeros = [&](int k) { out.append(size_t(k > 0 ? k : 0), '0'); };
  if (style == FloatStyle::Go) {
    F a = std::fabs(v);
    // The bounds are converted to F, so a float is compared with the limits as rounded to float.
    if (a < F(1e-6) || a >= F(1e21)) {
      out.push_back(d[0]);
      if (n > 1) {
        out.push_back('.');
        digits(1, n);
      }
      out.push_back('e');
      if (e >= 0 && e < 10) {
        out.append("+0");
        AppendExp(out, e, false);
      } else {
        AppendExp(out, e, true);
      }
      return true;
    }
    if (e < 0) {
      // 0.0025 has digits 25 and e = -3: "0.", then two zeros, then 25.
      out.append("0.");
      zeros(-e - 1);
      digits(0, n);
    } else if (n <= e + 1) {
      // 1200 has digits 12 and e = 3, so e + 1 - n = 2 zeros are appended.
      digits(0, n);
      zeros(e + 1 - n);
    } else {
      // 12.5 has digits 125 and e = 1: the first two go before the point, the rest after it.
      digits(0, e + 1);
      out.push_back('.');
      digits(e + 1, n);
    }
    return true;
  }
  // Canonical: a whole number of up to 16 digits keeps ".0"; small and large
  // magnitudes switch to an exponent without "+" or leading zeros.
  if (e + 1 >= n && e + 1 <= 16) {
    // 1e15 fills 16 places and is written 1000000000000000.0; 1e16 needs 17 and falls through to
    // the exponent form, 1e16.
    digits(0, n);
    zeros(e + 1 - n);
    out.append(".0");
  } else if (e >= 0 && e <= 15) {
    digits(0, e + 1);
    out.push_back('.');
    digits(e + 1, n);
  } else if (e >= -5 && e <= -1) {
    // The smallest exponent here is -5: 0.00001 is written out, while 0.000001 becomes 1e-6.
    out.append("0.");
    zeros(-e - 1);
    digits(0, n);
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      digits(1, n);
    }
    out.push_back('e');
    AppendExp(out, e, false);
  }
  return true;
}

}  // namespace

bool FormatDouble(double d, FloatStyle style, std::string& out) { return Format(d, style, out); }
bool FormatFloat(float f, FloatStyle style, std::string& out) { return Format(f, style, out); }

// Bytes from run to p are waiting to be copied unchanged. Each special case flushes them, writes
// its replacement and moves run past the input it consumed; forgetting that last step would output
// the input as well.
void Writer::Quoted(std::string_view s) {
  std::string& out = *out_;
  const bool canonical = opt_.style == Style::Canonical;
  const EscapeTable& table = opt_.style == Style::Result ? kHTMLTable : kPlainTable;
  out.push_back('"');
  auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = begin + s.size();
  auto* p = begin;
  auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), size_t(p - run)); };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (table.esc[c]) {
        flush();
        AppendEscape(out, c);
        run = ++p;
      } else {
        ++p;
      }
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, size_t(p - begin));
    if (!r.ok) {
      flush();
      // Canonical writes the replacement character as raw UTF-8, the other styles as a
      // six-character escape. Skipping a single byte lets decoding resume at the next one.
      out.append(canonical ? "\xEF\xBF\xBD" : "\\ufffd");
      run = ++p;
      continue;
    }
    // JavaScript has treated these two as line ends inside string literals, though JSON allows
    // them raw.
    if (!canonical && (r.cp == 0x2028 || r.cp == 0x2029)) {
      flush();
      out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      // Both code points take three bytes in UTF-8.
      p += 3;
      run = p;
      continue;
    }
    p += r.len;
  }
  // Copies the tail after the last replacement, or the whole string if there was none.
  flush();
  out.push_back('"');
}

Writer& Writer::Int(int64_t v) {
  Sep();
  // The longest int64_t, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  comma_ = true;
  return *this;
}

Writer& Writer::Double(double v) {
  Sep();
  FloatStyle fs = opt_.style == Style::Canonical ? FloatStyle::Canonical : FloatStyle::Go;
  // JSON has no NaN or infinity: such a result is no value.
  if (!FormatDouble(v, fs, *out_)) out_->append("null");
  comma_ = true;
  return *this;
}

// Kept apart from Double because widening would expose extra digits: 0.1f is written as 0.1, not
// 0.10000000149011612.
Writer& Writer::Float(float v) {
  Sep();
  FloatStyle fs = opt_.style == Style::Canonical ? FloatStyle::Canonical : FloatStyle::Go;
  if (!FormatFloat(v, fs, *out_)) out_->append("null");
  comma_ = true;
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return Null();
    case json::Value::Kind::Bool: return Bool(v.AsBool());
    case json::Value::Kind::String: return String(v.AsString());
    case json::Value::Kind::Number: {
      if (opt_.style != Style::Canonical) {
        // A literal too large for a double (1e400) would read as infinity: no value, as for
        // computed infinities. Only an exponent or a very long literal can get there.
        std::string_view t = v.NumberText();
        // The cheap text test avoids parsing ordinary numbers. The largest double has 309 digits,
        // so a literal of up to 300 characters without an exponent cannot overflow.
        if ((t.find_first_of("eE") != std::string_view::npos || t.size() > 300) && !std::isfinite(v.Double())) {
          return Null();
        }
        return Raw(t);
      }
      // Canonical numbers: an integer literal within 64 bits stays an integer,
      // everything else is a float.
      if (!v.IsFloat()) {
        // Only the signed range counts: 12345678901234567890 goes on to Double and comes out as
        // 1.2345678901234567e19.
        if (auto i = v.Int64()) return Int(*i);
      }
      return Double(v.Double());
    }
    case json::Value::Kind::Array:
      BeginArray();
      // Recursion goes as deep as the tree, which kMaxDepth limits for parsed values but not for
      // trees built in code.
      for (const json::Value& e : v.Items()) Value(e);
      return EndArray();
    case json::Value::Kind::Object: {
      const Object& members = v.Members();
      BeginObject();
      if (opt_.sortKeys && members.size() > 1) {
        // Sorting pointers avoids copying whole subtrees and leaves the const value's own order
        // alone.
        std::vector<const json::Member*> sorted;
        sorted.reserve(members.size());
        for (const json::Member& m : members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(),
                  [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        for (const json::Member* m : sorted) {
          Key(m->key);
          Value(m->value);
        }
      } else {
        for (const json::Member& m : members) {
          Key(m.key);
          Value(m.value);
        }
      }
      return EndObject();
    }
  }
  return *this;
}

Status Writer::status() const {
  if (error_.empty()) return Ok();
  return Fail(Err::Plain(error_));
}

void WriteError(Writer& w, const apperr::Error& e) {
  w.BeginObject().Member("code", e.Code).Member("message", e.Message);
  // An absent stage or empty field set is left out entirely, not written as null or {}.
  if (e.StageID) w.Member("stageId", *e.StageID);
  if (!e.Fields.empty()) w.Member("fields", e.Fields);
  w.EndObject();
}

std::string EncodeError(const apperr::Error& e) {
  Writer w;
  WriteError(w, e);
  return w.Take();
}

std::string Encode(const json::Value& v, Options o) {
  Writer w(o);
  w.Value(v);
  return w.Take();
}

}  // namespace qv::json
