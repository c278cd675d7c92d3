// The duplicate scan of 100k (and 10k) contacts beside raw SQLite running only the grouping
// query (the e-mail key scan, stepped to the end with nothing kept), and beside all three walks.
//
// Every contact has an e-mail, a phone and a company (ten contacts each).
// First arg 5: 5% of the contacts repeat an e-mail key, 5% a phone key and 5% a name at their
// company, so at 100k the e-mail pass alone reaches the 5,000-pair cap and the later passes
// stop after their first group. 1: 1% each, no cap, every pass reads to its end. Second arg:
// the number of contacts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "db/db.h"
#include "db/dedupe.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::Must;

// One contact in :every repeats the previous contact's e-mail key, the phone key of the
// one before, and the name of the contact :n / 10 ids back (same company); :n contacts at
// :n / 10 companies.
constexpr const char* kFill = R"(
INSERT INTO companies (id, name)
  WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < :n / 10)
  SELECT i, 'Company ' || i FROM s;
INSERT INTO contacts (id, name, email_norm, phone_norm, company_id)
  WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < :n)
  SELECT i,
         'Person ' || CASE WHEN i % :every = 5 AND i > :n / 10 THEN i - :n / 10 ELSE i END,
         'p' || CASE WHEN i % :every = 1 THEN i - 1 ELSE i END || '@example.com',
         printf('555%07d', CASE WHEN i % :every = 3 THEN i - 1 ELSE i END),
         i % (:n / 10) + 1
  FROM s;
)";

DB& Open(const benchmark::State& st, bool nameIndex = true) {
  const int64_t every = 100 / st.range(0), contacts = st.range(1);
  // Each data set in its own folder; the static map removes them at exit.
  static std::map<std::tuple<int64_t, int64_t, bool>, std::unique_ptr<bench::ScratchDB>> open;
  auto& f = open[{every, contacts, nameIndex}];
  if (!f) {
    f = std::make_unique<bench::ScratchDB>("dedupe-" + std::to_string(every) + "-" + std::to_string(contacts) +
                                           (nameIndex ? "" : "-plain"));
    Must(f->db->Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec(kFill, Named{":every", every}, Named{":n", contacts}));
      if (!nameIndex) QV_TRY(q.Exec("DROP INDEX idx_contacts_dupe_name"));
      return {};
    }),
         "fill");
  }
  return *f->db;
}

// Args: percent of contacts repeating each key, number of contacts.

void BM_DedupeScan(benchmark::State& st) {
  DB& db = Open(st);
  size_t pairs = 0;
  for (auto _ : st) {
    auto r = ReadV(db, [](Q& q) { return DedupeScan(q, "contact"); });
    if (!r) Must(Fail(r.error()), "scan");
    pairs = r->size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["pairs"] = double(pairs);
}
BENCHMARK(BM_DedupeScan)->Args({5, 100000})->Args({1, 100000})->Args({1, 10000})->Unit(benchmark::kMillisecond);

void BM_DedupeScanWithoutNameIndex(benchmark::State& st) {
  DB& db = Open(st, false);
  for (auto _ : st) {
    auto r = ReadV(db, [](Q& q) { return DedupeScan(q, "contact"); });
    if (!r) Must(Fail(r.error()), "scan");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DedupeScanWithoutNameIndex)->Args({1, 100000})->Unit(benchmark::kMillisecond);

void BM_DedupeCount(benchmark::State& st) {
  DB& db = Open(st);
  int64_t pairs = 0;
  for (auto _ : st) {
    auto r = ReadV(db, [](Q& q) { return DedupeCount(q, "contact"); });
    if (!r) Must(Fail(r.error()), "count");
    pairs = *r;
  }
  st.counters["pairs"] = double(pairs);
}
BENCHMARK(BM_DedupeCount)->Args({5, 100000})->Args({1, 100000})->Args({1, 10000})->Unit(benchmark::kMillisecond);

// Floor: the e-mail grouping query alone on raw SQLite, every row stepped, nothing kept.
void BM_RawEmailGroupingQuery(benchmark::State& st) {
  DB& db = Open(st);
  int64_t rows = 0;
  for (auto _ : st) {
    Must(db.Read([&](Q& q) -> Status {
      sqlite3_stmt* s = nullptr;
      const char* sql =
          "SELECT email_norm, id FROM contacts INDEXED BY idx_contacts_dupe_email "
          "WHERE deleted_at IS NULL AND email_norm IS NOT NULL ORDER BY email_norm, id";
      if (sqlite3_prepare_v3(q.Raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        return Fail(Err::Plain(sqlite3_errmsg(q.Raw())));
      }
      rows = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
        benchmark::DoNotOptimize(sqlite3_column_int64(s, 1));
        rows++;
      }
      sqlite3_finalize(s);
      return {};
    }),
         "raw");
  }
  st.counters["rows"] = double(rows);
}
BENCHMARK(BM_RawEmailGroupingQuery)
    ->Args({5, 100000})
    ->Args({1, 100000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond);

// Floor of every pass: the e-mail, phone and name walks on raw SQLite, each stepped to its end
// with nothing kept (what a scan that reaches no cap reads at least).
void BM_RawAllPassQueries(benchmark::State& st) {
  DB& db = Open(st);
  const char* sqls[] = {
      "SELECT email_norm, id FROM contacts INDEXED BY idx_contacts_dupe_email "
      "WHERE deleted_at IS NULL AND email_norm IS NOT NULL ORDER BY email_norm, id",
      "SELECT phone_norm, id FROM contacts INDEXED BY idx_contacts_dupe_phone "
      "WHERE deleted_at IS NULL AND phone_norm IS NOT NULL ORDER BY phone_norm, id",
      "SELECT company_id, name, id FROM contacts INDEXED BY idx_contacts_dupe_name "
      "WHERE deleted_at IS NULL AND company_id IS NOT NULL ORDER BY company_id, id",
  };
  for (auto _ : st) {
    Must(db.Read([&](Q& q) -> Status {
      for (const char* sql : sqls) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(q.Raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
          return Fail(Err::Plain(sqlite3_errmsg(q.Raw())));
        }
        const int n = sqlite3_column_count(s);  // the key text, then the id
        while (sqlite3_step(s) == SQLITE_ROW) {
          benchmark::DoNotOptimize(sqlite3_column_text(s, n - 2));
          benchmark::DoNotOptimize(sqlite3_column_int64(s, n - 1));
        }
        sqlite3_finalize(s);
      }
      return {};
    }),
         "raw");
  }
}
BENCHMARK(BM_RawAllPassQueries)->Args({5, 100000})->Args({1, 100000})->Args({1, 10000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
