#pragma once
// The native commands' reach into the desktop window: file panels, opening and revealing
// files, the notification service and the main window. The desktop installs its Native at
// start; without one (the development backend) the commands answer without doing anything.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "json/json.h"

namespace qv::commands {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
void JsonFields(json::Binder& b, DialogFilter& f);

// "*.csv;*.txt" from ["csv", ".txt"]: one leading dot dropped from each extension.
std::string FilterPattern(const std::vector<std::string>& extensions);

struct OpenPanel {
  bool multiple = false;
  bool directory = false;  // folders only, else files only
  std::vector<DialogFilter> filters;
};
struct SavePanel {
  std::string folder;  // "" for the panel's default folder
  std::string name;    // the proposed file name, or ""
  std::vector<DialogFilter> filters;
};
// Where a save panel starts for defaultPath: the folder part (none for a bare name) and the name.
SavePanel SavePanelFor(std::string_view defaultPath);

class Native {
 public:
  virtual ~Native() = default;
  // The chosen paths; none when cancelled, failed or empty.
  virtual std::optional<std::vector<std::string>> DialogOpen(const OpenPanel& p) = 0;
  virtual std::optional<std::string> DialogSave(const SavePanel& p) = 0;
  virtual Status OpenPath(std::string_view path) = 0;
  virtual Status RevealPath(std::string_view path) = 0;
  virtual Result<bool> NotificationsAvailable() = 0;
  virtual void WindowAction(std::string_view action) = 0;
};

// The desktop's Native for the life of the process (null: none, as in the development backend).
void SetAppNative(std::shared_ptr<Native> n);
std::shared_ptr<Native> AppNative();

// The MCP connection info.
struct McpTool {
  std::string name;
  std::string description;
};
struct McpInfo {
  std::string path;
  bool ready = false;
  std::string claudeDesktop;
  std::string claudeCode;
  std::vector<McpTool> tools;
};
void JsonWrite(json::Writer& w, const McpTool& t);
void JsonWrite(json::Writer& w, const McpInfo& i);

// quorvane-mcp beside the program's own executable (the path resolved at start).
Result<std::string> McpServerPath();
McpInfo McpInfoFor(const std::string& path);
// Quoting for a POSIX shell: unchanged when only letters, digits and "/._-", else single quotes.
std::string ShellQuote(std::string_view text);
// Two-space indents, keys in order, "<", ">" and "&" as they are, no final line feed.
std::string PrettyJSON(const json::Value& v);

}  // namespace qv::commands
