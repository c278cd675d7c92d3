/*
 * Tests the relaunch with real processes. A forked child plays the old program: it calls
 * RelaunchAfterExit, lives on briefly and ends. The relaunched script then records its path,
 * argument count and start time in a marker file, which the test polls for and compares with the
 * time the child was reaped.
 */
#include "desktop/relaunch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock time, because the result is compared with what `date +%s%N` prints in the script; a
// steady clock has another starting point.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Relaunch, StartsThePathAsGivenOnceTheOldProcessEnded) {
  fs::path root = fs::temp_directory_path() / ("qv-relaunch-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A folder name a shell would split and unquote.
  fs::path dir = root / "it's a \"new\" $HOME; dir";
  fs::create_directories(dir);
  fs::path prog = dir / "quorvane";
  fs::path marker = root / "marker";
  // The lines go to marker.tmp, which is renamed at the end, so once the marker exists all three
  // lines are in it.
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > '" << (root / "marker.tmp").string()
                      << "'\ndate +%s%N >> '" << (root / "marker.tmp").string() << "'\nmv '"
                      << (root / "marker.tmp").string() << "' '" << marker.string() << "'\n";
  fs::permissions(prog, fs::perms::owner_all);

  // The "old program": asks for the relaunch, lives on a little, ends.
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    // The outcome travels to the parent as the exit status, since the two processes share no
    // memory after the fork.
    bool ok = bool(RelaunchAfterExit(prog.string(), 1s));
    std::this_thread::sleep_for(300ms);
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(old, &st, 0), old);
  int64_t ended = NowNs();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The watcher still has its 1 s delay ahead of it here, so a marker at this point would mean a
  // start that came too early.
  EXPECT_FALSE(fs::exists(marker));

  for (auto end = std::chrono::steady_clock::now() + 15s;
       !fs::exists(marker) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  std::string arg0, argc, at;
  std::getline(in, arg0);
  std::getline(in, argc);
  std::getline(in, at);
  EXPECT_EQ(arg0, prog.string());
  EXPECT_EQ(argc, "0");
  // Started at least a second after the old one ended (some slack for the poll).
  EXPECT_GE(std::stoll(at), ended + 900'000'000LL);
  fs::remove_all(root);
}

TEST(Relaunch, RefusesARelativePath) { EXPECT_FALSE(RelaunchAfterExit("quorvane")); }

}  // namespace
}  // namespace qv::desktop
