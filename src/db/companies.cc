/*
 * Keeps company rows in SQLite, where a set deleted_at marks a row as binned. Creating and
 * updating write the texts first, then rebuild name_norm and domain_norm from the stored row, and
 * answer through CompaniesGet. An error stops the sequence where it occurs, so undoing the
 * statements already run is left to the caller's transaction.
 */
#include "db/companies.h"

#include "apperr/error.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/rows.h"

namespace qv::db {

namespace {

// Blank text counts as absent, so " \t " is stored as NULL and " new " as "new".
std::optional<std::string> Clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = UnicodeTrim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> RequiredName(std::string_view name) {
  std::string_view t = UnicodeTrim(name);
  if (t.empty()) return Fail(apperr::Validation("Company name is required"));
  return std::string(t);
}

// The statement must take the id as ?1 and the text as ?2. An unset member runs nothing, while a
// set one holding null or blank text writes NULL.
Status SetText(Q& q, std::string_view sql, int64_t id, const json::Opt<std::string>& o) {
  if (!o.Set) return {};
  QV_TRY(q.Exec(sql, id, Clean(o.Val)));
  return {};
}

}  // namespace

Result<std::vector<Company>> CompaniesList(Q& q) {
  return QueryList<Company>(q, "SELECT * FROM companies WHERE deleted_at IS NULL ORDER BY name COLLATE NOCASE",
                            companiesFromRow);
}

Result<Company> CompaniesGet(Q& q, int64_t id) {
  auto c = contactsQueryRowNamed<Company>(q, "SELECT * FROM companies WHERE id = ?1 AND deleted_at IS NULL",
                                          companiesFromRow, id);
  // Other errors pass through unchanged, so a failing query is not reported as a missing company.
  if (!c && c.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("company"));
  return c;
}

Result<Company> CompaniesCreate(Q& q, const CompanyInput& in) {
  std::string name = QV_TRY(RequiredName(in.Name));
  auto r = QV_TRY(q.Exec("INSERT INTO companies (name, website, notes) VALUES (?1, ?2, ?3)", name, Clean(in.Website),
                         Clean(in.Notes)));
  int64_t id = r.lastInsertId;
  // Needs the id of the inserted row. An unknown custom key fails here, when the row already
  // exists.
  QV_TRY(FieldsSetValues(q, FieldsEntity::Company, id, in.Custom));
  QV_TRY(CompaniesRefreshNorms(q, id));
  return CompaniesGet(q, id);
}

Result<Company> CompaniesUpdate(Q& q, int64_t id, const CompanyPatch& p) {
  // The updates below match on id alone, so this check is what keeps binned and unknown companies
  // out.
  QV_TRY(CompaniesGet(q, id));
  if (p.Name) {
    std::string name = QV_TRY(RequiredName(*p.Name));
    QV_TRY(q.Exec("UPDATE companies SET name = ?2 WHERE id = ?1", id, name));
  }
  QV_TRY(SetText(q, "UPDATE companies SET website = ?2 WHERE id = ?1", id, p.Website));
  QV_TRY(SetText(q, "UPDATE companies SET notes = ?2 WHERE id = ?1", id, p.Notes));
  QV_TRY(q.Exec("UPDATE companies SET updated_at = ?2 WHERE id = ?1", id, q.Now()));
  // Must follow the text updates, because it reads name and website back from the table.
  QV_TRY(CompaniesRefreshNorms(q, id));
  return CompaniesGet(q, id);
}

Status CompaniesSoftDelete(Q& q, int64_t id) {
  // The deleted_at condition keeps the first deletion time and makes a second delete count 0 rows.
  int64_t n = QV_TRY(Exec(q, "UPDATE companies SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, q.Now()));
  if (n == 0) return Fail(apperr::NotFound("company"));
  return {};
}

Result<Company> CompaniesRestore(Q& q, int64_t id) {
  // An unknown id changes nothing here and becomes not found in the read that follows.
  QV_TRY(q.Exec("UPDATE companies SET deleted_at = NULL WHERE id = ?1", id));
  return CompaniesGet(q, id);
}

Result<int64_t> CompaniesFindOrCreate(Q& q, std::string_view name) {
  std::string_view t = UnicodeTrim(name);
  auto found = QV_TRY(QueryOpt<int64_t>(
      q, "SELECT id FROM companies WHERE name = ?1 COLLATE NOCASE AND deleted_at IS NULL LIMIT 1", t));
  if (found) return *found;
  // Also reached when the only namesake is binned. A blank name is refused inside CompaniesCreate.
  auto c = QV_TRY(CompaniesCreate(q, CompanyInput{.Name = std::string(t)}));
  return c.ID;
}

Status CompaniesRefreshNorms(Q& q, int64_t id) {
  std::string name;
  std::optional<std::string> website;
  // The values leave through the captured locals; the bool only gives the row callback something
  // to return.
  QV_TRY(QueryRow<bool>(
      q, "SELECT name, website FROM companies WHERE id = ?1",
      [&](const Row& r) -> Result<bool> {
        QV_TRY(r.Scan(name, website));
        return true;
      },
      id));
  QV_TRY(q.Exec("UPDATE companies SET name_norm = ?2, domain_norm = ?3 WHERE id = ?1", id, NormalizeCompanyName(name),
                NormalizeDomain(website)));
  return {};
}

}  // namespace qv::db
