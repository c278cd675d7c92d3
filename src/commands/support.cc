// Support: the diagnostics report for support requests, and the sample set a new user can
// add and take out again.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "config/paths.h"
#include "config/system.h"
#include "config/version.h"
#include "db/db.h"
#include "db/sample.h"

namespace qv::commands {

namespace {

constexpr size_t kTailLines = 200;
constexpr size_t kLongLine = 2000;

// The last lines of the current log file, never the rotated ones; "(no log yet)" without one.
std::string LogTail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no log yet)";
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = std::move(buf).str();
  while (!text.empty() && text.back() == '\n') text.pop_back();

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); i++) {
    if (i > first) out += '\n';
    if (lines[i].size() > kLongLine) {
      out += lines[i].substr(0, kLongLine);
      out += " …";
    } else {
      out += lines[i];
    }
  }
  return out;
}

std::string Diagnostics() {
  std::string out;
  out += "Quorvane " + std::string(config::AppVersion()) + "\n";
  out += std::string(platform::kSystemName) + " " + config::SystemVersion() + "\n";
  out += "Architecture " + std::string(platform::kArchitecture) + "\n";
  out += "\n";
  out += "Last 200 log lines:\n";
  out += LogTail(config::JoinClean({config::LogDir(), "quorvane.log"})) + "\n";
  return out;
}

}  // namespace

void RegisterSupport() {
  Register("diagnostics", Bind0([](Ctx&) -> Result<std::string> { return Diagnostics(); }));
  Register("sample_data_add", Bind0([](Ctx& c) { return WriteS(c.S, [](db::Q& q) { return db::AddSample(q); }); }));
  Register("sample_data_remove",
           Bind0([](Ctx& c) { return WriteS(c.S, [](db::Q& q) { return db::RemoveSample(q); }); }));
}

}  // namespace qv::commands
