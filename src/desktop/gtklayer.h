#pragma once
// The real platform layer: notifications over the session bus, keybinder's global keys (X11),
// the Ayatana tray item and the Unity launcher badge.
#include <gtk/gtk.h>

#include <memory>

#include "desktop/layer.h"

namespace qv::desktop {

class DesktopShell;

// Made on the GTK thread once the application has started (its actions exist: the tray's menu
// runs "app.show-main", "app.quick-add" and "app.quit"). iconDir is where the tray icon is written.
std::shared_ptr<Layer> NewGtkLayer(GtkApplication* app, DesktopShell& shell, const std::string& iconDir);

}  // namespace qv::desktop
