// Reading a command's argument text: peak memory and time of parsing 1, 10 and 100 MB
// of arguments, as a parsed tree and straight into an argument record, beside the text
// itself (a plain copy of it is the floor). Memory is counted by this program's own
// allocator hooks: peak_x is the peak of the live heap during the read, as a multiple
// of the text's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "json/bind.h"
#include "json/json.h"

namespace {

std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void Count(int64_t n) {
  int64_t now = gLive.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(int64_t(malloc_usable_size(p)));
  return p;
}

void Free(void* p) {
  if (!p) return;
  Count(-int64_t(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Alloc(n); }
void* operator new[](size_t n) { return Alloc(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

struct Row {
  std::string name, email, phone, company;
  std::vector<int64_t> tags;
  double value = 0;
};
void JsonFields(qv::json::Binder& b, Row& r) {
  b.Field("name", r.name);
  b.Field("email", r.email);
  b.Field("phone", r.phone);
  b.Field("company", r.company);
  b.Field("tags", r.tags);
  b.Field("value", r.value);
}
struct Batch {
  std::vector<Row> rows;
};
void JsonFields(qv::json::Binder& b, Batch& a) { b.Field("rows", a.rows); }

// About mb megabytes of rows as an import would send them.
std::string Arguments(int mb) {
  std::string out = "{\"rows\":[";
  for (int i = 0; out.size() < size_t(mb) << 20; i++) {
    if (i) out += ',';
    std::string n = std::to_string(i);
    out += "{\"name\":\"Contact " + n + "\",\"email\":\"c" + n + "@example.com\",\"phone\":\"+1 555 " + n +
           "\",\"company\":\"Company " + std::to_string(i % 997) + "\",\"tags\":[1,2],\"value\":" + n + ".5}";
  }
  return out + "]}";
}

template <class Fn>
void Measure(benchmark::State& state, Fn fn) {
  const std::string text = Arguments(int(state.range(0)));
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t base = gLive.load();
    gPeak.store(base);
    fn(text);
    peak = std::max(peak, gPeak.load() - base);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["text_MB"] = double(text.size()) / (1 << 20);
  state.counters["peak_MB"] = double(peak) / (1 << 20);
  state.counters["peak_x"] = double(peak) / double(text.size());
}

void BM_ArgsParseTree(benchmark::State& state) {
  Measure(state, [](const std::string& text) {
    auto v = qv::json::Parse(text);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v->size());
  });
}
BENCHMARK(BM_ArgsParseTree)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ArgsDecodeRecord(benchmark::State& state) {
  Measure(state, [](const std::string& text) {
    Batch b;
    if (!qv::json::Decode(text, b)) std::abort();
    benchmark::DoNotOptimize(b.rows.size());
  });
}
BENCHMARK(BM_ArgsDecodeRecord)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// Floor: one copy of the text.
void BM_ArgsDecodeRecordFloor(benchmark::State& state) {
  Measure(state, [](const std::string& text) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  });
}
BENCHMARK(BM_ArgsDecodeRecordFloor)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
