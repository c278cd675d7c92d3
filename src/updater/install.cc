#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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
// A transfer slower than kLowSpeed bytes a second for kLowSpeedTime, or one that takes longer
// than kDownloadTotal, is given up.
constexpr std::chrono::minutes kDownloadTotal{30};
constexpr long kLowSpeed = 1024;
constexpr std::chrono::seconds kLowSpeedTime{60};
// Links followed while resolving one link's target.
constexpr int kMaxLinks = 40;
constexpr std::string_view kWorkPrefix = ".quorvane-update-";

int Rename(const InstallOptions& opts, const std::string& from, const std::string& to) {
  return opts.rename ? opts.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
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
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(c);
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

bool Within(const std::string& dir, const std::string& path) { return path == dir || path.starts_with(dir + "/"); }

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

Err WriteErr(archive* out, std::string_view fallback, const std::string& path) {
  const char* why = archive_error_string(out);
  int err = archive_errno(out);
  std::string text = why ? why : std::string(fallback);
  if (err > 0 && text.find(std::strerror(err)) == std::string::npos) text += std::string(": ") + std::strerror(err);
  return FileErr(text + ": " + path);
}

// Copies an entry's data; answers the bytes written. The disk writer answers a short write
// (a full disk, a file size limit) with a warning, so anything but OK is a failure here.
Result<uint64_t> CopyData(archive* in, archive* out, const std::string& path) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  uint64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return written;
    if (r < ARCHIVE_WARN) return Fail(Unreadable(in));
    la_ssize_t w = archive_write_data_block(out, buf, size, offset);
    if (w != ARCHIVE_OK) return Fail(WriteErr(out, "write failed", path));
    written += size;
  }
}

// Splits a relative path into its names.
std::vector<std::string> Parts(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether a link in the folder root/dir pointing to target, resolved against what is on disk
// now (links on the way are followed), stays inside root. A name that does not exist yet is
// taken as written.
bool LinkStaysInside(const std::string& root, std::string_view dir, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> cur = Parts(dir);
  std::vector<std::string> todo = Parts(target);
  std::reverse(todo.begin(), todo.end());
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (cur.empty()) return false;  // above root
      cur.pop_back();
      continue;
    }
    std::string at = root;
    for (const auto& c : cur) at += "/" + c;
    at += "/" + name;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      cur.push_back(std::move(name));
      continue;
    }
    if (++hops > kMaxLinks) return false;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    if (n < 0 || size_t(n) >= buf.size()) return false;
    std::string_view to(buf.data(), size_t(n));
    if (to.empty() || to.starts_with('/')) return false;
    std::vector<std::string> more = Parts(to);
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(std::move(*it));
  }
  return true;
}

// Every link under dir (the bundle about to be installed) must resolve inside it: the
// archive's own check runs entry by entry, while links written later can change where an
// earlier one leads. prefix names dir in archive terms for the error.
Status CheckLinks(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return Fail(FileErr("open " + dir + ": " + ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(FileErr("readdir " + dir + ": " + ec.message()));
    if (!it->is_symlink(ec)) continue;
    fs::path rel = it->path().lexically_relative(dir);
    std::string to = fs::read_symlink(it->path(), ec).string();
    if (ec || !LinkStaysInside(dir, rel.parent_path().string(), to)) {
      return Fail(BadPath(prefix.empty() ? rel.string() : prefix + "/" + rel.string()));
    }
  }
  return {};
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
  // Every regular file and the size its entry declares, checked on disk once all are written.
  std::vector<std::pair<std::string, uint64_t>> files;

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
      // A link may only point inside the work folder, and only by a relative path; it is
      // resolved through the links already written, not as text alone.
      if (link.empty() || link.starts_with('/') ||
          !Within(Clean(target), Clean(fs::path(path).parent_path().string() + "/" + link))) {
        return Fail(BadPath(name));
      }
      const std::string root = Clean(target);
      std::string rel = path == root ? "" : path.substr(root.size() + 1);
      if (!LinkStaysInside(root, fs::path(rel).parent_path().string(), link)) return Fail(BadPath(name));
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
    // Warnings of the disk writer count: a file it could not write whole is no file.
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return Fail(WriteErr(out.get(), "cannot write", path));
    if (type == AE_IFREG) {
      // A zip entry written as a stream may declare no size; its data then decides.
      bool sized = archive_entry_size_is_set(e);
      uint64_t declared = sized ? uint64_t(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
      uint64_t written = !sized || declared > 0 ? QV_TRY(CopyData(in.get(), out.get(), path)) : 0;
      if (sized && written != declared) return Fail(FileErr("short write: " + path));
      files.emplace_back(path, written);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return Fail(WriteErr(out.get(), "cannot write", path));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Fail(WriteErr(out.get(), "cannot finish writing", target));
  // The files as the disk holds them: each as long as its entry declares, and flushed, so a
  // disk that filled up meanwhile shows here and not after the swap.
  for (const auto& [path, size] : files) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(SysErr("stat", path, errno));
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) return Fail(FileErr("incomplete file: " + path));
  }
  int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(SysErr("open", target, errno));
  int synced = ::syncfs(dirFd);
  int syncErr = errno;
  ::close(dirFd);
  if (synced != 0) return Fail(SysErr("sync", target, syncErr));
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

Result<std::string> CurrentBundle(const InstallOptions& opts) {
  std::string exe = opts.executable;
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

namespace {

// The work folder beside the bundle; it goes on every path, with the previous version in it.
struct WorkDir {
  std::string made;      // as created
  std::string resolved;  // links resolved
  ~WorkDir() {
    std::error_code ec;
    if (!made.empty()) fs::remove_all(made, ec);
  }
};

Result<std::unique_ptr<WorkDir>> MakeWorkDir(const std::string& bundle, const InstallOptions& opts) {
  std::string parent = fs::path(bundle).parent_path().string();
  std::string tmpl = parent + "/" + std::string(kWorkPrefix) + "XXXXXX";
  char* made = opts.mkdtemp ? opts.mkdtemp(tmpl.data()) : ::mkdtemp(tmpl.data());
  if (!made) return Fail(SysErr("mkdtemp", tmpl, errno));
  auto w = std::make_unique<WorkDir>();
  w->made = tmpl;
  char* real = ::realpath(tmpl.c_str(), nullptr);
  if (!real) return Fail(SysErr("realpath", tmpl, errno));
  w->resolved = real;
  std::free(real);
  return w;
}

// A downloaded archive mapped read-only: the signature check and the unpacking read it
// without a copy in memory.
class Mapped {
 public:
  ~Mapped() {
    if (p_ && p_ != MAP_FAILED) ::munmap(p_, size_);
  }
  static Result<std::unique_ptr<Mapped>> Open(const std::string& path) {
    auto m = std::make_unique<Mapped>();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysErr("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysErr("stat", path, err));
    }
    m->size_ = size_t(st.st_size);
    if (m->size_ > 0) {
      m->p_ = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m->p_ == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        return Fail(SysErr("mmap", path, err));
      }
    }
    ::close(fd);
    return m;
  }
  std::string_view View() const { return size_ ? std::string_view(static_cast<const char*>(p_), size_) : ""; }

 private:
  void* p_ = nullptr;
  size_t size_ = 0;
};

// Unpacks into the work folder, checks the bundle found there and swaps it in.
Status Unpack(const WorkDir& work, const std::string& bundle, std::string_view bytes, std::string_view url,
              const InstallOptions& opts) {
  const std::string& resolved = work.resolved;
  std::string fresh = resolved + "/new";
  QV_TRY(Extract(bytes, url, fresh));
  std::string app = QV_TRY(FindApp(fresh));
  QV_TRY(CheckLinks(app, fs::path(app).lexically_relative(fresh).string()));
  // The old bundle is moved aside only now that the new one is whole.
  std::string old = resolved + "/old";
  if (Rename(opts, bundle, old) != 0)
    return Fail(FileErr("rename " + bundle + " " + old + ": " + std::strerror(errno)));
  if (Rename(opts, app, bundle) != 0) {
    int err = errno;
    (void)Rename(opts, old, bundle);
    return Fail(FileErr("rename " + app + " " + bundle + ": " + std::strerror(err)));
  }
  return {};
}

}  // namespace

Status ReplaceBundle(const std::string& bundle, std::string_view bytes, std::string_view url,
                     const InstallOptions& opts) {
  auto work = QV_TRY(MakeWorkDir(bundle, opts));
  return Unpack(*work, bundle, bytes, url, opts);
}

Status Download(const std::string& url, const std::string& path, std::stop_token stop, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  std::optional<Err> writeErr;
  HttpRequest req{.url = url,
                  .accept = "application/octet-stream",
                  .total = kDownloadTotal,
                  .connect = kDownloadConnect,
                  .header = kDownloadHeader,
                  .lowSpeed = kLowSpeed,
                  .lowSpeedTime = kLowSpeedTime,
                  .maxBytes = maxBytes,
                  .sink =
                      [&](std::string_view piece) {
                        while (!piece.empty()) {
                          ssize_t w = ::write(fd, piece.data(), piece.size());
                          if (w < 0 && errno == EINTR) continue;
                          if (w <= 0) {
                            writeErr = SysErr("write", path, w < 0 ? errno : ENOSPC);
                            return false;
                          }
                          piece.remove_prefix(size_t(w));
                        }
                        return true;
                      },
                  .stop = stop};
  auto resp = HttpGet(req);
  int closed = ::close(fd);
  int closeErr = errno;
  if (writeErr) return Fail(*writeErr);
  if (!resp) {
    if (apperr::As(resp.error())) return Fail(resp.error());
    return Fail(apperr::Internal("%s", resp.error().Text()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail(apperr::Internal("download failed: %s", StatusLine(resp->status)));
  }
  if (closed != 0) return Fail(SysErr("close", path, closeErr));
  return {};
}

Status Install(const Config& cfg, const std::optional<Info>& announced, std::stop_token stop,
               const InstallOptions& opts) {
  auto found = QV_TRY(Find(cfg, stop));
  if (!found) return {};
  if (announced && announced->version != found->info.version) {
    log::Info("installing a newer update than announced",
              {{"announced", announced->version}, {"found", found->info.version}});
  }
  // Only into a bundle, and with nothing written before that is known.
  std::string bundle = QV_TRY(CurrentBundle(opts));
  auto work = QV_TRY(MakeWorkDir(bundle, opts));
  const std::string file = work->resolved + "/archive";
  QV_TRY(Download(found->url, file, stop));
  auto archive = QV_TRY(Mapped::Open(file));
  QV_TRY(Verify(archive->View(), found->signature, cfg.publicKey));
  QV_TRY(Unpack(*work, bundle, archive->View(), found->url, opts));
  log::Info("update installed; applies on relaunch", {{"version", found->info.version}});
  return {};
}

}  // namespace qv::updater
