/*
 * The tests run the bridge functions directly, with no window or web view. The first group passes
 * messages, tokens, events and addresses as plain strings and compares the results, refusals
 * included. SchemeTest builds a small folder tree for each test and sends addresses through
 * Answer, checking status, headers and byte span for embedded files and for files on disk. Files
 * that must be refused are placed just outside the data folder or linked from inside it.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include "json/json.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
// As long as a token from NewToken. The 64 b's below therefore get as far as the byte comparison,
// while the 10-character prefix already fails on its length.
const std::string kToken(64, 'a');

TEST(Bridge, CallsNeedTheTokenOfThisRun) {
  // The args member is a JSON string holding JSON, so the expected result is its unescaped text.
  auto ok = ReadCall(R"({"token":")" + kToken + R"(","command":"contact_get","args":"{\"id\":1}"})", kToken);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->command, "contact_get");
  EXPECT_EQ(ok->args, R"({"id":1})");

  // A frame or another page: no token, another one, a prefix of it, or no message at all.
  for (std::string msg : {std::string(R"({"command":"contact_get","args":"{}"})"),
                          R"({"token":")" + std::string(64, 'b') + R"(","command":"contact_get"})",
                          R"({"token":")" + kToken.substr(0, 10) + R"(","command":"contact_get"})",
                          std::string(R"({"token":"","command":"x"})"), std::string("[1]"), std::string("nope")}) {
    auto r = ReadCall(msg, kToken);
    EXPECT_FALSE(r) << msg;
  }
  // The token is right here, so the refusal comes from the missing command alone.
  EXPECT_FALSE(ReadCall(R"({"token":")" + kToken + R"(","args":"{}"})", kToken));  // no command
  auto ev = ReadSentEvent(R"({"token":")" + kToken + R"(","event":"capture:saved","payload":{"id":3}})", kToken);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "capture:saved");
  // The payload was sent as an object, not a string, and comes back encoded as text.
  EXPECT_EQ(ev->payload, R"({"id":3})");
  EXPECT_FALSE(ReadSentEvent(R"({"event":"capture:saved","payload":1})", kToken));

  auto refused = json::Parse(RefusedEnvelope());
  ASSERT_TRUE(refused);
  // A refusal has no "ok" member at all, so a reader can tell the two kinds of envelope apart by
  // which member is present.
  EXPECT_EQ(refused->Find("ok"), nullptr);
  EXPECT_EQ(refused->Get("err").Get("message").AsString(), "calls are accepted only from the program's own page");
}

TEST(Bridge, TokensDifferAndTheScriptKeepsToTheTopFrame) {
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  std::string s = TokenScript(*a);
  EXPECT_NE(s.find("window.top === window && location.protocol === 'quorvane:'"), std::string::npos) << s;
  // The token must stand in the script as a quoted string; its hex digits need no escaping.
  EXPECT_NE(s.find('"' + *a + '"'), std::string::npos);
}

TEST(Bridge, EventScriptsCarryOneJsonValue) {
  EXPECT_EQ(*DispatchScript("followups:changed", ""),
            R"(window.__quorvane && window.__quorvane.dispatch("followups:changed", null);)");
  EXPECT_EQ(*DispatchScript("rules:fired", " 3 "),
            R"(window.__quorvane && window.__quorvane.dispatch("rules:fired", 3);)");
  // A name cannot break out of its string; data that is not exactly one value is not sent.
  EXPECT_EQ(*DispatchScript("x\");alert(1);//", "{}"),
            R"(window.__quorvane && window.__quorvane.dispatch("x\");alert(1);//", {});)");
  // In order: an unfinished object, two values, a value followed by code, and a JavaScript word
  // that is not JSON.
  for (std::string_view bad : {"{", "1 2", "1);alert(1", "undefined"}) EXPECT_FALSE(DispatchScript("e", bad)) << bad;
}

TEST(Bridge, OwnAddresses) {
  for (std::string_view u :
       {"quorvane://app/?native=1", "quorvane://app/?native=1#/capture", "quorvane://app", "about:blank"}) {
    EXPECT_TRUE(IsOwnAddress(u)) << u;
  }
  for (std::string_view u : {"https://example.com/", "quorvane://app.evil/", "quorvane://other/", "file:///etc/passwd",
                             "http://127.0.0.1:1430/", "data:text/html,x"}) {
    EXPECT_FALSE(IsOwnAddress(u)) << u;
  }
}

// Each test gets its own data folder, with a sibling folder beside it that must stay out of reach.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and removing the folder
    // first clears what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("qv-scheme-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "attachments");
    // The name starts with "data", so a check that only compared path prefixes as text would let
    // this folder through.
    fs::create_directories(root_ / "data-old");
    std::ofstream(root_ / "data" / "attachments" / "note.txt") << "hello file";
    std::ofstream(root_ / "data-old" / "x.txt") << "old";
    // The link lies inside the data folder but leads outside it, so its own path alone looks
    // acceptable.
    fs::create_symlink(root_ / "data-old" / "x.txt", root_ / "data" / "link.txt");
  }
  void TearDown() override { fs::remove_all(root_); }
  SchemeAnswer Get(const std::string& uri, serve::FileConditions c = {}) {
    return Answer(uri, (root_ / "data").string(), c);
  }
  // Gives the first header of that name, compared with case, or an empty string when there is
  // none.
  static std::string Header(const SchemeAnswer& a, std::string_view name) {
    for (const auto& [k, v] : a.headers) {
      if (k == name) return v;
    }
    return "";
  }
  std::string Url(const fs::path& p) {
    std::string out;
    // Bytes are read as unsigned because isalnum is undefined for negative values, and so that
    // each escape has exactly two digits. A space becomes "%20", which QueryValue turns back.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
        out += char(c);
      else
        out += "%" + fmt::format("{:02X}", c);
    }
    return "quorvane://app/localfile?path=" + out;
  }
  fs::path root_;
};

TEST_F(SchemeTest, InterfaceFilesAndTheLocalFileRoute) {
  // The query and fragment must both be dropped for this to reach index.html.
  SchemeAnswer index = Get("quorvane://app/?native=1#/capture");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_NE(index.data.find("<title>Quorvane</title>"), std::string_view::npos);
  EXPECT_EQ(Get("quorvane://app/index.html").data, index.data);
  EXPECT_EQ(Get("quorvane://app/no-such.js").status, 404);
  EXPECT_EQ(Get("quorvane://app/localfile/x").status, 404);  // the interface's files, not the route

  SchemeAnswer file = Get(Url(root_ / "data" / "attachments" / "note.txt"));
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_TRUE(file.fd);
  // "hello file" is 10 bytes, and without a range the whole file is the span.
  EXPECT_EQ(file.length, 10u);
  EXPECT_EQ(Header(file, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(file, "Content-Security-Policy"), "sandbox");

  serve::FileConditions range;
  // From byte 6 to the end of 10 bytes leaves 4, the word "file".
  range.range = "bytes=6-";
  SchemeAnswer part = Get(Url(root_ / "data" / "attachments" / "note.txt"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.offset, 6u);
  EXPECT_EQ(part.length, 4u);

  struct Refusal {
    fs::path path;
    int status;
    std::string body;
  };
  // The cases are a path climbing out with "..", a direct path outside, the link, the data folder
  // itself, and a missing file inside it.
  for (const Refusal& r :
       {Refusal{root_ / "data" / ".." / "data-old" / "x.txt", 403, "outside the data folder\n"},
        Refusal{root_ / "data-old" / "x.txt", 403, "outside the data folder\n"},
        Refusal{root_ / "data" / "link.txt", 403, "outside the data folder\n"},
        Refusal{root_ / "data", 403, "outside the data folder\n"}, Refusal{root_ / "data" / "missing.txt", 404, ""}}) {
    SchemeAnswer a = Get(Url(r.path));
    EXPECT_EQ(a.status, r.status) << r.path;
    // An empty expected body means the text is not checked, as for the missing file.
    if (!r.body.empty()) {
      EXPECT_EQ(a.body, r.body) << r.path;
    }
    // A refusal must not carry an open descriptor, whatever its status.
    EXPECT_FALSE(a.fd) << r.path;
  }
}

}  // namespace
}  // namespace qv::desktop
