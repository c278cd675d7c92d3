/*
 * Hands a link to a separate launcher process and reports a refused link, a failed start or an
 * early failure of the launcher. OpenExternal checks the URL with Allowed, spawns the launcher and
 * polls it until the deadline. Its exit then decides the result, or a detached thread takes over
 * the waiting.
 */
#include "desktop/open.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "apperr/printf.h"

extern char** environ;

namespace qv::desktop {

namespace {

bool Allowed(std::string_view url) {
  std::string low;
  for (char c : url.substr(0, 8)) low += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return low.starts_with("mailto:") || low.starts_with("tel:") || low.starts_with("http://") ||
         low.starts_with("https://");
}

}  // namespace

Status OpenExternal(std::string_view url, const std::string& launcher, std::chrono::milliseconds wait) {
  if (!Allowed(url)) return Fail(apperr::Validation("only mailto:, tel: and web links can be opened"));
  std::string prog = launcher, arg(url);
  std::vector<char*> argv{prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (int e = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ); e != 0) {
    return Fail(Err::Plain(Sprintf("%s: %s", prog, std::strerror(e))));
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
      // A launcher killed by a signal has no exit code, so 128 is added to the signal number:
      // SIGKILL (9) reads as 137.
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return Fail(Err::Plain(Sprintf("%s ended with status %d", prog, code)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Some openers stay until the opened program ends: counted as opened, reaped when they end.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace qv::desktop
