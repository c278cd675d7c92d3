#pragma once
// Linux edition choices kept in one place: XDG folders and the words that
// replace macOS names in user-facing texts.
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kAppFolder = "app.quorvane.desktop";
inline constexpr std::string_view kLegacyAppFolder = "app.mirvalto.desktop";

// Replacements for texts that name macOS things.
inline constexpr std::string_view kDesktopApp = "desktop app";      // "Mac app"
inline constexpr std::string_view kFileManager = "Files";           // "Finder"
inline constexpr std::string_view kCommandKey = "Ctrl";             // "⌘"
inline constexpr std::string_view kSystemName = "Linux";            // "macOS"
inline constexpr std::string_view kThisComputer = "this computer";  // "this Mac"
inline constexpr std::string_view kComputer = "computer";           // "Mac" (the user's Mac)

// The refusal of a capture shortcut without Ctrl or Alt. "Cmd" shortcuts mean Super here,
// so that is the key the sentence warns about.
inline constexpr std::string_view kShortcutNeedsCtrlOrAlt =
    "Use Ctrl or Alt in the shortcut, so it doesn't take over Super shortcuts in other apps";

// The processor architecture of this build, as support reports and updates name it.
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#else
#error "unsupported architecture"
#endif

// Where the system names itself (PRETTY_NAME) for support reports, in place of a version tool.
inline constexpr std::string_view kOsReleaseFile = "/etc/os-release";

// The update feed's {{target}} ({{arch}} is kArchitecture); the platform keys of its builds
// are "linux-<arch>-app", then "linux-<arch>".
inline constexpr std::string_view kUpdateTarget = "linux";

// The installed program is one self-contained folder (the Linux stand-in for the application
// bundle): bin/quorvane, bin/quorvane-mcp, resources, and this marker file at its root.
// Updates replace that folder whole.
inline constexpr std::string_view kBundleMarker = ".quorvane-bundle";
inline constexpr std::string_view kBundleBin = "bin";

}  // namespace qv::platform
