#pragma once
// Small POSIX file helpers shared by the attachment store and the backups.
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::db {

// A path failure in the form "op path: reason".
Err PathErr(std::string_view op, const std::string& path, int errnum);

// mkdir -p with 0700 for every folder it creates (they hold the user's data).
Status MkdirAll(const std::string& dir);

// Flushes a folder's entries (after renames into it).
Status SyncDir(const std::string& dir);

// An owned file descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's failure.
  int Close();

 private:
  int fd_;
};

}  // namespace qv::db
