#include "db/fieldindexes.h"

#include <fmt/format.h>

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

// One row of field_indexes, and whether its index is in the schema.
struct Have {
  std::string name, entity, key;
  bool exists = false;
};

}  // namespace

std::string FieldIndexName(FieldsEntity e, std::string_view key) { return fmt::format("cfx_{}_{}", AsStr(e), key); }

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

  auto haves = QV_TRY(QueryList<Have>(
      q,
      "SELECT name, entity, key, EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = fi.name) "
      "FROM field_indexes fi",
      [](const Row& r) -> Result<Have> {
        Have h;
        QV_TRY(r.Scan(h.name, h.entity, h.key, h.exists));
        return h;
      }));

  // Recorded indexes still needed (name -> present in the schema); the rest go.
  std::set<std::string, std::less<>> kept;
  std::set<std::string, std::less<>> missing;
  for (const Have& h : haves) {
    auto e = FieldsEntityParse(h.entity);
    bool keep = e && FieldsKeySafe(h.key) && needed.contains({*e, h.key}) && h.name == FieldIndexName(*e, h.key);
    if (keep) {
      kept.insert(h.name);
      if (!h.exists) missing.insert(h.name);
      continue;
    }
    if (OwnIndexName(h.name)) QV_TRY(q.Exec(fmt::format("DROP INDEX IF EXISTS {}", h.name)));
    QV_TRY(q.Exec("DELETE FROM field_indexes WHERE name = ?1", h.name));
  }

  for (const auto& [e, key] : needed) {
    if (!FieldsKeySafe(key)) continue;  // never reaches SQL text
    const std::string name = FieldIndexName(e, key);
    const bool recorded = kept.contains(name);
    // A recorded index that is gone from the schema is made again; a present one is left alone.
    if (recorded && !missing.contains(name)) continue;
    QV_TRY(q.Exec(fmt::format(
        "CREATE INDEX IF NOT EXISTS {} ON {}(json_extract(custom, '$.\"{}\"')) WHERE deleted_at IS NULL", name,
        Table(e), key)));
    if (!recorded)
      QV_TRY(q.Exec("INSERT INTO field_indexes (name, entity, key) VALUES (?1, ?2, ?3)", name, AsStr(e), key));
  }
  return {};
}

}  // namespace qv::db
