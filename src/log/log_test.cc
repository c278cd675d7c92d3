#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qv::log {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(FormatLine, FormatAndQuoting) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2025-03-01T08:15:02.123Z is 09:15:02.123 in Berlin.
  std::string l = FormatLine(1740816902123, "WARN", "tray refresh failed",
                             {{"err", "database is locked"},
                              {"count", 3},
                              {"ok", true},
                              {"file", "a=b"},
                              {"empty", ""},
                              {"bare", "caf\xc3\xa9"},
                              {"ctl", "a\tb"},
                              {"bad", "\xff"}});
  EXPECT_EQ(l,
            "time=2025-03-01T09:15:02.123+01:00 level=WARN msg=\"tray refresh failed\" err=\"database is locked\" "
            "count=3 ok=true file=\"a=b\" empty=\"\" bare=caf\xc3\xa9 ctl=\"a\\tb\" bad=\"\\xff\"\n");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLine(1740816902005, "INFO", "started", {}), "time=2025-03-01T08:15:02.005Z level=INFO msg=started\n");
}

TEST_F(LogTest, RotatesOnlyPastTheLimitAndKeepsThreeGenerations) {
  std::string path = (dir_ / "quorvane.log").string();
  {
    std::ofstream(path) << std::string(524000, 'x');
    for (int g = 1; g <= 3; g++) std::ofstream(path + "." + std::to_string(g)) << "gen" << g;
  }
  RotatingFile f(path);
  // Appends to the existing file first: 288 bytes bring it exactly to the limit.
  ASSERT_TRUE(f.Write(std::string(287, 'a') + "\n"));
  EXPECT_EQ(fs::file_size(path), 524288u);
  EXPECT_EQ(Slurp(path + ".1"), "gen1");
  ASSERT_TRUE(f.Write("next\n"));
  EXPECT_EQ(Slurp(path), "next\n");
  EXPECT_EQ(fs::file_size(path + ".1"), 524288u);
  EXPECT_EQ(Slurp(path + ".2"), "gen1");
  EXPECT_EQ(Slurp(path + ".3"), "gen2");  // old .3 dropped
  // An entry larger than the limit rotates and is written whole.
  ASSERT_TRUE(f.Write(std::string(600000, 'b')));
  EXPECT_EQ(fs::file_size(path), 600000u);
  EXPECT_EQ(Slurp(path + ".1"), "next\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  SetupAt(dir_.string(), false);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Info("entry", {{"writer", t}, {"pad", std::string(100, char('a' + t))}});
    });
  }
  for (auto& t : ts) t.join();
  std::ifstream in(dir_ / "quorvane.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    ASSERT_NE(line.find("level=INFO msg=entry writer="), std::string::npos) << line;
    char c = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, c));
  }
  EXPECT_EQ(n, 800);
}

// What fn wrote on the process's standard output and standard error (the descriptors
// themselves, so writes that bypass the C streams are seen too).
std::pair<std::string, std::string> Captured(const fs::path& dir, const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[2] = {::dup(1), ::dup(2)};
  const fs::path files[2] = {dir / "stdout", dir / "stderr"};
  for (int i = 0; i < 2; i++) {
    int fd = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, i + 1);
    ::close(fd);
  }
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; i++) {
    ::dup2(saved[i], i + 1);
    ::close(saved[i]);
  }
  return {Slurp(files[0]), Slurp(files[1])};
}

TEST_F(LogTest, EachProgramPicksWhereItsLinesGo) {
  auto logAll = [] {
    Info("started", {{"version", "1.0.0"}});
    Warn("slow", {{"ms", 12}});
    Error("broke", {{"err", "x"}});
  };
  // The MCP server's choice: nothing on stdout, every line on stderr, no log file.
  Output mcp = McpOutput();
  EXPECT_TRUE(mcp.file.empty());
  auto [out, err] = Captured(dir_, [&] {
    qv::log::Setup(mcp);
    logAll();
  });
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("level=INFO msg=started version=1.0.0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("level=ERROR msg=broke err=x\n"), std::string::npos) << err;

  // A file and a stdout copy (the desktop program in a development build): the capture sees it.
  Output desk{(dir_ / "logs" / "quorvane.log").string(), stdout};
  std::tie(out, err) = Captured(dir_, [&] {
    qv::log::Setup(desk);
    logAll();
  });
  EXPECT_NE(out.find("msg=slow ms=12\n"), std::string::npos) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(Slurp(desk.file), out);

  // The desktop program's own choice: quorvane.log, copied to stdout only in development builds.
  Output def = DesktopOutput();
  EXPECT_TRUE(def.file.ends_with("/quorvane.log")) << def.file;
#ifdef QV_DEV_BUILD
  EXPECT_EQ(def.copy, stdout);
#else
  EXPECT_EQ(def.copy, nullptr);
#endif
  SetupAt(dir_.string(), false);
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(LogTest, TheLogIsPrivate) {
  // A new folder and file: the owner's alone.
  SetupAt((dir_ / "new").string(), false);
  Info("first");
  EXPECT_EQ(ModeOf(dir_ / "new"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "new" / "quorvane.log"), 0600u);
  // An existing open folder and file are narrowed; a mode the user narrowed further stays.
  fs::create_directories(dir_ / "old");
  ::chmod((dir_ / "old").c_str(), 0755);
  std::ofstream(dir_ / "old" / "quorvane.log") << "earlier\n";
  ::chmod((dir_ / "old" / "quorvane.log").c_str(), 0644);
  SetupAt((dir_ / "old").string(), false);
  Info("second");
  EXPECT_EQ(ModeOf(dir_ / "old"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "old" / "quorvane.log"), 0600u);
  ::chmod((dir_ / "old" / "quorvane.log").c_str(), 0200);
  SetupAt((dir_ / "old").string(), false);
  Info("third");
  EXPECT_EQ(ModeOf(dir_ / "old" / "quorvane.log"), 0200u);
  SetupAt(dir_.string(), false);
}

TEST_F(LogTest, UnwritableFolderDropsEntries) {
  std::ofstream(dir_ / "file").close();
  const fs::path bad = dir_ / "file" / "logs";  // under a file: can never be made
  RotatingFile f((bad / "quorvane.log").string());
  EXPECT_FALSE(f.Write("lost\n"));
  SetupAt(bad.string(), false);
  Info("lost");  // dropped without a crash or an exception
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(fs::file_size(dir_ / "file"), 0u);
  // Pointed at a writable folder again, the logger writes.
  SetupAt((dir_ / "ok").string(), false);
  Info("kept");
  EXPECT_NE(Slurp(dir_ / "ok" / "quorvane.log").find("level=INFO msg=kept"), std::string::npos);
}

}  // namespace
}  // namespace qv::log
