// The development backend's command round trip: one trivial read command (contact_get)
// posted over HTTP to the loopback server in front of the real command layer and a real
// database, beside the same command through commands::Invoke directly (the floor).
// Latencies are per call, p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/background.h"
#include "commands/core.h"
#include "commands/invoker.h"
#include "db/db.h"
#include "db/engine.h"
#include "shell/background.h"
#include "serve/envelope.h"
#include "serve/events.h"
#include "serve/server.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

constexpr const char* kArgs = R"({"id":500})";

struct Fixture : bench::CommandsDB {
  Fixture()
      : CommandsDB("backend", R"(
INSERT INTO contacts (id, name, email)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000)
  SELECT i, 'Contact ' || i, 'c' || i || '@example.com' FROM seq;)") {}
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_CommandOverHTTP(benchmark::State& state) {
  Fixture& f = F();
  commands::CommandInvoker inv(*f.state);
  serve::EventHub hub;
  auto srv = serve::DevServer::Listen("127.0.0.1:0", inv, hub, {.dataDir = f.dir.string(), .token = "bench-token"});
  if (!srv) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  std::thread t([&] { (void)(*srv)->Serve(); });
  {
    httplib::Client cli("127.0.0.1", (*srv)->Port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as browsers do
    cli.set_default_headers({{"X-Quorvane-Token", "bench-token"}});
    bench::Latencies lat;
    for (auto _ : state) {
      lat.Start();
      auto r = cli.Post("/invoke/contact_get", kArgs, "application/json");
      lat.Stop();
      if (!r || r->status != 200 || !r->body.starts_with(R"({"ok":{)")) {
        state.SkipWithError("request failed");
        break;
      }
      benchmark::DoNotOptimize(r->body.data());
    }
    lat.Report(state);
  }
  (*srv)->Stop();
  t.join();
}
BENCHMARK(BM_CommandOverHTTP)->UseRealTime();

// Floor: the same command through the command layer without a transport.
void BM_CommandInvokeFloor(benchmark::State& state) {
  Fixture& f = F();
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    commands::Answer a = commands::Invoke(*f.state, "contact_get", kArgs);
    lat.Stop();
    if (a.err) {
      state.SkipWithError(a.err->Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(a.json.data());
  }
  lat.Report(state);
}
BENCHMARK(BM_CommandInvokeFloor)->UseRealTime();

// ---- the program's start at the "L" data set ----------------------------------------------
// A handle just opened on the file, the State with its hooks and start-up jobs started as the
// program starts them, the server in front. Over HTTP: the first get_bootstrap_data (ms from
// the start), a warm one, the first deal_move right after the first snapshot, then deal_move
// p50/p95 once the start-up jobs are done; the floor is the same move through
// commands::Invoke. One start per iteration.
void BM_StartThenMove_L(benchmark::State& state) {
  const std::string path = bench::DatasetGet(bench::kSizeL).path.string();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  F();  // registers the commands, once per process
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    db::AutomationEngine automation;  // outlives the handle
    auto opened = db::DB::Open(path);
    if (!opened) {
      state.SkipWithError(opened.error().Text().c_str());
      return;
    }
    std::unique_ptr<db::DB> database = std::move(*opened);
    database->SetAutomation(&automation);
    // Every start finds its daily backup due.
    if (auto r = database->Tx([](db::Q& q) -> Status {
          QV_TRY(q.Exec("DELETE FROM settings WHERE key = 'lastBackupAt'"));
          return {};
        });
        !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto deal = db::ReadV(*database, [](db::Q& q) {
      return db::QueryOne<int64_t>(q,
                                   "SELECT id FROM deals WHERE deleted_at IS NULL AND closed_at IS NULL "
                                   "AND stage_id IN (2, 3) ORDER BY id LIMIT 1");
    });
    if (!deal) {
      state.SkipWithError(deal.error().Text().c_str());
      return;
    }
    auto st = commands::NewState(*database);
    std::stop_source stop;
    shell::BackgroundOptions opts;
    if (state.range(0) == 0) {
      // The start-up jobs at once, beside the first snapshot (the order before they waited).
      opts.startupWait = shell::Millis(0);
      opts.startupSettle = shell::Millis(0);
    }
    shell::StartBackground(stop.get_token(), *st, nullptr, opts);
    commands::CommandInvoker inv(*st);
    serve::EventHub hub;
    auto srv = serve::DevServer::Listen("127.0.0.1:0", inv, hub, {.dataDir = dir, .token = "bench-token"});
    if (!srv) {
      state.SkipWithError(srv.error().Text().c_str());
      return;
    }
    std::thread t([&] { (void)(*srv)->Serve(); });
    {
      httplib::Client cli("127.0.0.1", (*srv)->Port());
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      cli.set_read_timeout(120, 0);
      cli.set_default_headers({{"X-Quorvane-Token", "bench-token"}});
      int move = 0;
      auto post = [&](const char* route, const std::string& body) {
        auto r = cli.Post(route, body, "application/json");
        if (!r || r->status != 200 || !r->body.starts_with(R"({"ok":)")) state.SkipWithError(route);
        return r ? r->body.size() : 0;
      };
      auto moveOnce = [&] {
        post("/invoke/deal_move", fmt::format(R"({{"id":{},"stageId":{}}})", *deal, 2 + (move++ % 2)));
      };
      auto a = std::chrono::steady_clock::now();
      post("/invoke/get_bootstrap_data", "{}");
      auto b = std::chrono::steady_clock::now();
      moveOnce();
      auto c = std::chrono::steady_clock::now();
      post("/invoke/get_bootstrap_data", "{}");
      auto d = std::chrono::steady_clock::now();
      state.counters["first_snapshot_from_start_ms"] = ms(t0, b);
      state.counters["first_snapshot_ms"] = ms(a, b);
      state.counters["warm_snapshot_ms"] = ms(c, d);
      state.counters["first_move_ms"] = ms(b, c);
      // Moves while the start-up jobs run, then after them.
      auto timed = [&](int n, int pauseMs) {
        std::vector<double> out;
        for (int i = 0; i < n; i++) {
          auto s0 = std::chrono::steady_clock::now();
          moveOnce();
          out.push_back(ms(s0, std::chrono::steady_clock::now()));
          if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      auto pct = [](const std::vector<double>& v, double p) { return v[std::min(v.size() - 1, size_t(v.size() * p))]; };
      while (std::chrono::steady_clock::now() < b + opts.startupSettle + std::chrono::milliseconds(200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto during = timed(200, 10);
      commands::WaitTasks(*st);
      auto after = timed(400, 0);
      state.counters["during_jobs_p50_ms"] = pct(during, 0.5);
      state.counters["during_jobs_p95_ms"] = pct(during, 0.95);
      state.counters["during_jobs_max_ms"] = during.back();
      state.counters["after_p50_ms"] = pct(after, 0.5);
      state.counters["after_p95_ms"] = pct(after, 0.95);
    }
    (*srv)->Stop();
    t.join();
    stop.request_stop();
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir) / "backups", ec);
  }
}
// 0: the start-up jobs at once; 1: as the program runs them, after the first snapshot.
BENCHMARK(BM_StartThenMove_L)->Arg(0)->Arg(1)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Floor of a warm move: the same move through the command layer without a transport, with each
// move's CPU time beside its wall time.
void BM_DealMoveInvokeFloor_L(benchmark::State& state) {
  auto& ds = bench::DatasetGet(bench::kSizeL);
  F();  // registers the commands, once per process
  auto st = commands::NewState(*ds.db);
  // As the program runs it: what writes leave behind (text index merges, the log's checkpoint)
  // is done after a burst, not inside a move.
  st->OnWrite = commands::StartWriteUpkeep(*st);
  auto deal = db::ReadV(*ds.db, [](db::Q& q) {
    return db::QueryOne<int64_t>(q,
                                 "SELECT id FROM deals WHERE deleted_at IS NULL AND closed_at IS NULL "
                                 "AND stage_id IN (2, 3) ORDER BY id LIMIT 1");
  });
  if (!deal) {
    state.SkipWithError(deal.error().Text().c_str());
    return;
  }
  bench::Latencies lat(/*cpu=*/true);
  int move = 0;
  for (auto _ : state) {
    lat.Start();
    commands::Answer a =
        commands::Invoke(*st, "deal_move", fmt::format(R"({{"id":{},"stageId":{}}})", *deal, 2 + (move++ % 2)));
    lat.Stop();
    if (a.err) {
      state.SkipWithError(a.err->Message.c_str());
      break;
    }
  }
  lat.Report(state);
}
BENCHMARK(BM_DealMoveInvokeFloor_L)->UseRealTime()->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
