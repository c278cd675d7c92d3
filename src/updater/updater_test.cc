/*
 * Tests version comparison, the update check and the periodic loop against HTTP servers run on
 * loopback. In FeedTest a test sets a reply with Answer, calls Check or Find, or runs a Loop, and
 * then inspects the result and the requests the handler recorded. The handler runs on another
 * thread than the test, so mu_ guards the reply and the recorded requests. The feed tests are
 * skipped without QV_DEV_BUILD, while the protocol and configuration tests run in both builds and
 * expect a different outcome in each.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "apperr/error.h"
#include "config/platform.h"
#include "updater/http.h"
#include "updater/testing.h"

namespace qv::updater {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(VersionTest, Order) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Text after "+" has no effect on the order, and a prerelease ranks below its own release.
  // Numeric prerelease parts compare as numbers, so rc.10 is newer than rc.2 although "10" sorts
  // before "2" as text. A word ranks above a number, and a longer list above its own prefix.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", false},
      {"1.2.3+build7", "1.2.3", false},
      {"1.2.4-beta.1", "1.2.3", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.10", "1.2.3-rc.2", true},
      {"1.2.3-rc.2", "1.2.3-rc.10", false},
      {"1.2.3-alpha", "1.2.3-1", true},
      {"1.2.3-alpha.1", "1.2.3-alpha", true},
      {"1.2.3-alpha", "1.2.3-alpha.1", false},
      {"2.0.0", "1.99.99", true},
      {"1.10.0", "1.9.0", true},
      {" 1.0.1 ", "1.0.0", true},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", false},
  };
  for (const Case& c : cases) {
    auto r = NewerThan(c.candidate, c.current);
    ASSERT_TRUE(r) << c.candidate << ": " << r.error().Text();
    EXPECT_EQ(*r, c.newer) << c.candidate << " vs " << c.current;
  }
  // An empty prerelease means a full release, so it ranks above a named one: "" against "a" gives
  // 1.
  EXPECT_EQ(ComparePre("", ""), 0);
  EXPECT_EQ(ComparePre("", "a"), 1);
  EXPECT_EQ(ComparePre("a", ""), -1);
  EXPECT_EQ(ComparePre("a.b", "a.b"), 0);
}

TEST(VersionTest, BadVersions) {
  struct Case {
    const char* text;
    const char* err;
  };
  // The message quotes what is left after one leading "v" and the prerelease are cut off:
  // "vv1.2.3" is reported as "v1.2.3" and "1.2.x-rc" as "1.2.x". A capital "V" is not cut, and a
  // number too large to hold is an error rather than a wrapped value.
  const Case cases[] = {
      {"1.2", R"(bad version "1.2")"},
      {"V1.2.3", R"(bad version "V1.2.3")"},
      {"1.2.3.4", R"(bad version "1.2.3.4")"},
      {"1..3", R"(bad version "1..3")"},
      {"", R"(bad version "")"},
      {"1.2.x-rc", R"(bad version "1.2.x")"},
      {"vv1.2.3", R"(bad version "v1.2.3")"},
      {"1.2.99999999999999999999", R"(bad version "1.2.99999999999999999999")"},
  };
  for (const Case& c : cases) {
    auto r = ParseVersion(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The candidate's error comes first.
  auto both = NewerThan("1", "2");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), R"(bad version "1")");
}

// A feed served on loopback; each answer is set per test.
class FeedTest : public TempDir {
 protected:
  // The skip returns from here before the directory and server are set up, and gtest then does not
  // run the test body.
  void SetUp() override {
#ifndef QV_DEV_BUILD
    GTEST_SKIP() << "release builds speak only https; the loopback feed is plain http";
#endif
    ASSERT_NO_FATAL_FAILURE(TempDir::SetUp());
    // The route is registered before Start and matches any path below /updates/, so tests can vary
    // the path and query freely.
    server_.srv().Get(R"(/updates/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // One lock covers the recording and the reply, so the status and body sent belong to the
      // same Answer call.
      std::lock_guard g(mu_);
      requests_.push_back(req);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Start();
  }
  void Answer(int status, std::string body) {
    std::lock_guard g(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The key only has to be non-empty here: Check and Find succeed with "key", which is no real
  // public key.
  Config Cfg(std::string path = "/updates/latest.json") { return {server_.URL(path), "key"}; }
  // Gives the error text after checking its code, or "no error" on success, so a test that only
  // needs some failure can compare against that string. A wrong code fails the test but still
  // returns the text.
  std::string Err(const Result<std::optional<Info>>& r, const char* code = "internal") {
    if (r) return "no error";
    EXPECT_TRUE(apperr::HasCode(r.error(), code)) << r.error().Text();
    return r.error().Text();
  }

  Server server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<httplib::Request> requests_;
};

TEST_F(FeedTest, RequestCarriesThePlaceholdersAndHeaders) {
  Answer(204, "{}");
  // {{arch}} appears twice to show that repeated placeholders are all replaced, not just the
  // first.
  auto r = Check(Cfg("/updates/latest.json?v={{current_version}}&t={{target}}&a={{arch}}&again={{arch}}"));
  ASSERT_TRUE(r) << r.error().Text();
  // Must be fatal, because the next line indexes the first request.
  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.get_param_value("v"), "1.0.0");
  EXPECT_EQ(req.get_param_value("t"), "linux");
  EXPECT_TRUE(req.get_param_value("a") == "x86_64" || req.get_param_value("a") == "aarch64");
  EXPECT_EQ(req.get_param_value("again"), req.get_param_value("a"));
  EXPECT_EQ(req.get_header_value("User-Agent"), "Quorvane/1.0.0");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
}

TEST_F(FeedTest, Answers) {
  // The name under which a manifest lists this machine's build, for example "linux-x86_64".
  const std::string key = "linux-" + std::string(platform::kArchitecture);
  struct Case {
    const char* name;
    int status;
    std::string body;
    // With an empty err, nullopt means the check succeeded and found nothing to install.
    std::optional<Update> want;
    std::string err;  // internal error text when the check fails
  };
  // A top-level url wins over the platforms map, but an empty one counts as absent. In the map the
  // "-app" entry is tried before the plain one. The reported version loses its "v", so "v1.1.0"
  // becomes "1.1.0", and null notes become nullopt. Version 1.0.0 yields no update because it
  // equals the running version.
  const std::vector<Case> cases = {
      {"no content, any body", 204, "not json at all", std::nullopt, ""},
      {"not newer", 200, R"({"version":"1.0.0","url":"https://x/a.tar.gz","signature":"s"})", std::nullopt, ""},
      {"404", 404, "nope", std::nullopt, "update server answered 404 Not Found"},
      {"500", 500, "", std::nullopt, "update server answered 500 Internal Server Error"},
      {"not a manifest", 200, "[1,2]", std::nullopt, "bad update manifest: expected an object, not an array"},
      {"not json", 200, "<html>", std::nullopt,
       "bad update manifest: invalid character '<' looking for beginning of value"},
      {"bad feed version", 200, R"({"version":"1.2"})", std::nullopt, R"(bad version "1.2")"},
      {"own url first", 200,
       R"({"version":"v1.1.0","notes":"n","url":"https://x/all.zip","signature":"S","platforms":{")" + key +
           R"(":{"url":"https://x/p","signature":"P"}}})",
       Update{{"1.1.0", "n"}, "https://x/all.zip", "S"}, ""},
      {"members in any letter case", 200,
       R"({"VERSION":"1.1.0","Notes":null,"PLATFORMS":{")" + key + R"(":{"URL":"https://x/p","Signature":"P"}}})",
       Update{{"1.1.0", std::nullopt}, "https://x/p", "P"}, ""},
      {"app entry before the plain one", 200,
       R"({"version":"1.1.0","url":"","platforms":{")" + key + R"(":{"url":"u1","signature":"s1"},")" + key +
           R"(-app":{"url":"u2","signature":"s2"}}})",
       Update{{"1.1.0", std::nullopt}, "u2", "s2"}, ""},
      {"only other platforms", 200,
       R"({"version":"1.1.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"},"windows-x86_64":{"url":"u","signature":"s"}}})",
       std::nullopt, "the update has no build for " + key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    // Find is used instead of Check because its result also holds the url and signature compared
    // below.
    auto r = Find(Cfg());
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(apperr::HasCode(r.error(), "internal")) << r.error().Text();
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // The result has two layers, error or success and then update or none; both are settled before
    // the update is dereferenced.
    ASSERT_EQ(r->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*r)->info, c.want->info);
      EXPECT_EQ((*r)->url, c.want->url);
      EXPECT_EQ((*r)->signature, c.want->signature);
    }
  }
}

TEST_F(FeedTest, ConfigurationAndTransportFailures) {
  // A missing feed address is reported with the code "validation", unlike the transport failures
  // below, which carry "internal".
  auto none = Check(Config{"", "key"});
  EXPECT_EQ(Err(none, "validation"), "Updates are not configured in this build");
  EXPECT_FALSE((Config{"", "key"}.Enabled()));
  EXPECT_FALSE((Config{"https://x", ""}.Enabled()));

  // Nothing listens there any more.
  int closed = 0;
  {
    Server gone;
    gone.Start();
    // The port has to be read while the server still exists, since it is destroyed at the end of
    // this block.
    closed = gone.port();
  }
  auto refused = Check(Config{"http://127.0.0.1:" + std::to_string(closed) + "/updates/latest.json", "k"});
  EXPECT_NE(Err(refused), "no error");

  // Other protocols are never spoken, whatever the address says.
  auto file = Check(Config{"file:///etc/passwd", "k"});
  EXPECT_NE(Err(file), "no error");
  auto bad = Check(Config{"ht tp://", "k"});
  EXPECT_NE(Err(bad), "no error");
}

TEST_F(FeedTest, RedirectsAreFollowedButNotToOtherProtocols) {
  Answer(200, R"({"version":"1.1.0","url":"u","signature":"s"})");
  Server hop;
  // A second server on its own port sends the client on to the feed, so following the redirect
  // means connecting to another origin.
  hop.srv().Get("/to-feed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.URL("/updates/latest.json"));
  });
  hop.srv().Get("/to-file",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  hop.Start();
  auto r = Check(Config{hop.URL("/to-feed"), "k"});
  ASSERT_TRUE(r) << r.error().Text();
  // The hop serves no manifest itself, so finding version 1.1.0 proves that the redirect was
  // followed.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.1.0");
  // The first request here is ordinary http and succeeds; it is the redirect target that has to be
  // refused.
  EXPECT_NE(Err(Check(Config{hop.URL("/to-file"), "k"})), "no error");
}

TEST_F(FeedTest, UntrustedCertificateFailsBeforeAnyRequest) {
  fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  SelfSigned(cert, key);
  // Atomic because the handler runs on the server's thread, and declared before the server so that
  // it outlives the handler's reference to it.
  std::atomic<int> reached = 0;
  Server tls(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  tls.srv().Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    reached++;
    res.set_content(R"({"version":"9.0.0","url":"u","signature":"s"})", "application/json");
  });
  tls.Start();
  // The manifest offers 9.0.0, so if the certificate were accepted the check would succeed and the
  // counter would rise. Both are tested, to show that the failure comes before the request is
  // sent.
  auto r = Check(Config{tls.URL("/updates/latest.json", "https"), "k"});
  EXPECT_NE(Err(r), "no error");
  EXPECT_EQ(reached, 0);
}

// Does not use FeedTest, whose SetUp would skip the release branch below.
TEST(ProtocolTest, PlainHttpOnlyInDevelopmentBuilds) {
  Server plain;
  plain.srv().Get("/updates/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  plain.Start();
  auto r = Check(Config{plain.URL("/updates/latest.json"), "k"});
#ifdef QV_DEV_BUILD
  EXPECT_TRUE(r) << r.error().Text();
#else
  ASSERT_FALSE(r);
  EXPECT_TRUE(apperr::HasCode(r.error(), "internal")) << r.error().Text();
#endif
}

TEST(StatusLineTest, CodeAndReason) {
  EXPECT_EQ(StatusLine(404), "404 Not Found");
  EXPECT_EQ(StatusLine(503), "503 Service Unavailable");
  // A code without a known reason phrase falls back to "status code N", so the number appears
  // twice.
  EXPECT_EQ(StatusLine(299), "299 status code 299");
}

// The variables belong to the whole process. The test uses only EXPECT, so a failed check still
// reaches the unsetenv calls at the end and later tests are not affected.
TEST(ConfigTest, EnvironmentOverridesOnlyInDevelopmentBuilds) {
  ::setenv("QUORVANE_UPDATE_URL", "https://example.test/updates/latest.json", 1);
  ::setenv("QUORVANE_UPDATER_PUBKEY", "a2V5", 1);
  Config c = Configured();
#ifdef QV_DEV_BUILD
  EXPECT_EQ(c.feedURL, "https://example.test/updates/latest.json");
  EXPECT_EQ(c.publicKey, "a2V5");
  EXPECT_TRUE(Enabled());
#else
  // Release builds keep the built-in (here empty) values.
  EXPECT_EQ(c.feedURL, "");
  EXPECT_EQ(c.publicKey, "");
  EXPECT_FALSE(Enabled());
#endif
  // Empty variables change nothing.
  ::setenv("QUORVANE_UPDATE_URL", "", 1);
  ::setenv("QUORVANE_UPDATER_PUBKEY", "", 1);
  // The settings are read again on this call: in a development build the address seen above has to
  // be gone.
  EXPECT_EQ(Configured().feedURL, "");
  EXPECT_FALSE(Enabled());
  ::unsetenv("QUORVANE_UPDATE_URL");
  ::unsetenv("QUORVANE_UPDATER_PUBKEY");
}

// The gate starts closed, and three calls to it without a request or event show that a closed turn
// is skipped without ending the loop. Opening it must then produce events. The mutex, condition
// variable and counters live outside the inner block because the callbacks use them by reference
// until the loop is destroyed.
TEST_F(FeedTest, LoopChecksAtOnceThenEachPeriodWhileTheGateAllows) {
  Answer(200, R"({"version":"1.1.0","notes":"new","url":"u","signature":"s"})");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::atomic<int> asked = 0;
  std::atomic<bool> open = false;
  {
    Loop loop(
        Cfg(),
        [&](std::string_view e, std::string_view p) {
          std::lock_guard g(mu);
          events.push_back(std::string(e) + " " + std::string(p));
          cv.notify_all();
        },
        [&] {
          asked++;
          cv.notify_all();
          return open.load();
        },
        20ms);
    // Closed: turns are skipped, the loop goes on.
    std::unique_lock lk(mu);
    // Waiting releases mu so the event callback can run. As lk is declared after loop, it is also
    // unlocked before the loop's destructor runs; otherwise a callback blocked on mu could keep
    // the loop from ending.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return asked >= 3; }));
    EXPECT_TRUE(events.empty());
    {
      std::lock_guard g(mu_);
      EXPECT_TRUE(requests_.empty());
    }
    open = true;
    // A second event shows that the check repeats each period and that the same version is
    // reported again.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return events.size() >= 2; }));
    // The payload carries only the version and notes; the url and signature from the manifest are
    // left out.
    EXPECT_EQ(events[0], R"(update:available {"version":"1.1.0","notes":"new"})");
  }
  // Ended with the loop: no more requests.
  size_t n;
  {
    std::lock_guard g(mu_);
    n = requests_.size();
  }
  // Three periods of 20ms, enough for a loop that was still running to send another request.
  std::this_thread::sleep_for(60ms);
  std::lock_guard g(mu_);
  EXPECT_EQ(requests_.size(), n);
}

TEST_F(FeedTest, LoopFirstCheckIsImmediateAndFailuresDoNotStopIt) {
  Answer(500, "");
  std::atomic<int> asked = 0;
  {
    // A day-long period: only the check at start can reach the feed.
    Loop loop(Cfg(), nullptr, [&] { return ++asked > 0; });
    auto end = std::chrono::steady_clock::now() + 10s;
    // The lock is taken anew on each pass so the handler can record its request in between. If
    // none arrives within 10 seconds, the size check after the block fails instead of the test
    // hanging.
    while (std::chrono::steady_clock::now() < end) {
      std::lock_guard g(mu_);
      if (!requests_.empty()) break;
    }
  }  // destroying it does not wait a day
  std::lock_guard g(mu_);
  EXPECT_EQ(requests_.size(), 1u);
  // A loop without a configuration does nothing at all.
  Loop idle(
      Config{"", ""}, nullptr, [&] { return ++asked > 0; }, 1ms);
  std::this_thread::sleep_for(20ms);
  // The first loop asked the gate once. With a 1ms period the idle loop had about 20 chances to
  // ask again, so a count still at 1 shows that it never did.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace qv::updater
