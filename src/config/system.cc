/*
 * Finds the system's display name for support reports: it reads an os-release file up to the first
 * PRETTY_NAME line and strips that value's quotes and escapes. A file that cannot be opened yields
 * no lines and ends in the same "unknown" as a missing entry.
 */
#include "config/system.h"

#include <fstream>

namespace qv::config {

namespace {

// An os-release value: shell-style, either bare or in single or double quotes.
std::string Unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    // Between single quotes a backslash is an ordinary character, as in a shell.
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      // Drops the backslash and keeps what follows it, so \" becomes a plain quote; a backslash at
      // the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string SystemVersion(std::string_view osRelease) {
  std::ifstream in{std::string(osRelease)};
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kKey)) continue;
    std::string v = Unquote(std::string_view(line).substr(kKey.size()));
    return v.empty() ? "unknown" : v;
  }
  return "unknown";
}

}  // namespace qv::config
