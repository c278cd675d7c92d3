/*
 * Formats each log entry as one key=value line and appends it to a rotating file, a stream, or
 * both. Setup installs a Logger in a shared pointer; Info, Warn and Error go through Emit, which
 * copies that pointer, formats the line and writes it. gMu covers only the pointer, while the file
 * and the stream copy have locks of their own, so formatting and I/O never hold up Setup. Entries
 * logged before Setup are dropped.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include "apperr/printf.h"
#include "apperr/utf8.h"
#include "config/paths.h"

namespace qv::log {

namespace {

struct Logger {
  std::unique_ptr<RotatingFile> file;
  // Borrowed, not owned: the stream is never closed here and must outlive the logger.
  std::FILE* copy = nullptr;
};
std::mutex gMu;
// Shared so that a logger replaced by Setup lives until the last Emit still using it has finished.
std::shared_ptr<Logger> gLogger;

// Covers non-ASCII spaces only; NeedsQuoting catches the ASCII ones with its c <= ' ' test.
bool IsSpaceRune(uint32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
         r == 0x202f || r == 0x205f || r == 0x3000;
}

// Values that must be quoted: empty, or holding a space, '"', '=', a non-printable
// character or invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
      i++;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.ok || IsSpaceRune(r.cp)) return true;
    // Quote() escapes exactly the non-printable characters; compare one.
    if (Quote(s.substr(i, r.len)).size() != r.len + 2) return true;
    i += r.len;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v))
    out += Quote(v);
  else
    out += v;
}

void Emit(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::shared_ptr<Logger> lg;
  {
    std::lock_guard g(gMu);
    lg = gLogger;
  }
  if (!lg) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string line = FormatLine(ms, level, msg, attrs);
  if (lg->file) (void)lg->file->Write(line);  // a failed entry is dropped
  if (lg->copy) {
    // Static, so it is shared by all loggers and lines sent to the same stream through an old and
    // a new one cannot mix.
    static std::mutex outMu;
    std::lock_guard g(outMu);
    std::fwrite(line.data(), 1, line.size(), lg->copy);
    std::fflush(lg->copy);
  }
}

}  // namespace

// text stays false, so the number is written without the quoting check.
Attr::Attr(std::string_view k, double d) : key(k), value(Sprintf("%v", d)) {}

std::string FormatLine(int64_t unixMillis, std::string_view level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  time_t secs = time_t(unixMillis / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string zone;
  if (tm.tm_gmtoff == 0) {
    zone = "Z";
  } else {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that / and % work on a positive number: -12600 gives '-' and
    // 12600, hence -03:30.
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  std::string out =
      fmt::format("time={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{} level={} msg=", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(unixMillis % 1000), zone, level);
  AppendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    if (a.text)
      AppendValue(out, a.value);
    else
      out += a.value;
  }
  out += '\n';
  return out;
}

RotatingFile::~RotatingFile() {
  if (f_) std::fclose(f_);
}

// Doubles as the first open: with f_ null no generation is shifted and the existing file is
// appended to. The caller holds mu_.
Status RotatingFile::Rotate() {
  if (f_) {
    std::fclose(f_);
    // If the open below fails, the next Write finds null and only retries the open, without
    // shifting the generations again.
    f_ = nullptr;
    // Oldest first, because rename replaces its target: .2 overwrites .3, which frees .2 for .1.
    // The reverse order would lose generations.
    std::rename((path_ + ".2").c_str(), (path_ + ".3").c_str());
    std::rename((path_ + ".1").c_str(), (path_ + ".2").c_str());
    std::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  // Private to the user (it names records and files); an existing file is only ever narrowed.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Err::Path("open " + path_ + ": " + std::strerror(errno)));
  f_ = ::fdopen(fd, "a");
  if (!f_) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Err::Path("open " + path_ + ": " + std::strerror(err)));
  }
  struct stat st;
  bool known = ::fstat(fd, &st) == 0;
  // Only removes bits: 0644 becomes 0600, and 0200 is left as it is.
  if (known && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700 & 07777);
  // Bytes from earlier runs count towards the limit.
  size_ = known ? int64_t(st.st_size) : 0;
  return {};
}

Result<size_t> RotatingFile::Write(std::string_view entry) {
  std::lock_guard g(mu_);
  // Reaching the limit exactly is allowed: 524000 + 288 = 524288 stays, and the next byte rotates.
  // An entry larger than the limit is still written whole.
  if (!f_ || size_ + int64_t(entry.size()) > kLimit) QV_TRY(Rotate());
  size_t n = std::fwrite(entry.data(), 1, entry.size(), f_);
  std::fflush(f_);
  size_ += int64_t(n);
  if (n != entry.size()) return Fail(Err::Path("write " + path_ + ": short write"));
  return n;
}

Output DesktopOutput() {
#ifdef QV_DEV_BUILD
  std::FILE* copy = stdout;
#else
  std::FILE* copy = nullptr;
#endif
  return {config::JoinClean({config::LogDir(), "quorvane.log"}), copy};
}

Output McpOutput() { return {"", stderr}; }

void Setup(const Output& out) {
  auto lg = std::make_shared<Logger>();
  if (!out.file.empty()) {
    // A failure shows as failed writes.
    (void)config::MakePrivateDir(std::filesystem::path(out.file).parent_path().string());
    // Only stores the path; the file is opened by the first Write.
    lg->file = std::make_unique<RotatingFile>(out.file);
  }
  lg->copy = out.copy;
  // Locked only once the logger is complete, so Emit sees either the old one or the finished new
  // one.
  std::lock_guard g(gMu);
  gLogger = std::move(lg);
}

void Setup() { Setup(DesktopOutput()); }

void SetupAt(const std::string& dir, bool toStdout) {
  Setup({config::JoinClean({dir, "quorvane.log"}), toStdout ? stdout : nullptr});
}

void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("INFO", msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("WARN", msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Emit("ERROR", msg, attrs); }

}  // namespace qv::log
