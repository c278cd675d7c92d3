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
      // ---- the built-in calculated fields of saved views, each looked up per record ----
      // A company's open deal value: its own live deals, read from the index alone.
      {"idx_deals_company_live",
       "CREATE INDEX IF NOT EXISTS idx_deals_company_live ON deals(company_id, stage_id, currency, value_cents, deleted_at) "
       "WHERE deleted_at IS NULL AND company_id IS NOT NULL"},
      // ... and the deals of its live contacts that name no company or another one: the contacts
      // by company, then each contact's live deals, both read from the index alone.
      {"idx_contacts_company_live",
       "CREATE INDEX IF NOT EXISTS idx_contacts_company_live ON contacts(company_id, deleted_at)"},
      {"idx_deals_contact_value",
       "CREATE INDEX IF NOT EXISTS idx_deals_contact_value ON deals(contact_id, deleted_at, company_id, stage_id, "
       "currency, value_cents) WHERE deleted_at IS NULL"},
      // A contact's open follow-ups, counted from the index alone.
      {"idx_followups_contact_open",
       "CREATE INDEX IF NOT EXISTS idx_followups_contact_open ON followups(contact_id, done_at, deleted_at) "
       "WHERE done_at IS NULL AND deleted_at IS NULL"},
      // A deal's days in stage: its last move into its stage, one seek.
      {"idx_stage_events_deal_to",
       "CREATE INDEX IF NOT EXISTS idx_stage_events_deal_to ON deal_stage_events(deal_id, to_stage_id, at)"},
      // ---- the start-up snapshot ----
      // The contact list in name order (kContactsListRowsSQL): every column it reads, live rows
      // only, so the list comes straight off the index without a sort or a table visit.
      {"idx_contacts_live_name",
       "CREATE INDEX IF NOT EXISTS idx_contacts_live_name ON contacts(name COLLATE NOCASE, email, company_id, "
       "last_contacted_at, created_at, lifecycle, score, source, deleted_at) WHERE deleted_at IS NULL"},
      // The board's open deals in column order (kDealsBoardSQL, kDealsStageSinceSQL, which name
      // it): only live open deals, so the closed ones of the won and lost stages are never walked.
      {"idx_deals_board_open",
       "CREATE INDEX IF NOT EXISTS idx_deals_board_open ON deals(stage_id, position) "
       "WHERE deleted_at IS NULL AND closed_at IS NULL"},
      // The board's recently closed deals (kDealsBoardSQL, kDealsStageSinceSQL, which name it): a
      // range on the closing time.
      {"idx_deals_closed_live",
       "CREATE INDEX IF NOT EXISTS idx_deals_closed_live ON deals(closed_at) WHERE deleted_at IS NULL"},
  };
  return list;
}

Status PerfIndexesEnsure(Q& q) {
  for (const auto& ix : PerfIndexes()) QV_TRY(q.Exec(ix.SQL));
  return {};
}

}  // namespace qv::db
