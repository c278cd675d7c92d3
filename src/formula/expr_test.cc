/*
 * Runs formula text through the compiler and compares what comes back: SQL with a result type, or
 * a message with the span it marks. Two large tables go through ExprCompileWith with the fields of
 * TestResolver, and Show turns the actual and the expected outcome into one line each. Smaller
 * tests bring their own resolver or call the decoder, lexer and number printer in detail directly.
 * Offsets count code points, with the end exclusive. No test needs anything another one leaves
 * behind.
 */
#include "formula/expr.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "formula/expr_lex.h"

namespace qv::formula {
namespace {

// Fields of a contact-like record; anything else is unknown.
Resolver TestResolver() {
  // A resolver answers in three ways: a field's SQL and type, an empty optional for a name it
  // doesn't know, or a failure. Lookup here is exact, which is why “Score” is expected to be
  // unknown while “score” compiles to c.score.
  return [](std::string_view name) -> Result<std::optional<FieldSql>> {
    static const std::map<std::string, FieldSql, std::less<>> fields = {
        {"score", {"c.score", Ty::Number}},
        {"name", {"c.name", Ty::Text}},
        {"last_contacted_at", {"c.last_contacted_at", Ty::Date}},
        {"vip", {"c.vip", Ty::Boolean}},
        {"a", {"c.a", Ty::Number}},
        {"b", {"c.b", Ty::Number}},
        {"c", {"c.c", Ty::Number}},
        {"d", {"c.d", Ty::Date}},
        {"blank", {"c.blank", Ty::Any}},
    };
    // The failure's own text must not surface: the table expects the same “No field called …”
    // message as for an unknown name.
    if (name == "broken") return Fail(Err::Plain("database is locked"));
    auto it = fields.find(name);
    if (it == fields.end()) return std::optional<FieldSql>();
    return std::optional<FieldSql>(it->second);
  };
}

// Folds both outcomes into one line, such as: ok number c.score. A formula that compiles when it
// should fail then gives a readable mismatch, not an access to the wrong half of the expected.
std::string Show(const std::expected<Compiled, ExprError>& r) {
  if (r) return "ok " + std::string(TyText(r->Ty)) + " " + r->SQL;
  return "error \"" + r.error().Message + "\" " + std::to_string(r.error().Start) + ".." +
         std::to_string(r.error().End);
}

// The span is half open and at least one code point wide, even where there is no character to
// mark: “1 +” has three code points and reports 3..4, and the empty formula reports 0..1.
struct Failure {
  std::string formula;
  std::string message;
  int start;
  int end;
};

// Every message the language has, with the span it marks.
TEST(ExprCompile, FailuresCarryMessageAndSpan) {
  // What a span covers depends on the check. A wrong argument type marks that argument (round(1,
  // 'a') gives 9..12), a wrong number of arguments the whole call (abs(1, 2) gives 0..9), and a
  // comparison of unlike types both operands. In '日本' + 1 the quoted text takes 4 code points and
  // the rest another 4, hence 0..8, although the UTF-8 text is 12 bytes long.
  const Failure cases[] = {
      {"", "Enter a formula", 0, 1},
      {" \t\n\u00A0\u2003\u0085", "Enter a formula", 0, 1},
      {"1.2.3", "“1.2.3” isn't a number", 0, 5},
      {"1 + 2..", "“2..” isn't a number", 4, 7},
      {"'abc", "This text is missing its closing quote", 0, 4},
      {"\"it\"\"s", "This text is missing its closing quote", 0, 6},
      {"1 + ) \"x", "This text is missing its closing quote", 6, 8},  // lexing comes first
      {"#", "“#” can't be used here", 0, 1},
      {"!", "“!” can't be used here", 0, 1},
      {"1 ! 2", "“!” can't be used here", 2, 3},
      {"\xff\xfe + x", "“\uFFFD” can't be used here", 0, 1},
      {"'\xE2\x82' + #", "“#” can't be used here", 7, 8},  // one U+FFFD per ill-formed byte
      {std::string("'a\0b'", 5), std::string("“") + '\0' + "” can't be used here", 2, 3},
      {"1 2", "Expected an operator or the end of the formula here", 2, 3},
      {"1e5", "Expected an operator or the end of the formula here", 1, 3},
      {"a < b < c", "Expected an operator or the end of the formula here", 6, 7},
      {"a = b = c", "Expected an operator or the end of the formula here", 6, 7},
      {"not 1", "“not” needs true or false, not a number", 4, 5},
      {"NOT(1)", "“not” needs true or false, not a number", 3, 6},
      {"1 or true", "“or” needs true or false, not a number", 0, 1},
      {"true and 'x'", "“and” needs true or false, not text", 9, 12},
      {"1 - now()", "“-” needs a number, not a date", 4, 9},
      {"now() + 1", "“+” needs a number, not a date", 0, 5},
      {"-'a'", "“-” needs a number, not text", 1, 4},
      {"true * 2", "“*” needs a number, not true or false", 0, 4},
      {"now() * true", "“*” needs a number, not a date", 0, 5},  // the left operand is checked first
      {"vip or 1 and d", "“and” needs true or false, not a number", 7, 8},
      {"1 / 'a'", "“/” needs a number, not text", 4, 7},
      {"'a' % 2", "“%” needs a number, not text", 0, 3},
      {"true < false", "True or false values can only be compared with = or !=", 5, 6},
      {"null >= vip", "True or false values can only be compared with = or !=", 5, 7},
      {"1 = 'a'", "Can't compare a number with text", 0, 7},
      {"d != vip", "Can't compare a date with true or false", 0, 8},
      {"'a' + 'b'", "Use concat(…) to join text", 0, 9},
      {"1 + 'b'", "Use concat(…) to join text", 0, 7},
      {"'日本' + 1", "Use concat(…) to join text", 0, 8},
      {"(1 + 2", "Missing “)”", 6, 7},
      {"(1 2)", "Missing “)”", 3, 4},
      {")", "Unexpected “)”", 0, 1},
      {",", "Unexpected “,”", 0, 1},
      {"<> 1", "Unexpected “!=”", 0, 2},
      {"+5", "Unexpected “+”", 0, 1},
      {"1 + ", "The formula ends too early", 4, 5},
      {"1 +", "The formula ends too early", 3, 4},
      {"abs(", "The formula ends too early", 4, 5},
      {"foo", "No field called “foo”", 0, 3},
      {"é + 1", "No field called “é”", 0, 1},
      {"Score", "No field called “Score”", 0, 5},    // the resolver decides about case
      {"broken", "No field called “broken”", 0, 6},  // a failing resolver counts as nothing
      {"1 < not true", "No field called “not”", 4, 7},
      {"now", "now is a function; add ( )", 0, 3},
      {"Now + 1", "Now is a function; add ( )", 0, 3},
      {"abs(1", "Missing “)” after the function's values", 5, 6},
      {"abs(1 2)", "Missing “)” after the function's values", 6, 7},
      {"foo(1)", "There's no function called foo()", 0, 3},
      {"FOO(1)", "There's no function called foo()", 0, 3},
      {"score(1)", "There's no function called score()", 0, 5},
      {"FOO(1, )", "Unexpected “)”", 7, 8},
      {"foo(1", "Missing “)” after the function's values", 5, 6},  // before the unknown name
      {"abs(1, 2)", "abs() takes 1 value", 0, 9},
      {"min(1)", "min() takes at least 2 values", 0, 6},
      {"round()", "round() takes 1 or 2 values", 0, 7},
      {"concat()", "concat() takes at least 1 values", 0, 8},
      {"now(1)", "now() takes 0 values", 0, 6},
      {"if(true, 1)", "if() takes 3 values", 0, 11},
      {"if(1, 2, 3)", "if()'s condition needs true or false, not a number", 3, 4},
      {"if(true, 1, 'a')", "if() needs values of one kind; this is text", 12, 15},
      {"coalesce(null, 1, 'a')", "coalesce() needs values of one kind; this is text", 18, 21},
      {"min(now(), 1)", "min() needs values of one kind; this is a number", 11, 12},
      {"max('a', 'b')", "max() works on numbers or dates", 0, 13},
      {"MIN(true, null)", "min() works on numbers or dates", 0, 15},
      {"round(1, 'a')", "round() needs a number, not text", 9, 12},
      {"abs(d)", "abs() needs a number, not a date", 4, 5},
      {"lower(1)", "lower() needs text, not a number", 6, 7},
      {"UPPER(vip)", "upper() needs text, not true or false", 6, 9},
      {"len(1)", "len() needs text, not a number", 4, 5},
      {"days_since('x')", "days_since() needs a date, not text", 11, 14},
      {"days_until(score)", "days_until() needs a date, not a number", 11, 16},
  };
  for (const Failure& c : cases) {
    auto r = ExprCompileWith(c.formula, TestResolver());
    EXPECT_EQ(Show(r), Show(std::unexpected(ExprError{c.message, c.start, c.end}))) << c.formula;
  }
}

// A compiled formula's type is settled even where nothing determines it: null, empty and the
// Ty::Any field blank are expected to come out as Ty::Text.
struct Success {
  std::string formula;
  std::string sql;
  Ty ty;
};

// Operators come out wrapped in their own parentheses, so the formula's precedence holds whatever
// SQLite's own is: 1 + 2 * 3 - 4 becomes ((1 + (2 * 3)) - 4). Parentheses typed by the user leave
// no trace, as ((score)) gives plain c.score.
TEST(ExprCompile, TranslatesToSql) {
  // Several shapes answer to SQLite's rules. IS and IS NOT give true or false where = would give
  // NULL. The factor 1.0 makes 7 / 2 yield 3.5 rather than 3, and NULLIF turns a zero divisor into
  // NULL. The double minus inside abs() turns the smallest 64-bit integer, on which abs() fails,
  // into a floating-point number. In concat, coalesce replaces a NULL part with '' because NULL ||
  // x is NULL. A coalesce of one value emits just that value, since SQLite's function wants at
  // least two.
  const Success cases[] = {
      {"if(days_since(last_contacted_at) > 30, 'cold', 'warm')",
       "(CASE WHEN (((unixepoch() - (c.last_contacted_at)) / 86400) > 30) THEN 'cold' ELSE 'warm' END)", Ty::Text},
      {"if(days_since(last_contacted_at) > 30, 'cold', \"warm\")",
       "(CASE WHEN (((unixepoch() - (c.last_contacted_at)) / 86400) > 30) THEN 'cold' ELSE 'warm' END)", Ty::Text},
      {"score * 2 = 10 or not true", "(((c.score * 2) IS 10) OR (NOT 1))", Ty::Boolean},
      {"'It''s'", "'It''s'", Ty::Text},
      {"\"say \"\"hi\"\" it's\"", "'say \"hi\" it''s'", Ty::Text},
      {"'line\nbreak'", "'line\nbreak'", Ty::Text},
      {"1.", "1", Ty::Number},
      {".5", "0.5", Ty::Number},
      {"007", "7", Ty::Number},
      {"2.0", "2", Ty::Number},
      {"0.1", "0.1", Ty::Number},
      {"123456.789", "123456.789", Ty::Number},
      {"999999999999999", "999999999999999", Ty::Number},
      {"1234567890123456", "1234567890123456", Ty::Number},
      {"100000000000000000000000", "100000000000000000000000", Ty::Number},
      {"7 / 2", "(7 * 1.0 / NULLIF(2, 0))", Ty::Number},
      {"7 % 0", "(7 % NULLIF(0, 0))", Ty::Number},
      {"1 + 2 * 3 - 4", "((1 + (2 * 3)) - 4)", Ty::Number},
      {"-a * b", "((-c.a) * c.b)", Ty::Number},
      {"--5", "(-(-5))", Ty::Number},
      {"1 - -1", "(1 - (-1))", Ty::Number},
      {"((score))", "c.score", Ty::Number},
      {"NULL", "NULL", Ty::Text},
      {"Null", "NULL", Ty::Text},
      {"empty", "NULL", Ty::Text},
      {"blank", "c.blank", Ty::Text},
      {"true", "1", Ty::Boolean},
      {"FALSE", "0", Ty::Boolean},
      {"not not true", "(NOT (NOT 1))", Ty::Boolean},
      {"true or false and not vip", "(1 OR (0 AND (NOT c.vip)))", Ty::Boolean},
      {"vip = true", "(c.vip IS 1)", Ty::Boolean},
      {"vip AND a < b Or false", "((c.vip AND (c.a < c.b)) OR 0)", Ty::Boolean},
      {"name != null", "(c.name IS NOT NULL)", Ty::Boolean},
      {"name <> 'x'", "(c.name IS NOT 'x')", Ty::Boolean},
      {"score == 1", "(c.score IS 1)", Ty::Boolean},
      {"null = null", "(NULL IS NULL)", Ty::Boolean},
      {"a <= b", "(c.a <= c.b)", Ty::Boolean},
      {"d > now()", "(c.d > unixepoch())", Ty::Boolean},
      {"IF(TRUE, 1, 2)", "(CASE WHEN 1 THEN 1 ELSE 2 END)", Ty::Number},
      {"if(true, null, 2)", "(CASE WHEN 1 THEN NULL ELSE 2 END)", Ty::Number},
      {"if(null, null, null)", "(CASE WHEN NULL THEN NULL ELSE NULL END)", Ty::Text},
      {"Abs(-1)", "abs(-(-((-1))))", Ty::Number},
      {"ROUND(1.25, 1)", "round(1.25, 1)", Ty::Number},
      {"round(score)", "round(c.score)", Ty::Number},
      {"coalesce(score)", "c.score", Ty::Number},
      {"coalesce(null)", "NULL", Ty::Text},
      {"coalesce(null, score, 0)", "coalesce(NULL, c.score, 0)", Ty::Number},
      {"concat(1, null)", "(coalesce(CAST(1 AS TEXT), '') || coalesce(CAST(NULL AS TEXT), ''))", Ty::Text},
      {"concat(name)", "(coalesce(CAST(c.name AS TEXT), ''))", Ty::Text},
      {"min(1, 2, 3)", "min(1, 2, 3)", Ty::Number},
      {"MAX(now(), d)", "max(unixepoch(), c.d)", Ty::Date},
      {"max(null, null)", "max(NULL, NULL)", Ty::Text},
      {"lower(name)", "lower(c.name)", Ty::Text},
      {"UPPER('a')", "upper('a')", Ty::Text},
      {"len(name)", "length(c.name)", Ty::Number},
      {"days_until(d)", "(((c.d) - unixepoch()) / 86400)", Ty::Number},
      {"now()", "unixepoch()", Ty::Date},
      {" \t score\n", "c.score", Ty::Number},
  };
  for (const Success& c : cases) {
    auto r = ExprCompileWith(c.formula, TestResolver());
    EXPECT_EQ(Show(r), Show(Compiled{c.sql, c.ty})) << c.formula;
  }
}

// Infinity has no SQL literal; an overflowing one is what SQLite reads as infinity.
TEST(ExprCompile, LiteralTooLargeForADoubleIsInfinity) {
  auto r = ExprCompileWith(std::string(400, '9'), TestResolver());
  EXPECT_EQ(Show(r), "ok number 9e999");
  // 309 nines are just enough to overflow: 308 of them, about 1e308, still fit below the largest
  // double, about 1.8e308. The minus stays an operator around the literal, hence the parentheses.
  r = ExprCompileWith(std::string("-").append(309, '9').append(".5"), TestResolver());
  EXPECT_EQ(Show(r), "ok number (-9e999)");
  // Too small is not an error either: it is the nearest double, 0.
  r = ExprCompileWith("0." + std::string(400, '0') + "1", TestResolver());
  EXPECT_EQ(Show(r), "ok number 0");
}

TEST(ExprCompile, ResolverSeesNamesAsWrittenInReadingOrder) {
  std::vector<std::string> calls;
  Resolver r = [&](std::string_view name) -> Result<std::optional<FieldSql>> {
    calls.emplace_back(name);
    if (ExprLower(name) == "score") return std::optional<FieldSql>(FieldSql{"c.score", Ty::Number});
    return std::optional<FieldSql>();
  };
  // Literal words and function calls never reach the resolver.
  auto c = ExprCompileWith("Score + SCORE * abs(score) + if(true, 1, len(null))", r);
  EXPECT_EQ(Show(c),
            "ok number ((c.score + (c.score * abs(-(-(c.score))))) + (CASE WHEN 1 THEN 1 ELSE length(NULL) END))");
  // Three entries for three mentions: the compiler asks again for a repeated field, and passes on
  // the spelling in the formula rather than a lower-cased one.
  EXPECT_EQ(calls, (std::vector<std::string>{"Score", "SCORE", "score"}));
}

TEST(ExprCompile, FieldWithAFunctionsNameIsReachedWithoutParentheses) {
  Resolver r = [](std::string_view name) -> Result<std::optional<FieldSql>> {
    if (name == "len") return std::optional<FieldSql>(FieldSql{"c.len", Ty::Number});
    if (name == "neg") return std::optional<FieldSql>(FieldSql{"-c.x", Ty::Number});
    return std::optional<FieldSql>();
  };
  // The parenthesis after the name decides. Without one the resolver's field wins; with one the
  // name is a function call, even though the resolver knows a field called len. TestResolver has
  // no field now, so there a bare now gets the “is a function” hint.
  EXPECT_EQ(Show(ExprCompileWith("len + 1", r)), "ok number (c.len + 1)");
  EXPECT_EQ(Show(ExprCompileWith("len(1)", r)), "error \"len() needs text, not a number\" 4..5");
  // A field's SQL that starts with a minus must not run into ours as a comment.
  EXPECT_EQ(Show(ExprCompileWith("-neg", r)), "ok number (- -c.x)");
  // No resolver at all: every name is unknown.
  EXPECT_EQ(Show(ExprCompileWith("score", Resolver())), "error \"No field called “score”\" 0..5");
}

TEST(ExprCompile, LengthLimitCountsCodePoints) {
  // concat('ééé…') with the literal sized to the limit: 2000 code points, about 4000 bytes.
  auto formula = [](int codePoints) {
    // The opening part is 8 code points and the closing part 2, so the text gets codePoints - 10
    // letters. For 2000 that is 1990 letters of two bytes each, 3990 bytes in all, which a limit
    // of 2000 bytes would reject.
    std::string s = "concat('";
    for (int i = 0; i < codePoints - 10; i++) s += "é";
    return s + "')";
  };
  auto ok = ExprCompileWith(formula(2000), TestResolver());
  ASSERT_TRUE(ok) << Show(ok);
  EXPECT_EQ(ok->Ty, Ty::Text);
  EXPECT_EQ(Show(ExprCompileWith(formula(2001), TestResolver())), "error \"This formula is too long\" 0..1");
  // The length is checked before lexing, or the first # would be reported as a character that
  // can't be used.
  EXPECT_EQ(Show(ExprCompileWith(std::string(2001, '#'), TestResolver())), "error \"This formula is too long\" 0..1");
  // Blank text counts as empty whatever its length, so 5000 spaces don't hit the limit.
  EXPECT_EQ(Show(ExprCompileWith(std::string(5000, ' '), TestResolver())), "error \"Enter a formula\" 0..1");
  // Ill-formed bytes count one each.
  EXPECT_EQ(Show(ExprCompileWith(std::string(2001, '\xff'), TestResolver())),
            "error \"This formula is too long\" 0..1");
}

TEST(ExprLex, Tokens) {
  auto toks = detail::exprLex(detail::exprDecode("a_1 ≠ 'x' <> <= >= == != ( ) , % _ñ2²"));
  ASSERT_FALSE(toks) << "≠ is no operator";
  EXPECT_EQ(toks.error(), (ExprError{"“≠” can't be used here", 4, 5}));

  toks = detail::exprLex(detail::exprDecode("a_1 'x' <> <= >= == != ( ) , % _ñ2² Ⅻx 1.5"));
  ASSERT_TRUE(toks);
  std::vector<std::string> got;
  for (const auto& t : *toks)
    got.push_back(std::to_string(t.kind) + ":" + t.s + "@" + std::to_string(t.start) + "-" + std::to_string(t.end));
  // Synonyms are merged by the lexer: == becomes = and <> becomes !=, which is why the compiler's
  // message for “<> 1” speaks of “!=”. The text token holds x without its quotes while its span
  // 4-7 includes them. The last token, kind 7 with empty text at 42-42, marks the end of the
  // input.
  EXPECT_EQ(got, (std::vector<std::string>{"2:a_1@0-3", "1:x@4-7", "3:!=@8-10", "3:<=@11-13", "3:>=@14-16", "3:=@17-19",
                                           "3:!=@20-22", "4:(@23-24", "5:)@25-26", "6:,@27-28", "3:%@29-30",
                                           "2:_ñ2²@31-35", "2:Ⅻx@36-38", "0:1.5@39-42", "7:@42-42"}));
  EXPECT_EQ(toks->at(13).num, 1.5);
}

TEST(ExprLex, DecodesEachIllFormedByteAsReplacement) {
  // The literal is split after \x82 because a following b would be read as another hex digit of
  // the escape. The cut-off sequence before b gives two replacements. Between b and € come an
  // overlong form (2 bytes), a surrogate (3) and a value above U+10FFFF (4), which makes nine
  // more.
  EXPECT_EQ(detail::exprDecode("a\xE2\x82"
                               "b\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82\xAC"),
            (std::u32string{U'a', 0xFFFD, 0xFFFD, U'b', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,
                            0xFFFD, U'€'}));
}

TEST(ExprNumSQL, ShortestPositionalDigits) {
  // The digits are the fewest that read back as the same double, and zeros fill up to the decimal
  // point: 2 to the 60th, 1152921504606846976, prints as 1152921504606847000. An exponent appears
  // only for infinity, so 5e-324 is written out with 323 zeros before the 5.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e15, "1000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},
      {1e308, std::string("1").append(308, '0')},
      {5e-324, std::string("0.").append(323, '0').append("5")},
      {HUGE_VAL, "9e999"},
      {-HUGE_VAL, "-9e999"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(detail::exprNumSQL(v), want) << v;
}

TEST(ExprLower, UnicodeLowerCase) {
  EXPECT_EQ(ExprLower("IF"), "if");
  EXPECT_EQ(ExprLower("ÉTÉ_Ω"), "été_ω");
  EXPECT_EQ(ExprLower("ÇA"), "ça");
  // A function name written in another script is not that function.
  EXPECT_EQ(Show(ExprCompileWith("ＩＦ(true, 1, 2)", TestResolver())),
            "error \"There's no function called ｉｆ()\" 0..2");
}

// The deepest nesting the length limit allows, on a thread with a small stack:
// the parser keeps its nesting on the heap, so this must not overflow.
TEST(ExprCompile, DeepestNestingNeedsLittleStack) {
  struct Job {
    std::vector<std::string> formulas;
    std::vector<std::string> results;
  } job;
  // Sizes sit at the limit of 2000 code points. 999 parentheses on each side of the 1 make 1999,
  // and one more pair would be 2001; 1999 minus signs and a digit make exactly 2000. Likewise 399
  // levels of not( with true inside make 1999, and a 400th would need 2004.
  job.formulas = {std::string(999, '(') + "1" + std::string(999, ')'), std::string(1999, '-') + "1"};
  std::string s;
  for (int i = 0; i < 399; i++) s += "not(";
  job.formulas.push_back(s + "true" + std::string(399, ')'));
  s.clear();
  for (int i = 0; i < 399; i++) s += "abs(";
  job.formulas.push_back(s + "1" + std::string(399, ')'));

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB shared by 1999 nested minus signs leaves about 131 bytes a level, so a parser calling
  // itself for each level would run out.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    for (const auto& f : j->formulas) j->results.push_back(Show(ExprCompileWith(f, TestResolver())));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &job), 0);
  // job lives in this function's frame and has no lock, so its results may be read only once the
  // thread has ended.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.results.size(), 4u);
  EXPECT_EQ(job.results[0], "ok number 1");
  EXPECT_TRUE(job.results[1].starts_with("ok number (-(-(-")) << job.results[1].substr(0, 80);
  EXPECT_TRUE(job.results[2].starts_with("ok boolean (NOT (NOT ")) << job.results[2].substr(0, 80);
  EXPECT_TRUE(job.results[3].starts_with("ok number abs(-(-(abs(-(-(")) << job.results[3].substr(0, 80);
}

}  // namespace
}  // namespace qv::formula
