/*
 * Creates and deletes scratch databases, opens raw SQLite connections beside them, and turns
 * recorded call times into percentile counters. A raw statement is prepared once, then bound,
 * stepped and reset per run. A failed open or prepare exits the process, so callers have no error
 * to check.
 */
#include "util.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "fixture.h"

namespace qv::bench {

namespace fs = std::filesystem;

ScratchDB::ScratchDB(const std::string& name) {
  dir = fs::temp_directory_path() / ("qv-" + name + "-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  path = (dir / "crm.db").string();
  auto r = db::DB::Open(path);
  if (!r) Must(Fail(r.error()), "open");
  db = std::move(*r);
}

ScratchDB::~ScratchDB() {
  // Closed before its files are deleted; as a member it would otherwise outlive this body.
  db.reset();
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

RawDB::RawDB(const std::string& path, int flags, const char* pragmas) {
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) std::exit(1);
  sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
}

RawDB::~RawDB() { sqlite3_close_v2(db); }

sqlite3_stmt* RawDB::Prepare(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return st;
}

// Text is bound without a copy, so args must stay alive and unchanged while st is stepped.
void BindArgs(sqlite3_stmt* st, const db::QueryArgs& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const int n = int(i + 1);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            sqlite3_bind_null(st, n);
          else if constexpr (std::is_same_v<T, int64_t>)
            sqlite3_bind_int64(st, n, x);
          else if constexpr (std::is_same_v<T, double>)
            sqlite3_bind_double(st, n, x);
          else
            sqlite3_bind_text(st, n, x.data(), int(x.size()), SQLITE_STATIC);
        },
        args[i]);
  }
}

double Latencies::ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

bool Latencies::Report(benchmark::State& state) {
  if (us_.empty()) return false;
  auto pct = [](std::vector<double>& v, size_t num) {
    std::sort(v.begin(), v.end());
    // With 200 samples, p99 reads index 198, the second largest; a single sample serves as every
    // percentile.
    return v[std::min(v.size() - 1, v.size() * num / 100)];
  };
  // Sorts us_ in place, which is why Max can read its last element afterwards.
  state.counters["p50_us"] = pct(us_, 50);
  state.counters["p99_us"] = pct(us_, 99);
  if (!cpuUs_.empty()) {
    state.counters["cpu_p50_us"] = pct(cpuUs_, 50);
    state.counters["cpu_p99_us"] = pct(cpuUs_, 99);
  }
  return true;
}

}  // namespace qv::bench
