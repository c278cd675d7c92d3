#include "db/purge.h"

#include <string>

#include "db/attachments.h"
#include "db/fields.h"
#include "log/log.h"

namespace qv::db {

namespace {

constexpr int64_t kKeep = 2592000;  // 30 days

}  // namespace

Result<int64_t> PurgeDeleted(DB& db) { return PurgeDeleted(db, db.Now()); }

Result<int64_t> PurgeDeleted(DB& db, int64_t now) {
  const int64_t cutoff = now - kKeep;
  // Records that point at others go before the records they point at.
  int64_t total = QV_TRY(TxV(db, [&](Q& q) -> Result<int64_t> {
    int64_t n = 0;
    n += QV_TRY(Exec(q, "DELETE FROM followups WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff));
    n += QV_TRY(Exec(q, "DELETE FROM deals WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff));
    // A merged record restored from the bin still names the one it was merged into; left in
    // place, that link would block removing the other one on every start.
    QV_TRY(
        q.Exec("UPDATE contacts SET merged_into_id = NULL WHERE merged_into_id IN "
               "(SELECT id FROM contacts WHERE deleted_at IS NOT NULL AND deleted_at < ?1)",
               cutoff));
    n += QV_TRY(Exec(q, "DELETE FROM contacts WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff));
    QV_TRY(
        q.Exec("UPDATE companies SET merged_into_id = NULL WHERE merged_into_id IN "
               "(SELECT id FROM companies WHERE deleted_at IS NOT NULL AND deleted_at < ?1)",
               cutoff));
    n += QV_TRY(Exec(q, "DELETE FROM companies WHERE deleted_at IS NOT NULL AND deleted_at < ?1", cutoff));
    n += QV_TRY(fieldsPurgeAt(q, now));
    n += QV_TRY(AttachmentsPurgeRows(q, now));
    // Files go only once the rows are committed: a rollback must never leave rows without files.
    q.AfterCommit([&db] {
      auto files = ReadV(db, [&](Q& r) { return AttachmentsPurgeFiles(r, AttachmentsStoreDir(db.Path())); });
      if (!files) log::Warn("purge: attachment files not tidied", {{"error", files.error()}});
    });
    return n;
  }));
  return total;
}

}  // namespace qv::db
