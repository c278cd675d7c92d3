#pragma once
// The native commands' desktop side: GTK's file panels, opening files with their default
// application, revealing them, the notification service and the main window.
#include <memory>

#include "commands/native.h"

namespace qv::desktop {

class DesktopShell;

std::shared_ptr<commands::Native> NewDesktopNative(DesktopShell& shell);

// Opens a file or folder with its default application through its file:// address (no shell,
// no child to wait for; a path is never read as an option).
Status OpenWithDefault(const std::string& path);

}  // namespace qv::desktop
