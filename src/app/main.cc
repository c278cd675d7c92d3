// quorvane: the desktop program. With `serve ADDR` it runs headless as the loopback
// development backend; the window application is not part of this build yet.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "apperr/error.h"
#include "commands/core.h"
#include "config/paths.h"
#include "db/db.h"
#include "db/purge.h"
#include "log/log.h"
#include "serve/envelope.h"
#include "serve/events.h"
#include "serve/server.h"

namespace {

using namespace qv;

constexpr const char* kServeUsage = "run the backend over HTTP on this loopback address (development)";

void Usage(FILE* out) {
  std::fprintf(out, "Usage of quorvane:\n  -serve string\n    \t%s\n", kServeUsage);
}

// Adapts the command layer to the transports.
class CommandInvoker : public serve::Invoker {
 public:
  explicit CommandInvoker(commands::State& s) : s_(s) {}
  Result<std::string> Invoke(std::string_view name, std::string_view args) override {
    commands::Answer a = commands::Invoke(s_, name, args);
    if (a.err) return Fail(Err::App(a.err));
    return std::move(a.json);
  }
  std::vector<std::string> Names() override { return commands::Names(); }

 private:
  commands::State& s_;
};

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

}  // namespace

int main(int argc, char** argv) {
  std::string serveAddr;
  int status = 0;
  if (!ParseArgs(argc, argv, serveAddr, status)) return status;

  log::Setup();
  auto start = std::chrono::steady_clock::now();

  if (Status m = config::MigrateLegacyData(); !m) {
    log::Warn("could not move the data folder from the old app name", {{"err", m.error()}});
  }

  auto opened = db::DB::Open(config::DBPath());
  if (!opened) {
    std::fprintf(stderr, "could not open the database: %s\n", opened.error().Text().c_str());
    log::Error("could not open the database", {{"err", opened.error()}});
    return 1;
  }
  std::unique_ptr<db::DB> database = std::move(*opened);

  if (auto p = db::PurgeDeleted(*database); !p) log::Warn("purge failed", {{"err", p.error()}});

  commands::RegisterAll();
  std::unique_ptr<commands::State> state = commands::NewState(*database);

  if (serveAddr.empty()) {
    std::fprintf(stderr, "the window application is not available in this build; run with: serve 127.0.0.1:1430\n");
    return 1;
  }

  serve::EventHub hub;
  auto shell = std::make_shared<commands::NoShell>();
  shell->OnEmit = [&hub](std::string_view event, std::string_view payload) { hub.Publish(event, payload); };
  state->Shell = shell;
  CommandInvoker invoker(*state);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Info("Quorvane started", {{"version", db::AppVersion()}, {"ms", int64_t(ms)}});
  std::stop_source stop;
  Status served = serve::ServeHTTP(serveAddr, invoker, hub, stop.get_token());
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().Text().c_str());
    return 1;
  }
  return 0;
}
