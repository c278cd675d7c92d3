// Timing runs of the interface: marks in the log measured from process start, and the results
// file written beside the database, optionally ending the process after it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "apperr/err.h"
#include "apperr/printf.h"
#include "commands/core.h"
#include "commands/families.h"
#include "log/log.h"

namespace qv::commands {

namespace {

struct MarkArg {
  std::string name;
};
void JsonFields(json::Binder& b, MarkArg& a) { b.Name("commands.perfMarkArg").Field("name", a.name); }

struct ReportArg {
  std::string json;
};
void JsonFields(json::Binder& b, ReportArg& a) { b.Name("commands.perfReportArg").Field("json", a.json); }

Status WriteFile(const std::string& path, std::string_view text) {
  auto fail = [&](const char* op) { return Fail(Err::Path(std::string(op) + " " + path + ": " + std::strerror(errno))); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return fail("write");
    }
    text.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0) return fail("close");
  return {};
}

Status Report(Ctx& c, ReportArg& a) {
  std::filesystem::path dir = std::filesystem::path(c.S.DB->Path()).parent_path();
  QV_TRY(WriteFile((dir / "perf-results.json").string(), a.json));
  log::Info("perf results: " + a.json);
  const char* exit = std::getenv("QUORVANE_PERF_EXIT");
  // The timing run is over: end without an answer or any clean-up.
  if (exit && std::string_view(exit) == "1") ::_exit(0);
  return {};
}

}  // namespace

void RegisterPerf() {
  Register("perf_mark", Bind<MarkArg>([](Ctx&, MarkArg& a) -> Result<double> {
             double ms = SinceStartMs();
             log::Info(Sprintf("perf: %s at %.0f ms after process start", a.name, ms));
             return ms;
           }));
  Register("perf_report", Bind<ReportArg>(Report));
}

}  // namespace qv::commands
