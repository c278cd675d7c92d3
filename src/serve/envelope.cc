/*
 * Turns a command's outcome into one line of JSON, either an ok or an err envelope. InvokeJSON
 * runs the command and routes failures and exceptions to EnvelopeErr and results to EnvelopeOk.
 * The latter passes the result text through a recursive-descent checker that copies tokens
 * straight to the output, building no tree, so large results cost little beyond their own size.
 */
#include "serve/envelope.h"

#include <cctype>
#include <exception>

#include "apperr/printf.h"
#include "json/writer.h"
#include "log/log.h"

namespace qv::serve {

namespace {

// The outermost container has depth 0, so 1000 nested brackets pass and the 1001st is refused
// before recursion can exhaust the stack.
constexpr int kMaxDepth = 1000;

// Validating copy of JSON text. Recursion is bounded by kMaxDepth.
class Compactor {
 public:
  Compactor(std::string& out, std::string_view in) : out_(out), in_(in) {}

  bool Run() {
    // Value stops after one value; anything but white space left over, as in "1 2", makes the text
    // invalid.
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
  // Does no bounds check: callers must have seen the character first.
  void Take() { out_ += in_[i_++]; }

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
    Take();
    SkipWS();
    if (Peek(close)) {
      Take();
      return true;
    }
    for (;;) {
      if (close == '}') {
        SkipWS();
        if (!Peek('"') || !String()) return false;
        SkipWS();
        if (!Peek(':')) return false;
        Take();
      }
      // After a comma this needs another value, so "[1,]" fails: Number finds no digit at the
      // bracket.
      if (!Value(depth + 1)) return false;
      SkipWS();
      if (Peek(',')) {
        Take();
        continue;
      }
      if (!Peek(close)) return false;
      Take();
      return true;
    }
  }

  bool Literal(std::string_view word) {
    if (in_.substr(i_, word.size()) != word) return false;
    out_ += word;
    i_ += word.size();
    return true;
  }

  // A leading 0 ends the integer part. For "01" this accepts "0" and the leftover 1 is refused by
  // the caller.
  bool Number() {
    size_t start = i_;
    if (Peek('-')) i_++;
    if (Peek('0'))
      i_++;
    else if (Digit())
      while (Digit()) i_++;
    else
      return false;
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
    out_.append(in_, start, i_ - start);
    return true;
  }

  // Checks escapes without decoding them, then copies the whole string, quotes included, in one
  // append. White space inside it therefore survives.
  bool String() {
    size_t start = i_++;
    while (i_ < in_.size()) {
      // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and get refused as control
      // characters.
      unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        i_++;
        out_.append(in_, start, i_ - start);
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        i_++;
        continue;
      }
      if (i_ + 1 >= in_.size()) return false;
      char e = in_[i_ + 1];
      if (e == 'u') {
        // Backslash, u and four hex digits make six bytes, all of which must lie within the input.
        if (i_ + 6 > in_.size()) return false;
        for (size_t k = 2; k < 6; k++)
          if (!std::isxdigit(static_cast<unsigned char>(in_[i_ + k]))) return false;
        i_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        i_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  std::string& out_;
  std::string_view in_;
  size_t i_ = 0;
};

}  // namespace

bool AppendCompact(std::string& out, std::string_view in) {
  // Tokens are written before the whole input is known to be valid, so a failure cuts out back to
  // this length.
  size_t mark = out.size();
  if (Compactor(out, in).Run()) return true;
  out.resize(mark);
  return false;
}

std::string EnvelopeErr(const apperr::Error& e) {
  json::Writer w;
  w.BeginObject().Member("err", e).EndObject();
  return w.Take();
}

std::string EnvelopeOk(std::string_view name, std::string_view result) {
  std::string out;
  // The prefix is six bytes and the closing brace one, so a compacted result fits without
  // reallocation.
  out.reserve(result.size() + 8);
  out = "{\"ok\":";
  // Only zero-length text means null; a result of blanks goes to the checker and is refused.
  if (result.empty())
    out += "null";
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
    // The exception text goes both to the log and into the reply's message.
    log::Error("command panicked", {{"command", name}, {"err", ex.what()}});
    return EnvelopeErr(apperr::Error{apperr::code::kInternal, Sprintf("%s failed: %v", name, ex.what())});
  } catch (...) {
    log::Error("command panicked", {{"command", name}});
    return EnvelopeErr(apperr::Error{apperr::code::kInternal, Sprintf("%s failed: %v", name, "unknown exception")});
  }
}

}  // namespace qv::serve
