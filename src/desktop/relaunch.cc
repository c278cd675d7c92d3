#include "desktop/relaunch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "apperr/printf.h"

extern char** environ;

namespace qv::desktop {

Status RelaunchAfterExit(const std::string& path, std::chrono::milliseconds delay) {
  if (path.empty() || path[0] != '/') return Fail(Err::Plain(Sprintf("relaunch: not an absolute path: %q", path)));
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::string prog = path;
  char* argv[] = {prog.data(), nullptr};
  const pid_t parent = ::getpid();
  timespec poll{0, 50'000'000};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
  timespec wait{time_t(secs.count()), long(std::chrono::nanoseconds(delay - secs).count())};
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Err::Plain(Sprintf("relaunch: fork: %s", std::strerror(errno))));
  if (pid == 0) {
    ::setsid();
    // Orphaned once the parent has ended: its parent changes.
    while (::getppid() == parent) ::nanosleep(&poll, nullptr);
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  return {};
}

}  // namespace qv::desktop
