/*
 * Keeps attached files in a folder under their SHA-256 digests and tracks them in a table that
 * ties each digest to a record and a display name. Storing streams a reader through a hash and a
 * write buffer into a temporary file, then renames it to the digest; the returned hash and size
 * feed the insert, which checks that the record is live. Soft deletion touches the row alone, so
 * the purge removes expired rows first and then, after the commit, files that no row names.
 * Opening a file in another program goes through a separately named copy in folders private to the
 * user.
 */
#include "db/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "db/fsutil.h"
#include "db/normalize.h"
#include "log/log.h"

namespace qv::db {

namespace {

namespace fs = std::filesystem;

// In seconds, so the times it is compared with must be Unix seconds too.
constexpr int64_t kDeletedKeep = 2592000;  // 30 days
constexpr int64_t kIncomingKeep = 86400;   // 24 hours
constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kWriteBuffer = 4096;
// Shared by the code that writes temporary files and by AttachmentsPurgeFiles, which recognises
// leftovers in the store by this prefix. Change it in one place and abandoned files would stay for
// good.
constexpr std::string_view kIncoming = ".incoming-";

// write may take fewer bytes than asked, so the loop advances p by what was taken until n reaches
// 0. An interrupted call is simply repeated; with n of 0 nothing is written.
Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("write", path, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

// A small write buffer over a file; large writes into an empty buffer go straight through.
class BufferedFile {
 public:
  // Keeps a reference to path and does not own fd, so both must outlive the buffer.
  BufferedFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
  // Tops up a partly filled buffer first, then writes whole 4096-byte blocks directly and keeps
  // the remainder. With 4000 bytes held and 10000 arriving, 96 fill the buffer and it is flushed,
  // 8192 go straight out and 1712 stay. After a successful call used_ is below kWriteBuffer, which
  // the next call relies on when it works out the free room.
  Status Write(const char* p, size_t n) {
    if (used_ > 0) {
      size_t take = std::min(n, kWriteBuffer - used_);
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ < kWriteBuffer) return {};
      QV_TRY(Flush());
    }
    size_t direct = n - n % kWriteBuffer;
    QV_TRY(WriteAll(fd_, p, direct, path_));
    std::memcpy(buf_, p + direct, n - direct);
    used_ = n - direct;
    return {};
  }
  // The destructor does not flush, so the caller must call this after the last Write or the
  // buffered tail is lost.
  Status Flush() {
    QV_TRY(WriteAll(fd_, buf_, used_, path_));
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
  char buf_[kWriteBuffer];
  size_t used_ = 0;
};

// Latches failure in ok_: once a step fails, later updates do nothing and HexDigest reports it, so
// callers check a single result. The same flag keeps a null context from reaching
// EVP_DigestUpdate.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void Update(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  // Finalises the context, so call it once, after the last Update.
  Result<std::string> HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 32) {
      return Fail(Err::Plain("sha256: digest failed"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < len; i++) {
      // High half of the byte first: 0xAF gives "a", then "f". The lower-case digits matter,
      // because the result becomes a file name and is compared as text in SQL.
      out[2 * i] = kHex[md[i] >> 4];
      out[2 * i + 1] = kHex[md[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

Result<uint64_t> RandomU64() {
  uint64_t n = 0;
  char* p = reinterpret_cast<char*>(&n);
  size_t got = 0;
  // getrandom can be interrupted or return fewer bytes than asked, so the loop fills n piece by
  // piece.
  while (got < sizeof n) {
    ssize_t r = ::getrandom(p + got, sizeof n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Err::Plain(std::string("getrandom: ") + std::strerror(errno)));
    }
    got += size_t(r);
  }
  return n;
}

// Copies src into the open temporary file, hashing on the way; answers hash and size.
Result<StoredFile> CopyHashed(Fd& fd, const std::string& tmp, ByteReader& src) {
  // Hash and file are fed from the same chunks in one pass, so the digest describes exactly the
  // bytes handed to the file, even if the source changes meanwhile.
  Sha256 sha;
  BufferedFile out(fd.get(), tmp);
  // A full chunk is a multiple of the write buffer (256 blocks of 4096), so it passes through
  // uncopied; the buffer comes into play after a short read.
  std::vector<char> chunk(kReadChunk);
  int64_t size = 0;
  for (;;) {
    size_t n = QV_TRY(src.Read(chunk));
    if (n == 0) break;
    sha.Update(chunk.data(), n);
    QV_TRY(out.Write(chunk.data(), n));
    size += int64_t(n);
  }
  // Must come before fsync, which cannot sync bytes still held in this process.
  QV_TRY(out.Flush());
  // On disk before it gets its final name: a power cut must not leave a short file there.
  if (::fsync(fd.get()) != 0) return Fail(PathErr("sync", tmp, errno));
  // Closed here rather than by the destructor, so that an error reported by close stops the file
  // from being renamed into place.
  if (fd.Close() != 0) return Fail(PathErr("close", tmp, errno));
  return StoredFile{QV_TRY(sha.HexDigest()), size};
}

// Holds a view, not a copy: the bytes must outlive the reader. Once rest_ is empty, Read answers
// 0, which is the end mark.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string_view b) : rest_(b) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Borrows both the descriptor and the path; the caller keeps them alive and closes the descriptor.
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf.data(), buf.size());
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return Fail(PathErr("read", path_, errno));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

// deals for deal, companies for company, contacts for any other word (the insert's CHECK
// then refuses a word outside the three).
const char* LiveSqlFor(std::string_view entity) {
  if (entity == "deal") return "SELECT EXISTS (SELECT 1 FROM deals WHERE id = ?1 AND deleted_at IS NULL)";
  if (entity == "company") return "SELECT EXISTS (SELECT 1 FROM companies WHERE id = ?1 AND deleted_at IS NULL)";
  return "SELECT EXISTS (SELECT 1 FROM contacts WHERE id = ?1 AND deleted_at IS NULL)";
}

// The column order must match the Scan call in ScanAttachment. The trailing space matters as well,
// since callers append "WHERE" directly.
constexpr const char* kSelect =
    "SELECT id, entity, record_id, name, hash, size_bytes, mime, added_at, deleted_at FROM attachments ";

Result<Attachment> ScanAttachment(const Row& r) {
  Attachment a;
  QV_TRY(r.Scan(a.ID, a.Entity, a.RecordID, a.Name, a.Hash, a.SizeBytes, a.Mime, a.AddedAt, a.DeletedAt));
  return a;
}

}  // namespace

std::string AttachmentsStoreDir(std::string_view dbPath) {
  // A bare "data.db" has an empty parent, which becomes "." and normalises to "attachments";
  // "/srv/x/../data.db" gives "/srv/attachments".
  fs::path parent = fs::path(dbPath).parent_path();
  if (parent.empty()) parent = ".";
  return (parent / "attachments").lexically_normal().string();
}

std::optional<std::string> AttachmentsMimeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.ms-excel"},
  };
  // The last dot decides: "report.PDF" is looked up as "pdf", "notes." as an empty extension that
  // matches no entry, and ".png" counts as a PNG.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = ascii::ToLower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

Result<StoredFile> AttachmentsStore(const std::string& dir, ByteReader& src) {
  QV_TRY(MkdirAll(dir));
  uint64_t n = QV_TRY(RandomU64());
  // The temporary file sits in the store folder itself because rename replaces a file in one step
  // only within one file system.
  std::string tmp = (fs::path(dir) / (std::string(kIncoming) + std::to_string(n))).string();
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(PathErr("open", tmp, errno));

  auto stored = CopyHashed(fd, tmp, src);
  if (!stored) {
    // Nothing worth keeping: a half-written copy (often after a full disk) would only take space.
    ::unlink(tmp.c_str());
    return stored;
  }
  std::string final = (fs::path(dir) / stored->Hash).string();
  struct stat st;
  // The name is the digest, so a regular file with the right size is taken to be this content
  // without reading it again, and the new copy is dropped.
  if (::stat(final.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == stored->SizeBytes) {
    if (::unlink(tmp.c_str()) != 0) return Fail(PathErr("remove", tmp, errno));
    return stored;
  }
  // Missing, or damaged (wrong size): the rename replaces it in one step.
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    return Fail(Err::Path("rename " + tmp + " " + final + ": " + std::strerror(errno)));
  }
  // A failure here is returned although the content already has its final name; storing the same
  // bytes again then finds it by size.
  QV_TRY(SyncDir(dir));
  return stored;
}

Result<StoredFile> AttachmentsStore(const std::string& dir, std::string_view bytes) {
  BytesReader r(bytes);
  return AttachmentsStore(dir, r);
}

Result<StoredFile> AttachmentsStoreFile(const std::string& dir, const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathErr("open", path, errno));
  FdReader r(fd.get(), path);
  return AttachmentsStore(dir, r);
}

Result<Attachment> AttachmentsInsert(Q& q, std::string_view entity, int64_t recordId, std::string_view name,
                                     std::string_view hash, int64_t sizeBytes) {
  // A soft-deleted record counts as missing. The check and the insert belong in one write
  // transaction, or the record could be deleted between them.
  bool live = QV_TRY(QueryOne<bool>(q, LiveSqlFor(entity), recordId));
  // The noun is the word the caller gave, whichever table answered.
  if (!live) return Fail(apperr::NotFound(entity));

  std::string clean(UnicodeTrim(name));
  if (clean.empty()) clean = "file";
  auto mime = AttachmentsMimeFor(clean);
  auto r =
      QV_TRY(q.Exec("INSERT INTO attachments (entity, record_id, name, hash, size_bytes, mime, added_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    entity, recordId, clean, hash, sizeBytes, mime, q.Now()));
  // Reads the row back, so the caller gets the trimmed name, type and time as stored.
  return AttachmentsGet(q, r.lastInsertId);
}

// Looks at attachment rows alone: the same content on another record, or in this record's bin,
// does not count, and the record itself is not checked.
Result<bool> AttachmentsHasLiveHash(Q& q, std::string_view entity, int64_t recordId, std::string_view hash) {
  return QueryOne<bool>(q,
                        "SELECT EXISTS (SELECT 1 FROM attachments WHERE entity = ?1 AND record_id = ?2 "
                        "AND hash = ?3 AND deleted_at IS NULL)",
                        entity, recordId, hash);
}

Result<Attachment> AttachmentsGet(Q& q, int64_t id) {
  static const std::string sql = std::string(kSelect) + "WHERE id = ?1";
  auto r = QueryRow<Attachment>(q, sql, ScanAttachment, id);
  // Only a missing row becomes not_found; other database errors pass through unchanged.
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("attachment"));
  return r;
}

Result<std::vector<Attachment>> AttachmentsList(Q& q, std::string_view entity, int64_t recordId) {
  // The id breaks ties between rows added at the same time, so the order is stable.
  static const std::string sql = std::string(kSelect) +
                                 "WHERE entity = ?1 AND record_id = ?2 AND deleted_at IS NULL "
                                 "ORDER BY added_at DESC, id DESC";
  return QueryList<Attachment>(q, sql, ScanAttachment, entity, recordId);
}

Result<Attachment> AttachmentsSetDeleted(Q& q, int64_t id, bool deleted) {
  // Left empty when restoring, which clears deleted_at. Deleting a row already in the bin sets a
  // new time and so restarts its 30 days.
  std::optional<int64_t> at;
  if (deleted) at = q.Now();
  QV_TRY(q.Exec("UPDATE attachments SET deleted_at = ?2 WHERE id = ?1", id, at));
  // An unknown id changes no row in the UPDATE; this read is what turns it into not_found.
  return AttachmentsGet(q, id);
}

Result<Attachment> AttachmentsRename(Q& q, int64_t id, std::string_view name) {
  std::string clean(UnicodeTrim(name));
  // Unlike the insert, which falls back to "file", a blank name is refused here and the old one
  // stays.
  if (clean.empty()) return Fail(apperr::Validation("A file needs a name"));
  // coalesce keeps the old type when the new name yields none: "scan.pdf" renamed to "scan" stays
  // application/pdf, while "scan.png" becomes image/png.
  QV_TRY(q.Exec("UPDATE attachments SET name = ?2, mime = coalesce(?3, mime) WHERE id = ?1", id, clean,
                AttachmentsMimeFor(clean)));
  return AttachmentsGet(q, id);
}

Result<int64_t> AttachmentsPurgeRows(Q& q, int64_t now) {
  // The limit is strict: with now at 10000000 the cutoff is 7408000, so a row deleted at 7408000
  // stays and one deleted at 7407999 goes.
  int64_t removed =
      QV_TRY(Exec(q, "DELETE FROM attachments WHERE deleted_at IS NOT NULL AND deleted_at < ?1", now - kDeletedKeep));
  // A soft-deleted record keeps its attachments; only rows of records gone for good go.
  removed += QV_TRY(Exec(q,
                         "DELETE FROM attachments WHERE entity = 'contact' "
                         "AND NOT EXISTS (SELECT 1 FROM contacts WHERE contacts.id = attachments.record_id)"));
  // One statement per entity, since each has its own record table. Rows removed by an earlier
  // statement are gone by now, so the sum counts none twice.
  removed += QV_TRY(Exec(q,
                         "DELETE FROM attachments WHERE entity = 'company' "
                         "AND NOT EXISTS (SELECT 1 FROM companies WHERE companies.id = attachments.record_id)"));
  removed += QV_TRY(Exec(q,
                         "DELETE FROM attachments WHERE entity = 'deal' "
                         "AND NOT EXISTS (SELECT 1 FROM deals WHERE deals.id = attachments.record_id)"));
  return removed;
}

Result<int64_t> AttachmentsPurgeFiles(Q& q, const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return int64_t{0};  // no folder yet: nothing to tidy
  const int64_t now = int64_t(::time(nullptr));
  int64_t removed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) log::Warn("attachments: listing stopped", {{"dir", dir}, {"error", std::strerror(errno)}});
      break;
    }
    std::string_view name = e->d_name;
    std::string path = (fs::path(dir) / std::string(name)).string();
    if (name.starts_with(kIncoming)) {
      struct stat st;
      // lstat judges the entry itself, so a link's own age counts and not its target's.
      if (::lstat(path.c_str(), &st) != 0) continue;  // unreadable details: keep it
      if (int64_t(st.st_mtime) >= now - kIncomingKeep) continue;
    } else if (name.size() == 64) {
      // No filter on deleted_at: a row in the bin still holds its file, so it can be restored. A
      // failed query ends the purge with an error rather than letting the file pass as unused;
      // files removed before that stay removed.
      bool used = QV_TRY(QueryOne<bool>(q, "SELECT EXISTS (SELECT 1 FROM attachments WHERE hash = ?1)", name));
      if (used) continue;
    } else {
      // Names that are neither temporary nor 64 characters long, "." and ".." among them, are left
      // alone.
      continue;
    }
    if (::remove(path.c_str()) != 0) {
      log::Warn("attachments: could not remove a stale file", {{"path", path}, {"error", std::strerror(errno)}});
      continue;
    }
    removed++;
  }
  return removed;
}

Result<std::string> AttachmentsFilePath(const std::string& storeDir, std::string_view hash) {
  std::string path = (fs::path(storeDir) / std::string(hash)).string();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing store folder also counts as a missing file; other stat failures keep their own
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(apperr::NotFound("file"));
    return Fail(PathErr("stat", path, errno));
  }
  return path;
}

namespace {

// The length of a bidirectional control (U+061C, U+200E/F, U+202A–E, U+2066–9) at the start of
// s in UTF-8; 0 for anything else. Such a character can make "exe.pdf" show as "fdp.exe".
size_t BidiControlAt(std::string_view s) {
  // Answers 0 past the end, so a sequence cut short fails the comparisons instead of reading out
  // of bounds.
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == 0xD8 && b(1) == 0x9C) return 2;
  if (b(0) != 0xE2) return 0;
  // For example, U+202E is E2 80 AE in UTF-8 and gives 3.
  if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) return 3;
  if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return 3;
  return 0;
}

// The longest prefix of s of at most n bytes that ends on a UTF-8 character boundary.
std::string_view CutUtf8(std::string_view s, size_t n) {
  // Past this line s[n] exists. It is the first byte to be dropped; while it is a continuation
  // byte, the cut would split a character, so n moves back. "aé" (61 C3 A9) cut to 2 bytes gives
  // "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

}  // namespace

std::string AttachmentsCopyName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (size_t n = BidiControlAt(name.substr(i))) {
      i += n;
      continue;
    }
    char c = name[i++];
    out += (c == '/' || c == ':' || c == '\0') ? '-' : c;
  }
  // A file name holds at most kMaxCopyName bytes: a longer one keeps its start and its
  // extension (when it has a short one).
  if (out.size() > kMaxCopyName) {
    // The 16 bytes include the dot, and a dot in first place starts no extension. A name of 300
    // letters plus ".pdf" keeps 251 letters and the 4 bytes of extension, 255 in all.
    size_t dot = out.rfind('.');
    std::string_view ext = dot != std::string::npos && dot > 0 && out.size() - dot <= 16
                               ? std::string_view(out).substr(dot)
                               : std::string_view();
    std::string stem(CutUtf8(std::string_view(out).substr(0, out.size() - ext.size()), kMaxCopyName - ext.size()));
    // ext points into out, so the joined string is built in full before it replaces out.
    out = stem + std::string(ext);
  }
  // Checked last, because dropping controls can leave nothing or just dots, and "." and ".." would
  // name folders.
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

namespace {

// Opens (making it 0700 when missing) the folder name inside parent, refusing a link, another
// user's folder, or one that others may enter.
Result<Fd> OpenPrivateDir(int parent, const std::string& name, const std::string& path) {
  // An existing folder is accepted at this point; the checks below decide whether it may be used.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathErr("mkdir", path, errno));
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathErr("open", path, errno == ELOOP ? ENOTDIR : errno));
  struct stat st;
  // Checks the opened descriptor, not the path, so the folder examined is the very one the caller
  // goes on to use.
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  // 077 covers all group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Err::Path("open " + path + ": folder is not private to this user"));
  }
  return fd;
}

}  // namespace

Result<std::string> AttachmentsNamedCopy(const std::string& storeFile, const std::string& privateDir,
                                         const Attachment& a) {
  fs::path own = fs::path(privateDir).lexically_normal();
  // A trailing slash leaves an empty file name: "/tmp/qv/" becomes "/tmp/qv", so that "qv" is the
  // folder checked and "/tmp" its parent.
  if (own.filename().empty()) own = own.parent_path();
  std::string parentPath = own.parent_path().string();
  if (parentPath.empty()) parentPath = ".";
  Fd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return Fail(PathErr("open", parentPath, errno));

  // Used for messages and the answer; the folders below are opened relative to the descriptor of
  // the one above, so swapping a checked folder's path cannot redirect later steps.
  fs::path path = own;
  Fd dir = QV_TRY(OpenPrivateDir(parent.get(), own.filename().string(), path.string()));
  // The hash prefix separates attachments that share a name but differ in content.
  for (std::string part : {std::string("Quorvane Files"), a.Hash.substr(0, 12)}) {
    path /= part;
    dir = QV_TRY(OpenPrivateDir(dir.get(), part, path.string()));
  }
  std::string name = AttachmentsCopyName(a.Name);
  path /= name;
  struct stat st;
  // Any entry with this name is answered as it is, without comparing contents; a link is not
  // followed.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return path.string();
  if (errno != ENOENT) return Fail(PathErr("stat", path.string(), errno));

  Fd src(::open(storeFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return Fail(PathErr("open", storeFile, errno));
  uint64_t n = QV_TRY(RandomU64());
  std::string tmpName = std::string(kIncoming) + std::to_string(n);
  std::string tmpPath = (path.parent_path() / tmpName).string();
  // O_EXCL makes the open fail if the name is already taken, so nothing existing is overwritten.
  Fd out(::openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(PathErr("open", tmpPath, errno));
  // Run as a lambda so that each failure from reading to renaming ends in the one cleanup below,
  // which removes the temporary file.
  auto copy = [&]() -> Status {
    FdReader r(src.get(), storeFile);
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      size_t got = QV_TRY(r.Read(chunk));
      if (got == 0) break;
      QV_TRY(WriteAll(out.get(), chunk.data(), got, tmpPath));
    }
    // Closed before the rename, so a late write error keeps the copy from getting its final name.
    if (out.Close() != 0) return Fail(PathErr("close", tmpPath, errno));
    if (::renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
      return Fail(Err::Path("rename " + tmpPath + " " + path.string() + ": " + std::strerror(errno)));
    }
    return {};
  }();
  if (!copy) {
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    return Fail(std::move(copy).error());
  }
  return path.string();
}

Result<std::vector<std::string>> AttachmentsHashes(Q& q) {
  // Selecting from a table that does not exist would be an error, so its presence is checked
  // first.
  bool has = QV_TRY(QueryOne<bool>(q, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'attachments')"));
  if (!has) return std::vector<std::string>{};
  return QueryCol<std::string>(q, "SELECT DISTINCT hash FROM attachments");
}

}  // namespace qv::db
