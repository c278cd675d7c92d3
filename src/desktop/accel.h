#pragma once
// Shortcut texts: the setting's form normalised, and the form the global-shortcut grab takes.
#include <string>
#include <string_view>

namespace qv::desktop {

// Each "+"-separated part trimmed; modifier names in any case become Alt, Cmd, Ctrl, Shift or
// CmdOrCtrl; other parts keep their case ("control + alt +Space" -> "Ctrl+Alt+Space").
std::string ToAccelerator(std::string_view text);

// text without the white space at either end.
std::string_view Trim(std::string_view text);

// The keybinder form of a normalised accelerator: Ctrl and CmdOrCtrl -> <Control>, Alt -> <Alt>,
// Shift -> <Shift>, Cmd -> <Super> (Linux), then the key ("Space" -> space, a trailing "+" ->
// plus). Empty when there is no key.
std::string KeybinderForm(std::string_view accelerator);

}  // namespace qv::desktop
