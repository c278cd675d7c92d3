#pragma once
// Files attached to contacts, companies and deals. The bytes live in a content-addressed
// folder beside the database (one file per distinct content, named by its SHA-256 digest);
// the attachments table says which record a file belongs to, under which name and type.
//
// Usual sequence: AttachmentsStore / AttachmentsStoreFile outside any transaction (it only
// writes files), then AttachmentsInsert with the returned hash and size inside a write
// transaction.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct Attachment {
  int64_t ID = 0;
  std::string Entity;  // contact, company or deal
  int64_t RecordID = 0;
  std::string Name;  // display name; the stored file is named by Hash
  std::string Hash;  // 64 lowercase hex digits
  int64_t SizeBytes = 0;
  std::optional<std::string> Mime;
  int64_t AddedAt = 0;
  std::optional<int64_t> DeletedAt;  // set while in the bin

  bool operator==(const Attachment&) const = default;
};

inline void JsonWrite(json::Writer& w, const Attachment& a) {
  w.BeginObject()
      .Member("id", a.ID)
      .Member("entity", a.Entity)
      .Member("recordId", a.RecordID)
      .Member("name", a.Name)
      .Member("hash", a.Hash)
      .Member("sizeBytes", a.SizeBytes)
      .Member("mime", a.Mime)
      .Member("addedAt", a.AddedAt)
      .Member("deletedAt", a.DeletedAt)
      .EndObject();
}

struct StoredFile {
  std::string Hash;
  int64_t SizeBytes = 0;
};

// A source of bytes to store. Read fills up to buf.size() bytes and answers how many; 0 is the
// end. A reader that fails after some bytes answers those first and the failure on the next call.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// The store folder: "attachments" in the folder that holds the database file.
std::string AttachmentsStoreDir(std::string_view dbPath);
// The type of a name by its extension (after the last ".", case-insensitive); none when unknown.
std::optional<std::string> AttachmentsMimeFor(std::string_view name);

// Stores the reader's bytes under their digest, creating dir when missing. The file is written
// under a temporary name, flushed to disk and renamed into place, so a hash name never holds a
// partial file; content already stored under its name with the right size is kept as is.
Result<StoredFile> AttachmentsStore(const std::string& dir, ByteReader& src);
Result<StoredFile> AttachmentsStore(const std::string& dir, std::string_view bytes);
// Stores the file at path (opened read-only).
Result<StoredFile> AttachmentsStoreFile(const std::string& dir, const std::string& path);

// Adds a row for a live record; a blank name becomes "file", the type follows the name.
Result<Attachment> AttachmentsInsert(Q& q, std::string_view entity, int64_t recordId, std::string_view name,
                                     std::string_view hash, int64_t sizeBytes);
// Whether the record has a live (not deleted) attachment with this content hash.
Result<bool> AttachmentsHasLiveHash(Q& q, std::string_view entity, int64_t recordId, std::string_view hash);
// One row, soft-deleted ones included.
Result<Attachment> AttachmentsGet(Q& q, int64_t id);
// The live rows of one record, newest first.
Result<std::vector<Attachment>> AttachmentsList(Q& q, std::string_view entity, int64_t recordId);
// Marks (or unmarks) a row deleted; the stored file stays.
Result<Attachment> AttachmentsSetDeleted(Q& q, int64_t id, bool deleted);
// Renames; a name whose extension has no type keeps the previous type.
Result<Attachment> AttachmentsRename(Q& q, int64_t id, std::string_view name);

// The purge runs in two steps so that no file leaves the store before the row changes are
// committed (a rollback would otherwise bring back rows whose files are gone).
//
// Rows step, inside the caller's write transaction: removes rows deleted more than 30 days
// before now and rows whose record row no longer exists. Answers the rows removed.
Result<int64_t> AttachmentsPurgeRows(Q& q, int64_t now);
// Files step, after the commit: removes stored files that no row names (any state) and
// temporary files older than 24 hours. A folder that cannot be listed is skipped; a file that
// cannot be removed is logged and left. Answers the files removed.
Result<int64_t> AttachmentsPurgeFiles(Q& q, const std::string& dir);

// The stored file of a hash in the store folder; the not_found "file not found" when it is missing.
Result<std::string> AttachmentsFilePath(const std::string& storeDir, std::string_view hash);

// The most bytes of a named copy's name (the file system's limit).
inline constexpr size_t kMaxCopyName = 255;
// The name a named copy takes: "/", ":" and NUL become "-", bidirectional controls are dropped,
// a name longer than kMaxCopyName bytes is cut (at a character boundary) keeping its extension;
// a result of "", "." or ".." is "file".
std::string AttachmentsCopyName(std::string_view name);

// A copy of the stored file that carries the attachment's name, for opening in other programs:
// privateDir/"Quorvane Files"/<first 12 of the hash>/<AttachmentsCopyName>. privateDir's parent
// must exist; privateDir and the folders below it are made 0700 when missing, and one that
// exists must be a real folder of this user that nobody else may use (else a Path failure),
// since the copies may hold anything the user attached. The copy is written under a temporary
// name (0600) and renamed into place, so a partial copy is never found; a file already there is
// used unchanged. Answers the copy's path.
Result<std::string> AttachmentsNamedCopy(const std::string& storeFile, const std::string& privateDir,
                                         const Attachment& a);

// Every distinct hash any row names, soft-deleted rows included; empty on databases made before
// attachments existed.
Result<std::vector<std::string>> AttachmentsHashes(Q& q);

}  // namespace qv::db
