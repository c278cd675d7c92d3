/*
 * Loads the exclusion settings and answers whether a single record may be shown. NewCtx reads the
 * settings once into a ToolCtx, and the contact check, which the deal check relies on in turn,
 * uses the same SQL condition as the list queries, so a list and a lookup agree.
 */
#include "crmtools/privacy.h"

#include "db/normalize.h"
#include "db/settings.h"

namespace qv::crmtools {

Result<Privacy> LoadPrivacy(db::Q& q) {
  std::string tag = QV_TRY(db::SettingsGet(q, "aiExcludeTag"));
  std::string notes = QV_TRY(db::SettingsGet(q, "aiExcludeNotes"));
  std::string files = QV_TRY(db::SettingsGet(q, "aiExcludeAttachments"));
  // The SQL compares whole tag names, so without the trim a setting of " VIP " would not match the
  // tag VIP.
  return Privacy{std::string(db::UnicodeTrim(tag)), notes == "true", files == "true"};
}

std::string ContactVisibleSql(std::string_view a) {
  // The bin counts too: a list must never offer a record that the detail tools answer as missing.
  std::string s;
  s.reserve(220);
  s += "(";
  s += a;
  s += ".deleted_at IS NULL AND ";
  s += a;
  // The alias is pasted in as SQL text and must not be xt or xg, which the subquery would resolve
  // to its own tables.
  s += ".ai_excluded = 0 AND NOT EXISTS (SELECT 1 FROM contact_tags xt JOIN tags xg ON xg.id = xt.tag_id "
       "WHERE xt.contact_id = ";
  s += a;
  s += ".id AND xg.name = :xtag COLLATE NOCASE))";
  return s;
}

Result<ToolCtx> NewCtx(db::Q& q, std::optional<std::string> store) {
  Privacy p = QV_TRY(LoadPrivacy(q));
  return ToolCtx{q, std::move(p), std::move(store)};
}

Result<bool> ToolCtx::ContactOk(int64_t id) {
  // Built once for the process: the tag is bound as :xtag on each call, so the text never depends
  // on the settings.
  static const std::string sql = "SELECT count(*) FROM contacts c WHERE c.id = :id AND " + ContactVisibleSql("c");
  int64_t n = QV_TRY(db::QueryOne<int64_t>(Q, sql, db::Named{":id", id}, XTag()));
  return n > 0;
}

Result<bool> ToolCtx::DealOk(int64_t id) {
  struct Row {
    int64_t excluded = 0;
    std::optional<int64_t> contact;
  };
  auto row = db::QueryRow<Row>(
      Q, "SELECT ai_excluded, contact_id FROM deals WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) -> Result<Row> {
        Row out;
        QV_TRY(r.Scan(out.excluded, out.contact));
        return out;
      },
      id);
  if (!row) {
    if (row.error().Is(Err::Kind::NoRows)) return false;
    return Fail(std::move(row).error());
  }
  if (row->excluded != 0) return false;
  // A contact_id whose row is gone counts zero there, which hides the deal too.
  if (row->contact) return ContactOk(*row->contact);
  return true;
}

Result<bool> ToolCtx::CompanyOk(int64_t id) {
  int64_t n = QV_TRY(db::QueryOne<int64_t>(
      Q, "SELECT count(*) FROM companies WHERE id = ?1 AND deleted_at IS NULL AND ai_excluded = 0", id));
  return n > 0;
}

}  // namespace qv::crmtools
