#pragma once
// Contacts: create, read, list, change, tag, soft-delete and restore people.
//
// Writers run inside the caller's write transaction and keep everything derived from the
// contact current there: custom values, the normalised e-mail and phone keys, the lead score,
// the full-text row (schema triggers) and the rule events. A failure midway is returned as is;
// the caller's transaction rolls the partial work back. Writers answer the contact re-read.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/records.h"
#include "json/bind.h"
#include "json/opt.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

// The light form of a contact for the start-up snapshot. JSON keys: id, name, email,
// companyId, tagIds, lastContactedAt, createdAt, lifecycle, score, source.
struct ContactRow {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Email;
  std::optional<int64_t> CompanyID;
  std::vector<int64_t> TagIDs;  // ascending, never null
  std::optional<int64_t> LastContactedAt;
  int64_t CreatedAt = 0;
  std::string Lifecycle;
  int64_t Score = 0;
  std::optional<std::string> Source;

  bool operator==(const ContactRow&) const = default;
};

// Every live contact's list form by name without regard to case, ties by id: the live-name
// index holds every column, so the rows come in answer order without a sort or a table visit.
inline constexpr std::string_view kContactsListRowsSQL =
    "SELECT id, name, email, company_id, last_contacted_at, created_at, lifecycle, score, source FROM contacts "
    "WHERE deleted_at IS NULL ORDER BY name COLLATE NOCASE";

inline void JsonWrite(json::Writer& w, const ContactRow& c) {
  w.BeginObject()
      .Member("id", c.ID)
      .Member("name", c.Name)
      .Member("email", c.Email)
      .Member("companyId", c.CompanyID)
      .Member("tagIds", c.TagIDs)
      .Member("lastContactedAt", c.LastContactedAt)
      .Member("createdAt", c.CreatedAt)
      .Member("lifecycle", c.Lifecycle)
      .Member("score", c.Score)
      .Member("source", c.Source)
      .EndObject();
}

// A new contact. JSON keys: name, email, phone, title, companyId, notes, tagIds, source, custom.
// Texts are trimmed; blank optional texts are stored as NULL.
struct ContactInput {
  std::string Name;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::optional<std::string> Title;
  std::optional<int64_t> CompanyID;
  std::optional<std::string> Notes;
  std::vector<int64_t> TagIDs;
  std::optional<std::string> Source;
  std::map<std::string, json::Value> Custom;  // custom field key to value
};

inline void JsonFields(json::Binder& b, ContactInput& in) {
  b.Name("db.ContactInput")
      .Field("name", in.Name)
      .Field("email", in.Email)
      .Field("phone", in.Phone)
      .Field("title", in.Title)
      .Field("companyId", in.CompanyID)
      .Field("notes", in.Notes)
      .Field("tagIds", in.TagIDs)
      .Field("source", in.Source)
      .Field("custom", in.Custom);
}

// A change to a contact. Opt members: absent leaves the column, null clears it, a value sets
// it (blank text clears). Name, TagIDs and Lifecycle: absent or null leaves them.
// Custom values change one field at a time through the custom-value functions instead.
struct ContactPatch {
  std::optional<std::string> Name;
  json::Opt<std::string> Email;
  json::Opt<std::string> Phone;
  json::Opt<std::string> Title;
  json::Opt<std::string> Notes;
  json::Opt<int64_t> CompanyID;
  std::optional<std::vector<int64_t>> TagIDs;  // replaces the whole set; empty removes every tag
  json::Opt<std::string> Source;
  std::optional<std::string> Lifecycle;
};

inline void JsonFields(json::Binder& b, ContactPatch& p) {
  b.Name("db.ContactPatch")
      .Field("name", p.Name)
      .Field("email", p.Email)
      .Field("phone", p.Phone)
      .Field("title", p.Title)
      .Field("notes", p.Notes)
      .Field("companyId", p.CompanyID)
      .Field("tagIds", p.TagIDs)
      .Field("source", p.Source)
      .Field("lifecycle", p.Lifecycle);
}

// The live contact with its tag ids; not_found "contact not found" when missing or binned.
Result<Contact> ContactsGet(Q& q, int64_t id);
// Every live contact in its light form, ordered by name ignoring ASCII case.
Result<std::vector<ContactRow>> ContactsListRows(Q& q);
// A live contact other than exclude whose e-mail equals the trimmed address, ignoring ASCII case.
Result<std::optional<int64_t>> ContactsFindByEmail(Q& q, std::string_view email, std::optional<int64_t> exclude);

// Raises contact_tagged for each tag, then contact_created; answers the contact with its score.
Result<Contact> ContactsCreate(Q& q, const ContactInput& in);
// Applies the patch; updated_at moves to now even when nothing else changed. Raises
// contact_tagged only for tags the patch newly puts on, never contact_created.
Result<Contact> ContactsUpdate(Q& q, int64_t id, const ContactPatch& p);
// Moves live contacts to the bin; answers how many were live (others count 0, no error).
Result<int64_t> ContactsSoftDelete(Q& q, std::span<const int64_t> ids);
// Takes contacts out of the bin and answers them in the order of ids; an id without a
// contact gives "contact not found".
Result<std::vector<Contact>> ContactsRestore(Q& q, std::span<const int64_t> ids);
// Puts the tag on (add) or takes it off each contact, rescoring each; contact_tagged is raised
// only where the tag is new. Neither checks that the contact is live or moves updated_at.
Status ContactsBulkTag(Q& q, std::span<const int64_t> contactIds, int64_t tagId, bool add);
// Recomputes the normalised e-mail and phone keys of one contact.
Status ContactsRefreshNorms(Q& q, int64_t id);
// Replaces the tag set and raises contact_tagged once for each tag not there before.
Status contactsSetTags(Q& q, int64_t id, std::span<const int64_t> tagIds);

}  // namespace qv::db
