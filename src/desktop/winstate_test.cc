/*
 * Checks the decoder, the file round trip and the placement arithmetic without a display. Decoding
 * and placement work on literal values. The round trip writes to a folder named after the process
 * id and changes the umask, which belongs to the whole process.
 */
#include "desktop/winstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateTest, DecodesOrIgnores) {
  struct Case {
    const char* text;
    std::optional<WindowState> want;
  } cases[] = {
      {R"({"X":40,"Y":60,"Width":1000,"Height":700})", WindowState{40, 60, 1000, 700}},
      {R"({"x":-5,"y":0,"width":880,"HEIGHT":560})", WindowState{-5, 0, 880, 560}},
      {R"({"X":40,"Y":60,"Width":500,"Height":700})", std::nullopt},   // too narrow
      {R"({"X":40,"Y":60,"Width":1000,"Height":559})", std::nullopt},  // too low
      {R"({"X":40,"Y":60,"Width":1000})", std::nullopt},
      {R"({"X":40.5,"Y":60,"Width":1000,"Height":700})", std::nullopt},
      {R"({"X":"40","Y":60,"Width":1000,"Height":700})", std::nullopt},
      {R"({"X":40,"Y":60,"Width":99999999999,"Height":700})", std::nullopt},
      {R"([1,2,3,4])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // Whole optionals are compared, so one wrong field fails just as a missing state does; the text
  // printed names the case.
  for (const auto& c : cases) EXPECT_EQ(DecodeWindowState(c.text), c.want) << c.text;
}

TEST(WindowStateTest, FileRoundTripIs0644AndFailuresAreIgnored) {
  fs::path dir = fs::temp_directory_path() / ("qv-winstate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // "sub" does not exist yet, so saving has to create the parent folders itself.
  fs::path file = dir / "sub" / "window-state.json";
  EXPECT_EQ(LoadWindowState(file), std::nullopt);  // missing

  ::umask(077);
  WindowState s{40, 60, 1000, 700};
  ASSERT_TRUE(SaveWindowState(file, s));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"X":40,"Y":60,"Width":1000,"Height":700})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Under the umask of 077 set above, a new file would end up as 0600, so this shows that the mode
  // is set explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(LoadWindowState(file), s);
  ::umask(022);

  // A folder where the file should be: neither call fails loudly.
  fs::path blocked = dir / "blocked";
  // This makes a folder with the file's own name. It cannot be opened for writing, and reading it
  // yields no text that decodes.
  fs::create_directories(blocked / "window-state.json");
  EXPECT_FALSE(SaveWindowState(blocked / "window-state.json", s));
  EXPECT_EQ(LoadWindowState(blocked / "window-state.json"), std::nullopt);
  fs::remove_all(dir);
}

TEST(WindowStateTest, PositionKeptOnlyWhenOnAScreen) {
  // Two areas side by side: the second starts at x 1280, where the first ends.
  std::vector<Rect> two = {{0, 27, 1280, 773}, {1280, 0, 1920, 1080}};
  WindowState s{40, 60, 1000, 700};
  EXPECT_EQ(PlaceMain(s, two), (Placement{1000, 700, 40, 60}));
  // On the second monitor, and one overlapping the first's edge.
  EXPECT_EQ(PlaceMain({2000, 100, 1000, 700}, two), (Placement{1000, 700, 2000, 100}));
  // The right edge is at -900 + 1000 = 100, so a strip 100 wide is still on the first area, and
  // any overlap keeps the position.
  EXPECT_EQ(PlaceMain({-900, 100, 1000, 700}, two), (Placement{1000, 700, -900, 100}));
  // The second monitor removed: the size stays, the position goes.
  std::vector<Rect> one = {two[0]};
  EXPECT_EQ(PlaceMain({2000, 100, 1000, 700}, one), (Placement{1000, 700, std::nullopt, std::nullopt}));
  // Touching an edge is not on the screen.
  EXPECT_EQ(PlaceMain({1280, 100, 1000, 700}, one), (Placement{1000, 700, std::nullopt, std::nullopt}));
  // With no work areas at all nothing can meet, so the position goes here too.
  EXPECT_EQ(PlaceMain(s, {}), (Placement{1000, 700, std::nullopt, std::nullopt}));
}

// The corner is (1280 - 640) / 2 = 320 across and 800 / 5 = 160 down. In the odd case 1281 / 2
// gives 640 and 1053 / 5 gives 210, each added to the area's origin.
TEST(WindowStateTest, CaptureOriginOnTheWorkArea) {
  EXPECT_EQ(CaptureOrigin({0, 0, 1280, 800}), (Rect{320, 160, 0, 0}));
  // Origin added; odd sizes round down.
  EXPECT_EQ(CaptureOrigin({1280, 27, 1921, 1053}), (Rect{1280 + 640, 27 + 210, 0, 0}));
}

}  // namespace
}  // namespace qv::desktop
