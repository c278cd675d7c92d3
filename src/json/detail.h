#pragma once
// Internal helpers shared by the parser, the value tree, the writer and the binder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::json::detail {

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s);
// Has a fraction or an exponent.
bool LiteralIsFloat(std::string_view s);
// Base-10 integer text with an optional minus sign, exactly in range; no
// fraction, no exponent (so "1.0" and "1e2" are refused, "-0" is 0).
std::optional<int64_t> ParseInt64(std::string_view s);
// As ParseInt64 without a sign.
std::optional<uint64_t> ParseUint64(std::string_view s);
// Nearest double of a JSON number literal. Returns false when the value is
// beyond the double range (out is then +-infinity); an underflow gives +-0.
bool ParseDouble(std::string_view s, double& out);
// As ParseDouble for float.
bool ParseFloat(std::string_view s, float& out);

}  // namespace qv::json::detail
