/*
 * Runs OpenExternal against small shell scripts written by the fixture. The scripts append their
 * arguments to a file, which Args reads back, so a test can tell what was started and with which
 * arguments. The directory carries the process id and is emptied before and after each test.
 */
#include "desktop/open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apperr/error.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-open-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A launcher that records its arguments, one a line, then runs tail.
  std::string Launcher(const std::string& tail) {
    fs::path p = dir_ / "launcher";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << (dir_ / "args").string()
                     << "; done\n"
                     << tail << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Reads the whole record; it is empty when no launcher has run, since the stream then fails to
  // open and yields no characters.
  std::string Args() {
    std::ifstream in(dir_ / "args");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(OpenTest, OnlyMailTelAndWebLinksReachTheLauncherAsOneArgument) {
  std::string l = Launcher("exit 0");
  ASSERT_TRUE(OpenExternal("MAILTO:someone", l));
  ASSERT_TRUE(OpenExternal("https://example.com/a b?x=1&y='2'", l));
  EXPECT_EQ(Args(), "MAILTO:someone\nhttps://example.com/a b?x=1&y='2'\n");
  for (std::string_view bad : {"file:///tmp/x", "sms:123", "ftp://example.com/f", "javascript:alert(1)", ""}) {
    Status st = OpenExternal(bad, l);
    ASSERT_FALSE(st) << bad;
    const apperr::Error* e = apperr::As(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "only mailto:, tel: and web links can be opened");
  }
  // The record must equal the one before the loop: a refused link that still started the launcher
  // would have added a line.
  EXPECT_EQ(Args(), "MAILTO:someone\nhttps://example.com/a b?x=1&y='2'\n");  // nothing started
}

TEST_F(OpenTest, AFailedLauncherIsTheErrorOneStillRunningCountsAsOpened) {
  Status failed = OpenExternal("tel:123", Launcher("exit 4"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("ended with status 4"), std::string::npos) << failed.error().Text();
  auto t0 = std::chrono::steady_clock::now();
  // The script sleeps for 5 s but the wait is 200 ms, so success has to come back long before the
  // script ends; the 3 s bound leaves room for a slow machine.
  EXPECT_TRUE(OpenExternal("tel:123", Launcher("sleep 5"), std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(OpenExternal("tel:1", (dir_ / "missing").string()));
}

}  // namespace
}  // namespace qv::desktop
