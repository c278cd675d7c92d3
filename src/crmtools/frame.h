#pragma once
// The frame every tool stands on: the description of a tool to a model (ToolSpec and its
// JSON-Schema arguments), strict reading of a call's arguments, and the shaping of answers
// into bounded JSON trees (at most 50 items a list, 8,192 bytes a text).
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "apperr/error.h"
#include "json/json.h"

namespace qv::crmtools {

enum class Risk { Read, Write };
std::string_view AsStr(Risk r);  // "read", "write"
inline void JsonWrite(json::Writer& w, Risk r) { w.String(AsStr(r)); }

struct ToolSpec {
  std::string Name;
  std::string Description;
  crmtools::Risk Risk = crmtools::Risk::Read;
  json::Value Parameters;  // JSON Schema of the arguments
};

inline void JsonWrite(json::Writer& w, const ToolSpec& s) {
  w.BeginObject()
      .Member("name", s.Name)
      .Member("description", s.Description)
      .Member("risk", s.Risk)
      .Member("parameters", s.Parameters)
      .EndObject();
}

// One argument of a tool: its name, its own schema, and whether it must be given.
struct Field {
  std::string Name;
  json::Value Schema;
  bool Required = false;
};

// The object schema of a tool's ordered fields; `required` only when a field is.
json::Value ObjectSchema(const std::vector<Field>& fields);
// Property schemas of the read tools.
json::Value TextProp(std::string_view description, bool optional);
json::Value EnumProp(std::vector<std::string_view> values, std::string_view description);
json::Value IntProp(std::string_view description, bool optional);
json::Value NumberProp(std::string_view description);
// One required integer `id`.
json::Value IDSchema();

// Every tool: the read tools, then the write tools.
std::vector<ToolSpec> Specs();
// The spec of a tool by exact name, from an index built once from Specs(); null when none.
const ToolSpec* SpecByName(std::string_view name);

// The argument record of tools without arguments.
struct NoArgs {};
inline void JsonFields(json::Binder& b, NoArgs&) { b.Name("crmtools.NoArgs"); }

template <class T>
concept Validated = requires(const T& t) {
  { t.Validate() } -> std::same_as<Status>;
};

namespace detail {
// Checks the argument text up to the record binding: an object, with every required member
// of the tool's spec present and not null. Answers the parsed object.
Result<json::Value> PreparseArgs(std::string_view name, std::string_view args);
Err ArgError(std::string_view name, std::string_view reason);
}  // namespace detail

// Reads a tool call's argument text into the tool's record: an object is required, then the
// spec's required members, then every member must belong to the record (names matched
// exactly, then without regard to case), then the record's own Validate. Failures are
// validation "<tool>: <reason>".
template <class T>
Status ParseArgs(std::string_view name, std::string_view args, T& target) {
  json::Value obj = QV_TRY(detail::PreparseArgs(name, args));
  json::Binder b(obj);
  JsonFields(b, target);
  b.Strict();
  if (Status st = b.Done(); !st) return Fail(detail::ArgError(name, st.error().Text()));
  if constexpr (Validated<T>) {
    if (Status st = target.Validate(); !st) return Fail(detail::ArgError(name, st.error().Text()));
  }
  return {};
}

// Compact JSON by the catalogue's rules: no HTML escaping, object keys in byte order, invalid
// UTF-8 as U+FFFD, no final newline; "null" when the value cannot be written.
template <class T>
std::string ToJSON(const T& v) {
  json::Writer w(json::Options::Tool());
  w.Val(v);
  if (!w.ok()) return "null";
  return w.Take();
}

// The first JSON value of text as a generic tree (numbers keep their text); null when the
// text does not begin with a valid value.
json::Value Decode(std::string_view text);

// Any writable value as a generic tree; null when it cannot be written.
template <class T>
json::Value Norm(const T& v) {
  json::Writer w(json::Options::Tool());
  w.Val(v);
  if (!w.ok()) return nullptr;
  auto parsed = json::Parse(w.Take());
  return parsed ? std::move(*parsed) : json::Value();
}

// Longest text kept whole in an answer, in bytes.
inline constexpr size_t kTextCap = 8192;
// Most items a list answer holds.
inline constexpr size_t kRowsCap = 50;

// Cuts every text longer than kTextCap bytes (at a character boundary, "…" appended), in
// place; true when one was cut.
bool CapValue(json::Value& v);

// {items, total, truncated}: the first 50 items, normalised and capped; total defaults to
// the number of items. RowsResultTrees takes the kept items already normalised and the
// number of items there were.
json::Value RowsResultTrees(std::vector<json::Value> kept, int64_t total, size_t count);
template <class T>
json::Value RowsResult(const std::vector<T>& items, std::optional<int64_t> total = std::nullopt) {
  std::vector<json::Value> trees;
  const size_t n = std::min(items.size(), kRowsCap);
  trees.reserve(n);
  for (size_t i = 0; i < n; i++) trees.push_back(Norm(items[i]));
  return RowsResultTrees(std::move(trees), total.value_or(int64_t(items.size())), items.size());
}
// {item, truncated}.
template <class T>
json::Value OneResult(const T& item) {
  json::Value tree = Norm(item);
  const bool cut = CapValue(tree);
  json::Value out = json::Value::MakeObject();
  out.Set("item", std::move(tree));
  out.Set("truncated", cut);
  return out;
}

}  // namespace qv::crmtools
