#include "app/startup.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ai/briefing.h"
#include "ai/devfake.h"
#include "ai/runtime.h"
#include "apperr/error.h"
#include "backup/backup.h"
#include "commands/core.h"
#include "commands/invoker.h"
#include "config/paths.h"
#include "db/automation.h"
#include "db/engine.h"
#include "db/purge.h"
#include "db/quotes.h"
#include "db/seed.h"
#include "log/log.h"
#include "serve/envelope.h"
#include "serve/events.h"
#include "desktop/app.h"
#include "docs/pdf.h"
#include "serve/server.h"
#include "shell/background.h"

namespace qv::app {

namespace {

#ifdef QV_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

constexpr const char* kServeUsage = "run the backend over HTTP on this loopback address (development)";

void Usage(FILE* out) { std::fprintf(out, "Usage of quorvane:\n  -serve string\n    \t%s\n", kServeUsage); }

// Parses `serve ADDR`, `-serve ADDR`, `--serve ADDR`, `-serve=ADDR`. Returns false after
// printing usage for -h/--help (status 0) or an unknown argument (status 2).
bool ParseArgs(int argc, char** argv, std::string& serve, int& status) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      Usage(stdout);
      status = 0;
      return false;
    }
    std::string name = a;
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("-")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "serve" || name == "-serve" || name == "--serve") {
      if (!hasValue) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -serve\n");
          Usage(stderr);
          status = 2;
          return false;
        }
        value = argv[++i];
      }
      serve = value;
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\n", a.c_str());
    Usage(stderr);
    status = 2;
    return false;
  }
  return true;
}

// A whole decimal number with an optional sign, nothing else around it.
std::optional<int64_t> ParseWhole(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The development backend's shell: the shell without windows, except that quote PDFs render
// when a display was found at start.
class DevShell : public commands::NoShell {
 public:
  Status QuotePDF(std::string_view html, std::string_view paper, std::string_view outputPath) override {
    if (!docs::HaveDisplay()) return NoShell::QuotePDF(html, paper, outputPath);
    return docs::Render(html, paper, outputPath);
  }
};

// The start-up and timed jobs whose work lives outside the shell, for both ways of running.
shell::BackgroundOptions Jobs(commands::State& state) {
  shell::BackgroundOptions jobs;
  jobs.timeRules = [](db::Q& q) { return db::Automation(q).RulesRunTimeRules(q); };
  jobs.quoteExpiry = [](db::Q& q) { return db::QuotesExpireDue(q); };
  jobs.briefing = [&state](std::stop_token ctx, shell::Clock& clock) {
    ai::StartBriefingLoop(state, {.ctx = std::move(ctx), .clock = &clock});
  };
  return jobs;
}

// The development backend: events of the state's shell go to the event stream; the
// command protocol is served on addr until the server stops. With a display the main thread
// runs the GTK loop that renders PDFs and the server runs beside it.
int ServeBackend(commands::State& state, serve::EventHub& hub, const std::string& addr, std::stop_token stop) {
  const bool display = docs::InitDisplay();
  if (!display) log::Info("pdf export needs a display");
  auto devShell = std::make_shared<DevShell>();
  devShell->OnEmit = [&hub](std::string_view event, std::string_view payload) { hub.Publish(event, payload); };
  state.Shell = devShell;
  InstallAiFakeIfAsked(state);

  // Hooks and jobs start before the first command can arrive; no tray to refresh here.
  shell::StartBackground(stop, state, nullptr, Jobs(state));

  commands::CommandInvoker invoker(state);
  // The banner goes to stdout: the development backend is run from a terminal.
  serve::ServerOptions opt;
  opt.banner = stdout;
  // Scripts and tests may choose the token; otherwise each start makes a new one, which the
  // banner shows and the log folder keeps for the user's own scripts.
  if (const char* t = std::getenv("QUORVANE_SERVE_TOKEN"); t && *t) opt.token = t;
  opt.tokenFile = config::JoinClean({config::LogDir(), "serve-token"});
  Status served;
  if (display) {
    std::thread server([&] {
      served = serve::ServeHTTP(addr, invoker, hub, stop, opt);
      docs::mv_quit_main_loop();  // the server's end is the program's
    });
    docs::mv_run_main_loop();
    server.join();
  } else {
    served = serve::ServeHTTP(addr, invoker, hub, stop, opt);
  }
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

std::string ShortDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1'000'000;
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - uint64_t(ns) : uint64_t(ns);
  // Round half away from zero to the millisecond.
  uint64_t r = u % kMs;
  u = r + r < uint64_t(kMs) ? u - r : u + (kMs - r);
  if (u == 0) return "0s";

  // The fraction of v / 10^prec without trailing zeros (no point when it is zero); v keeps
  // the whole part.
  auto frac = [](uint64_t& v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      v /= 10;
    }
    return print ? "." + digits : std::string();
  };

  std::string out;
  if (u < 1'000'000'000) {
    std::string f = frac(u, 6);
    out = std::to_string(u) + f + "ms";
  } else {
    std::string f = frac(u, 9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

bool InstallAiFakeIfAsked(commands::State& state) {
#ifdef QV_DEV_BUILD
  const char* env = std::getenv("QUORVANE_AI_FAKE");
  if (!env || std::string_view(env) != "1") return false;
  ai::InstallDevFake(state);
  log::Info("scripted AI provider installed");
  return true;
#else
  (void)state;  // release builds have no scripted provider: the variable changes nothing
  return false;
#endif
}

void SeedIfAsked(db::DB& database, std::FILE* out) {
  if (!kDevBuild) return;
  const char* env = std::getenv("QUORVANE_SEED");
  std::optional<int64_t> n = ParseWhole(env ? env : "");
  if (!n || *n <= 0) return;
  auto empty = db::ReadV(database, [](db::Q& q) { return db::QueryOne<bool>(q, "SELECT count(*) = 0 FROM contacts"); });
  if (!empty || !*empty) return;
  auto start = std::chrono::steady_clock::now();
  auto seeded = db::TxV(database, [&](db::Q& q) { return db::SeedSeedFull(q, *n); });
  if (!seeded) {
    log::Warn("seed failed", {{"err", seeded.error()}});
    return;
  }
  std::string took = ShortDuration(std::chrono::steady_clock::now() - start);
  std::fprintf(out, "seeded %lld contacts, %lld deals, %lld activities, 10 custom fields in %s\n", (long long)*n,
               (long long)(*n / 5), (long long)(*n / 2), took.c_str());
  std::fflush(out);
}

int Run(int argc, char** argv) {
  // Every command is known before anything starts; a name registered twice stops here.
  commands::RegisterAll();
  ai::RegisterCommands();

  std::string serveAddr;
  int status = 0;
  if (!ParseArgs(argc, argv, serveAddr, status)) return status;

  // The desktop program's log: quorvane.log, copied to stdout in development builds.
  log::Setup(log::DesktopOutput());
  const auto start = std::chrono::steady_clock::now();
  // Resolved now, before an update can move the program's folder; a failure is answered
  // again by those who ask (relaunch, the MCP connection info).
  if (auto self = config::ProgramPath(); !self) log::Warn("program path unknown", {{"err", self.error()}});

  if (Status m = config::MigrateLegacyData(); !m) {
    log::Warn("could not move the data folder from the old app name", {{"err", m.error()}});
  }
  // The CRM holds personal data about other people: its folders and files are the user's alone.
  if (Status p = config::MakeDataPrivate(config::DataDir(), config::LogDir()); !p) {
    log::Warn("could not make the data folder private", {{"err", p.error()}});
  }

  // Outlives the database handle that reaches it.
  db::AutomationEngine automation;
  // An existing database with pending migrations is copied before it migrates.
  auto opened = db::DB::Open(config::DBPath(), {.preMigrate = backup::PreMigrateSnapshot()});
  if (!opened) {
    std::fprintf(stderr, "could not open the database: %s\n", opened.error().Text().c_str());
    log::Error("could not open the database", {{"err", opened.error()}});
    return 1;
  }
  std::unique_ptr<db::DB> database = std::move(*opened);
  database->SetAutomation(&automation);

  SeedIfAsked(*database);

  if (auto p = db::PurgeDeleted(*database); !p) log::Warn("purge failed", {{"err", p.error()}});

  // Declared before the state: the state's shell publishes to the hub until the state is gone.
  serve::EventHub hub;
  std::unique_ptr<commands::State> state = commands::NewState(*database);
  std::stop_source stop;

  if (serveAddr.empty()) return desktop::RunApp(*state, stop, start, Jobs(*state));
  return ServeBackend(*state, hub, serveAddr, stop.get_token());
}

}  // namespace qv::app
