// The assistant's thread list searched over 5k threads and 200k messages beside its floor, the
// bare full-text MATCH of the same words stepped to its end; and the unsearched list.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/ai.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

// Fills one database with threads whose messages draw words from a 40-word cycle, then times the
// thread list with a search, the bare match and the list without a search. The benchmarks share
// the Fixture that F() builds on its first call, ahead of the timed loops. Each thread holds 40
// consecutive messages, so message 123457, the one with quokka, lies in thread 123456 / 40 + 1 =
// 3087. Message 1 draws words 2, 8 and 14 (renewal, summary, discount), so every 40th message from
// there on answers the first search.
constexpr const char* kFill = R"(
CREATE TEMP TABLE words (i INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words (w) SELECT value FROM json_each('["proposal","renewal","invoice","meeting","pricing","contract",
  "follow","summary","pipeline","forecast","deal","contact","quarter","discount","timeline","budget","client",
  "onboarding","support","training","renewals","Müller","schedule","call","email","draft","review","plan",
  "order","shipping","delay","update","question","answer","value","stage","lost","won","reason","notes"]');
INSERT INTO ai_threads (id, title, provider, model, mode, pinned, updated_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 5000)
  SELECT i, 'Thread about ' || (SELECT w FROM words WHERE i = seq.i % 40 + 1) || ' ' || i, 'anthropic',
         'claude-sonnet-5-5', 'assist', i % 97 = 0, unixepoch() - i * 60 FROM seq;
INSERT INTO ai_messages (id, thread_id, role, content)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 200000)
  SELECT i, (i - 1) / 40 + 1, CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
         json_object('role', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, 'text',
           'Please look at the ' || (SELECT w FROM words WHERE i = seq.i % 40 + 1) || ' and the ' ||
           (SELECT w FROM words WHERE i = (seq.i * 7) % 40 + 1) || ' for ' ||
           (SELECT w FROM words WHERE i = (seq.i * 13) % 40 + 1) || ' number ' || i ||
           CASE WHEN i = 123457 THEN ' quokka' ELSE '' END)
  FROM seq;
INSERT INTO ai_messages_fts (rowid, text) SELECT id, content ->> '$.text' FROM ai_messages;
)";

struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("ai") {
    Must(db->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec(kFill));
      // Runs once the rows are in, so the planner's statistics describe the filled tables.
      QV_TRY(q.Exec("ANALYZE"));
      return {};
    }),
         "fill");
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Two word prefixes found together in 5k messages, a word in one message, one word in 15k.
const char* const kSearches[] = {"renew summ", "quokka", "pricing"};
// Must keep the order of kSearches, since both benchmarks pick by the same index. The star makes
// each quoted word a prefix and the space means AND: the first entry needs renewal or renewals,
// and also summary.
const char* const kFts[] = {R"("renew"* "summ"*)", R"("quokka"*)", R"("pricing"*)"};

void BM_ThreadListSearch(benchmark::State& state) {
  auto& f = F();
  const std::optional<std::string> search = kSearches[state.range(0)];
  bench::Latencies lat;
  size_t rows = 0;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      auto r = QV_TRY(db::AiThreadList(q, search, 50));
      rows = r.size();
      return {};
    }),
         "list");
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::string(*search) + ": " + std::to_string(rows) + " threads");
}
BENCHMARK(BM_ThreadListSearch)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Floor: the bare MATCH of the same terms, every matching row stepped.
void BM_ThreadListSearchFloor(benchmark::State& state) {
  auto& f = F();
  const std::string fts = kFts[state.range(0)];
  // One Read spans the whole loop and the statement is prepared once, so the floor times only
  // bind, steps and reset, while the list benchmark times a full Read call per pass.
  Must(f.db->Read([&](db::Q& q) -> Status {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(q.Raw(), "SELECT rowid FROM ai_messages_fts WHERE ai_messages_fts MATCH ?1", -1, &st, nullptr);
    bench::Latencies lat;
    int64_t n = 0;
    for (auto _ : state) {
      lat.Start();
      // Starts again on each pass, so the label gives one pass's matches and not their sum.
      n = 0;
      sqlite3_bind_text(st, 1, fts.data(), int(fts.size()), SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) n++;
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
      // pass depends on this.
      sqlite3_reset(st);
      lat.Stop();
    }
    lat.Report(state);
    sqlite3_finalize(st);
    state.SetLabel(fts + ": " + std::to_string(n) + " messages");
    return {};
  }),
       "floor");
}
BENCHMARK(BM_ThreadListSearchFloor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_ThreadListPlain(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    Must(f.db->Read([&](db::Q& q) -> Status {
      benchmark::DoNotOptimize(QV_TRY(db::AiThreadList(q, std::nullopt, 50)).size());
      return {};
    }),
         "list");
  }
}
BENCHMARK(BM_ThreadListPlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
