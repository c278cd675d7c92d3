/*
 * Checks the shell's window-free decisions by their results, without a display. Routes, payloads
 * and accelerators are compared with literal text, while the menu table is walked once to gather
 * its custom ids and navigation shortcuts.
 */
#include "desktop/ops.h"

#include <gtest/gtest.h>

#include <set>

#include "json/json.h"

namespace qv::desktop {
namespace {

TEST(ReminderRoute, LeadsToTheFollowupOrTheListWithinTwoMinutes) {
  EXPECT_EQ(ReminderRoute(1000, 42, 1100), "/followups?focus=42");
  EXPECT_EQ(ReminderRoute(1000, std::nullopt, 1100), "/followups");
  // Exactly 120 seconds after delivery still counts and 121 does not, which pins the limit as
  // inclusive.
  EXPECT_EQ(ReminderRoute(1000, 42, 1120), "/followups?focus=42");
  EXPECT_EQ(ReminderRoute(1000, 42, 1121), std::nullopt);
}

TEST(FilesDropped, PayloadCarriesPathsOrNullAndTheTarget) {
  EXPECT_EQ(FilesDroppedPayload({"/tmp/a b.pdf", "/tmp/c\"d.txt"}, "attachments-7"),
            R"({"paths":["/tmp/a b.pdf","/tmp/c\"d.txt"],"targetId":"attachments-7"})");
  EXPECT_EQ(FilesDroppedPayload({}, ""), R"({"paths":null,"targetId":""})");
  // The point goes into the script as numbers only.
  EXPECT_NE(DropTargetScript(12, -3).find("elementFromPoint(12, -3)"), std::string::npos);
}

TEST(Menu, AcceleratorsInTheMenuForm) {
  struct Case {
    std::string_view in, out;
  };
  // "Ctrl++" covers the case where the separator is also the key, and "F11" the one with no
  // modifier at all.
  for (const Case& c : {Case{"CmdOrCtrl+X", "<Primary>x"}, Case{"CmdOrCtrl+Shift+Z", "<Primary><Shift>z"},
                        Case{"CmdOrCtrl+,", "<Primary>comma"}, Case{"CmdOrCtrl+\\", "<Primary>backslash"},
                        Case{"CmdOrCtrl+4", "<Primary>4"}, Case{"Ctrl++", "<Primary>plus"}, Case{"F11", "F11"}}) {
    EXPECT_EQ(MenuAccel(c.in), c.out) << c.in;
  }
}

TEST(Menu, TableHoldsTheNavigationShortcutsAndUniqueIds) {
  std::vector<std::string> nav;
  std::set<std::string_view> ids;
  size_t custom = 0;
  for (const Menu& m : MenuBar()) {
    for (const MenuItem& it : m.items) {
      // Separators and standard items have no id; counting them would make their empty ids look
      // like duplicates.
      if (it.id.empty()) continue;
      custom++;
      ids.insert(it.id);
      // Settings shares the "go." prefix but has the comma shortcut and sits outside the numbered
      // list. The rest are gathered in menu order, so the comparison below checks order as well as
      // numbers.
      if (it.id.starts_with("go.") && it.id != "go.settings") nav.push_back(std::string(it.id) + "=" + it.accel);
    }
  }
  EXPECT_EQ(ids.size(), custom) << "an id appears twice";
  EXPECT_EQ(nav, (std::vector<std::string>{"go.today=CmdOrCtrl+1", "go.contacts=CmdOrCtrl+2",
                                           "go.companies=CmdOrCtrl+3", "go.pipeline=CmdOrCtrl+4",
                                           "go.followups=CmdOrCtrl+5", "go.leads=CmdOrCtrl+6", "go.reports=CmdOrCtrl+7",
                                           "go.dashboards=CmdOrCtrl+8", "go.assistant=CmdOrCtrl+9"}));
  EXPECT_TRUE(ids.contains("quick-capture"));
  EXPECT_TRUE(ids.contains("undo"));
}

}  // namespace
}  // namespace qv::desktop
