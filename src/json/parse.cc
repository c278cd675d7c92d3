// Strict JSON parser. Iterative (an explicit stack of open containers) so that
// hostile nesting cannot exhaust the call stack; failures use the decoder's
// established texts so they can be shown after "invalid arguments: ".
#include <algorithm>
#include <cstring>

#include "apperr/utf8.h"
#include "json/detail.h"
#include "json/value.h"

namespace qv::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable in the sense of the decoder's character quoting (Latin-1 range).
bool PrintableLatin1(unsigned r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r < 0xA1) return false;  // C0/C1 controls, DEL and the no-break space
  return r != 0xAD;            // soft hyphen
}

// The offending byte as the decoder quotes it: 'x', '\n', '\x01', '\u0085'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "'";
  if (c == '\\') {
    s += "\\\\";
  } else if (PrintableLatin1(c)) {
    utf8::Append(s, c);
  } else if (c < 0x20 || c == 0x7F) {
    switch (c) {
      case '\a': s += "\\a"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\v': s += "\\v"; break;
      default:
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
    }
  } else {
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  s += '\'';
  return s;
}

// Keeps one member per key: the later value in the earlier member's place.
void Dedupe(Object& o) {
  size_t n = o.size();
  if (n < 2) return;
  std::vector<char> dead;
  if (n <= 16) {
    for (size_t j = 1; j < n; ++j) {
      for (size_t i = 0; i < j; ++i) {
        if ((dead.empty() || !dead[i]) && o[i].key == o[j].key) {
          if (dead.empty()) dead.assign(n, 0);
          o[i].value = std::move(o[j].value);
          dead[j] = 1;
          break;
        }
      }
    }
  } else {
    std::vector<uint32_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = uint32_t(i);
    std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      int c = o[a].key.compare(o[b].key);
      return c != 0 ? c < 0 : a < b;
    });
    for (size_t g = 0; g < n;) {
      size_t h = g + 1;
      while (h < n && o[idx[h]].key == o[idx[g]].key) ++h;
      if (h - g > 1) {
        if (dead.empty()) dead.assign(n, 0);
        o[idx[g]].value = std::move(o[idx[h - 1]].value);
        for (size_t k = g + 1; k < h; ++k) dead[idx[k]] = 1;
      }
      g = h;
    }
  }
  if (dead.empty()) return;
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    if (dead[r]) continue;
    if (w != r) o[w] = std::move(o[r]);
    ++w;
  }
  o.resize(w);
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view s, bool keepRepeats = false)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()), keepRepeats_(keepRepeats) {}

  Result<Value> Run(bool whole, size_t* endOffset) {
    Value root;
    if (!ParseTree(root)) return Fail(Err::Plain(std::move(err_)));
    if (whole) {
      SkipSpace();
      if (p_ != end_) {
        Syntax(*p_, "after top-level value");
        return Fail(Err::Plain(std::move(err_)));
      }
    }
    if (endOffset) *endOffset = size_t(p_ - begin_);
    return root;
  }

 private:
  bool AtEnd() const { return p_ == end_; }
  // The byte at the cursor, or the space the decoder pretends to see at the end.
  unsigned char Cur() const { return AtEnd() ? ' ' : static_cast<unsigned char>(*p_); }
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool Syntax(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return false;
  }
  bool Truncated() {
    err_ = "unexpected end of JSON input";
    return false;
  }

  bool ParseTree(Value& root) {
    std::vector<Value*> stack;
    Value* slot = &root;
    for (;;) {
      // A value goes into *slot.
      SkipSpace();
      if (AtEnd()) return Truncated();
      char c = *p_;
      bool opened = false;
      switch (c) {
        case '{': {
          slot->v_ = Object{};
          stack.push_back(slot);
          if (stack.size() > size_t(kMaxDepth)) return Syntax(c, "exceeded max depth");
          ++p_;
          SkipSpace();
          if (AtEnd()) return Truncated();
          if (*p_ == '}') {
            ++p_;
            stack.pop_back();
            break;
          }
          if (*p_ != '"') return Syntax(*p_, "looking for beginning of object key string");
          if (!(slot = Key(*stack.back()))) return false;
          opened = true;
          break;
        }
        case '[': {
          slot->v_ = Array{};
          stack.push_back(slot);
          if (stack.size() > size_t(kMaxDepth)) return Syntax(c, "exceeded max depth");
          ++p_;
          SkipSpace();
          if (AtEnd()) return Truncated();
          if (*p_ == ']') {
            ++p_;
            stack.pop_back();
            break;
          }
          Array& a = std::get<Array>(slot->v_);
          slot = &a.emplace_back();
          opened = true;
          break;
        }
        case '"': {
          std::string s;
          if (!String(s)) return false;
          slot->v_ = std::move(s);
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          slot->v_ = true;
          break;
        case 'f':
          if (!Literal("false")) return false;
          slot->v_ = false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          slot->v_ = std::monostate{};
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (!Number(*slot)) return false;
            break;
          }
          return Syntax(c, "looking for beginning of value");
      }
      if (opened) continue;
      // A value is complete: close containers until one wants another value.
      for (;;) {
        if (stack.empty()) return true;
        Value& top = *stack.back();
        SkipSpace();
        if (AtEnd()) return Truncated();
        c = *p_;
        if (top.IsObject()) {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (AtEnd()) return Truncated();
            if (*p_ != '"') return Syntax(*p_, "looking for beginning of object key string");
            if (!(slot = Key(top))) return false;
            break;
          }
          if (c == '}') {
            ++p_;
            if (!keepRepeats_) Dedupe(std::get<Object>(top.v_));
            stack.pop_back();
            continue;
          }
          return Syntax(c, "after object key:value pair");
        }
        if (c == ',') {
          ++p_;
          slot = &std::get<Array>(top.v_).emplace_back();
          break;
        }
        if (c == ']') {
          ++p_;
          stack.pop_back();
          continue;
        }
        return Syntax(c, "after array element");
      }
    }
  }

  // At the opening quote of a member key: reads the key and its colon, adds the
  // member and answers the slot of its value (nullptr on failure).
  Value* Key(Value& obj) {
    std::string key;
    if (!String(key)) return nullptr;
    SkipSpace();
    if (AtEnd()) return Truncated(), nullptr;
    if (*p_ != ':') return Syntax(*p_, "after object key"), nullptr;
    ++p_;
    Object& o = std::get<Object>(obj.v_);
    o.push_back(Member{std::move(key), Value()});
    return &o.back().value;
  }

  bool Literal(std::string_view word) {
    static const char* const kTrue[] = {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
                                        "in literal true (expecting 'e')"};
    static const char* const kFalse[] = {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
                                         "in literal false (expecting 's')", "in literal false (expecting 'e')"};
    static const char* const kNull[] = {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
                                        "in literal null (expecting 'l')"};
    const char* const* ctx = word[0] == 't' ? kTrue : word[0] == 'f' ? kFalse : kNull;
    ++p_;
    for (size_t i = 1; i < word.size(); ++i) {
      if (AtEnd() || *p_ != word[i]) return Syntax(Cur(), ctx[i]);
      ++p_;
    }
    return true;
  }

  bool Number(Value& slot) {
    const char* start = p_;
    bool isFloat = false;
    if (*p_ == '-') {
      ++p_;
      if (AtEnd() || !IsDigit(*p_)) return Syntax(Cur(), "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    if (!AtEnd() && *p_ == '.') {
      isFloat = true;
      ++p_;
      if (AtEnd() || !IsDigit(*p_)) return Syntax(Cur(), "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    if (!AtEnd() && (*p_ == 'e' || *p_ == 'E')) {
      isFloat = true;
      ++p_;
      if (!AtEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (AtEnd() || !IsDigit(*p_)) return Syntax(Cur(), "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(*p_)) ++p_;
    }
    slot.v_ = Value::NumberLit{std::string(start, p_), isFloat};
    return true;
  }

  // At an opening quote: decodes the string into out.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (AtEnd()) return Truncated();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Syntax(c, "in string literal");
      if (c >= 0x80) {
        const utf8::Rune r = utf8::Decode(std::string_view(begin_, size_t(end_ - begin_)), size_t(p_ - begin_));
        if (r.ok) out.append(p_, r.len);
        else utf8::Append(out, utf8::kReplacement);
        p_ += r.len;
        continue;
      }
      // Escape.
      ++p_;
      if (AtEnd()) return Syntax(' ', "in string escape code");
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one makes one character;
            // anything else is a lone surrogate and becomes U+FFFD.
            uint32_t lo = 0;
            if (r < 0xDC00 && PeekLowSurrogate(lo)) {
              p_ += 6;
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              r = utf8::kReplacement;
            }
          }
          utf8::Append(out, r);
          break;
        }
        default:
          return Syntax(static_cast<unsigned char>(e), "in string escape code");
      }
    }
  }

  bool Hex4(uint32_t& r) {
    for (int i = 0; i < 4; ++i) {
      int h = AtEnd() ? -1 : HexVal(*p_);
      if (h < 0) return Syntax(Cur(), "in \\u hexadecimal character escape");
      r = r * 16 + uint32_t(h);
      ++p_;
    }
    return true;
  }

  bool PeekLowSurrogate(uint32_t& lo) const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexVal(p_[i]);
      if (h < 0) return false;
      v = v * 16 + uint32_t(h);
    }
    if (v < 0xDC00 || v >= 0xE000) return false;
    lo = v;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool keepRepeats_;
  std::string err_;
};

Result<Value> Parse(std::string_view text) { return Parser(text).Run(true, nullptr); }

Result<Value> ParseKeepingRepeats(std::string_view text) { return Parser(text, true).Run(true, nullptr); }

Result<Value> ParsePrefix(std::string_view text, size_t* end) { return Parser(text).Run(false, end); }

}  // namespace qv::json
