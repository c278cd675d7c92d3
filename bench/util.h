#pragma once
// Pieces the benchmark programs share: a scratch database per program, a raw SQLite
// connection for the floors, and per-call latency percentiles.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/core.h"
#include "db/db.h"
#include "db/query.h"
#include "fixture.h"

namespace qv::bench {

// A fresh database in its own temp folder (qv-<name>-bench-<pid>), removed again with it.
// Opening failures end the process, as for Must.
struct ScratchDB {
  explicit ScratchDB(const std::string& name);
  ~ScratchDB();
  ScratchDB(const ScratchDB&) = delete;
  ScratchDB& operator=(const ScratchDB&) = delete;

  std::filesystem::path dir;
  std::string path;  // the database file
  std::unique_ptr<db::DB> db;
};

// A scratch database filled by one statement, with the command layer's State over it.
struct CommandsDB : ScratchDB {
  template <class... A>
  CommandsDB(const std::string& name, std::string_view fill, const A&... args) : ScratchDB(name) {
    Must(db->Tx([&](db::Q& q) -> Status {
      QV_TRY(q.Exec(fill, args...));
      return {};
    }),
         "fill");
    state = commands::NewState(*db);
    commands::RegisterAll();
  }
  ~CommandsDB() { state.reset(); }  // before the database it uses
  std::unique_ptr<commands::State> state;
};

// A raw connection to a database file for the floors; failures end the process.
struct RawDB {
  sqlite3* db = nullptr;
  RawDB(const std::string& path, int flags, const char* pragmas);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;
  // Prepared once for the whole run; the caller finalizes it.
  sqlite3_stmt* Prepare(const std::string& sql);
};

// Binds compiled query arguments to ?1, ?2, ... in order.
void BindArgs(sqlite3_stmt* st, const db::QueryArgs& args);

// Per-call latencies of a benchmark loop, in microseconds.
class Latencies {
 public:
  // With cpu, each call's CPU time on the calling thread is kept too (cpu_p50_us, cpu_p99_us):
  // on a shared machine a wall-clock tail with no CPU tail is the scheduler's, not the work's.
  explicit Latencies(bool cpu = false) : cpu_(cpu) {
    us_.reserve(1 << 16);
    if (cpu_) cpuUs_.reserve(1 << 16);
  }
  void Start() {
    if (cpu_) cpu0_ = ThreadCpuUs();
    t0_ = Clock::now();
  }
  void Stop() {
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0_).count());
    if (cpu_) cpuUs_.push_back(ThreadCpuUs() - cpu0_);
  }
  // Sets the p50_us and p99_us counters (and the CPU ones); false when nothing was measured.
  bool Report(benchmark::State& state);
  // The slowest call; only after Report.
  double Max() const { return us_.back(); }

 private:
  using Clock = std::chrono::steady_clock;
  static double ThreadCpuUs();
  bool cpu_;
  Clock::time_point t0_;
  double cpu0_ = 0;
  std::vector<double> us_, cpuUs_;
};

}  // namespace qv::bench
