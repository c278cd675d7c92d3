/*
 * Runs each text through ToAccelerator and then KeybinderForm and checks both results, as the
 * second takes the first's output.
 */
#include "desktop/accel.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(Accelerator, NormalisedAndKeybinderForms) {
  struct Case {
    std::string_view text, accel, keybinder;
  };
  // The last two cases have no grab form: "Ctrl+" ends in one empty part, so no key, and "Hyper"
  // is not a known modifier.
  for (const Case& c : {Case{" control + alt +Space", "Ctrl+Alt+Space", "<Control><Alt>space"},
                        Case{"Command+Shift+K", "Cmd+Shift+K", "<Super><Shift>K"}, Case{"super+x", "Cmd+x", "<Super>x"},
                        Case{"Ctrl++", "Ctrl++", "<Control>plus"},
                        Case{"CommandOrControl+option+F5", "CmdOrCtrl+Alt+F5", "<Control><Alt>F5"},
                        Case{"META+shift+a", "Cmd+Shift+a", "<Super><Shift>a"}, Case{"Ctrl+", "Ctrl+", ""},
                        Case{"Hyper+k", "Hyper+k", ""}}) {
    EXPECT_EQ(ToAccelerator(c.text), c.accel) << c.text;
    EXPECT_EQ(KeybinderForm(ToAccelerator(c.text)), c.keybinder) << c.text;
  }
}

}  // namespace
}  // namespace qv::desktop
