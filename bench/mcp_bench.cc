// quorvane-mcp on the 100k-contact data set, driven over its pipes as an AI client drives it:
// - a tools/call round trip (get_contact, search_records; p50/p99) beside the same Run
//   in-process on a reader connection (fresh context, Run, Norm, ToJSON);
// - start to the initialize reply beside starting `cat` and reading one line back;
// - ping lines a second, piped in batches, beside `cat` echoing the same lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "crmtools/frame.h"
#include "crmtools/privacy.h"
#include "crmtools/read.h"
#include "db/db.h"
#include "fixture.h"
#include "util.h"

extern char** environ;

namespace {

using namespace qv;
using qv::bench::Must;

constexpr int64_t kContacts = 100000;

// The data set with the server switched on; a visible contact's id.
struct Data {
  bench::Dataset* ds;
  int64_t contact = 0;
};
Data& D() {
  static Data d = [] {
    Data d{&bench::DatasetGet(kContacts)};
    Must(d.ds->db->Tx([&](db::Q& q) -> Status {
      QV_TRY(
          q.Exec("INSERT INTO settings (key, value) VALUES ('mcpEnabled', 'true') "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
      d.contact = QV_TRY(db::QueryOne<int64_t>(
          q, "SELECT id FROM contacts WHERE deleted_at IS NULL AND ai_excluded = 0 ORDER BY id LIMIT 1 OFFSET 5000"));
      return {};
    }),
         "settings");
    Must(d.ds->db->Write([](db::Conn& c) -> Status {
      QV_TRY(c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      return {};
    }),
         "checkpoint");
    return d;
  }();
  return d;
}

// A child process on two pipes.
class Child {
 public:
  Child(const char* bin, const std::string& dbPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string env = "QUORVANE_DB=" + dbPath;
    char* envp[] = {env.data(), nullptr};
    std::string b = bin;
    char* argv[] = {b.data(), nullptr};
    if (posix_spawnp(&pid_, bin, &fa, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    ::close(in_);
    ::close(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(size_t(n));
    }
  }
  // Reads until n line feeds came; answers the bytes of those lines.
  std::string Lines(int n) {
    std::string got;
    char buf[65536];
    int seen = 0;
    while (seen < n) {
      ssize_t r = ::read(out_, buf, sizeof buf);
      if (r <= 0) std::abort();
      for (ssize_t i = 0; i < r; i++) seen += buf[i] == '\n';
      got.append(buf, size_t(r));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::string CallLine(int which) {
  if (which == 0) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_contact","arguments":{"id":)" +
           std::to_string(D().contact) + "}}}\n";
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_records","arguments":{"query":"chiara"}}})"
         "\n";
}
const char* ToolName(int which) { return which == 0 ? "get_contact" : "search_records"; }
std::string ToolArgs(int which) {
  return which == 0 ? "{\"id\":" + std::to_string(D().contact) + "}" : std::string(R"({"query":"chiara"})");
}

void BM_PipeCall(benchmark::State& state) {
  const int which = int(state.range(0));
  const std::string line = CallLine(which);
  Child c(QV_MCP_BIN, D().ds->path.string());
  c.Send(line);  // first call warms the connection's statements
  std::string reply = c.Lines(1);
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    c.Send(line);
    reply = c.Lines(1);
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::string(ToolName(which)) + ", " + std::to_string(reply.size()) + " reply bytes");
}
BENCHMARK(BM_PipeCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Floor: the same tool through Run in this process, on a reader, its answer made into text.
void BM_PipeCallFloor(benchmark::State& state) {
  const int which = int(state.range(0));
  const std::string args = ToolArgs(which);
  bench::Latencies lat;
  size_t bytes = 0;
  for (auto _ : state) {
    lat.Start();
    Must(D().ds->db->Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      auto r = crmtools::Run(ctx, ToolName(which), args);
      bytes = r ? crmtools::ToJSON(crmtools::Norm(*r)).size() : r.error().Text().size();
      return {};
    }),
         "run");
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::string(ToolName(which)) + ", " + std::to_string(bytes) + " answer bytes");
}
BENCHMARK(BM_PipeCallFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

void StartAndInit(benchmark::State& state, const char* bin) {
  const std::string path = D().ds->path.string();
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    {
      Child c(bin, path);
      c.Send(kInit);
      benchmark::DoNotOptimize(c.Lines(1));
      lat.Stop();
    }  // the exit is not timed
  }
  lat.Report(state);
}
void BM_StartToInitialize(benchmark::State& state) { StartAndInit(state, QV_MCP_BIN); }
BENCHMARK(BM_StartToInitialize)->Unit(benchmark::kMillisecond);
// Floor: a bare program started on the same pipes and the line read back.
void BM_StartToInitializeFloor(benchmark::State& state) { StartAndInit(state, "cat"); }
BENCHMARK(BM_StartToInitializeFloor)->Unit(benchmark::kMillisecond);

constexpr int kBatch = 1000;

void PipeLines(benchmark::State& state, const char* bin) {
  std::string batch;
  for (int i = 0; i < kBatch; i++)
    batch += R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
             "\n";
  Child c(bin, D().ds->path.string());
  for (auto _ : state) {
    c.Send(batch);  // the pipe holds a batch of requests and of replies
    benchmark::DoNotOptimize(c.Lines(kBatch));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
void BM_PingLines(benchmark::State& state) { PipeLines(state, QV_MCP_BIN); }
BENCHMARK(BM_PingLines)->Unit(benchmark::kMillisecond);
// Floor: the same lines echoed by `cat`.
void BM_PingLinesFloor(benchmark::State& state) { PipeLines(state, "cat"); }
BENCHMARK(BM_PingLinesFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
