#pragma once
// Inside of the formula compiler: code points, tokens and number literals.
// Only expr.cc and the tests include this.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formula/expr.h"

namespace qv::formula::detail {

enum exprTokKind : int {
  kTokNumber = 0,
  kTokText = 1,
  kTokName = 2,
  kTokOp = 3,
  kTokOpen = 4,
  kTokClose = 5,
  kTokComma = 6,
  kTokEnd = 7,
};

struct exprToken {
  exprTokKind kind = kTokEnd;
  double num = 0;  // numbers only
  std::string s;   // a text literal's content, a name as written, an operator's text
  int start = 0;
  int end = 0;
};

// UTF-8 to code points; every byte of an ill-formed sequence becomes U+FFFD.
std::u32string exprDecode(std::string_view text);

bool exprIsSpace(char32_t c);         // Unicode White_Space
bool exprIsAlphabetic(char32_t c);    // Unicode Alphabetic
bool exprIsAlphanumeric(char32_t c);  // Alphabetic or general category Nd, Nl, No

// Cuts the text into tokens; the list always ends with the end token.
std::expected<std::vector<exprToken>, ExprError> exprLex(std::u32string_view text);

// A number as SQLite literal text.
std::string exprNumSQL(double v);

}  // namespace qv::formula::detail
