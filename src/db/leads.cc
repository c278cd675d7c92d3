#include "db/leads.h"

#include "apperr/error.h"
#include "db/contacts.h"
#include "db/normalize.h"

namespace qv::db {

namespace {

constexpr std::string_view kLifecycleWords[] = {"lead", "qualified", "customer", "archived"};

}  // namespace

std::string_view AsStr(Lifecycle l) { return kLifecycleWords[static_cast<int>(l)]; }

Result<Lifecycle> LifecycleParse(std::string_view s) {
  for (int i = 0; i < 4; ++i)
    if (kLifecycleWords[i] == s) return static_cast<Lifecycle>(i);
  return Fail(apperr::Validation("Unknown lifecycle %s", s));
}

Result<std::vector<int64_t>> LeadsInboxIDs(Q& q) {
  // One statement: the partial index on (lifecycle, score DESC, created_at DESC, id DESC) over
  // live contacts gives the order, and the scheduled contacts are collected once.
  return QueryCol<int64_t>(q,
                           "SELECT id FROM contacts WHERE deleted_at IS NULL AND lifecycle = 'lead' AND id NOT IN "
                           "(SELECT contact_id FROM followups WHERE contact_id IS NOT NULL AND done_at IS NULL AND "
                           "deleted_at IS NULL AND due_at > ?1) "
                           "ORDER BY score DESC, created_at DESC, id DESC",
                           Now());
}

Status LeadsSetLifecycle(Q& q, int64_t contactId, std::string_view lifecycle, std::optional<std::string_view> reason) {
  Lifecycle l = QV_TRY(LifecycleParse(lifecycle));
  if (l != Lifecycle::Archived) reason.reset();
  QV_TRY(q.Exec("UPDATE contacts SET lifecycle = ?2, archived_reason = ?3, updated_at = ?4 WHERE id = ?1", contactId,
                AsStr(l), reason, Now()));
  return {};
}

Status LeadsArchive(Q& q, int64_t contactId, std::optional<std::string_view> reason) {
  QV_TRY(ContactsGet(q, contactId));
  std::optional<std::string_view> r;
  if (reason) {
    std::string_view t = UnicodeTrim(*reason);
    if (!t.empty()) r = t;
  }
  return LeadsSetLifecycle(q, contactId, AsStr(Lifecycle::Archived), r);
}

}  // namespace qv::db
