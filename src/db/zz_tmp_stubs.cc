// TEMPORARY: the full-text query builder of contact search, until that area lands on main.
// Removed before merging it.
#include "db/search.h"

namespace qv::db {

std::optional<std::string> ContactsFtsQuery(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == ';' || text[i] == '"')) i++;
    size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == ',' || text[j] == ';' || text[j] == '"')) j++;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out += '"' + std::string(text.substr(i, j - i)) + "\"*";
    }
    i = j;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qv::db
