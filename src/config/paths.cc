#include "config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  if (ok) *ok = false;
  return "";
}

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string XdgBase(const char* var, std::string_view fallback, bool* homeOk = nullptr) {
  if (homeOk) *homeOk = true;
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return JoinClean({Home(homeOk), fallback});
}

}  // namespace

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
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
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
  if (!homeOk) return Fail(Err::Plain("user: home folder cannot be determined"));
  std::string cur = JoinClean({base, platform::kAppFolder});
  std::string legacy = JoinClean({base, platform::kLegacyAppFolder});
  struct stat st;
  if (stat(cur.c_str(), &st) != 0 && stat(legacy.c_str(), &st) == 0) {
    if (std::rename(legacy.c_str(), cur.c_str()) != 0) {
      // Names two paths, so it is not a single-path file error.
      return Fail(Err::Plain(Sprintf("rename %s %s: %s", legacy, cur, std::strerror(errno))));
    }
  }
  return Ok();
}

Result<std::string> ProgramPath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return Fail(Err::Plain(Sprintf("readlink /proc/self/exe: %s", std::strerror(errno))));
    return std::string(buf.data(), size_t(n));
  }();
  return path;
}

}  // namespace qv::config
