#include "db/rows.h"

namespace qv::db {

namespace {

// The schema's json_valid check keeps stored custom values valid; this guards damaged rows.
json::Value CustomValue(std::string_view text) {
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

Status contactsScanNamed(const Row& row, ColumnMap map) {
  const int n = row.ColumnCount();
  // The map lists the table's columns in their usual order, so the search starts just after
  // the previous match and `SELECT *` mostly matches at the first try.
  size_t next = 0;
  for (int i = 0; i < n; i++) {
    std::string_view name = row.ColumnName(i);
    for (size_t k = 0; k < map.size(); k++) {
      size_t at = (next + k) % map.size();
      if (map[at].name != name) continue;
      QV_TRY(std::visit([&](auto* dst) { return row.ScanOne(i, *dst); }, map[at].slot));
      next = at + 1;
      break;
    }
  }
  return {};
}

Result<Contact> contactsFromRow(const Row& row) {
  Contact c;
  std::string custom;
  const NamedColumn map[] = {
      {"id", &c.ID},
      {"company_id", &c.CompanyID},
      {"name", &c.Name},
      {"email", &c.Email},
      {"phone", &c.Phone},
      {"title", &c.Title},
      {"notes", &c.Notes},
      {"last_contacted_at", &c.LastContactedAt},
      {"created_at", &c.CreatedAt},
      {"updated_at", &c.UpdatedAt},
      {"lifecycle", &c.Lifecycle},
      {"source", &c.Source},
      {"score", &c.Score},
      {"archived_reason", &c.ArchivedReason},
      {"custom", &custom},
  };
  QV_TRY(contactsScanNamed(row, map));
  c.Custom = CustomValue(custom);
  return c;
}

Result<Company> companiesFromRow(const Row& row) {
  Company c;
  std::string custom;
  const NamedColumn map[] = {
      {"id", &c.ID},
      {"name", &c.Name},
      {"website", &c.Website},
      {"notes", &c.Notes},
      {"created_at", &c.CreatedAt},
      {"updated_at", &c.UpdatedAt},
      {"custom", &custom},
  };
  QV_TRY(contactsScanNamed(row, map));
  c.Custom = CustomValue(custom);
  return c;
}

}  // namespace qv::db
