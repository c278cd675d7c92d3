// Timing runs of the interface: marks in the log measured from process start, the results
// file written beside the database (optionally ending the process after it), and a timed
// rendering of a sample quote to PDF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "apperr/err.h"
#include "apperr/printf.h"
#include "commands/core.h"
#include "commands/families.h"
#include "db/quotes.h"
#include "docs/quote_html.h"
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
  auto fail = [&](const char* op) {
    return Fail(Err::Path(std::string(op) + " " + path + ": " + std::strerror(errno)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  (void)::fchmod(fd, 0644);  // a file made earlier with other permissions; the text matters more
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

// The sample quote of the timing run: 20 lines with discounts and two tax rates, laid out
// for A4 in the default look.
std::string PerfQuoteHTML() {
  db::Quote q;
  for (int i = 0; i < 20; i++) {
    db::QuoteLine l;
    l.Description = Sprintf("Design and build, phase %d\nIncludes reviews and handover", i + 1);
    l.QuantityMilli = 1500 + 250 * i;
    l.UnitPriceCents = 9500 + 1250 * i;
    l.DiscountBp = i % 4 == 0 ? 1000 : 0;
    l.TaxBp = i % 2 == 0 ? 2000 : 700;
    q.Lines.push_back(std::move(l));
  }
  q.Totals = db::QuotesTotals(q.Lines);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  q.Number = "Q-PERF";
  q.Status = "draft";
  q.Currency = "EUR";
  q.IssueDate = now;
  q.ValidUntil = now + db::kQuoteValidity;
  q.Notes = "Thanks for the opportunity.";
  q.Terms = "Payment within 30 days.";
  q.Style = "";
  docs::QuoteBusiness biz{"Northwind Studio", "12 Harbour Lane\nBristol BS1 4RN",
                          "GB 123 4567 89",   "IBAN GB33 BUKB 2020 1555 5555 55",
                          "#2563eb",          ""};
  docs::QuotePeople people{"Dana Whitfield", std::string("Bluebird Analytics"), std::string("dana@example.com"),
                           "Website"};
  return docs::QuoteHTML(q, biz, people, false, "perf-quote");
}

Result<double> QuotePdf(Ctx& c) {
  const std::string html = PerfQuoteHTML();
  const std::string path = (std::filesystem::path(c.S.DB->Path()).parent_path() / "perf-quote.pdf").string();
  std::error_code ec;
  std::filesystem::remove(path, ec);  // an earlier file that stays is replaced by the rendering anyway
  const auto start = std::chrono::steady_clock::now();
  QV_TRY(c.S.Shell.Get()->QuotePDF(html, "a4", path));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return double(us) / 1000.0;
}

}  // namespace

void RegisterPerf() {
  Register("perf_mark", Bind<MarkArg>([](Ctx&, MarkArg& a) -> Result<double> {
             double ms = SinceStartMs();
             log::Info(Sprintf("perf: %s at %.0f ms after process start", a.name, ms));
             return ms;
           }));
  Register("perf_report", Bind<ReportArg>(Report));
  Register("perf_quote_pdf", Bind0(QuotePdf));
}

}  // namespace qv::commands
