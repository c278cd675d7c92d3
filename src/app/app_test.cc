// End-to-end tests: each starts the real quorvane program on a free loopback port with its
// data and log folders in a temporary folder, and talks to it over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "db/bootstrap.h"
#include "db/migrate.h"
#include "updater/testing.h"
#include "db/db.h"
#include "json/json.h"

// POSIX leaves this declaration to the program. Env walks the list to pass the surrounding
// variables on to the child.
extern char** environ;

namespace qv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the program may run under the sanitizers on a busy machine.
constexpr auto kStartLimit = 60s;

// One run of the program with its standard output and error collected as they come.
// Destroying it kills the program, so no test leaves one behind.
class Program {
 public:
  // Spawns bin with args and just the variables in env, then starts the thread that collects both
  // outputs. A failed spawn leaves pid_ at -1, which Started reports. When a pipe cannot be made
  // there is neither a child nor a reader thread, and the destructor copes with both being absent.
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& bin = QV_APP_BIN) {
    int out[2], err[2];
    // Close-on-exec keeps these four descriptors out of the child. The copies made by adddup2
    // below lose that flag, so the child has its outputs on 1 and 2 and nothing else of the pipes.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads end of file at once instead of sharing the standard input of the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    // posix_spawn takes arrays of plain pointers that end with a null. argStore and envStore own
    // the text behind them, so both must be complete before the first pointer is taken: a vector
    // that grows moves its strings.
    std::vector<std::string> argStore{bin};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now. Otherwise the pipes would never report end of
    // file, Drain would not return, and the join in the destructor would hang.
    reader_ = std::thread([this, o = out[0], e = err[0]] { Drain(o, e); });
  }

  ~Program() {
    // Once WaitExit has reaped the child, its number may belong to another process, so it must not
    // be signalled again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Joined after the kill, because the reader returns only when the write ends in the child are
    // gone. It uses the members until then, so they must outlive it.
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }

  // The first line of standard output that matches re (searched as it arrives).
  std::optional<std::smatch> WaitOut(const std::regex& re, std::chrono::milliseconds max = kStartLimit) {
    // The predicate runs with mu_ held and searches the output from its top each time, so a line
    // printed before this call, or one that came in two reads, is found too. End of output ends
    // the wait early with an empty result.
    std::unique_lock lk(mu_);
    std::optional<std::smatch> found;
    cv_.wait_for(lk, max, [&] {
      std::istringstream lines(out_);
      for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, re)) {
          // A match only points into the text it was made on, and line is gone after this turn of
          // the loop. Own repeats the match on a copy that lives as long as the Program.
          found = Own(line, re);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // The exit status, once the program ended and its output is all read.
  std::optional<int> WaitExit(std::chrono::milliseconds max = kStartLimit) {
    // Polls without blocking, so max bounds the wait. A death by signal is reported the way shells
    // do it: SIGKILL is signal 9 and gives 128 + 9 = 137. An empty result means the program was
    // still running.
    auto end = Clock::now() + max;
    while (!status_ && Clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(5ms);
    }
    // The process can be gone while its last output is still in the pipes. Waiting for eof_ lets a
    // test compare Out and Err as complete texts right after this call.
    if (status_) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, max, [&] { return eof_; });
    }
    return status_;
  }

  // Returns a copy made under the lock, since the reader thread may be appending at the same
  // moment.
  std::string Out() {
    std::lock_guard g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard g(mu_);
    return err_;
  }

 private:
  // A match whose text outlives the line it was found in.
  std::smatch Own(const std::string& line, const std::regex& re) {
    // Each copy sits behind a pointer because a short string keeps its characters inside the
    // object. If the vector held the strings themselves, growing it would move them and break
    // matches given out earlier.
    owned_.push_back(std::make_unique<std::string>(line));
    std::smatch m;
    std::regex_match(*owned_.back(), m, re);
    return m;
  }

  // Serves both pipes from one loop. Reading them one after the other could block the program for
  // good: it would stop on a full standard error pipe while the reader still waits for standard
  // output to end.
  void Drain(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; i++) {
        // A hang-up can arrive while bytes are still unread, so it leads to a read like ordinary
        // input does. Only a read of 0 bytes or an error closes the pipe.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips entries with a negative descriptor, so a closed pipe does not wake the loop
          // again.
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::lock_guard g(mu_);
        (i == 0 ? out_ : err_).append(buf, size_t(n));
        cv_.notify_all();
      }
    }
    // Set after both pipes have ended, to release a WaitOut whose line never came and a WaitExit
    // that waits for the rest of the output.
    std::lock_guard g(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // Set once the child has been reaped. From then on neither waitpid nor kill may use pid_.
  std::optional<int> status_;
  std::thread reader_;
  // Guards out_, err_ and eof_, which the reader thread writes; cv_ is notified after each change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::vector<std::unique_ptr<std::string>> owned_;
};

// Group 1 is the port. The tests ask for port 0, so the system picks a free one and this line is
// where they learn it.
const std::regex kBanner(R"(Quorvane backend on http://127\.0\.0\.1:(\d+))");
// The token the tests give the program (QUORVANE_SERVE_TOKEN).
constexpr const char* kToken = "app-test-token";
// time=2025-03-01T09:15:02.123+01:00 level=INFO msg=... key=value...
const std::regex kLogLine(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=("[^"]*"|\S+)( [a-z]+=("(\\.|[^"\\])*"|\S+))*)");

// A file that does not exist reads as empty text, so WaitLog can start polling before the program
// has made its log.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A query value with every byte but letters, digits and "/-._~" escaped.
std::string Escape(const std::string& s) {
  // Each escaped byte becomes "%" and its two hex digits, high half first. A space is 0x20, so "a
  // b" gives "a%20b"; a character of two bytes in UTF-8 gives two such groups.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("/-._~", c))
      out += char(c);
    else
      out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

// A final line feed adds no empty line: "a\nb\n" gives two lines and empty text gives none. The
// checks that count lines rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The first line holding text; empty when none does.
std::string LineWith(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return l;
  }
  return "";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of tests that run side by side apart.
    // Anything left under the same name by an earlier run is removed first.
    root_ = fs::temp_directory_path() / ("qv-app-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    dataDir_ = root_ / "data";
    // Env points XDG_STATE_HOME at root_/state, and the program keeps its log in a folder of its
    // own below that.
    logFile_ = root_ / "state" / "app.quorvane.desktop" / "quorvane.log";
  }
  void TearDown() override {
    // The program goes first; while it runs it could still create files in the folder that is
    // being removed.
    program_.reset();
    fs::remove_all(root_);
  }

  // Passes the surrounding variables on, except those that would lead the program to the user's
  // own home, data or settings, and then sets the test's folders and token. The entries of extra
  // are applied last, so a test can replace any of these, for example with an empty token.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string k(kv.substr(0, eq));
      if (k.starts_with("QUORVANE_") || k.starts_with("XDG_") || k == "HOME") continue;
      env[k] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "xdg-data").string();
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    env["QUORVANE_DATA_DIR"] = dataDir_.string();
    env["QUORVANE_SERVE_TOKEN"] = kToken;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Starts `quorvane serve 127.0.0.1:0` and waits for its banner; the port it bound.
  int Serve(const std::map<std::string, std::string>& extra = {}, const std::string& bin = QV_APP_BIN) {
    // The assignment destroys an earlier Program only after the new one has been spawned. A test
    // that restarts on the same data folder therefore calls program_.reset() first, or two
    // programs would briefly share the database.
    program_ = std::make_unique<Program>(std::vector<std::string>{"serve", "127.0.0.1:0"}, Env(extra), bin);
    EXPECT_TRUE(program_->Started());
    auto m = program_->WaitOut(kBanner);
    EXPECT_TRUE(m) << "no banner; stdout:\n" << program_->Out() << "stderr:\n" << program_->Err();
    // 0 stands for a missing banner. The failure is recorded above but does not end the test, so
    // callers assert a port above 0 before they go on.
    return m ? std::stoi((*m)[1].str()) : 0;
  }

  // Runs the program to its end.
  int RunToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    // program_ keeps the ended run, so the caller can still read its output. A run that outlasts
    // the limit gives -1 and is killed by the next assignment or by TearDown.
    program_ = std::make_unique<Program>(args, Env(extra));
    auto st = program_->WaitExit();
    EXPECT_TRUE(st) << "still running; stdout:\n" << program_->Out();
    return st.value_or(-1);
  }

  // The log file once it holds every one of the texts (or after the start limit).
  std::string WaitLog(const std::vector<std::string>& texts) {
    // The file is read afresh on each turn, because the program appends to it meanwhile. After the
    // limit the text is returned as it stands, without a failure, so callers check for the line
    // they need.
    auto end = Clock::now() + kStartLimit;
    for (;;) {
      std::string log = ReadFile(logFile_);
      bool all = true;
      for (const auto& t : texts) all = all && log.find(t) != std::string::npos;
      if (all || Clock::now() >= end) return log;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The token goes out with each request of this client. Tests that need a request without it, or
  // with another one, replace the default headers; slow calls raise the read timeout.
  std::unique_ptr<httplib::Client> Client(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_connection_timeout(5s);
    c->set_read_timeout(30s);
    c->set_default_headers({{"X-Quorvane-Token", kToken}});
    return c;
  }

  // POSTs a command; the envelope parsed.
  json::Value Call(int port, const std::string& name, const std::string& args = "") {
    // A command that fails also answers with status 200, and its error is the "err" member of the
    // envelope. Callers therefore look at "ok" or "err" in the value. A request that fails, or a
    // body that does not parse, marks the test failed and gives an empty value.
    auto r = Client(port)->Post("/invoke/" + name, args, "application/json");
    EXPECT_TRUE(r) << name;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << name << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    auto v = json::Parse(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::Value{};
  }

  // Gives 0 when the snapshot is missing as well, but then records a failure, so a test that
  // expects no contacts cannot pass on a broken answer.
  size_t ContactsInSnapshot(int port) {
    json::Value env = Call(port, "get_bootstrap_data");
    const json::Value* ok = env.Find("ok");
    if (!ok || !ok->IsObject()) {
      ADD_FAILURE() << "no snapshot";
      return 0;
    }
    const json::Value& c = ok->Get("contacts");
    return c.IsArray() ? c.Items().size() : 0;
  }

  fs::path root_, dataDir_, logFile_;
  std::unique_ptr<Program> program_;
};

// Under serve there is no window, yet the window's commands still answer in an "ok" envelope: null
// for the file dialog and the window action, false for the notification permission.
TEST_F(AppTest, NativeCommandsWithoutTheWindow) {
  int port = Serve();
  ASSERT_GT(port, 0);
  EXPECT_EQ(json::Encode(Call(port, "app_version")), R"({"ok":"1.0.0"})");
  EXPECT_EQ(json::Encode(Call(port, "dialog_open", R"({"multiple":true})")), R"({"ok":null})");
  EXPECT_EQ(json::Encode(Call(port, "notification_permission")), R"({"ok":false})");
  EXPECT_EQ(json::Encode(Call(port, "window_action", R"({"action":"hide"})")), R"({"ok":null})");
  // The server is built beside the program, as it is installed.
  json::Value info = Call(port, "mcp_info").Get("ok");
  EXPECT_EQ(info.Get("path").AsString(), (fs::path(QV_APP_BIN).parent_path() / "quorvane-mcp").string());
  EXPECT_TRUE(info.Get("ready").AsBool()) << json::Encode(info);
}

#ifdef QV_DEV_BUILD
// Saves a key, tests the provider and runs a briefing against scripted replies, so the model and
// the reply can be compared word for word.
TEST_F(AppTest, TheScriptedAssistantWithoutAKeyring) {
  // No session bus: the keyring could not be reached, the in-memory keys need none.
  int port = Serve({{"QUORVANE_AI_FAKE", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  ASSERT_GT(port, 0);
  EXPECT_EQ(json::Encode(Call(port, "ai_provider_save", R"({"provider":"anthropic","key":"any-twenty-byte-text"})")),
            R"({"ok":null})");
  EXPECT_EQ(json::Encode(Call(port, "ai_provider_test", R"({"provider":"anthropic"})")),
            R"({"ok":{"model":"claude-sonnet-5-5","reply":"ready"}})");
  json::Value briefing = Call(port, "ai_briefing_run").Get("ok");
  EXPECT_TRUE(briefing.Get("title").AsString().starts_with("Briefing ")) << json::Encode(briefing);
  EXPECT_EQ(briefing.Get("mode").AsString(), "ask");
}
#endif

TEST_F(AppTest, StartupFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool dataDirIsFile = false;
    // 1 for a start that failed, 2 for a command line that could not be read.
    int status;
    std::string stderrStart;  // the first line of standard error begins with this
    std::string logged;       // a log line holds this
    bool databaseOpened;      // crm.db exists afterwards
  };
  // The last member shows how far each start got. A refused address and a missing display are
  // noticed after the database was opened, so crm.db exists. An unknown flag, or a file in place
  // of the data folder, ends the run before that.
  const std::vector<Case> cases = {
      {"data folder is a file",
       {"serve", "127.0.0.1:0"},
       true,
       1,
       "could not open the database: ",
       R"(level=ERROR msg="could not open the database" err=)",
       false},
      {"every interface", {"serve", ":1430"}, false, 1, "the dev server listens on loopback only, not :1430", "", true},
      {"a non-loopback address",
       {"serve", "0.0.0.0:0"},
       false,
       1,
       "the dev server listens on loopback only, not 0.0.0.0:0",
       "",
       true},
      {"no serve flag and no display",
       {},
       false,
       1,
       "cannot open the display; without one, run the backend with: serve 127.0.0.1:1430",
       R"(level=ERROR msg="app exited" err="cannot open the display")",
       true},
      {"unknown flag", {"--bogus"}, false, 2, "flag provided but not defined: --bogus", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and data of the case before are removed, or its log line or its crm.db could satisfy the
    // checks of this one.
    fs::remove_all(root_ / "state");
    fs::remove_all(dataDir_);
    if (c.dataDirIsFile) std::ofstream(dataDir_) << "not a folder";
    // Empty display variables hide a real display of the machine that runs the tests; with one,
    // the case without arguments would open the app instead of failing.
    EXPECT_EQ(RunToEnd(c.args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), c.status);
    std::string err = program_->Err();
    EXPECT_TRUE(err.starts_with(c.stderrStart)) << err;
    // A failed start prints exactly one line. The usage error with status 2 is not held to that.
    if (c.status == 1) {
      EXPECT_EQ(Lines(err).size(), 1u) << err;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(ReadFile(logFile_).find(c.logged), std::string::npos) << ReadFile(logFile_);
    }
    // Where the data folder is itself a file, exists reports the path below it as not found rather
    // than throwing.
    EXPECT_EQ(fs::exists(dataDir_ / "crm.db"), c.databaseOpened);
    // A start that failed must not have announced an address.
    EXPECT_EQ(program_->Out().find("Quorvane backend on"), std::string::npos);
  }
}

TEST_F(AppTest, FailedPurgeIsLoggedAndStartContinues) {
  {
    // The data is prepared while no program runs, and the block closes this connection before
    // Serve opens the same file. Opening also creates the tables the statements need.
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE((*d)->Tx([](db::Q& q) -> Status {
      // 40 days in the bin make the contact old enough for the purge at start. The trigger below
      // then aborts its deletion, which makes the purge fail in a way the test controls.
      QV_TRY(q.Exec("INSERT INTO contacts (name, deleted_at) VALUES ('Binned', unixepoch() - 40 * 86400)"));
      QV_TRY(q.Exec(
          "CREATE TRIGGER keep_contacts BEFORE DELETE ON contacts BEGIN SELECT RAISE(ABORT, 'kept on purpose'); END"));
      return {};
    }));
  }
  int port = Serve();
  ASSERT_GT(port, 0);
  std::string log = ReadFile(logFile_);
  std::vector<std::string> lines = Lines(log);
  ASSERT_GE(lines.size(), 2u) << log;
  // The warning is the very first line of the log: the purge runs before the server listens, and
  // its failure carries the text raised by the trigger.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( level=WARN msg="purge failed" err=".*kept on purpose.*")")))
      << lines[0];
  EXPECT_EQ(LineWith(lines, "msg=\"dev backend listening\"").empty(), false) << log;
  // The program answers, and the binned contact is still in the file.
  EXPECT_EQ(ContactsInSnapshot(port), 0u);
  // The program is stopped before its database is opened from here.
  program_.reset();
  auto d = db::DB::Open((dataDir_ / "crm.db").string());
  ASSERT_TRUE(d) << d.error().Text();
  // The snapshot showed no contacts, which alone could also mean that the row was deleted. The
  // count in the file proves that it was only hidden.
  auto kept = db::ReadV(**d, [](db::Q& q) {
    return db::QueryOne<int64_t>(q, "SELECT count(*) FROM contacts WHERE name = 'Binned' AND deleted_at IS NOT NULL");
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, 1);
}

TEST_F(AppTest, BannerAndLogFile) {
  int port = Serve({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_GT(port, 0);
  // The start-up's background passes follow the first snapshot and log beside the listening
  // line, in no fixed order.
  Call(port, "get_bootstrap_data");
  std::string log = WaitLog({"msg=\"duplicate scan\"", "msg=\"scores recomputed\""});
  // Kept with any backup line, to be compared with the start of the file after the second run. A
  // backup line written after this read lands behind these lines and does not disturb that
  // comparison.
  const std::vector<std::string> firstRun = Lines(log);
  std::vector<std::string> lines = firstRun;
  // The daily backup's line may come before or after the wait ends.
  std::erase_if(lines,
                [](const std::string& l) { return l.find("msg=\"daily backup written\"") != std::string::npos; });
  // The five are the PDF notice, the listening line, the limits, the duplicate scan and the
  // scores.
  ASSERT_EQ(lines.size(), 5u) << log;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLogLine)) << l;
  // Without a display serve says once that it cannot export PDFs.
  EXPECT_TRUE(lines[0].ends_with(" level=INFO msg=\"pdf export needs a display\"")) << log;
  std::string listening = LineWith(lines, "msg=\"dev backend listening\"");
  EXPECT_TRUE(listening.ends_with(" level=INFO msg=\"dev backend listening\" addr=127.0.0.1:" + std::to_string(port)))
      << log;
  // The server's limits, once.
  EXPECT_TRUE(LineWith(lines, "msg=\"dev backend limits\"")
                  .ends_with(" level=INFO msg=\"dev backend limits\" count=256 request=15s idle=120s streams=32"))
      << log;
  EXPECT_TRUE(std::regex_search(LineWith(lines, "msg=\"duplicate scan\""),
                                std::regex(R"( level=INFO msg="duplicate scan" contacts=0 companies=0 took=\S+$)")))
      << log;
  EXPECT_TRUE(std::regex_search(LineWith(lines, "msg=\"scores recomputed\""),
                                std::regex(R"( level=INFO msg="scores recomputed" changed=0 ms=\d+$)")))
      << log;
  // Development builds copy every entry to standard output; release builds print only the banner.
  std::string out = program_->Out();
#ifdef QV_DEV_BUILD
  // The same line, character for character, must be in both places.
  EXPECT_NE(out.find(listening), std::string::npos) << out;
#else
  EXPECT_EQ(out.find("level="), std::string::npos) << out;
#endif

  // A second run appends to the same file.
  program_.reset();
  // No display variables are emptied this time, so the second run may or may not log the PDF
  // notice. Its lines are checked for their form, not for their number.
  int port2 = Serve();
  ASSERT_GT(port2, 0);
  std::vector<std::string> all = Lines(ReadFile(logFile_));
  ASSERT_GT(all.size(), firstRun.size());
  for (const auto& l : all) EXPECT_TRUE(std::regex_match(l, kLogLine)) << l;
  // The lines of the first run must still open the file unchanged, which shows that the second run
  // neither truncated nor rewrote it.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + firstRun.size()), firstRun);
  // Only the part added by the second run is searched, because the system may hand out the same
  // port twice.
  EXPECT_FALSE(LineWith(std::vector<std::string>(all.begin() + firstRun.size(), all.end()),
                        "msg=\"dev backend listening\" addr=127.0.0.1:" + std::to_string(port2))
                   .empty());
}

TEST_F(AppTest, CommandsOverHTTP) {
  int port = Serve();
  ASSERT_GT(port, 0);
  auto cli = Client(port);

  // Call also checks for status 200: an unknown command is reported in the envelope, not as an
  // HTTP error.
  EXPECT_EQ(json::Encode(Call(port, "no_such_command", "{}")),
            R"({"err":{"code":"internal","message":"unknown command no_such_command"}})");
  // "many" is text where a number belongs. The arguments are refused as a validation error, and
  // the envelope then has no "ok" beside its "err".
  json::Value bad = Call(port, "dev_seed", R"({"n":"many"})");
  EXPECT_EQ(bad.Get("err").Get("code").AsString(), "validation");
  EXPECT_TRUE(bad.Get("err").Get("message").AsString().starts_with("invalid arguments: ")) << json::Encode(bad);
  EXPECT_EQ(bad.Find("ok"), nullptr);

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // A request built by hand takes the method as text, so one loop can cover all three.
    httplib::Request req;
    req.method = method;
    req.path = "/invoke/get_bootstrap_data";
    auto r = cli->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->body, "POST only\n") << method;
  }

  auto names = cli->Get("/commands");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->status, 200);
  ASSERT_TRUE(names->body.ends_with("]\n")) << names->body;
  auto list = json::Parse(names->body);
  ASSERT_TRUE(list && list->IsArray());
  std::vector<std::string> got;
  for (const auto& v : list->Items()) got.push_back(v.AsString());
  // The list must come sorted; the loop below then only samples two names, since the full set is
  // not fixed here.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const char* want : {"dev_seed", "get_bootstrap_data"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }

  // The snapshot: one object with every member in order, settings with their defaults.
  json::Value snap = Call(port, "get_bootstrap_data");
  const json::Value& ok = snap.Get("ok");
  ASSERT_TRUE(ok.IsObject()) << json::Encode(snap);
  std::vector<std::string> keys;
  for (const auto& m : ok.Members()) keys.push_back(m.key);
  auto members = db::BootstrapMembers();
  // Compared as lists, so a member that moved fails the test just as a missing or an extra one
  // does.
  EXPECT_EQ(keys, std::vector<std::string>(members.begin(), members.end()));
  EXPECT_EQ(ok.Get("settings").Get("currency").AsString(), "USD");
  EXPECT_FALSE(ok.Get("pipelines").Items().empty());
}

TEST_F(AppTest, TemplatesAndRenderingOverHTTP) {
  int port = Serve();
  ASSERT_GT(port, 0);
  // Kinds are matched with their case: "Email" is refused here, while "email" is accepted in the
  // next call.
  EXPECT_EQ(json::Encode(Call(port, "template_save", R"({"template":{"kind":"Email","name":"A","body":"x"}})")),
            R"({"err":{"code":"validation","message":"Unknown template kind Email"}})");
  json::Value saved =
      Call(port, "template_save",
           R"({"template":{"kind":"email","name":" Hi ","subject":"For {first_name|you}","body":"{x} {my_name}"}})");
  const json::Value& t = saved.Get("ok");
  ASSERT_TRUE(t.IsObject()) << json::Encode(saved);
  // The name was sent as " Hi " and is stored without the outer spaces.
  EXPECT_EQ(t.Get("name").AsString(), "Hi");
  // No contact is given, so {first_name|you} falls back to "you". {x} is no known field: it stays
  // in the text and is listed under unknown. {my_name} is known but has no value yet, so it
  // becomes nothing and is listed under empty. The body "{x} {my_name}" thus ends as "{x} " with
  // its space kept.
  EXPECT_EQ(
      json::Encode(Call(port, "template_render", R"({"templateId":)" + std::string(t.Get("id").NumberText()) + "}")),
      R"({"ok":{"subject":"For you","body":"{x} ","unknown":["x"],"empty":["my_name"]}})");
  // The fallback "none" does not help here: a deal id that matches nothing is an error.
  EXPECT_EQ(json::Encode(Call(port, "text_render", R"({"subject":null,"body":"{deal_value|none}","dealId":99})")),
            R"({"err":{"code":"not_found","message":"deal not found"}})");
  // The shortcut is lowered before it is compared, so ";Thanks" collides with the ";thanks" that a
  // new database already holds. The message shows the lowered form.
  EXPECT_EQ(json::Encode(Call(port, "snippet_save", R"({"snippet":{"shortcut":";Thanks","body":"x"}})")),
            R"({"err":{"code":"conflict","message":";thanks is already used"}})");
}

TEST_F(AppTest, PlansOverHTTP) {
  // The zone is given to the program only. The test process keeps its own until the due time is
  // converted below.
  int port = Serve({{"TZ", "America/New_York"}});
  ASSERT_GT(port, 0);
  // A plan without steps is refused before anything is stored.
  EXPECT_EQ(json::Encode(Call(port, "plan_save", R"({"plan":{"name":"P","mode":"fixed","steps":[]}})")),
            R"({"err":{"code":"validation","message":"Add at least one step"}})");
  // The plan is linked to stage 2 and has one step, a call one day after the start, counted in
  // plain days rather than business days.
  json::Value saved =
      Call(port, "plan_save",
           R"({"plan":{"name":" Stage plan ","mode":"fixed","stageIds":[2],"steps":[)"
           R"({"kind":"call","title":"Ring","delayDays":1,"delayFrom":"start","businessDays":false}]}})");
  // Ids are kept as the text of the number, ready to be pasted into the JSON arguments of later
  // calls.
  const std::string planId(saved.Get("ok").Get("id").NumberText());
  ASSERT_FALSE(planId.empty()) << json::Encode(saved);

  // The program's database runs the plan hooks: a deal created in the linked stage starts it.
  json::Value contact = Call(port, "contact_create", R"({"input":{"name":"Ann"}})");
  const std::string contactId(contact.Get("ok").Get("id").NumberText());
  Call(port, "deal_create", R"({"input":{"title":"D","stageId":2,"contactId":)" + contactId + "}}");
  json::Value runs = Call(port, "plan_runs").Get("ok");
  // Nothing called for a run: creating the deal in stage 2 was enough to start exactly one, and it
  // belongs to the plan saved above.
  ASSERT_EQ(runs.Items().size(), 1u) << json::Encode(runs);
  EXPECT_EQ(std::string(runs.Items()[0].Get("planId").NumberText()), planId);
  const std::string runId(runs.Items()[0].Get("id").NumberText());

  // Its follow-up is due at 09:00 in the program's time zone.
  json::Value open = Call(port, "followups_list", R"({"range":"open"})").Get("ok");
  ASSERT_EQ(open.Items().size(), 1u) << json::Encode(open);
  const time_t due = time_t(open.Items()[0].Get("dueAt").Int64().value_or(0));
  // localtime_r works in the zone of this process, so TZ is switched for the one conversion and
  // then put back, or removed if it was not set, to leave later tests alone. tzset makes each
  // change take effect.
  std::optional<std::string> oldTz;
  if (const char* tz = std::getenv("TZ")) oldTz = tz;
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  struct tm local {};
  ::localtime_r(&due, &local);
  if (oldTz)
    ::setenv("TZ", oldTz->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // 9 * 60 = 540 minutes after local midnight. A time kept in another zone would miss this.
  EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 9 * 60);

  // Stopping keeps the run in the list, now with its status and reason, but takes its open
  // follow-up away, so the list of open ones ends up empty.
  EXPECT_EQ(json::Encode(Call(port, "plan_stop", R"({"runId":)" + runId + "}")), R"({"ok":null})");
  runs = Call(port, "plan_runs").Get("ok");
  EXPECT_EQ(runs.Items()[0].Get("status").AsString(), "stopped");
  EXPECT_EQ(runs.Items()[0].Get("stopReason").AsString(), "Stopped by you");
  EXPECT_EQ(json::Encode(Call(port, "followups_list", R"({"range":"open"})")), R"({"ok":[]})");
}

TEST_F(AppTest, RefusedRequestsRunNothing) {
  int port = Serve();
  ASSERT_GT(port, 0);
  auto cli = Client(port);
  // The payload would create 20 contacts. The count of 0 further down proves that no refused
  // request ran, and the accepted call at the end shows that the same payload does work.
  const std::string seed = R"({"n":20})";

  // The browser's preflight from a local page: the access-control headers, nothing run.
  auto pre = cli->Options("/invoke/dev_seed", {{"Origin", "http://localhost:1430"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:1430");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type, X-Quorvane-Token");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");

  // The client sends the right token here, so the foreign Origin alone is the reason for the 403.
  // The answer also lacks the access-control header, without which a browser keeps it from the
  // page.
  auto foreign = cli->Post("/invoke/dev_seed", {{"Origin", "https://example.com"}}, seed, "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // Any local page or program without the token: the files of the user stay out of reach.
  auto bare = Client(port);
  // Removes the token that Client put in, so the three header sets below stand for a page without
  // a token, a program without one, and a page with a wrong one.
  bare->set_default_headers({});
  const std::string shadow = R"({"path":"/etc/shadow"})";
  for (const httplib::Headers& h :
       {httplib::Headers{{"Origin", "http://localhost:8888"}}, httplib::Headers{},
        httplib::Headers{{"Origin", "http://localhost:8888"}, {"X-Quorvane-Token", "guess"}}}) {
    auto r = bare->Post("/invoke/import_csv_preview", h, shadow, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "missing or wrong token\n");
  }

  // A page on another name that resolves to this machine.
  auto rebound =
      cli->Post("/invoke/dev_seed", {{"Host", "attacker.example:" + std::to_string(port)}}, seed, "application/json");
  // The token was right in this request as well; the Host header is what gets it refused.
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  // Nothing from the requests above has left a contact behind.
  EXPECT_EQ(ContactsInSnapshot(port), 0u);

  // The same call from a local page runs.
  auto local = cli->Post("/invoke/dev_seed", {{"Origin", "http://127.0.0.1:5173"}}, seed, "application/json");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  EXPECT_EQ(local->body, R"({"ok":20})");
  // The answer names the calling origin itself, so a page on another local port than the first one
  // can read it too.
  EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(ContactsInSnapshot(port), 20u);
}

TEST_F(AppTest, ServeMakesATokenEachStartAndKeepsItForScripts) {
  // An empty variable counts as no token given, so the program makes one of its own and prints it.
  int port = Serve({{"QUORVANE_SERVE_TOKEN", ""}});
  ASSERT_GT(port, 0);
  auto m = program_->WaitOut(std::regex(R"(Token: ([A-Za-z0-9_-]{43}) \(also in .*/serve-token\))"));
  ASSERT_TRUE(m) << program_->Out();
  const std::string token = (*m)[1];
  const fs::path file = root_ / "state" / "app.quorvane.desktop" / "serve-token";
  // The file holds the token and a line feed, so a script that reads it has to drop the line end.
  EXPECT_EQ(ReadFile(file), token + "\n");
  // Mode 0600: other users of the machine cannot read the token.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The printed link carries the backend's address as one query value, so ":" is written %3A and
  // "/" is written %2F. The token's letters, digits, "_" and "-" need no such escaping.
  EXPECT_NE(program_->Out().find("backendUrl=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "&token=" + token),
            std::string::npos)
      << program_->Out();

  auto cli = Client(port);  // with the tests' token, which this run does not use
  auto refused = cli->Post("/invoke/app_version", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  cli->set_default_headers({{"X-Quorvane-Token", token}});
  auto ok = cli->Post("/invoke/app_version", "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The diagnostics command hands out lines of this log, so the token must not appear in it.
  EXPECT_EQ(ReadFile(logFile_).find(token), std::string::npos);
}

// Event delivery itself (order, full queues) is covered against the server in the serve
// tests; here a write command's change event reaches every open stream of the program.
TEST_F(AppTest, WriteReachesEveryEventStream) {
  int port = Serve();
  ASSERT_GT(port, 0);
  // Held by pointer in the vector: a mutex and an atomic cannot be moved, and the reader thread
  // keeps the address of its Stream.
  struct Stream {
    std::thread t;
    std::mutex mu;
    std::string got;
    std::atomic<bool> stop{false};
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 2; i++) {
    auto s = std::make_unique<Stream>();
    Stream* sp = s.get();
    s->t = std::thread([sp, port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_default_headers({{"X-Quorvane-Token", kToken}});
      cli.set_read_timeout(30s);
      // Runs until the receiver returns false or the connection ends. The receiver is called only
      // when bytes arrive, so setting stop does not end a quiet stream by itself.
      cli.Get("/events", [sp](const char* d, size_t n) {
        std::lock_guard g(sp->mu);
        sp->got.append(d, n);
        return !sp->stop;
      });
    });
    streams.push_back(std::move(s));
  }
  auto deadline = Clock::now() + 20s;
  // Locks one stream at a time, and is true only when each of them has received the text.
  auto all = [&](std::string_view text) {
    for (auto& s : streams) {
      std::lock_guard g(s->mu);
      if (s->got.find(text) == std::string::npos) return false;
    }
    return true;
  };
  while (!all(": ok\n\n") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Both greetings must be in before the write, because an event sent earlier could miss a stream
  // that is still connecting. From the start of the threads to their joins the test uses EXPECT
  // only: an ASSERT would return and destroy running threads, which ends the test program.
  EXPECT_TRUE(all(": ok\n\n"));

  json::Value created = Call(port, "contact_create", R"({"input":{"name":"Ann"}})");
  EXPECT_NE(created.Find("ok"), nullptr) << json::Encode(created);
  // The pinned "All" view now counts the one contact.
  const std::string counted = R"(data: {"event":"views:counts","payload":[[1,1],)";
  deadline = Clock::now() + 20s;
  while (!all(counted) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(all(counted)) << streams[0]->got << "\n--\n" << streams[1]->got;

  for (auto& s : streams) s->stop = true;
  // Killing the program closes the connections, which releases readers that wait for bytes; the
  // joins depend on it.
  program_.reset();  // ends the streams
  for (auto& s : streams) s->t.join();
}

// A loopback connection to port that sends text and then only sits there; -1 on failure.
int Linger(int port, const std::string& text) {
  // The caller closes the returned descriptor. With empty text, send returns 0, which equals the
  // size, so a connection that says nothing counts as made. MSG_NOSIGNAL turns a closed peer into
  // an error instead of a signal that would end the tests.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(AppTest, SlowClientsNeitherStallCallsNorOpenTheDataFolder) {
  // The owner closed the data folder to other users; starting must not reopen it.
  fs::create_directories(dataDir_);
  // Mode 0700, set before the first start, so the program finds the folder instead of making it.
  fs::permissions(dataDir_, fs::perms::owner_all);
  int port = Serve();
  ASSERT_GT(port, 0);
  EXPECT_EQ(fs::status(dataDir_).permissions() & fs::perms::all, fs::perms::owner_all);
  // The contact with id 1 that the timed calls below ask for.
  json::Value created = Call(port, "contact_create", R"({"input":{"name":"Ann"}})");
  ASSERT_NE(created.Find("ok"), nullptr) << json::Encode(created);

  // 200 connections whose heads trickle or never start, and 32 open event streams.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Quorvane-Token: " + kToken + "\r\n";
  // Odd turns connect and send nothing. Even turns send a request head that lacks its closing
  // blank line, so the server cannot know that it is complete. That makes 100 of each kind; the
  // event streams get the blank line and are really open.
  std::vector<int> fds;
  for (int i = 0; i < 200; i++)
    fds.push_back(Linger(port, i % 2 ? "" : "POST /invoke/contact_get HTTP/1.1\r\n" + host));
  for (int i = 0; i < 32; i++) fds.push_back(Linger(port, "GET /events HTTP/1.1\r\n" + host + "\r\n"));
  // All 232 connections must stand, or the calls below would be timed without the load they are
  // meant for.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), -1), 0);

  // Each turn uses a new client, so the server has to accept a fresh connection while the others
  // are still held. A call that had to wait for one of them would run into the 2 s limits.
  for (int i = 0; i < 3; i++) {
    auto cli = Client(port);
    cli->set_connection_timeout(2s);
    cli->set_read_timeout(2s);
    auto t0 = Clock::now();
    auto r = cli->Post("/invoke/contact_get", R"({"id":1})", "application/json");
    ASSERT_TRUE(r) << "call " << i;
    EXPECT_TRUE(r->body.starts_with(R"({"ok":{"id":1,)")) << r->body;
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  // Closed only now, since the timed calls need them open.
  for (int fd : fds) ::close(fd);
}

// The CSV commands end to end: files written and read by the program itself, and the import's
// progress on the event stream.
TEST_F(AppTest, CsvExportAndImport) {
  int port = Serve();
  ASSERT_GT(port, 0);
  std::string events;
  std::mutex mu;
  std::atomic<bool> stop{false};
  // The thread works on locals of this test, so it must be joined before the test returns. That is
  // why the checks from here to the join are EXPECT: a failed ASSERT would leave at once and
  // destroy a running thread.
  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({{"X-Quorvane-Token", kToken}});
    cli.set_read_timeout(30s);
    cli.Get("/events", [&](const char* d, size_t n) {
      std::lock_guard g(mu);
      events.append(d, n);
      return !stop;
    });
  });
  auto seen = [&](std::string_view text) {
    std::lock_guard g(mu);
    return events.find(text) != std::string::npos;
  };
  auto deadline = Clock::now() + 20s;
  while (!seen(": ok\n\n") && Clock::now() < deadline) std::this_thread::sleep_for(5ms);

  const fs::path out = root_ / "contacts.csv";
  // The path is encoded as JSON, which adds the quotes and escapes what needs it.
  json::Value exported = Call(port, "export_csv", R"({"entity":"contacts","path":)" + json::Encode(out.string()) + "}");
  // 0 is the number of exported rows. The file is written all the same, with the byte order mark
  // that marks it as UTF-8 and the heading line.
  EXPECT_EQ(json::Encode(exported), R"({"ok":0})");
  EXPECT_EQ(ReadFile(out), "\xEF\xBB\xBFName,Email,Phone,Title,Company,Tags,Notes,Last contacted,Created\n");
  const fs::path report = root_ / "pipeline.csv";
  EXPECT_EQ(json::Encode(Call(port, "report_export_csv",
                              R"({"report":"pipeline","path":)" + json::Encode(report.string()) + "}")),
            R"({"ok":4})");
  // The 4 in the answer counts the stage rows and leaves out the heading. Without deals no value
  // columns follow the label.
  EXPECT_EQ(ReadFile(report),
            "Label\nSales \u25B8 Lead\nSales \u25B8 Contacted\nSales \u25B8 Proposal\n"
            "Sales \u25B8 Negotiation\n");
  EXPECT_EQ(json::Encode(Call(port, "report_run", R"({"report":"kpi","config":{"metric":"closing_30"}})")),
            R"({"ok":{"report":"kpi","rows":[{"key":"closing_30","label":"closing_30","values":{"count":0},)"
            R"("dealIds":[]}],"currencies":[]}})");
  // A reason without a lost deal still has its row, with no values and no deal ids; this is the
  // sixth.
  EXPECT_EQ(json::Encode(Call(port, "report_run", R"({"report":"lost_reasons"})").Get("ok").Get("rows").Items()[5]),
            R"({"key":"Other","label":"Other","values":{},"dealIds":[]})");
  // The entity is checked while the arguments are read, and the message lists the four that are
  // accepted.
  json::Value bad = Call(port, "export_csv", R"({"entity":"people","path":"x.csv"})");
  EXPECT_EQ(
      json::Encode(bad.Get("err").Get("message")),
      R"("invalid arguments: unknown variant `people`, expected one of `contacts`, `companies`, `deals`, `followups`")");

  const fs::path in = root_ / "people.csv";
  {
    std::ofstream f(in, std::ios::binary);
    f << "Full Name,Email\n";
    // 4,500 rows are more than two steps of 2,000, so the progress has to read 0, 2000, 4000 and
    // then, for the 500 left over, 4500.
    for (int i = 0; i < 4500; i++) f << "Person " << i << ",p" << i << "@example.com\n";
  }
  json::Value preview = Call(port, "import_csv_preview", R"({"path":)" + json::Encode(in.string()) + "}");
  // total counts the whole file, while the preview itself stops at 20 rows.
  EXPECT_EQ(preview.Get("ok").Get("total").Int64(), 4500);
  EXPECT_EQ(preview.Get("ok").Get("rows").Items().size(), 20u);

  // Generous: 4,500 rows under the sanitizers on a busy machine.
  auto cli = Client(port);
  cli->set_read_timeout(180s);
  // The mapping gives column numbers from 0: the name is in the first column, the email in the
  // second. The addresses all differ and the database is empty, so "skip" has nothing to skip and
  // 4,500 contacts are created.
  auto run =
      cli->Post("/invoke/import_csv_run",
                R"({"path":)" + json::Encode(in.string()) + R"(,"mapping":{"name":0,"email":1},"policy":"skip"})",
                "application/json");
  // EXPECT and an if instead of ASSERT, because the reader thread is still running.
  EXPECT_TRUE(run);
  if (run) {
    EXPECT_EQ(run->body, R"({"ok":{"created":4500,"updated":0,"skipped":0,"customSkipped":0}})");
  }
  // The start-up scan sends duplicates:changed too; wait for the one after the import.
  auto rescanned = [&] {
    std::lock_guard g(mu);
    size_t d = events.rfind("duplicates:changed"), p = events.rfind("import:progress");
    return d != std::string::npos && p != std::string::npos && d > p;
  };
  deadline = Clock::now() + 20s;
  while (!rescanned() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard g(mu);
    std::vector<std::string> progress;
    std::regex re(R"re(data: \{"event":"import:progress","payload":\{"done":(\d+),"total":4500\}\})re");
    for (auto it = std::sregex_iterator(events.begin(), events.end(), re); it != std::sregex_iterator(); ++it)
      progress.push_back((*it)[1].str());
    // The values are compared as an ordered list, so a repeated, missing or late report fails as
    // well.
    EXPECT_EQ(progress, (std::vector<std::string>{"0", "2000", "4000", "4500"})) << events;
    EXPECT_LT(events.rfind("import:progress"), events.rfind("duplicates:changed")) << events;
  }
  EXPECT_NE(WaitLog({"msg=import"}).find("created=4500"), std::string::npos);

  // The flag stops the receiver at its next bytes, and killing the program ends a read that gets
  // none. Only then can the join return.
  stop = true;
  program_.reset();
  reader.join();
}

TEST_F(AppTest, LocalFileRoute) {
  int port = Serve();
  ASSERT_GT(port, 0);
  auto cli = Client(port);
  // The eight bytes of the PNG signature with plain text behind them: enough for a file named .png
  // whose body can be compared byte for byte.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
  std::ofstream(dataDir_ / "logo.png", std::ios::binary) << png;

  auto r = cli->Get("/localfile?path=" + Escape((dataDir_ / "logo.png").string()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, png);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

  // Lying in the data folder is not enough: the database is refused there. A SQLite file begins
  // with its format's name, so the body is also searched for it, to show that no content came
  // along.
  auto db = cli->Get("/localfile?path=" + Escape((dataDir_ / "crm.db").string()));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->status, 403);
  EXPECT_EQ(db->body.find("SQLite"), std::string::npos);

  // This folder exists, as SetUp made it, so the refusal is about its place and not about a
  // missing path.
  auto outside = cli->Get("/localfile?path=" + Escape((root_ / "home").string()));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_EQ(outside->body, "outside the data folder\n");
}

// The first start of a month stores that month's forecast snapshot; a second start stores nothing.
TEST_F(AppTest, ForecastSnapshotOncePerMonth) {
  // Reads the table straight from the file, so it is called only while the program is stopped.
  auto snapshots = [&] {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    EXPECT_TRUE(d);
    auto rows = db::ReadV(**d, [](db::Q& q) {
      return db::QueryCol<std::string>(q,
                                       "SELECT month || ' ' || currency || ' ' || weighted_cents "
                                       "FROM forecast_snapshots ORDER BY month, currency");
    });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  };
  for (int start = 0; start < 2; start++) {
    int port = Serve();
    ASSERT_GT(port, 0);
    // The start-up jobs run once the first snapshot is served; the forecast snapshot runs on a
    // task of its own, and the forecast report shows it once it is there.
    Call(port, "get_bootstrap_data");
    auto end = Clock::now() + kStartLimit;
    std::string rows;
    // The snapshot is taken by a task that gives no sign when it is done, so the report is asked
    // for again until the entry shows up or the limit passes.
    while (Clock::now() < end) {
      rows = json::Encode(Call(port, "report_run", R"({"report":"forecast"})").Get("ok").Get("rows"));
      if (rows.find("forecast:USD") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(rows.find(R"("values":{"forecast:USD":0})"), std::string::npos) << rows;
    program_.reset();
    auto got = snapshots();
    // Checked after each start: the first shows that the row is written, the second that no other
    // row joins it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with(" USD 0")) << got[0];
  }
}

TEST_F(AppTest, SeedFromEnvironment) {
  int port = Serve({{"QUORVANE_SEED", "30"}});
  ASSERT_GT(port, 0);
  // Only the duration is left open, as it differs from run to run; the counts belong to a seed of
  // 30.
  const std::regex seeded(R"(seeded 30 contacts, 6 deals, 15 activities, 10 custom fields in \d+(\.\d+)?(ms|s))");
#ifdef QV_DEV_BUILD
  EXPECT_TRUE(program_->WaitOut(seeded, 1s)) << program_->Out();
  EXPECT_EQ(ContactsInSnapshot(port), 30u);
  // A database that holds contacts is left alone.
  program_.reset();
  // Asks for 100, yet the 30 contacts of the first start remain and no seeding is reported.
  port = Serve({{"QUORVANE_SEED", "100"}});
  ASSERT_GT(port, 0);
  EXPECT_EQ(program_->Out().find("seeded"), std::string::npos) << program_->Out();
  EXPECT_EQ(ContactsInSnapshot(port), 30u);
#else
  // Release builds take no notice of the variable.
  EXPECT_EQ(program_->Out().find("seeded"), std::string::npos) << program_->Out();
  EXPECT_EQ(ContactsInSnapshot(port), 0u);
#endif
}

// The plain backups in the data folder.
std::vector<std::string> PlainBackups(const fs::path& data) {
  std::vector<std::string> out;
  // With an error code, a backups folder that does not exist yet gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(data / "backups", ec)) {
    std::string n = e.path().filename().string();
    // The pattern allows only date and time between "crm-" and ".db", so the copies made before a
    // migration or an update, which carry a "-pre-" ending, are not counted.
    if (std::regex_match(n, std::regex(R"(crm-\d{8}-\d{6}\.db)"))) out.push_back(n);
  }
  return out;
}

// Runs one statement on the writer connection.
template <class... A>
Status WriteSql(db::DB& d, std::string_view sql, const A&... a) {
  // The extra arguments fill the places ?1, ?2 and so on. A failed statement leaves the lambda
  // through QV_TRY, and the caller sees it as the Status.
  return d.Write([&](db::Conn& c) -> Status {
    QV_TRY(c.Exec(sql, a...));
    return {};
  });
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping hits count too: "aaa" holds "aa"
  // twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(AppTest, QuotesOverHTTPAndExpiryAtStart) {
  int port = Serve();
  ASSERT_GT(port, 0);
  // The database is new and has no deals, so the quote has nothing to belong to.
  json::Value made = Call(port, "quote_create", R"({"dealId":1})");
  EXPECT_EQ(json::Encode(made), R"({"err":{"code":"not_found","message":"deal not found"}})");
  // Stopped so that the deal can be put into the file directly; the next start then finds it as id
  // 1.
  program_.reset();
  {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d);
    ASSERT_TRUE(WriteSql(**d,
                         "INSERT INTO deals (stage_id, title, value_cents, currency, position) "
                         "VALUES (1, 'Deal', 5000, 'USD', 0)"));
  }
  port = Serve();
  ASSERT_GT(port, 0);
  // Numbers run on per quote, even for the same deal: the second call gives Q-0002.
  EXPECT_EQ(Call(port, "quote_create", R"({"dealId":1})").Get("ok").Get("number").AsString(), "Q-0001");
  EXPECT_EQ(Call(port, "quote_create", R"({"dealId":1})").Get("ok").Get("number").AsString(), "Q-0002");
  // Only quote 1 is sent; quote 2 stays a draft and serves as the comparison after the restart.
  EXPECT_EQ(
      Call(port, "quote_set_status", R"({"id":1,"status":"sent"})").Get("ok").Get("quote").Get("status").AsString(),
      "sent");
  program_.reset();
  {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d);
    // Moves the end of validity of quote 1 to an hour ago. This is done with the program stopped,
    // because expiry is a job of the start.
    ASSERT_TRUE(WriteSql(**d, "UPDATE quotes SET valid_until = unixepoch() - 3600 WHERE id = 1"));
  }
  port = Serve();
  ASSERT_GT(port, 0);
  // The start-up jobs run once the first snapshot is served.
  Call(port, "get_bootstrap_data");
  std::string log = WaitLog({"msg=\"quotes expired\""});
  // The count of 1 shows that quote 2 was not touched.
  EXPECT_NE(log.find("level=INFO msg=\"quotes expired\" count=1"), std::string::npos) << log;
  json::Value quotes = Call(port, "quotes_for_deal", R"({"dealId":1})").Get("ok");
  ASSERT_EQ(quotes.Items().size(), 2u);
  // The list has the newer quote first, so quote 1 is at index 1.
  EXPECT_EQ(quotes.Items()[1].Get("status").AsString(), "expired");
  EXPECT_EQ(quotes.Items()[0].Get("status").AsString(), "draft");
  // Valid again from next week: a draft once more.
  std::string week = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      7 * 86400);
  // The quote had been sent before it expired. A new date does not bring that status back; it has
  // to be sent again.
  json::Value up =
      Call(port, "quote_update", R"({"id":1,"input":{"issueDate":1,"validUntil":)" + week + R"(,"currency":"USD"}})");
  EXPECT_EQ(up.Get("ok").Get("status").AsString(), "draft") << json::Encode(up);
  // The quote page.
  std::string page = Call(port, "quote_html", R"({"id":1,"style":"minimal"})").Get("ok").AsString();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 200);
  EXPECT_NE(page.find("data-h=\"726\""), std::string::npos);
  // An unknown style is an error and is not replaced by a default one.
  EXPECT_EQ(json::Encode(Call(port, "quote_html", R"({"id":1,"style":"Modern"})")),
            R"({"err":{"code":"validation","message":"Unknown quote style Modern"}})");
}

TEST_F(AppTest, DailyBackupAtStart) {
  // A new installation: one plain backup, named in the log, once the first snapshot is served.
  int first0 = Serve();
  ASSERT_GT(first0, 0);
  Call(first0, "get_bootstrap_data");
  std::string log = WaitLog({"daily backup written"});
  auto first = PlainBackups(dataDir_);
  ASSERT_EQ(first.size(), 1u) << log;
  // The line names the file with its full path, so the name found in the folder has to match it.
  EXPECT_NE(LineWith(Lines(log), "daily backup written").find("file=" + (dataDir_ / "backups" / first[0]).string()),
            std::string::npos)
      << log;
  program_.reset();

  // Within a day: none. The snapshot answer comes after the start-up jobs began.
  int port = Serve();
  ASSERT_GT(port, 0);
  // Called for the snapshot request it makes, which sets the start-up jobs going; the number is
  // not needed.
  ContactsInSnapshot(port);
  // A backup that is not made leaves no sign to wait for, so one that should not happen gets half
  // a second to show itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Occurrences(ReadFile(logFile_), "daily backup written"), 1u);
  EXPECT_EQ(PlainBackups(dataDir_).size(), 1u);
  program_.reset();

  // A setting that is not a number counts as never.
  {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d);
    // The first run stored its time here, and without this change the next start would skip the
    // backup again.
    ASSERT_TRUE(WriteSql(**d, "UPDATE settings SET value = 'abc' WHERE key = 'lastBackupAt'"));
  }
  int again = Serve();
  ASSERT_GT(again, 0);
  Call(again, "get_bootstrap_data");
  auto end = Clock::now() + kStartLimit;
  // WaitLog would return at once, as the line of the first run is still in the file, so the lines
  // are counted until there are two.
  while (Occurrences(ReadFile(logFile_), "daily backup written") < 2 && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Occurrences(ReadFile(logFile_), "daily backup written"), 2u);
}

TEST_F(AppTest, PendingMigrationsAreBackedUpFirst) {
  const auto& all = db::BuiltinMigrations();
  {
    fs::create_directories(dataDir_);
    // All migrations but the last, so the file is exactly one version behind the program that
    // opens it next.
    std::vector<db::Migration> older(all.begin(), all.end() - 1);
    auto d = db::DB::Open((dataDir_ / "crm.db").string(), older);
    ASSERT_TRUE(d) << d.error().Text();
  }
  ASSERT_GT(Serve(), 0);
  std::vector<std::string> pre;
  for (auto& e : fs::directory_iterator(dataDir_ / "backups")) {
    // The ending carries the version of the program that migrates, and tells this copy from a
    // plain daily backup in the same folder.
    if (e.path().filename().string().ends_with("-pre-v1.0.0.db")) pre.push_back(e.path().string());
  }
  ASSERT_EQ(pre.size(), 1u);
  // Opened for reading only, so that the check cannot alter the backup it looks at.
  auto c = db::Conn::Open(pre[0], {.readOnlyOpen = true});
  ASSERT_TRUE(c);
  // The version still counts one migration fewer, which proves that the copy was made before the
  // pending one ran.
  EXPECT_EQ(*db::QueryOne<int64_t>(**c, "PRAGMA user_version"), int64_t(all.size() - 1));
}

TEST_F(AppTest, KilledDuringRestoreLeavesOldOrNewContent) {
  // The backup holds "New" and 40 MB of filler; the live database "Old" and no filler.
  const fs::path dbFile = dataDir_ / "crm.db";
  std::string backupName;
  {
    auto opened = db::DB::Open(dbFile.string());
    ASSERT_TRUE(opened) << opened.error().Text();
    db::DB& d = **opened;
    // The ASSERT inside returns from this lambda only. A failed statement marks the test failed,
    // but the lines after the call still run.
    auto run = [&](std::string_view sql) {
      Status st = WriteSql(d, sql);
      ASSERT_TRUE(st) << sql << ": " << st.error().Text();
    };
    run("INSERT INTO contacts (name) VALUES ('New')");
    run("CREATE TABLE filler (b BLOB)");
    // 400 rows of 100,000 bytes each make the 40 MB, so that restoring takes long enough to be
    // interrupted.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO filler SELECT randomblob(100000) FROM n");
    std::string path;
    ASSERT_TRUE(d.Write([&](db::Conn& c) -> Status {
      // Taken between the two states: the copy holds "New" and the filler, and the statements
      // after it turn the live database into the old state.
      path = QV_TRY(backup::Snapshot(c, d.Path()));
      return {};
    }));
    backupName = fs::path(path).filename().string();
    run("DROP TABLE filler");
    run("UPDATE contacts SET name = 'Old'");
    // With a backup time of now the daily backup stays away at the next start, so it cannot write
    // while the log's growth is being watched.
    ASSERT_TRUE(WriteSql(d, "INSERT OR REPLACE INTO settings (key, value) VALUES ('lastBackupAt', ?1)",
                         std::to_string(db::SystemNow())));
    // Rebuilds the file without the pages of the dropped table, so the live database is small
    // again before the restore.
    run("VACUUM");
  }

  int port = Serve();
  ASSERT_GT(port, 0);
  const fs::path wal = dataDir_ / "crm.db-wal";
  // The size of the write-ahead log before the restore; the growth from here tells how far the
  // copy has come.
  auto startSize = fs::file_size(wal);
  std::atomic<bool> answered = false;
  std::atomic<int> status = 0;
  // The restore call blocks until it is done or the program dies, so it runs on its own thread
  // while this one watches the log. No ASSERT may stand between here and the join.
  std::thread call([&] {
    auto c = Client(port);
    c->set_read_timeout(60s);
    auto r = c->Post("/invoke/backup_restore", R"({"name":")" + backupName + R"("})", "application/json");
    status = r ? r->status : -1;
    answered = true;
  });
  // Killed once the copy has spilled pages into the log but before it could be done.
  auto end = Clock::now() + kStartLimit;
  std::error_code ec;
  bool spilled = false;
  // The poll is this short because the whole copy may take only a fraction of a second. An answer
  // ends the watch as well, for a copy that finished between two looks.
  while (!answered && Clock::now() < end) {
    auto size = fs::file_size(wal, ec);
    // 12 << 20 is 12,582,912 bytes. That is far more than small writes add to the log and well
    // below the 40 MB of the backup, so a copy that has grown it this much is under way and not
    // yet complete.
    if (!ec && size > startSize + (12u << 20)) {
      spilled = true;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  // The kill gives the program no chance to clean up. It also breaks the connection, so the
  // waiting call returns without a reply, status becomes -1 and the join ends.
  program_.reset();
  call.join();
  // The copy was under way when the program died, or it was done before the watch saw it.
  EXPECT_TRUE(spilled || status == 200) << status;

  // Opening makes SQLite recover from its log: pages of a transaction that never committed are
  // ignored, and those of a committed one count.
  auto reopened = db::DB::Open(dbFile.string());
  ASSERT_TRUE(reopened) << reopened.error().Text();
  db::DB& d = **reopened;
  // Checks the structure of the whole file first, since the contents compared below say little
  // about a damaged database.
  auto check = db::ReadV(d, [](db::Q& q) { return db::QueryOne<std::string>(q, "PRAGMA integrity_check"); });
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
  auto names = db::ReadV(d, [](db::Q& q) { return db::QueryCol<std::string>(q, "SELECT name FROM contacts"); });
  ASSERT_TRUE(names);
  // The filler table exists only in the backup, so its presence tells which of the two states the
  // file is in. The contact's name must then belong to the same state; a mix of both fails.
  auto filler = db::ReadV(
      d, [](db::Q& q) { return db::QueryOne<int64_t>(q, "SELECT count(*) FROM sqlite_master WHERE name = 'filler'"); });
  ASSERT_TRUE(filler);
  // Either all old or all new.
  if (*filler == 0)
    EXPECT_EQ(*names, std::vector<std::string>{"Old"});
  else
    EXPECT_EQ(*names, std::vector<std::string>{"New"});
}

TEST_F(AppTest, DiagnosticsAndPerfReport) {
  int port = Serve({{"QUORVANE_PERF_EXIT", "1"}});
  ASSERT_GT(port, 0);
  // Makes sure the line is in the file before the report, which quotes the log, is asked for.
  WaitLog({"msg=\"dev backend listening\""});
  std::string report = Call(port, "diagnostics").Get("ok").AsString();
  std::vector<std::string> lines = Lines(report);
  // Five fixed lines and at least one from the log; the checks by index below need them.
  ASSERT_GE(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], "Quorvane 1.0.0");
  EXPECT_TRUE(lines[1].starts_with("Linux ")) << lines[1];
  EXPECT_EQ(lines[2], "Architecture x86_64");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Last 200 log lines:");
  EXPECT_FALSE(LineWith(lines, "msg=\"dev backend listening\"").empty()) << report;

  // The report ends the run: no answer, status 0, the file written first.
  auto r = Client(port)->Post("/invoke/perf_report", R"({"json":"{\"first\":1}"})", "application/json");
  // The program ends while it handles this call, so there is usually no reply at all. If one does
  // arrive, it must not be a success.
  EXPECT_FALSE(r && r->status == 200 && r->body.find("\"ok\"") != std::string::npos);
  EXPECT_EQ(program_->WaitExit(), 0);
  // The argument is itself JSON text inside a JSON string. The file gets it unpacked, without the
  // backslashes, while the log line escapes its quotes again.
  EXPECT_EQ(ReadFile(dataDir_ / "perf-results.json"), R"({"first":1})");
  EXPECT_NE(ReadFile(logFile_).find(R"(msg="perf results: {\"first\":1}")"), std::string::npos) << ReadFile(logFile_);
}

TEST_F(AppTest, UpdateInstallsIntoTheProgramFolder) {
#ifndef QV_DEV_BUILD
  GTEST_SKIP() << "the feed address comes from the environment in development builds only";
#endif
  namespace ut = updater::testing;
  // The program runs from its own folder: apps/Quorvane/bin/quorvane beside the marker.
  const fs::path apps = root_ / "apps", bundle = apps / "Quorvane";
  fs::create_directories(bundle / "bin");
  // A copy, because the update replaces the folder the program runs from and must not touch the
  // built one.
  fs::copy_file(QV_APP_BIN, bundle / "bin" / "quorvane");
  ut::WriteFile(bundle / ".quorvane-bundle", "1.0.0");

  // The key pair is made for this test. The program gets the public half through its environment,
  // and the feed signs the archive with the other.
  ut::Keys keys(root_, "maker");
  std::string archive = ut::MakeArchive({
      {"1.1.0/Quorvane/.quorvane-bundle", "1.1.0"},
      {"1.1.0/Quorvane/bin/quorvane", "#!/bin/sh\necho 1.1.0\n", 0755},
      {"1.1.0/Quorvane/share/notes.txt", "notes", 0},
  });
  // The feed's handler reads this variable at each request. At 1.0.0 it offers the version that
  // already runs; setting 1.1.0 later turns the same feed into one with an update.
  std::string version = "1.0.0";
  ut::Server feed;
  feed.srv().Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":")" + version + R"(","notes":"n","url":")" + feed.URL("/pkg/update") +
                        R"(","signature":")" + keys.Sign(archive) + R"("})",
                    "application/json");
  });
  feed.srv().Get("/pkg/update", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  feed.Start();

  int port = Serve({{"QUORVANE_UPDATE_URL", feed.URL("/updates/latest.json")}, {"QUORVANE_UPDATER_PUBKEY", keys.Key()}},
                   (bundle / "bin" / "quorvane").string());
  ASSERT_GT(port, 0);
  auto backupsNamed = [&](std::string_view ending) {
    size_t n = 0;
    std::error_code ec;
    // A missing folder counts as no backups, which is the case to allow for before the first one
    // is written.
    for (auto& e : fs::directory_iterator(dataDir_ / "backups", ec))
      n += e.path().filename().string().ends_with(ending);
    return n;
  };

  // Nothing newer: nothing done.
  json::Value none = Call(port, "update_install");
  ASSERT_TRUE(none.Find("ok")) << json::Encode(none);
  // "ok" with null is the answer for no update. The two checks after it make sure that neither a
  // backup was made nor the bundle changed.
  EXPECT_TRUE(none.Get("ok").IsNull());
  EXPECT_EQ(backupsNamed("-pre-update-1.0.0.db"), 0u);
  EXPECT_EQ(ut::ReadFile(bundle / ".quorvane-bundle"), "1.0.0");

  version = "1.1.0";
  json::Value done = Call(port, "update_install");
  ASSERT_TRUE(done.Find("ok")) << json::Encode(done);
  // The marker and the program file both have to come from the archive; the old program would
  // still be there if only some files had been replaced.
  EXPECT_EQ(ut::ReadFile(bundle / ".quorvane-bundle"), "1.1.0");
  EXPECT_EQ(ut::ReadFile(bundle / "bin" / "quorvane"), "#!/bin/sh\necho 1.1.0\n");
  // The archive entry was made with 0 as its last argument, and the installed file must still be
  // readable: mode 0644.
  EXPECT_EQ(fs::status(bundle / "share" / "notes.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(fs::status(bundle / "bin" / "quorvane").permissions() & fs::perms::owner_exec, fs::perms::none);
  std::vector<std::string> beside;
  for (auto& e : fs::directory_iterator(apps)) beside.push_back(e.path().filename().string());
  // The bundle is the only thing left in the folder, so neither an unpacked copy nor the old
  // version stays behind.
  EXPECT_EQ(beside, std::vector<std::string>{"Quorvane"});
  // The name carries the version being installed, and the copy is made once.
  EXPECT_EQ(backupsNamed("-pre-update-1.1.0.db"), 1u);

  // The running program goes on; a relaunch request changes nothing without windows.
  EXPECT_TRUE(Call(port, "app_relaunch").Find("ok"));
  // A further command after the relaunch request shows that the process still answers, although
  // the file it was started from has been replaced.
  EXPECT_TRUE(Call(port, "data_paths").Find("ok"));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// Everything one /events stream received, read on a thread of its own.
class EventStream {
 public:
  // The thread starts in the constructor's body, when the members declared after t_ already exist.
  // Creating it in the initializer list would let it use the mutex and the text too early.
  explicit EventStream(int port) {
    t_ = std::thread([this, port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_default_headers({{"X-Quorvane-Token", kToken}});
      cli.set_read_timeout(60s);
      cli.Get("/events", [this](const char* d, size_t n) {
        std::lock_guard g(mu_);
        got_.append(d, n);
        // Asked only when bytes have arrived; a quiet stream does not notice stop_.
        return !stop_;
      });
    });
  }
  ~EventStream() {
    // The join therefore lasts until the next bytes, the end of the connection or the read timeout
    // of 60 s, whichever comes first.
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  size_t Count(std::string_view text) {
    std::lock_guard g(mu_);
    size_t n = 0;
    // Searches the collected text from its start, so an event that came in two pieces is counted
    // once the second is in.
    for (size_t at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) n++;
    return n;
  }
  // n is the total since the stream was opened, not the number of new events, so a test that waits
  // for one more each time passes 1, then 2, then 3.
  bool Await(std::string_view text, size_t n, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Count(text) < n) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::thread t_;
  std::mutex mu_;
  std::string got_;
  std::atomic<bool> stop_{false};
};

// The complete data line, so an event with the same name but another payload does not count.
constexpr std::string_view kFollowupsChanged = R"(data: {"event":"followups:changed","payload":null})";

// The hourly time-rule pass runs about 20 s after start: deals that went quiet while the program
// was stopped fire once, the stream hears the count, and the binned one is left alone.
TEST_F(AppTest, TimeRulesFireAfterARestart) {
  int port = Serve();
  ASSERT_GT(port, 0);
  // Fires for a deal without activity for 14 days and writes a note. It is saved first, but the
  // deals made next are new and do not qualify yet.
  json::Value saved = Call(port, "rule_save",
                           R"({"rule":{"name":"Quiet deal","enabled":true,"trigger":"no_activity",)"
                           R"("triggerConfig":{"entity":"deal","days":14},"conditions":[],)"
                           R"("actions":[{"type":"log_note","text":"Gone quiet"}]}})");
  const std::string ruleId(saved.Get("ok").Get("id").NumberText());
  ASSERT_FALSE(ruleId.empty()) << json::Encode(saved);
  std::vector<std::string> deals;
  for (const char* title : {"Quiet one", "Quiet two", "Binned", "Busy"}) {
    json::Value d = Call(port, "deal_create", std::string(R"({"input":{"title":")") + title + R"(","stageId":1}})");
    deals.emplace_back(d.Get("ok").Get("id").NumberText());
    ASSERT_FALSE(deals.back().empty()) << json::Encode(d);
  }
  // Stopped before the deals are aged, so the first run cannot fire the rule and the restart has
  // to.
  program_.reset();

  // While stopped, three deals went quiet for 15 days; one of them is in the bin.
  {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE((*d)->Tx([&](db::Q& q) -> Status {
      // 15 days are one more than the rule asks for. The fourth deal keeps its fresh date and must
      // not fire.
      QV_TRY(q.Exec("UPDATE deals SET created_at = unixepoch() - 15 * 86400 WHERE id IN (?1, ?2, ?3)", deals[0],
                    deals[1], deals[2]));
      QV_TRY(q.Exec("UPDATE deals SET deleted_at = unixepoch() WHERE id = ?1", deals[2]));
      return {};
    }));
  }
  port = Serve();
  ASSERT_GT(port, 0);
  const auto started = Clock::now();
  EventStream events(port);
  // The stream has to be open before the pass runs, or its one event would go unseen.
  ASSERT_TRUE(events.Await(": ok\n\n", 1, 20s));
  ASSERT_TRUE(events.Await(R"(data: {"event":"rules:fired","payload":2})", 1, 60s));
  // started is taken after the banner, when part of the program's own wait may already have
  // passed, so the check asks for 15 s and not the full 20.
  EXPECT_GE(Clock::now() - started, 15s);  // the first pass waits its 20 s
  EXPECT_NE(WaitLog({"msg=\"time rules fired\" times=2"}).find("msg=\"time rules fired\" times=2"), std::string::npos);

  json::Value runs = Call(port, "rule_runs", R"({"ruleId":)" + ruleId + "}").Get("ok");
  // A set, so the order of the runs does not matter.
  std::set<std::string> fired;
  for (const json::Value& r : runs.Items()) {
    EXPECT_EQ(r.Get("status").AsString(), "ok") << json::Encode(r);
    fired.emplace(r.Get("recordId").NumberText());
  }
  // The binned deal and the busy one are missing here, which is the other half of the test.
  EXPECT_EQ(fired, (std::set<std::string>{deals[0], deals[1]}));
  // Both deals were reported in a single event with payload 2.
  EXPECT_EQ(events.Count("rules:fired"), 1u);
}

TEST_F(AppTest, FollowupRemindersOnServe) {
  int port = Serve();
  ASSERT_GT(port, 0);
  // Taken once at the top; the follow-ups inserted after the stop are dated a minute before it.
  const int64_t base = int64_t(std::time(nullptr));
  // Asks the program itself. An id that is not in the list is recorded as a failure and not just
  // taken as "not yet".
  auto notified = [&](int64_t id) {
    json::Value all = Call(port, "followups_list", R"({"range":"all"})");
    for (const json::Value& f : all.Get("ok").Items()) {
      if (f.Get("id").Int64() == id) return !f.Get("notifiedAt").IsNull();
    }
    ADD_FAILURE() << "no follow-up " << id;
    return false;
  };
  // A failed creation gives -1, an id that no follow-up has, so the next call of notified reports
  // it.
  auto create = [&](int64_t due, const std::string& note) {
    json::Value v =
        Call(port, "followup_create", R"({"input":{"dueAt":)" + std::to_string(due) + R"(,"note":")" + note + R"("}})");
    return v.Get("ok").Get("id").Int64().value_or(-1);
  };
  {
    // The block ends the stream before the program is stopped; the part after the restart does
    // without one.
    EventStream events(port);
    ASSERT_TRUE(events.Await(": ok\n\n", 1, 20s));
    // Due now: the creating command wakes the scheduler.
    const auto t0 = Clock::now();
    const int64_t now = create(base, "Due now");
    ASSERT_TRUE(events.Await(kFollowupsChanged, 1, 20s));
    // Well under the 20 s the wait would allow: the new follow-up itself has to wake the
    // scheduler.
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(notified(now));

    // Due in 4 s: announced then, not before.
    const int64_t soon = create(int64_t(std::time(nullptr)) + 4, "Due soon");
    // Halfway to the due time: an announcement by now would be early.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(notified(soon));
    // The count is 2 because the event of the first follow-up is still in the text.
    ASSERT_TRUE(events.Await(kFollowupsChanged, 2, 20s));
    EXPECT_TRUE(notified(soon));

    // Snoozed: announced again when due.
    Call(port, "followup_snooze",
         R"({"id":)" + std::to_string(soon) + R"(,"dueAt":)" + std::to_string(int64_t(std::time(nullptr)) + 2) + "}");
    // Snoozing clears the mark of the earlier announcement; without that the follow-up would count
    // as done and stay silent at its new time.
    EXPECT_FALSE(notified(soon));
    ASSERT_TRUE(events.Await(kFollowupsChanged, 3, 20s));
    EXPECT_TRUE(notified(soon));
  }
  program_.reset();

  // Fell due while the program was stopped: the first pass after the restart announces them.
  {
    auto d = db::DB::Open((dataDir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE((*d)->Tx([&](db::Q& q) -> Status {
      // Two follow-ups due a minute before the test began, so one pass has to announce more than
      // one.
      QV_TRY(
          q.Exec("INSERT INTO followups (due_at, note) VALUES (?1, 'While away 1'), (?1, 'While away 2')", base - 60));
      return {};
    }));
  }
  port = Serve();
  ASSERT_GT(port, 0);
  auto end = Clock::now() + 20s;
  // Starts at -1, so the final check fails if the loop never got to count anything.
  int64_t pending = -1;
  while (Clock::now() < end) {
    json::Value all = Call(port, "followups_list", R"({"range":"all"})");
    // Counted anew on each turn. The list is polled instead of a stream, because the first pass
    // may be over before a stream could be opened.
    pending = 0;
    for (const json::Value& f : all.Get("ok").Items()) pending += f.Get("notifiedAt").IsNull() ? 1 : 0;
    if (pending == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pending, 0);
}

}  // namespace
}  // namespace qv::app
