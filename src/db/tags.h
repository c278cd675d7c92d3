#pragma once
// Tag records: short labels with an optional colour that contacts carry. The links between
// contacts and tags are written by the contact functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct Tag {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Color;  // as the interface gave it; no format imposed

  bool operator==(const Tag&) const = default;
};

inline void JsonWrite(json::Writer& w, const Tag& t) {
  w.BeginObject().Member("id", t.ID).Member("name", t.Name).Member("color", t.Color).EndObject();
}

// Every tag, ordered by name without regard to ASCII case.
Result<std::vector<Tag>> TagsList(Q& q);

// Creates a tag, or returns the existing one whose name equals the cleaned name in any ASCII
// case (stored name and colour unchanged, nothing written). The name is trimmed and stripped
// of every leading "#"; empty gives "Tag name is required". The colour is stored as given.
Result<Tag> TagsCreate(Q& q, std::string_view name, const std::optional<std::string>& color);

}  // namespace qv::db
