#include "serve/envelope.h"

#include <exception>

#include "apperr/printf.h"
#include "log/log.h"

namespace qv::serve {

namespace {

constexpr int kMaxDepth = 1000;
constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;                   // overlong
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;                  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;                   // overlong
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;                  // beyond U+10FFFF
  return n;
}

bool IsLineSep(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Validating copy of JSON text. Recursion is bounded by kMaxDepth.
class Compactor {
 public:
  Compactor(std::string& out, std::string_view in) : out_(out), in_(in) {}

  bool Run() {
    if (!Value(0)) return false;
    SkipWS();
    return i_ == in_.size();
  }

 private:
  void SkipWS() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) i_++;
  }
  bool Peek(char c) const { return i_ < in_.size() && in_[i_] == c; }
  bool Digit() const { return i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9'; }

  bool Value(int depth) {
    SkipWS();
    if (i_ >= in_.size()) return false;
    switch (in_[i_]) {
      case '{': return Container(depth, '}');
      case '[': return Container(depth, ']');
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close) {
    if (depth >= kMaxDepth) return false;
    out_ += in_[i_++];
    SkipWS();
    if (Peek(close)) {
      out_ += in_[i_++];
      return true;
    }
    for (;;) {
      if (close == '}') {
        SkipWS();
        if (!Peek('"') || !String()) return false;
        SkipWS();
        if (!Peek(':')) return false;
        out_ += in_[i_++];
      }
      if (!Value(depth + 1)) return false;
      SkipWS();
      if (Peek(',')) {
        out_ += in_[i_++];
        continue;
      }
      if (!Peek(close)) return false;
      out_ += in_[i_++];
      return true;
    }
  }

  bool Literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }

  bool Number() {
    size_t start = i_;
    if (Peek('-')) i_++;
    if (Peek('0')) i_++;
    else if (Digit()) while (Digit()) i_++;
    else return false;
    if (Peek('.')) {
      i_++;
      if (!Digit()) return false;
      while (Digit()) i_++;
    }
    if (Peek('e') || Peek('E')) {
      i_++;
      if (Peek('+') || Peek('-')) i_++;
      if (!Digit()) return false;
      while (Digit()) i_++;
    }
    out_ += in_.substr(start, i_ - start);
    return true;
  }

  bool String() {
    out_ += '"';
    i_++;
    while (i_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        out_ += '"';
        i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= in_.size()) return false;
        char e = in_[i_ + 1];
        size_t n = 2;
        if (e == 'u') {
          if (i_ + 6 > in_.size()) return false;
          for (size_t k = 2; k < 6; k++)
            if (!isxdigit(static_cast<unsigned char>(in_[i_ + k]))) return false;
          n = 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        out_ += in_.substr(i_, n);
        i_ += n;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        AppendU(out_, c);
        i_++;
      } else if (IsLineSep(in_, i_)) {
        AppendU(out_, in_[i_ + 2] == '\xA8' ? 0x2028 : 0x2029);
        i_ += 3;
      } else {
        out_ += static_cast<char>(c);
        i_++;
      }
    }
    return false;
  }

  std::string& out_;
  std::string_view in_;
  size_t i_ = 0;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else if (IsLineSep(s, i)) {
        AppendU(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out += s.substr(i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&': AppendU(out, c); break;
      default:
        if (c < 0x20) AppendU(out, c);
        else out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
}

bool AppendCompact(std::string& out, std::string_view in) {
  size_t mark = out.size();
  if (Compactor(out, in).Run()) return true;
  out.resize(mark);
  return false;
}

void AppendErrorJSON(std::string& out, const apperr::Error& e) {
  out += "{\"code\":";
  AppendQuoted(out, e.Code);
  out += ",\"message\":";
  AppendQuoted(out, e.Message);
  if (e.StageID) {
    out += ",\"stageId\":";
    out += std::to_string(*e.StageID);
  }
  if (!e.Fields.empty()) {
    out += ",\"fields\":[";
    for (size_t k = 0; k < e.Fields.size(); k++) {
      if (k) out += ',';
      AppendQuoted(out, e.Fields[k]);
    }
    out += ']';
  }
  out += '}';
}

std::string EnvelopeErr(const apperr::Error& e) {
  std::string out = "{\"err\":";
  AppendErrorJSON(out, e);
  out += '}';
  return out;
}

std::string EnvelopeOk(std::string_view name, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 8);
  out = "{\"ok\":";
  if (result.empty()) out += "null";
  else if (!AppendCompact(out, result))
    return EnvelopeErr(apperr::Error{apperr::code::kInternal, Sprintf("%s returned a result that is not JSON", name)});
  out += '}';
  return out;
}

std::string InvokeJSON(Invoker& inv, std::string_view name, std::string_view args) {
  try {
    Result<std::string> r = inv.Invoke(name, args);
    if (!r) return EnvelopeErr(*apperr::From(r.error()));
    return EnvelopeOk(name, *r);
  } catch (const std::exception& ex) {
    log::Error("command panicked", {{"command", name}, {"err", ex.what()}});
    return EnvelopeErr(apperr::Error{apperr::code::kInternal, Sprintf("%s failed: %v", name, ex.what())});
  } catch (...) {
    log::Error("command panicked", {{"command", name}});
    return EnvelopeErr(apperr::Error{apperr::code::kInternal, Sprintf("%s failed: %v", name, "unknown exception")});
  }
}

}  // namespace qv::serve
