#pragma once
// Fixture databases for the MCP server's tests and its SDK peer test: made by the project's
// migrations, seeded with a few records and the server's settings.
#include <cstdint>
#include <optional>
#include <string>

#include "apperr/err.h"

namespace qv::mcp::testing {

struct FixtureOptions {
  std::optional<size_t> version;  // apply only the first n migrations
  std::optional<std::string> mcpEnabled = "true";
  std::optional<std::string> mcpTools;  // the built-in default when absent
  bool seed = true;
};

struct FixtureIds {
  int64_t ada = 0;     // contact "Ada Lovelace" with a company and a deal
  int64_t hidden = 0;  // contact "Hidden Hopper", marked "Never share with AI"
  int64_t company = 0;
  int64_t deal = 0;
};

// Creates the database file at path (its folder must exist) and closes it again.
Result<FixtureIds> MakeFixture(const std::string& path, const FixtureOptions& o = {});

}  // namespace qv::mcp::testing
