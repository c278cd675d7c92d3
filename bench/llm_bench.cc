// The server-sent-events parser on a 10 MB streamed answer fed in random chunk sizes, beside
// a bare splitter that only cuts the same bytes at line feeds; and how long a stop takes to end
// a held-open stream of the Anthropic client against a loopback server.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/anthropic.h"
#include "ai/sse.h"

namespace {

using namespace qv;

// About 10 MB of Anthropic-style events: text deltas with some multi-byte text, pings.
const std::string& Transcript() {
  static const std::string t = [] {
    std::string s;
    s.reserve(10 << 20);
    int i = 0;
    while (s.size() < (10u << 20)) {
      if (i % 50 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
      s += "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
           "{\"type\":\"text_delta\",\"text\":\"Grüße aus dem Angebot Nummer " +
           std::to_string(i) + ", bitte prüfen\"}}\r\n\r\n";
      i++;
    }
    return s;
  }();
  return t;
}

// Chunk sizes 1..8192, the same sequence for both measurements.
const std::vector<size_t>& Cuts() {
  static const std::vector<size_t> cuts = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> d(1, 8192);
    std::vector<size_t> out;
    for (size_t at = 0; at < Transcript().size();) {
      size_t n = d(rng);
      out.push_back(n);
      at += n;
    }
    return out;
  }();
  return cuts;
}

void BM_SseParser(benchmark::State& state) {
  const std::string& t = Transcript();
  const auto& cuts = Cuts();
  for (auto _ : state) {
    ai::SseParser p;
    std::vector<ai::SseEvent> evs;
    size_t events = 0, at = 0;
    for (size_t n : cuts) {
      n = std::min(n, t.size() - at);
      evs.clear();
      p.Push(std::string_view(t).substr(at, n), evs);
      events += evs.size();
      at += n;
    }
    if (p.Finish()) events++;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_SseParser)->Unit(benchmark::kMillisecond);

// Floor: the same chunks cut at line feeds into lines, nothing else.
void BM_SseParserFloor(benchmark::State& state) {
  const std::string& t = Transcript();
  const auto& cuts = Cuts();
  for (auto _ : state) {
    std::string pending;
    size_t lines = 0, bytes = 0, at = 0;
    for (size_t n : cuts) {
      n = std::min(n, t.size() - at);
      pending.append(t, at, n);
      at += n;
      size_t start = 0;
      while (const void* nl = std::memchr(pending.data() + start, '\n', pending.size() - start)) {
        size_t end = static_cast<const char*>(nl) - pending.data();
        bytes += end - start;
        lines++;
        start = end + 1;
      }
      pending.erase(0, start);
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_SseParserFloor)->Unit(benchmark::kMillisecond);

// From the stop request to Send's return, on a stream the server holds open after one event.
void BM_StopHeldOpenStream(benchmark::State& state) {
#ifndef QV_DEV_BUILD
  // Only development builds can point a client at a loopback server.
  state.SkipWithError("needs a development build (QV_DEV_BUILD)");
  return;
#else
  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };  // each held stream keeps one
  std::atomic<bool> stopping{false};
  srv.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string ev =
          "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n";
      sink.write(ev.data(), ev.size());
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ai::AnthropicProvider p;
  p.Root = "http://127.0.0.1:" + std::to_string(port);
  ai::Request req;
  req.Model = "m";
  req.Messages = {ai::Msg::User("q")};
  for (auto _ : state) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point t0;
    std::thread stopper;
    auto r = p.Send(stop.get_token(), "k", req, [&](const ai::Delta&) {
      // Give the transfer time to go idle, then stop from another thread.
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t0 = std::chrono::steady_clock::now();
        stop.request_stop();
      });
    });
    auto t1 = std::chrono::steady_clock::now();
    stopper.join();
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  stopping = true;
  srv.stop();
  th.join();
#endif
}
BENCHMARK(BM_StopHeldOpenStream)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
