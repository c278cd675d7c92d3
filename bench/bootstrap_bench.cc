// The start-up snapshot at the size of a large CRM: 100k contacts, 10k companies, 20k live
// deals on the board, 50k follow-ups, 500k activities. Beside it, the floor: SQLite building
// the same lists itself with json_group_array, one statement per member, no C++ in between.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/bootstrap.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr int kContacts = 100'000;
constexpr int kCompanies = 10'000;
constexpr int kBoardDeals = 20'000;  // live and open, or closed within 30 days
constexpr int kFollowups = 50'000;
constexpr int kActivities = 500'000;

// Plain INSERTs over a counter.
constexpr std::string_view kFill = R"sql(
INSERT INTO companies (name, website, notes, custom)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  SELECT 'Company ' || i, 'https://c' || i || '.example', 'notes about company ' || i,
         '{"tier":"gold","seats":' || i || '}' FROM n;
INSERT INTO companies (name, deleted_at) VALUES ('Binned company', 1);
INSERT INTO contacts (company_id, name, email, phone, lifecycle, score, source, last_contacted_at, custom)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT 1 + i % 10000, 'Person ' || i, 'person' || i || '@example.com', '+1 555 ' || (1000000 + i),
         CASE i % 4 WHEN 0 THEN 'lead' WHEN 1 THEN 'qualified' WHEN 2 THEN 'customer' ELSE 'archived' END,
         i % 100, CASE WHEN i % 3 = 0 THEN 'referral' END, unixepoch() - i * 60, '{"vip":' || (i % 2) || '}' FROM n;
INSERT INTO tags (name, color)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
  SELECT 'tag' || i, '#0000' || printf('%02d', i) FROM n;
INSERT OR IGNORE INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
  SELECT i, 1 + i % 20 FROM n UNION ALL
  SELECT i, 1 + (i * 7) % 20 FROM n WHERE i % 2 = 0;
-- 20k deals on the board (15k open, 5k closed in the last 30 days), 5k closed long ago, 1k binned.
INSERT INTO deals (contact_id, company_id, stage_id, title, value_cents, position, expected_close_at, closed_at,
                   notes, created_at, kind, ends_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 26000)
  SELECT 1 + i % 100000, CASE WHEN i % 2 = 0 THEN 1 + i % 10000 END,
         CASE WHEN i <= 15000 THEN 1 + i % 4 WHEN i <= 25000 THEN 5 + i % 2 ELSE 1 END,
         'Deal ' || i, i * 100, i, unixepoch() + i * 600,
         CASE WHEN i > 15000 AND i <= 20000 THEN unixepoch() - (i % 29) * 86400 WHEN i > 20000 AND i <= 25000 THEN unixepoch() - 90 * 86400 END,
         'deal notes ' || i, unixepoch() - 200 * 86400,
         CASE WHEN i % 3 = 0 THEN 'recurring' ELSE 'one_time' END, CASE WHEN i % 9 = 0 THEN unixepoch() - 86400 END FROM n;
UPDATE deals SET deleted_at = unixepoch() WHERE id > 25000;
INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at)
  SELECT id, NULL, 1, created_at FROM deals UNION ALL
  SELECT id, 1, stage_id, created_at + 86400 FROM deals WHERE stage_id <> 1;
INSERT INTO followups (contact_id, deal_id, due_at, note, done_at, kind)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
  SELECT 1 + i % 100000, CASE WHEN i % 3 = 0 THEN 1 + i % 20000 END, unixepoch() + (i - 25000) * 300, 'Follow up ' || i,
         CASE WHEN i % 5 = 0 THEN unixepoch() - (i % 60) * 86400 END, 'task' FROM n;
INSERT INTO activities (contact_id, deal_id, kind, body, created_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
  SELECT 1 + i % 100000, CASE WHEN i % 2 = 0 THEN 1 + i % 26000 END,
         CASE i % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' ELSE 'meeting' END,
         'Activity ' || i, unixepoch() - i * 30 FROM n;
INSERT INTO products (name, unit_price_cents, recurring_interval)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  SELECT 'Product ' || i, i * 1000, CASE WHEN i % 4 = 0 THEN 'month' END FROM n;
INSERT INTO plan_runs (plan_id, contact_id, status, started_at, ended_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  SELECT 1 + i % 2, i, CASE WHEN i % 2 = 0 THEN 'running' ELSE 'completed' END, unixepoch() - i * 3600,
         CASE WHEN i % 2 = 1 THEN unixepoch() - i * 1800 END FROM n;
)sql";

// The floor: each member built by SQLite. ?1 is the current time minus 30 days.
struct FloorMember {
  std::string_view key;
  std::string_view sql;
};
constexpr FloorMember kFloor[] = {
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

[[noreturn]] void die(const char* what, const Err& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::exit(1);
}

// One database for the whole run, filled once.
db::DB& Fixture() {
  static std::unique_ptr<db::DB> db = [] {
    fs::path dir = fs::temp_directory_path() / ("qv-bootstrap-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto opened = db::DB::Open((dir / "crm.db").string());
    if (!opened) die("open", opened.error());
    auto start = std::chrono::steady_clock::now();
    auto st = (*opened)->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec(kFill));
      return {};
    });
    if (!st) die("fill", st.error());
    std::fprintf(stderr, "fixture: %d contacts, %d companies, %d board deals, %d follow-ups, %d activities in %.1f s\n",
                 kContacts, kCompanies, kBoardDeals, kFollowups, kActivities,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("qv-bootstrap-bench-" + std::to_string(::getpid()))); });
    return std::move(*opened);
  }();
  return *db;
}

void BM_BootstrapJSON(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = db::ReadV(db, [](db::Q& q) { return db::BootstrapJSON(q); });
    if (!text) die("snapshot", text.error());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_BootstrapJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BootstrapLoad(benchmark::State& state) {
  db::DB& db = Fixture();
  for (auto _ : state) {
    auto b = db::ReadV(db, [](db::Q& q) { return db::BootstrapLoad(q); });
    if (!b) die("snapshot", b.error());
    benchmark::DoNotOptimize(b->Followups.data());
  }
}
BENCHMARK(BM_BootstrapLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BootstrapLoadThenEncode(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = db::ReadV(db, [](db::Q& q) { return db::BootstrapLoad(q); });
    if (!b) die("snapshot", b.error());
    std::string text = json::Encode(*b);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_BootstrapLoadThenEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// SQLite's own JSON for the twenty members, in one read transaction.
void BM_SqliteFloor(benchmark::State& state) {
  db::DB& db = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = "{";
    auto st = db.Read([&](db::Q& q) -> Status {
      QV_TRY(q.Exec("BEGIN"));
      int64_t since = db::Now() - 2'592'000;
      for (const auto& m : kFloor) {
        auto text = QV_TRY(db::QueryOne<std::string>(q, m.sql, since));
        if (out.size() > 1) out += ',';
        out += '"';
        out += m.key;
        out += "\":";
        out += text;
      }
      QV_TRY(q.Exec("COMMIT"));
      return {};
    });
    if (!st) die("floor", st.error());
    out += '}';
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
