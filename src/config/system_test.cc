/*
 * Writes small os-release files to the temporary folder and checks the name SystemVersion reads
 * from them, for each style of quoting and for empty, missing and absent entries.
 */
#include "config/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::config {
namespace {

TEST(SystemVersion, ReadsPrettyName) {
  auto file = std::filesystem::temp_directory_path() / ("qv-os-release-" + std::to_string(::getpid()));
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted \\ kept'\n", "Single quoted \\ kept"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"\"\n", "unknown"},
      {"NAME=Nothing else\n", "unknown"},
  };
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before it
    // is read; opening it again empties it for the next case.
    std::ofstream(file) << c.text;
    EXPECT_EQ(SystemVersion(file.string()), c.want) << c.text;
  }
  std::filesystem::remove(file);
  // The file is gone now, which makes this the case of a file that cannot be opened.
  EXPECT_EQ(SystemVersion(file.string()), "unknown");
}

}  // namespace
}  // namespace qv::config
