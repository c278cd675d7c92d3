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

// Deletes the tag; its links go with it through the schema's cascade. A score weight on the
// tag goes too: tag ids can be handed out again, and a weight left behind would score the
// next tag that gets this id. When such a weight existed the contacts that carried the tag
// lose those points, so scores are brought up to date in the same transaction.
Status TagsDelete(Q& q, int64_t id);

}  // namespace qv::db
