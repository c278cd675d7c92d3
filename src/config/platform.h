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

// The update feed's {{target}} and {{arch}}, and the platform keys of its builds
// ("linux-x86_64-app", then "linux-x86_64").
inline constexpr std::string_view kUpdateTarget = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "x86_64";
#endif

// The installed program is one self-contained folder (the Linux stand-in for the application
// bundle): bin/quorvane, bin/quorvane-mcp, resources, and this marker file at its root.
// Updates replace that folder whole.
inline constexpr std::string_view kBundleMarker = ".quorvane-bundle";
inline constexpr std::string_view kBundleBin = "bin";

}  // namespace qv::platform
