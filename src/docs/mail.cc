#include "docs/mail.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "apperr/ascii.h"
#include "apperr/error.h"

extern char** environ;

namespace qv::docs {

namespace {

using Clock = std::chrono::steady_clock;

struct RunResult {
  int startError = 0;  // errno when the program could not be started
  bool exited = false;
  int status = 0;      // exit status when exited (128 + signal when killed)
  std::string output;  // what the program wrote to the captured stream
};

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// Keeps emptying the pipe of a program that outlived our wait (a mail program xdg-email left
// in the foreground), so its writes never fail or block, and reaps it once it ends.
void ReapLater(pid_t pid, int fd) {
  std::thread([pid, fd] {
    char buf[4096];
    bool reaped = false, open = true;
    while (!reaped || open) {
      if (open) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (!reaped) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        reaped = r == pid || (r < 0 && errno == ECHILD);
      }
    }
    ::close(fd);
  }).detach();
}

// Runs argv[0] found on PATH with these arguments, standard input from /dev/null, the stream
// `captureFd` (1 or 2) collected and the other one discarded, for at most `limit`.
RunResult Run(const std::vector<std::string>& argv, int captureFd, std::chrono::milliseconds limit) {
  RunResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.startError = errno;
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, captureFd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], captureFd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    res.startError = rc;
    return res;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        if (res.output.size() < 64 * 1024) res.output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // true at end of stream
    }
  };
  const auto deadline = Clock::now() + limit;
  bool eof = false;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      drain();  // what it wrote before ending; a program it started may keep the pipe open
      res.exited = true;
      res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ::close(fds[0]);
      return res;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!eof) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, int(std::min<int64_t>(left.count(), 20))) > 0) eof = drain();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left.count(), 20)));
    }
  }
  ReapLater(pid, fds[0]);
  return res;
}

// Handlers xdg-email passes the attachment to: Thunderbird (and Icedove) with its own
// command line; Evolution and KMail read the mailto address's "attach" field. Any other gets
// the address through a generic opener that drops the file.
constexpr std::string_view kAttachingClients[] = {"thunderbird", "icedove", "evolution", "kmail"};

}  // namespace

bool HandlerTakesAttachments(std::string_view desktopId) {
  const std::string id = ascii::ToLower(desktopId);
  for (std::string_view client : kAttachingClients)
    if (id.find(client) != std::string::npos) return true;
  return false;
}

std::vector<std::string> MailDraftArgs(const std::optional<std::string>& to, std::string_view subject,
                                       std::string_view body, std::string_view attachmentPath) {
  // --utf8: our texts are UTF-8 whatever the locale says.
  std::vector<std::string> args = {"--utf8",
                                   "--subject",
                                   std::string(subject),
                                   "--body",
                                   std::string(body) + "\n\n",
                                   "--attach",
                                   std::string(attachmentPath)};
  // Anything else in that place would be read as an option or as a whole mailto address
  // (with fields of its own, such as another attachment).
  if (to && to->find('@') != std::string::npos && !to->starts_with('-')) {
    if (!ascii::EqualFold(std::string_view(*to).substr(0, 7), "mailto:")) args.push_back(*to);
  }
  return args;
}

Status MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                 std::string_view attachmentPath) {
  RunResult handler = Run({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}, 1, std::chrono::seconds(5));
  if (handler.startError) return Fail(apperr::IO(std::string("xdg-mime: ") + std::strerror(handler.startError)));
  std::string id = Trim(handler.output);
  if (!HandlerTakesAttachments(id)) {
    if (id.empty()) return Fail(apperr::Internal("No mail program is set up to take attachments"));
    return Fail(apperr::Internal("The mail program %s cannot take attachments", id));
  }

  std::vector<std::string> argv = {"xdg-email"};
  for (std::string& a : MailDraftArgs(to, subject, body, attachmentPath)) argv.push_back(std::move(a));
  RunResult r = Run(argv, 2, kMailWait);
  if (r.startError) return Fail(apperr::IO(std::string("xdg-email: ") + std::strerror(r.startError)));
  if (!r.exited || r.status == 0) return {};
  std::string err = Trim(r.output);
  if (err.empty()) err = "xdg-email ended with status " + std::to_string(r.status);
  return Fail(apperr::Internal(err));
}

}  // namespace qv::docs
