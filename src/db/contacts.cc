/*
 * Stores contacts with their tags, normalised keys and score, and raises the automation events for
 * creation and tagging. Create and update write the row and its tags first, then refresh
 * email_norm and phone_norm, then recompute the score, and end with ContactsGet to answer the
 * stored state. Deleting only sets deleted_at, which restoring clears again. Errors end a call at
 * once, so a writer relies on its caller's transaction to undo a partial change.
 */
#include "db/contacts.h"
#include "db/leads.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/rows.h"
#include "db/scoring.h"

namespace qv::db {

namespace {

// Trimmed; absent when absent or blank.
std::optional<std::string> Clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = UnicodeTrim(*s);
  if (t.empty()) return std::nullopt;
  // The view points into the argument's text, so the result needs its own copy.
  return std::string(t);
}

// An Opt member as the value to store: absent for null and for blank text.
std::optional<std::string> Clean(const json::Opt<std::string>& o) { return Clean(o.Val); }

Result<std::string> RequiredName(std::string_view name) {
  std::string_view t = UnicodeTrim(name);
  if (t.empty()) return Fail(apperr::Validation("Name is required"));
  return std::string(t);
}

}  // namespace

Result<Contact> ContactsGet(Q& q, int64_t id) {
  auto c = contactsQueryRowNamed<Contact>(q, "SELECT * FROM contacts WHERE id = ?1 AND deleted_at IS NULL",
                                          contactsFromRow, id);
  if (!c) {
    if (c.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("contact"));
    // Keeps a database failure distinct from a missing contact.
    return Fail(std::move(c).error());
  }
  // Tags live in a link table, so they take a second query; the ordering makes the list stable.
  c->TagIDs = QV_TRY(QueryCol<int64_t>(q, "SELECT tag_id FROM contact_tags WHERE contact_id = ?1 ORDER BY tag_id", id));
  return c;
}

Result<std::vector<ContactRow>> ContactsListRows(Q& q) {
  // Tag links are loaded once and matched in memory, which avoids a query per contact.
  std::unordered_map<int64_t, std::vector<int64_t>> tags;
  {
    auto rows = QV_TRY(q.Query("SELECT contact_id, tag_id FROM contact_tags ORDER BY contact_id, tag_id"));
    while (rows.Next()) tags[rows.row().Int(0)].push_back(rows.row().Int(1));
    // The loop also ends when reading fails, and without this check a partial tag map would pass
    // as complete.
    QV_TRY(rows.Error());
  }
  return QueryList<ContactRow>(q, kContactsListRowsSQL, [&](const Row& r) -> Result<ContactRow> {
    ContactRow c;
    // The targets must stay in the column order of kContactsListRowsSQL.
    QV_TRY(r.Scan(c.ID, c.Name, c.Email, c.CompanyID, c.LastContactedAt, c.CreatedAt, c.Lifecycle, c.Score, c.Source));
    if (auto it = tags.find(c.ID); it != tags.end()) {
      // Moving the list out relies on a contact appearing once in the result; a second row with
      // the same id would get no tags.
      c.TagIDs = std::move(it->second);
      tags.erase(it);
    }
    return c;
  });
}

Result<std::optional<int64_t>> ContactsFindByEmail(Q& q, std::string_view email, std::optional<int64_t> exclude) {
  // IS NOT also works without an exclusion: id IS NOT NULL holds for the stored rows, whereas id
  // <> NULL would match none. With exclude 5, contact 5 is skipped, so its own address is no
  // clash.
  return QueryOpt<int64_t>(q,
                           "SELECT id FROM contacts WHERE email = ?1 COLLATE NOCASE AND deleted_at IS NULL AND id IS "
                           "NOT ?2 LIMIT 1",
                           UnicodeTrim(email), exclude);
}

Result<Contact> ContactsCreate(Q& q, const ContactInput& in) {
  std::string name = QV_TRY(RequiredName(in.Name));
  auto r = QV_TRY(q.Exec(
      "INSERT INTO contacts (name, email, phone, title, company_id, notes, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      name, Clean(in.Email), Clean(in.Phone), Clean(in.Title), in.CompanyID, Clean(in.Notes), Clean(in.Source)));
  int64_t id = r.lastInsertId;
  QV_TRY(FieldsSetValues(q, FieldsEntity::Contact, id, in.Custom));
  QV_TRY(contactsSetTags(q, id, in.TagIDs));
  QV_TRY(ContactsRefreshNorms(q, id));
  QV_TRY(ScoringRecomputeContact(q, id));
  // After the tag events, so rules on creation see the contact complete.
  QV_TRY(Automation(q).RulesOnEvent(q, "contact_created", "contact", id, std::nullopt));
  // Read last, so the answer includes the keys, the score and whatever the rules have written by
  // then.
  return ContactsGet(q, id);
}

Result<Contact> ContactsUpdate(Q& q, int64_t id, const ContactPatch& p) {
  // Refuses binned and unknown contacts up front, since the updates below match on id alone.
  QV_TRY(ContactsGet(q, id));
  // The patched columns go in one statement, so the full-text row is rewritten once.
  std::optional<std::string> name, email, phone, title, notes;
  // The id takes ?1, so the first patched column becomes ?2. A patch of name and phone builds
  // "name = ?2, phone = ?3".
  std::vector<Arg> args{Arg(id)};
  std::string set;
  auto column = [&](std::string_view col, Arg a) {
    args.push_back(a);
    if (!set.empty()) set += ", ";
    // Column names go into the SQL as text, so pass only literals; the values are bound.
    set += col;
    set += " = ?" + std::to_string(args.size());
  };
  if (p.Name) {
    name = QV_TRY(RequiredName(*p.Name));
    column("name", name);
  }
  // The cleaned text is kept in a local of the whole function, so it still exists when the
  // statement runs, even if an Arg only refers to it.
  if (p.Email.Set) column("email", email = Clean(p.Email));
  if (p.Phone.Set) column("phone", phone = Clean(p.Phone));
  if (p.Title.Set) column("title", title = Clean(p.Title));
  if (p.Notes.Set) column("notes", notes = Clean(p.Notes));
  if (p.CompanyID.Set) column("company_id", p.CompanyID.Val);
  // Without a patched column the statement would have an empty SET list, which is invalid SQL.
  if (!set.empty()) QV_TRY(q.ExecA("UPDATE contacts SET " + set + " WHERE id = ?1", Args(args.data(), args.size())));
  // The list replaces the current tags: an empty one removes them all, an absent one changes
  // nothing.
  if (p.TagIDs) QV_TRY(contactsSetTags(q, id, *p.TagIDs));
  if (p.Source.Set) QV_TRY(q.Exec("UPDATE contacts SET source = ?2 WHERE id = ?1", id, Clean(p.Source)));
  if (p.Lifecycle) QV_TRY(LeadsSetLifecycle(q, id, *p.Lifecycle, std::nullopt));
  QV_TRY(q.Exec("UPDATE contacts SET updated_at = ?2 WHERE id = ?1", id, q.Now()));
  QV_TRY(ContactsRefreshNorms(q, id));
  QV_TRY(ScoringRecomputeContact(q, id));
  return ContactsGet(q, id);
}

// Replaces the whole tag set. With tags 1 and 2 stored and the list 2, 3, 3, the contact ends with
// 2 and 3 and one event is raised, for 3. Removed tags raise none.
Status contactsSetTags(Q& q, int64_t id, std::span<const int64_t> tagIds) {
  // Must be read before the delete, or tags that stay on would look new.
  auto oldIds = QV_TRY(QueryCol<int64_t>(q, "SELECT tag_id FROM contact_tags WHERE contact_id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM contact_tags WHERE contact_id = ?1", id));
  for (int64_t t : tagIds)
    QV_TRY(q.Exec("INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", id, t));
  // One event per tag newly put on, also when the list names it twice.
  std::unordered_set<int64_t> seen(oldIds.begin(), oldIds.end());
  // A separate loop, so the first event is raised only after the full new set is stored.
  for (int64_t t : tagIds) {
    if (!seen.insert(t).second) continue;
    QV_TRY(Automation(q).RulesOnEvent(q, "contact_tagged", "contact", id, t));
  }
  return {};
}

// Adds or removes one tag and leaves a contact's other tags alone, unlike contactsSetTags.
Status ContactsBulkTag(Q& q, std::span<const int64_t> contactIds, int64_t tagId, bool add) {
  for (int64_t id : contactIds) {
    int64_t changed = 0;
    if (add) {
      // An existing link is ignored and counts as 0 changes, which suppresses the event below.
      changed = QV_TRY(Exec(q, "INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", id, tagId));
    } else {
      QV_TRY(q.Exec("DELETE FROM contact_tags WHERE contact_id = ?1 AND tag_id = ?2", id, tagId));
    }
    QV_TRY(ScoringRecomputeContact(q, id));
    if (add && changed > 0) QV_TRY(Automation(q).RulesOnEvent(q, "contact_tagged", "contact", id, tagId));
  }
  return {};
}

// The contacts binned by one call share a timestamp. Unknown, repeated or already binned ids add
// nothing: for 4, 4, 9 with only 4 live, the result is 1.
Result<int64_t> ContactsSoftDelete(Q& q, std::span<const int64_t> ids) {
  int64_t now = q.Now(), n = 0;
  for (int64_t id : ids)
    n += QV_TRY(Exec(q, "UPDATE contacts SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, now));
  return n;
}

Result<std::vector<Contact>> ContactsRestore(Q& q, std::span<const int64_t> ids) {
  for (int64_t id : ids) QV_TRY(q.Exec("UPDATE contacts SET deleted_at = NULL WHERE id = ?1", id));
  std::vector<Contact> out;
  out.reserve(ids.size());
  // An unknown id passes the update unnoticed and fails the whole call here. Results follow the
  // order of ids, repeats included.
  for (int64_t id : ids) out.push_back(QV_TRY(ContactsGet(q, id)));
  return out;
}

// Works from the stored email and phone, so call it after they are written. It does not look at
// deleted_at, so binned contacts are refreshed too.
Status ContactsRefreshNorms(Q& q, int64_t id) {
  std::optional<std::string> email, phone;
  QV_TRY(QueryRow<bool>(
      q, "SELECT email, phone FROM contacts WHERE id = ?1",
      [&](const Row& r) -> Result<bool> {
        QV_TRY(r.Scan(email, phone));
        return true;
      },
      id));
  QV_TRY(q.Exec("UPDATE contacts SET email_norm = ?2, phone_norm = ?3 WHERE id = ?1", id, NormalizeEmail(email),
                NormalizePhone(phone)));
  return {};
}

}  // namespace qv::db
