// Mail drafts against stand-ins of xdg-mime and xdg-email placed first on PATH.
#include "docs/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apperr/error.h"

namespace qv::docs {
namespace {

namespace fs = std::filesystem;

// PATH is replaced by a fresh folder holding just the two scripts, so a removed script is found
// nowhere else, and the sleep is called by its full path. The programs inherit this process's
// environment, so the QV_TEST_ variables steer what the scripts do.
class MailDraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a writable string, which afterwards
    // holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "qv-mail-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    const char* path = std::getenv("PATH");
    // Copied before PATH is changed, since setenv may invalidate the pointer from getenv.
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    ::setenv("QV_TEST_ARGS", (dir_ / "args").c_str(), 1);
    // The handler is read when the script runs, so a test can change the answer without rewriting
    // the script.
    Script("xdg-mime", "printf '%s\\n' \"$QV_TEST_HANDLER\"");
    ::setenv("QV_TEST_HANDLER", "thunderbird.desktop", 1);
    // Writes its arguments NUL-separated, then ends as QV_TEST_EXIT says.
    Script("xdg-email",
           "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$QV_TEST_ARGS\"\n"
           "if [ -n \"$QV_TEST_SLEEP\" ]; then /bin/sleep \"$QV_TEST_SLEEP\"; fi\n"
           "if [ -n \"$QV_TEST_EXIT\" ]; then printf '  %s \\n' \"$QV_TEST_MSG\" >&2; exit \"$QV_TEST_EXIT\"; fi\n");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // The environment outlives the test, so a leftover exit status or sleep would change the next
    // one.
    for (const char* v : {"QV_TEST_ARGS", "QV_TEST_HANDLER", "QV_TEST_EXIT", "QV_TEST_MSG", "QV_TEST_SLEEP"})
      ::unsetenv(v);
    fs::remove_all(dir_);
  }

  void Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / "bin" / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }

  // Splits what the xdg-email script wrote. NUL cannot occur inside an argument, so line breaks
  // and empty arguments survive. Without the file the list is empty.
  std::vector<std::string> Args() {
    std::ifstream in(dir_ / "args", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    for (size_t at = 0; at < all.size();) {
      // Every argument ends in NUL, the last one too, so this finds one each time: "--utf8" ends
      // at 6 and the next argument starts at 7.
      size_t end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  fs::path dir_;
  std::string oldPath_;
};

TEST_F(MailDraftTest, ArgumentsArriveAsSent) {
  // A shell would act on the quotes, the backslash, $( ) and the backticks; they must arrive as
  // plain characters.
  const std::string subject = "Quote \"A\\B\" from O'Neil & Co; $(rm -rf /) `id`";
  const std::string body = "Hi Ada,\n\nPlease find quote A/B:0001 attached.\n";
  // The spaces must not split the path. The file need not exist, as the script just records its
  // name.
  const std::string path = (dir_ / "My Quotes" / "A-B 0001.pdf").string();
  ASSERT_TRUE(MailDraft(std::string("ada@example.com"), subject, body, path));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--utf8", "--subject", subject, "--body", body + "\n\n", "--attach", path,
                                              "ada@example.com"}));
}

TEST_F(MailDraftTest, RecipientOnlyWhenItIsAnAddress) {
  struct Case {
    std::optional<std::string> to;
    bool passed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::string(""), false},
      {std::string("Ada"), false},
      {std::string("-x@y.z"), false},  // would be an option
      {std::string("--cc=a@b"), false},
      {std::string("mailto:a@b?attach=/etc/passwd"), false},
      {std::string("MAILTO:a@b"), false},
      {std::string("a@b"), true},
  };
  for (const Case& c : cases) {
    // An unusable recipient is dropped without an error: the draft still opens, with no address.
    ASSERT_TRUE(MailDraft(c.to, "S", "B", "/tmp/x.pdf")) << c.to.value_or("(none)");
    auto args = Args();
    // Seven arguments are there in any case: --utf8, then --subject, --body and --attach with a
    // value each. A recipient can only be the eighth.
    ASSERT_GE(args.size(), 7u);
    if (c.passed) {
      ASSERT_EQ(args.size(), 8u);
      EXPECT_EQ(args[7], *c.to);
    } else {
      EXPECT_EQ(args.size(), 7u) << c.to.value_or("(none)");
    }
  }
}

TEST_F(MailDraftTest, Failures) {
  // A non-zero exit answers its standard error, trimmed.
  ::setenv("QV_TEST_EXIT", "3", 1);
  ::setenv("QV_TEST_MSG", "no method available for opening 'mailto:'", 1);
  // The script pads the message with spaces and a line break, so the exact match below shows the
  // trimming.
  Status st = MailDraft(std::nullopt, "S", "B", "/tmp/x.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(apperr::From(st.error())->Code, "internal");
  EXPECT_EQ(apperr::From(st.error())->Message, "no method available for opening 'mailto:'");
  ::unsetenv("QV_TEST_EXIT");

  // A mail program xdg-email cannot hand the file to: a failed draft, and xdg-email never runs.
  for (std::string handler : {"org.gnome.Geary.desktop", ""}) {
    // Removes what an earlier run recorded, so a file found afterwards could only come from a new
    // start of xdg-email.
    fs::remove(dir_ / "args");
    ::setenv("QV_TEST_HANDLER", handler.c_str(), 1);
    st = MailDraft(std::string("a@b"), "S", "B", "/tmp/x.pdf");
    ASSERT_FALSE(st) << handler;
    EXPECT_EQ(apperr::From(st.error())->Code, "internal");
    EXPECT_FALSE(fs::exists(dir_ / "args")) << handler;
  }
  // The names are looked for anywhere in the id and in any case, so reverse-domain ids and
  // "kmail2" match as well.
  for (std::string handler : {"thunderbird.desktop", "org.mozilla.Thunderbird.desktop", "org.gnome.Evolution.desktop",
                              "org.kde.kmail2.desktop"})
    EXPECT_TRUE(HandlerTakesAttachments(handler)) << handler;

  // No xdg-email on PATH: a file error.
  fs::remove(dir_ / "bin" / "xdg-email");
  ::setenv("QV_TEST_HANDLER", "thunderbird.desktop", 1);
  // xdg-mime is still in place and names a fitting handler, so the failure comes from starting
  // xdg-email.
  st = MailDraft(std::nullopt, "S", "B", "/tmp/x.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(apperr::From(st.error())->Code, "io");
  // Just the prefix is compared, because the rest carries the system's own error text.
  EXPECT_TRUE(apperr::From(st.error())->Message.starts_with("file error: ")) << apperr::From(st.error())->Message;
}

// A mail program started in the foreground keeps xdg-email running: after the wait the draft
// counts as opened, and a failure it reports later changes nothing.
TEST_F(MailDraftTest, ForegroundMailProgramCountsAsOpened) {
  ::setenv("QV_TEST_SLEEP", "12", 1);
  ::setenv("QV_TEST_EXIT", "1", 1);
  auto t0 = std::chrono::steady_clock::now();
  // The script sleeps 12 seconds, longer than the wait of 10, so its exit status of 1 comes after
  // the draft has been answered as opened.
  EXPECT_TRUE(MailDraft(std::nullopt, "S", "B", "/tmp/x.pdf"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kMailWait);
  // The upper bound equals the script's 12 seconds of sleep, so a call that waited for its end
  // would fail here.
  EXPECT_LT(took, kMailWait + std::chrono::seconds(2));
}

}  // namespace
}  // namespace qv::docs
