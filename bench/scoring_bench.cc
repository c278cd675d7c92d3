// Lead scoring over 100k contacts, 200k tag links and 20k open deals, beside raw SQLite
// doing the same reads (one aggregate query, or the same five statements) and the same
// writes (one prepared UPDATE); and the named-column read of every contact beside a raw read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <vector>

#include "db/db.h"
#include "db/rows.h"
#include "db/scoring.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::Must;

constexpr int64_t kContacts = 100'000;
constexpr int64_t kOpenDeals = 20'000;

// Contacts with a mix of every fact (1% binned), 50 tags with two links per contact, 20k open
// deals on distinct contacts and 10k won or lost ones; ten tags carry a weight.
constexpr const char* kFill = R"(
INSERT INTO companies (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000)
  SELECT i, 'Company ' || i FROM seq;
INSERT INTO contacts (id, name, email, phone, company_id, source, last_contacted_at, deleted_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, 'Contact ' || i,
         CASE WHEN i % 10 < 7 THEN 'c' || i || '@example.com' END,
         CASE WHEN i % 2 = 0 THEN '555 01' || i END,
         CASE WHEN i % 5 < 2 THEN i % 1000 + 1 END,
         CASE i % 7 WHEN 0 THEN 'Referral' WHEN 1 THEN 'website' WHEN 2 THEN ' Event ' WHEN 3 THEN 'cold outreach'
                    WHEN 4 THEN 'Import' END,
         CASE WHEN i % 4 <> 0 THEN :now - (i * 7919) % (120 * 86400) END,
         CASE WHEN i % 100 = 0 THEN :now END
  FROM seq;
INSERT INTO tags (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 50)
  SELECT i, 'tag ' || i FROM seq;
INSERT INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, i % 50 + 1 FROM seq
  UNION ALL
  SELECT i, (i % 50 + 1 + (i / 50) % 49) % 50 + 1 FROM seq;
INSERT INTO deals (contact_id, stage_id, title, value_cents, position)
  WITH RECURSIVE seq(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM seq WHERE j < :deals)
  SELECT (j * 5) % :contacts + 1, j % 4 + 1, 'Deal ' || j, (j * 7919) % 2000000, j FROM seq;
INSERT INTO deals (contact_id, stage_id, title, value_cents, position)
  WITH RECURSIVE seq(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM seq WHERE j < 10000)
  SELECT (j * 3) % :contacts + 1, 5 + j % 2, 'Closed ' || j, 500000, j FROM seq;
INSERT INTO score_weights (key, weight)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 10)
  SELECT 'tag:' || i, 5 FROM seq;
)";

struct Fixture : bench::ScratchDB {
  std::vector<int64_t> emailIds;  // live contacts with an e-mail: what a has_email change moves

  Fixture() : ScratchDB("scoring") {
    Must(db->Tx([](Q& q) -> Status {
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}, Named{":now", SystemNow()}, Named{":deals", kOpenDeals}));
      QV_TRY(ScoringRecomputeChanges(q));
      return {};
    }),
         "fill");
    Must(db->Read([&](Q& q) -> Status {
      emailIds = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM contacts WHERE deleted_at IS NULL AND email IS NOT NULL"));
      return {};
    }),
         "ids");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Bulk recompute with nothing to write: five reads and the computation.
void BM_RecomputeNothingChanged(benchmark::State& state) {
  DB& db = *F().db;
  size_t changed = 0;
  for (auto _ : state) {
    Must(db.Tx([&](Q& q) -> Status {
      changed = QV_TRY(ScoringRecomputeChanges(q)).size();
      return {};
    }),
         "recompute");
  }
  state.counters["changed"] = double(changed);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_RecomputeNothingChanged)->Unit(benchmark::kMillisecond);

// A weight change that moves every contact with an e-mail (about 69k writes).
void BM_RecomputeAfterWeightChange(benchmark::State& state) {
  DB& db = *F().db;
  size_t changed = 0;
  for (auto _ : state) {
    Must(db.Tx([&](Q& q) -> Status {
      // 15 and 16 in turn, from what is stored: repetitions start where the last one ended.
      QV_TRY(q.Exec("UPDATE score_weights SET weight = 31 - weight WHERE key = 'has_email'"));
      changed = QV_TRY(ScoringRecomputeChanges(q)).size();
      return {};
    }),
         "recompute");
  }
  state.counters["changed"] = double(changed);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_RecomputeAfterWeightChange)->Unit(benchmark::kMillisecond);

// One contact after a write, as every contact or deal writer does.
void BM_RecomputeOneContact(benchmark::State& state) {
  DB& db = *F().db;
  int64_t id = 1;
  for (auto _ : state) {
    id = id * 7919 % kContacts + 1;
    Must(db.Tx([&](Q& q) -> Status {
      QV_TRY(ScoringRecomputeContact(q, id));
      return {};
    }),
         "recompute one");
  }
}
BENCHMARK(BM_RecomputeOneContact)->Unit(benchmark::kMicrosecond);

// Every live contact read by column name, as a contact list does.
void BM_ContactsReadByName(benchmark::State& state) {
  DB& db = *F().db;
  size_t n = 0;
  for (auto _ : state) {
    Must(db.Read([&](Q& q) -> Status {
      auto list = QV_TRY(QueryList<Contact>(q, "SELECT * FROM contacts WHERE deleted_at IS NULL", contactsFromRow));
      n = list.size();
      return {};
    }),
         "list");
  }
  state.counters["rows"] = double(n);
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_ContactsReadByName)->Unit(benchmark::kMillisecond);

// ---- raw SQLite floor ------------------------------------------------------------------

struct Raw : bench::RawDB {
  Raw()
      : RawDB(F().path, SQLITE_OPEN_READWRITE,
              "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;") {}
};

// The same facts in one aggregate query, every column read, nothing computed.
void BM_FloorAggregateRead(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare(
      "SELECT c.id, c.email, c.phone, c.company_id, c.source, c.last_contacted_at, c.score, t.ids, d.cents "
      "FROM contacts c "
      "LEFT JOIN (SELECT contact_id, group_concat(tag_id) AS ids FROM contact_tags GROUP BY contact_id) t "
      "  ON t.contact_id = c.id "
      "LEFT JOIN (SELECT d.contact_id, sum(d.value_cents) AS cents FROM deals d JOIN stages s ON s.id = d.stage_id "
      "           WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id IS NOT NULL "
      "           GROUP BY d.contact_id) d ON d.contact_id = c.id "
      "WHERE c.deleted_at IS NULL");
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0);
      for (int i = 1; i < 9; i++) benchmark::DoNotOptimize(sqlite3_column_text(st, i));
    }
    sqlite3_reset(st);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_FloorAggregateRead)->Unit(benchmark::kMillisecond);

// The five reads of the bulk recompute, raw: every row stepped and its columns read in their
// own type, nothing computed. The bound below which the bulk recompute cannot go.
void BM_FloorFiveReads(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st[] = {
      raw.Prepare("SELECT key, weight FROM score_weights"),
      raw.Prepare("SELECT id, name FROM tags"),
      raw.Prepare("SELECT contact_id, tag_id FROM contact_tags ORDER BY contact_id, tag_id"),
      raw.Prepare("SELECT d.contact_id, sum(d.value_cents) FROM deals d JOIN stages s ON s.id = d.stage_id "
                  "WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id IS NOT NULL "
                  "GROUP BY d.contact_id ORDER BY d.contact_id"),
      raw.Prepare("SELECT id, email, phone, company_id, source, last_contacted_at, score FROM contacts NOT INDEXED "
                  "WHERE deleted_at IS NULL"),
  };
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    for (sqlite3_stmt* s : st) {
      int n = sqlite3_column_count(s);
      while (sqlite3_step(s) == SQLITE_ROW) {
        sum += sqlite3_column_int64(s, 0);
        for (int i = 1; i < n; i++) {
          if (sqlite3_column_type(s, i) == SQLITE_TEXT)
            benchmark::DoNotOptimize(sqlite3_column_text(s, i));
          else
            benchmark::DoNotOptimize(sqlite3_column_int64(s, i));
        }
      }
      sqlite3_reset(s);
    }
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  for (sqlite3_stmt* s : st) sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_FloorFiveReads)->Unit(benchmark::kMillisecond);

// The same rows stepped raw, every column read in its own type.
void BM_FloorContactsRead(benchmark::State& state) {
  Raw raw;
  sqlite3_stmt* st = raw.Prepare("SELECT * FROM contacts WHERE deleted_at IS NULL");
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0);
      for (int i = 1; i < n; i++) {
        if (sqlite3_column_type(st, i) == SQLITE_TEXT)
          benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        else
          benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
      }
    }
    sqlite3_reset(st);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_finalize(st);
}
BENCHMARK(BM_FloorContactsRead)->Unit(benchmark::kMillisecond);

// The writes of the weight-change case alone: one prepared UPDATE per contact with an e-mail.
void BM_FloorWriteScores(benchmark::State& state) {
  Raw raw;
  const std::vector<int64_t>& ids = F().emailIds;
  sqlite3_stmt* st = raw.Prepare("UPDATE contacts SET score = ?2 WHERE id = ?1");
  int64_t bump = 0;
  for (auto _ : state) {
    bump ^= 1;
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int64_t id : ids) {
      sqlite3_bind_int64(st, 1, id);
      sqlite3_bind_int64(st, 2, 50 + bump);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  state.counters["changed"] = double(ids.size());
}
BENCHMARK(BM_FloorWriteScores)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
