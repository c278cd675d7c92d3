/*
 * Formats CSV cells and buffers output bound for a file. Cells pass through Field, which adds
 * separators and quotes, and then Put, which turns sink failures into CSV errors. FileSink gathers
 * small writes until the buffer cannot take the next one. Flush has to come before Close, since
 * closing writes nothing itself.
 */
#include "csvio/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "apperr/error.h"
#include "apperr/utf8.h"

namespace qv::csvio {

namespace {

Err SysErr(std::string_view op, const std::string& path, int errnum) {
  return Err::Path(std::string(op) + " " + path + ": " + std::strerror(errnum));
}

Err CsvErr(const Err& e) { return apperr::New(apperr::code::kCSV, "CSV error: " + e.Text()); }

}  // namespace

// ---- FileSink -----------------------------------------------------------------------

Result<FileSink> FileSink::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return FileSink(fd, path, regular);
}

FileSink::FileSink(FileSink&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), regular_(o.regular_), used_(o.used_) {
  // Only the filled part of the buffer is copied. Clearing the source's descriptor leaves one
  // owner, so its destructor cannot close the file under this object.
  std::memcpy(buf_, o.buf_, used_);
  o.fd_ = -1;
  o.used_ = 0;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileSink::WriteAll(const char* p, size_t n) {
  if (fd_ < 0) return Fail(Err::Path("write " + path_ + ": file already closed"));
  while (n > 0) {
    // The system may take only part of the bytes, so the loop resumes after those accepted.
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write", path_, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

Status FileSink::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buf_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  QV_TRY(Flush());
  // The buffer is empty by now, so a block at least its size goes straight out, still behind the
  // earlier bytes.
  if (bytes.size() >= kBufferSize) return WriteAll(bytes.data(), bytes.size());
  std::memcpy(buf_, bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Status FileSink::Flush() {
  size_t n = used_;
  // Reset before writing, so bytes of a failed flush are not sent again by a later one.
  used_ = 0;
  return WriteAll(buf_, n);
}

Status FileSink::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared first, so neither a second Close nor the destructor closes this descriptor number
  // again, even after a failure.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SysErr("close", path_, errno));
  return {};
}

// ---- the CSV form -------------------------------------------------------------------

std::string Safe(std::string_view s) {
  if (!s.empty()) {
    switch (s[0]) {
      case '=':
      case '+':
      case '-':
      case '@':
      case '\t':
      case '\r': return "'" + std::string(s);
      default: break;
    }
  }
  return std::string(s);
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Leading white space, Unicode kinds included, forces quotes; trailing white space does not.
  return u_isUWhiteSpace(UChar32(utf8::Decode(f, 0, utf8::Ill::Subpart).cp));
}

Status CsvWriter::Put(std::string_view s) {
  if (Status st = out_.Write(s); !st) return Fail(CsvErr(st.error()));
  return {};
}

Status CsvWriter::Field(std::string_view s) {
  if (!first_) QV_TRY(Put(","));
  first_ = false;
  if (!NeedsQuotes(s)) return Put(s);
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (char c : s) {
    // Inner quotes are doubled: x"y becomes "x""y".
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return Put(q);
}

Status CsvWriter::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Field(std::string_view(buf, size_t(r.ptr - buf)));
}

Status CsvWriter::Real(double v) {
  // Fixed notation at the shortest precision that round-trips: no exponent, even for 1e21.
  if (!std::isfinite(v)) return Empty();  // no CSV form
  // Fixed notation of the largest or smallest doubles runs past 300 characters, which still fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return Empty();
  return Field(std::string_view(buf, size_t(r.ptr - buf)));
}

Status CsvWriter::EndRow() {
  first_ = true;
  return Put("\n");
}

Status CsvWriter::Row(std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) QV_TRY(Field(f));
  return EndRow();
}

}  // namespace qv::csvio
