#include "db/perfindexes.h"

#include <string>

#include "sqlite3.h"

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
       "CREATE INDEX IF NOT EXISTS idx_deals_company_live ON deals(company_id, stage_id, currency, value_cents, "
       "deleted_at) "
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

      // ---- reports and the read tools ----
      // Deals closed in a window (win rate, sales cycle, lost reasons, revenue by source, the
      // forecast's won deals): a range of this index instead of a pass over every deal.
      // Partial, so an "open or closed since" test (the board) keeps its plan in table order.
      {"idx_deals_closed_at",
       "CREATE INDEX IF NOT EXISTS idx_deals_closed_at ON deals(closed_at) WHERE closed_at IS NOT NULL"},
      // The activity report counts calls, e-mails, meetings and notes per week of a window:
      // a range per week, answered from the index alone (the contact for its filters).
      {"idx_activities_created_kind",
       "CREATE INDEX IF NOT EXISTS idx_activities_created_kind ON activities(created_at, kind, contact_id)"},
      // The deal reports and KPIs walk the kept stages' live deals (kReportsDealsByStage,
      // kReportsDealsCreated): every column they read or test is here, so the walk reads this
      // index alone, a part of the table's size, and only the stages a kind needs; by id within
      // a stage, so the deals come in the order the reports list them.
      {"idx_deals_stage_value",
       "CREATE INDEX IF NOT EXISTS idx_deals_stage_value ON deals(stage_id, id, currency, value_cents, "
       "probability_override, expected_close_at, contact_id, created_at, closed_at, lost_reason_id, deleted_at) "
       "WHERE deleted_at IS NULL"},
      // The sources of contacts, read whole by the reports that group deals by source: a pass
      // over this small index instead of a lookup into the wide contacts table per deal.
      {"idx_contacts_source",
       "CREATE INDEX IF NOT EXISTS idx_contacts_source ON contacts(id, source) "
       "WHERE source IS NOT NULL"},
  };
  return list;
}

const std::vector<PerfTextIndex>& PerfTextIndexes() {
  // Substring search (the assistant's and the MCP server's search_records): trigram indexes of
  // activity bodies and deal titles, kept current by triggers on every write, so a restored or
  // imported file stays right too.
  static const std::vector<PerfTextIndex> list = {
      {"activities_body_fts", "activities", "body"},
      {"deals_title_fts", "deals", "title"},
  };
  return list;
}

namespace {

// The statements of one text index: its table, then the insert, delete and update triggers.
std::vector<std::string> TextIndexSQL(const PerfTextIndex& t) {
  const std::string name(t.Name), table(t.Table), col(t.Column);
  const std::string add = "INSERT INTO " + name + " (rowid, " + col + ") VALUES (new.id, new." + col + ");";
  const std::string drop =
      "INSERT INTO " + name + " (" + name + ", rowid, " + col + ") VALUES ('delete', old.id, old." + col + ");";
  return {
      "CREATE VIRTUAL TABLE " + name + " USING fts5(" + col + ", content='" + table +
          "', content_rowid='id', tokenize='trigram')",
      "CREATE TRIGGER " + name + "_ai AFTER INSERT ON " + table + " BEGIN " + add + " END",
      "CREATE TRIGGER " + name + "_ad AFTER DELETE ON " + table + " BEGIN " + drop + " END",
      "CREATE TRIGGER " + name + "_au AFTER UPDATE OF id, " + col + " ON " + table + " BEGIN " + drop + " " + add +
          " END",
  };
}

}  // namespace

// A migration that rebuilds the table drops its triggers with it; the index is then rebuilt
// from the table.
Result<bool> PerfTextIndexReady(Q& q, const PerfTextIndex& t) {
  const std::string name(t.Name);
  const int64_t n = QV_TRY(
      QueryOne<int64_t>(q,
                        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = ?1) OR "
                        "(type = 'trigger' AND name IN (?1 || '_ai', ?1 || '_ad', ?1 || '_au') AND tbl_name = ?2)",
                        name, std::string(t.Table)));
  return n == 4;
}

Status PerfTextIndexEnsure(Q& q, const PerfTextIndex& t) {
  const std::string name(t.Name);
  if (!QV_TRY(PerfTextIndexReady(q, t))) {
    for (const char* suffix : {"_ai", "_ad", "_au"}) QV_TRY(q.Exec("DROP TRIGGER IF EXISTS " + name + suffix));
    QV_TRY(q.Exec("DROP TABLE IF EXISTS " + name));
    for (const auto& sql : TextIndexSQL(t)) QV_TRY(q.Exec(sql));
    QV_TRY(q.Exec("INSERT INTO " + name + " (" + name + ") VALUES ('rebuild')"));
  }
  // Kept in the index's own configuration table; an index made by an earlier version has none.
  auto automerge =
      QV_TRY(QueryOpt<int64_t>(q, "SELECT v FROM " + name + "_config WHERE k = 'automerge' AND typeof(v) = 'integer'"));
  if (automerge != 0) QV_TRY(q.Exec("INSERT INTO " + name + " (" + name + ", rank) VALUES ('automerge', 0)"));
  return {};
}

Result<bool> PerfTextIndexMerge(Q& q, const PerfTextIndex& t, int64_t pages) {
  const std::string name(t.Name);
  // FTS5 reports a step that merged nothing as fewer than two changed rows.
  const sqlite3_int64 before = sqlite3_total_changes64(q.Raw());
  QV_TRY(q.Exec("INSERT INTO " + name + " (" + name + ", rank) VALUES ('merge', ?1)", pages));
  return sqlite3_total_changes64(q.Raw()) - before >= 2;
}

Status PerfIndexesEnsure(Q& q) {
  for (const auto& ix : PerfIndexes()) QV_TRY(q.Exec(ix.SQL));
  for (const auto& t : PerfTextIndexes()) QV_TRY(PerfTextIndexEnsure(q, t));
  return {};
}

Status PerfIndexesOptimize(Q& q) {
  QV_TRY(q.Exec("PRAGMA analysis_limit = 400"));
  QV_TRY(q.Exec("PRAGMA optimize = 0x10002"));
  return {};
}

}  // namespace qv::db
