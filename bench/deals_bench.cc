// Board moves on a 10k-deal column: a drop between two cards (within the column and into
// another stage), and a drop that forces the column to be renumbered, each beside the raw
// SQLite statements doing the same writes on the same connection as the floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/deals.h"
#include "db/moves.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using qv::db::DB;
using qv::db::Q;

constexpr int64_t kLead = 1, kContacted = 2;

// A fresh database holding n deals at positions 1..n in the Lead column, ids 1..n, and one
// more deal (id n + 1) in the Contacted column.
struct Board {
  fs::path dir;
  std::unique_ptr<DB> db;
  int64_t n = 0;
  int64_t moved = 0;

  // With contacts, every deal belongs to one of n / 2 contacts (the moved one to contact 1),
  // so each move rescores a contact and the contact page has deals to list.
  explicit Board(int64_t count, bool contacts = false) : n(count), moved(count + 1) {
    dir = fs::temp_directory_path() / ("qv-deals-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    db = std::move(DB::Open((dir / "crm.db").string()).value());
    auto st = db->Tx([&](Q& q) -> qv::Status {
      QV_TRY(
          q.Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
                 "INSERT INTO deals (id, stage_id, title, position) SELECT i, 1, 'Deal ' || i, i FROM k",
                 n));
      QV_TRY(q.Exec("INSERT INTO deals (id, stage_id, title, position) VALUES (?1, 2, 'Moved', 1)", moved));
      if (contacts) {
        QV_TRY(q.Exec(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1) "
            "INSERT INTO contacts (id, name, email) SELECT i, 'Contact ' || i, 'c' || i || '@example.com' FROM k;"
            "UPDATE deals SET contact_id = 1 + (id - 1) % ?1, value_cents = id * 100;",
            std::max<int64_t>(1, n / 2)));
      }
      return {};
    });
    if (!st) std::fprintf(stderr, "setup: %s\n", st.error().Text().c_str());
  }
  ~Board() {
    db.reset();
    fs::remove_all(dir);
  }
  // Runs sql on the writer connection outside the timed region.
  void Exec(const char* sql) {
    (void)db->Write([&](qv::db::Conn& c) -> qv::Status {
      QV_TRY(c.Exec(sql));
      return {};
    });
  }
};

void Check(benchmark::State& state, const qv::Status& st) {
  if (!st) state.SkipWithError(st.error().Text().c_str());
}

// Raw statement helpers for the floor: prepared once, stepped and reset per use.
struct Raw {
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  Raw(sqlite3* d, const char* sql) : db(d) { sqlite3_prepare_v3(d, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr); }
  ~Raw() { sqlite3_finalize(s); }
  Raw& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Raw& Bind(int i, double v) {
    sqlite3_bind_double(s, i, v);
    return *this;
  }
  double StepDouble() {
    double v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_double(s, 0) : 0;
    sqlite3_reset(s);
    return v;
  }
  void Step() {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
};

// ---- a drop between two cards -----------------------------------------------------

// Reorder within the Lead column: between cards k and k + 1, k cycling, so no gap shrinks.
void BM_MoveWithinColumn(benchmark::State& state) {
  Board b(state.range(0));
  b.Exec("UPDATE deals SET stage_id = 1, position = 0.5 WHERE id = (SELECT max(id) FROM deals)");
  int64_t k = 1;
  for (auto _ : state) {
    Check(state, b.db->Tx([&](Q& q) -> qv::Status {
      auto r = QV_TRY(qv::db::DealsMoveTo(q, b.moved, kLead, k, k + 1));
      benchmark::DoNotOptimize(r);
      return {};
    }));
    k = k % (b.n - 1) + 1;
  }
}
BENCHMARK(BM_MoveWithinColumn)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Back and forth between Contacted and Lead: adds the history row and the timeline entry.
void BM_MoveAcrossStages(benchmark::State& state) {
  Board b(state.range(0));
  int64_t k = 1;
  bool inLead = false;
  for (auto _ : state) {
    Check(state, b.db->Tx([&](Q& q) -> qv::Status {
      auto r = inLead ? QV_TRY(qv::db::DealsMoveTo(q, b.moved, kContacted, std::nullopt, std::nullopt))
                      : QV_TRY(qv::db::DealsMoveTo(q, b.moved, kLead, k, k + 1));
      benchmark::DoNotOptimize(r);
      return {};
    }));
    inLead = !inLead;
    k = k % (b.n - 1) + 1;
  }
}
BENCHMARK(BM_MoveAcrossStages)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same with a contact on every deal: the move rescores the contact, whose open-deal sum
// reads its deals through the contact index, so the cost stays flat as deals grow.
void BM_MoveAcrossStagesContact(benchmark::State& state) {
  Board b(state.range(0), true);
  int64_t k = 1;
  bool inLead = false;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Check(state, b.db->Tx([&](Q& q) -> qv::Status {
      auto r = inLead ? QV_TRY(qv::db::DealsMoveTo(q, b.moved, kContacted, std::nullopt, std::nullopt))
                      : QV_TRY(qv::db::DealsMoveTo(q, b.moved, kLead, k, k + 1));
      benchmark::DoNotOptimize(r);
      return {};
    }));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    inLead = !inLead;
    k = k % (b.n - 1) + 1;
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
  }
}
BENCHMARK(BM_MoveAcrossStagesContact)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Floor: the move's one-row write beside its timeline entry and the contact's open-deal sum.
void BM_MoveAcrossStagesContactFloor(benchmark::State& state) {
  Board b(state.range(0), true);
  (void)b.db->Write([&](qv::db::Conn& c) -> qv::Status {
    sqlite3* db = c.Raw();
    Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Raw move(db, "UPDATE deals SET stage_id = ?2, position = ?3, updated_at = ?4 WHERE id = ?1");
    Raw event(db, "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, 1, ?2, 1)");
    Raw sum(db, "SELECT sum(value_cents) FROM deals WHERE contact_id = ?1 AND deleted_at IS NULL");
    bool inLead = false;
    for (auto _ : state) {
      int64_t stage = inLead ? kContacted : kLead;
      begin.Step();
      move.Bind(1, b.moved).Bind(2, stage).Bind(3, 1.5).Bind(4, int64_t(1)).Step();
      event.Bind(1, b.moved).Bind(2, stage).Step();
      benchmark::DoNotOptimize(sum.Bind(1, int64_t(1)).StepDouble());
      commit.Step();
      inLead = !inLead;
    }
    return {};
  });
}
BENCHMARK(BM_MoveAcrossStagesContactFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The contact page's deal list, beside the same statement stepped raw.
void BM_DealsForContact(benchmark::State& state) {
  Board b(state.range(0), true);
  for (auto _ : state) {
    auto r = qv::db::ReadV(*b.db, [](Q& q) { return qv::db::DealsListForContact(q, 7); });
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DealsForContact)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_DealsForContactFloor(benchmark::State& state) {
  Board b(state.range(0), true);
  (void)b.db->Read([&](Q& q) -> qv::Status {
    Raw list(q.Raw(), std::string(qv::db::kDealsForContactSQL).c_str());
    for (auto _ : state) list.Bind(1, int64_t(7)).Step();
    return {};
  });
}
BENCHMARK(BM_DealsForContactFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// ---- the same on the "L" data set --------------------------------------------------

// An open deal of a contact on the L data set (100k deals, 18k on the board), and that
// contact: what the L benchmarks move and list.
struct LDeal {
  qv::db::DB* db = nullptr;
  int64_t deal = 0, contact = 0;
};
LDeal PickL() {
  LDeal l;
  l.db = qv::bench::DatasetGet(qv::bench::kSizeL).db.get();
  qv::bench::Must(l.db->Read([&](Q& q) -> qv::Status {
    auto rows = QV_TRY(
        q.Query("SELECT id, contact_id FROM deals WHERE stage_id = 1 AND contact_id IS NOT NULL AND deleted_at IS NULL "
                "ORDER BY id LIMIT 1"));
    if (!rows.Next()) return qv::Fail(qv::Err::Plain("no open deal with a contact"));
    l.deal = rows.row().Int(0);
    l.contact = rows.row().Int(1);
    return rows.Error();
  }),
                  "pick");
  return l;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[us.size() * 95 / 100];
}

// Lead to the bottom of Contacted and back: the move, its history row, its timeline entry
// and the contact's rescore, on realistic data.
void BM_MoveAcrossStagesL(benchmark::State& state) {
  LDeal l = PickL();
  bool inLead = true;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Check(state, l.db->Tx([&](Q& q) -> qv::Status {
      auto r = QV_TRY(qv::db::DealsMoveTo(q, l.deal, inLead ? kContacted : kLead, std::nullopt, std::nullopt));
      benchmark::DoNotOptimize(r);
      return {};
    }));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    inLead = !inLead;
  }
  Percentiles(state, us);
}
BENCHMARK(BM_MoveAcrossStagesL)->Unit(benchmark::kMicrosecond);

void BM_MoveAcrossStagesLFloor(benchmark::State& state) {
  LDeal l = PickL();
  (void)l.db->Write([&](qv::db::Conn& c) -> qv::Status {
    sqlite3* db = c.Raw();
    Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Raw move(db, "UPDATE deals SET stage_id = ?2, position = ?3, updated_at = ?4 WHERE id = ?1");
    Raw event(db, "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, 1, ?2, 1)");
    Raw sum(db, "SELECT sum(value_cents) FROM deals WHERE contact_id = ?1 AND deleted_at IS NULL");
    bool inLead = true;
    std::vector<double> us;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      int64_t stage = inLead ? kContacted : kLead;
      begin.Step();
      move.Bind(1, l.deal).Bind(2, stage).Bind(3, 1e9).Bind(4, int64_t(1)).Step();
      event.Bind(1, l.deal).Bind(2, stage).Step();
      benchmark::DoNotOptimize(sum.Bind(1, l.contact).StepDouble());
      commit.Step();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      inLead = !inLead;
    }
    Percentiles(state, us);
    return {};
  });
}
BENCHMARK(BM_MoveAcrossStagesLFloor)->Unit(benchmark::kMicrosecond);

// The contact page's deal list on the L data set.
void BM_DealsForContactL(benchmark::State& state) {
  LDeal l = PickL();
  for (auto _ : state) {
    auto r = qv::db::ReadV(*l.db, [&](Q& q) { return qv::db::DealsListForContact(q, l.contact); });
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DealsForContactL)->Unit(benchmark::kMicrosecond);

void BM_DealsForContactLFloor(benchmark::State& state) {
  LDeal l = PickL();
  (void)l.db->Read([&](Q& q) -> qv::Status {
    Raw list(q.Raw(), std::string(qv::db::kDealsForContactSQL).c_str());
    for (auto _ : state) list.Bind(1, l.contact).Step();
    return {};
  });
}
BENCHMARK(BM_DealsForContactLFloor)->Unit(benchmark::kMicrosecond);

// Floor: read the two neighbours' positions and write the move, in one transaction.
void BM_FloorMove(benchmark::State& state) {
  Board b(state.range(0));
  (void)b.db->Write([&](qv::db::Conn& c) -> qv::Status {
    sqlite3* db = c.Raw();
    Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Raw pos(db, "SELECT position FROM deals WHERE id = ?1");
    Raw move(db, "UPDATE deals SET stage_id = ?2, position = ?3, updated_at = ?4 WHERE id = ?1");
    int64_t k = 1;
    for (auto _ : state) {
      begin.Step();
      double lo = pos.Bind(1, k).StepDouble();
      double hi = pos.Bind(1, k + 1).StepDouble();
      move.Bind(1, b.moved).Bind(2, kLead).Bind(3, (lo + hi) * 0.5).Bind(4, int64_t(1)).Step();
      commit.Step();
      k = k % (b.n - 1) + 1;
    }
    return {};
  });
}
BENCHMARK(BM_FloorMove)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- a drop that renumbers the column ----------------------------------------------

// Cards 1 and 2 are pushed within 1e-7 of each other (untimed), then the moved card is
// dropped between them: the 10k other cards are renumbered.
void BM_MoveRenumber(benchmark::State& state) {
  Board b(state.range(0));
  b.Exec("UPDATE deals SET stage_id = 1, position = 0.5 WHERE id = (SELECT max(id) FROM deals)");
  for (auto _ : state) {
    state.PauseTiming();
    b.Exec("UPDATE deals SET position = 1.0000001 WHERE id = 2");
    b.Exec("UPDATE deals SET position = 1 WHERE id = 1");
    state.ResumeTiming();
    Check(state, b.db->Tx([&](Q& q) -> qv::Status {
      auto r = QV_TRY(qv::db::DealsMoveTo(q, b.moved, kLead, int64_t{1}, int64_t{2}));
      if (!r.Rebalanced || r.Rebalanced->size() != size_t(b.n) + 1) return qv::Fail(qv::Err::Plain("no renumbering"));
      benchmark::DoNotOptimize(r);
      return {};
    }));
  }
}
BENCHMARK(BM_MoveRenumber)->Arg(10000)->Unit(benchmark::kMillisecond);

// Floor, one statement: renumber by row_number() and write the move.
void BM_FloorRenumberOneStatement(benchmark::State& state) {
  Board b(state.range(0));
  (void)b.db->Write([&](qv::db::Conn& c) -> qv::Status {
    sqlite3* db = c.Raw();
    Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Raw renumber(db,
                 "UPDATE deals SET position = r.n FROM (SELECT id, row_number() OVER (ORDER BY position, id) AS n "
                 "FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL AND id != ?2) AS r WHERE deals.id = r.id");
    Raw move(db, "UPDATE deals SET stage_id = ?2, position = ?3 WHERE id = ?1");
    for (auto _ : state) {
      begin.Step();
      renumber.Bind(1, kLead).Bind(2, b.moved).Step();
      move.Bind(1, b.moved).Bind(2, kLead).Bind(3, 1.5).Step();
      commit.Step();
    }
    return {};
  });
}
BENCHMARK(BM_FloorRenumberOneStatement)->Arg(10000)->Unit(benchmark::kMillisecond);

// Floor, row by row: read the column's ids in order, one reused UPDATE per card.
void BM_FloorRenumberPerRow(benchmark::State& state) {
  Board b(state.range(0));
  (void)b.db->Write([&](qv::db::Conn& c) -> qv::Status {
    sqlite3* db = c.Raw();
    Raw begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Raw ids(db, "SELECT id FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL AND id != ?2 ORDER BY position, id");
    Raw set(db, "UPDATE deals SET position = ?2 WHERE id = ?1");
    std::vector<int64_t> list;
    for (auto _ : state) {
      begin.Step();
      list.clear();
      ids.Bind(1, kLead).Bind(2, b.moved);
      while (sqlite3_step(ids.s) == SQLITE_ROW) list.push_back(sqlite3_column_int64(ids.s, 0));
      sqlite3_reset(ids.s);
      double p = 1;
      for (int64_t id : list) set.Bind(1, id).Bind(2, p++).Step();
      commit.Step();
    }
    return {};
  });
}
BENCHMARK(BM_FloorRenumberPerRow)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
