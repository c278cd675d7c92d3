#pragma once
// quorvane-mcp: the read-only MCP server. A desktop AI client starts it as a child process and
// speaks JSON-RPC 2.0 over standard input and output, one JSON value a line. It serves the read
// tools the user allows in the desktop program's settings, on one read-only connection, and
// never changes the database.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "crmtools/frame.h"
#include "db/db.h"
#include "json/json.h"

namespace qv::mcp {

// The database the server reads: QUORVANE_DB when set and not empty, else crm.db in the desktop
// program's data folder ($XDG_DATA_HOME/app.quorvane.desktop when XDG_DATA_HOME is absolute,
// else ~/.local/share/...). QUORVANE_DATA_DIR is not read. None without a home folder.
std::optional<std::string> DefaultDBPath();

// Opens the file read-only (query_only, busy timeout 5,000 ms, cache 4,000 KiB) and refuses a
// missing file (not_found "database not found") or one older than this program's schema
// (validation "The Quorvane database is from an older version (%d of %d). ..."). Never migrates.
Result<std::unique_ptr<db::Conn>> OpenReadOnly(const std::string& path);

struct Server {
  std::unique_ptr<db::Conn> conn;  // the one connection, kept for the process's life
  std::string store;               // the attachments folder beside the database
  bool enabled = false;
  std::vector<crmtools::ToolSpec> tools;  // the served read tools, in catalogue order
};

// Reads mcpEnabled and mcpTools once.
Result<Server> New(std::unique_ptr<db::Conn> conn, const std::string& dbPath);

// The start-up line for standard error (without its line feed).
std::string Banner(const Server& s);

// "search_records" -> "Search records".
std::string TitleOf(std::string_view name);

// One message (request, notification or anything else); none for a notification.
std::optional<json::Value> Handle(Server& s, const json::Value& message);
// One input line; the reply text without a line feed, none when nothing is to be answered.
std::optional<std::string> HandleLine(Server& s, std::string_view line);

// Answers the lines of in on out until the input ends or a reply cannot be written.
void Serve(Server& s, int in, std::FILE* out);

// The program: no arguments; the exit status.
int Main();

}  // namespace qv::mcp
