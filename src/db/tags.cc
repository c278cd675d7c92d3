/*
 * Reads and writes tag rows through the caller's Q. Creating cleans the name and looks it up
 * before it inserts, while deleting also clears the score weight keyed by the tag's id and, where
 * that weight counted for a contact, recomputes scores.
 */
#include "db/tags.h"

#include "apperr/error.h"
#include "db/normalize.h"
#include "db/scoring.h"

namespace qv::db {

namespace {

Result<Tag> tagsScan(const Row& r) {
  Tag t;
  QV_TRY(r.Scan(t.ID, t.Name, t.Color));
  return t;
}

}  // namespace

Result<std::vector<Tag>> TagsList(Q& q) {
  return QueryList<Tag>(q, "SELECT id, name, color FROM tags ORDER BY name COLLATE NOCASE", tagsScan);
}

Result<Tag> TagsCreate(Q& q, std::string_view name, const std::optional<std::string>& color) {
  // Leading hashes and white space in any mix: a name of only those is no name.
  std::string_view clean = UnicodeTrim(name);
  // Each round strips a run of hashes and then the white space behind it, which can uncover more:
  // "# # x" becomes "# x", then "x".
  while (clean.starts_with('#')) {
    while (clean.starts_with('#')) clean.remove_prefix(1);
    clean = UnicodeTrim(clean);
  }
  if (clean.empty()) return Fail(apperr::Validation("Tag name is required"));

  // The column's NOCASE collation makes this match in any ASCII case.
  auto found = QueryRow<Tag>(q, "SELECT id, name, color FROM tags WHERE name = ?1", tagsScan, clean);
  if (found) return found;
  // Only a lookup without a row goes on to the insert; a real failure is returned.
  if (!found.error().Is(Err::Kind::NoRows)) return found;

  auto res = QV_TRY(q.Exec("INSERT INTO tags (name, color) VALUES (?1, ?2)", clean, color));
  return Tag{res.lastInsertId, std::string(clean), color};
}

Status TagsDelete(Q& q, int64_t id) {
  const std::string weightKey = "tag:" + std::to_string(id);
  // Read before the deletes, since they remove both the weight and the links this looks for.
  bool weighted = QV_TRY(QueryOne<bool>(q,
                                        "SELECT EXISTS (SELECT 1 FROM score_weights WHERE key = ?2) "
                                        "AND EXISTS (SELECT 1 FROM contact_tags WHERE tag_id = ?1)",
                                        id, weightKey));
  QV_TRY(q.Exec("DELETE FROM tags WHERE id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM score_weights WHERE key = ?1", weightKey));
  if (weighted) QV_TRY(ScoringRecomputeChanges(q));
  return {};
}

}  // namespace qv::db
