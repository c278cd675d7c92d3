#pragma once
// TEMPORARY stand-in until contact search lands on main; removed before merging it.
#include <optional>
#include <string>
#include <string_view>

namespace qv::db {
std::optional<std::string> ContactsFtsQuery(std::string_view text);
}  // namespace qv::db
