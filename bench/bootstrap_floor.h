/*
 * Pairs each member's key with a statement that returns that member's finished JSON value, then
 * runs the table from top to bottom and joins the results into one object. The C++ side only
 * pastes text: it does not parse, check or escape what it gets, so each table entry has to be
 * right by itself. The statements share one connection, one transaction and one bound cutoff, so
 * the members describe the same state of the database. The first statement that fails ends the
 * run, and no partial text is returned.
 */
#pragma once
// The floor of the start-up snapshot, shared by the benchmarks that measure it: SQLite
// building each member's JSON itself with json_group_array, one statement per member.
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::bench {

// Each member built by SQLite. ?1 is the current time minus 30 days.
struct BootstrapFloorMember {
  // Written between quotes without escaping, so it must hold no quote, backslash or control
  // character. Members appear in the output in table order.
  std::string_view key;
  // Must return a single text. The aggregates do so even without input rows, giving [] or {}, so
  // an empty table still makes a valid member. Each statement also has to mention ?1, because one
  // value is bound every time and SQLite rejects a bind to a parameter that is not there. That is
  // what WHERE ?1 = ?1 is for: it holds for every row, as the bound value is never null.
  std::string_view sql;
};
// An ORDER BY sits in an inner SELECT so that the aggregate meets the rows in that order. json()
// embeds stored text such as custom or filters as JSON, where it would otherwise come out as a
// quoted string, and around iif it turns a flag into true or false. coalesce(..., '[]') gives an
// empty list for a null. dealStageSince takes the latest arrival in the deal's current stage, or
// the creation time when there is no such event.
inline constexpr BootstrapFloorMember kBootstrapFloor[] = {
    {"pipelines",
     "SELECT json_group_array(json_object('id', id, 'name', name, 'position', position, 'isDefault', "
     "json(iif(is_default, 'true', 'false')), 'archivedAt', archived_at)) FROM (SELECT * FROM pipelines ORDER BY "
     "position, id) WHERE ?1 = ?1"},
    {"stages",
     "SELECT json_group_array(json_object('id', s.id, 'pipelineId', s.pipeline_id, 'name', s.name, 'position', "
     "s.position, 'kind', s.kind, 'required', json((SELECT json_group_array(field_key) FROM (SELECT field_key FROM "
     "stage_required_fields r WHERE r.stage_id = s.id ORDER BY field_key))), 'probability', s.probability, "
     "'healthAmberDays', s.health_amber_days, 'healthRedDays', s.health_red_days)) FROM (SELECT s.* FROM stages s "
     "LEFT JOIN pipelines p ON p.id = s.pipeline_id ORDER BY p.position, p.id, s.position, s.id) s WHERE ?1 = ?1"},
    {"lostReasons",
     "SELECT json_group_array(json_object('id', id, 'name', name, 'position', position)) FROM (SELECT * FROM "
     "lost_reasons ORDER BY position, id) WHERE ?1 = ?1"},
    {"fieldDefs",
     "SELECT json_group_array(json_object('id', id, 'entity', entity, 'key', key, 'label', label, 'type', type, "
     "'options', json(coalesce(options, '[]')), 'expression', expression, 'required', json(iif(required, 'true', "
     "'false')), 'showInList', json(iif(show_in_list, 'true', 'false')), 'groupName', group_name, 'position', "
     "position, 'archivedAt', archived_at)) FROM (SELECT * FROM field_defs ORDER BY entity, position, id) "
     "WHERE ?1 = ?1"},
    {"views",
     "SELECT json_group_array(json_object('id', id, 'entity', entity, 'name', name, 'filters', json(filters), "
     "'sort', json(coalesce(sort, '[]')), 'columns', json(coalesce(columns, '[]')), 'groupBy', group_by, 'layout', "
     "layout, 'pinned', json(iif(pinned, 'true', 'false')), 'position', position)) FROM (SELECT * FROM views ORDER "
     "BY entity, position, id) WHERE ?1 = ?1"},
    {"plans",
     "SELECT json_group_array(json_object('id', p.id, 'name', p.name, 'description', p.description, 'mode', p.mode, "
     "'steps', json((SELECT json_group_array(json_object('id', id, 'kind', kind, 'title', title, 'delayDays', "
     "delay_days, 'delayFrom', delay_from, 'businessDays', json(iif(business_days, 'true', 'false')), 'templateId', "
     "template_id)) FROM (SELECT * FROM plan_steps WHERE plan_id = p.id ORDER BY position, id))), 'stageIds', "
     "json((SELECT json_group_array(stage_id) FROM (SELECT stage_id FROM stage_plans WHERE plan_id = p.id ORDER BY "
     "stage_id))))) FROM (SELECT * FROM plans ORDER BY name COLLATE NOCASE, id) p WHERE ?1 = ?1"},
    {"planRuns",
     "SELECT json_group_array(json_object('id', id, 'planId', plan_id, 'contactId', contact_id, 'dealId', deal_id, "
     "'status', status, 'stopReason', stop_reason, 'startedAt', started_at, 'endedAt', ended_at)) FROM (SELECT * "
     "FROM plan_runs WHERE status = 'running' OR ended_at >= ?1 ORDER BY id)"},
    {"templates",
     "SELECT json_group_array(json_object('id', id, 'kind', kind, 'name', name, 'subject', subject, 'body', body, "
     "'updatedAt', updated_at)) FROM (SELECT * FROM templates ORDER BY kind, name COLLATE NOCASE) WHERE ?1 = ?1"},
    {"snippets",
     "SELECT json_group_array(json_object('id', id, 'shortcut', shortcut, 'body', body)) FROM (SELECT * FROM "
     "snippets ORDER BY shortcut) WHERE ?1 = ?1"},
    {"products",
     "SELECT json_group_array(json_object('id', id, 'name', name, 'sku', sku, 'description', description, 'unit', "
     "unit, 'unitPriceCents', unit_price_cents, 'currency', currency, 'taxBp', tax_bp, 'recurringInterval', "
     "recurring_interval, 'archivedAt', archived_at)) FROM (SELECT * FROM products ORDER BY name COLLATE NOCASE) "
     "WHERE ?1 = ?1"},
    {"retainerContactIds",
     "SELECT json_group_array(contact_id) FROM (SELECT DISTINCT d.contact_id FROM deals d JOIN stages s ON s.id = "
     "d.stage_id WHERE d.deleted_at IS NULL AND d.kind = 'recurring' AND s.kind = 'won' AND (d.ends_at IS NULL OR "
     "d.ends_at > unixepoch()) AND d.contact_id IS NOT NULL ORDER BY 1) WHERE ?1 = ?1"},
    {"retainerCompanyIds",
     "SELECT json_group_array(c) FROM (SELECT DISTINCT coalesce(d.company_id, ct.company_id) AS c FROM deals d JOIN "
     "stages s ON s.id = d.stage_id LEFT JOIN contacts ct ON ct.id = d.contact_id WHERE d.deleted_at IS NULL AND "
     "d.kind = 'recurring' AND s.kind = 'won' AND (d.ends_at IS NULL OR d.ends_at > unixepoch()) AND c IS NOT NULL "
     "ORDER BY 1) WHERE ?1 = ?1"},
    {"tags",
     "SELECT json_group_array(json_object('id', id, 'name', name, 'color', color)) FROM (SELECT * FROM tags ORDER "
     "BY name COLLATE NOCASE) WHERE ?1 = ?1"},
    {"companies",
     "SELECT json_group_array(json_object('id', id, 'name', name, 'website', website, 'notes', notes, 'createdAt', "
     "created_at, 'updatedAt', updated_at, 'custom', json(custom))) FROM (SELECT * FROM companies WHERE deleted_at "
     "IS NULL ORDER BY name COLLATE NOCASE) WHERE ?1 = ?1"},
    {"contacts",
     "SELECT json_group_array(json_object('id', c.id, 'name', c.name, 'email', c.email, 'companyId', c.company_id, "
     "'tagIds', json(coalesce(t.ids, '[]')), 'lastContactedAt', c.last_contacted_at, 'createdAt', c.created_at, "
     "'lifecycle', c.lifecycle, 'score', c.score, 'source', c.source)) FROM (SELECT * FROM contacts WHERE "
     "deleted_at IS NULL ORDER BY name COLLATE NOCASE) c LEFT JOIN (SELECT contact_id, json_group_array(tag_id) AS "
     "ids FROM (SELECT * FROM contact_tags ORDER BY contact_id, tag_id) GROUP BY contact_id) t ON t.contact_id = "
     "c.id WHERE ?1 = ?1"},
    {"deals",
     "SELECT json_group_array(json_object('id', id, 'contactId', contact_id, 'companyId', company_id, 'stageId', "
     "stage_id, 'title', title, 'valueCents', value_cents, 'currency', currency, 'position', position, "
     "'expectedCloseAt', expected_close_at, 'closedAt', closed_at, 'notes', notes, 'createdAt', created_at, "
     "'updatedAt', updated_at, 'probabilityOverride', probability_override, 'lostReasonId', lost_reason_id, "
     "'lostNote', lost_note, 'custom', json(custom), 'kind', kind, 'billingInterval', billing_interval, 'renewalAt', "
     "renewal_at, 'endsAt', ends_at)) FROM (SELECT * FROM deals WHERE deleted_at IS NULL AND (closed_at IS NULL OR "
     "closed_at >= ?1) ORDER BY stage_id, position)"},
    {"followups",
     "SELECT json_group_array(json_object('id', id, 'contactId', contact_id, 'dealId', deal_id, 'dueAt', due_at, "
     "'note', note, 'doneAt', done_at, 'notifiedAt', notified_at, 'createdAt', created_at, 'kind', kind, "
     "'planRunId', plan_run_id, 'planStepId', plan_step_id, 'repeat', json(repeat_rule), 'repeatUntil', "
     "repeat_until, 'seriesId', series_id, 'seriesIndex', series_index)) FROM (SELECT * FROM followups WHERE "
     "deleted_at IS NULL AND (done_at IS NULL OR done_at >= ?1) ORDER BY due_at)"},
    {"settings", "SELECT json_group_object(key, value) FROM settings WHERE ?1 = ?1"},
    {"dealActivity",
     "SELECT json_group_array(json_array(deal_id, m)) FROM (SELECT deal_id, max(created_at) AS m FROM activities "
     "WHERE deal_id IS NOT NULL GROUP BY deal_id) WHERE ?1 = ?1"},
    {"dealStageSince",
     // Without INDEXED BY the planner takes idx_stage_events_to for max(at) and walks a whole stage's
     // events per deal (seconds instead of milliseconds at this size).
     "SELECT json_group_array(json_array(d.id, coalesce((SELECT max(at) FROM deal_stage_events e INDEXED BY "
     "idx_stage_events_deal WHERE e.deal_id = d.id AND e.to_stage_id = d.stage_id), d.created_at))) FROM deals d "
     "WHERE d.deleted_at IS NULL AND (d.closed_at IS NULL OR d.closed_at >= ?1)"},
};

// The twenty members as one JSON object, read in one transaction on q (a reader).
inline Result<std::string> BootstrapFloorJSON(db::Q& q) {
  std::string out = "{";
  // Without a transaction each SELECT would read its own state, and a write between two of them
  // could put a deal into dealActivity that deals does not list. q must not be in a transaction
  // already, since SQLite refuses a nested BEGIN.
  QV_TRY(q.Exec("BEGIN"));
  // 30 * 86,400 = 2,592,000 seconds, worked out once so that the members bound to it share one
  // cutoff. In the fill of bootstrap_bench.cc, completed plan run 1441 ended 1441 * 1,800 =
  // 2,593,800 seconds before the fill and drops out, while run 1439, at 2,590,200, stays for the
  // next half hour. The two retainer members compare ends_at with unixepoch() instead.
  int64_t since = db::SystemNow() - 2'592'000;
  for (const auto& m : kBootstrapFloor) {
    auto text = db::QueryOne<std::string>(q, m.sql, since);
    // The rollback keeps the connection from going back with a transaction still open. Its own
    // result is ignored, so the caller gets the error of the statement that failed.
    if (!text) {
      (void)q.Exec("ROLLBACK");
      return Fail(std::move(text).error());
    }
    // Only the opening brace is there before the first member, so size 1 means no comma. With an
    // empty pipelines table the text is then {"pipelines":[] at 15 characters, and the next member
    // gets one.
    if (out.size() > 1) out += ',';
    out += '"';
    out += m.key;
    out += "\":";
    out += *text;
  }
  // Nothing was written, so this only ends the read. If it fails, the error is returned in place
  // of the text.
  QV_TRY(q.Exec("COMMIT"));
  out += '}';
  return out;
}

}  // namespace qv::bench
