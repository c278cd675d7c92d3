// mcp_fixture <path>: a seeded fixture database for the SDK peer test; prints its ids as JSON.
#include <cstdio>

#include "mcp/testing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: mcp_fixture <path>\n", stderr);
    return 2;
  }
  auto ids = qv::mcp::testing::MakeFixture(argv[1]);
  if (!ids) {
    std::fprintf(stderr, "mcp_fixture: %s\n", ids.error().Text().c_str());
    return 1;
  }
  std::printf("{\"ada\":%lld,\"hidden\":%lld,\"company\":%lld,\"deal\":%lld}\n", (long long)ids->ada,
              (long long)ids->hidden, (long long)ids->company, (long long)ids->deal);
  return 0;
}
