#pragma once
// Linux edition choices kept in one place: XDG folders and the words that
// replace macOS names in user-facing texts.
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kAppFolder = "app.quorvane.desktop";
inline constexpr std::string_view kLegacyAppFolder = "app.mirvalto.desktop";

// Replacements for texts that name macOS things.
inline constexpr std::string_view kDesktopApp = "desktop app";   // "Mac app"
inline constexpr std::string_view kFileManager = "Files";        // "Finder"
inline constexpr std::string_view kCommandKey = "Ctrl";          // "⌘"
inline constexpr std::string_view kSystemName = "Linux";         // "macOS"

}  // namespace qv::platform
