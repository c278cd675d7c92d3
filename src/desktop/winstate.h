#pragma once
// Where the windows go: the main window's saved bounds and the quick-capture window's place.
// Pure and file-level only, so it is tested without a display.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The main window's bounds as saved in window-state.json.
struct WindowState {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

inline constexpr int kMainMinWidth = 880;
inline constexpr int kMainMinHeight = 560;
inline constexpr int kCaptureWidth = 640;

// The saved bounds in the file's text; none when it does not decode, a member is missing or not
// an integer, or the size is below the main window's minimum. Member names match in any case.
std::optional<WindowState> DecodeWindowState(std::string_view text);
std::string EncodeWindowState(const WindowState& s);

// Reads the file; any failure is no state.
std::optional<WindowState> LoadWindowState(const std::filesystem::path& file);
// Writes the whole file, 0644; a failure is ignored (answers false).
bool SaveWindowState(const std::filesystem::path& file, const WindowState& s);

// The bounds to apply at start. A monitor may have gone since the bounds were saved: a
// rectangle that meets no work area keeps its size and loses its position (the window manager
// places it).
struct Placement {
  int width = 0, height = 0;
  std::optional<int> x, y;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement PlaceMain(const WindowState& s, std::span<const Rect> workAreas);

// The quick-capture window's top-left corner on a monitor's work area: centred across,
// a fifth down, in whole points.
Rect CaptureOrigin(const Rect& workArea);

}  // namespace qv::desktop
