// One trivial read command (contact_get) through Invoke, beside the same read done directly
// through db::ReadV (the floor), with the reader pool idle and with three readers busy: three
// threads that hold read scopes back to back, each scanning 10,000 contacts (about a
// millisecond), so the three reader connections are in use nearly all the time.
// Latencies are per call, p50 and p99 in microseconds. gap_us is an untimed pause between
// calls: with none, the measuring thread takes the connection it just gave back again and
// keeps one reader to itself; with a pause, every call has to win a reader from the busy ones.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/core.h"
#include "db/contacts.h"
#include "db/db.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

constexpr int64_t kContacts = 100'000;

constexpr const char* kFill = R"(
INSERT INTO companies (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000)
  SELECT i, 'Company ' || i FROM seq;
INSERT INTO contacts (id, name, email, phone, company_id, source)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, 'Contact ' || i, 'c' || i || '@example.com', '555 01' || i, i % 1000 + 1, 'website' FROM seq;
INSERT INTO tags (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 50)
  SELECT i, 'tag ' || i FROM seq;
INSERT INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, i % 50 + 1 FROM seq UNION ALL SELECT i, (i + 7) % 50 + 1 FROM seq;
)";

struct Fixture : bench::CommandsDB {
  Fixture() : CommandsDB("commands", kFill, db::Named{":contacts", kContacts}) {}
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Three threads holding read scopes back to back, each doing a few milliseconds of work.
class BusyReaders {
 public:
  BusyReaders(db::DB& db, int n) {
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this, &db, i] {
        std::string pattern = "%";
        pattern += char('3' + i);
        pattern += "7%";
        while (!stop_.load(std::memory_order_relaxed)) {
          Must(db.Read([&](db::Q& q) -> Status {
            QV_TRY(db::QueryOne<int64_t>(
                q, "SELECT count(*) FROM (SELECT name FROM contacts WHERE id > ?2 LIMIT 10000) WHERE name LIKE ?1",
                pattern, int64_t(i) * 30000));
            return {};
          }),
               "busy read");
          scopes_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~BusyReaders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int64_t Scopes() const { return scopes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> scopes_{0};
  std::vector<std::thread> threads_;
};

void Report(benchmark::State& state, bench::Latencies& lat, const BusyReaders& busy) {
  if (!lat.Report(state)) return;
  state.counters["max_us"] = lat.Max();
  state.counters["busy_scopes"] = double(busy.Scopes());
}

void Gap(benchmark::State& state) {
  if (state.range(1) == 0) return;
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::microseconds(state.range(1)));
  state.ResumeTiming();
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"busy", "gap_us"})->Args({0, 0})->Args({3, 0})->Args({0, 200})->Args({3, 200});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The command: argument text in, JSON text out.
void BM_InvokeContactGet(benchmark::State& state) {
  Fixture& f = F();
  BusyReaders busy(*f.db, int(state.range(0)));
  bench::Latencies lat;
  int64_t id = 1;
  std::string args;
  for (auto _ : state) {
    id = id * 7919 % kContacts + 1;
    args = "{\"id\":" + std::to_string(id) + "}";
    lat.Start();
    commands::Answer a = commands::Invoke(*f.state, "contact_get", args);
    lat.Stop();
    if (a.err) {
      state.SkipWithError(a.err->Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(a.json.data());
    Gap(state);
  }
  Report(state, lat, busy);
}
BENCHMARK(BM_InvokeContactGet)->Apply(Args);

// The floor: the same read through db::ReadV, no argument decoding, no JSON.
void BM_ReadVContactGet(benchmark::State& state) {
  Fixture& f = F();
  BusyReaders busy(*f.db, int(state.range(0)));
  bench::Latencies lat;
  int64_t id = 1;
  for (auto _ : state) {
    id = id * 7919 % kContacts + 1;
    lat.Start();
    auto c = db::ReadV(*f.db, [&](db::Q& q) { return db::ContactsGet(q, id); });
    lat.Stop();
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(c->ID);
    Gap(state);
  }
  Report(state, lat, busy);
}
BENCHMARK(BM_ReadVContactGet)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
