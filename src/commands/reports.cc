// Report, dashboard and lost-reason commands, and the report file exports.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "commands/base64.h"
#include "commands/core.h"
#include "commands/families.h"
#include "csvio/report.h"
#include "db/deals.h"
#include "db/reportframe.h"
#include "db/reports.h"

namespace qv::commands {

namespace {

struct ReportRunArg {
  std::string report;
  db::ReportConfig config;  // absent or null: every option unset
};
void JsonFields(json::Binder& b, ReportRunArg& a) {
  b.Name("commands.reportRunArg").Field("report", a.report).Field("config", a.config);
}

struct ReportExportArg {
  std::string report;
  db::ReportConfig config;
  std::string path;
};
void JsonFields(json::Binder& b, ReportExportArg& a) {
  b.Name("commands.reportExportArg").Field("report", a.report).Field("config", a.config).Field("path", a.path);
}

// Where to save an image, and the image as base64 text, either bare or as a data: URL.
struct PngArg {
  std::string path;
  std::string pngBase64;
};
void JsonFields(json::Binder& b, PngArg& a) {
  b.Name("commands.pngArg").Field("path", a.path).Field("pngBase64", a.pngBase64);
}

struct DashboardArg {
  db::Dashboard dashboard;
};
void JsonFields(json::Binder& b, DashboardArg& a) { b.Name("commands.dashboardArg").Field("dashboard", a.dashboard); }

struct ReasonsArg {
  std::vector<db::LostReason> reasons;
};
void JsonFields(json::Binder& b, ReasonsArg& a) { b.Name("commands.reasonsArg").Field("reasons", a.reasons); }

// Builds texts such as "open /tmp/a.csv: No such file or directory". The error number is passed
// in, so a caller can save errno before its clean-up calls change it.
Err pathErr(std::string_view op, const std::string& path, int errnum) {
  return Err::Path(std::string(op) + " " + path + ": " + std::strerror(errnum));
}

// Creates or replaces the file (mode 0644) with bytes in one go; a write that fails part way
// removes the partial file.
Status writeWhole(const std::string& path, std::string_view bytes) {
  // The mode applies only when the file is created, less the process umask; an existing file keeps
  // its own. O_CLOEXEC keeps the descriptor from programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(pathErr("open", path, errno));
  size_t done = 0;
  // One write may take only part of the bytes, so the loop continues from done. Empty bytes skip
  // it and leave an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written, so the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close and unlink, which may overwrite errno. A write of 0 bytes sets no
      // errno, so it is reported as EIO; treating it as progress would loop forever.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(pathErr("write", path, e));
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so success is not certain before this.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(pathErr("close", path, e));
  }
  return {};
}

// The report's rows as one CSV text, written at once; answers the number of rows.
Result<int64_t> exportCSV(Ctx& c, const ReportExportArg& a) {
  // The file is opened only after the report has run and its text is complete, so an error in
  // either step leaves an existing file as it was.
  auto report = QV_TRY(db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ReportsRun(q, a.report, a.config); }));
  csvio::StringSink text;
  QV_TRY(csvio::WriteReport(text, report));
  QV_TRY(writeWhole(a.path, text.text));
  return int64_t(report.Rows.size());
}

// Decodes the image and checks it before the file is touched, so refused input leaves an existing
// file alone.
Status savePNG(const PngArg& a) {
  std::string_view text = a.pngBase64;
  // Drops the head of a data: URL: "data:image/png;base64,iVBO" becomes "iVBO". Bare base64 has no
  // comma and passes unchanged.
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(apperr::Validation(bytes.error().Text()));
  // Only the first four bytes are compared; the rest of the image is not checked.
  if (bytes->size() < 4 || !bytes->starts_with("\x89PNG")) return Fail(apperr::Validation("Not a PNG image"));
  return writeWhole(a.path, *bytes);
}

}  // namespace

// Binds each command name to its argument type and handler. Queries go through ReadV and changes
// through WriteS, so a new command that changes data belongs with the latter.
void RegisterReports() {
  Register("report_run", Bind<ReportRunArg>([](Ctx& c, ReportRunArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ReportsRun(q, a.report, a.config); });
           }));
  Register("deals_by_ids", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) {
               // Absent ids are passed on as an empty span, the same as an empty list.
               return db::DealsByIDs(q, a.ids ? std::span<const int64_t>(*a.ids) : std::span<const int64_t>{});
             });
           }));
  Register("retainers",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::ReportsRetainers(q); }); }));
  Register("report_export_csv", Bind<ReportExportArg>([](Ctx& c, ReportExportArg& a) { return exportCSV(c, a); }));
  // Saving an image needs only the path and the text, so the context is left unused.
  Register("report_save_png", Bind<PngArg>([](Ctx&, PngArg& a) { return savePNG(a); }));
  Register("dashboard_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::ReportsDashboardList(q); }); }));
  Register("dashboard_save", Bind<DashboardArg>([](Ctx& c, DashboardArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ReportsDashboardSave(q, a.dashboard); });
           }));
  Register("dashboard_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ReportsDashboardDelete(q, a.id); });
           }));
  Register("lost_reason_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::ReportsLostReasonList(q); }); }));
  Register("lost_reason_save", Bind<ReasonsArg>([](Ctx& c, ReasonsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ReportsLostReasonSave(q, a.reasons); });
           }));
}

}  // namespace qv::commands
