/*
 * Runs the MCP server and returns its exit status.
 */
#include "mcp/server.h"

int main() { return qv::mcp::Main(); }
