// The server's line handler on any input line, against a seeded fixture database with every read
// tool served. Property: whatever comes in, a reply is one line holding a JSON-RPC 2.0 object (or,
// for a batch, an array of them), each with exactly one of "result" and "error".
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crmtools/frame.h"
#include "mcp/server.h"
#include "mcp/testing.h"

namespace {

[[noreturn]] void Broke(const char* what, std::string_view line, const std::string& reply) {
  std::fprintf(stderr, "property failed: %s\nline: %.*s\nreply: %s\n", what, int(line.size()), line.data(),
               reply.c_str());
  std::abort();
}

qv::mcp::Server* server = nullptr;
std::string fixtureDir;

// Made before the first input: migrating the fixture is slow under sanitizers, and it is no part
// of what is measured or timed.
qv::mcp::Server* MakeServer() {
  std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/qv-mcp-fuzz-XXXXXX");
  if (!mkdtemp(dir.data())) std::abort();
  fixtureDir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(fixtureDir, ec);
  });
  const std::string path = dir + "/crm.db";
  std::string all;
  for (const auto& t : qv::crmtools::Specs()) {
    if (t.Risk == qv::crmtools::Risk::Read) all += (all.empty() ? "" : ",") + t.Name;
  }
  qv::mcp::testing::FixtureOptions o;
  o.mcpTools = all;
  if (!qv::mcp::testing::MakeFixture(path, o)) std::abort();
  auto conn = qv::mcp::OpenReadOnly(path);
  if (!conn) std::abort();
  auto s = qv::mcp::New(std::move(*conn), path);
  if (!s) std::abort();
  return new qv::mcp::Server(std::move(*s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = MakeServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = qv::mcp::HandleLine(*server, line);
  if (!reply) return 0;
  if (reply->find('\n') != std::string::npos) Broke("a reply is one line", line, *reply);
  auto v = qv::json::Parse(*reply);
  if (!v) Broke("a reply is JSON", line, *reply);
  // A batch is answered with an array of the replies to its requests.
  std::vector<const qv::json::Value*> replies;
  if (v->IsArray()) {
    if (v->Items().empty()) Broke("a batch reply is not empty", line, *reply);
    for (const auto& e : v->Items()) replies.push_back(&e);
  } else {
    replies.push_back(&*v);
  }
  for (const qv::json::Value* r : replies) {
    if (!r->IsObject()) Broke("a reply is a JSON object", line, *reply);
    const qv::json::Value* version = r->Find("jsonrpc");
    if (!version || !version->IsString() || version->AsString() != "2.0")
      Broke("a reply says jsonrpc 2.0", line, *reply);
    if ((r->Find("result") != nullptr) == (r->Find("error") != nullptr)) {
      Broke("a reply has exactly one of result and error", line, *reply);
    }
  }
  return 0;
}
