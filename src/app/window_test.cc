// The desktop window, end to end: the real quorvane program under a virtual display and a session
// bus of its own (run through xvfb-run and dbus-run-session, see CMakeLists.txt). A script of the
// test runs in both pages (development builds) and reports through perf_mark log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

constexpr const char* kProbe = R"JS((async () => {
  const win = location.hash.startsWith('#/capture') ? 'capture' : 'main';
  const token = window.__quorvaneToken;
  const h = window.webkit.messageHandlers;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const call = (command, args) =>
    h.invoke.postMessage({ token, command, args: JSON.stringify(args ?? {}) }).then((t) => JSON.parse(t));
  const mark = (name) => call('perf_mark', { name: 'probe ' + win + ' ' + name });
  // Every event the program delivers is seen here first, whether or not the page's runtime is up.
  const seen = {};
  const waiters = {};
  let inner = window.__quorvane;
  Object.defineProperty(window, '__quorvane', {
    configurable: true,
    get: () => ({ dispatch: (e, p) => {
      (seen[e] ??= []).push(p);
      for (const r of waiters[e] ?? []) r();
      if (inner) inner.dispatch(e, p);
    } }),
    set: (v) => { inner = v; },
  });
  // Event-driven: hidden pages run their timers rarely.
  const waitFor = (e) => new Promise((resolve) => {
    if (seen[e]) return resolve(seen[e]);
    (waiters[e] ??= []).push(() => resolve(seen[e]));
    setTimeout(() => resolve(seen[e]), 90000);
  });
  // The pages load in any order: the main page calls until the capture page answers.
  if (win === 'capture') {
    await waitFor('probe:ready');
    h.emit.postMessage({ token, event: 'capture:saved', payload: { id: 7 } });
    if (await waitFor('views:counts')) await mark('views:counts');
    return;
  }
  const ready = setInterval(() => h.emit.postMessage({ token, event: 'probe:ready', payload: null }), 300);
  const answers = await Promise.all(Array.from({ length: 20 }, () => call('view_list', {})));
  await mark('calls=' + answers.filter((a) => Array.isArray(a.ok)).length);
  const framed = await new Promise((resolve) => {
    window.__probeFrame = resolve;
    const f = document.createElement('iframe');
    f.srcdoc = '<script>window.webkit.messageHandlers.invoke.postMessage({command:"contact_create",' +
      'args:JSON.stringify({input:{name:"From a frame"}})}).then((a) => parent.__probeFrame(a))<\/script>';
    document.body.appendChild(f);
  });
  const fromFrame = JSON.parse(framed);
  await mark('frame=' + (fromFrame.err ? 'refused' : 'ran'));
  const saved = await waitFor('capture:saved');
  clearInterval(ready);
  await mark('capture:saved=' + JSON.stringify(saved && saved[0]));
  await call('contact_create', { input: { name: 'From the page' } });
  if (await waitFor('views:counts')) await mark('views:counts');
  const boot = JSON.stringify(await call('get_bootstrap_data', {}));
  await mark('frame contact=' + boot.includes('From a frame') + ' page contact=' + boot.includes('From the page'));
  const a = document.createElement('a');
  a.href = 'https://example.com/probe?q=1';
  document.body.appendChild(a);
  a.click();
  await sleep(1000);
  await mark('location=' + location.protocol);
})();
)JS";

// Marks the shell's own events as each page sees them: "perf: ev <page> <event>=<payload>".
constexpr const char* kEvents = R"JS((() => {
  const win = location.hash.startsWith('#/capture') ? 'capture' : 'main';
  const token = window.__quorvaneToken;
  const h = window.webkit.messageHandlers;
  const mark = (name) =>
    h.invoke.postMessage({ token, command: 'perf_mark', args: JSON.stringify({ name: 'ev ' + win + ' ' + name }) });
  let inner = window.__quorvane;
  Object.defineProperty(window, '__quorvane', {
    configurable: true,
    get: () => ({ dispatch: (e, p) => {
      if (e === 'menu' || e.startsWith('capture:')) mark(e + '=' + (typeof p === 'string' ? p : JSON.stringify(p)));
      if (inner) inner.dispatch(e, p);
    } }),
    set: (v) => { inner = v; },
  });
  // The capture page's mode keys, as the page receives them.
  if (win === 'capture') {
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && /^Digit[1-4]$/.test(e.code)) mark('key ' + e.code);
    }, true);
  }
  mark('ready');
})();
)JS";

// The native commands from the main page, one step per signal of the test (a capture:show or
// capture:dismiss it causes through the tray's "Quick Add…" action): "perf: nat <step>=<answer>".
constexpr const char* kNative = R"JS((async () => {
  if (location.hash.startsWith('#/capture')) return;
  const token = window.__quorvaneToken;
  const h = window.webkit.messageHandlers;
  const call = (command, args) =>
    h.invoke.postMessage({ token, command, args: JSON.stringify(args ?? {}) }).then((t) => JSON.parse(t));
  const mark = (name) => call('perf_mark', { name: 'nat ' + name });
  const text = (a) => (a.err ? a.err.code + ': ' + a.err.message : JSON.stringify(a.ok));
  // Capture events are counted, not caught: the test may send the next one before the
  // page has started waiting for it.
  let seen = 0, used = 0, next = null;
  let inner = window.__quorvane;
  Object.defineProperty(window, '__quorvane', {
    configurable: true,
    get: () => ({ dispatch: (e, p) => {
      if (e.startsWith('capture:')) { seen++; if (next) { const n = next; next = null; n(); } }
      if (inner) inner.dispatch(e, p);
    } }),
    set: (v) => { inner = v; },
  });
  const signal = async () => {
    while (seen <= used) await new Promise((r) => { next = r; });
    used++;
  };
  await mark('hide=' + text(await call('window_action', { action: 'hide' })));
  await signal();
  await mark('show=' + text(await call('window_action', { action: 'show' })));
  await signal();
  await mark('minimise=' + text(await call('window_action', { action: 'minimise' })));
  await mark('focus=' + text(await call('window_action', { action: 'focus' })));
  await mark('ftp=' + text(await call('open_url', { url: 'ftp://example.com/x' })));
  await mark('missing=' + text(await call('open_path', { path: '/nonexistent/quorvane.pdf' })));
  await mark('granted=' + text(await call('notification_granted')));
  await mark('version=' + text(await call('app_version')));
  await mark('panel=' + text(await call('dialog_open', { multiple: false })));
})();
)JS";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-window-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "probe.js") << kProbe;
    // Links leave through xdg-open: this one records its arguments.
    std::ofstream(root_ / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (root_ / "opened").string() << "\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    log_ = root_ / "state" / "app.quorvane.desktop" / "quorvane.log";
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // The web engine's helper processes may still be writing their caches for a moment.
    std::error_code ec;
    for (int i = 0; i < 50 && (fs::remove_all(root_, ec), ec); i++) std::this_thread::sleep_for(100ms);
  }

  pid_t Start(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view kv(*e);
      if (kv.starts_with("QUORVANE_") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_STATE_HOME=") ||
          kv.starts_with("HOME=") || kv.starts_with("PATH=") || kv.starts_with("LSAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "xdg").string());
    env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
    env.push_back("QUORVANE_DATA_DIR=" + (root_ / "data").string());
    env.push_back("QUORVANE_TEST_SCRIPT=" + (root_ / "probe.js").string());
    env.push_back(std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + QV_LSAN_SUPP);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QV_APP_BIN;
    std::vector<std::string> argStore = args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string errPath = (root_ / ("stderr-" + std::to_string(pids_.size()))).string();
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = 60s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The log once it holds every text (or after the limit).
  std::string WaitLog(const std::vector<std::string>& texts, std::chrono::seconds limit = 120s) {
    auto end = Clock::now() + limit;
    for (;;) {
      std::string log = ReadFile(log_);
      bool all = true;
      for (const auto& t : texts) all = all && log.find(t) != std::string::npos;
      if (all || Clock::now() >= end) return log;
      std::this_thread::sleep_for(50ms);
    }
  }

  fs::path root_, log_;
  std::vector<pid_t> pids_;
};

TEST_F(WindowTest, StartsBootsTheInterfaceAndCarriesCallsAndEvents) {
  pid_t first = Start();
  ASSERT_GT(first, 0);
  const std::vector<std::string> want = {
      "msg=\"Quorvane started\" version=1.0.0 ms=",
      "perf: interactive at",
      "perf: probe main calls=20 at",
      "perf: probe main frame=refused at",
      "perf: probe main capture:saved={\\\"id\\\":7} at",
      "perf: probe main views:counts at",
      "perf: probe capture views:counts at",
      "perf: probe main frame contact=false page contact=true at",
      "perf: probe main location=quorvane: at",
  };
  std::string log = WaitLog(want);
  for (const auto& w : want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
  EXPECT_NE(log.find("bridge call refused"), std::string::npos);
  EXPECT_EQ(ReadFile(root_ / "opened"), "https://example.com/probe?q=1\n");

  // A second launch hands over to the first and ends; the first shows its window again.
  pid_t second = Start();
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second), 0) << ReadFile(root_ / "stderr-1") << ReadFile(log_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(ReadFile(log_), "msg=\"Quorvane started\""), 1u);

  ::kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0) << ReadFile(root_ / "stderr-0");
  for (int i = 0; i < 2; i++) {
    std::string err = ReadFile(root_ / ("stderr-" + std::to_string(i)));
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  }
}

// Runs a program and answers what it printed.
std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(WindowTest, SavedBoundsPlaceTheMainWindow) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "window-state.json") << R"({"x":40,"y":60,"width":1000,"height":700})";
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitLog({"perf: interactive at"});
  // Without a window manager the requested place is where the window is mapped.
  std::string geo;
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    geo = Capture("xwininfo -root -tree 2>/dev/null | grep '\"Quorvane\"'");
    if (geo.find("1000x700") != std::string::npos) break;
  }
  EXPECT_NE(geo.find("1000x700+40+60"), std::string::npos) << geo;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
}

// The development PDF self-test renders a new quote of deal 1 through the window's shell.
TEST_F(WindowTest, PdfSelfTestRendersThroughTheWindow) {
  fs::path out = root_ / "self test.pdf";
  pid_t pid = Start({"QUORVANE_SEED=5", "QUORVANE_SELFTEST_PDF=" + out.string()});
  ASSERT_GT(pid, 0);
  std::string log = WaitLog({"pdf selftest"});
  EXPECT_NE(log.find("msg=\"pdf selftest ok\""), std::string::npos) << log << ReadFile(root_ / "stderr-0");
  EXPECT_TRUE(ReadFile(out).starts_with("%PDF-")) << out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
}

// The visible top-level window titled exactly name: "mapped +x+y", or "unmapped" when none shows.
std::string Window(const std::string& name) {
  std::string id = Capture("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null | head -1");
  if (id.empty()) return "unmapped";
  std::string info = Capture("xwininfo -id " + id.substr(0, id.find('\n')) + " 2>/dev/null");
  auto field = [&](std::string_view key) {
    size_t at = info.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    size_t end = info.find('\n', at);
    std::string v = info.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  };
  return "mapped +" + field("Absolute upper-left X:") + "+" + field("Absolute upper-left Y:");
}

// Waits until Window(name) begins with want.
std::string AwaitWindow(const std::string& name, const std::string& want, std::chrono::seconds limit = 20s) {
  std::string now;
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    now = Window(name);
    if (now.starts_with(want)) break;
  }
  return now;
}

// Runs one of the application's actions as its menu items and the tray's menu do.
void Action(const std::string& name, const std::string& param = "") {
  Capture(
      "gdbus call --session --dest app.quorvane.desktop --object-path /app/quorvane/desktop "
      "--method org.gtk.Actions.Activate " +
      name + " \"[" + (param.empty() ? "" : "<'" + param + "'>") + "]\" \"{}\" 2>&1");
}

TEST_F(WindowTest, NativeCommandsInTheWindow) {
  std::ofstream(root_ / "probe.js", std::ios::trunc) << kNative;
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  std::string log = WaitLog({"perf: nat hide=null"});
  ASSERT_NE(log.find("perf: nat hide=null"), std::string::npos) << log;
  EXPECT_EQ(AwaitWindow("Quorvane", "unmapped"), "unmapped");
  Action("quick-add");
  log = WaitLog({"perf: nat show=null"});
  EXPECT_EQ(AwaitWindow("Quorvane", "mapped"), "mapped +0+0");
  Action("quick-add");
  log = WaitLog({"perf: nat version="});
  for (const char* want :
       {"perf: nat minimise=null", "perf: nat focus=null",
        "perf: nat ftp=internal: only mailto:, tel: and web links can be opened",
        "perf: nat missing=internal: could not open the file: /nonexistent/quorvane.pdf: No such file",
        "perf: nat granted=false", "perf: nat version=\\\"1.0.0\\\""}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // Focus moved to the main window, so the capture window went; minimise left the main one shown.
  EXPECT_EQ(AwaitWindow("Quorvane", "mapped"), "mapped +0+0");
  EXPECT_EQ(AwaitWindow("Quick Capture", "unmapped"), "unmapped");
  EXPECT_EQ(Capture("xdotool getwindowfocus getwindowname 2>/dev/null"), "Quorvane\n");

  // The open panel, for real: cancelled with Escape, it answers null.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 10 && Count(ReadFile(log_), "perf: nat panel=") == 0; i++) {
    Capture("xdotool key Escape");
    std::this_thread::sleep_for(1s);
  }
  EXPECT_NE(WaitLog({"perf: nat panel=null"}, 10s).find("perf: nat panel=null"), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
}

// `serve` with a display renders quote PDFs; mail drafts stay refused.
TEST_F(WindowTest, ServeWithADisplayExportsPdfs) {
  const std::string addr = "127.0.0.1:" + std::to_string(20000 + ::getpid() % 20000);
  pid_t pid = Start({"QUORVANE_SEED=5", "QUORVANE_SERVE_TOKEN=window-test"}, {"serve", addr});
  ASSERT_GT(pid, 0);
  auto call = [&](const std::string& name, const std::string& args) {
    fs::path body = root_ / "body.json";
    std::ofstream(body) << args;
    return Capture(
        "curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 60 -H 'X-Quorvane-Token: window-test' "
        "-H 'Content-Type: application/json' --data-binary @'" +
        body.string() + "' http://" + addr + "/invoke/" + name);
  };
  call("settings_set", R"({"key":"quotePrefix","value":"A/B:"})");
  EXPECT_NE(call("quote_create", R"({"dealId":1})").find("\"number\":\"A/B:0001\""), std::string::npos);
  // The first rendering starts WebKit's processes, which on a busy machine can take longer than
  // the page's load limit: one rendering warms up, unjudged.
  call("perf_quote_pdf", "{}");
  std::string mail = call("quote_email", R"({"id":1})");
  EXPECT_NE(mail.find("\"how\":\"fallback\""), std::string::npos) << mail;
  EXPECT_NE(mail.find("\"error\":\"Mail drafts need the desktop app\""), std::string::npos) << mail;
  EXPECT_TRUE(ReadFile(root_ / "data" / "Quotes" / "A-B-0001.pdf").starts_with("%PDF-")) << mail;
  std::string pdf = call("quote_render_pdf", R"({"id":1,"letter":true,"path":")" + (root_ / "q.pdf").string() + "\"}");
  EXPECT_NE(pdf.find("\"ok\":{\"path\":"), std::string::npos) << pdf;
  EXPECT_TRUE(ReadFile(root_ / "q.pdf").starts_with("%PDF-"));
  std::string missing = call("quote_render_pdf", R"({"id":1,"path":")" + (root_ / "nope" / "q.pdf").string() + "\"}");
  EXPECT_NE(missing.find("file error: "), std::string::npos) << missing;
  EXPECT_FALSE(fs::exists(root_ / "nope"));
  std::string perf = call("perf_quote_pdf", "{}");
  EXPECT_TRUE(perf.starts_with("{\"ok\":")) << perf;
  EXPECT_TRUE(ReadFile(root_ / "data" / "perf-quote.pdf").starts_with("%PDF-")) << perf;
}

TEST_F(WindowTest, CaptureShortcutAndMenu) {
  std::ofstream(root_ / "probe.js", std::ios::trunc) << kEvents;
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  std::string log = WaitLog({"msg=\"Quorvane started\"", "perf: ev main ready", "perf: ev capture ready"});
  ASSERT_NE(log.find("quick capture shortcut registered"), std::string::npos) << log;
  ASSERT_EQ(AwaitWindow("Quorvane", "mapped"), "mapped +0+0");

  // The default shortcut shows the capture window a fifth down, centred across 1280 x 800. (A busy
  // X server may drop a synthetic press: pressed again until the window shows.)
  for (int i = 0; i < 5 && Window("Quick Capture") == "unmapped"; i++) {
    Capture("xdotool key ctrl+alt+space");
    AwaitWindow("Quick Capture", "mapped", 3s);
  }
  EXPECT_EQ(AwaitWindow("Quick Capture", "mapped"), "mapped +320+160");
  log = WaitLog({"perf: ev capture capture:show=null"});
  EXPECT_EQ(Count(log, "perf: ev capture capture:show=null"), 1u) << log;
  // Pressed again: only asked to go (the page fades out, then hides it through capture_hide).
  Capture("xdotool key ctrl+alt+space");
  log = WaitLog({"perf: ev capture capture:dismiss=null"});
  EXPECT_NE(log.find("perf: ev capture capture:dismiss=null"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "perf: ev capture capture:show=null"), 1u);

  // Losing the focus hides it; File > Quick Capture toggles it without a menu event.
  Capture("xdotool search --onlyvisible --name '^Quorvane$' windowfocus --sync");
  EXPECT_EQ(AwaitWindow("Quick Capture", "unmapped"), "unmapped");
  Action("menu", "quick-capture");
  EXPECT_TRUE(AwaitWindow("Quick Capture", "mapped").starts_with("mapped"));
  for (auto end = Clock::now() + 20s;
       Count(ReadFile(log_), "perf: ev capture capture:show=null") < 2 && Clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(ReadFile(log_), "perf: ev capture capture:show=null"), 2u);
  Capture("xdotool search --onlyvisible --name '^Quorvane$' windowfocus --sync");
  EXPECT_TRUE(AwaitWindow("Quick Capture", "unmapped").starts_with("unmapped"));

  // Ctrl+4 in the main window: the menu's Pipeline item.
  Capture("xdotool search --onlyvisible --name '^Quorvane$' windowfocus --sync key ctrl+4");
  log = WaitLog({"perf: ev main menu=go.pipeline"});
  EXPECT_NE(log.find("perf: ev main menu=go.pipeline"), std::string::npos) << log;
  EXPECT_EQ(log.find("menu=quick-capture"), std::string::npos) << log;

  // Ctrl+Q quits with status 0.
  Capture("xdotool search --onlyvisible --name '^Quorvane$' windowfocus --sync key ctrl+q");
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
  std::string err = ReadFile(root_ / "stderr-0");
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
}

TEST_F(WindowTest, CaptureKeysAndSaves) {
  // Whether the main page was told of a saved record of this kind (quotes escaped in the log).
  auto AwaitMainSaved = [&](const std::string& kind) {
    const std::string tag = "perf: ev main capture:saved=", want = "\\\"kind\\\":\\\"" + kind + "\\\"";
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      std::istringstream lines(ReadFile(log_));
      for (std::string l; std::getline(lines, l);)
        if (l.find(tag) != std::string::npos && l.find(want) != std::string::npos) return true;
    }
    return false;
  };
  std::ofstream(root_ / "probe.js", std::ios::trunc) << kEvents;
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitLog({"msg=\"Quorvane started\"", "perf: ev main ready", "perf: ev capture ready"});
  ASSERT_TRUE(AwaitWindow("Quorvane", "mapped").starts_with("mapped"));
  auto show = [&] {
    for (int i = 0; i < 5 && Window("Quick Capture") == "unmapped"; i++) {
      Capture("xdotool key ctrl+alt+space");
      AwaitWindow("Quick Capture", "mapped", 3s);
    }
    // The line takes the focus a frame after the window shows.
    std::this_thread::sleep_for(500ms);
  };
  show();
  ASSERT_TRUE(Window("Quick Capture").starts_with("mapped"));

  // Ctrl+2 reaches the page (the Note mode) and runs none of the main window's menu actions.
  Capture("xdotool key ctrl+2");
  std::string log = WaitLog({"perf: ev capture key Digit2"});
  EXPECT_NE(log.find("perf: ev capture key Digit2"), std::string::npos) << log;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(log_).find("perf: ev main menu="), std::string::npos) << ReadFile(log_);
  EXPECT_TRUE(Window("Quick Capture").starts_with("mapped"));

  // A refused save keeps the window and tells the main window nothing.
  Capture("xdotool type --delay 20 '@[Nobody Here] hi'");
  Capture("xdotool key Return");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Window("Quick Capture").starts_with("mapped"));
  EXPECT_EQ(ReadFile(log_).find("capture:saved"), std::string::npos);

  // A saved contact goes to the main window, and the capture window hides.
  Capture("xdotool key ctrl+1 ctrl+a BackSpace");
  Capture("xdotool type --delay 20 'Desk Dana'");
  Capture("xdotool key Return");
  EXPECT_TRUE(AwaitMainSaved("contact")) << ReadFile(log_);
  EXPECT_EQ(AwaitWindow("Quick Capture", "unmapped"), "unmapped");

  // Escape hides it too; the mode chosen before is still there at the next showing.
  show();
  Capture("xdotool key ctrl+2");
  WaitLog({"perf: ev capture key Digit2"});
  Capture("xdotool key Escape");
  EXPECT_EQ(AwaitWindow("Quick Capture", "unmapped"), "unmapped");
  show();
  Capture("xdotool type --delay 20 '@[Desk Dana] kept'");
  Capture("xdotool key Return");
  EXPECT_TRUE(AwaitMainSaved("activity")) << ReadFile(log_);
  EXPECT_EQ(ReadFile(log_).find("perf: ev main menu="), std::string::npos) << ReadFile(log_);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
}

TEST_F(WindowTest, ClosingHidesTheMainWindowAndKeepsItsBounds) {
  std::ofstream(root_ / "probe.js", std::ios::trunc) << kEvents;
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  WaitLog({"msg=\"Quorvane started\"", "perf: ev main ready"});
  ASSERT_EQ(AwaitWindow("Quorvane", "mapped"), "mapped +0+0");
  // Closing the main window (Ctrl+W) keeps its bounds and only hides it: the program lives on.
  Capture("xdotool search --onlyvisible --name '^Quorvane$' windowfocus --sync key ctrl+w");
  EXPECT_EQ(AwaitWindow("Quorvane", "unmapped"), "unmapped");
  fs::path state = root_ / "data" / "window-state.json";
  EXPECT_EQ(ReadFile(state), R"({"X":0,"Y":0,"Width":1200,"Height":780})");
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(WaitExit(pid, 2s).has_value());
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(root_ / "stderr-0");
}

}  // namespace
