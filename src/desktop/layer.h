#pragma once
// The platform pieces the desktop shell drives, behind one seam: the real one speaks D-Bus,
// keybinder and the tray library on the GTK thread; tests hand the shell a fake.
#include <functional>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "desktop/ops.h"

namespace qv::desktop {

class Layer {
 public:
  virtual ~Layer() = default;
  // Posts a desktop notification; a click on it runs the click handler the layer was made with.
  virtual Status Notify(std::string_view title, std::string_view body) = 0;
  // Whether a notification service answers (its server information); no prompt is shown.
  virtual Result<bool> NotificationsAvailable() = 0;
  // Grabs a global key combination in keybinder's form; fire runs on the GTK thread.
  virtual Status GrabKeys(const std::string& keys, std::function<void()> fire) = 0;
  virtual void UngrabKeys(const std::string& keys) = 0;
  // Applies the tray item's face and the launcher badge; never waits for the GTK thread.
  virtual void ShowTray(const TrayView& view) = 0;
  // Ends the application's run.
  virtual void Quit() = 0;
};

}  // namespace qv::desktop
