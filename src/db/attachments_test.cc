/*
 * Runs the attachment functions against a temporary folder and a SQLite database, covering the two
 * halves they manage: files named by the hash of their content, and rows that tie such a hash to a
 * contact, company or deal. The name, type, path and JSON tests are pure calls, while the fixture
 * tests work on a store folder, a database or both. Storing a file and inserting its row are
 * separate steps, so many row tests use hashes with no file behind them. The two halves meet in
 * the file purge, which compares the names in the folder with the hashes in the rows.
 */
#include "db/attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apperr/error.h"
#include "db/testing.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

// Hashes the store is expected to return: kEmptySha for zero bytes and kHelloSha for "hello". They
// double as file names in the store folder.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A file that cannot be opened reads as an empty string, just like an empty file. Where that
// difference matters, the tests ask for the file size instead.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes straight to disk without going through the store, so a test can plant damaged, stale or
// foreign files under a chosen name.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets access and modification time alike, in whole seconds. A failed ASSERT here returns from
// this helper only; the calling test is marked failed but runs on.
void SetMtime(const fs::path& p, int64_t secs) {
  struct timespec ts[2] = {{time_t(secs), 0}, {time_t(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A set makes the comparison independent of directory order, which is unspecified. Dot files are
// included, so leftover temporary files show up, and a missing folder throws instead of giving an
// empty set.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Hands out the bytes in pieces of a fixed size, then optionally fails.
class PieceReader final : public ByteReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  PieceReader(std::string_view b, size_t piece, bool failAtEnd = false) : rest_(b), piece_(piece), fail_(failAtEnd) {}
  // Zero means the end of the input. The failure comes only once all bytes are handed out: 13
  // bytes in pieces of 4 give 4, 4, 4 and 1, and the fifth call fails.
  Result<size_t> Read(std::span<char> buf) override {
    if (rest_.empty()) {
      if (fail_) return Fail(Err::Plain("read source: connection reset"));
      return size_t{0};
    }
    // The smallest of the three wins, so a read may fill only part of the buffer although more
    // bytes follow. A caller must loop until it gets zero.
    size_t n = std::min({buf.size(), rest_.size(), piece_});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t piece_;
  bool fail_;
};

TEST(AttachmentsCopyNameTest, NamesAFileSystemTakes) {
  const std::string longStem(5000, 'a');
  // 250 + 4 + 4 = 258 bytes, three over the limit of 255. Keeping ".txt" leaves 251 bytes for the
  // stem, and byte 251 is the first half of an é, so the whole character goes and the result has
  // 254 bytes.
  const std::string longUtf8 = std::string(250, 'b') + "\xC3\xA9\xC3\xA9.txt";  // é é
  // The zero-byte case passes its length, since a plain C string would end at the zero. Literals
  // are split after some \x escapes because a following hex digit, such as the f of "fdp", would
  // be read as part of the escape. A short ending survives the cut (251 + 4 = 255), while the
  // 40-letter one is cut off with the rest.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Q3 report: final.pdf", "Q3 report- final.pdf"},
      {"a/b", "a-b"},
      {"..", "file"},
      {"", "file"},
      {std::string("x\0y", 3), "x-y"},
      // Right-to-left override and its kin: "invoice\u202Efdp.exe" shows as "invoiceexe.pdf".
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoicefdp.exe"},
      {"\xE2\x81\xA6"
       "a\xE2\x80\x8F"
       "b\xD8\x9C"
       "c\xE2\x81\xA9",
       "abc"},
      {"\xE2\x80\xAE", "file"},
      {"caf\xC3\xA9 \xE2\x80\x94 menu.txt", "caf\xC3\xA9 \xE2\x80\x94 menu.txt"},  // other punctuation stays
      {longStem + ".pdf", std::string(251, 'a') + ".pdf"},
      {longStem, std::string(255, 'a')},
      {longStem + "." + std::string(40, 'e'), (longStem + "." + std::string(40, 'e')).substr(0, 255)},
      // Cut between characters, never inside one.
      {longUtf8, std::string(250, 'b') + ".txt"},
  };
  for (const Case& c : cases) {
    std::string got = AttachmentsCopyName(c.in);
    // The input is shortened in the message because some cases are thousands of bytes long.
    EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    // size() counts bytes, not characters, and the limit holds for every case, including those
    // that are not cut.
    EXPECT_LE(got.size(), kMaxCopyName);
  }
}

// Letter case is ignored and only the part after the last dot counts: "archive.tar.gz" is looked
// up as gz and "a.pdf.exe" as exe, and neither has a type. A name without a dot has no extension,
// even when it reads "pdf".
TEST(AttachmentsMimeTest, TypeByExtension) {
  struct {
    std::string_view name;
    std::optional<std::string> want;
  } cases[] = {
      {"notes.md", "text/plain"},
      {"a.txt", "text/plain"},
      {"list.csv", "text/csv"},
      {"Quote.PDF", "application/pdf"},
      {"p.png", "image/png"},
      {"p.JpEg", "image/jpeg"},
      {"p.jpg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"logo.svg", "image/svg+xml"},
      {"a.zip", "application/zip"},
      {"a.doc", "application/msword"},
      {"a.docx", "application/msword"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.xlsx", "application/vnd.ms-excel"},
      {".md", "text/plain"},  // the text after the last dot, even at the start
      {"archive.tar.gz", std::nullopt},
      {"pdf", std::nullopt},
      {"trailing.", std::nullopt},
      {"file", std::nullopt},
      {"", std::nullopt},
      {"a.pdf.exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentsMimeFor(c.name), c.want) << c.name;
}

// The folder replaces the last part of the database path. A bare file name gives a bare relative
// folder, with no "./" or slash in front.
TEST(AttachmentsStoreDirTest, BesideTheDatabase) {
  EXPECT_EQ(AttachmentsStoreDir("/home/u/.local/share/app/crm.db"), "/home/u/.local/share/app/attachments");
  EXPECT_EQ(AttachmentsStoreDir("crm.db"), "attachments");
  EXPECT_EQ(AttachmentsStoreDir("data/crm.db"), "data/attachments");
}

TEST(AttachmentsJsonTest, KeysInRecordOrder) {
  Attachment a{.ID = 7,
               .Entity = "deal",
               .RecordID = 3,
               .Name = "Q-1.pdf",
               .Hash = kHelloSha,
               .SizeBytes = 5,
               .Mime = "application/pdf",
               .AddedAt = 100,
               .DeletedAt = std::nullopt};
  json::Writer w;
  w.Val(a);
  // Comparing the whole text pins the order of the keys as well as their values, and shows that an
  // empty optional is written as null rather than left out.
  EXPECT_EQ(w.str(), std::string(R"({"id":7,"entity":"deal","recordId":3,"name":"Q-1.pdf","hash":")") + kHelloSha +
                         R"(","sizeBytes":5,"mime":"application/pdf","addedAt":100,"deletedAt":null})");
  // Swaps which of the two optional fields is empty, so each is seen both as a value and as null.
  a.Mime.reset();
  a.DeletedAt = 200;
  json::Writer w2;
  w2.Val(a);
  EXPECT_NE(w2.str().find(R"("mime":null,"addedAt":100,"deletedAt":200})"), std::string::npos) << w2.str();
}

// The database (dir_/data/crm.db, beside the store) opens on first use: the store tests need none.
class AttachmentsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // Stops here if the base set-up failed, since the next line builds on dir_.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // Only the path is set. The folder does not exist until a store call or the test itself
    // creates it.
    store_ = (dir_ / "data" / "attachments").string();
  }
  // Gives the owner full rights on dir_ before the base class tears down. The error_code form
  // reports a failure without throwing, so the base teardown still runs.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    TempDirTest::TearDown();
  }
  // Later calls return the same handle, so rows written through Sql are visible to Tx, Count and
  // the reads of the same test.
  DB& Db() {
    if (!db_) db_ = testing::OpenDB(dir_ / "data" / "crm.db");
    return *db_;
  }
  void Sql(std::string_view sql) { testing::Exec(Db(), sql); }
  int64_t Count(std::string_view sql) { return testing::Count(Db(), sql); }
  // Passes back the Result of the transaction, so a test can check either the value or the error.
  template <class F>
  auto Tx(F&& f) {
    return TxV(Db(), std::forward<F>(f));
  }
  // Contacts 1 (live) and 2 (in the bin), company 1, deal 1.
  void SeedRecords() {
    // The ids are fixed because the tests name them; 77 and 99 stay unused and serve as missing
    // records. The deal takes the lowest stage id present, so the seed does not rely on how stages
    // are numbered.
    Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme');"
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada');"
        "INSERT INTO contacts (id, name, deleted_at) VALUES (2, 'Bob', unixepoch());"
        "INSERT INTO deals (id, title, stage_id, position) VALUES (1, 'Big', (SELECT min(id) FROM stages), 1);");
  }

  std::string store_;
  std::unique_ptr<DB> db_;
};

TEST_F(AttachmentsTest, StoringTheSameBytesTwiceKeepsOneFile) {
  auto a = AttachmentsStore(store_, "hello");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Hash, kHelloSha);
  EXPECT_EQ(a->SizeBytes, 5);
  // The store and its files are the user's alone.
  struct stat st;
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((fs::path(store_) / a->Hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto b = AttachmentsStore(store_, "hello");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Hash, a->Hash);
  EXPECT_EQ(b->SizeBytes, 5);
  // Comparing the full set of names also proves that the second call left no temporary file beside
  // the stored one.
  EXPECT_EQ(Names(store_), std::set<std::string>{kHelloSha});
  EXPECT_EQ(ReadAll(fs::path(store_) / kHelloSha), "hello");

  // Empty content is valid: it gets its own hash and a file of zero bytes, not an error.
  auto e = AttachmentsStore(store_, "");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Hash, kEmptySha);
  EXPECT_EQ(e->SizeBytes, 0);
  EXPECT_EQ(fs::file_size(fs::path(store_) / kEmptySha), 0u);
  EXPECT_EQ(Names(store_).size(), 2u);
}

TEST_F(AttachmentsTest, LargeContentInOddPiecesIsStoredExactly) {
  // Over three read chunks, in pieces that straddle every buffer boundary.
  std::string big(3 * (1 << 20) + 4099, '\0');
  // i * 131 alone would repeat every 256 bytes. Adding i / 7 breaks that cycle: byte 256 is 36
  // instead of 0 again. A chunk written twice or out of order therefore changes the content.
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 131 + i / 7) & 0xff);
  auto whole = AttachmentsStore(store_, big);
  ASSERT_TRUE(whole) << whole.error().Text();
  // Without this the first pass would find an intact copy under the same hash and keep it, and the
  // bytes read in pieces would never be checked on disk. The removal at the end of each pass
  // serves the next one.
  fs::remove(fs::path(store_) / whole->Hash);

  // The sizes are 1 MiB exactly, one byte below and above 4096, and 100000, which does not line up
  // with a power of two.
  for (size_t piece : {size_t(1) << 20, size_t(4095), size_t(4097), size_t(100000)}) {
    PieceReader r(big, piece);
    auto s = AttachmentsStore(store_, r);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Hash, whole->Hash) << piece;
    EXPECT_EQ(s->SizeBytes, int64_t(big.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print over three megabytes of binary
    // text.
    EXPECT_TRUE(ReadAll(fs::path(store_) / s->Hash) == big) << piece;
    fs::remove(fs::path(store_) / s->Hash);
  }
}

TEST_F(AttachmentsTest, DamagedStoredFileIsReplacedIntactOneKept) {
  fs::create_directories(store_);
  fs::path target = fs::path(store_) / kHelloSha;
  // Three bytes under the name of a five-byte content: the name alone looks right, so the store
  // has to look at the file itself to notice the damage.
  WriteFile(target, "hel");  // cut short by an earlier crash
  ASSERT_TRUE(AttachmentsStore(store_, "hello"));
  EXPECT_EQ(ReadAll(target), "hello");

  // The content would be the same whether the file was kept or replaced by a new one. A new file
  // moved into place would have another inode number, so that is what is compared.
  struct stat before, after;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(AttachmentsStore(store_, "hello"));
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the stored copy was left alone
  EXPECT_EQ(Names(store_), std::set<std::string>{kHelloSha});
}

TEST_F(AttachmentsTest, FailedStoreLeavesNothingBehind) {
  PieceReader r("partial bytes", 4, /*failAtEnd=*/true);
  auto s = AttachmentsStore(store_, r);
  ASSERT_FALSE(s);
  // The reader's error comes through unchanged, with no text added by the store.
  EXPECT_EQ(s.error().Text(), "read source: connection reset");
  // The store folder itself must remain, since listing a missing folder would throw. Dot files
  // count too, so a half-written temporary file would fail this check.
  EXPECT_TRUE(Names(store_).empty());
}

TEST_F(AttachmentsTest, StoreFileReadsAPathAndReportsFileErrors) {
  fs::create_directories(dir_);
  fs::path src = dir_ / "report.pdf";
  WriteFile(src, "hello");
  auto s = AttachmentsStoreFile(store_, src.string());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Hash, kHelloSha);
  EXPECT_EQ(s->SizeBytes, 5);

  auto missing = AttachmentsStoreFile(store_, (dir_ / "nope.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Err::Kind::Path);
  // The message names the failed call, the full path and the system's own error text, after the
  // prefix for this kind of error.
  EXPECT_EQ(apperr::From(missing.error())->Message,
            "file error: open " + (dir_ / "nope.pdf").string() + ": No such file or directory");

  if (::geteuid() != 0) {  // root ignores folder permissions
    fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // The folder can be listed and entered but not written to, so creating "attachments" inside it
    // fails, before any file is opened.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = AttachmentsStore((locked / "attachments").string(), "x");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), Err::Kind::Path);
    EXPECT_TRUE(denied.error().Text().starts_with("mkdir ")) << denied.error().Text();
  }
}

TEST_F(AttachmentsTest, InsertChecksTheRecordAndNamesTheType) {
  SeedRecords();
  // Nothing was stored beforehand: the insert takes hash and size as given and does not need the
  // file. The name is trimmed before it is saved, and the type comes from its extension whatever
  // the letter case.
  auto a = Tx([](Q& q) { return AttachmentsInsert(q, "contact", 1, "  Quote.PDF ", kHelloSha, 5); });
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Entity, "contact");
  EXPECT_EQ(a->RecordID, 1);
  EXPECT_EQ(a->Name, "Quote.PDF");
  EXPECT_EQ(a->Hash, kHelloSha);
  EXPECT_EQ(a->SizeBytes, 5);
  EXPECT_EQ(a->Mime, "application/pdf");
  // The time is taken from the clock during the insert, so a few seconds of slack are allowed.
  EXPECT_NEAR(double(a->AddedAt), double(SystemNow()), 5);
  EXPECT_EQ(a->DeletedAt, std::nullopt);

  // A blank name becomes "file" on insert, whereas a rename to a blank name is refused.
  auto blank = Tx([](Q& q) { return AttachmentsInsert(q, "company", 1, " \t ", kEmptySha, 0); });
  ASSERT_TRUE(blank) << blank.error().Text();
  EXPECT_EQ(blank->Name, "file");
  EXPECT_EQ(blank->Mime, std::nullopt);

  auto tgz = Tx([](Q& q) { return AttachmentsInsert(q, "deal", 1, "backup.tar.gz", kEmptySha, 0); });
  ASSERT_TRUE(tgz) << tgz.error().Text();
  EXPECT_EQ(tgz->Mime, std::nullopt);

  struct {
    std::string_view entity;
    int64_t id;
    std::string_view message;
  } missing[] = {
      {"contact", 2, "contact not found"},  // in the bin
      {"contact", 99, "contact not found"},
      {"company", 99, "company not found"},
      {"deal", 99, "deal not found"},
  };
  for (const auto& m : missing) {
    auto r = Tx([&](Q& q) { return AttachmentsInsert(q, m.entity, m.id, "a.txt", kHelloSha, 5); });
    ASSERT_FALSE(r) << m.entity << " " << m.id;
    EXPECT_TRUE(apperr::HasCode(r.error(), apperr::code::kNotFound));
    EXPECT_EQ(apperr::From(r.error())->Message, m.message);
  }
  // An unknown word checks contacts, then the table refuses it.
  auto bad = Tx([](Q& q) { return AttachmentsInsert(q, "lead", 1, "a.txt", kHelloSha, 5); });
  ASSERT_FALSE(bad);
  // Contact 1 exists, so the check on the record passes and the error comes from the database,
  // with its own code rather than "not found".
  EXPECT_EQ(apperr::From(bad.error())->Code, apperr::code::kDB);
  // Just the three successful inserts count; none of the refused ones left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM attachments"), 3);
}

TEST_F(AttachmentsTest, ListGetDeleteRestoreAndRename) {
  SeedRecords();
  // Rows 2 and 3 share a time, to test the order within one second. Rows 4 and 5 have the same
  // record id as the contact but another entity, so a list that filtered by id alone would include
  // them.
  Sql("INSERT INTO attachments (id, entity, record_id, name, hash, size_bytes, mime, added_at) VALUES "
      "(1, 'contact', 1, 'old.pdf', 'h1', 1, 'application/pdf', 100),"
      "(2, 'contact', 1, 'b.txt', 'h2', 2, 'text/plain', 200),"
      "(3, 'contact', 1, 'a.txt', 'h3', 3, 'text/plain', 200),"
      "(4, 'deal', 1, 'other.txt', 'h4', 4, 'text/plain', 300),"
      "(5, 'company', 1, 'same-id.txt', 'h5', 5, 'text/plain', 300);");
  auto ids = [&] {
    std::vector<int64_t> out;
    auto list = ReadV(Db(), [](Q& q) { return AttachmentsList(q, "contact", 1); });
    EXPECT_TRUE(list) << list.error().Text();
    for (const auto& a : *list) out.push_back(a.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 2, 1}));  // newest first, later insert first in a second

  // Deleting only marks the row with a time: it leaves the list, but a lookup by id still returns
  // it.
  auto del = Tx([](Q& q) { return AttachmentsSetDeleted(q, 2, true); });
  ASSERT_TRUE(del) << del.error().Text();
  ASSERT_TRUE(del->DeletedAt.has_value());
  EXPECT_NEAR(double(*del->DeletedAt), double(SystemNow()), 5);
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 1}));
  auto got = ReadV(Db(), [](Q& q) { return AttachmentsGet(q, 2); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->DeletedAt.has_value());

  // Renaming works on deleted rows too; an unknown extension keeps the type.
  auto r1 = Tx([](Q& q) { return AttachmentsRename(q, 1, " contract.xyz "); });
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->Name, "contract.xyz");
  EXPECT_EQ(r1->Mime, "application/pdf");
  // A known extension does replace the type, here from PDF to PNG.
  auto r2 = Tx([](Q& q) { return AttachmentsRename(q, 1, "scan.PNG"); });
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Mime, "image/png");
  auto r3 = Tx([](Q& q) { return AttachmentsRename(q, 2, "c.csv"); });
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Mime, "text/csv");
  auto blank = Tx([](Q& q) { return AttachmentsRename(q, 1, "   "); });
  ASSERT_FALSE(blank);
  EXPECT_TRUE(apperr::HasCode(blank.error(), apperr::code::kValidation));
  EXPECT_EQ(apperr::From(blank.error())->Message, "A file needs a name");

  // Restoring clears the mark and leaves the added time alone, so the row returns to its old place
  // in the list.
  auto back = Tx([](Q& q) { return AttachmentsSetDeleted(q, 2, false); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeletedAt, std::nullopt);
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 2, 1}));

  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and a braced list to loop over needs a single one.
  for (auto op : {+[](Q& q) { return AttachmentsGet(q, 42); }, +[](Q& q) { return AttachmentsSetDeleted(q, 42, true); },
                  +[](Q& q) { return AttachmentsRename(q, 42, "x.txt"); }}) {
    auto r = Tx(op);
    ASSERT_FALSE(r);
    EXPECT_EQ(apperr::From(r.error())->Message, "attachment not found");
  }
}

TEST_F(AttachmentsTest, HashesIncludeDeletedRowsAndOlderDatabases) {
  SeedRecords();
  // h1 is shared by two live rows and h2 is named by a deleted row only.
  Sql("INSERT INTO attachments (entity, record_id, name, hash, size_bytes, deleted_at) VALUES "
      "('contact', 1, 'a', 'h1', 1, NULL), ('contact', 1, 'b', 'h1', 1, NULL), ('deal', 1, 'c', 'h2', 1, 5);");
  auto hashes = ReadV(Db(), [](Q& q) { return AttachmentsHashes(q); });
  ASSERT_TRUE(hashes) << hashes.error().Text();
  EXPECT_EQ(std::set<std::string>(hashes->begin(), hashes->end()), (std::set<std::string>{"h1", "h2"}));
  // The set above would hide duplicates, so the size shows that h1 is returned once.
  EXPECT_EQ(hashes->size(), 2u);

  // A schema with nothing but a contacts table: without an attachments table the answer is an
  // empty list, not an error.
  auto old = DB::Open((dir_ / "old.db").string(), {{"0001_init.sql", "CREATE TABLE contacts (id INTEGER);", nullptr}});
  ASSERT_TRUE(old) << old.error().Text();
  auto none = ReadV(**old, [](Q& q) { return AttachmentsHashes(q); });
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(AttachmentsTest, PurgeRowsByAgeAndByMissingRecord) {
  SeedRecords();
  // The purge takes the time as an argument, so a fixed value allows a test at exactly 30 days.
  const int64_t now = 1'800'000'000;
  const int64_t day = 86400;
  auto st = Db().Tx([&](Q& q) -> Status {
    QV_TRY(
        q.Exec("INSERT INTO attachments (id, entity, record_id, name, hash, size_bytes, added_at, deleted_at) VALUES "
               "(1, 'contact', 1, 'a', 'h', 1, 0, ?1),"    // deleted 31 days ago
               "(2, 'contact', 1, 'a', 'h', 1, 0, ?2),"    // 29 days
               "(3, 'contact', 1, 'a', 'h', 1, 0, ?3),"    // exactly 30 days
               "(4, 'contact', 1, 'a', 'h', 1, 0, NULL),"  // live, however old
               "(5, 'contact', 2, 'a', 'h', 1, 0, NULL),"  // its contact is only in the bin
               "(6, 'contact', 77, 'a', 'h', 1, 0, NULL),"
               "(7, 'company', 77, 'a', 'h', 1, 0, NULL),"
               "(8, 'deal', 77, 'a', 'h', 1, 0, NULL),"
               "(9, 'company', 1, 'a', 'h', 1, 0, NULL),"
               "(10, 'deal', 1, 'a', 'h', 1, 0, NULL),"
               "(11, 'deal', 2, 'a', 'h', 1, 0, NULL)",  // contact 2 exists, deal 2 does not
               now - 31 * day, now - 29 * day, now - 30 * day));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
  auto n = Tx([&](Q& q) { return AttachmentsPurgeRows(q, now); });
  ASSERT_TRUE(n) << n.error().Text();
  // Row 1 goes by age, and 6, 7, 8 and 11 because their record does not exist. Row 3 stays, so a
  // row must be deleted for more than 30 days, not exactly 30.
  EXPECT_EQ(*n, 5);
  auto left = ReadV(Db(), [](Q& q) { return QueryCol<int64_t>(q, "SELECT id FROM attachments ORDER BY id"); });
  EXPECT_EQ(*left, (std::vector<int64_t>{2, 3, 4, 5, 9, 10}));

  // A second run with the same time finds nothing more to remove.
  auto again = Tx([&](Q& q) { return AttachmentsPurgeRows(q, now); });
  EXPECT_EQ(*again, 0);
}

TEST_F(AttachmentsTest, PurgeFilesKeepsWhatRowsNameAndFreshUploads) {
  SeedRecords();
  // Three different contents give three files. The first two get rows below, one of them deleted;
  // the third is left without any.
  auto live = AttachmentsStore(store_, "live");
  auto binned = AttachmentsStore(store_, "binned");
  auto orphan = AttachmentsStore(store_, "orphan");
  ASSERT_TRUE(live && binned && orphan);
  auto st = Db().Tx([&](Q& q) -> Status {
    QV_TRY(
        q.Exec("INSERT INTO attachments (entity, record_id, name, hash, size_bytes, deleted_at) VALUES "
               "('contact', 1, 'a', ?1, 4, NULL), ('contact', 1, 'b', ?2, 6, unixepoch())",
               live->Hash, binned->Hash));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
  const fs::path dir(store_);
  const int64_t now = SystemNow();
  // One temporary file is 25 hours old and the other one hour; only the older may go.
  WriteFile(dir / ".incoming-111", "stale");
  SetMtime(dir / ".incoming-111", now - 25 * 3600);
  WriteFile(dir / ".incoming-222", "in progress");
  SetMtime(dir / ".incoming-222", now - 3600);
  WriteFile(dir / "readme.txt", "mine");
  // One character short of the 64 in a hash name, so the purge must leave it alone.
  WriteFile(dir / std::string(63, 'a'), "not a hash name");
  // A hash name that cannot be removed is logged and left; the rest goes on.
  fs::create_directories(dir / std::string(64, 'b') / "inside");

  auto n = ReadV(Db(), [&](Q& q) { return AttachmentsPurgeFiles(q, store_); });
  ASSERT_TRUE(n) << n.error().Text();
  // The two are the orphan and the old temporary file. The orphan was written moments ago and
  // still goes, so being recent does not keep a hash-named file that no row names.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Names(dir), (std::set<std::string>{live->Hash, binned->Hash, ".incoming-222", "readme.txt",
                                               std::string(63, 'a'), std::string(64, 'b')}));

  // A store folder that was never created counts as nothing to purge, not as a failure.
  auto none = ReadV(Db(), [&](Q& q) { return AttachmentsPurgeFiles(q, (dir_ / "no-such-folder").string()); });
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
}

// The not-found noun is the word the caller passed, also for a word the table will refuse: an
// unknown word is checked against contacts, and a missing id there names the word itself.
TEST_F(AttachmentsTest, InsertNamesTheGivenWordWhenTheRecordIsMissing) {
  SeedRecords();
  auto r = Tx([](Q& q) { return AttachmentsInsert(q, "lead", 99, "a.txt", kHelloSha, 5); });
  // Here contact 99 is missing, so the record check fails first and the table never sees the word.
  // With an existing contact id the same word ends in a database error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(apperr::HasCode(r.error(), apperr::code::kNotFound));
  EXPECT_EQ(apperr::From(r.error())->Message, "lead not found");
}

}  // namespace
}  // namespace qv::db
