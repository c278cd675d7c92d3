#pragma once
// Reading the vendors' stream events: member paths and texts that may be missing.
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::ai::wire {

// The value at a member path; null when any step is missing.
inline const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->Find(k);
    if (!cur) return kNull;
  }
  return *cur;
}

// The text of a value; empty when it is not text.
inline std::string TextOr(const json::Value& v) { return v.IsString() ? v.AsString() : std::string(); }

}  // namespace qv::ai::wire
