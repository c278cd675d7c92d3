// The data layer's hot paths on the generated data sets of 10k and 100k contacts (see
// fixture.h), each beside its floor: raw SQLite doing the least the same work needs (the same
// statements prepared once and stepped to the end, nothing kept), so results read as ratios.
// Every benchmark takes the data set's size as its first argument; a floor is named after its
// benchmark with "Floor" appended and takes the same arguments.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap_floor.h"
#include "db/bootstrap.h"
#include "db/contacts.h"
#include "db/db.h"
#include "db/dedupe.h"
#include "db/moves.h"
#include "db/query.h"
#include "db/scoring.h"
#include "db/search.h"
#include "db/views.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::DatasetGet;
using qv::bench::Must;

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10'000)->Arg(100'000); }

DB& Data(const benchmark::State& st) { return *DatasetGet(st.range(0)).db; }

// A statement prepared on a raw connection for the floors; stepped to the end by Drain.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n%s\n", sqlite3_errmsg(db), sql);
      std::exit(1);
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& Bind(int i, double v) {
    sqlite3_bind_double(s, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC);
    return *this;
  }
  // Steps every row, touching each column in its own type; answers the row count.
  int64_t Drain() {
    int64_t rows = 0;
    int n = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      rows++;
      for (int i = 0; i < n; i++) {
        if (sqlite3_column_type(s, i) == SQLITE_TEXT)
          benchmark::DoNotOptimize(sqlite3_column_text(s, i));
        else
          benchmark::DoNotOptimize(sqlite3_column_int64(s, i));
      }
    }
    sqlite3_reset(s);
    return rows;
  }
  double Double() {
    double v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_double(s, 0) : 0;
    sqlite3_reset(s);
    return v;
  }
  int64_t Int() {
    int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    return v;
  }
};

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

void Check(benchmark::State& st, const Status& s) {
  if (!s) st.SkipWithError(s.error().Text().c_str());
}

// ---- start-up snapshot --------------------------------------------------------------------

// The snapshot written by json, as one read.
void Snapshot(benchmark::State& st, Result<std::string> (*json)(Q&)) {
  DB& db = Data(st);
  size_t bytes = 0;
  for (auto _ : st) {
    auto text = ReadV(db, json);
    if (!text) {
      st.SkipWithError(text.error().Text().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  st.counters["json_bytes"] = double(bytes);
}

// Every list the interface loads at start, written as JSON.
void BM_Bootstrap(benchmark::State& st) { Snapshot(st, BootstrapJSON); }
BENCHMARK(BM_Bootstrap)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// SQLite writing each member's JSON itself.
void BM_BootstrapFloor(benchmark::State& st) { Snapshot(st, bench::BootstrapFloorJSON); }
BENCHMARK(BM_BootstrapFloor)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// ---- saved-view counts --------------------------------------------------------------------

// The sidebar's live counts: one count per pinned view.
void BM_ViewCounts(benchmark::State& st) {
  DB& db = Data(st);
  std::vector<ViewCount> out;
  for (auto _ : st) {
    Check(st, db.Read([&](Q& q) -> Status {
      out = QV_TRY(ViewsCounts(q));
      return {};
    }));
  }
  int64_t records = 0;
  for (const ViewCount& c : out) records += c.Count.value_or(0);
  st.counters["views"] = double(out.size());
  st.counters["records"] = double(records);
}
BENCHMARK(BM_ViewCounts)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The count statements the query compiler writes for the pinned views, prepared once.
void BM_ViewCountsFloor(benchmark::State& st) {
  DB& db = Data(st);
  Must(db.Read([&](Q& q) -> Status {
    std::vector<std::unique_ptr<Stmt>> counts;
    std::vector<QueryArgs> args;
    for (const View& v : QV_TRY(ViewsList(q))) {
      if (!v.Pinned) continue;
      QueryArgs a;
      std::string where = std::string(Alias(v.Entity)) + ".deleted_at IS NULL";
      for (const std::string& w : QV_TRY(QueryWhereSql(q, v.Entity, a, ViewSpec(v)))) where += " AND " + w;
      const char* from = v.Entity == FieldsEntity::Deal      ? "FROM deals d JOIN stages s ON s.id = d.stage_id"
                         : v.Entity == FieldsEntity::Company ? "FROM companies co"
                                                             : "FROM contacts c";
      std::string sql = std::string("SELECT count(*) ") + from + " WHERE " + where;
      counts.push_back(std::make_unique<Stmt>(q.Raw(), sql.c_str()));
      args.push_back(std::move(a));
    }
    for (auto _ : st) {
      for (size_t i = 0; i < counts.size(); i++) {
        bench::BindArgs(counts[i]->s, args[i]);
        benchmark::DoNotOptimize(counts[i]->Int());
      }
    }
    st.counters["views"] = double(counts.size());
    return {};
  }),
       "view counts floor");
}
BENCHMARK(BM_ViewCountsFloor)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// ---- contact search -----------------------------------------------------------------------

// One letter (every contact matches through its e-mail domain), a first name (about one in
// 26), a full name (about one in 624).
const char* const kTexts[] = {"a", "Amara", "Amara Abernathy"};

void SearchArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10'000, 100'000})
    for (int64_t t = 0; t < 3; t++) b->Args({n, t});
}

void BM_Search(benchmark::State& st) {
  DB& db = Data(st);
  SearchQuery s{.Query = kTexts[st.range(1)], .Limit = 50};
  int64_t total = 0;
  for (auto _ : st) {
    Check(st, db.Read([&](Q& q) -> Status {
      auto r = QV_TRY(ContactsSearch(q, s));
      total = r.Total;
      benchmark::DoNotOptimize(r.IDs.data());
      return {};
    }));
  }
  st.SetLabel(kTexts[st.range(1)]);
  st.counters["matches"] = double(total);
}
BENCHMARK(BM_Search)->Apply(SearchArgs)->Unit(benchmark::kMicrosecond);

// The count and the page on the full-text index alone (ranked when few enough match).
void BM_SearchFloor(benchmark::State& st) {
  DB& db = Data(st);
  std::string fts = ContactsFtsQuery(kTexts[st.range(1)]).value();
  Must(db.Read([&](Q& q) -> Status {
    Stmt count(q.Raw(), "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH ?1");
    Stmt page(q.Raw(), "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 LIMIT 50");
    Stmt ranked(q.Raw(), "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 ORDER BY rank LIMIT 50");
    for (auto _ : st) {
      int64_t total = count.Bind(1, fts).Int();
      (total <= kContactsRankLimit ? ranked : page).Bind(1, fts).Drain();
    }
    return {};
  }),
       "search floor");
  st.SetLabel(kTexts[st.range(1)]);
}
BENCHMARK(BM_SearchFloor)->Apply(SearchArgs)->Unit(benchmark::kMicrosecond);

// ---- duplicate scan -----------------------------------------------------------------------

void BM_DedupeScan(benchmark::State& st) {
  DB& db = Data(st);
  size_t pairs = 0;
  for (auto _ : st) {
    Check(st, db.Read([&](Q& q) -> Status {
      auto r = QV_TRY(DedupeScan(q, "contact"));
      pairs = r.size();
      benchmark::DoNotOptimize(r.data());
      return {};
    }));
  }
  st.counters["pairs"] = double(pairs);
}
BENCHMARK(BM_DedupeScan)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The three keyed reads of the scan (e-mail, phone, name at company), stepped to the end.
void BM_DedupeScanFloor(benchmark::State& st) {
  DB& db = Data(st);
  Must(db.Read([&](Q& q) -> Status {
    Stmt email(q.Raw(),
               "SELECT email_norm, id FROM contacts INDEXED BY idx_contacts_dupe_email "
               "WHERE deleted_at IS NULL AND email_norm IS NOT NULL ORDER BY email_norm, id");
    Stmt phone(q.Raw(),
               "SELECT phone_norm, id FROM contacts INDEXED BY idx_contacts_dupe_phone "
               "WHERE deleted_at IS NULL AND phone_norm IS NOT NULL ORDER BY phone_norm, id");
    Stmt name(q.Raw(),
              "SELECT company_id, name, id FROM contacts INDEXED BY idx_contacts_company "
              "WHERE deleted_at IS NULL AND company_id IS NOT NULL ORDER BY company_id, id");
    for (auto _ : st) {
      Exec(q.Raw(), "BEGIN");
      benchmark::DoNotOptimize(email.Drain() + phone.Drain() + name.Drain());
      Exec(q.Raw(), "COMMIT");
    }
    return {};
  }),
       "dedupe floor");
}
BENCHMARK(BM_DedupeScanFloor)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// ---- bulk score recompute -----------------------------------------------------------------

// The bulk recompute; with changeWeight, after the e-mail weight changes first.
void Recompute(benchmark::State& st, bool changeWeight) {
  DB& db = Data(st);
  size_t changed = 0;
  for (auto _ : st) {
    Check(st, db.Tx([&](Q& q) -> Status {
      // 15 and 16 in turn, from what is stored: repetitions start where the last one ended.
      if (changeWeight) QV_TRY(q.Exec("UPDATE score_weights SET weight = 31 - weight WHERE key = 'has_email'"));
      changed = QV_TRY(ScoringRecomputeChanges(q)).size();
      return {};
    }));
  }
  st.counters["changed"] = double(changed);
}

// No built-in weight counts a tag, so the tag links need not be read.
constexpr const char* kScoreReads[] = {
    "SELECT key, weight FROM score_weights",
    "SELECT id, name FROM tags",
    "SELECT d.contact_id, sum(d.value_cents) FROM deals d JOIN stages s ON s.id = d.stage_id "
    "WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id IS NOT NULL "
    "GROUP BY d.contact_id ORDER BY d.contact_id",
    "SELECT id, email, phone, company_id, source, last_contacted_at, score FROM contacts NOT INDEXED "
    "WHERE deleted_at IS NULL",
};

std::vector<std::unique_ptr<Stmt>> ScoreReads(sqlite3* db) {
  std::vector<std::unique_ptr<Stmt>> reads;
  for (const char* sql : kScoreReads) reads.push_back(std::make_unique<Stmt>(db, sql));
  return reads;
}

// As at start-up: every live contact rescored, nothing to write.
void BM_ScoreRecompute(benchmark::State& st) { Recompute(st, false); }
BENCHMARK(BM_ScoreRecompute)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The reads the recompute needs, stepped to the end in one transaction.
void BM_ScoreRecomputeFloor(benchmark::State& st) {
  DB& db = Data(st);
  Must(db.Write([&](Conn& c) -> Status {
    auto reads = ScoreReads(c.Raw());
    for (auto _ : st) {
      Exec(c.Raw(), "BEGIN IMMEDIATE");
      for (auto& r : reads) benchmark::DoNotOptimize(r->Drain());
      Exec(c.Raw(), "COMMIT");
    }
    return {};
  }),
       "score floor");
}
BENCHMARK(BM_ScoreRecomputeFloor)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// After the e-mail weight changes: every contact with an e-mail gets a new score.
void BM_ScoreRecomputeAfterWeightChange(benchmark::State& st) { Recompute(st, true); }
BENCHMARK(BM_ScoreRecomputeAfterWeightChange)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The same reads, then one prepared UPDATE per contact whose score moves.
void BM_ScoreRecomputeAfterWeightChangeFloor(benchmark::State& st) {
  DB& db = Data(st);
  Must(db.Write([&](Conn& c) -> Status {
    auto reads = ScoreReads(c.Raw());
    auto ids = QV_TRY(
        QueryCol<int64_t>(c, "SELECT id FROM contacts WHERE deleted_at IS NULL AND email IS NOT NULL ORDER BY id"));
    Stmt write(c.Raw(), "UPDATE contacts SET score = score + ?2 WHERE id = ?1");
    int64_t delta = 1;
    for (auto _ : st) {
      Exec(c.Raw(), "BEGIN IMMEDIATE");
      for (auto& r : reads) benchmark::DoNotOptimize(r->Drain());
      for (int64_t id : ids) write.Bind(1, id).Bind(2, delta).Drain();
      Exec(c.Raw(), "COMMIT");
      delta = -delta;
    }
    return {};
  }),
       "score write floor");
}
BENCHMARK(BM_ScoreRecomputeAfterWeightChangeFloor)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// ---- deal moves ---------------------------------------------------------------------------

// An open deal with a contact, moved back and forth between the second and third open stage,
// each time dropped between the first two cards of the target column (their gap never
// shrinks, since the moved card leaves it again).
struct MovePlan {
  int64_t deal = 0, contact = 0;
  int64_t stage[2] = {0, 0};
  int64_t above[2] = {0, 0}, below[2] = {0, 0};
};

MovePlan PlanMoves(DB& db) {
  MovePlan p;
  Must(db.Read([&](Q& q) -> Status {
    auto open = QV_TRY(QueryCol<int64_t>(
        q, "SELECT id FROM stages WHERE pipeline_id = 1 AND kind = 'open' ORDER BY position LIMIT 3"));
    if (open.size() < 3) return Fail(Err::Plain("the default pipeline needs three open stages"));
    p.stage[0] = open[1];
    p.stage[1] = open[2];
    for (int i = 0; i < 2; i++) {
      auto cards = QV_TRY(QueryCol<int64_t>(
          q, "SELECT id FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL ORDER BY position, id LIMIT 2",
          p.stage[i]));
      if (cards.size() < 2) return Fail(Err::Plain("a column of the board has fewer than two cards"));
      p.above[i] = cards[0];
      p.below[i] = cards[1];
    }
    p.deal = QV_TRY(
        QueryOne<int64_t>(q,
                          "SELECT id FROM deals WHERE stage_id = ?1 AND contact_id IS NOT NULL AND deleted_at IS NULL "
                          "ORDER BY position DESC, id DESC LIMIT 1",
                          p.stage[0]));
    p.contact = QV_TRY(QueryOne<int64_t>(q, "SELECT contact_id FROM deals WHERE id = ?1", p.deal));
    return {};
  }),
       "plan moves");
  return p;
}

// Across stages, as a drag on the board: history row, timeline entry, contact rescored.
void BM_DealMove(benchmark::State& st) {
  DB& db = Data(st);
  MovePlan p = PlanMoves(db);
  int to = 1;
  for (auto _ : st) {
    Check(st, db.Tx([&](Q& q) -> Status {
      auto r = QV_TRY(DealsMoveTo(q, p.deal, p.stage[to], p.above[to], p.below[to]));
      benchmark::DoNotOptimize(r);
      return {};
    }));
    to = 1 - to;
  }
}
BENCHMARK(BM_DealMove)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

// The writes a move needs: the neighbours' positions read, the deal updated, the history row
// and the timeline entry inserted, in one transaction.
void BM_DealMoveFloor(benchmark::State& st) {
  DB& db = Data(st);
  MovePlan p = PlanMoves(db);
  Must(db.Write([&](Conn& c) -> Status {
    sqlite3* raw = c.Raw();
    Stmt pos(raw, "SELECT position FROM deals WHERE id = ?1");
    Stmt move(raw, "UPDATE deals SET stage_id = ?2, position = ?3, updated_at = unixepoch() WHERE id = ?1");
    Stmt event(raw,
               "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) "
               "VALUES (?1, ?2, ?3, unixepoch())");
    Stmt timeline(raw,
                  "INSERT INTO activities (contact_id, deal_id, kind, body) "
                  "VALUES (?1, ?2, 'stage_change', 'Moved')");
    int to = 1;
    for (auto _ : st) {
      Exec(raw, "BEGIN IMMEDIATE");
      double lo = pos.Bind(1, p.above[to]).Double();
      double hi = pos.Bind(1, p.below[to]).Double();
      move.Bind(1, p.deal).Bind(2, p.stage[to]).Bind(3, (lo + hi) * 0.5).Drain();
      event.Bind(1, p.deal).Bind(2, p.stage[1 - to]).Bind(3, p.stage[to]).Drain();
      timeline.Bind(1, p.contact).Bind(2, p.deal).Drain();
      Exec(raw, "COMMIT");
      to = 1 - to;
    }
    return {};
  }),
       "move floor");
}
BENCHMARK(BM_DealMoveFloor)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
