// The development backend's costs: one command's HTTP round trip, alone and with 200
// idle or half-sent connections open (beside a bare cpp-httplib server as the floor), events per second to two readers
// (with the share they miss when a burst outruns their queues), and the envelope of a large result (beside a plain copy
// as the floor).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "serve/envelope.h"
#include "serve/events.h"
#include "serve/server.h"
#include "serve/testing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The token every request to the development server carries.
const std::string kToken = "bench-token";

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void RoundTrips(benchmark::State& state, int port, const char* path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as browsers do
  cli.set_default_headers({{"X-Quorvane-Token", kToken}});
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = cli.Post(path, "{}", "application/json");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  Percentiles(state, us);
}

// n loopback connections that sit idle, every other one after half a request head.
std::vector<int> IdleConnections(int port, int n) {
  std::vector<int> fds;
  const std::string head = "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Quorvane-Token: " + kToken + "\r\n";
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && i % 2 == 0)
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  qv::serve::FakeInvoker inv;
  inv.Add("ping", [](std::string_view) { return std::string("null"); });
  qv::serve::EventHub hub;
  auto srv =
      std::move(*qv::serve::DevServer::Listen("127.0.0.1:0", inv, hub, {.dataDir = "/nonexistent", .token = kToken}));
  std::thread t([&] { (void)srv->Serve(); });
  std::vector<int> idle = IdleConnections(srv->Port(), int(state.range(0)));
  RoundTrips(state, srv->Port(), "/invoke/ping");
  for (int fd : idle) ::close(fd);
  srv->Stop();
  t.join();
}
BENCHMARK(BM_InvokeRoundTrip)->Arg(0)->Arg(200)->UseRealTime();

// Floor: the same request on a bare cpp-httplib server answering a fixed envelope.
void BM_InvokeRoundTripFloor(benchmark::State& state) {
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.Post("/invoke/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":null}", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);
  RoundTrips(state, port, "/invoke/ping");
  svr.stop();
  t.join();
}
BENCHMARK(BM_InvokeRoundTripFloor)->UseRealTime();

// Counts the data messages of one event stream.
class CountingReader {
 public:
  explicit CountingReader(int port) {
    t_ = std::thread([this, port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_tcp_nodelay(true);
      cli.set_read_timeout(30s);
      std::string tail;
      cli.Get("/events?token=" + kToken, [&](const char* d, size_t n) {
        std::string chunk = tail + std::string(d, n);
        for (size_t k = 0; (k = chunk.find("\n\ndata: ", k)) != std::string::npos; k += 8) count_++;
        tail = chunk.substr(chunk.size() > 7 ? chunk.size() - 7 : 0);
        return !stop_;
      });
    });
  }
  ~CountingReader() {
    stop_ = true;
    t_.join();
  }
  uint64_t Count() const { return count_; }

 private:
  std::thread t_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> stop_{false};
};

void BM_EventsTwoReaders(benchmark::State& state) {
  qv::serve::FakeInvoker inv;
  qv::serve::EventHub hub;
  auto srv = std::move(*qv::serve::DevServer::Listen("127.0.0.1:0", inv, hub,
                                                     {.dataDir = "/nonexistent", .token = kToken, .ping = 50ms}));
  std::thread t([&] { (void)srv->Serve(); });
  {
    CountingReader a(srv->Port()), b(srv->Port());
    while (hub.Readers() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // both streams past their first comment
    const int batch = int(state.range(0));
    const std::string payload = R"({"done":2000,"total":4500})";
    uint64_t sent = 0;
    std::vector<double> publishUs;
    for (auto _ : state) {
      for (int i = 0; i < batch; i++) {
        auto t0 = Clock::now();
        hub.Publish("import:progress", payload);
        publishUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      sent += uint64_t(batch);
      // Every event reaches each reader or is missed by it (its queue was full).
      auto settled = [&] { return a.Count() + b.Count() + hub.MissedEvents() >= 2 * sent; };
      auto deadline = Clock::now() + 10s;
      while (!settled() && Clock::now() < deadline) std::this_thread::yield();
      if (!settled()) {
        state.SkipWithError("events neither delivered nor missed");
        break;
      }
    }
    state.SetItemsProcessed(int64_t(sent));
    // Share of reader deliveries missed; bursts beyond a reader's queue miss some.
    if (sent) state.counters["missed_pct"] = 100.0 * double(hub.MissedEvents()) / double(2 * sent);
    std::sort(publishUs.begin(), publishUs.end());
    if (!publishUs.empty()) state.counters["publish_p99_us"] = publishUs[publishUs.size() * 99 / 100];
  }
  srv->Stop();
  t.join();
}
BENCHMARK(BM_EventsTwoReaders)->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

std::string LargeResult() {
  std::string big = "[";
  for (int i = 0; i < 100000; i++) {
    if (i) big += ",";
    big += "{\"id\":" + std::to_string(i) + ",\"name\":\"Contact number " + std::to_string(i) + "\",\"email\":\"c" +
           std::to_string(i) + "@example.com\",\"tags\":[1,2,3],\"deletedAt\":null}";
  }
  return big + "]";
}

void BM_EnvelopeLargeResult(benchmark::State& state) {
  const std::string big = LargeResult();
  for (auto _ : state) benchmark::DoNotOptimize(qv::serve::EnvelopeOk("contact_list", big));
  state.SetBytesProcessed(int64_t(state.iterations() * big.size()));
}
BENCHMARK(BM_EnvelopeLargeResult)->Unit(benchmark::kMillisecond);

// Floor: splicing the result unchecked.
void BM_EnvelopeLargeResultFloor(benchmark::State& state) {
  const std::string big = LargeResult();
  for (auto _ : state) {
    std::string out;
    out.reserve(big.size() + 8);
    out += "{\"ok\":";
    out += big;
    out += '}';
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * big.size()));
}
BENCHMARK(BM_EnvelopeLargeResultFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
