#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "config/platform.h"
#include "log/log.h"
#include "updater/http.h"
#include "updater/verify.h"

namespace qv::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadConnect{10};
constexpr std::chrono::seconds kDownloadHeader{10};
constexpr std::string_view kWorkPrefix = ".quorvane-update-";

struct Seams {
  std::string exe;
  std::function<int(const char*, const char*)> rename;
  std::function<char*(char*)> mkdtemp;
};
Seams& Seam() {
  static Seams s;
  return s;
}

int Rename(const std::string& from, const std::string& to) {
  auto& f = Seam().rename;
  return f ? f(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

Err FileErr(std::string text) { return Err::Path(std::move(text)); }
Err SysErr(std::string_view op, const std::string& path, int errnum) {
  return FileErr(std::string(op) + " " + path + ": " + std::strerror(errnum));
}

Err BadPath(std::string_view name) { return apperr::Internal("the update archive has a bad path: %s", name); }
Err Unreadable(archive* a) {
  const char* e = archive_error_string(a);
  return apperr::Internal("the update archive is unreadable: %s", e ? e : "unknown error");
}

// A path cleaned lexically: repeated separators, "." and ".." resolved (".." at the root stays
// at the root, as for any absolute path).
std::string Clean(std::string_view p) {
  bool abs = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(c);
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool Within(const std::string& dir, const std::string& path) {
  return path == dir || path.starts_with(dir + "/");
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(SysErr("open", dir, errno));
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(SysErr("readdir", dir, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

Status CopyData(archive* in, archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return Fail(Unreadable(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
      return Fail(FileErr(archive_error_string(out) ? archive_error_string(out) : "write failed"));
    }
  }
}

}  // namespace

Result<std::string> SafeJoin(const std::string& dir, std::string_view name) {
  std::string joined = Clean(dir + "/" + std::string(name));
  if (!Within(Clean(dir), joined)) return Fail(BadPath(name));
  return joined;
}

Status Extract(std::string_view bytes, std::string_view url, const std::string& target) {
  const std::string lowerURL = ascii::ToLower(url);
  bool zip = bytes.starts_with(std::string_view("PK\x03\x04", 4)) || lowerURL.ends_with(".zip");

  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  if (zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return Fail(Unreadable(in.get()));

  // Links are never followed on the way to a file, and no name climbs out with "..".
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(Unreadable(in.get()));
    const char* rawName = archive_entry_pathname(e);
    std::string name = rawName ? rawName : "";
    std::string path = QV_TRY(SafeJoin(target, name));

    // Hard links and devices, fifos and sockets are not part of a program folder.
    if (archive_entry_hardlink(e)) continue;
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      std::string link = to ? to : "";
      // A link may only point inside the work folder, and only by a relative path.
      if (link.empty() || link.starts_with('/') || !Within(Clean(target), Clean(fs::path(path).parent_path().string() + "/" + link))) {
        return Fail(BadPath(name));
      }
      archive_entry_set_perm(e, 0777);
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(e, 0755);
    } else if (type == AE_IFREG) {
      mode_t perm = archive_entry_perm(e) & 0777;
      archive_entry_set_perm(e, perm == 0 ? 0644 : perm);
    } else {
      continue;
    }
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) {
      const char* why = archive_error_string(out.get());
      return Fail(FileErr(std::string(why ? why : "cannot write") + ": " + path));
    }
    if (type == AE_IFREG && archive_entry_size(e) > 0) QV_TRY(CopyData(in.get(), out.get()));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      const char* why = archive_error_string(out.get());
      return Fail(FileErr(std::string(why ? why : "cannot write") + ": " + path));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    const char* why = archive_error_string(out.get());
    return Fail(FileErr(why ? why : "cannot finish writing"));
  }
  return {};
}

Result<std::string> FindApp(const std::string& dir) {
  auto names = QV_TRY(SortedNames(dir));
  std::vector<std::string> folders;
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    if (!IsDir(p)) continue;
    struct stat st;
    if (::lstat((p + "/" + std::string(platform::kBundleMarker)).c_str(), &st) == 0) return p;
    folders.push_back(p);
  }
  for (const auto& f : folders) {
    auto found = FindApp(f);
    if (found) return found;
  }
  return Fail(apperr::Internal("the update archive has no app in it"));
}

Result<std::string> CurrentBundle() {
  std::string exe = Seam().exe;
  if (exe.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Fail(apperr::Internal("%s", std::string("readlink /proc/self/exe: ") + std::strerror(errno)));
    exe.assign(buf, size_t(n));
  }
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    std::free(real);
  }
  fs::path bin = fs::path(exe).parent_path();
  fs::path bundle = bin.parent_path();
  struct stat st;
  if (bin.filename() != platform::kBundleBin || bundle.empty() ||
      ::stat((bundle / platform::kBundleMarker).c_str(), &st) != 0) {
    return Fail(apperr::Validation("Updates can only be installed into the Quorvane app"));
  }
  return bundle.string();
}

Status ReplaceBundle(const std::string& bundle, std::string_view bytes, std::string_view url) {
  std::string parent = fs::path(bundle).parent_path().string();
  std::string tmpl = parent + "/" + std::string(kWorkPrefix) + "XXXXXX";
  auto& mk = Seam().mkdtemp;
  char* made = mk ? mk(tmpl.data()) : ::mkdtemp(tmpl.data());
  if (!made) return Fail(SysErr("mkdtemp", tmpl, errno));
  std::string work = tmpl;
  // The work folder goes on every path from here, with the previous version in it.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  char* real = ::realpath(work.c_str(), nullptr);
  if (!real) return Fail(SysErr("realpath", work, errno));
  std::string resolved = real;
  std::free(real);
  std::string fresh = resolved + "/new";
  QV_TRY(Extract(bytes, url, fresh));
  std::string app = QV_TRY(FindApp(fresh));
  std::string old = resolved + "/old";
  if (Rename(bundle, old) != 0) return Fail(FileErr("rename " + bundle + " " + old + ": " + std::strerror(errno)));
  if (Rename(app, bundle) != 0) {
    int err = errno;
    (void)Rename(old, bundle);
    return Fail(FileErr("rename " + app + " " + bundle + ": " + std::strerror(err)));
  }
  return {};
}

Result<std::string> Download(const std::string& url, std::stop_token stop) {
  HttpRequest req{.url = url,
                  .accept = "application/octet-stream",
                  .connect = kDownloadConnect,
                  .header = kDownloadHeader,
                  .stop = stop};
  auto resp = HttpGet(req);
  if (!resp) {
    if (apperr::As(resp.error())) return Fail(resp.error());
    return Fail(apperr::Internal("%s", resp.error().Text()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(apperr::Internal("download failed: %s", StatusLine(resp->status)));
  }
  return std::move(resp->body);
}

Status Install(const Config& cfg, const std::optional<Info>& announced, std::stop_token stop) {
  auto found = QV_TRY(Find(cfg, stop));
  if (!found) return {};
  if (announced && announced->version != found->info.version) {
    log::Info("installing a newer update than announced",
              {{"announced", announced->version}, {"found", found->info.version}});
  }
  std::string bytes = QV_TRY(Download(found->url, stop));
  QV_TRY(Verify(bytes, found->signature, cfg.publicKey));
  std::string bundle = QV_TRY(CurrentBundle());
  QV_TRY(ReplaceBundle(bundle, bytes, found->url));
  log::Info("update installed; applies on relaunch", {{"version", found->info.version}});
  return {};
}

namespace testing {
void SetExecutable(std::string path) { Seam().exe = std::move(path); }
void SetRename(std::function<int(const char*, const char*)> fn) { Seam().rename = std::move(fn); }
void SetMkdtemp(std::function<char*(char*)> fn) { Seam().mkdtemp = std::move(fn); }
}  // namespace testing

}  // namespace qv::updater
