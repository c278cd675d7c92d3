/*
 * Turns the main window's bounds into JSON text and back, keeps that text in a file, and works out
 * where windows open. Loading ends in the decoder, so a readable file with unusable values gives
 * no state, just like a missing one. No state is kept between calls.
 */
#include "desktop/winstate.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "json/value.h"
#include "json/writer.h"

namespace qv::desktop {

namespace fs = std::filesystem;

std::optional<WindowState> DecodeWindowState(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  int out[4];
  const char* names[4] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    const json::Value* m = v->Find(names[i]);
    if (!m) return std::nullopt;
    auto n = m->Int64();
    // Checked while still 64 bits wide: 99999999999 is refused, not cut down to some other int.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
    out[i] = int(*n);
  }
  WindowState s{out[0], out[1], out[2], out[3]};
  if (s.width < kMainMinWidth || s.height < kMainMinHeight) return std::nullopt;
  return s;
}

std::string EncodeWindowState(const WindowState& s) {
  json::Writer w;
  w.BeginObject().Key("X").Int(s.x).Key("Y").Int(s.y).Key("Width").Int(s.width).Key("Height").Int(s.height).EndObject();
  return w.Take();
}

std::optional<WindowState> LoadWindowState(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return DecodeWindowState(ss.str());
}

bool SaveWindowState(const fs::path& file, const WindowState& s) {
  std::error_code ec;
  // The error is not looked at here: without the folder, the open below fails and answers false.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << EncodeWindowState(s);
    // Flushed by hand because the destructor would hide a failed write.
    if (!out.flush()) return false;
  }
  // The umask trims the mode at creation (077 would leave 0600), so it is set afterwards.
  return ::chmod(file.c_str(), 0644) == 0;
}

Placement PlaceMain(const WindowState& s, std::span<const Rect> workAreas) {
  Placement p{s.width, s.height, std::nullopt, std::nullopt};
  // Wide arithmetic: saved values are any int.
  auto meets = [&](const Rect& a) {
    // Touching edges do not meet: a window at x 1280 beside an area ending at 1280 gives l = r.
    long long l = std::max<long long>(s.x, a.x), t = std::max<long long>(s.y, a.y);
    long long r = std::min<long long>((long long)s.x + s.width, (long long)a.x + a.width);
    long long b = std::min<long long>((long long)s.y + s.height, (long long)a.y + a.height);
    return l < r && t < b;
  };
  for (const Rect& a : workAreas)
    if (meets(a)) {
      p.x = s.x;
      p.y = s.y;
      break;
    }
  return p;
}

Rect CaptureOrigin(const Rect& workArea) {
  return Rect{workArea.x + (workArea.width - kCaptureWidth) / 2, workArea.y + workArea.height / 5, 0, 0};
}

}  // namespace qv::desktop
