#include "db/reports.h"

#include <algorithm>

namespace qv::db {

namespace {

void sortUnique(std::vector<int64_t>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
}

}  // namespace

Result<Retainers> ReportsRetainers(Q& q) {
  auto rows = QV_TRY(q.Query(
      "SELECT DISTINCT d.contact_id, coalesce(d.company_id, ct.company_id) FROM deals d "
      "JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts ct ON ct.id = d.contact_id "
      "WHERE d.deleted_at IS NULL AND d.kind = 'recurring' AND s.kind = 'won' "
      "AND (d.ends_at IS NULL OR d.ends_at > unixepoch())"));
  Retainers out;
  while (rows.Next()) {
    std::optional<int64_t> contactId, companyId;
    QV_TRY(rows.row().Scan(contactId, companyId));
    if (contactId) out.ContactIDs.push_back(*contactId);
    if (companyId) out.CompanyIDs.push_back(*companyId);
  }
  QV_TRY(rows.Error());
  sortUnique(out.ContactIDs);
  sortUnique(out.CompanyIDs);
  return out;
}

Result<std::vector<LostReason>> ReportsLostReasonList(Q& q) {
  return QueryList<LostReason>(q, "SELECT id, name, position FROM lost_reasons ORDER BY position, id",
                               [](const Row& r) -> Result<LostReason> {
                                 LostReason l;
                                 int64_t id = 0;
                                 QV_TRY(r.Scan(id, l.Name, l.Position));
                                 l.ID = id;
                                 return l;
                               });
}

}  // namespace qv::db
