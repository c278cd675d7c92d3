// Randomised inputs: generated formulas, mutations of them and raw bytes, with a
// fixed seed and a bounded number of rounds. Each is compiled and compared with a
// plain recursive descent written straight from the language's rules, and every
// formula that compiles must run in SQLite.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

#include "formula/expr.h"
#include "formula/expr_lex.h"
#include "sqlite3.h"

namespace qv::formula {
namespace {

using detail::exprToken;

// The transparent comparator lets a string_view be looked up without building a string. "len" is
// deliberately both a field and a function name, and "Ünï" covers names outside ASCII.
const std::map<std::string, FieldSql, std::less<>>& Fields() {
  static const std::map<std::string, FieldSql, std::less<>> fields = {
      {"score", {"c.score", Ty::Number}}, {"a", {"c.a", Ty::Number}},      {"name", {"c.name", Ty::Text}},
      {"d", {"c.d", Ty::Date}},           {"vip", {"c.vip", Ty::Boolean}}, {"len", {"c.len", Ty::Number}},
      {"Ünï", {"c.uni", Ty::Text}},
  };
  return fields;
}

// Gives three outcomes: a failure for "broken", an empty optional for an unknown name, and a field
// otherwise. The match is exact, so "SCORE" is not found although "score" is.
Result<std::optional<FieldSql>> Resolve(std::string_view n) {
  if (n == "broken") return Fail(Err::Plain("boom"));
  auto it = Fields().find(n);
  return it == Fields().end() ? std::nullopt : std::optional<FieldSql>(it->second);
}

// The reference: one function per grammar level, recursion on the call stack,
// errors thrown. Slow and stack-hungry, but obviously the rules as written.
class Reference {
 public:
  // The checks run in a fixed order, blank, too long, lexing, then parsing, and the first to fail
  // decides the error. The comparison with the real compiler covers messages and spans, so
  // reordering them changes the expected result.
  static std::expected<Compiled, ExprError> Compile(std::string_view formula) {
    std::u32string text = detail::exprDecode(formula);
    bool blank = true;
    // An empty formula leaves blank true because the loop doesn't run.
    for (char32_t c : text) blank = blank && detail::exprIsSpace(c);
    if (blank) return std::unexpected(ExprError{"Enter a formula", 0, 1});
    // The limit counts code points, not bytes.
    if (text.size() > 2000) return std::unexpected(ExprError{"This formula is too long", 0, 1});
    auto toks = detail::exprLex(text);
    if (!toks) return std::unexpected(toks.error());
    Reference r(std::move(*toks));
    try {
      Node n = r.Or();
      // Or() stops at the first token it can't use. In "1 2" it returns after the 1, and this
      // check reports the 2.
      if (r.Cur().kind != detail::kTokEnd) r.Stop("Expected an operator or the end of the formula here", r.Cur());
      // A formula that is only null has no type of its own and is given Text.
      return Compiled{n.sql, n.ty == Ty::Any ? Ty::Text : n.ty};
    } catch (const ExprError& e) {
      return std::unexpected(e);
    }
  }

 private:
  // A parsed piece: its SQL, its type, and the code point span from s up to but not including e,
  // which later type errors point at.
  struct Node {
    std::string sql;
    Ty ty;
    int s, e;
  };
  explicit Reference(std::vector<exprToken> t) : t_(std::move(t)) {}

  const exprToken& Cur() const { return t_[p_]; }
  // Stays on the end token once there. Cur() is therefore in range even after Primary() has
  // stepped past the end of an unfinished formula, relying on the lexer to finish its list with
  // that token.
  void Step() { p_ = std::min(p_ + 1, t_.size() - 1); }
  // Widens an empty span to one code point. The end token sits at n..n, so "ends too early" is
  // reported at n..n+1.
  [[noreturn]] void Stop(std::string m, int s, int e) { throw ExprError{std::move(m), s, std::max(e, s + 1)}; }
  [[noreturn]] void Stop(std::string m, const exprToken& t) { Stop(std::move(m), t.start, t.end); }
  // The word passed in must be lower case, since only the token is folded.
  bool Word(const char* w) const { return Cur().kind == detail::kTokName && ExprLowerAscii(Cur().s) == w; }
  bool Op(std::string_view o) const { return Cur().kind == detail::kTokOp && Cur().s == o; }
  static std::string ExprLowerAscii(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Any passes in both directions, so null is accepted wherever a particular type is wanted.
  void Want(const Node& n, Ty t, std::string_view what) {
    if (n.ty != t && n.ty != Ty::Any && t != Ty::Any) {
      Stop(std::string(what) + " needs " + std::string(TyName(t)) + ", not " + std::string(TyName(n.ty)), n.s, n.e);
    }
  }

  // The loop makes the operator group to the left: a or b or c becomes ((a OR b) OR c). Types are
  // checked only after the right side has parsed, so "1 or )" reports the bracket and not the
  // number. And(), Add() and Mul() follow the same pattern.
  Node Or() {
    Node l = And();
    while (Word("or")) {
      Step();
      Node r = And();
      Want(l, Ty::Boolean, "“or”");
      Want(r, Ty::Boolean, "“or”");
      // The span grows from the start of the left side to the end of the right, so a later
      // complaint about this value covers the whole expression.
      l = {"(" + l.sql + " OR " + r.sql + ")", Ty::Boolean, l.s, r.e};
    }
    return l;
  }
  Node And() {
    Node l = Not();
    while (Word("and")) {
      Step();
      Node r = Not();
      Want(l, Ty::Boolean, "“and”");
      Want(r, Ty::Boolean, "“and”");
      l = {"(" + l.sql + " AND " + r.sql + ")", Ty::Boolean, l.s, r.e};
    }
    return l;
  }
  // Binds looser than comparison, so "not a = b" negates the comparison. It calls itself, which
  // allows "not not true". On the right of a comparison this level isn't reached, and "not" there
  // is taken for a field name.
  Node Not() {
    if (!Word("not")) return Cmp();
    int s = Cur().start;
    Step();
    Node o = Not();
    Want(o, Ty::Boolean, "“not”");
    return {"(NOT " + o.sql + ")", Ty::Boolean, s, o.e};
  }
  // At most one comparison per level, as there is no loop: in "1 < 2 < 3" the second "<" is left
  // over and Compile() rejects it.
  Node Cmp() {
    Node l = Add();
    // IS and IS NOT give true or false even when a side is NULL, where = and != would give NULL.
    static const std::map<std::string, std::string> ops = {{"=", "IS"},  {"!=", "IS NOT"}, {"<", "<"},
                                                           {"<=", "<="}, {">", ">"},       {">=", ">="}};
    if (Cur().kind != detail::kTokOp || !ops.contains(Cur().s)) return l;
    exprToken op = Cur();
    Step();
    Node r = Add();
    if (l.ty == r.ty || l.ty == Ty::Any || r.ty == Ty::Any) {
      // One Boolean side is enough to refuse an ordering, so "true < null" fails although null
      // suits any type.
      if (op.s != "=" && op.s != "!=" && (l.ty == Ty::Boolean || r.ty == Ty::Boolean)) {
        Stop("True or false values can only be compared with = or !=", op);
      }
      return {"(" + l.sql + " " + ops.at(op.s) + " " + r.sql + ")", Ty::Boolean, l.s, r.e};
    }
    Stop("Can't compare " + std::string(TyName(l.ty)) + " with " + std::string(TyName(r.ty)), l.s, r.e);
  }
  Node Add() {
    Node l = Mul();
    while (Op("+") || Op("-")) {
      std::string op = Cur().s;
      Step();
      Node r = Mul();
      // Comes before the number checks so that 'a' + 1 gets the hint about concat and not a plain
      // type error.
      if (l.ty == Ty::Text || r.ty == Ty::Text) Stop("Use concat(…) to join text", l.s, r.e);
      Want(l, Ty::Number, "“" + op + "”");
      Want(r, Ty::Number, "“" + op + "”");
      l = {"(" + l.sql + " " + op + " " + r.sql + ")", Ty::Number, l.s, r.e};
    }
    return l;
  }
  Node Mul() {
    Node l = Unary();
    while (Op("*") || Op("/") || Op("%")) {
      std::string op = Cur().s;
      Step();
      Node r = Unary();
      Want(l, Ty::Number, "“" + op + "”");
      Want(r, Ty::Number, "“" + op + "”");
      // The factor 1.0 makes whole numbers divide as reals: 7 / 2 becomes (7 * 1.0 / NULLIF(2,
      // 0)), which is 3.5. NULLIF turns a zero divisor into NULL, so the result is NULL too.
      std::string sql = op == "*"   ? "(" + l.sql + " * " + r.sql + ")"
                        : op == "/" ? "(" + l.sql + " * 1.0 / NULLIF(" + r.sql + ", 0))"
                                    : "(" + l.sql + " % NULLIF(" + r.sql + ", 0))";
      l = {sql, Ty::Number, l.s, r.e};
    }
    return l;
  }
  Node Unary() {
    if (!Op("-")) return Primary();
    int s = Cur().start;
    Step();
    Node o = Unary();
    Want(o, Ty::Number, "“-”");
    // The brackets keep repeated minus signs apart. "--5" becomes (-(-5)); two adjacent minus
    // signs would start an SQL comment.
    return {"(-" + o.sql + ")", Ty::Number, s, o.e};
  }
  Node Primary() {
    exprToken t = Cur();
    // Steps before the switch, so a name can be judged by the token after it.
    Step();
    switch (t.kind) {
      case detail::kTokNumber: return {detail::exprNumSQL(t.num), Ty::Number, t.start, t.end};
      case detail::kTokText: {
        std::string q = "'";
        // The token holds the bare content, so each single quote is doubled again for SQL.
        for (char c : t.s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return {q + "'", Ty::Text, t.start, t.end};
      }
      case detail::kTokName: {
        std::string lower = ExprLower(t.s);
        // The order of these tests decides what a name means. An opening bracket makes it a call
        // whatever the name, then the constants win over fields, then fields win over the function
        // hint: a bare "len" is the field here, while "len(" is the function.
        if (Cur().kind == detail::kTokOpen) return Call(t, lower);
        if (lower == "null" || lower == "empty") return {"NULL", Ty::Any, t.start, t.end};
        if (lower == "true") return {"1", Ty::Boolean, t.start, t.end};
        if (lower == "false") return {"0", Ty::Boolean, t.start, t.end};
        auto f = Resolve(t.s);
        // A failed lookup and a missing field are treated alike, so "broken" also ends up as an
        // unknown field.
        if (f && *f) return {(*f)->SQL, (*f)->Ty, t.start, t.end};
        // Serves only to pick a more helpful message for a function written without brackets, such
        // as a bare "now".
        for (const char* fn : {"if", "coalesce", "round", "abs", "min", "max", "concat", "lower", "upper", "len",
                               "days_since", "days_until", "now"}) {
          if (lower == fn) Stop(t.s + " is a function; add ( )", t);
        }
        Stop("No field called “" + t.s + "”", t);
      }
      case detail::kTokOpen: {
        Node n = Or();
        if (Cur().kind != detail::kTokClose) Stop("Missing “)”", Cur());
        // The span takes in the brackets, while the SQL stays as it is because compound
        // expressions already bring their own.
        n.s = t.start;
        n.e = Cur().end;
        Step();
        return n;
      }
      case detail::kTokClose: Stop("Unexpected “)”", t);
      case detail::kTokComma: Stop("Unexpected “,”", t);
      case detail::kTokEnd: Stop("The formula ends too early", t);
      case detail::kTokOp: Stop("Unexpected “" + t.s + "”", t);
    }
    Stop("unreachable", t);
  }
  // Finds the common type of the values from index from onwards; if() passes 1 to skip its
  // condition. Nulls leave the type open: for null, 1, 'x' it goes from Any to Number and then
  // stops at the text. If all are null, the result stays Any.
  Node OneKind(const std::string& fn, const std::vector<Node>& v, size_t from, Node out) {
    out.ty = Ty::Any;
    for (size_t i = from; i < v.size(); i++) {
      if (v[i].ty == out.ty || v[i].ty == Ty::Any || out.ty == Ty::Any) {
        if (out.ty == Ty::Any) out.ty = v[i].ty;
      } else {
        Stop(fn + "() needs values of one kind; this is " + std::string(TyName(v[i].ty)), v[i].s, v[i].e);
      }
    }
    return out;
  }
  // Arguments are parsed before the name and the count are checked, so a mistake inside them is
  // reported first: "foo(1 +)" complains about the bracket, not about foo.
  Node Call(const exprToken& name, const std::string& fn) {
    Step();
    std::vector<Node> a;
    // Only a bracket closed at once means no arguments. After a comma a value must follow, so
    // "f(1,)" fails in Primary().
    if (Cur().kind != detail::kTokClose) {
      a.push_back(Or());
      while (Cur().kind == detail::kTokComma) {
        Step();
        a.push_back(Or());
      }
    }
    if (Cur().kind != detail::kTokClose) Stop("Missing “)” after the function's values", Cur());
    int s = name.start, e = Cur().end;
    Step();
    // Lowest and highest number of values; -1 means no upper limit.
    static const std::map<std::string, std::pair<int, int>> counts = {
        {"if", {3, 3}},         {"coalesce", {1, -1}},  {"round", {1, 2}}, {"abs", {1, 1}},   {"min", {2, -1}},
        {"max", {2, -1}},       {"concat", {1, -1}},    {"lower", {1, 1}}, {"upper", {1, 1}}, {"len", {1, 1}},
        {"days_since", {1, 1}}, {"days_until", {1, 1}}, {"now", {0, 0}},
    };
    auto it = counts.find(fn);
    if (it == counts.end()) Stop("There's no function called " + fn + "()", name);
    auto [lo, hi] = it->second;
    int n = int(a.size());
    if (n < lo || (hi >= 0 && n > hi)) {
      // Gives "1" for len, "at least 2" for min and "1 or 2" for round.
      std::string part = lo == hi ? std::to_string(lo)
                         : hi < 0 ? "at least " + std::to_string(lo)
                                  : std::to_string(lo) + " or " + std::to_string(hi);
      Stop(fn + "() takes " + part + " value" + (hi == 1 ? "" : "s"), s, e);
    }
    auto join = [&](const std::string& sep) {
      std::string out;
      for (size_t i = 0; i < a.size(); i++) out += (i ? sep : "") + a[i].sql;
      return out;
    };
    // Number is the starting type; branches that return something else replace it.
    Node out{"", Ty::Number, s, e};
    if (fn == "if") {
      Want(a[0], Ty::Boolean, "if()'s condition");
      out = OneKind(fn, a, 1, out);
      out.sql = "(CASE WHEN " + a[0].sql + " THEN " + a[1].sql + " ELSE " + a[2].sql + " END)";
    } else if (fn == "coalesce") {
      out = OneKind(fn, a, 0, out);
      // SQLite's coalesce needs at least two arguments, so a single value is passed through
      // unchanged.
      out.sql = a.size() == 1 ? a[0].sql : "coalesce(" + join(", ") + ")";
    } else if (fn == "round" || fn == "abs") {
      for (const Node& x : a) Want(x, Ty::Number, fn + "()");
      // The double negation changes no ordinary value, but negating the smallest integer overflows
      // into a real. abs() then gets a real and doesn't fail with an integer overflow.
      out.sql = fn == "abs" ? "abs(-(-(" + a[0].sql + ")))" : fn + "(" + join(", ") + ")";
    } else if (fn == "min" || fn == "max") {
      out = OneKind(fn, a, 0, out);
      // Any is let through, so min(null, null) compiles.
      if (out.ty != Ty::Number && out.ty != Ty::Date && out.ty != Ty::Any)
        Stop(fn + "() works on numbers or dates", s, e);
      out.sql = fn + "(" + join(", ") + ")";
    } else if (fn == "concat") {
      // The values may be of different kinds, so there is no type check. Each is cast to text and
      // NULL becomes an empty string, because || with a NULL operand would make the whole result
      // NULL.
      out.ty = Ty::Text;
      for (size_t i = 0; i < a.size(); i++)
        out.sql += (i ? " || " : "") + ("coalesce(CAST(" + a[i].sql + " AS TEXT), '')");
      out.sql = "(" + out.sql + ")";
    } else if (fn == "lower" || fn == "upper") {
      Want(a[0], Ty::Text, fn + "()");
      out.ty = Ty::Text;
      out.sql = fn + "(" + a[0].sql + ")";
    } else if (fn == "len") {
      Want(a[0], Ty::Text, "len()");
      out.sql = "length(" + a[0].sql + ")";
    } else if (fn == "days_since") {
      Want(a[0], Ty::Date, "days_since()");
      // Both sides are in seconds and the division is between integers, so part days are cut off
      // towards zero.
      out.sql = "((unixepoch() - (" + a[0].sql + ")) / 86400)";
    } else if (fn == "days_until") {
      Want(a[0], Ty::Date, "days_until()");
      out.sql = "(((" + a[0].sql + ") - unixepoch()) / 86400)";
    } else {
      // Only now() is left here, as unknown names were stopped at the lookup above.
      out = {"unixepoch()", Ty::Date, s, e};
    }
    return out;
  }

  std::vector<exprToken> t_;
  size_t p_ = 0;
};

// Mostly well-typed formulas, with enough slips to reach every error.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Any(int depth) { return Of(Ty(Pick(5)), depth); }

  // Makes one to three edits on bytes, not characters, so an edit can split a UTF-8 sequence and
  // feed the decoder ill-formed input. The table adds lone bytes, a NUL and unusual spaces for the
  // same purpose.
  std::string Mutate(std::string s) {
    static const std::string bits[] = {"(",      ")",      ",", "'",   "\"",  "-",    "+",        "*",
                                       "/",      "%",      "<", ">",   "=",   "!",    " ",        "not ",
                                       " or ",   " and ",  "1", ".",   "é",   "\xff", "\xe2\x82", "\t",
                                       "\u0085", "\u3000", "#", "if(", "now", "null", "_",        std::string(1, '\0'),
                                       "Ⅻ"};
    for (int k = 1 + Pick(3); k > 0; k--) {
      // May equal the size, which lets an insertion land at the very end.
      size_t at = s.empty() ? 0 : Pick(int(s.size()) + 1);
      switch (Pick(5)) {
        case 0: s.insert(at, bits[Pick(std::size(bits))]); break;
        case 1:
          // The position is pulled back to the last byte, since erasing at the end would change
          // nothing.
          if (!s.empty()) s.erase(std::min(at, s.size() - 1), 1 + Pick(3));
          break;
        case 2: s.insert(at, s.substr(Pick(int(s.size()) + 1), Pick(12))); break;
        // Cuts the string off at that position, possibly to nothing, which is why the other edits
        // allow for an empty string.
        case 3: s.resize(at); break;
        default:
          if (at < s.size()) s[at] = char(Pick(256));
          break;
      }
    }
    return s;
  }

  std::string Bytes() {
    std::string s(Pick(40), '\0');
    static constexpr std::string_view common = " ()+-*/%<>=!,'\"abcdeftnorulx0123456789.";
    // About two bytes in three come from characters the language uses, so that some strings get
    // past the lexer; the rest can be any byte.
    for (char& c : s) c = Pick(3) ? common[Pick(int(common.size()))] : char(Pick(256));
    return s;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1. The standard leaves the distribution's algorithm
  // open, so one seed can give different formulas with another standard library.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  std::string Sp() {
    static const char* const sp[] = {" ", " ", " ", "", "  ", "\t", "\n", "\u00A0"};
    return sp[Pick(std::size(sp))];
  }
  // One word in four becomes upper case, one in four gets a capital first letter, and half stay as
  // they are.
  std::string Case(std::string w) {
    switch (Pick(4)) {
      case 0:
        for (char& c : w) c = char(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1: w[0] = char(std::toupper(static_cast<unsigned char>(w[0]))); break;
      default: break;
    }
    return w;
  }
  std::string Call(const std::string& fn, const std::vector<std::string>& args) {
    std::string s = Case(fn) + "(";
    for (size_t i = 0; i < args.size(); i++) {
      if (i) s += ',' + Sp();
      s += args[i];
    }
    return s + ")";
  }
  std::string Paren(std::string s) {
    // Half the expressions stay without brackets, so that precedence and grouping between
    // neighbouring operators get tested.
    if (Chance(50)) return s;
    std::string out = "(";
    out += Sp();
    out += s;
    out += Sp();
    return out + ")";
  }
  std::string Bin(const std::string& l, const std::string& op, const std::string& r) {
    return Paren(l + " " + op + " " + r);
  }
  // Returns min to min + 2 values, which for some functions is more than they accept.
  std::vector<std::string> Many(Ty t, int depth, int min) {
    std::vector<std::string> v;
    for (int n = min + Pick(3); n > 0; n--) v.push_back(Of(t, depth));
    return v;
  }

  // Each recursive call gets a smaller depth, and at zero only a leaf is returned, so this ends.
  // The wrong-type slip is drawn anew at every level, so deep formulas are more likely to contain
  // one.
  std::string Of(Ty t, int depth) {
    if (Chance(10)) t = Ty(Pick(5));  // a slip: the wrong type here
    if (depth <= 0 || Chance(25)) return Leaf(t);
    const int d = depth - 1;
    // With if the condition is valid; with coalesce the leading true usually clashes with the
    // other values and reaches the error about values of one kind.
    if (Chance(6)) return Call(Chance(50) ? "coalesce" : "if", {Case("true"), Of(t, d), Of(t, d)});
    switch (t) {
      case Ty::Number:
        switch (Pick(9)) {
          case 0: return "-" + Sp() + Of(t, d);
          case 1: return Bin(Of(t, d), std::string(1, "+-*/%"[Pick(5)]), Of(t, d));
          // Chance() adds 0 or 1 to the minimum, giving one to four values. abs takes one and
          // round at most two, so count errors turn up too.
          case 2: return Call(Chance(50) ? "abs" : "round", Many(t, d, 1 + Chance(20)));
          case 3: return Call("len", {Of(Ty::Text, d)});
          case 4: return Call(Chance(50) ? "days_since" : "days_until", {Of(Ty::Date, d)});
          case 5: return Call(Chance(50) ? "min" : "max", Many(t, d, 2));
          case 6: return Call("coalesce", Many(t, d, 1));
          case 7: return Call("if", {Of(Ty::Boolean, d), Of(t, d), Of(t, d)});
          default: return Paren(Of(t, d));
        }
      case Ty::Text:
        switch (Pick(5)) {
          case 0: return Call("concat", Many(Ty(Pick(5)), d, 1));
          case 1: return Call(Chance(50) ? "lower" : "upper", {Of(t, d)});
          case 2: return Call("if", {Of(Ty::Boolean, d), Of(t, d), Of(t, d)});
          case 3: return Call("coalesce", Many(t, d, 1));
          default: return Paren(Of(t, d));
        }
      case Ty::Date:
        switch (Pick(3)) {
          case 0: return Call(Chance(50) ? "min" : "max", Many(t, d, 2));
          case 1: return Call("if", {Of(Ty::Boolean, d), Of(t, d), Of(t, d)});
          default: return Paren(Of(t, d));
        }
      case Ty::Boolean: {
        static const char* const cmp[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
        switch (Pick(5)) {
          case 0: {
            Ty side = Ty(Pick(4));
            // The first four operators are spellings of equal and not equal, the only ones allowed
            // between Booleans.
            return Bin(Of(side, d), cmp[side == Ty::Boolean ? Pick(4) : Pick(8)], Of(side, d));
          }
          case 1: return Bin(Of(t, d), Case(Chance(50) ? "and" : "or"), Of(t, d));
          case 2: return Case("not") + " " + Of(t, d);
          default: return Paren(Of(t, d));
        }
      }
      case Ty::Any: return Case(Chance(50) ? "null" : "empty");
    }
    return "1";
  }

  std::string Leaf(Ty t) {
    switch (t) {
      case Ty::Number: {
        static const char* const n[] = {"1",     "0", "2.5", ".5",    "1.",  "007",    "42", "1234567890123456789",
                                        "score", "a", "len", "SCORE", "1e5", "3.14159"};
        // 320 nines exceed the largest double and test the infinity path. In the table, "1e5"
        // isn't a single number and "SCORE" isn't a known field, so both lead to errors.
        return Chance(2) ? std::string(320, '9') : std::string(n[Pick(std::size(n))]);
      }
      case Ty::Text: {
        static const char* const s[] = {"'x'", "\"y\"", "'It''s'", "\"a\"\"b\"", "''", "'日本'", "name", "Ünï", "'\n'"};
        return s[Pick(std::size(s))];
      }
      case Ty::Date: return Chance(50) ? "d" : Case("now") + "()";
      case Ty::Boolean: {
        static const char* const b[] = {"true", "false", "vip", "TRUE", "False"};
        return b[Pick(std::size(b))];
      }
      case Ty::Any: {
        // Apart from the two nulls these are mistakes: unknown or failing fields, a function
        // without brackets, keywords out of place, and calls to things that aren't functions.
        static const char* const x[] = {"null", "EMPTY", "foo", "broken", "now", "not", "or", "foo(1)", "score(1)"};
        return x[Pick(std::size(x))];
      }
    }
    return "1";
  }

  std::mt19937 rng_;
};

// Flattens either outcome into one string, so a single comparison covers type, SQL, message and
// span, and a mismatch prints readably.
std::string Show(const std::expected<Compiled, ExprError>& r) {
  if (r) return "ok " + std::string(TyText(r->Ty)) + " " + r->SQL;
  return "error \"" + r.error().Message + "\" " + std::to_string(r.error().Start) + ".." +
         std::to_string(r.error().End);
}

TEST(ExprRandom, MatchesReferenceAndRunsInSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE contacts(score, a, name, d, vip, len, uni);"
                         "INSERT INTO contacts VALUES(42, -7, 'Ada', 1700000000, 1, 3, 'ü');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  Generator gen(20240611);
  // Keeps slow builds from running on. The closing counts are measured against the rounds actually
  // done, so stopping early doesn't upset them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int compiled = 0, failed = 0, rounds = 0;
  // A failed ASSERT returns only from this lambda, so the loop has to look for a fatal failure
  // itself.
  auto check = [&](const std::string& formula) {
    auto got = ExprCompileWith(formula, Resolve);
    auto want = Reference::Compile(formula);
    ASSERT_EQ(Show(got), Show(want)) << "formula: " << formula;
    if (!got) {
      failed++;
      const int n = int(detail::exprDecode(formula).size());
      // The end may be one past the text, because an error at the end of the formula, or in an
      // empty one, still covers one code point.
      ASSERT_TRUE(got.error().Start >= 0 && got.error().Start < got.error().End && got.error().End <= n + 1)
          << "formula: " << formula << " " << Show(got);
      return;
    }
    compiled++;
    const std::string sql = "SELECT " + got->SQL + " FROM contacts c";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << "\nformula: " << formula << "\nsql: " << sql;
    // The code is kept and the statement finalized before the assertion, so a failing one doesn't
    // leave the statement open.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    // The table has one row, so anything but a row is a runtime error that preparing the statement
    // couldn't reveal.
    ASSERT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(db) << "\nformula: " << formula << "\nsql: " << sql;
  };
  // The depth cycles from 1 to 6. Each round checks a generated formula, two separate mutations of
  // it and one random string.
  for (; rounds < 6000 && std::chrono::steady_clock::now() < deadline; rounds++) {
    const std::string f = gen.Any(1 + rounds % 6);
    check(f);
    check(gen.Mutate(f));
    check(gen.Mutate(f));
    check(gen.Bytes());
    if (HasFatalFailure()) break;
  }
  sqlite3_close(db);
  // The generator must keep reaching both outcomes, or the comparison proves little.
  EXPECT_GT(compiled, rounds / 2);
  // With four inputs a round, this asks for more than one failure per round on average.
  EXPECT_GT(failed, rounds);
}

}  // namespace
}  // namespace qv::formula
