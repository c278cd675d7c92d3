#pragma once
// The local-file route: files of the data folder (attachment previews, the logo,
// quote PDFs) shown by the interface through "/localfile?path=<absolute path>".
// Only regular files that really lie inside the data folder are served, never the
// database files or the backups, and always with an explicit, inert content type.
#include <cstdint>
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
  std::string contentType;
  std::string disposition;  // set for files sent as a download
};

// Headers of every answer of the route, refusals included.
const std::vector<std::pair<std::string, std::string>>& LocalFileHeaders();

// Decides one request: pathParam is the first value of the query parameter
// `path`; dataDir the data folder as configured (made absolute here).
LocalFile OpenLocalFile(std::string_view dataDir, std::string_view pathParam);

// The content type sent for a file: by extension from the allow-list, else by its
// first bytes (images and PDF only); anything else is application/octet-stream.
std::string LocalFileType(std::string_view name, std::string_view head);

}  // namespace qv::serve
