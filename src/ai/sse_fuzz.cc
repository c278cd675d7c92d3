// The server-sent-events reader on any stream. The first two input bytes pick where the stream is
// cut; the rest is the body. Property: the events do not depend on how the body was cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ai/sse.h"

namespace {

std::vector<qv::ai::SseEvent> Read(std::string_view body, size_t step) {
  qv::ai::SseParser p;
  std::vector<qv::ai::SseEvent> out;
  for (size_t i = 0; i < body.size(); i += step) p.Push(body.substr(i, step), out);
  if (auto last = p.Finish()) out.push_back(std::move(*last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t whole = body.empty() ? 1 : body.size();
  const auto want = Read(body, whole);
  for (size_t step : {size_t(1), size_t(data[0] % 7 + 2), size_t(data[1]) + 1}) {
    if (Read(body, step) != want) {
      std::fprintf(stderr, "property failed: events differ when the body comes %zu bytes at a time\n", step);
      std::abort();
    }
  }
  return 0;
}
