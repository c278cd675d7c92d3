#pragma once
// Saved views: a named query over one record type (filters, sort) plus how the interface
// shows it (columns, grouping, layout) and whether it is pinned to the sidebar.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/fields.h"
#include "db/query.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

struct View {
  std::optional<int64_t> ID;
  FieldsEntity Entity = FieldsEntity::Contact;
  std::string Name;
  std::optional<std::string> Filters;  // JSON text of the filter items, written unchanged
  std::vector<SortKey> Sort;
  std::vector<std::string> Columns;
  std::optional<std::string> GroupBy;
  std::string Layout = "table";        // table, or board for deal views
  bool Pinned = true;
  int64_t Position = 0;

  bool operator==(const View&) const = default;
};

inline void JsonWrite(json::Writer& w, const View& v) {
  w.BeginObject().Member("id", v.ID).Member("entity", v.Entity).Member("name", v.Name).Key("filters");
  if (v.Filters) w.Raw(*v.Filters);
  else w.Null();
  w.Member("sort", v.Sort)
      .Member("columns", v.Columns)
      .Member("groupBy", v.GroupBy)
      .Member("layout", v.Layout)
      .Member("pinned", v.Pinned)
      .Member("position", v.Position)
      .EndObject();
}

// Every view by record type (text order), position, id. Rows read forgivingly: an unknown
// record type reads as contact, filters that are not JSON as [], a sort or columns text that
// is missing or unreadable as an empty list.
Result<std::vector<View>> ViewsList(Q& q);

}  // namespace qv::db
