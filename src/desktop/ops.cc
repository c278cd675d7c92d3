/*
 * Computes plain values for the desktop shell: tray contents, reminder routes, a drop payload and
 * script, and the menu table. The functions keep no state between calls, except that MenuBar holds
 * on to the table Build makes. That table stores accelerators in the "CmdOrCtrl+…" form, which
 * MenuAccel can turn into the GTK form.
 */
#include "desktop/ops.h"

#include "apperr/printf.h"
#include "config/platform.h"
#include "json/writer.h"

namespace qv::desktop {

// An absent key reads as an empty string, so the two settings default in opposite ways: without
// menuBar the tray item shows, without dockBadge the badge stays off. With overdue 3 the label is
// "3"; with zero or less both label and badge stay unset.
TrayView TrayFor(int64_t overdue, const std::map<std::string, std::string, std::less<>>& prefs) {
  auto get = [&](std::string_view k) -> std::string_view {
    auto it = prefs.find(k);
    return it == prefs.end() ? std::string_view() : std::string_view(it->second);
  };
  TrayView v;
  v.show = get("menuBar") != "false";
  if (overdue > 0) {
    v.label = std::to_string(overdue);
    v.title = Sprintf("%s: %d overdue", "Quorvane", overdue);
  } else {
    v.title = "Quorvane";
  }
  if (get("dockBadge") == "true" && overdue > 0) v.badge = overdue;
  return v;
}

std::optional<std::string> ReminderRoute(int64_t at, std::optional<int64_t> id, int64_t now) {
  // The limit is inclusive: for a reminder at 1000, a click at 1120 gives 120 and still leads
  // somewhere, one at 1121 gives nothing.
  if (now - at > kReminderClickSeconds) return std::nullopt;
  if (id) return "/followups?focus=" + std::to_string(*id);
  return "/followups";
}

std::string FilesDroppedPayload(const std::vector<std::string>& paths, std::string_view targetId) {
  json::Writer w;
  w.BeginObject().Key("paths");
  if (paths.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : paths) w.String(p);
    w.EndArray();
  }
  w.Key("targetId").String(targetId).EndObject();
  return w.Take();
}

std::string DropTargetScript(int x, int y) {
  // closest climbs from the element under the point to its nearest enclosing target, so a drop on
  // a child of the target counts too. A missing element, target or id gives an empty string.
  return Sprintf(
      "(() => { const e = document.elementFromPoint(%d, %d); const t = e && e.closest('[data-file-drop-target]');"
      " return t && t.id ? String(t.id) : ''; })()",
      x, y);
}

// Cuts modifiers off the front until the key is left. "CmdOrCtrl+Shift+Z" adds "<Primary>", then
// "<Shift>", and leaves "Z", which is lowered to "z". A part that is not a known modifier adds
// nothing.
std::string MenuAccel(std::string_view accelerator) {
  std::string out;
  std::string_view s = accelerator;
  for (;;) {
    size_t plus = s.find('+');
    // The last part is the key; "Ctrl++" ends in an empty part after a "+" key.
    if (plus == std::string_view::npos || (plus == 0 && s.size() == 1)) break;
    std::string_view m = s.substr(0, plus);
    if (m == "CmdOrCtrl" || m == "Ctrl")
      out += "<Primary>";
    else if (m == "Cmd")
      out += "<Super>";
    else if (m == "Alt")
      out += "<Alt>";
    else if (m == "Shift")
      out += "<Shift>";
    s.remove_prefix(plus + 1);
  }
  // GTK knows punctuation keys by name, hence "plus", "comma" and "backslash". Longer names such
  // as "F11" pass unchanged, since the lowering applies to single letters.
  std::string key(s);
  if (key == "+")
    key = "plus";
  else if (key == ",")
    key = "comma";
  else if (key == "\\")
    key = "backslash";
  else if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
    key[0] = char(key[0] - 'A' + 'a');
  return out + key;
}

namespace {

std::vector<Menu> Build() {
  MenuItem sep{};
  std::vector<Menu> bar;
  bar.push_back({"Quorvane",
                 {{"About Quorvane", "", "about", ""},
                  sep,
                  {"Settings…", "go.settings", "", "CmdOrCtrl+,"},
                  sep,
                  {"Quit", "", "quit", "CmdOrCtrl+Q"}}});
  bar.push_back({"File",
                 {{"New", "new", "", "CmdOrCtrl+N"},
                  {"New Contact", "new.contact", "", ""},
                  {"New Deal", "new.deal", "", ""},
                  {"New Follow-up", "new.followup", "", ""},
                  sep,
                  {"Quick Capture", "quick-capture", "", ""},
                  sep,
                  {"Import CSV…", "import", "", ""},
                  {"Export CSV…", "export", "", ""},
                  {"Back Up Now", "backup.now", "", ""},
                  sep,
                  {"Close Window", "", "close-window", "CmdOrCtrl+W"}}});
  bar.push_back({"Edit",
                 {{"Undo", "undo", "", "CmdOrCtrl+Z"},
                  {"Redo", "", "redo", "CmdOrCtrl+Shift+Z"},
                  sep,
                  {"Cut", "", "cut", "CmdOrCtrl+X"},
                  {"Copy", "", "copy", "CmdOrCtrl+C"},
                  {"Paste", "", "paste", "CmdOrCtrl+V"},
                  {"Select All", "", "select-all", "CmdOrCtrl+A"},
                  sep,
                  {"Find", "search", "", "CmdOrCtrl+F"}}});
  Menu view{"View", {{"Command Palette", "palette", "", "CmdOrCtrl+K"}, sep}};
  // The menu items keep titles and ids as views, so these must point at text that outlives the
  // table, as string literals do.
  static constexpr std::pair<std::string_view, std::string_view> kNav[] = {
      {"go.today", "Today"},       {"go.contacts", "Contacts"},     {"go.companies", "Companies"},
      {"go.pipeline", "Pipeline"}, {"go.followups", "Follow-ups"},  {"go.leads", "Leads"},
      {"go.reports", "Reports"},   {"go.dashboards", "Dashboards"}, {"go.assistant", "Assistant"},
  };
  // The shortcut number follows the position in kNav: "Today" gets 1 and "Assistant" 9. Reordering
  // the list therefore moves the shortcuts, and a tenth entry would ask for "CmdOrCtrl+10", which
  // is no single key.
  int n = 0;
  for (const auto& [id, title] : kNav) view.items.push_back({title, id, "", Sprintf("CmdOrCtrl+%d", ++n)});
  view.items.push_back(sep);
  view.items.push_back({"Assistant Panel", "assistant.panel", "", "CmdOrCtrl+J"});
  view.items.push_back(sep);
  view.items.push_back({"Toggle Sidebar", "sidebar.toggle", "", "CmdOrCtrl+\\"});
  view.items.push_back({"Toggle Theme", "theme.toggle", "", ""});
  view.items.push_back(sep);
  view.items.push_back({"Toggle Full Screen", "", "fullscreen", "F11"});
  bar.push_back(std::move(view));
  bar.push_back({"Window", {{"Minimise", "", "minimise", ""}, {"Zoom", "", "zoom", ""}}});
  bar.push_back({"Help", {{"Quorvane Help", "help.docs", "", ""}, {"Keyboard Shortcuts", "help.shortcuts", "", ""}}});
  return bar;
}

}  // namespace

std::span<const Menu> MenuBar() {
  // Built on the first call, with initialisation that is thread-safe by the language. Being
  // static, the table stays in place after the return, which keeps the returned span valid.
  static const std::vector<Menu> bar = Build();
  return bar;
}

}  // namespace qv::desktop
