/*
 * Works out where the program keeps its data, logs and private temporary files, and narrows the
 * data and log folders to their owner. The path functions read the environment on each call and
 * build their results with JoinClean; only the executable's path is remembered. At start
 * MigrateLegacyData has to come before MakeDataPrivate: the latter creates the data folder, and
 * once that exists the legacy folder is no longer moved.
 */
#include "config/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apperr/printf.h"
#include "config/platform.h"

namespace qv::config {

namespace {

// Home folder; empty when it cannot be determined.
std::string Home(bool* ok = nullptr) {
  if (ok) *ok = true;
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  // getpwuid returns static storage that a later call may overwrite, so the folder is copied into
  // a string at once.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  if (ok) *ok = false;
  return "";
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string XdgBase(const char* var, std::string_view fallback, bool* homeOk = nullptr) {
  // Stays true when the variable supplies the folder, so an unknown home counts as a failure only
  // where it is needed.
  if (homeOk) *homeOk = true;
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return JoinClean({Home(homeOk), fallback});
}

}  // namespace

// Works on the text alone: links are not resolved and nothing has to exist. {"/a//b", "./c/../d"}
// is joined to "/a//b/./c/../d"; c is pushed and popped again, which leaves "/a/b/d". Only empty
// parts give "", while parts that cancel out, such as "a/..", give ".".
std::string JoinClean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes size() so that the text after the last slash, even when empty, is handled;
  // i then passes size() and the loop ends.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." takes back the segment before it. With none to take back it is dropped at the root
    // ("/.." gives "/") and kept in a relative path ("../a/.." gives "..").
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back("..");
      continue;
    }
    out.push_back(std::move(seg));
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string DataDir() {
  const char* v = std::getenv("QUORVANE_DATA_DIR");
  if (v && *v) return v;
  return JoinClean({XdgBase("XDG_DATA_HOME", ".local/share"), platform::kAppFolder});
}

// Only names the folder; creating it and setting its mode is left to the caller.
std::string PrivateTempDir(std::string_view dataDir) {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && v[0] == '/') return JoinClean({v, platform::kAppFolder});
  return JoinClean({dataDir, "tmp"});
}

std::string DBPath() { return JoinClean({DataDir(), "crm.db"}); }

std::string LogDir() { return JoinClean({XdgBase("XDG_STATE_HOME", ".local/state"), platform::kAppFolder}); }

std::string LegacyDataDir() {
  return JoinClean({XdgBase("XDG_DATA_HOME", ".local/share"), platform::kLegacyAppFolder});
}

Status MigrateLegacyData() {
  const char* v = std::getenv("QUORVANE_DATA_DIR");
  if (v && *v) return Ok();
  bool homeOk = true;
  std::string base = XdgBase("XDG_DATA_HOME", ".local/share", &homeOk);
  // Without a home the base would be relative, and the rename would act on whatever the working
  // directory holds.
  if (!homeOk) return Fail(Err::Plain("user: home folder cannot be determined"));
  std::string cur = JoinClean({base, platform::kAppFolder});
  std::string legacy = JoinClean({base, platform::kLegacyAppFolder});
  struct stat st;
  // When both folders exist neither is touched. Both lie under the same base, so one rename moves
  // the folder with all it holds.
  if (stat(cur.c_str(), &st) != 0 && stat(legacy.c_str(), &st) == 0) {
    if (std::rename(legacy.c_str(), cur.c_str()) != 0) {
      // Names two paths, so it is not a single-path file error.
      return Fail(Err::Plain(Sprintf("rename %s %s: %s", legacy, cur, std::strerror(errno))));
    }
  }
  return Ok();
}

namespace {

Err PathFail(std::string_view op, const std::string& path, int err) {
  return Err::Path(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The owner's bits of m (never more than it had).
mode_t OwnerOnly(mode_t m, mode_t most) { return m & most; }

}  // namespace

void NarrowFile(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, which is not a regular file, so its target keeps its mode.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Masking can only take bits away: 0644 becomes 0600, while 0400 stays 0400.
  mode_t want = OwnerOnly(st.st_mode & 07777, 0600);
  if (want != (st.st_mode & 07777)) (void)::chmod(path.c_str(), want);
}

Status MakePrivateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathFail("stat", dir, errno));
    size_t slash = dir.find_last_of('/');
    // mkdir makes one level only, so missing parents are made first. The recursion ends at a
    // folder that exists, at the root or at a relative name without a slash.
    if (slash != std::string::npos && slash > 0) QV_TRY(MakePrivateDir(dir.substr(0, slash)));
    // EEXIST counts as success, because another process may have made the folder since the stat.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathFail("mkdir", dir, errno));
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(PathFail("mkdir", dir, ENOTDIR));
  // 0700 and 0500 have no bits for others and return here, without a look at the files inside.
  // Another user's folder is left as it is.
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return Ok();
  if (::chmod(dir.c_str(), OwnerOnly(st.st_mode & 07777, 0700)) != 0) return Fail(PathFail("chmod", dir, errno));
  // The folder was open until now: the files it holds were readable through it.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // The folder itself is narrowed by now, so failing to list it is no error.
  if (!d) return Ok();
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    NarrowFile(dir + "/" + std::string(n));
  }
  return Ok();
}

Status MakeDataPrivate(const std::string& dataDir, const std::string& logDir) {
  // Parents first: a narrowed folder's files are narrowed as it is.
  for (const char* sub : {"", "attachments", "backups", "backups/attachments"}) {
    std::string dir = JoinClean({dataDir, sub});
    struct stat st;
    if (*sub && ::stat(dir.c_str(), &st) != 0) continue;  // made private when first needed
    QV_TRY(MakePrivateDir(dir));
  }
  QV_TRY(MakePrivateDir(logDir));
  std::string db = JoinClean({dataDir, "crm.db"});
  // O_EXCL creates the file only when it is missing, so an existing database is neither opened nor
  // truncated here; EEXIST is the usual outcome on later starts.
  int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  else if (errno != EEXIST)
    return Fail(PathFail("open", db, errno));
  // Named one by one because MakePrivateDir passes over the files of a folder that was already
  // private.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) NarrowFile(db + suffix);
  for (const char* log : {"quorvane.log", "quorvane.log.1", "quorvane.log.2", "quorvane.log.3", "serve-token"})
    NarrowFile(JoinClean({logDir, log}));
  return Ok();
}

Result<std::string> ProgramPath() {
  // Resolved once, under the language's guard for static initialisation; a failure is kept for the
  // rest of the run as well.
  static const Result<std::string> path = []() -> Result<std::string> {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return Fail(Err::Plain(Sprintf("readlink /proc/self/exe: %s", std::strerror(errno))));
    // readlink adds no terminating zero, so the length comes from its result.
    return std::string(buf.data(), size_t(n));
  }();
  return path;
}

}  // namespace qv::config
