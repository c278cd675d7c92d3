#include "db/perfindexes.h"

namespace qv::db {

const std::vector<PerfIndex>& PerfIndexes() {
  static const std::vector<PerfIndex> list = {
      // A contact's live deals: the open-deal sum of its score (rescored on every deal write
      // and move) and the contact page's deal list. Without it both scan every deal.
      {"idx_deals_contact_live",
       "CREATE INDEX IF NOT EXISTS idx_deals_contact_live ON deals(contact_id) WHERE deleted_at IS NULL"},
      // The foreign-key checks of a purge or merge look for rows merged into the record being
      // removed; only merged rows have the column set.
      {"idx_contacts_merged_into",
       "CREATE INDEX IF NOT EXISTS idx_contacts_merged_into ON contacts(merged_into_id) "
       "WHERE merged_into_id IS NOT NULL"},
      {"idx_companies_merged_into",
       "CREATE INDEX IF NOT EXISTS idx_companies_merged_into ON companies(merged_into_id) "
       "WHERE merged_into_id IS NOT NULL"},
      // The duplicate scan's name pass walks live contacts by company, then id, reading each
      // name: with the name in the index it never visits the table.
      {"idx_contacts_dupe_name",
       "CREATE INDEX IF NOT EXISTS idx_contacts_dupe_name ON contacts(company_id, id, name) "
       "WHERE deleted_at IS NULL AND company_id IS NOT NULL"},
  };
  return list;
}

Status PerfIndexesEnsure(Q& q) {
  for (const auto& ix : PerfIndexes()) QV_TRY(q.Exec(ix.SQL));
  return {};
}

}  // namespace qv::db
