// The native commands and the MCP connection info.
#include "commands/native.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "apperr/error.h"
#include "commands/core.h"
#include "commands/families.h"
#include "config/paths.h"
#include "config/version.h"
#include "crmtools/frame.h"
#include "db/db.h"

namespace qv::commands {

// Shared by the open and save arguments, which both carry a list of filters.
void JsonFields(json::Binder& b, DialogFilter& f) {
  b.Name("commands.dialogFilter").Field("name", f.name).Field("extensions", f.extensions);
}

// The separator goes in before each extension except the first, so there is no trailing ";" and an
// empty list gives "". With "..csv" one dot stays, giving "*..csv".
std::string FilterPattern(const std::vector<std::string>& extensions) {
  std::string out;
  for (const auto& e : extensions) {
    if (!out.empty()) out += ';';
    out += "*.";
    out += std::string_view(e).starts_with('.') ? std::string_view(e).substr(1) : std::string_view(e);
  }
  return out;
}

// Splits at the last slash without looking at the disk: "/tmp/out/export.csv" gives folder
// "/tmp/out" and name "export.csv", and "/tmp/out/" gives the same folder with an empty name.
SavePanel SavePanelFor(std::string_view defaultPath) {
  SavePanel p;
  if (defaultPath.empty()) return p;
  size_t slash = defaultPath.rfind('/');
  // A bare name leaves the folder empty, which means the panel's default folder.
  if (slash == std::string_view::npos) {
    p.name = std::string(defaultPath);
    return p;
  }
  // For "/report.csv" the part before the slash is empty and would be taken as the default folder,
  // so the root is spelled out.
  p.folder = slash == 0 ? "/" : std::string(defaultPath.substr(0, slash));
  p.name = std::string(defaultPath.substr(slash + 1));
  return p;
}

namespace {

// Guards gNative, which may be replaced while commands on other threads fetch it.
std::mutex gNativeMu;
std::shared_ptr<Native> gNative;

// The defaults apply when a key is left out: one file, no folders, no filters.
struct OpenArg {
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
};
void JsonFields(json::Binder& b, OpenArg& a) {
  b.Name("commands.dialogOpenArg")
      .Field("multiple", a.multiple)
      .Field("directory", a.directory)
      .Field("filters", a.filters);
}
struct SaveArg {
  std::string defaultPath;
  std::vector<DialogFilter> filters;
};
void JsonFields(json::Binder& b, SaveArg& a) {
  b.Name("commands.dialogSaveArg").Field("defaultPath", a.defaultPath).Field("filters", a.filters);
}
struct UrlArg {
  std::string url;
};
void JsonFields(json::Binder& b, UrlArg& a) { b.Name("commands.urlArg").Field("url", a.url); }
struct PathArg {
  std::string path;
};
void JsonFields(json::Binder& b, PathArg& a) { b.Name("commands.pathArg").Field("path", a.path); }
struct ActionArg {
  std::string action;
};
void JsonFields(json::Binder& b, ActionArg& a) { b.Name("commands.windowActionArg").Field("action", a.action); }

// A null answer: JSON null through the Result encoder.
using MaybePaths = std::optional<std::vector<std::string>>;

// Backs both notification commands. Having no desktop is an ordinary false; a failed query is an
// internal error, so callers can tell the two apart.
Result<bool> Notifications() {
  std::shared_ptr<Native> n = AppNative();
  if (!n) return false;
  auto ok = n->NotificationsAvailable();
  if (!ok) return Fail(apperr::Internal("%s", ok.error().Text()));
  return *ok;
}

}  // namespace

// If this drops the last reference, the old Native is destroyed while the lock is held, so its
// destructor must not call AppNative or SetAppNative.
void SetAppNative(std::shared_ptr<Native> n) {
  std::lock_guard g(gNativeMu);
  gNative = std::move(n);
}
// Hands out a shared copy, so a command keeps its Native alive through a long panel even if
// another thread clears it. The lock is not held during the call itself.
std::shared_ptr<Native> AppNative() {
  std::lock_guard g(gNativeMu);
  return gNative;
}

// ---- MCP connection info ----------------------------------------------------------------------

void JsonWrite(json::Writer& w, const McpTool& t) {
  w.BeginObject().Member("name", t.name).Member("description", t.description).EndObject();
}
void JsonWrite(json::Writer& w, const McpInfo& i) {
  w.BeginObject()
      .Member("path", i.path)
      .Member("ready", i.ready)
      .Member("claudeDesktop", i.claudeDesktop)
      .Member("claudeCode", i.claudeCode)
      .Member("tools", i.tools)
      .EndObject();
}

// Depends on the executable's location, not the working directory. Whether a file exists there is
// left to McpInfoFor.
Result<std::string> McpServerPath() {
  auto self = config::ProgramPath();
  if (!self) return Fail(apperr::Internal("%s", self.error().Text()));
  return (std::filesystem::path(*self).parent_path() / "quorvane-mcp").string();
}

// Any character outside the plain set, a space or a non-ASCII byte for instance, makes the whole
// text quoted. Empty text has no such character and comes back empty, without quotes.
std::string ShellQuote(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    plain = plain && ok;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: o'brien becomes 'o'\''brien'.
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

// Appends v to out, calling itself for nested values. The caller has already written the indent of
// the first line, so only later lines are padded here.
void Pretty(const json::Value& v, int depth, std::string& out) {
  // Children sit one level deeper than the closing bracket: at depth 1 they get 4 spaces and the
  // bracket 2.
  const std::string pad(size_t(depth + 1) * 2, ' '), close(size_t(depth) * 2, ' ');
  // Keys go through this as well as plain values, so both get the same JSON escaping.
  auto scalar = [&](const json::Value& s) {
    json::Writer w(json::Options::Tool());
    w.Val(s);
    out += w.Take();
  };
  if (v.IsObject()) {
    if (v.size() == 0) {
      out += "{}";
      return;
    }
    std::vector<const json::Member*> members;
    for (const auto& m : v.Members()) members.push_back(&m);
    // Sorts pointers, which leaves the value itself in its own order. Being stable, it keeps
    // members with equal keys in their original order.
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      out += pad;
      scalar(json::Value(members[i]->key));
      out += ": ";
      Pretty(members[i]->value, depth + 1, out);
      // The last member gets no comma, as JSON allows none there.
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.IsArray()) {
    if (v.size() == 0) {
      out += "[]";
      return;
    }
    out += "[\n";
    const auto& items = v.Items();
    for (size_t i = 0; i < items.size(); ++i) {
      out += pad;
      Pretty(items[i], depth + 1, out);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    scalar(v);
  }
}

}  // namespace

std::string PrettyJSON(const json::Value& v) {
  std::string out;
  Pretty(v, 0, out);
  return out;
}

// The path need not exist: the snippets and the tool list are filled in either way, and ready
// alone depends on the file.
McpInfo McpInfoFor(const std::string& path) {
  McpInfo info;
  info.path = path;
  // A script placeholder or a stub is not the server.
  std::ifstream in(path, std::ios::binary);
  std::string head(2, '\0');
  // A missing file, or one shorter than two bytes, fails here and leaves ready false.
  if (in && in.read(head.data(), 2)) {
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    // The size must exceed 4096, so a file of exactly 4096 bytes is not ready. The "#!" test turns
    // away scripts of any length.
    info.ready = !in.fail() && size > 4096 && head != "#!";
  }
  for (const crmtools::ToolSpec& s : crmtools::Specs()) {
    // Tools with any other risk level are left out of the list.
    if (s.Risk == crmtools::Risk::Read) info.tools.push_back({s.Name, s.Description});
  }
  // Built from the inside out, giving {"mcpServers":{"quorvane":{"command":path}}}.
  json::Value cmd = json::Value::MakeObject();
  cmd.Set("command", path);
  json::Value server = json::Value::MakeObject();
  server.Set("quorvane", cmd);
  json::Value top = json::Value::MakeObject();
  top.Set("mcpServers", server);
  info.claudeDesktop = PrettyJSON(top);
  // Quoted because a path with a space would otherwise reach the shell as two arguments.
  info.claudeCode = "claude mcp add --scope user quorvane -- " + ShellQuote(path);
  return info;
}

// ---- the commands -----------------------------------------------------------------------------

void RegisterNative() {
  Register("app_version", Bind0([](Ctx&) -> Result<std::string> { return std::string(config::AppVersion()); }));
  Register("dialog_open", Bind<OpenArg>([](Ctx&, OpenArg& a) -> Result<MaybePaths> {
             std::shared_ptr<Native> n = AppNative();
             if (!n) return MaybePaths();
             auto paths = n->DialogOpen({a.multiple, a.directory, a.filters});
             // A cancelled panel and an empty list both answer null, which also ensures that the
             // resize below has a first element to keep.
             if (!paths || paths->empty()) return MaybePaths();
             // One file asked for: a list of that one.
             if (!a.multiple) paths->resize(1);
             return paths;
           }));
  // The default path is split into folder and name first, since the panel takes them separately.
  Register("dialog_save", Bind<SaveArg>([](Ctx&, SaveArg& a) -> Result<std::optional<std::string>> {
             std::shared_ptr<Native> n = AppNative();
             if (!n) return std::optional<std::string>();
             SavePanel p = SavePanelFor(a.defaultPath);
             p.filters = a.filters;
             auto path = n->DialogSave(p);
             if (!path || path->empty()) return std::optional<std::string>();
             return path;
           }));
  // Goes through the context's shell, not Native, so it does not depend on a desktop being
  // installed.
  Register("open_url", Bind<UrlArg>([](Ctx& c, UrlArg& a) -> Status {
             if (Status st = c.S.Shell->OpenURL(a.url); !st) return Fail(apperr::Internal("%s", st.error().Text()));
             return {};
           }));
  Register("open_path", Bind<PathArg>([](Ctx&, PathArg& a) -> Status {
             std::shared_ptr<Native> n = AppNative();
             if (!n) return {};
             if (Status st = n->OpenPath(a.path); !st) {
               // The text is passed as an argument to "%s", so a percent sign in a path or message
               // is not read as a format.
               return Fail(apperr::Internal("%s", "could not open the file: " + st.error().Text()));
             }
             return {};
           }));
  Register("reveal_path", Bind<PathArg>([](Ctx&, PathArg& a) -> Status {
             std::shared_ptr<Native> n = AppNative();
             if (!n) return {};
             if (Status st = n->RevealPath(a.path); !st) return Fail(apperr::Internal("%s", st.error().Text()));
             return {};
           }));
  // This desktop asks no permission: notifications are allowed when a service answers.
  Register("notification_permission", Bind0([](Ctx&) { return Notifications(); }));
  Register("notification_granted", Bind0([](Ctx&) { return Notifications(); }));
  // The action name is passed on unchecked, and WindowAction returns nothing, so the answer is
  // null whatever happens.
  Register("window_action", Bind<ActionArg>([](Ctx&, ActionArg& a) -> Status {
             if (std::shared_ptr<Native> n = AppNative()) n->WindowAction(a.action);
             return {};
           }));
  Register("mcp_info", Bind0([](Ctx&) -> Result<McpInfo> {
             std::string path = QV_TRY(McpServerPath());
             return McpInfoFor(path);
           }));
}

}  // namespace qv::commands
