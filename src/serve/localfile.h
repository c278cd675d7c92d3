#pragma once
// The local-file route: files of the data folder (attachment previews, the logo,
// quote PDFs) shown by the interface through "/localfile?path=<absolute path>".
// Only regular files that really lie inside the data folder are served, never the
// database files or the backups, and always with an explicit, inert content type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::serve {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LocalFile {
  int status = 200;  // 200, or 403/404 with text
  std::string text;  // the refusal
  Fd fd;             // the open file when status is 200
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
  std::string contentType;
  std::string disposition;  // set for files sent as a download
};

// Headers of every answer of the route, refusals included.
const std::vector<std::pair<std::string, std::string>>& LocalFileHeaders();

// Decides one request: pathParam is the first value of the query parameter
// `path`; dataDir the data folder as configured (made absolute here).
LocalFile OpenLocalFile(std::string_view dataDir, std::string_view pathParam);

// The request headers that shape the answer for a served file (empty when absent).
struct FileConditions {
  std::string_view range, ifRange, ifModifiedSince, ifUnmodifiedSince;
  bool getOrHead = true;
};

// The answer for a served file of size bytes last changed at mtime: 200 with the
// whole file, 206 with one byte range, 304 when unchanged since If-Modified-Since,
// 412 when changed since If-Unmodified-Since, 416 for a range past the end or a
// malformed one. Several ranges answer the whole file.
struct FileAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Last-Modified, Content-Range
  uint64_t offset = 0;
  uint64_t length = 0;  // bytes of the file to send after the headers
  std::string text;     // the refusal of a 412 or 416
};
FileAnswer LocalFileAnswer(uint64_t size, int64_t mtime, const FileConditions& c);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back (the three date forms HTTP allows).
std::string HTTPDate(int64_t t);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// The content type sent for a file: by extension from the allow-list, else by its
// first bytes (images and PDF only); anything else is application/octet-stream.
std::string LocalFileType(std::string_view name, std::string_view head);

}  // namespace qv::serve
