// Attachments of contacts, companies and deals. Bytes are streamed into the store outside any
// transaction; each file is then recorded in a write of its own, so a long batch never holds
// the writer while it copies.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "commands/base64.h"
#include "commands/core.h"
#include "commands/families.h"
#include "config/paths.h"
#include "db/attachments.h"
#include "db/fields.h"

namespace qv::commands {

namespace {

// AddFiles compares with a strict "greater than": a file of exactly 104857600 bytes is not named,
// one of 104857601 is.
constexpr int64_t kLargeFile = 104857600;  // 100 MiB: stored all the same, but named to the user

struct ListArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  int64_t recordId = 0;
};
void JsonFields(json::Binder& b, ListArg& a) {
  b.Name("commands.attachmentListArg").Field("entity", a.entity).Field("recordId", a.recordId);
}

// An entity word that does not decode, such as "invoice", is refused while the arguments are read,
// so AddFiles never sees it and nothing is stored.
struct AddFilesArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  int64_t recordId = 0;
  std::vector<std::string> paths;
};
void JsonFields(json::Binder& b, AddFilesArg& a) {
  b.Name("commands.attachmentAddFilesArg")
      .Field("entity", a.entity)
      .Field("recordId", a.recordId)
      .Field("paths", a.paths);
}

struct AddBytesArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  int64_t recordId = 0;
  std::string name;
  std::string base64;
};
void JsonFields(json::Binder& b, AddBytesArg& a) {
  b.Name("commands.attachmentAddBytesArg")
      .Field("entity", a.entity)
      .Field("recordId", a.recordId)
      .Field("name", a.name)
      .Field("base64", a.base64);
}

struct RenameArg {
  int64_t id = 0;
  std::string name;
};
void JsonFields(json::Binder& b, RenameArg& a) {
  b.Name("commands.attachmentRenameArg").Field("id", a.id).Field("name", a.name);
}

struct PathArg {
  int64_t id = 0;
  // Absent, null and false all ask for the path inside the store; only true asks for a copy under
  // the attachment's own name.
  std::optional<bool> named;
};
void JsonFields(json::Binder& b, PathArg& a) {
  b.Name("commands.attachmentPathArg").Field("id", a.id).Field("named", a.named);
}

struct Added {
  std::vector<db::Attachment> added;
  // Display names, not paths, in the order given. Two large files with the same last path element
  // appear here twice.
  std::vector<std::string> large;
  int64_t ms = 0;
};
void JsonWrite(json::Writer& w, const Added& a) {
  w.BeginObject().Member("added", a.added).Member("large", a.large).Member("ms", a.ms).EndObject();
}

// The last element of the path, trailing slashes aside; "file" when there is none.
std::string DisplayName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/in/a.txt/" has been trimmed to "/in/a.txt" and gives "a.txt". A bare "/" keeps its slash,
  // leaves nothing after it and so becomes "file".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "/") return "file";
  return std::string(base);
}

// Worked out from the open database's path on each call, so adding and looking up agree on the
// folder.
std::string StoreDir(State& s) { return db::AttachmentsStoreDir(s.DB->Path()); }

// Stops at the first path that fails. Files before it stay recorded, but the caller gets only the
// error, not the partial list.
Result<Added> AddFiles(Ctx& c, AddFilesArg& a) {
  auto start = std::chrono::steady_clock::now();
  std::string dir = StoreDir(c.S);
  Added out;
  for (const std::string& path : a.paths) {
    struct stat st;
    // stat follows symbolic links, so a link is judged by the type and size of its target.
    if (::stat(path.c_str(), &st) != 0) return Fail(Err::Path("stat " + path + ": " + std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return Fail(apperr::Validation("%s is a folder; attach files one by one", path));
    std::string name = DisplayName(path);
    // This size comes from stat and serves the warning only; the size recorded below is the one
    // the store reports.
    if (st.st_size > kLargeFile) out.large.push_back(name);
    // The copy has to come first, because the row needs the hash and size that it yields.
    db::StoredFile f = QV_TRY(db::AttachmentsStoreFile(dir, path));
    out.added.push_back(QV_TRY(WriteS(c.S, [&](db::Q& q) {
      return db::AttachmentsInsert(q, db::AsStr(a.entity), a.recordId, name, f.Hash, f.SizeBytes);
    })));
  }
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// Holds the whole decoded payload in memory, unlike AddFiles, and takes the name as the caller
// gives it, without DisplayName.
Result<db::Attachment> AddBytes(Ctx& c, AddBytesArg& a) {
  std::string_view data = a.base64;
  // A data URL carries its bytes after the first comma.
  if (size_t comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  // The decoder sees only what follows the comma, so byte positions in its error count from there:
  // "data:image/png;base64,SGV*bG8=" reports byte 3.
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(apperr::Validation("%s", bytes.error().Text()));
  db::StoredFile f = QV_TRY(db::AttachmentsStore(StoreDir(c.S), *bytes));
  return WriteS(c.S, [&](db::Q& q) {
    return db::AttachmentsInsert(q, db::AsStr(a.entity), a.recordId, a.name, f.Hash, f.SizeBytes);
  });
}

// The read ends once the row is in hand; the lookup in the store and any copying happen after it.
Result<std::string> PathOf(Ctx& c, PathArg& a) {
  db::Attachment att = QV_TRY(db::ReadV(*c.S.DB, [&](db::Q& q) { return db::AttachmentsGet(q, a.id); }));
  std::string stored = QV_TRY(db::AttachmentsFilePath(StoreDir(c.S), att.Hash));
  if (!a.named.value_or(false)) return stored;
  // A database path with no folder part, such as "crm.db", has an empty parent, and "." then means
  // the current directory.
  std::string dataDir = std::filesystem::path(c.S.DB->Path()).parent_path().string();
  return db::AttachmentsNamedCopy(stored, config::PrivateTempDir(dataDir.empty() ? "." : dataDir), att);
}

}  // namespace

void RegisterFiles() {
  Register("attachment_list", Bind<ListArg>([](Ctx& c, ListArg& a) {
             return db::ReadV(*c.S.DB,
                              [&](db::Q& q) { return db::AttachmentsList(q, db::AsStr(a.entity), a.recordId); });
           }));
  Register("attachment_add_files", Bind<AddFilesArg>(AddFiles));
  Register("attachment_add_bytes", Bind<AddBytesArg>(AddBytes));
  // Deleting and restoring set and clear one mark on the same row, so a restored attachment keeps
  // its id and hash.
  Register("attachment_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::AttachmentsSetDeleted(q, a.id, true); });
           }));
  Register("attachment_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::AttachmentsSetDeleted(q, a.id, false); });
           }));
  Register("attachment_rename", Bind<RenameArg>([](Ctx& c, RenameArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::AttachmentsRename(q, a.id, a.name); });
           }));
  Register("attachment_path", Bind<PathArg>(PathOf));
}

}  // namespace qv::commands
