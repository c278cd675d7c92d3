#include "util.h"

#include <unistd.h>

#include <algorithm>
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
  db.reset();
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

bool Latencies::Report(benchmark::State& state) {
  if (us_.empty()) return false;
  std::sort(us_.begin(), us_.end());
  state.counters["p50_us"] = us_[us_.size() / 2];
  state.counters["p99_us"] = us_[std::min(us_.size() - 1, us_.size() * 99 / 100)];
  return true;
}

}  // namespace qv::bench
