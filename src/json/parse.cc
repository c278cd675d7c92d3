// Strict JSON parser. Iterative (an explicit stack of open containers) so that
// hostile nesting cannot exhaust the call stack; failures use the decoder's
// established texts so they can be shown after "invalid arguments: ".
#include <algorithm>
#include <cstring>

#include "apperr/utf8.h"
#include "json/detail.h"
#include "json/stream.h"
#include "json/value.h"

namespace qv::json {
namespace {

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
  // The quoting uses single quotes, so only the single quote is escaped; a double quote stands as
  // it is.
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
    // Reached for 0x80 to 0xA0 and 0xAD, so the two digits after 00 always suffice.
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  s += '\'';
  return s;
}

// Keeps one member per key: the later value in the earlier member's place.
void Dedupe(Object& o) {
  // Small objects are compared pairwise; larger ones sort an index list to avoid quadratic work.
  // Both ways only mark repeats in dead, which stays empty when no key repeats, and one pass at
  // the end closes the gaps without changing the order of the survivors.
  size_t n = o.size();
  if (n < 2) return;
  std::vector<char> dead;
  if (n <= 16) {
    for (size_t j = 1; j < n; ++j) {
      for (size_t i = 0; i < j; ++i) {
        // With a:1, a:2, a:3 the second moves 2 into the first place and is marked dead; the third
        // again meets the first place and leaves 3 there.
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
      // Equal keys sort by position, so each group starts with the earliest place and ends with
      // the latest value.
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
    // The test avoids moving a member onto itself, which could lose its contents.
    if (w != r) o[w] = std::move(o[r]);
    ++w;
  }
  o.resize(w);
}

}  // namespace

namespace detail {

bool Stream::Syntax(unsigned char c, std::string_view context) {
  // The first failure keeps its text; later ones leave err_ alone. The result is always false so
  // that callers can return it directly.
  if (!failed_) err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  failed_ = true;
  return false;
}

bool Stream::Truncated() {
  if (!failed_) err_ = "unexpected end of JSON input";
  failed_ = true;
  return false;
}

int Stream::ValueStart() {
  if (failed_) return -1;
  SkipSpace();
  // The comma operator records the error first and then yields -1.
  if (AtEnd()) return Truncated(), -1;
  return static_cast<unsigned char>(*p_);
}

bool Stream::Null() { return !failed_ && Literal("null"); }

bool Stream::String(std::string& out) {
  if (failed_) return false;
  out.clear();
  return Str(&out);
}

bool Stream::Enter(char c) {
  if (failed_) return false;
  // Counted before the bracket is consumed, so exactly kMaxDepth containers may be open at once.
  // NextKey and NextItem lower the count when they take the closing bracket.
  if (++depth_ > kMaxDepth) return Syntax(c, "exceeded max depth");
  ++p_;
  return true;
}

bool Stream::Object() { return Enter('{'); }
bool Stream::Array() { return Enter('['); }

bool Stream::Key(std::string& key) {
  key.clear();
  if (!Str(&key)) return false;
  SkipSpace();
  if (AtEnd()) return Truncated();
  if (*p_ != ':') return Syntax(*p_, "after object key");
  ++p_;
  return true;
}

bool Stream::NextKey(bool first, std::string& key) {
  // False means either a closed object or a failure, so callers must check the failure state
  // before treating the object as complete.
  if (failed_) return false;
  SkipSpace();
  if (AtEnd()) return Truncated();
  char c = *p_;
  if (c == '}') {
    ++p_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return Syntax(c, "after object key:value pair");
    ++p_;
    SkipSpace();
    if (AtEnd()) return Truncated();
  }
  // Also refuses a trailing comma: in {"a":1,} the cursor has passed the comma and now meets the
  // closing brace instead of a quote.
  if (*p_ != '"') return Syntax(*p_, "looking for beginning of object key string");
  return Key(key);
}

bool Stream::NextItem(bool first) {
  if (failed_) return false;
  SkipSpace();
  if (AtEnd()) return Truncated();
  char c = *p_;
  if (c == ']') {
    ++p_;
    --depth_;
    return false;
  }
  // The byte is not judged here; the value reader does that. The same holds after a comma, so [1,]
  // fails there, at the bracket, as a missing value.
  if (first) return true;
  if (c != ',') return Syntax(c, "after array element");
  ++p_;
  return true;
}

bool Stream::End() {
  if (failed_) return false;
  SkipSpace();
  if (p_ != end_) return Syntax(*p_, "after top-level value");
  return true;
}

bool Stream::Skip() {
  // Which containers are open (true: an object), innermost last.
  std::vector<bool> open;
  // Keys are decoded into this scratch string and dropped. The walk mirrors Read's, with one flag
  // per open container in place of a tree, and has to accept and refuse the same text.
  std::string key;
  for (;;) {
    int c = ValueStart();
    if (c < 0) return false;
    bool opened = false;
    switch (c) {
      case '{':
        if (!Object()) return false;
        // An empty object also gives false here; it then counts as a complete value, while a real
        // failure is caught after the switch.
        if (NextKey(true, key)) {
          open.push_back(true);
          opened = true;
        }
        break;
      case '[':
        if (!Array()) return false;
        if (NextItem(true)) {
          open.push_back(false);
          opened = true;
        }
        break;
      case '"':
        // A null target still checks escapes and control bytes but stores nothing.
        if (!Str(nullptr)) return false;
        break;
      case 't':
        if (!Literal("true")) return false;
        break;
      case 'f':
        if (!Literal("false")) return false;
        break;
      case 'n':
        if (!Literal("null")) return false;
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9'))
          return Syntax(static_cast<unsigned char>(c), "looking for beginning of value");
        std::string_view lit;
        bool isFloat = false;
        if (!Number(lit, isFloat)) return false;
      }
    }
    if (failed_) return false;
    if (opened) continue;
    // A value is complete: close containers until one wants another value.
    for (;;) {
      if (open.empty()) return true;
      // The innermost flag selects which separator and closing bracket are legal next.
      bool more = open.back() ? NextKey(false, key) : NextItem(false);
      if (failed_) return false;
      if (more) break;
      open.pop_back();
    }
  }
}

bool Stream::Read(Value& root, bool keepRepeats) {
  if (failed_) return false;
  // Holds the open containers, innermost last. The pointers stay valid because only the innermost
  // container grows, and the outer ones that hold the stacked values do not change until it
  // closes.
  std::vector<Value*> stack;
  Value* slot = &root;
  std::string key;
  // Appends a member under the key just read and returns the place for its value. The key is moved
  // out, then reset so that the next read starts from a known empty string.
  auto member = [&](Value& obj) {
    json::Object& o = std::get<json::Object>(obj.v_);
    o.push_back(Member{std::move(key), Value()});
    key = std::string();
    return &o.back().value;
  };
  for (;;) {
    // A value goes into *slot.
    int c = ValueStart();
    if (c < 0) return false;
    bool opened = false;
    switch (c) {
      case '{': {
        // The empty container is stored before its contents are read, so after a failure root can
        // hold a partial tree; use it only when Read returns true.
        slot->v_ = json::Object{};
        if (!Object()) return false;
        stack.push_back(slot);
        if (NextKey(true, key)) {
          slot = member(*stack.back());
          opened = true;
        } else if (failed_) {
          return false;
        } else {
          // An empty object is complete at once, so it leaves the stack before the closing loop
          // looks at its parent.
          stack.pop_back();
        }
        break;
      }
      case '[': {
        slot->v_ = json::Array{};
        if (!Array()) return false;
        stack.push_back(slot);
        if (NextItem(true)) {
          // The new element starts as a default Value and is filled on the next round through
          // slot.
          slot = &std::get<json::Array>(stack.back()->v_).emplace_back();
          opened = true;
        } else if (failed_) {
          return false;
        } else {
          stack.pop_back();
        }
        break;
      }
      case '"': {
        std::string s;
        if (!Str(&s)) return false;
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
      default: {
        if (c != '-' && !IsDigit(char(c)))
          return Syntax(static_cast<unsigned char>(c), "looking for beginning of value");
        std::string_view lit;
        bool isFloat = false;
        if (!Number(lit, isFloat)) return false;
        // The literal's text is kept rather than converted, so no digits are lost and range is
        // decided by whoever asks for a number.
        slot->v_ = Value::NumberLit{std::string(lit), isFloat};
      }
    }
    if (opened) continue;
    // A value is complete: close containers until one wants another value.
    for (;;) {
      if (stack.empty()) return true;
      Value& top = *stack.back();
      if (top.IsObject()) {
        if (NextKey(false, key)) {
          slot = member(top);
          break;
        }
        if (failed_) return false;
        // Runs only once the object is closed: moving members earlier would leave slot and the
        // stacked pointers aimed at the wrong values.
        if (!keepRepeats) Dedupe(std::get<json::Object>(top.v_));
      } else {
        if (NextItem(false)) {
          slot = &std::get<json::Array>(top.v_).emplace_back();
          break;
        }
        if (failed_) return false;
      }
      // The closed container is itself a finished value of its parent, so the loop goes on: in
      // [[1]] the first bracket closes the inner array and the next the outer.
      stack.pop_back();
    }
  }
}

bool Stream::Literal(std::string_view word) {
  // Entries are indexed by the position of the letter that failed; entry 0 is blank because the
  // caller has already matched the first letter. For "trux" the mismatch is at index 3, expecting
  // 'e'.
  static const char* const kTrue[] = {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
                                       "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static const char* const kNull[] = {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  const char* const* ctx = word[0] == 't' ? kTrue : word[0] == 'f' ? kFalse : kNull;
  ++p_;
  for (size_t i = 1; i < word.size(); ++i) {
    // At the end of the text Cur() gives a space, so a cut-off "tru" is reported as an invalid
    // character ' ' rather than as unexpected end of input.
    if (AtEnd() || *p_ != word[i]) return Syntax(Cur(), ctx[i]);
    ++p_;
  }
  return true;
}

bool Stream::Number(std::string_view& literal, bool& isFloat) {
  // The cursor must be on a minus sign or a digit; callers check this first.
  const char* start = p_;
  isFloat = false;
  if (*p_ == '-') {
    ++p_;
    if (AtEnd() || !IsDigit(*p_)) return Syntax(Cur(), "in numeric literal");
  }
  // After a zero no further digit is taken: "01" yields the literal 0, and the 1 is then refused
  // by whatever reads on.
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
  // A view into the source text, so it is valid only as long as that text; Read copies it into the
  // tree.
  literal = std::string_view(start, size_t(p_ - start));
  return true;
}

// At an opening quote: decodes the string into *out (or only checks it when out is null).
bool Stream::Str(std::string* out) {
  ++p_;
  for (;;) {
    // Plain ASCII is gathered into a run and appended in one go; the loop stops at a quote, a
    // backslash, a control byte, a non-ASCII byte or the end.
    const char* run = p_;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (out) out->append(run, p_);
    if (AtEnd()) return Truncated();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return Syntax(c, "in string literal");
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(std::string_view(begin_, size_t(end_ - begin_)), size_t(p_ - begin_));
      if (out) {
        // Malformed UTF-8 does not fail the parse: valid sequences are copied unchanged, and
        // others are replaced.
        if (r.ok)
          out->append(p_, r.len);
        else
          utf8::Append(*out, utf8::kReplacement);
      }
      p_ += r.len;
      continue;
    }
    // Escape.
    ++p_;
    // Ending right after a backslash is a syntax error showing a space, unlike a string that ends
    // elsewhere, which is reported as truncated.
    if (AtEnd()) return Syntax(' ', "in string escape code");
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t r = 0;
        if (!Hex4(r)) return false;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one makes one character;
          // anything else is a lone surrogate and becomes U+FFFD.
          uint32_t lo = 0;
          if (r < 0xDC00 && PeekLowSurrogate(lo)) {
            // Skips the six bytes of the second escape, which the peek only looked at.
            p_ += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = utf8::kReplacement;
          }
        }
        if (out) utf8::Append(*out, r);
        // Goes straight to the next run, since the append below is for one-byte escapes only.
        continue;
      }
      default: return Syntax(static_cast<unsigned char>(e), "in string escape code");
    }
    if (out) *out += plain;
  }
}

bool Stream::Hex4(uint32_t& r) {
  for (int i = 0; i < 4; ++i) {
    int h = AtEnd() ? -1 : HexVal(*p_);
    if (h < 0) return Syntax(Cur(), "in \\u hexadecimal character escape");
    // Expects r to start at zero, since each digit shifts in four bits.
    r = r * 16 + uint32_t(h);
    ++p_;
  }
  return true;
}

bool Stream::PeekLowSurrogate(uint32_t& lo) const {
  // Any mismatch returns false with cursor and lo untouched and no error; a malformed second
  // escape is reported when it is read in its turn.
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

bool SeenKeys::Again(const std::string& key) {
  constexpr size_t kFew = 16;
  // Once the set exists it holds every key of this object, and a failed insert means a repeat.
  if (many_) return !many_->insert(key).second;
  // Starting at base_ leaves out the keys of enclosing objects, which lie lower in the same shared
  // vector; the same name in an outer object is no repeat.
  for (size_t i = base_; i < keys_.size(); ++i) {
    if (keys_[i] == key) return true;
  }
  // The first 16 distinct keys are kept in the vector; the 17th causes the switch to the set.
  if (keys_.size() - base_ < kFew) {
    keys_.push_back(key);
    return false;
  }
  // A large object (a map): look keys up by hash from now on.
  many_ = std::make_unique<std::unordered_set<std::string>>();
  for (size_t i = base_; i < keys_.size(); ++i) many_->insert(std::move(keys_[i]));
  // Drops the moved-out strings, giving the shared vector back at the size it had when this object
  // began.
  keys_.resize(base_);
  many_->insert(key);
  return false;
}

std::string_view KindAhead(int c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    // Also the answer for bytes that start no value, so it is no proof that a number follows.
    default: return "number";
  }
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  detail::Stream in(text);
  Value v;
  // End runs only if Read succeeded, so the error is that of whichever failed first.
  if (!in.Read(v) || !in.End()) return Fail(Err::Plain(in.Error()));
  return v;
}

Result<Value> ParseKeepingRepeats(std::string_view text) {
  detail::Stream in(text);
  Value v;
  // With true, Read skips the merging of repeated keys, so they remain in text order.
  if (!in.Read(v, true) || !in.End()) return Fail(Err::Plain(in.Error()));
  return v;
}

Result<Value> ParsePrefix(std::string_view text, size_t* end) {
  detail::Stream in(text);
  Value v;
  if (!in.Read(v)) return Fail(Err::Plain(in.Error()));
  // Set only on success, to the offset just past the value; for "1 x" that is 1, as neither the
  // space nor the rest is examined.
  if (end) *end = in.Offset();
  return v;
}

}  // namespace qv::json
