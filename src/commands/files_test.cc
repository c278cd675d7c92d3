/*
 * Checks the base64 decoder on its own, then runs the attachment commands through their JSON
 * arguments against real files under dir_. The fixture seeds a live contact 1 and a deleted
 * contact 2, writes source files into "in" and looks for stored ones in "attachments". Its helpers
 * build the arguments and unpack the answers, so a test can add a file, take its id or hash, and
 * compare that with rows, file names and modes. Tests of named copies set XDG_RUNTIME_DIR before
 * asking for a path, since that variable decides where the copies go.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/base64.h"
#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

class FilesCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Contact 2 has a row but carries a deleted_at, so adding to it must fail just as for a
    // contact that does not exist.
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'); INSERT INTO contacts (id, name, deleted_at) VALUES (2, "
        "'Binned', 1)");
    fs::create_directories(dir_ / "in");
  }
  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / "in" / name;
    // The stream is a temporary: it closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  json::Value AddFiles(const std::vector<fs::path>& paths, std::string_view entity = "contact", int64_t id = 1) {
    return OkV("attachment_add_files", FilesArgs(paths, entity, id));
  }
  // Kept apart from AddFiles so that calls expected to fail, which go through Fails or
  // FailsUnchanged, can build the same arguments.
  static std::string FilesArgs(const std::vector<fs::path>& paths, std::string_view entity = "contact",
                               int64_t id = 1) {
    json::Writer w;
    w.BeginObject().Member("entity", entity).Member("recordId", id).Key("paths").BeginArray();
    for (const auto& p : paths) w.String(p.string());
    w.EndArray().EndObject();
    return w.Take();
  }
  // Returns the new attachment's id, or 0 if the answer holds none. A second call with the same
  // name overwrites the source file in "in".
  int64_t AddText(const std::string& name, const std::string& bytes) {
    return AddFiles({Write(name, bytes)}).Get("added").Items()[0].Get("id").Int64().value_or(0);
  }
  // The word goes into the JSON without quotes, so pass "true", "false" or "null".
  std::string PathOf(int64_t id, std::string_view named) {
    return OkV("attachment_path", "{\"id\":" + std::to_string(id) + ",\"named\":" + std::string(named) + "}")
        .AsString();
  }
  // The store's file names.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    // Iterating a folder that does not exist would throw, and a test may ask before anything was
    // stored. The order of entries is unspecified, so compare the whole list only when one file is
    // expected.
    if (!fs::exists(dir_ / "attachments")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "attachments")) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators take every byte, whitespace included; the empty braces make the end
  // iterator.
  return {std::istreambuf_iterator<char>(in), {}};
}

// lstat reports a symbolic link itself, not its target. The mask keeps the set-id and sticky bits
// too, so a comparison with 0700 also demands that those are clear.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// "SA==" shows the arithmetic: S is 18 and A is 0, so the first byte is 18 * 4 = 72, which is "H".
// Line breaks inside the data are skipped, but a space is an error, and so is "-" from the URL
// alphabet.
TEST(Base64, Decode) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;  // nullopt: the error below
    std::string_view err = "";
  } cases[] = {
      {"", ""},
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8h",
       "Hell"
       "o!"},
      {"SGk=", "Hi"},
      {"SA==", "H"},
      {"+/+/", "\xfb\xff\xbf"},
      {"SGV*bG8=", std::nullopt, "illegal base64 data at input byte 3"},
      {"SGVsbG8", std::nullopt, "illegal base64 data at input byte 4"},
      {"S===", std::nullopt, "illegal base64 data at input byte 1"},
      {"SA=", std::nullopt, "illegal base64 data at input byte 2"},
      {"SA==SA==", std::nullopt, "illegal base64 data at input byte 4"},
      {"SGVsbG8-", std::nullopt, "illegal base64 data at input byte 7"},
      {"SGVs bG8=", std::nullopt, "illegal base64 data at input byte 4"},
  };
  // Error positions count from zero in the raw input. "SGVsbG8" ends in an incomplete group and
  // reports 4, where that group begins; "SGV*bG8=" reports 3, the bad character itself.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.out) {
      // ASSERT stops here on a mismatch, because the next line reads the decoded value, which a
      // failed result does not have.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

TEST_F(FilesCmdTest, AddFilesRecordsEachFileInItsOwnWrite) {
  // With no paths the command still succeeds: both lists are empty arrays, not null, and no write
  // takes place.
  auto none = AddFiles({});
  EXPECT_EQ(json::Encode(none.Get("added")), "[]");
  EXPECT_EQ(json::Encode(none.Get("large")), "[]");
  EXPECT_TRUE(none.Get("ms").Int64().has_value());
  EXPECT_EQ(writes_, 0);

  fs::path a = Write("notes.txt", "hello");
  // The same path twice gives two rows but one stored file, as the store names files by the hash
  // of their contents.
  auto added = AddFiles({a, a});
  ASSERT_EQ(added.Get("added").Items().size(), 2u);
  const auto& first = added.Get("added").Items()[0];
  EXPECT_EQ(first.Get("name").AsString(), "notes.txt");
  EXPECT_EQ(first.Get("mime").AsString(), "text/plain");
  EXPECT_EQ(first.Get("sizeBytes").Int64(), 5);
  EXPECT_EQ(first.Get("hash").AsString(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(added.Get("added").Items()[1].Get("hash").AsString(), first.Get("hash").AsString());
  EXPECT_EQ(Stored(), std::vector<std::string>{first.Get("hash").AsString()});
  EXPECT_EQ(writes_, 2);

  // A later failure keeps what earlier paths added.
  fs::path b = Write("b.csv", "x,y");
  // The first path is stored and recorded before stat fails on the second.
  auto e = Fails("attachment_add_files", FilesArgs({b, dir_ / "in" / "missing.pdf"}));
  EXPECT_EQ(e.Code, "io");
  EXPECT_TRUE(e.Message.starts_with("file error: ")) << e.Message;
  EXPECT_NE(e.Message.find("No such file or directory"), std::string::npos) << e.Message;
  EXPECT_EQ(Int("SELECT count(*) FROM attachments WHERE name = 'b.csv'"), 1);
  // Two writes for the repeated notes.txt and one for b.csv. The missing file failed before
  // reaching its own write.
  EXPECT_EQ(writes_, 3);

  e = FailsUnchanged("attachment_add_files", FilesArgs({dir_ / "in"}));
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, (dir_ / "in").string() + " is a folder; attach files one by one");

  // Contact 2 is deleted and deal 7 was never created. Both are refused by the insert, in the
  // write that follows the copy into the store.
  EXPECT_EQ(FailsUnchanged("attachment_add_files", FilesArgs({a}, "contact", 2)).Message, "contact not found");
  EXPECT_EQ(FailsUnchanged("attachment_add_files", FilesArgs({a}, "deal", 7)).Message, "deal not found");
  // This one fails earlier than the two above, while the arguments are decoded.
  e = FailsUnchanged("attachment_add_files", FilesArgs({a}, "invoice"));
  EXPECT_EQ(e.Code, "validation");
  EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  // Two rows for notes.txt and one for b.csv; the refused calls added none.
  EXPECT_EQ(Int("SELECT count(*) FROM attachments"), 3);
}

TEST_F(FilesCmdTest, LargeFilesAreNamedAndStored) {
  // Repeats the number because the command's own constant is local to its source file. The two
  // must be changed together.
  constexpr uintmax_t kLimit = 104857600;
  fs::path at = Write("at-limit.bin", ""), over = Write("over.bin", "");
  // Resizing sets the length without writing 100 MiB from the test; the added part reads as zeros.
  fs::resize_file(at, kLimit);
  fs::resize_file(over, kLimit + 1);
  auto added = AddFiles({at, over});
  EXPECT_EQ(json::Encode(added.Get("large")), R"(["over.bin"])");
  EXPECT_EQ(added.Get("added").Items()[0].Get("sizeBytes").Int64(), int64_t(kLimit));
  EXPECT_EQ(added.Get("added").Items()[1].Get("sizeBytes").Int64(), int64_t(kLimit + 1));
  // Both files hold only zeros, but their lengths differ by one byte, so they hash differently and
  // are stored separately.
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(FilesCmdTest, AddBytes) {
  auto plain = OkV("attachment_add_bytes", R"({"entity":"contact","recordId":1,"name":"a.png","base64":"SGVsbG8="})");
  // The same payload behind a data URL prefix. Everything up to the comma is dropped, so the hash
  // must equal the plain one.
  auto url = OkV("attachment_add_bytes",
                 R"({"entity":"contact","recordId":1,"name":"b.png","base64":"data:image/png;base64,SGVsbG8="})");
  EXPECT_EQ(plain.Get("hash").AsString(), "185f8db32271fe25f561a6fc938b2e264306ec304eda518007d1764826381969");
  EXPECT_EQ(url.Get("hash").AsString(), plain.Get("hash").AsString());
  EXPECT_EQ(url.Get("sizeBytes").Int64(), 5);
  // The insert receives the name, hash and size, not the prefix, so this type cannot have come
  // from the URL.
  EXPECT_EQ(url.Get("mime").AsString(), "image/png");

  auto e =
      FailsUnchanged("attachment_add_bytes", R"({"entity":"contact","recordId":1,"name":"c","base64":"SGV*bG8="})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "illegal base64 data at input byte 3");
  // The payload is decoded before the contact is looked up, so this error shows that decoding
  // succeeded.
  EXPECT_EQ(
      FailsUnchanged("attachment_add_bytes", R"({"entity":"contact","recordId":2,"name":"c","base64":""})").Message,
      "contact not found");
}

TEST_F(FilesCmdTest, DeleteRestoreRename) {
  int64_t older = AddText("old.txt", "1");
  // Moves the first row back in time, so that newest-first order does not depend on the two adds
  // falling at different clock readings.
  Sql("UPDATE attachments SET added_at = added_at - 10");
  int64_t id = AddText("new.txt", "2");
  auto ids = [&] {
    std::vector<int64_t> out;
    // Held in a variable so that the answer lives as long as the loop over its items.
    json::Value list = OkV("attachment_list", R"({"entity":"contact","recordId":1})");
    for (const auto& a : list.Items()) {
      out.push_back(a.Get("id").Int64().value_or(0));
    }
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int64_t>{id, older}));
  std::string hash = OkV("attachment_delete", "{\"id\":" + std::to_string(id) + "}").Get("hash").AsString();
  EXPECT_EQ(ids(), std::vector<int64_t>{older});
  // Deleting only marks the row. The bytes have to stay, or the restore below would bring back an
  // attachment without a file.
  EXPECT_TRUE(fs::exists(dir_ / "attachments" / hash));
  auto back = OkV("attachment_restore", "{\"id\":" + std::to_string(id) + "}");
  EXPECT_TRUE(back.Get("deletedAt").IsNull());
  EXPECT_EQ(back.Get("hash").AsString(), hash);
  EXPECT_EQ(ids(), (std::vector<int64_t>{id, older}));

  std::string args = "{\"id\":" + std::to_string(id) + ",\"name\":";
  // A name of blanks alone is refused, while blanks around a real name are trimmed.
  EXPECT_EQ(FailsUnchanged("attachment_rename", args + "\"   \"}").Message, "A file needs a name");
  EXPECT_EQ(OkV("attachment_rename", args + "\" Renamed.txt \"}").Get("name").AsString(), "Renamed.txt");

  // One set of arguments serves all four commands: rename needs the name, and the others still get
  // as far as looking up id 99.
  for (const char* cmd : {"attachment_delete", "attachment_restore", "attachment_rename", "attachment_path"}) {
    auto e = FailsUnchanged(cmd, R"({"id":99,"name":"x"})");
    EXPECT_EQ(e.Code, "not_found") << cmd;
    EXPECT_EQ(e.Message, "attachment not found") << cmd;
  }
}

TEST_F(FilesCmdTest, NamedCopiesArePrivate) {
  // TMPDIR points to a folder of its own, so the test can show that nothing is written there while
  // a runtime folder is available.
  fs::path runtime = dir_ / "run", tmp = dir_ / "tmpdir";
  fs::create_directories(runtime);
  fs::create_directories(tmp);
  // create_directories leaves the mode to the umask, so the private mode is set explicitly.
  fs::permissions(runtime, fs::perms::owner_all);
  EnvVar r("XDG_RUNTIME_DIR", runtime.string());
  EnvVar t("TMPDIR", tmp.string());

  // The colon is there on purpose: the copy's name must have a "-" in its place, while the spaces
  // stay.
  int64_t id = AddText("Q3 report: final.pdf", "quarterly");
  std::string stored = OkV("attachment_path", "{\"id\":" + std::to_string(id) + "}").AsString();
  std::string hash = fs::path(stored).filename().string();
  EXPECT_EQ(stored, (dir_ / "attachments" / hash).string());
  EXPECT_EQ(PathOf(id, "false"), stored);
  EXPECT_EQ(PathOf(id, "null"), stored);

  std::string copy = PathOf(id, "true");
  // The folder is named after the first 12 characters of the hash, so a rename keeps it and
  // changes only the file name inside.
  fs::path folder = runtime / "app.quorvane.desktop" / "Quorvane Files" / hash.substr(0, 12);
  EXPECT_EQ(copy, (folder / "Q3 report- final.pdf").string());
  EXPECT_EQ(Slurp(copy), "quarterly");
  // Walks up from the copy's folder and stops before the runtime folder, so each of the three
  // levels in between must be 0700.
  for (fs::path p = folder; p != runtime; p = p.parent_path()) EXPECT_EQ(Mode(p), 0700u) << p;
  EXPECT_EQ(Mode(copy) & 077, 0u);
  // A default-constructed iterator marks the end, so equality means the folder is empty.
  EXPECT_EQ(fs::directory_iterator(tmp), fs::directory_iterator());
  // Exactly one entry: making the copy must leave no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Found again, not copied again.
  struct stat before {
  }, after{};
  // Replacing the file would normally change its inode, and rewriting it in place would change its
  // modification time. Together they show that the second call left the copy alone.
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  EXPECT_EQ(PathOf(id, "true"), copy);
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  std::string rename = "{\"id\":" + std::to_string(id) + ",\"name\":";
  // "." and ".." would name a folder instead of a file, so both become "file". In "a/b:c.txt" the
  // slash and the colon each turn into "-", giving "a-b-c.txt".
  for (auto [name, want] : {std::pair{"..", "file"}, {".", "file"}, {"a/b:c.txt", "a-b-c.txt"}}) {
    Ok("attachment_rename", rename + "\"" + name + "\"}");
    EXPECT_EQ(PathOf(id, "true"), (folder / want).string()) << name;
    EXPECT_EQ(Slurp(folder / want), "quarterly") << name;
  }
}

TEST_F(FilesCmdTest, NamedCopiesWithoutRuntimeFolder) {
  EnvVar r("XDG_RUNTIME_DIR", "");
  int64_t id = AddText("a.txt", "a");
  // With no runtime folder to use, the copy goes under "tmp" in the data folder, which must be
  // just as private.
  std::string copy = PathOf(id, "true");
  EXPECT_TRUE(copy.starts_with((dir_ / "tmp" / "Quorvane Files").string() + "/")) << copy;
  EXPECT_EQ(Mode(dir_ / "tmp"), 0700u);
  EXPECT_EQ(Slurp(copy), "a");
}

TEST_F(FilesCmdTest, NamedCopiesRefuseFoldersOthersControl) {
  EnvVar r("XDG_RUNTIME_DIR", (dir_ / "run").string());
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "elsewhere");
  int64_t id = AddText("a.txt", "a");

  // A link now stands where the first private folder belongs. The command must refuse it, not
  // follow it, so "elsewhere" has to stay empty.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "run" / "app.quorvane.desktop");
  auto e = Fails("attachment_path", "{\"id\":" + std::to_string(id) + ",\"named\":true}");
  EXPECT_EQ(e.Code, "io");
  EXPECT_TRUE(e.Message.starts_with("file error: ")) << e.Message;
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

  // Removes the link itself, not the folder it points to, to make room for a real folder of that
  // name.
  fs::remove(dir_ / "run" / "app.quorvane.desktop");
  fs::create_directories(dir_ / "run" / "app.quorvane.desktop" / "Quorvane Files");
  // The outer folder gets the right mode, so that the refusal below can only be about the inner
  // one, whose mode becomes 0707.
  fs::permissions(dir_ / "run" / "app.quorvane.desktop", fs::perms::owner_all);
  fs::permissions(dir_ / "run" / "app.quorvane.desktop" / "Quorvane Files",
                  fs::perms::owner_all | fs::perms::others_all);
  e = Fails("attachment_path", "{\"id\":" + std::to_string(id) + ",\"named\":true}");
  EXPECT_EQ(e.Code, "io");
  EXPECT_NE(e.Message.find("not private"), std::string::npos) << e.Message;
}

TEST_F(FilesCmdTest, MissingStoredFile) {
  EnvVar r("XDG_RUNTIME_DIR", (dir_ / "run").string());
  fs::create_directories(dir_ / "run");
  int64_t id = AddText("a.txt", "a");
  // Removes the stored bytes but keeps the row, so the message is "file not found" and not
  // "attachment not found". Asking for a named copy fails in the same way, because the stored path
  // is looked up before any copy is considered.
  fs::remove(PathOf(id, "false"));
  for (const char* named : {"false", "true"}) {
    auto e = Fails("attachment_path", "{\"id\":" + std::to_string(id) + ",\"named\":" + named + "}");
    EXPECT_EQ(e.Code, "not_found") << named;
    EXPECT_EQ(e.Message, "file not found") << named;
  }
}

}  // namespace
}  // namespace qv::commands
