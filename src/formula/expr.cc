/*
 * Translates a formula into one SQLite expression plus a value type, without evaluating it. The
 * text is checked for blankness and length, split into tokens, and read by a recursive descent
 * that keeps its pending rules in a vector. Each finished rule leaves its SQL, type and source
 * range in one shared result slot, which the rule waiting below it picks up and combines. Types
 * are checked while the SQL is built, and the first error ends the translation with the range to
 * mark. Field names go to the caller's resolver, whereas function names come from a fixed table.
 */
#include "formula/expr.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "apperr/ascii.h"
#include "apperr/printf.h"
#include "apperr/utf8.h"
#include "formula/expr_lex.h"

namespace qv::formula {

using detail::exprToken;

std::string_view TyText(Ty t) {
  // Without a default label, compilers can warn when a new type is added but not handled here.
  switch (t) {
    case Ty::Number: return "number";
    case Ty::Text: return "text";
    case Ty::Date: return "date";
    case Ty::Boolean: return "boolean";
    case Ty::Any: break;
  }
  return "any";
}

// Worded to fit the message in ExpectTy, as in "round() needs a number, not text".
std::string_view TyName(Ty t) {
  switch (t) {
    case Ty::Number: return "a number";
    case Ty::Text: return "text";
    case Ty::Date: return "a date";
    case Ty::Boolean: return "true or false";
    case Ty::Any: break;
  }
  return "a value";
}

std::string ExprLower(std::string_view s) {
  // Plain ASCII skips ICU. The root locale in the other path keeps the mapping independent of the
  // system's language, so "I" becomes "i" on a Turkish system too.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii::ToLower(s);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

enum class Fn : uint8_t { If, Coalesce, Round, Abs, Min, Max, Concat, Lower, Upper, Len, DaysSince, DaysUntil, Now };

// The limits are inclusive and are checked before the SQL of a call is built, so the cases in
// CallFunction can index args up to min without checking.
struct FnSpec {
  std::string_view name;
  Fn fn;
  int min;
  int max;  // -1: no maximum
};

// Names must be in lower case, since FindFunction compares them exactly with a lowered name. min
// and max need two values because SQLite treats their one-argument forms as aggregates over rows.
constexpr std::array<FnSpec, 13> kFunctions{{
    {"if", Fn::If, 3, 3},
    {"coalesce", Fn::Coalesce, 1, -1},
    {"round", Fn::Round, 1, 2},
    {"abs", Fn::Abs, 1, 1},
    {"min", Fn::Min, 2, -1},
    {"max", Fn::Max, 2, -1},
    {"concat", Fn::Concat, 1, -1},
    {"lower", Fn::Lower, 1, 1},
    {"upper", Fn::Upper, 1, 1},
    {"len", Fn::Len, 1, 1},
    {"days_since", Fn::DaysSince, 1, 1},
    {"days_until", Fn::DaysUntil, 1, 1},
    {"now", Fn::Now, 0, 0},
}};

// The pointer refers to the static table, so it stays valid; null means there is no such function.
const FnSpec* FindFunction(std::string_view lower) {
  for (const FnSpec& f : kFunctions) {
    if (f.name == lower) return &f;
  }
  return nullptr;
}

// The keywords or, and, not: names equal to the word with ASCII case ignored.
bool IsWord(const exprToken& t, std::string_view word) {
  return t.kind == detail::kTokName && ascii::EqualFold(t.s, word);
}

bool IsOp(const exprToken& t, std::string_view op) { return t.kind == detail::kTokOp && t.s == op; }

bool IsCompare(const exprToken& t) {
  return t.kind == detail::kTokOp &&
         (t.s == "=" || t.s == "!=" || t.s == "<" || t.s == "<=" || t.s == ">" || t.s == ">=");
}

// Builds an SQLite string literal by doubling each single quote: it's becomes 'it''s'. Without
// that, the text could end the literal and run on as SQL.
std::string QuoteText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// A translated piece of the formula. Operators wrap their SQL in parentheses, so it can be placed
// inside a larger expression without regrouping. The range, in code points, is what an error about
// this value marks.
struct exprNode {
  std::string sql;
  Ty ty = Ty::Any;
  int start = 0;
  int end = 0;
};

// The grammar levels, loosest first, plus the two primaries that read an
// or-expression inside them.
enum class Rule : uint8_t { Or, And, Not, Cmp, Add, Mul, Unary, Paren, Call };

// One pending rule of the recursive descent. The descent keeps its frames in a
// vector instead of on the call stack, so nesting depth costs heap, not stack.
struct Frame {
  // Can change while the frame is pending: Not turns into Cmp, and Unary into Paren or Call, so
  // one frame serves several grammar levels.
  Rule rule;
  uint8_t state = 0;   // 0: not started; then rule-specific, see Read
  size_t tok = 0;      // the operator, "not", "-", "(" or function-name token
  size_t argBase = 0;  // Call: index of its first argument in args_
  exprNode left;       // binary levels: the left operand
};

// Meant for one Read per object, because a failure leaves frames on the stack. The token list must
// not be empty, as Cur reads without a check, and the resolver is held by reference, so it must
// outlive the parser.
class exprParser {
 public:
  exprParser(std::vector<exprToken> toks, const Resolver& resolve) : toks_(std::move(toks)), resolve_(resolve) {}

  const exprToken& Cur() const { return toks_[pos_]; }
  const ExprError& Error() const { return err_; }
  exprNode& Value() { return ret_; }

  // Reads one or-expression from the current token into Value(); false on error.
  bool Read();

  // Widens an empty range to one code point: an end token at 5 to 5 is reported as 5 to 6. It
  // returns false so that callers can fail in a single statement.
  bool Fail(std::string message, int start, int end) {
    err_ = ExprError{std::move(message), start, std::max(end, start + 1)};
    return false;
  }
  bool FailAt(const exprToken& t, std::string message) { return Fail(std::move(message), t.start, t.end); }

 private:
  void Step() {
    // Stops on the last token, so reading past the end sees that token again instead of leaving
    // the vector.
    if (pos_ + 1 < toks_.size()) pos_++;
  }
  void Push(Rule r) { stack_.push_back(Frame{r}); }
  // Takes the node by value because it often comes from the frame that pop_back destroys;
  // references to that frame are dead afterwards.
  void Return(exprNode n) {
    ret_ = std::move(n);
    stack_.pop_back();
  }

  bool ExpectTy(const exprNode& n, Ty want, std::string_view what) {
    // Any fits everywhere, so null + 1 passes the check and SQLite works out the NULL at run time.
    if (n.ty == want || n.ty == Ty::Any || want == Ty::Any) return true;
    return Fail(Sprintf("%s needs %s, not %s", what, TyName(want), TyName(n.ty)), n.start, n.end);
  }
  bool OneKind(std::string_view fn, std::span<const exprNode> values, Ty& kind);
  bool Primary(Frame& f);
  // The binary levels: what each one's operands are, whether its operator comes next, and
  // folding the right operand (ret_) into f.left.
  static Rule OperandOf(Rule level) {
    // Not and Cmp have no entry because Read handles them apart from the binary loop; And
    // therefore goes to Not, and Mul goes straight to Unary.
    switch (level) {
      case Rule::Or: return Rule::And;
      case Rule::And: return Rule::Not;
      case Rule::Add: return Rule::Mul;
      default: return Rule::Unary;
    }
  }
  // The lexer delivers "or" and "and" as ordinary names, so only their place after a finished
  // operand makes them operators.
  bool AtOperator(Rule level) {
    const exprToken& t = Cur();
    switch (level) {
      case Rule::Or: return IsWord(t, "or");
      case Rule::And: return IsWord(t, "and");
      case Rule::Add: return IsOp(t, "+") || IsOp(t, "-");
      default: return IsOp(t, "*") || IsOp(t, "/") || IsOp(t, "%");
    }
  }
  bool Combine(Frame& f) {
    if (f.rule == Rule::Add || f.rule == Rule::Mul) {
      // Arith leaves its result in ret_, so it is moved back to become the left operand of the
      // next round. With a - b - c, the left side is first "(a - b)" and then "((a - b) - c)".
      if (!Arith(f.left, ret_, toks_[f.tok])) return false;
      f.left = std::move(ret_);
      return true;
    }
    const bool isOr = f.rule == Rule::Or;
    const char* what = isOr ? "“or”" : "“and”";
    if (!ExpectTy(f.left, Ty::Boolean, what) || !ExpectTy(ret_, Ty::Boolean, what)) return false;
    f.left.sql = "(" + f.left.sql + (isOr ? " OR " : " AND ") + ret_.sql + ")";
    f.left.ty = Ty::Boolean;
    f.left.end = ret_.end;
    return true;
  }
  bool Compare(const exprNode& l, const exprNode& r, const exprToken& op);
  bool Arith(const exprNode& l, const exprNode& r, const exprToken& op);
  bool CallFunction(size_t nameTok, size_t closeTok, std::span<const exprNode> args);

  std::vector<exprToken> toks_;
  size_t pos_ = 0;
  const Resolver& resolve_;
  std::vector<Frame> stack_;
  std::vector<exprNode> args_;  // arguments of the calls being read, innermost last
  exprNode ret_;                // what the last finished rule returned
  ExprError err_;
};

// A frame pushes the rule it needs, and when it is on top again that rule's value is in ret_. The
// state tells it where to resume, so it must be set before the push. For a + b * c the Add frame
// waits while Mul consumes b * c, which gives "(a + (b * c))".
bool exprParser::Read() {
  Push(Rule::Or);
  while (!stack_.empty()) {
    // Push invalidates f: every Push below is followed directly by continue.
    Frame& f = stack_.back();
    switch (f.rule) {
      // A prefix operator reads its operand at its own level, so a run of them nests.
      case Rule::Not:
      case Rule::Unary: {
        const bool isNot = f.rule == Rule::Not;
        if (f.state == 0) {
          if (isNot ? IsWord(Cur(), "not") : IsOp(Cur(), "-")) {
            f.tok = pos_;
            Step();
            f.state = 1;
            Push(f.rule);
            continue;
          }
          // The state is still 0, so the frame starts afresh as a comparison. That makes "not"
          // looser than comparison: not a = b negates the whole of a = b.
          if (isNot)
            f.rule = Rule::Cmp;  // the operand level takes this frame over
          else if (!Primary(f))
            return false;
          continue;
        }
        if (isNot) {
          if (!ExpectTy(ret_, Ty::Boolean, "“not”")) return false;
          ret_.sql = "(NOT " + ret_.sql + ")";
          ret_.ty = Ty::Boolean;
        } else {
          if (!ExpectTy(ret_, Ty::Number, "“-”")) return false;
          // A space keeps "--" from forming, which SQLite reads as a comment.
          ret_.sql = (ret_.sql.starts_with('-') ? "(- " : "(-") + ret_.sql + ")";
          ret_.ty = Ty::Number;
        }
        // Extends the range back over the operator, so a later error marks all of "-a" and not
        // just "a".
        ret_.start = toks_[f.tok].start;
        stack_.pop_back();
        continue;
      }
      case Rule::Cmp:
        if (f.state == 0) {
          f.state = 1;
          Push(Rule::Add);
          continue;
        }
        if (f.state == 1) {
          // The value is already in ret_, so dropping the frame passes it on unchanged.
          if (!IsCompare(Cur())) {  // no operator: the additive expression is the result
            stack_.pop_back();
            continue;
          }
          f.left = std::move(ret_);
          f.tok = pos_;
          Step();
          f.state = 2;
          Push(Rule::Add);
          continue;
        }
        // One comparison is all this level reads. In a < b < c the second "<" fits no waiting
        // level and is reported as unexpected input by ExprCompileWith.
        if (!Compare(f.left, ret_, toks_[f.tok])) return false;
        stack_.pop_back();
        continue;
      // A left-associative binary level: operand (operator operand)*.
      case Rule::Or:
      case Rule::And:
      case Rule::Add:
      case Rule::Mul: {
        const Rule operand = OperandOf(f.rule);
        if (f.state == 0) {
          f.state = 1;
          Push(operand);
          continue;
        }
        // State 1 means the first operand has just arrived and there is nothing to combine yet; in
        // state 2 it is a right operand, joined by the operator in f.tok.
        if (f.state == 1) {
          f.left = std::move(ret_);
        } else if (!Combine(f)) {
          return false;
        }
        if (AtOperator(f.rule)) {
          f.tok = pos_;
          Step();
          f.state = 2;
          Push(operand);
          continue;
        }
        Return(std::move(f.left));
        continue;
      }
      case Rule::Paren:
        if (Cur().kind != detail::kTokClose) return FailAt(Cur(), "Missing “)”");
        // Only the range grows to include the parentheses. The SQL gets none, since an operator's
        // result already carries its own: (a) stays "a".
        ret_.start = toks_[f.tok].start;
        ret_.end = Cur().end;
        Step();
        stack_.pop_back();
        continue;
      case Rule::Call: {
        if (f.state == 1) {  // an argument has been read
          args_.push_back(std::move(ret_));
          if (Cur().kind == detail::kTokComma) {
            // After a comma another value is required, so f(a,) fails in Primary on the closing
            // parenthesis.
            Step();
            Push(Rule::Or);
            continue;
          }
        }
        if (Cur().kind != detail::kTokClose) return FailAt(Cur(), "Missing “)” after the function's values");
        const size_t close = pos_;
        Step();
        const size_t base = f.argBase, nameTok = f.tok;
        if (!CallFunction(nameTok, close, std::span<const exprNode>(args_).subspan(base))) return false;
        // Removes this call's arguments and leaves those of the outer call. In max(a, min(b, c))
        // the inner call starts at index 1, uses b and c, and cuts back to just a before its own
        // result is added.
        args_.resize(base);
        stack_.pop_back();
        continue;
      }
    }
  }
  return true;
}

// Reads the primary at the current token. A value finishes the frame; an
// opening parenthesis or a call turns the frame into a Paren or Call frame.
bool exprParser::Primary(Frame& f) {
  // The position is saved before Step, so t stays on the primary while Cur shows what follows it.
  // That one token of lookahead separates a call from a plain name.
  const size_t at = pos_;
  const exprToken& t = toks_[at];
  Step();
  switch (t.kind) {
    case detail::kTokNumber: Return(exprNode{detail::exprNumSQL(t.num), Ty::Number, t.start, t.end}); return true;
    case detail::kTokText: Return(exprNode{QuoteText(t.s), Ty::Text, t.start, t.end}); return true;
    case detail::kTokName: {
      const std::string lower = ExprLower(t.s);
      // A name followed by "(" is a call even if a field has the same name, and the resolver is
      // not asked. Whether the function exists is checked after its arguments are read, so an
      // error inside them is reported first.
      if (Cur().kind == detail::kTokOpen) {
        f.rule = Rule::Call;
        f.tok = at;
        f.argBase = args_.size();
        Step();
        if (Cur().kind == detail::kTokClose) {
          // State 2 keeps Read from adding ret_, which here still holds an older value, as an
          // argument.
          f.state = 2;  // no arguments
          return true;
        }
        f.state = 1;
        Push(Rule::Or);
        return true;
      }
      // Literal words come before the resolver, so a field named "empty" or "true" cannot be
      // reached by its bare name.
      if (lower == "null" || lower == "empty") {
        Return(exprNode{"NULL", Ty::Any, t.start, t.end});
        return true;
      }
      if (lower == "true" || lower == "false") {
        // SQLite has no separate boolean type, so true and false are written as 1 and 0.
        Return(exprNode{lower == "true" ? "1" : "0", Ty::Boolean, t.start, t.end});
        return true;
      }
      if (resolve_) {
        // Fields are tried before the function hint below, so a field named "len" works when
        // written without parentheses.
        Result<std::optional<FieldSql>> field = resolve_(t.s);
        if (field && *field) {
          Return(exprNode{std::move((*field)->SQL), (*field)->Ty, t.start, t.end});
          return true;
        }
      }
      if (FindFunction(lower)) return FailAt(t, Sprintf("%s is a function; add ( )", t.s));
      return FailAt(t, Sprintf("No field called “%s”", t.s));
    }
    // The frame is reused for the parentheses, then an or-expression is pushed, so any operator
    // may appear inside. The fields are set before Push, which may move the frame.
    case detail::kTokOpen:
      f.rule = Rule::Paren;
      f.tok = at;
      f.state = 1;
      Push(Rule::Or);
      return true;
    case detail::kTokClose: return FailAt(t, "Unexpected “)”");
    case detail::kTokComma: return FailAt(t, "Unexpected “,”");
    case detail::kTokEnd: return FailAt(t, "The formula ends too early");
    case detail::kTokOp: return FailAt(t, Sprintf("Unexpected “%s”", t.s));
  }
  return FailAt(t, Sprintf("Unexpected “%s”", t.s));
}

// l op r, the result into ret_.
bool exprParser::Compare(const exprNode& l, const exprNode& r, const exprToken& op) {
  // Types must match unless one side is open, which lets a = null through as "(a IS NULL)".
  if (l.ty != r.ty && l.ty != Ty::Any && r.ty != Ty::Any) {
    return Fail(Sprintf("Can't compare %s with %s", TyName(l.ty), TyName(r.ty)), l.start, r.end);
  }
  const bool ordering = op.s != "=" && op.s != "!=";
  // Testing either side also catches a boolean set against an open value, as in true < null.
  if (ordering && (l.ty == Ty::Boolean || r.ty == Ty::Boolean)) {
    return FailAt(op, "True or false values can only be compared with = or !=");
  }
  // IS and IS NOT: a comparison with an empty value tests for emptiness and never yields NULL.
  const std::string_view sqlOp = op.s == "=" ? "IS" : op.s == "!=" ? "IS NOT" : std::string_view(op.s);
  ret_ = exprNode{"(" + l.sql + " " + std::string(sqlOp) + " " + r.sql + ")", Ty::Boolean, l.start, r.end};
  return true;
}

// l op r for + - * / %, the result into ret_.
bool exprParser::Arith(const exprNode& l, const exprNode& r, const exprToken& op) {
  const bool additive = op.s == "+" || op.s == "-";
  // Comes before the general check to point to concat; for * and the others, text gets the plain
  // "needs a number" message.
  if (additive && (l.ty == Ty::Text || r.ty == Ty::Text)) return Fail("Use concat(…) to join text", l.start, r.end);
  const std::string what = "“" + op.s + "”";
  // Dates are rejected as well, so date - date fails here and day counts have to go through
  // days_since or days_until.
  if (!ExpectTy(l, Ty::Number, what) || !ExpectTy(r, Ty::Number, what)) return false;
  std::string sql;
  // Multiplying by 1.0 forces real division, so 7 / 2 is 3.5 and not 3, and NULLIF turns a zero
  // divisor into an empty result. SQLite's % works on integers, so 7.5 % 2 leaves 1.
  if (op.s == "/")
    sql = "(" + l.sql + " * 1.0 / NULLIF(" + r.sql + ", 0))";
  else if (op.s == "%")
    sql = "(" + l.sql + " % NULLIF(" + r.sql + ", 0))";
  else
    sql = "(" + l.sql + " " + op.s + " " + r.sql + ")";
  // r may be ret_ itself, as in the call from Combine, so the new node is complete before it
  // replaces the old one.
  ret_ = exprNode{std::move(sql), Ty::Number, l.start, r.end};
  return true;
}

// The first value with a definite type sets the kind, and open values fit around it.
// coalesce(null, 1, 'x') skips the null, settles on number and fails at 'x'. If all are open, the
// kind stays Any.
bool exprParser::OneKind(std::string_view fn, std::span<const exprNode> values, Ty& kind) {
  kind = Ty::Any;
  for (const exprNode& v : values) {
    if (v.ty == kind || v.ty == Ty::Any || kind == Ty::Any) {
      if (kind == Ty::Any) kind = v.ty;
      continue;
    }
    return Fail(Sprintf("%s() needs values of one kind; this is %s", fn, TyName(v.ty)), v.start, v.end);
  }
  return true;
}

bool exprParser::CallFunction(size_t nameTok, size_t closeTok, std::span<const exprNode> args) {
  const exprToken& name = toks_[nameTok];
  const std::string fn = ExprLower(name.s);
  const FnSpec* spec = FindFunction(fn);
  if (!spec) return FailAt(name, Sprintf("There's no function called %s()", fn));
  const int start = name.start, end = toks_[closeTok].end;
  const int count = int(args.size());
  if (count < spec->min || (spec->max >= 0 && count > spec->max)) {
    // The "or" form reads correctly only when max is min + 1, as for round: "1 or 2". A function
    // taking two to four values would need other wording.
    std::string range = spec->min == spec->max ? std::to_string(spec->min)
                        : spec->max < 0        ? Sprintf("at least %d", spec->min)
                                               : Sprintf("%d or %d", spec->min, spec->max);
    return Fail(Sprintf("%s() takes %s value%s", fn, range, spec->max == 1 ? "" : "s"), start, end);
  }
  auto joined = [&](std::string_view sep, auto&& each) {
    std::string s;
    for (size_t i = 0; i < args.size(); i++) {
      if (i) s += sep;
      s += each(args[i]);
    }
    return s;
  };
  auto plain = [](const exprNode& n) -> const std::string& { return n.sql; };
  const std::string fnCall = fn + "()";
  // Number is the default result type; cases that return something else set out.ty themselves. The
  // range runs from the name to the closing parenthesis.
  exprNode out{{}, Ty::Number, start, end};
  switch (spec->fn) {
    case Fn::If:
      // Only the two branches must share a kind, and that kind becomes the result's. An empty
      // condition selects the last value, since CASE treats NULL as not true.
      if (!ExpectTy(args[0], Ty::Boolean, "if()'s condition") || !OneKind(fn, args.subspan(1), out.ty)) return false;
      out.sql = "(CASE WHEN " + args[0].sql + " THEN " + args[1].sql + " ELSE " + args[2].sql + " END)";
      break;
    case Fn::Coalesce:
      if (!OneKind(fn, args, out.ty)) return false;
      // SQLite's coalesce needs at least two arguments, so a single value is passed through as it
      // is.
      out.sql = args.size() == 1 ? args[0].sql : "coalesce(" + joined(", ", plain) + ")";
      break;
    case Fn::Round:
      for (const exprNode& a : args) {
        if (!ExpectTy(a, Ty::Number, fnCall)) return false;
      }
      out.sql = "round(" + joined(", ", plain) + ")";
      break;
    case Fn::Abs:
      if (!ExpectTy(args[0], Ty::Number, fnCall)) return false;
      // SQLite's abs() fails the whole statement on the smallest integer ("integer overflow");
      // negating twice turns only that value into a real and reads the argument once.
      out.sql = "abs(-(-(" + args[0].sql + ")))";
      break;
    case Fn::Min:
    case Fn::Max:
      if (!OneKind(fn, args, out.ty)) return false;
      // Text and booleans are refused here. The lowered name doubles as the SQL function name, and
      // SQLite's multi-argument min and max give NULL as soon as one argument is NULL.
      if (out.ty != Ty::Number && out.ty != Ty::Date && out.ty != Ty::Any) {
        return Fail(Sprintf("%s() works on numbers or dates", fn), start, end);
      }
      out.sql = fn + "(" + joined(", ", plain) + ")";
      break;
    case Fn::Concat:
      // Values of different kinds may be mixed, as each is cast to text. An empty one becomes '',
      // because || with a NULL would make the whole result NULL.
      out.ty = Ty::Text;
      out.sql =
          "(" + joined(" || ", [](const exprNode& n) { return "coalesce(CAST(" + n.sql + " AS TEXT), '')"; }) + ")";
      break;
    case Fn::Lower:
    case Fn::Upper:
      if (!ExpectTy(args[0], Ty::Text, fnCall)) return false;
      out.ty = Ty::Text;
      out.sql = fn + "(" + args[0].sql + ")";
      break;
    case Fn::Len:
      if (!ExpectTy(args[0], Ty::Text, fnCall)) return false;
      out.sql = "length(" + args[0].sql + ")";
      break;
    case Fn::DaysSince:
      if (!ExpectTy(args[0], Ty::Date, fnCall)) return false;
      // Dates count in seconds, as unixepoch() does. With integer values the division cuts toward
      // zero: 36 hours ago gives 1, and 12 hours ahead gives 0.
      out.sql = "((unixepoch() - (" + args[0].sql + ")) / 86400)";
      break;
    case Fn::DaysUntil:
      if (!ExpectTy(args[0], Ty::Date, fnCall)) return false;
      out.sql = "(((" + args[0].sql + ") - unixepoch()) / 86400)";
      break;
    case Fn::Now:
      // Typed as a date so that it can be passed to days_since or compared with date fields.
      out.ty = Ty::Date;
      out.sql = "unixepoch()";
      break;
  }
  ret_ = std::move(out);
  return true;
}

// Uses the lexer's own test for spaces, so both agree on what is empty. An empty string counts as
// blank.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (!detail::exprIsSpace(r.cp)) return false;
    i += r.len;
  }
  return true;
}

// More than max code points, without decoding more than needed.
bool LongerThan(std::string_view s, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    // Tested only while bytes remain, so a text of exactly max code points is accepted and the
    // next one tips it over.
    if (n == max) return true;
    i += utf8::Decode(s, i).len;
  }
  return false;
}

}  // namespace

std::expected<Compiled, ExprError> ExprCompileWith(std::string_view formula, const Resolver& resolve) {
  if (IsBlank(formula)) return std::unexpected(ExprError{"Enter a formula", 0, 1});
  // Runs before decoding and lexing, so an oversized text costs at most max decoded code points.
  if (LongerThan(formula, kExprMaxCodePoints)) return std::unexpected(ExprError{"This formula is too long", 0, 1});
  auto toks = detail::exprLex(detail::exprDecode(formula));
  if (!toks) return std::unexpected(std::move(toks).error());
  exprParser p(std::move(*toks), resolve);
  if (!p.Read()) return std::unexpected(p.Error());
  // Read stops at the first token that cannot continue the expression, so in a b it succeeds with
  // a and leaves b to be reported here.
  if (p.Cur().kind != detail::kTokEnd) {
    p.FailAt(p.Cur(), "Expected an operator or the end of the formula here");
    return std::unexpected(p.Error());
  }
  exprNode& n = p.Value();
  // A formula such as null stays open to the end and is reported as text, since callers never
  // receive Any.
  return Compiled{std::move(n.sql), n.ty == Ty::Any ? Ty::Text : n.ty};
}

}  // namespace qv::formula
