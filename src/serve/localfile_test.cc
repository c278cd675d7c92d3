/*
 * Runs OpenLocalFile against a real folder tree that SetUp builds anew for each test of the
 * fixture, with links leading into and out of the data folder. Two tables list paths with the
 * status, type, body or refusal they must give, one for files that are served and one for those
 * that are not. The last test needs no files and hands names and first bytes straight to
 * LocalFileType.
 */
#include "serve/localfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::serve {
namespace {

namespace fs = std::filesystem;

const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-image";
const std::string kPDF = "%PDF-1.7\n...";

void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is on file when
  // Write returns.
  std::ofstream(p, std::ios::binary) << data;
}

// Reads through the returned descriptor and up to the reported size, so comparing the body checks
// both.
std::string ReadAll(const LocalFile& f) {
  std::string out(f.size, '\0');
  ssize_t n = ::pread(f.fd.get(), out.data(), out.size(), 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that overlap apart; the removal below clears what an earlier
    // run with the same id may have left.
    root_ = fs::temp_directory_path() / ("qv-localfile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "data";
    Write(data_ / "logo.png", kPNG);
    Write(data_ / "notes.TXT", "hello\n");
    // Sixty-four characters and no extension, so the type of these three has to come from the
    // first bytes.
    Write(data_ / "attachments" / std::string(64, 'a'), kPNG);
    Write(data_ / "attachments" / std::string(64, 'b'), kPDF);
    Write(data_ / "attachments" / std::string(64, 'c'), "<html><script>alert(1)</script></html>");
    Write(data_ / "Quotes" / "Q-1 \xC3\xA9.html", "<html></html>");
    Write(data_ / "empty.txt", "");
    Write(data_ / "crm.db", "SQLite format 3");
    Write(data_ / "crm.db-wal", "wal");
    Write(data_ / "backups" / "crm-20250101-000000.db", "copy");
    // Shares the beginning of its path with the data folder, which catches a prefix check that
    // forgets the slash.
    Write(root_ / "data-old" / "logo.png", kPNG);
    Write(root_ / "secret.txt", "secret");
    fs::create_symlink(root_ / "secret.txt", data_ / "escape.txt");
    fs::create_symlink(data_ / "logo.png", data_ / "alias.png");
    // The name looks like an image but the target is the database, so only a check on the resolved
    // path refuses it.
    fs::create_symlink(data_ / "crm.db", data_ / "db-alias.png");
    fs::create_symlink(data_, root_ / "data-link");
  }
  void TearDown() override { fs::remove_all(root_); }

  LocalFile Open(const fs::path& p) { return OpenLocalFile(data_.string(), p.string()); }

  fs::path root_, data_;
};

TEST_F(LocalFileTest, ServesFilesInsideWithAnInertType) {
  struct Case {
    fs::path path;
    const char* type;
    std::string body;
    bool download;
  } cases[] = {
      {data_ / "logo.png", "image/png", kPNG, false},
      {data_ / "notes.TXT", "text/plain; charset=utf-8", "hello\n", false},
      {data_ / "attachments" / std::string(64, 'a'), "image/png", kPNG, false},
      {data_ / "attachments" / std::string(64, 'b'), "application/pdf", kPDF, false},
      {data_ / "attachments" / std::string(64, 'c'), "application/octet-stream",
       "<html><script>alert(1)</script></html>", true},
      {data_ / "Quotes" / "Q-1 \xC3\xA9.html", "application/octet-stream", "<html></html>", true},
      {data_ / "alias.png", "image/png", kPNG, false},
      {data_ / "Quotes" / ".." / "logo.png", "image/png", kPNG, false},
      {root_ / "data-link" / "logo.png", "image/png", kPNG, false},
  };
  for (const Case& c : cases) {
    LocalFile f = Open(c.path);
    ASSERT_EQ(f.status, 200) << c.path << " " << f.text;
    EXPECT_EQ(f.contentType, c.type) << c.path;
    EXPECT_EQ(ReadAll(f), c.body) << c.path;
    // A download name is expected exactly for the files typed as application/octet-stream.
    EXPECT_EQ(!f.disposition.empty(), c.download) << c.path;
  }
  LocalFile q = Open(data_ / "Quotes" / "Q-1 \xC3\xA9.html");
  // The two bytes of the accented letter become two underscores in the plain name and %C3%A9 in
  // the encoded one; the space stays in the first and turns into %20 in the second.
  EXPECT_EQ(q.disposition, "attachment; filename=\"Q-1 __.html\"; filename*=UTF-8''Q-1%20%C3%A9.html");
  LocalFile e = Open(data_ / "empty.txt");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.size, 0u);

  // The data folder named through a symbolic link still serves its files.
  LocalFile viaLink = OpenLocalFile((root_ / "data-link").string(), (data_ / "logo.png").string());
  EXPECT_EQ(viaLink.status, 200);
}

TEST_F(LocalFileTest, RefusesEverythingElse) {
  struct Case {
    std::string path;
    int status;
    const char* text;
  } cases[] = {
      {(root_ / "secret.txt").string(), 403, "outside the data folder"},
      {(data_ / ".." / "secret.txt").string(), 403, "outside the data folder"},
      {(data_ / "escape.txt").string(), 403, "outside the data folder"},
      {data_.string(), 403, "outside the data folder"},
      {data_.string() + "/", 403, "outside the data folder"},
      {(root_ / "data-old" / "logo.png").string(), 403, "outside the data folder"},
      {"/etc/passwd", 403, "outside the data folder"},
      {"", 403, "outside the data folder"},  // the working folder
      {(data_ / "crm.db").string(), 403, "not served from the data folder"},
      {(data_ / "crm.db-wal").string(), 403, "not served from the data folder"},
      {(data_ / "crm.db-shm").string(), 403, "not served from the data folder"},
      {(data_ / "db-alias.png").string(), 403, "not served from the data folder"},
      {(data_ / "backups" / "crm-20250101-000000.db").string(), 403, "not served from the data folder"},
      {(data_ / "backups").string(), 403, "not served from the data folder"},
      {(data_ / "missing.png").string(), 404, "404 page not found"},
      {(data_ / "attachments").string(), 404, "404 page not found"},
      {(data_ / "logo.png").string() + std::string("\0x", 2), 404, "404 page not found"},
  };
  // Some cases rest on the order of the checks: crm.db-shm is never created and still gives 403,
  // while the attachments folder passes the path checks and gets 404 for not being a regular file.
  for (const Case& c : cases) {
    LocalFile f = OpenLocalFile(data_.string(), c.path);
    EXPECT_EQ(f.status, c.status) << c.path;
    EXPECT_EQ(f.text, c.text) << c.path;
    // A refusal must not carry an open file.
    EXPECT_FALSE(f.fd) << c.path;
  }
}

TEST_F(LocalFileTest, RelativePathsAreTakenFromTheWorkingFolder) {
  std::string cwd = fs::current_path().string();
  fs::path rel = fs::relative(data_ / "logo.png", cwd);
  EXPECT_EQ(OpenLocalFile(data_.string(), rel.string()).status, 200);
  // The bare name is looked up in the working folder, so the logo.png of the data folder is not
  // found by it.
  EXPECT_EQ(OpenLocalFile(data_.string(), "logo.png").status, 403);
}

TEST(LocalFileType, ExtensionFirstThenContents) {
  EXPECT_EQ(LocalFileType("a.JPG", ""), "image/jpeg");
  // A listed extension wins whatever the bytes say.
  EXPECT_EQ(LocalFileType("a.svg", "<html>"), "image/svg+xml");
  // The table has no html, so the bytes decide; in the next case "<svg" is present but does not
  // open the document.
  EXPECT_EQ(LocalFileType("a.html", "<svg xmlns='x'></svg>"), "image/svg+xml");
  EXPECT_EQ(LocalFileType("a.html", "<html><svg></svg></html>"), "application/octet-stream");
  EXPECT_EQ(LocalFileType("f", "\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(LocalFileType("f", "GIF89a...."), "image/gif");
  // The length is given because the RIFF size holds NUL bytes, at which a plain C string would
  // end.
  EXPECT_EQ(LocalFileType("f", std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(LocalFileType(".png", "plain"), "application/octet-stream");  // a hidden file, no extension
  EXPECT_EQ(LocalFileType("f.exe", "MZ"), "application/octet-stream");
}

}  // namespace
}  // namespace qv::serve
