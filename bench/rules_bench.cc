// Automation rules at scale, each beside its floor:
// - the bulk tag of 10,000 contacts on the 100k data set with three enabled contact_tagged rules
//   (two conditions, a log_note each), beside the same bulk tag with every rule switched off;
// - one pass of the time rules on the L data set grown to 1M activities (the built-in "Stale
//   deal" rule and an overdue follow-up rule on contacts), once with nothing due and once firing
//   1,000 times per rule (the writer's hold time), beside raw SQLite stepping each rule's bare
//   candidate statement (no conditions, no run-log test);
// - the preview of a no_activity rule at that size, beside the same bare statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/contacts.h"
#include "db/db.h"
#include "db/engine.h"
#include "db/rules.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::DatasetGet;
using qv::bench::Must;

constexpr int64_t kTagged = 10'000;

template <class... A>
Status Run(Q& q, std::string_view sql, const A&... args) {
  QV_TRY(q.Exec(sql, args...));
  return {};
}

void Check(benchmark::State& st, const Status& s) {
  if (!s) st.SkipWithError(s.error().Text().c_str());
}

// Three contact_tagged rules for every tag, each with two conditions on the contact.
constexpr const char* kTagRules = R"(
UPDATE rules SET enabled = 0;
INSERT INTO rules (name, enabled, trigger, trigger_config, conditions, actions, position) VALUES
 ('Tagged referral lead', 1, 'contact_tagged', NULL,
  '[{"field":"source","op":"is","value":"referral"},{"field":"lifecycle","op":"is","value":"lead"}]',
  '[{"type":"log_note","text":"Tagged referral"}]', 10),
 ('Tagged website contact', 1, 'contact_tagged', NULL,
  '[{"field":"email","op":"contains","value":"@"},{"field":"source","op":"is","value":"website"}]',
  '[{"type":"log_note","text":"Tagged from the website"}]', 11),
 ('Tagged named contact', 1, 'contact_tagged', NULL,
  '[{"field":"name","op":"contains","value":"a"},{"field":"source","op":"is_not","value":"event"}]',
  '[{"type":"log_note","text":"Tagged"}]', 12);
)";

struct TagSet {
  DB* db = nullptr;
  AutomationEngine engine;
  std::vector<int64_t> ids;  // every tenth live contact
  int64_t tags = 0;
};

TagSet& Tagging() {
  static TagSet* s = [] {
    auto* t = new TagSet;
    t->db = DatasetGet(100'000).db.get();
    t->db->SetAutomation(&t->engine);
    Must(t->db->Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec(kTagRules));
      t->ids = QV_TRY(QueryCol<int64_t>(q,
                                        "SELECT id FROM contacts WHERE deleted_at IS NULL AND id % 10 = 0 "
                                        "ORDER BY id LIMIT ?1",
                                        kTagged));
      return {};
    }),
         "tag rules");
    return t;
  }();
  return *s;
}

// Tags the 10,000 contacts with a tag they do not have yet, as contacts_bulk_tag does (one write
// transaction); rules on or off.
void BulkTag(benchmark::State& st, bool rules) {
  TagSet& t = Tagging();
  Must(t.db->Tx([&](Q& q) -> Status {
    return Run(q, "UPDATE rules SET enabled = ?1 WHERE trigger = 'contact_tagged'", rules ? 1 : 0);
  }),
       "switch rules");
  const int64_t runs0 =
      ReadV(*t.db, [](Q& q) { return QueryOne<int64_t>(q, "SELECT count(*) FROM rule_runs"); }).value_or(0);
  for (auto _ : st) {
    st.PauseTiming();
    auto tag = TxV(*t.db, [&](Q& q) -> Result<int64_t> {
      QV_TRY(q.Exec("INSERT INTO tags (name) VALUES (?1)", "bench tag " + std::to_string(++t.tags)));
      return sqlite3_last_insert_rowid(q.Raw());
    });
    if (!tag) {
      st.SkipWithError(tag.error().Text().c_str());
      break;
    }
    st.ResumeTiming();
    Check(st, t.db->Tx([&](Q& q) { return ContactsBulkTag(q, t.ids, *tag, true); }));
  }
  const int64_t runs =
      ReadV(*t.db, [](Q& q) { return QueryOne<int64_t>(q, "SELECT count(*) FROM rule_runs"); }).value_or(0);
  st.counters["contacts"] = double(t.ids.size());
  st.counters["firings_per_tag"] = double(runs - runs0) / double(st.iterations());
}

void BM_ContactsBulkTag(benchmark::State& st) { BulkTag(st, true); }
BENCHMARK(BM_ContactsBulkTag)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ContactsBulkTagFloor(benchmark::State& st) { BulkTag(st, false); }
BENCHMARK(BM_ContactsBulkTagFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- time rules -----------------------------------------------------------------------------

// The L data set with 500k more activities (1M in all), the built-in "Stale deal" rule and a
// follow-up rule on contacts enabled, every other rule off.
constexpr const char* kTimeSetup = R"(
INSERT INTO activities (contact_id, kind, body, created_at)
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 499999)
  SELECT lo + (k.i * 7) % 100000, CASE k.i % 2 WHEN 0 THEN 'note' ELSE 'email' END, 'Older history',
         unixepoch() - 400 * 86400 - (k.i * 6007) % (365 * 86400)
  FROM k, (SELECT min(id) AS lo FROM contacts);
UPDATE rules SET enabled = 0;
UPDATE rules SET enabled = 1 WHERE trigger = 'no_activity';
INSERT INTO rules (name, enabled, trigger, trigger_config, conditions, actions, position) VALUES
 ('Overdue follow-up', 1, 'followup_overdue', '{"entity":"contact","days":0}', '[]',
  '[{"type":"log_note","text":"A follow-up is overdue"}]', 10);
)";

struct TimeSet {
  DB* db = nullptr;
  AutomationEngine engine;
};

TimeSet& Timed() {
  static TimeSet* s = [] {
    auto* t = new TimeSet;
    t->db = DatasetGet(bench::kSizeL).db.get();
    t->db->SetAutomation(&t->engine);
    std::fprintf(stderr, "adding 500k activities ...\n");
    Must(t->db->Tx([&](Q& q) { return Run(q, kTimeSetup); }), "time rules setup");
    return t;
  }();
  return *s;
}

// Sets both rules' waiting period: 3650 days leaves nothing due, 14 and 0 thousands.
void SetDays(TimeSet& t, bool due) {
  Must(t.db->Tx([&](Q& q) -> Status {
    QV_TRY(
        q.Exec("UPDATE rules SET trigger_config = json_set(trigger_config, '$.days', ?1) "
               "WHERE trigger = 'no_activity'",
               due ? 14 : 3650));
    return Run(q,
               "UPDATE rules SET trigger_config = json_set(trigger_config, '$.days', ?1) "
               "WHERE trigger = 'followup_overdue'",
               due ? 0 : 3650);
  }),
       "days");
}

void TimePass(benchmark::State& st, bool due) {
  TimeSet& t = Timed();
  SetDays(t, due);
  int64_t fired = 0;
  for (auto _ : st) {
    auto n = TxV(*t.db, [&](Q& q) { return t.engine.RulesRunTimeRules(q); });
    if (!n) {
      st.SkipWithError(n.error().Text().c_str());
      break;
    }
    fired += *n;
  }
  st.counters["fired_per_pass"] = double(fired) / double(st.iterations());
}

void BM_TimeRulesNothingDue(benchmark::State& st) { TimePass(st, false); }
BENCHMARK(BM_TimeRulesNothingDue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TimeRulesFiring(benchmark::State& st) { TimePass(st, true); }
BENCHMARK(BM_TimeRulesFiring)->Iterations(3)->Unit(benchmark::kMillisecond);

// Each rule's candidates as the bare statement: quiet deals and overdue
// contacts up to the cut-off, oldest first, at most limit, on the same connection.
constexpr const char* kBareDeals =
    "SELECT id, since FROM (SELECT d.id AS id, coalesce((SELECT max(a.created_at) FROM activities a "
    "WHERE a.deal_id = d.id AND a.kind != 'rule'), d.created_at) AS since FROM deals d WHERE d.deleted_at IS NULL) "
    "WHERE since <= ?1 ORDER BY since, id LIMIT ?2";
constexpr const char* kBareFollowups =
    "SELECT contact_id, min(due_at) AS due FROM followups WHERE contact_id IS NOT NULL AND done_at IS NULL "
    "AND deleted_at IS NULL AND due_at <= ?1 GROUP BY contact_id ORDER BY due, contact_id LIMIT ?2";

int64_t Step(sqlite3_stmt* s, int64_t cutoff, int64_t limit) {
  sqlite3_bind_int64(s, 1, cutoff);
  sqlite3_bind_int64(s, 2, limit);
  int64_t rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
    rows++;
  }
  sqlite3_reset(s);
  return rows;
}

void TimeFloor(benchmark::State& st, bool due) {
  TimeSet& t = Timed();
  const int64_t now = SystemNow();
  const int64_t dealCut = now - (due ? 14 : 3650) * 86400, fuCut = now - (due ? 0 : 3650) * 86400;
  Must(t.db->Read([&](Q& q) -> Status {
    sqlite3_stmt *deals = nullptr, *fus = nullptr;
    sqlite3_prepare_v2(q.Raw(), kBareDeals, -1, &deals, nullptr);
    sqlite3_prepare_v2(q.Raw(), kBareFollowups, -1, &fus, nullptr);
    if (!deals || !fus) return Fail(Errorf("prepare: %s", sqlite3_errmsg(q.Raw())));
    int64_t rows = 0;
    for (auto _ : st) rows = Step(deals, dealCut, 1000) + Step(fus, fuCut, 1000);
    st.counters["candidates"] = double(rows);
    sqlite3_finalize(deals);
    sqlite3_finalize(fus);
    return {};
  }),
       "time floor");
}

void BM_TimeRulesNothingDueFloor(benchmark::State& st) { TimeFloor(st, false); }
BENCHMARK(BM_TimeRulesNothingDueFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TimeRulesFiringFloor(benchmark::State& st) { TimeFloor(st, true); }
BENCHMARK(BM_TimeRulesFiringFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

// rule_preview of the "Stale deal" rule on a reader: up to 5,000 matches counted, 100 labelled.
void BM_RulePreview(benchmark::State& st) {
  TimeSet& t = Timed();
  SetDays(t, true);
  int64_t total = 0;
  for (auto _ : st) {
    Check(st, t.db->Read([&](Q& q) -> Status {
      auto rule = QV_TRY(QueryOne<int64_t>(q, "SELECT id FROM rules WHERE trigger = 'no_activity'"));
      Rule r = QV_TRY(RulesGet(q, rule));
      auto p = QV_TRY(RulesPreviewRule(q, r));
      total = p.Total;
      return {};
    }));
  }
  st.counters["total"] = double(total);
}
BENCHMARK(BM_RulePreview)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RulePreviewFloor(benchmark::State& st) {
  TimeSet& t = Timed();
  const int64_t cut = SystemNow() - 14 * 86400;
  Must(t.db->Read([&](Q& q) -> Status {
    sqlite3_stmt* deals = nullptr;
    sqlite3_prepare_v2(q.Raw(), kBareDeals, -1, &deals, nullptr);
    if (!deals) return Fail(Errorf("prepare: %s", sqlite3_errmsg(q.Raw())));
    int64_t rows = 0;
    for (auto _ : st) rows = Step(deals, cut, 5000);
    st.counters["total"] = double(rows);
    sqlite3_finalize(deals);
    return {};
  }),
       "preview floor");
}
BENCHMARK(BM_RulePreviewFloor)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
