/*
 * Tests the native commands with and without a desktop behind them, along with the helpers that
 * build filter patterns, shell quoting and the MCP snippets. A fake Native is installed through
 * SetAppNative, answers from fields the test sets, and records what it was asked, so both the JSON
 * answer and the request can be checked. The installed Native is shared by the whole process, so
 * the fixture removes it after each of its tests. Readiness is tried on real files in a temporary
 * folder.
 */
#include "commands/native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/cmdtest.h"
#include "config/paths.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

// Canned panel answers; records what each panel was asked to show.
class FakeNative final : public Native {
 public:
  // The request is recorded even when the answer is a cancel, so the indexes in opened count
  // calls, not choices.
  std::optional<std::vector<std::string>> DialogOpen(const OpenPanel& p) override {
    opened.push_back(p);
    return openAnswer;
  }
  std::optional<std::string> DialogSave(const SavePanel& p) override {
    saved.push_back(p);
    return saveAnswer;
  }
  // One flag makes opening and revealing fail, each with its own text, so a test can tell which
  // message came through.
  Status OpenPath(std::string_view) override { return fail ? Fail(Err::Plain("no application opens it")) : Status{}; }
  Status RevealPath(std::string_view) override { return fail ? Fail(Err::Plain("no file manager")) : Status{}; }
  Result<bool> NotificationsAvailable() override { return true; }
  void WindowAction(std::string_view a) override { actions.emplace_back(a); }

  // Empty until a test sets it, which stands for a cancelled panel.
  std::optional<std::vector<std::string>> openAnswer;
  std::optional<std::string> saveAnswer;
  bool fail = false;
  std::vector<OpenPanel> opened;
  std::vector<SavePanel> saved;
  std::vector<std::string> actions;
};

class NativeTest : public CommandTest {
 protected:
  // Without this the next test would find this one's fake still installed and could not check the
  // behaviour without a desktop.
  void TearDown() override {
    SetAppNative(nullptr);
    CommandTest::TearDown();
  }
};

TEST(FilterPattern, OneLeadingDotDropped) {
  EXPECT_EQ(FilterPattern({"csv"}), "*.csv");
  EXPECT_EQ(FilterPattern({".csv"}), "*.csv");
  EXPECT_EQ(FilterPattern({".csv", "txt"}), "*.csv;*.txt");
  // No extensions give an empty pattern, not "*".
  EXPECT_EQ(FilterPattern({}), "");
}

TEST_F(NativeTest, WithoutTheWindowTheyAnswerAndDoNothing) {
  // Checks that each name is registered, so a missing command is reported by its own name.
  for (const char* n : {"app_version", "dialog_open", "dialog_save", "open_url", "open_path", "reveal_path",
                        "notification_permission", "notification_granted", "window_action", "mcp_info"}) {
    EXPECT_TRUE(std::ranges::count(Names(), std::string(n))) << n;
  }
  EXPECT_EQ(Ok("app_version"), R"("1.0.0")");
  EXPECT_EQ(Ok("dialog_open", R"({"multiple":true,"filters":[{"name":"CSV","extensions":["csv"]}]})"), "null");
  EXPECT_EQ(Ok("dialog_save", R"({"defaultPath":"export.csv"})"), "null");
  EXPECT_EQ(Ok("notification_permission"), "false");
  EXPECT_EQ(Ok("notification_granted"), "false");
  EXPECT_EQ(Ok("open_path", R"({"path":"/nowhere/x.pdf"})"), "null");
  EXPECT_EQ(Ok("reveal_path", R"({"path":"/nowhere/x.pdf"})"), "null");
  EXPECT_EQ(Ok("window_action", R"({"action":"hide"})"), "null");
  EXPECT_EQ(Ok("window_action", R"({"action":"minimise"})"), "null");
  // This one does not ask for a Native; it is answered by the fixture's shell.
  EXPECT_EQ(Ok("open_url", R"({"url":"https://example.com"})"), "null");
  // Wrong argument types are refused even with no desktop, so decoding comes before the search for
  // one.
  apperr::Error bad = Fails("dialog_open", R"({"multiple":"yes"})");
  EXPECT_EQ(bad.Code, "validation");
  EXPECT_TRUE(bad.Message.starts_with("invalid arguments: ")) << bad.Message;
}

TEST_F(NativeTest, PanelsAnswerTheChoiceOrNull) {
  auto fake = std::make_shared<FakeNative>();
  // The test keeps its own pointer, so it can change the answers between commands.
  SetAppNative(fake);
  fake->openAnswer = std::vector<std::string>{"/home/u/a.csv"};
  // With "multiple" left out, one file is asked for. The extensions reach the panel as sent, dots
  // included; FilterPattern is applied here by the test.
  EXPECT_EQ(Ok("dialog_open", R"({"filters":[{"name":"Tables","extensions":[".csv","txt"]}]})"),
            R"(["/home/u/a.csv"])");
  ASSERT_EQ(fake->opened.size(), 1u);
  EXPECT_FALSE(fake->opened[0].multiple);
  EXPECT_EQ(fake->opened[0].filters[0].name, "Tables");
  EXPECT_EQ(FilterPattern(fake->opened[0].filters[0].extensions), "*.csv;*.txt");
  fake->openAnswer = std::nullopt;  // cancelled
  EXPECT_EQ(Ok("dialog_open", R"({"multiple":true,"directory":true})"), "null");
  EXPECT_TRUE(fake->opened[1].multiple && fake->opened[1].directory);

  fake->saveAnswer = "/tmp/out/export.csv";
  EXPECT_EQ(Ok("dialog_save", R"({"defaultPath":"export.csv"})"), R"("/tmp/out/export.csv")");
  fake->saveAnswer = std::nullopt;
  EXPECT_EQ(Ok("dialog_save", R"({"defaultPath":"/tmp/out/export.csv"})"), "null");
  EXPECT_EQ(Ok("dialog_save", R"({"defaultPath":"/report.csv"})"), "null");
  // All three requests reached the panel, although two of them were answered with null.
  ASSERT_EQ(fake->saved.size(), 3u);
  EXPECT_EQ(fake->saved[0].folder, "");
  EXPECT_EQ(fake->saved[0].name, "export.csv");
  EXPECT_EQ(fake->saved[1].folder, "/tmp/out");
  EXPECT_EQ(fake->saved[1].name, "export.csv");
  // A file directly under the root keeps "/" as its folder; an empty one would mean the default.
  EXPECT_EQ(fake->saved[2].folder, "/");
}

TEST_F(NativeTest, FilesWindowAndNotificationsThroughTheDesktop) {
  auto fake = std::make_shared<FakeNative>();
  SetAppNative(fake);
  EXPECT_EQ(Ok("open_path", R"({"path":"/tmp/a.pdf"})"), "null");
  EXPECT_EQ(Ok("notification_granted"), "true");
  EXPECT_EQ(Ok("window_action", R"({"action":"focus"})"), "null");
  EXPECT_EQ(fake->actions, (std::vector<std::string>{"focus"}));
  // Set after the successful calls, so the same commands are seen both succeeding and failing.
  fake->fail = true;
  apperr::Error open = Fails("open_path", R"({"path":"/tmp/a.pdf"})");
  EXPECT_EQ(open.Code, "internal");
  // open_path puts its own words before the desktop's message, while reveal_path passes the
  // message on as it is.
  EXPECT_EQ(open.Message, "could not open the file: no application opens it");
  EXPECT_EQ(Fails("reveal_path", R"({"path":"/tmp/a.pdf"})").Message, "no file manager");
}

TEST(McpInfo, QuotingSnippetsAndReadiness) {
  EXPECT_EQ(ShellQuote("/opt/tools/quorvane-mcp"), "/opt/tools/quorvane-mcp");
  EXPECT_EQ(ShellQuote(""), "");
  EXPECT_EQ(ShellQuote("/home/u/My Apps/quorvane-mcp"), "'/home/u/My Apps/quorvane-mcp'");
  // The doubled backslash is C++ escaping; the shell text holds a single one.
  EXPECT_EQ(ShellQuote("/home/o'brien/quorvane-mcp"), "'/home/o'\\''brien/quorvane-mcp'");

  // Nothing has to exist at this path for the snippets to be made.
  McpInfo info = McpInfoFor("/opt/tools/quorvane-mcp");
  EXPECT_EQ(
      info.claudeDesktop,
      "{\n  \"mcpServers\": {\n    \"quorvane\": {\n      \"command\": \"/opt/tools/quorvane-mcp\"\n    }\n  }\n}");
  EXPECT_EQ(info.claudeCode, "claude mcp add --scope user quorvane -- /opt/tools/quorvane-mcp");
  EXPECT_FALSE(info.ready);  // missing
  // Pins the number of read-risk tools. Adding or removing one means changing this and the same
  // count in the last test.
  ASSERT_EQ(info.tools.size(), 16u);
  // No HTML escaping in the snippet.
  EXPECT_NE(McpInfoFor("/opt/a&b<c>/quorvane-mcp").claudeDesktop.find("/opt/a&b<c>/"), std::string::npos);

  // The process id keeps test runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("qv-mcpinfo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string content;
    bool ready;
  };
  // In turn: an empty file, a 100-byte script, a script of 5002 bytes refused for its "#!", a file
  // of exactly 4096 bytes just under the limit, and 5004 bytes that pass. "\x7f" stands apart from
  // "ELF" because the E would otherwise be read as part of the hex escape.
  for (const Case& c : {Case{"", false}, Case{"#!/bin/sh\n" + std::string(90, '#'), false},
                        Case{"#!" + std::string(5000, 'x'), false}, Case{std::string(4096, '\x7f'), false},
                        Case{"\x7f"
                             "ELF" +
                                 std::string(5000, '\0'),
                             true}}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read below.
    std::ofstream(dir / "quorvane-mcp", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(McpInfoFor((dir / "quorvane-mcp").string()).ready, c.ready) << c.content.size();
  }
  fs::remove_all(dir);
}

TEST_F(NativeTest, McpInfoNamesTheServerBesideTheProgram) {
  // The setting names a single tool, yet 16 are expected further down: the list does not follow
  // it.
  Sql("INSERT INTO settings (key, value) VALUES ('mcpTools', 'search_records')");
  json::Value v = OkV("mcp_info");
  std::vector<std::string> keys;
  for (const auto& m : v.Members()) keys.push_back(m.key);
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "ready", "claudeDesktop", "claudeCode", "tools"}));
  // The test process is the program here, so the expected path lies beside the test executable.
  auto self = config::ProgramPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(v.Get("path").AsString(), (fs::path(*self).parent_path() / "quorvane-mcp").string());
  EXPECT_EQ(v.Get("tools").size(), 16u);
  EXPECT_TRUE(v.Get("tools").Items()[0].Find("name"));
}

}  // namespace
}  // namespace qv::commands
