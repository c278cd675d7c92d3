#pragma once
// The formula language of calculated fields: one line of text translated, in one
// pass, into a single SQLite expression and its value type. Nothing is evaluated
// here; SQLite evaluates the SQL row by row inside the record queries.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::formula {

// The value type of a formula or of any part of it.
enum class Ty : uint8_t { Number, Text, Date, Boolean, Any };

// The type as text: "number", "text", "date", "boolean", "any".
std::string_view TyText(Ty t);
// The noun used in messages: "a number", "text", "a date", "true or false", "a value".
std::string_view TyName(Ty t);

// A failed translation. Start and End are code-point offsets into the formula as
// given, half open, End > Start (End may be one past the last code point).
struct ExprError {
  std::string Message;
  int Start = 0;
  int End = 0;

  const std::string& Error() const { return Message; }
  bool operator==(const ExprError&) const = default;
};

// A successful translation. Ty is never Any (an open result is reported as Text).
struct Compiled {
  std::string SQL;
  formula::Ty Ty = Ty::Text;
};

// What a resolver gives for a known field name: an SQLite expression over the
// record's row, used unchanged, and its type.
struct FieldSql {
  std::string SQL;
  formula::Ty Ty = Ty::Text;
};

// Called with a name exactly as written (case kept), once per name occurrence in
// reading order. nullopt means "not a usable field"; a failure counts the same.
using Resolver = std::function<Result<std::optional<FieldSql>>(std::string_view name)>;

inline constexpr int kExprMaxCodePoints = 2000;

// Translates a formula. Pure apart from the resolver's calls; safe on any thread.
// The parser keeps its nesting on the heap, so even the deepest formula the length
// limit allows needs only a small, fixed amount of call stack.
std::expected<Compiled, ExprError> ExprCompileWith(std::string_view formula, const Resolver& resolve);

// Unicode lower case (full case mapping, root locale), the form in which function
// names, the literal words and field keys are compared.
std::string ExprLower(std::string_view s);

}  // namespace qv::formula
