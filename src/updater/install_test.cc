/*
 * Runs the installer end to end against a loopback HTTP server: a case builds an archive, Publish
 * signs it and offers it in the feed, and Install fetches it, checks it and swaps it into a
 * throwaway bundle in a temporary folder. Failure cases then compare the error text and confirm
 * that the old program is still there with no work folder beside it. Other tests call Download,
 * ReplaceBundle, SafeJoin and FindApp directly. The test body and the server's handlers share the
 * feed and the served files under one mutex, which must not be held while a request is running.
 */
#include "updater/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>

#include "apperr/error.h"
#include "log/log.h"
#include "updater/testing.h"

namespace qv::updater {
namespace {

using namespace testing;

// Written out rather than taken from platform::kBundleMarker, so a changed marker name makes these
// tests fail.
constexpr const char* kMarker = ".quorvane-bundle";

// The archive of a version whose bundle sits one folder deep, as releases are packed.
std::vector<Entry> Release(const std::string& version, const std::string& prefix = "") {
  // Tests insert entries by position: the version folder must stay first and README last, with the
  // bundle's own files between them. With version 1.1.0 and prefix "/", root is
  // "/1.1.0/Quorvane/".
  std::string root = prefix + version + "/Quorvane/";
  return {
      {prefix + version + "/", "", 0755, 'd'},
      {root + kMarker, version},
      {root + "bin/quorvane", "#!/bin/sh\necho " + version + "\n", 0755},
      {root + "share/notes.txt", "no permission bits", 0},
      {prefix + version + "/README", "beside the bundle, not installed"},
  };
}

class InstallTest : public TempDir {
 protected:
  void SetUp() override {
#ifndef QV_DEV_BUILD
    // Skipping returns from SetUp and keeps the test body from running, so release builds count
    // these tests as skipped, not failed.
    GTEST_SKIP() << "release builds speak only https; the loopback feed is plain http";
#endif
    // A fatal failure inside the base SetUp would only leave that function; the macro makes this
    // one stop too.
    ASSERT_NO_FATAL_FAILURE(TempDir::SetUp());
    keys_ = std::make_unique<Keys>(dir_, "maker");
    apps_ = dir_ / "apps";
    bundle_ = apps_ / "Quorvane";
    fs::create_directories(bundle_ / "bin");
    WriteFile(bundle_ / kMarker, "1.0.0");
    WriteFile(bundle_ / "bin" / "quorvane", "old program");
    ::setenv("QV_UNUSED", "", 1);
    // CurrentBundle climbs from this path over bin to the folder with the marker. Left empty, it
    // would look at the test program's own path, and an install would end with the validation
    // error.
    opts_.executable = (bundle_ / "bin" / "quorvane").string();
    log::SetupAt((dir_ / "log").string(), false);

    server_.srv().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      // Queued feeds are used up one by one; once the queue is empty, feed_ answers each further
      // request and stays as it is.
      std::string manifest = feeds_.empty() ? feed_ : feeds_.front();
      if (!feeds_.empty()) feeds_.erase(feeds_.begin());
      res.set_content(manifest, "application/json");
    });
    server_.srv().Get(R"(/pkg/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Started last, so the routes are in place before a request can arrive.
    server_.Start();
  }
  void TearDown() override { TempDir::TearDown(); }

  // Serves archive under name and a feed offering it as version, signed by keys (or by the
  // maker's key).
  void Publish(const std::string& version, const std::string& archive, const std::string& name = "update",
               const Keys* by = nullptr, std::optional<std::string> bytesSigned = std::nullopt) {
    // Signing other bytes than those served stands for an archive that changed after it was
    // signed.
    std::string sig = (by ? by : keys_.get())->Sign(bytesSigned.value_or(archive));
    std::lock_guard g(mu_);
    files_[name] = archive;
    // The values go into the JSON without escaping, so a version or name must not hold quotes or
    // backslashes.
    feed_ = R"({"version":")" + version + R"(","notes":null,"url":")" + server_.URL("/pkg/" + name) +
            R"(","signature":")" + sig + R"("})";
  }
  // The trusted key is the maker's even when Publish signed with another, which is how the
  // wrong-key case comes about.
  Config Cfg() { return {server_.URL("/updates/latest.json"), keys_->Key()}; }

  // Everything beside the bundle (work folders would show here).
  std::set<std::string> Beside() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(apps_)) out.insert(e.path().filename().string());
    return out;
  }
  void ExpectOldBundle() {
    EXPECT_EQ(ReadFile(bundle_ / "bin" / "quorvane"), "old program");
    // A work folder left behind would appear as a second name starting with ".quorvane-update-".
    EXPECT_EQ(Beside(), std::set<std::string>{"Quorvane"});
  }
  // Answers the error's message for the caller to compare. A success gives "installed", which
  // makes that comparison fail readably instead of reading an error that is not there.
  std::string Fails(const Status& st, const char* code = "internal") {
    if (st) return "installed";
    // As the command boundary answers it.
    apperr::ErrorPtr e = apperr::From(st.error());
    EXPECT_EQ(e->Code, code) << e->Message;
    return e->Message;
  }

  std::unique_ptr<Keys> keys_;
  InstallOptions opts_;  // the bundle made here stands for the running program
  fs::path apps_, bundle_;
  Server server_;
  // Guards feed_, feeds_ and files_ between the test and the server's threads. It is not
  // recursive, so a test must not hold it when it calls Publish.
  std::mutex mu_;
  std::string feed_;
  std::vector<std::string> feeds_;  // answered first, one per request
  std::map<std::string, std::string> files_;
};

// Follows links; a path that cannot be read gives 0, since st starts zeroed.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// An offer that is not newer makes Find answer nothing, and Install then returns success before it
// looks for the bundle or creates a work folder.
TEST_F(InstallTest, NoNewerVersionChangesNothing) {
  Publish("1.0.0", MakeArchive(Release("1.0.0")));
  ASSERT_TRUE(Install(Cfg(), std::nullopt, {}, opts_));
  ExpectOldBundle();
}

TEST_F(InstallTest, GzipTarAndZipInstall) {
  struct Case {
    const char* name;
    bool zip;
    std::string path;  // where the archive is served
    std::string prefix;
  };
  // The second case is known as a zip only by its first bytes. In the third, SafeJoin drops the
  // doubled separator, so "/1.1.0/x" lands in the work folder as "1.1.0/x".
  for (const Case& c :
       {Case{"gzip tar", false, "update.tar.gz", ""}, Case{"zip, address without .zip", true, "update", ""},
        Case{"names with a leading slash", false, "abs.tar.gz", "/"}}) {
    SCOPED_TRACE(c.name);
    // The previous case left 1.1.0 installed; starting from the old bundle again makes the checks
    // below prove that this case did the install.
    fs::remove_all(bundle_);
    fs::create_directories(bundle_ / "bin");
    WriteFile(bundle_ / kMarker, "1.0.0");
    WriteFile(bundle_ / "bin" / "quorvane", "old program");
    Publish("1.1.0", MakeArchive(Release("1.1.0", c.prefix), c.zip), c.path);
    Status st = Install(Cfg(), Info{"1.1.0", std::nullopt}, {}, opts_);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ReadFile(bundle_ / "bin" / "quorvane"), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(ReadFile(bundle_ / kMarker), "1.1.0");
    EXPECT_EQ(Mode(bundle_ / "bin" / "quorvane") & 0111, 0111u);
    // Extract turns permission 0 into 0644, and the process mask is then taken off: 022 leaves
    // 0644, 027 would leave 0640. The mask can only be read by setting one, so the call also puts
    // 022 in force.
    EXPECT_EQ(Mode(bundle_ / "share" / "notes.txt"), 0644u & ~mode_t(::umask(022) & 0777));
    ::umask(022);
    // The previous version was moved into the work folder, so it goes too when Install returns.
    EXPECT_EQ(Beside(), std::set<std::string>{"Quorvane"});
  }
}

TEST_F(InstallTest, NewerThanAnnouncedIsInstalledAndLogged) {
  std::string archive = MakeArchive(Release("1.2.0"));
  Publish("1.2.0", archive);
  Status st = Install(Cfg(), Info{"1.1.0", "older notes"}, {}, opts_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(bundle_ / kMarker), "1.2.0");
  std::string log = ReadFile(dir_ / "log" / "quorvane.log");
  // Logged before the download starts, while the line checked next is logged only after the swap.
  EXPECT_NE(log.find(R"(msg="installing a newer update than announced" announced=1.1.0 found=1.2.0)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(msg="update installed; applies on relaunch" version=1.2.0)"), std::string::npos) << log;
}

TEST_F(InstallTest, FailuresLeaveTheOldBundleAndNoWorkFolder) {
  Keys other(dir_, "other");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // Puts the extra entries right after the version folder and before the marker, so Extract meets
  // them before the bundle's files.
  auto withBundle = [](std::vector<Entry> extra) {
    auto e = Release("1.1.0");
    e.insert(e.begin() + 1, extra.begin(), extra.end());
    return e;
  };
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"changed archive",
       [&] {
         // The signature covers one byte more than the served archive holds, so Verify refuses it
         // before anything is unpacked.
         std::string a = MakeArchive(Release("1.1.0"));
         Publish("1.1.0", a, "u", nullptr, a + "x");
       },
       "The update's signature is not valid, so it was not installed"},
      {"another key", [&] { Publish("1.1.0", MakeArchive(Release("1.1.0")), "u", &other); },
       "The update was signed with a different key, so it was not installed"},
      {"a name leaving the folder",
       [&] {
         // Correctly signed, so it gets past Verify. Joined to the unpack folder "new", the name
         // cleans to "evil" beside "new", which SafeJoin refuses.
         Publish("1.1.0", MakeArchive(withBundle({{"../evil", "x"}})));
       },
       "the update archive has a bad path: ../evil"},
      {"a link to an outside folder, then a file beneath it",
       [&] {
         // An absolute target is refused at the link itself, so the file beneath it is never
         // reached and the error names the link.
         Publish("1.1.0",
                 MakeArchive(withBundle({{"1.1.0/out", outside.string(), 0777, 'l'}, {"1.1.0/out/planted", "x"}})));
       },
       "the update archive has a bad path: 1.1.0/out"},
      {"a relative link climbing out",
       [&] {
         // The link sits in new/1.1.0: the first ".." reaches new and the second already leaves
         // it.
         Publish("1.1.0", MakeArchive(withBundle({{"1.1.0/up", "../../../outside", 0777, 'l'}})));
       },
       "the update archive has a bad path: 1.1.0/up"},
      {"no bundle",
       [&] {
         // The program is there but no marker is, so FindApp searches 1.1.0 and then its bin
         // folder before it gives up.
         Publish("1.1.0", MakeArchive({{"1.1.0/bin/quorvane", "x", 0755}}));
       },
       "the update archive has no app in it"},
      {"not an archive", [&] { Publish("1.1.0", "plain bytes, no archive"); }, "the update archive is unreadable: "},
      {"archive missing",
       [&] {
         Publish("1.1.0", MakeArchive(Release("1.1.0")));
         // Taken only after Publish has released the same mutex. The feed still offers the
         // archive, so the failure comes from the download and not from the feed.
         std::lock_guard g(mu_);
         files_.clear();
       },
       "download failed: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    std::string got = Fails(Install(Cfg(), std::nullopt, {}, opts_));
    // Compared as a beginning because the archive library's own text follows "unreadable: ".
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    ExpectOldBundle();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
  }
}

TEST_F(InstallTest, LinksAreResolvedThroughTheLinksBeforeThem) {
  const std::string q = "1.1.0/Quorvane/";
  // First case: as text, five steps down and five up end in the bundle, but "a" is the bundle
  // itself, so the third ".." climbs above the unpack folder and Extract refuses. Second: while
  // "b" is missing, "b/../.." counts as 1.1.0 and Extract accepts it; once "b" leads back to the
  // bundle, CheckLinks finds it climbing out. Third: README lies inside the unpack folder but
  // outside the bundle, so only CheckLinks refuses.
  struct Case {
    const char* name;
    std::vector<Entry> links;
    std::string bad;  // empty: installs
  } cases[] = {
      {"a link to its own folder, then a climb through it",
       {{q + "a", ".", 0777, 'l'}, {q + "l", "a/a/a/a/a/../../../../..", 0777, 'l'}},
       q + "l"},
      {"a climb through a name that becomes a link later",
       {{q + "l", "b/../..", 0777, 'l'}, {q + "a", ".", 0777, 'l'}, {q + "b", "a/a", 0777, 'l'}},
       q + "l"},
      {"a link out of the bundle to a file beside it", {{q + "notes", "../README", 0777, 'l'}}, q + "notes"},
      {"a link inside the bundle",
       {{q + "bin/run", "../share/notes.txt", 0777, 'l'}, {q + "lib", "bin", 0777, 'l'}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Release("1.1.0");
    // Goes in before README, after the bundle's files, in the order given; the second case depends
    // on "l" coming before "b".
    entries.insert(entries.end() - 1, c.links.begin(), c.links.end());
    Publish("1.1.0", MakeArchive(entries));
    Status st = Install(Cfg(), std::nullopt, {}, opts_);
    if (c.bad.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      // Read through the link after the swap: a relative link still holds once the bundle has
      // moved.
      EXPECT_EQ(ReadFile(bundle_ / "bin" / "run"), "no permission bits");
      fs::remove_all(bundle_);
      fs::create_directories(bundle_ / "bin");
      WriteFile(bundle_ / kMarker, "1.0.0");
      WriteFile(bundle_ / "bin" / "quorvane", "old program");
      continue;
    }
    EXPECT_EQ(Fails(st), "the update archive has a bad path: " + c.bad);
    ExpectOldBundle();
  }
}

// A full disk while unpacking: the install fails as a file error and the old program stays.
// The bundle sits on a 2 MiB tmpfs mounted in a mount namespace of a child of its own (which
// needs root, as CI has); elsewhere a file size limit fails the writes instead.
TEST_F(InstallTest, AFullDiskFailsTheInstallAndKeepsTheOldProgram) {
  // 4 MiB is more than either the 2 MiB disk or the 1 MiB file limit can take.
  const std::string big(4 << 20, 'z');
  auto entries = Release("1.1.0");
  entries.insert(entries.begin() + 1, {"1.1.0/Quorvane/share/big.dat", big});
  const std::string archive = MakeArchive(entries);
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  // The mount and the limit end with the child. It reports by exit code, since a failed
  // expectation there would not reach the parent, and leaves through _exit so that no destructor
  // removes the folder the parent still uses.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fs::path bundle = bundle_;
    // The mounts are made private first; with shared propagation the tmpfs would also appear
    // outside the child. If a step fails, the bundle from SetUp is used with the file limit.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") == 0) {
      bundle = disk / "Quorvane";
      fs::create_directories(bundle / "bin");
      WriteFile(bundle / kMarker, "1.0.0");
      WriteFile(bundle / "bin" / "quorvane", "old program");
    } else {
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past 1 MiB fails with an error that the installer can
      // report; by default the signal would kill the child.
      rlimit lim{1 << 20, 1 << 20};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    }
    Status st = ReplaceBundle(bundle.string(), archive, "u");
    if (st) ::_exit(11);  // installed a broken program
    apperr::ErrorPtr e = apperr::From(st.error());
    if (e->Code != "io" || !e->Message.starts_with("file error: ")) {
      std::fprintf(stderr, "%s %s\n", e->Code.c_str(), e->Message.c_str());
      ::_exit(12);
    }
    std::set<std::string> beside;
    for (auto& f : fs::directory_iterator(bundle.parent_path())) beside.insert(f.path().filename().string());
    if (ReadFile(bundle / "bin" / "quorvane") != "old program" || beside != std::set<std::string>{"Quorvane"})
      ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Code 10 means that the file size limit could not be set.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: installed; 12: not a file error; 13: the old program is gone";
  ExpectOldBundle();
}

TEST_F(InstallTest, DownloadsAreBounded) {
  // The archive goes to a file, and no further than its limit.
  std::string archive = MakeArchive(Release("1.1.0"));
  Publish("1.1.0", archive, "big");
  fs::path file = dir_ / "archive";
  Status st = Download(server_.URL("/pkg/big"), file.string(), {}, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the answer is larger than 100 bytes");
  // The file is created before the request and stays after a failure, holding whatever arrived
  // within the limit, possibly nothing.
  EXPECT_LE(fs::file_size(file), 100u);
  // Download opens its file with O_EXCL, so the leftover must go before the next try.
  fs::remove(file);
  ASSERT_TRUE(Download(server_.URL("/pkg/big"), file.string()));
  EXPECT_EQ(ReadFile(file), archive);
  EXPECT_EQ(Mode(file), 0600u);

  // A feed answer past 1 MiB is not read.
  {
    // The block ends before Check runs: the feed handler takes the same mutex, and holding it here
    // would block the answer.
    std::lock_guard g(mu_);
    // Needs no url or signature, because the 2 MiB answer fails on its size before it could be
    // parsed.
    feed_ = "{\"version\":\"1.1.0\",\"notes\":\"" + std::string(2 << 20, 'n') + "\"}";
  }
  auto found = Check(Cfg());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "the answer is larger than 1048576 bytes");
  ExpectOldBundle();
}

TEST_F(InstallTest, HardLinksAndSpecialEntriesAreSkipped) {
  auto entries = Release("1.1.0");
  // For a hard link the second field is its target. Extract passes over the entry without an
  // error, so the install succeeds without that name.
  entries.push_back({"1.1.0/Quorvane/bin/again", "1.1.0/Quorvane/bin/quorvane", 0755, 'h'});
  Publish("1.1.0", MakeArchive(entries));
  ASSERT_TRUE(Install(Cfg(), std::nullopt, {}, opts_));
  EXPECT_TRUE(fs::exists(bundle_ / "bin" / "quorvane"));
  EXPECT_FALSE(fs::exists(bundle_ / "bin" / "again"));
}

TEST_F(InstallTest, OnlyIntoABundle) {
  // A newer version must be on offer, or Install would return success before it looks for the
  // bundle.
  Publish("1.1.0", MakeArchive(Release("1.1.0")));
  // The first two are not in a folder named bin; the third is, but its usr folder has no marker.
  // None of them exists, so realpath fails and the path is judged as given.
  for (fs::path exe : {dir_ / "quorvane", apps_ / "Quorvane" / "quorvane", dir_ / "usr" / "bin" / "quorvane"}) {
    EXPECT_EQ(Fails(Install(Cfg(), std::nullopt, {}, {.executable = exe.string()}), "validation"),
              "Updates can only be installed into the Quorvane app")
        << exe;
  }
  ExpectOldBundle();
  // The test program itself is in no bundle either.
  EXPECT_FALSE(CurrentBundle());
}

TEST_F(InstallTest, SwapFailures) {
  std::string archive = MakeArchive(Release("1.1.0"));
  // The second rename fails: the first is undone.
  int renames = 0;
  // Call 1 moves the old bundle aside, call 2 would move the new one in and fails, call 3 moves
  // the old one back. errno is set because the error text is made from it.
  InstallOptions failing{.rename = [&](const char* from, const char* to) {
    if (++renames == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  }};
  std::string got = Fails(ReplaceBundle(bundle_.string(), archive, "u", failing), "io");
  EXPECT_TRUE(got.starts_with("file error: rename ")) << got;
  EXPECT_EQ(renames, 3);
  ExpectOldBundle();

  // The parent folder cannot take the work folder.
  InstallOptions noWorkDir{.mkdtemp = [](char*) -> char* {
    errno = EACCES;
    return nullptr;
  }};
  got = Fails(ReplaceBundle(bundle_.string(), archive, "u", noWorkDir), "io");
  EXPECT_TRUE(got.starts_with("file error: mkdtemp ")) << got;
  EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
  ExpectOldBundle();
}

// Works on text alone, so it needs no fixture and also runs in release builds.
TEST(SafeJoinTest, Names) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  // "a/../../x" cleans to "/x", outside "/w", while "." gives the folder itself, which is allowed.
  for (const Case& c : {Case{"a/b", "/w/a/b"}, Case{"/a/b", "/w/a/b"}, Case{"a/../b", "/w/b"}, Case{".", "/w"},
                        Case{"a//b/./", "/w/a/b"}, Case{"../x", nullptr}, Case{"a/../../x", nullptr},
                        Case{"/../x", nullptr}, Case{"..", nullptr}}) {
    auto r = SafeJoin("/w", c.name);
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      // The error shows the name as the archive has it, not the cleaned path.
      EXPECT_EQ(r.error().Text(), std::string("the update archive has a bad path: ") + c.name);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST_F(InstallTest, FindAppSearchesInNameOrderThenDeeper) {
  fs::path root = dir_ / "tree";
  fs::create_directories(root / "a" / "deep" / "App");
  fs::create_directories(root / "b" / "App");
  fs::create_directories(root / "c");
  WriteFile(root / "a" / "deep" / "App" / kMarker, "");
  WriteFile(root / "b" / "App" / kMarker, "");
  WriteFile(root / "c" / kMarker, "");
  // The folders of one level are all checked for the marker before any is entered, so "c" wins
  // although it sorts last.
  EXPECT_EQ(*FindApp(root.string()), (root / "c").string());
  fs::remove(root / "c" / kMarker);
  // Without that marker the search goes fully through "a" before "b", so the deeper bundle under
  // "a" comes before the shallower one under "b".
  EXPECT_EQ(*FindApp(root.string()), (root / "a" / "deep" / "App").string());
}

}  // namespace
}  // namespace qv::updater
