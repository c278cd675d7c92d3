// The development backend's command round trip: one trivial read command (contact_get)
// posted over HTTP to the loopback server in front of the real command layer and a real
// database, beside the same command through commands::Invoke directly (the floor).
// Latencies are per call, p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "app/invoker.h"
#include "commands/core.h"
#include "db/db.h"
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
  app::CommandInvoker inv(*f.state);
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

}  // namespace

BENCHMARK_MAIN();
