#pragma once
// What the desktop shell decides without touching the windows: the tray's face, where a
// notification click leads, the files:dropped payload, the menu's table and its accelerators.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// The tray item and launcher badge for a count of overdue follow-ups and the settings.
struct TrayView {
  bool show = true;              // menuBar is not exactly "false"
  std::string label;             // the count, or "" with none overdue
  std::string title;             // "Quorvane: 3 overdue", or "Quorvane"
  std::optional<int64_t> badge;  // dockBadge exactly "true" and something overdue
  friend bool operator==(const TrayView&, const TrayView&) = default;
};
TrayView TrayFor(int64_t overdue, const std::map<std::string, std::string, std::less<>>& prefs);

// Where a click on a reminder delivered at `at` leads at `now`: "/followups?focus=<id>" for one
// follow-up, "/followups" for a summary; none once more than 120 seconds have passed.
inline constexpr int64_t kReminderClickSeconds = 120;
std::optional<std::string> ReminderRoute(int64_t at, std::optional<int64_t> id, int64_t now);

// The files:dropped payload: {"paths": [...] or null when the drop carried none, "targetId": id}.
std::string FilesDroppedPayload(const std::vector<std::string>& paths, std::string_view targetId);
// A script answering the id of the drop-target element under the point (page coordinates), or "".
std::string DropTargetScript(int x, int y);

// "CmdOrCtrl+Shift+K" -> "<Primary><Shift>k": the menu's accelerator form.
std::string MenuAccel(std::string_view accelerator);

// One entry of the menu bar: a custom item (id set: onMenu), a standard one (action set: the
// shell's own action), or a separator (neither).
struct MenuItem {
  std::string_view label;
  std::string_view id;
  std::string_view action;
  std::string accel;  // "CmdOrCtrl+…", or ""
};
struct Menu {
  std::string_view title;
  std::vector<MenuItem> items;
};
// The menu bar in order. Standard items without a counterpart here (Services, Hide, Hide
// Others, Show All) are left out.
std::span<const Menu> MenuBar();

}  // namespace qv::desktop
