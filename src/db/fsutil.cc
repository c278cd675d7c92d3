/*
 * Makes folder chains and flushes folders through an owning descriptor, which closes itself on
 * early error returns, while the success path closes it by hand to see the result.
 */
#include "db/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qv::db {

Err PathErr(std::string_view op, const std::string& path, int errnum) {
  return Err::Path(std::string(op) + " " + path + ": " + std::strerror(errnum));
}

Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErr("mkdir", dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // "a" has an empty parent and "/" is its own, so both end the recursion. For "a/b/" the parent
  // is "a/b", so the recursion makes the folder and the mkdir below gets EEXIST, which counts as
  // success.
  if (!parent.empty() && parent != dir) QV_TRY(MkdirAll(parent));
  // Every folder made here holds the user's data (attachments, backups, quote PDFs): private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathErr("mkdir", dir, errno));
  return {};
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathErr("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathErr("sync", dir, errno));
  if (fd.Close() != 0) return Fail(PathErr("close", dir, errno));
  return {};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Close() {
  int fd = fd_;
  // Cleared before the close, so the destructor can't close the same number again.
  fd_ = -1;
  return ::close(fd);
}

}  // namespace qv::db
