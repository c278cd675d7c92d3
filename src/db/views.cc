#include "db/views.h"

#include <string_view>

#include "json/json.h"

namespace qv::db {

namespace {

// The list a stored JSON text holds, or an empty list when the text is absent or does not
// read as one.
template <class T>
std::vector<T> listFromText(const std::optional<std::string>& text) {
  std::vector<T> out;
  if (!text) return out;
  auto v = json::Parse(*text);
  if (!v || !v->IsArray() || !json::Decode(*v, out)) out.clear();
  return out;
}

Result<View> viewsFromRow(const Row& r) {
  View v;
  int64_t id = 0;
  std::string filters;
  std::string entity;
  std::optional<std::string> sort, columns;
  QV_TRY(r.Scan(id, entity, v.Name, filters, sort, columns, v.GroupBy, v.Layout, v.Pinned, v.Position));
  v.ID = id;
  v.Entity = FieldsEntityParse(entity).value_or(FieldsEntity::Contact);
  v.Filters = json::Parse(filters) ? std::move(filters) : std::string("[]");
  v.Sort = listFromText<SortKey>(sort);
  v.Columns = listFromText<std::string>(columns);
  return v;
}

}  // namespace

Result<std::vector<View>> ViewsList(Q& q) {
  return QueryList<View>(q,
                         "SELECT id, entity, name, filters, sort, columns, group_by, layout, pinned, position FROM "
                         "views ORDER BY entity, position, id",
                         viewsFromRow);
}

}  // namespace qv::db
