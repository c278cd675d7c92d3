// attachment_add_files of one large file (2 GiB by default; QV_BENCH_ATTACH_MB changes it),
// beside the floor of reading the same file and hashing it with OpenSSL SHA-256 in the same
// 1 MiB buffer. Counters: bytes per second and the peak resident memory the call added
// (peak_growth_mb, target under 20 MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/core.h"
#include "db/attachments.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;

// Writes one large pseudo-random file, then times the command that attaches it to a contact
// against a plain read-and-hash loop over the same file. Both benchmarks take the file from
// Shared(), which creates it once, before any timing. The command's benchmark also samples the
// process's memory around each call, with the sampling and clean-up kept outside the timed part.
constexpr size_t kChunk = 1 << 20;

// Unset or empty means 2048 MiB. The conditional takes atoll's 64-bit type, so 2048 << 20 =
// 2,147,483,648 fits where a 32-bit int would overflow.
int64_t FileBytes() {
  const char* mb = std::getenv("QV_BENCH_ATTACH_MB");
  return (mb && *mb ? std::atoll(mb) : 2048) << 20;
}

// Resident memory now, and the peak since the last reset, in KiB.
int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + std::string_view(key).size());
  }
  return 0;
}
// On Linux, writing 5 here sets VmHWM back to the current resident size; without it the peak would
// include earlier work, such as building the file.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture : bench::CommandsDB {
  Fixture() : CommandsDB("attachments", "INSERT INTO contacts (id, name) VALUES (1, 'Ada')") {
    file = (dir / "big.bin").string();
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(kChunk);
    // Must not be zero, or the shifts and XORs below would yield zeros for ever. The state carries
    // on from chunk to chunk, so the blocks differ.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int64_t left = FileBytes(); left > 0; left -= int64_t(kChunk)) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
      }
      out.write(buf.data(), std::streamsize(std::min<int64_t>(left, int64_t(kChunk))));
    }
    // A failed write leaves the stream in a failed state, so this one check covers the earlier
    // writes too.
    if (!out.flush()) bench::Must(Fail(Err::Plain("cannot write " + file)), "big file");
  }
  std::string file;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_AddFiles2GB(benchmark::State& state) {
  Fixture& f = Shared();
  std::string args = R"({"entity":"contact","recordId":1,"paths":[")" + f.file + R"("]})";
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Keeps the second iteration from starting with what the first left in this directory.
    std::filesystem::remove_all(f.dir / "attachments");
    int64_t before = StatusKiB("VmRSS:");
    ResetPeak();
    state.ResumeTiming();
    commands::Answer a = commands::Invoke(*f.state, "attachment_add_files", args);
    if (a.err) state.SkipWithError(a.err->Message.c_str());
    state.PauseTiming();
    // Keeps the larger growth of the iterations, in KiB: 50,000 before and a peak of 62,288 give
    // 12,288, reported as 12.
    peak = std::max(peak, StatusKiB("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * FileBytes());
  state.counters["peak_growth_mb"] = double(peak) / 1024;
}
// Wall time counts the waits for the disk, which CPU time would leave out of the byte rate.
BENCHMARK(BM_AddFiles2GB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_AddFiles2GBFloor(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * FileBytes());
}
BENCHMARK(BM_AddFiles2GBFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
