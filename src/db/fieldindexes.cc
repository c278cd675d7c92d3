#include "db/fieldindexes.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "db/views.h"

namespace qv::db {

namespace {

// The names this keeper forms, and so the only ones it places in SQL text: cfx_ followed by
// lower-case ASCII letters, digits and underscores. A row of field_indexes naming anything
// else (a restored or foreign file) is unrecorded without touching the schema.
bool OwnIndexName(std::string_view name) {
  if (!name.starts_with("cfx_")) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool Indexable(const FieldDef& d) {
  return !d.ArchivedAt && d.Kind != FieldType::Calculated && d.Kind != FieldType::MultiSelect;
}

// One row of field_indexes.
struct Have {
  std::string name, entity, key;
};

// The statement that makes the index, and its text as SQLite keeps it in sqlite_schema.
std::string IndexSql(std::string_view name, FieldsEntity e, std::string_view key, bool ifNotExists) {
  return fmt::format("CREATE INDEX {}{} ON {}(json_extract(custom, '$.\"{}\"')) WHERE deleted_at IS NULL",
                     ifNotExists ? "IF NOT EXISTS " : "", name, Table(e), key);
}

}  // namespace

std::string FieldIndexName(FieldsEntity e, std::string_view key) { return fmt::format("cfx_{}_{}", AsStr(e), key); }

Result<std::optional<std::string>> FieldIndexInPlace(Q& q, const FieldDef& def) {
  if (!Indexable(def) || !FieldsKeySafe(def.Key)) return std::nullopt;
  std::string name = FieldIndexName(def.Entity, def.Key);
  auto rows = QV_TRY(q.Query("SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?1", name));
  if (!rows.Next()) {
    QV_TRY(rows.Error());
    return std::nullopt;
  }
  if (rows.row().TextView(0) != IndexSql(name, def.Entity, def.Key, false)) return std::nullopt;
  return name;
}

Status QuerySyncIndexes(Q& q) {
  // Needed pairs, ordered by record type (contact, company, deal), then key bytes.
  auto views = QV_TRY(ViewsList(q));
  auto defs = QV_TRY(FieldsList(q));
  std::set<std::pair<FieldsEntity, std::string_view>> indexable;
  for (const FieldDef& d : defs) {
    if (Indexable(d)) indexable.emplace(d.Entity, d.Key);
  }
  std::set<std::pair<FieldsEntity, std::string>> needed;
  for (const View& v : views) {
    for (std::string& key : ViewFieldKeys(v)) {
      if (indexable.contains({v.Entity, key})) needed.emplace(v.Entity, std::move(key));
    }
  }

  auto haves =
      QV_TRY(QueryList<Have>(q, "SELECT name, entity, key FROM field_indexes", [](const Row& r) -> Result<Have> {
        Have h;
        QV_TRY(r.Scan(h.name, h.entity, h.key));
        return h;
      }));
  // The cfx indexes in the schema, with their statements.
  std::map<std::string, std::string, std::less<>> schema;
  {
    auto rows =
        QV_TRY(q.Query("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND name LIKE 'cfx\\_%' ESCAPE '\\'"));
    while (rows.Next()) schema.emplace(rows.row().Text(0), rows.row().Text(1));
    QV_TRY(rows.Error());
  }

  // Recorded indexes still needed stay recorded; the rest go.
  std::set<std::string, std::less<>> kept;
  for (const Have& h : haves) {
    auto e = FieldsEntityParse(h.entity);
    if (e && FieldsKeySafe(h.key) && needed.contains({*e, h.key}) && h.name == FieldIndexName(*e, h.key)) {
      kept.insert(h.name);
      continue;
    }
    if (OwnIndexName(h.name)) {
      QV_TRY(q.Exec(fmt::format("DROP INDEX IF EXISTS {}", h.name)));
      schema.erase(h.name);
    }
    QV_TRY(q.Exec("DELETE FROM field_indexes WHERE name = ?1", h.name));
  }

  for (const auto& [e, key] : needed) {
    if (!FieldsKeySafe(key)) continue;  // never reaches SQL text
    const std::string name = FieldIndexName(e, key);
    // An index of this name in another shape (an older one, or gone) is made anew; one in
    // place is never rebuilt.
    auto in = schema.find(name);
    if (in == schema.end() || in->second != IndexSql(name, e, key, false)) {
      if (in != schema.end()) QV_TRY(q.Exec(fmt::format("DROP INDEX IF EXISTS {}", name)));
      QV_TRY(q.Exec(IndexSql(name, e, key, true)));
    }
    if (!kept.contains(name))
      QV_TRY(q.Exec("INSERT INTO field_indexes (name, entity, key) VALUES (?1, ?2, ?3)", name, AsStr(e), key));
  }
  return {};
}

}  // namespace qv::db
