/*
 * Checks the CSV cell writer, the exports of the four entities against a test database, the write
 * failures and the entity names. The cell tests drive the writer alone into a string. The export
 * tests insert rows, run the export inside a read call and compare the whole text, so column
 * order, sorting, dates and quoting are pinned together. Dates depend on the process time zone,
 * which the fixture fixes first and restores last.
 */
#include "csvio/export.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "apperr/error.h"
#include "db/testing.h"

namespace qv::csvio {
namespace {

using db::testing::ExpectAppError;

const std::string kBOM = "\xEF\xBB\xBF";

// The guard comes before quoting: a leading =, +, -, @, tab or CR gets an apostrophe, and the
// result is then quoted if it still needs it.
TEST(CsvWriterTest, QuotingAndGuard) {
  struct Case {
    std::string in;
    std::string text;  // written as a text cell
  };
  // Quotes inside a cell are doubled. A leading space or no-break space forces quoting, a trailing
  // space does not, and backslash-dot is quoted when it is the whole cell but not when more text
  // follows.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1 555 0100", "'+1 555 0100"},
      {"-12.50", "'-12.50"},
      {"@home", "'@home"},
      {"\tnote", "'\tnote"},   // guarded; the tab is no longer first, nothing to quote
      {"\rx", "\"'\rx\""},     // CR is quoted wherever it is
      {" lead", "\" lead\""},  // quoted, not guarded
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x ", "x "},
  };
  for (const auto& c : cases) {
    StringSink s;
    CsvWriter w(s);
    ASSERT_TRUE(w.Text(c.in));
    EXPECT_EQ(s.text, c.text) << c.in;
  }
}

// Int and Real skip the text guard, so -3 and -2.5 stay bare. Real is written without an exponent:
// 1.5e-7 comes out as 0.00000015. Empty still takes a place in the row, hence the comma just
// before the first line break.
TEST(CsvWriterTest, NumbersAreNeverGuarded) {
  StringSink s;
  CsvWriter w(s);
  ASSERT_TRUE(w.Int(-3));
  ASSERT_TRUE(w.Real(0.1));
  ASSERT_TRUE(w.Real(-2.5));
  ASSERT_TRUE(w.Real(1e21));
  ASSERT_TRUE(w.Real(1.5e-7));
  ASSERT_TRUE(w.Empty());
  ASSERT_TRUE(w.EndRow());
  ASSERT_TRUE(w.Row({"a", "b"}));
  EXPECT_EQ(s.text, "-3,0.1,-2.5,1000000000000000000000,0.00000015,\na,b\n");
}

// Writes through a sink that fails once it has taken `limit` bytes.
class FailingSink : public Sink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status Write(std::string_view b) override {
    // A write that would pass the limit is refused whole and not counted, so with limit 0 even a
    // single byte fails.
    if (taken_ + b.size() > limit_) return Fail(Err::Path("write out.csv: No space left on device"));
    taken_ += b.size();
    return {};
  }

 private:
  size_t limit_, taken_ = 0;
};

class ExportTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    // Local dates in a zone five hours behind UTC, without tzdata.
    oldTZ_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
    // A POSIX zone string with no daylight saving part, so the offset is five hours all year. The
    // tzset call after it makes the C library take up the new value, which the localtime modifier
    // in the queries depends on.
    setenv("TZ", "EST5", 1);
    tzset();
    DbTest::SetUp();
  }
  void TearDown() override {
    DbTest::TearDown();
    if (oldTZ_)
      setenv("TZ", oldTZ_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Exports into memory and returns the text without the byte order mark, after checking that it
  // is there. n is set only on success, so a caller that starts it at -1 can tell a failure from
  // zero rows.
  std::string Run(Entity e, const std::optional<std::vector<int64_t>>& ids = std::nullopt, int64_t* n = nullptr) {
    StringSink s;
    auto r = db::ReadV(*db_, [&](db::Q& q) { return Export(q, e, ids, s); });
    EXPECT_TRUE(r) << r.error().Text();
    if (n && r) *n = *r;
    EXPECT_TRUE(s.text.starts_with(kBOM));
    // The min keeps substr in range when a failed export left fewer than 3 bytes.
    return s.text.substr(std::min(s.text.size(), kBOM.size()));
  }

  std::optional<std::string> oldTZ_;
};

constexpr const char* kContactsHeader = "Name,Email,Phone,Title,Company,Tags,Notes,Last contacted,Created\n";

TEST_F(ExportTest, NoContactsWritesTheHeaderOnly) {
  int64_t n = -1;
  EXPECT_EQ(Run(Entity::Contacts, std::nullopt, &n), kContactsHeader);
  EXPECT_EQ(n, 0);
}

TEST_F(ExportTest, Contacts) {
  // 2025-03-05 14:00 UTC is 09:00 in EST5.
  int64_t acme = Insert("INSERT INTO companies (name) VALUES ('Acme, Inc')");
  // Deleted, yet its name must still show for the contact that links to it.
  int64_t gone = Insert("INSERT INTO companies (name, deleted_at) VALUES ('Gone Ltd', 1)");
  int64_t ann = Insert(
      "INSERT INTO contacts (name, email, phone, title, company_id, notes, last_contacted_at, created_at)"
      " VALUES ('ann', 'ann@x.io', '+1 555 0100', 'CEO', ?1, 'two\nlines', 1741183200, 1741183200)",
      acme);
  Insert("INSERT INTO contacts (name, notes, company_id, created_at) VALUES ('=SUM(A1)', '\tindented', ?1, 0)", gone);
  Insert("INSERT INTO contacts (name, created_at) VALUES (' Bob', 0)");
  Insert("INSERT INTO contacts (name, created_at, deleted_at) VALUES ('Binned', 0, 5)");
  int64_t vip = Insert("INSERT INTO tags (name) VALUES ('vip')");
  int64_t hot = Insert("INSERT INTO tags (name) VALUES ('hot')");
  Exec("INSERT INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2), (?1, ?3)", ann, vip, hot);

  int64_t n = 0;
  std::string got = Run(Entity::Contacts, std::nullopt, &n);
  // Byte order: ' ' < '=' < 'a' (NOCASE folds only letters).
  EXPECT_EQ(got, std::string(kContactsHeader) +
                     "\" Bob\",,,,,,,,1969-12-31 19:00\n"
                     "'=SUM(A1),,,,Gone Ltd,,'\tindented,,1969-12-31 19:00\n"
                     "ann,ann@x.io,'+1 555 0100,CEO,\"Acme, Inc\",\"vip, hot\",\"two\nlines\",2025-03-05 09:00,"
                     "2025-03-05 09:00\n");
  EXPECT_EQ(n, 3);
}

TEST_F(ExportTest, IdFilter) {
  int64_t a = Insert("INSERT INTO contacts (name, created_at) VALUES ('A', 0)");
  Insert("INSERT INTO contacts (name, created_at) VALUES ('B', 0)");
  int64_t c = Insert("INSERT INTO contacts (name, created_at) VALUES ('C', 0)");
  struct Case {
    std::optional<std::vector<int64_t>> ids;
    int64_t rows;
  };
  // An empty list and a list of unknown ids keep nothing, an absent list keeps all three. The ids
  // go in as c, a but the rows come out as A, C, since the query sorts by name.
  const Case cases[] = {
      {std::vector<int64_t>{}, 0},
      {std::vector<int64_t>{999, -1}, 0},
      {std::vector<int64_t>{c, a}, 2},
      {std::nullopt, 3},
  };
  for (const auto& k : cases) {
    int64_t n = -1;
    std::string got = Run(Entity::Contacts, k.ids, &n);
    EXPECT_EQ(n, k.rows);
    if (k.rows == 2) {
      EXPECT_EQ(got, std::string(kContactsHeader) + "A,,,,,,,,1969-12-31 19:00\nC,,,,,,,,1969-12-31 19:00\n");
    } else if (k.rows == 0) {
      EXPECT_EQ(got, kContactsHeader);
    }
  }
}

TEST_F(ExportTest, Companies) {
  int64_t b = Insert("INSERT INTO companies (name, website, created_at) VALUES ('beta', 'beta.io', 0)");
  Insert("INSERT INTO companies (name, notes, created_at) VALUES ('Alpha', '-note', 0)");
  Insert("INSERT INTO companies (name, created_at, deleted_at) VALUES ('Old', 0, 1)");
  // x and y count and the deleted z below does not, so beta shows 2.
  Exec("INSERT INTO contacts (name, company_id) VALUES ('x', ?1), ('y', ?1)", b);
  Exec("INSERT INTO contacts (name, company_id, deleted_at) VALUES ('z', ?1, 1)", b);
  EXPECT_EQ(Run(Entity::Companies),
            "Name,Website,Notes,Contacts,Created\n"
            "Alpha,,'-note,0,1969-12-31 19:00\n"
            "beta,beta.io,,2,1969-12-31 19:00\n");
}

TEST_F(ExportTest, Deals) {
  // Won is inserted first but has the higher position, so the Lead deals come first; within Lead,
  // tiny at 1 goes before refund at 2.
  int64_t late = Insert("INSERT INTO stages (name, position) VALUES ('Won', 1002)");
  int64_t early = Insert("INSERT INTO stages (name, position) VALUES ('Lead', 1001)");
  int64_t ann = Insert("INSERT INTO contacts (name, deleted_at) VALUES ('Ann', 9)");
  int64_t co = Insert("INSERT INTO companies (name, deleted_at) VALUES ('Acme', 9)");
  // Amounts are in cents: 123456 gives 1234.56, 5 gives 0.05 and -1250 gives -12.50, whose minus
  // sign draws the guard because the query formats it as text.
  Exec(
      "INSERT INTO deals (title, stage_id, value_cents, position, created_at, contact_id, company_id, closed_at)"
      " VALUES ('big', ?1, 123456, 1, 0, ?3, ?4, 1741183200), ('refund', ?2, -1250, 2, 0, NULL, NULL, NULL),"
      " ('tiny', ?2, 5, 1, 0, NULL, NULL, NULL)",
      late, early, ann, co);
  Exec("INSERT INTO deals (title, stage_id, position, deleted_at) VALUES ('binned', ?1, 0, 1)", early);
  EXPECT_EQ(Run(Entity::Deals),
            "Title,Stage,Value,Currency,Contact,Company,Expected close,Closed,Created\n"
            "tiny,Lead,0.05,USD,,,,,1969-12-31 19:00\n"
            "refund,Lead,'-12.50,USD,,,,,1969-12-31 19:00\n"
            "big,Won,1234.56,USD,Ann,Acme,,2025-03-05 09:00,1969-12-31 19:00\n");
}

TEST_F(ExportTest, Followups) {
  int64_t ann = Insert("INSERT INTO contacts (name) VALUES ('Ann')");
  // 1741100000 is 2025-03-04 14:53 UTC, so 09:53 in EST5. It is the earlier due date and must come
  // first although it is inserted second.
  Exec(
      "INSERT INTO followups (contact_id, due_at, note, done_at) VALUES (?1, 1741183200, 'call', NULL),"
      " (?1, 1741100000, '+ offer', 1741183200)",
      ann);
  Exec("INSERT INTO followups (due_at, note, deleted_at) VALUES (1, 'binned', 1)");
  EXPECT_EQ(Run(Entity::Followups),
            "Note,Due,Done,Contact,Deal\n"
            "'+ offer,2025-03-04 09:53,2025-03-05 09:00,Ann,\n"
            "call,2025-03-05 09:00,,Ann,\n");
}

TEST_F(ExportTest, WriteFailures) {
  Exec("INSERT INTO contacts (name) VALUES ('Ann')");
  // The byte order mark is a file error; a row (the header included) a CSV error.
  auto run = [&](size_t limit) {
    FailingSink s(limit);
    return db::ReadV(*db_, [&](db::Q& q) { return Export(q, Entity::Contacts, std::nullopt, s); });
  };
  auto bom = run(0);
  ASSERT_FALSE(bom);
  ExpectAppError(bom.error(), "io", "file error: write out.csv: No space left on device");
  // The mark takes 3 of the 20 bytes, which leaves 17 for a header row of 65, so the failure falls
  // in the header.
  auto row = run(20);
  ASSERT_FALSE(row);
  ExpectAppError(row.error(), "csv", "CSV error: write out.csv: No space left on device");
}

TEST_F(ExportTest, FileIsWrittenWholeOrRemoved) {
  // At 25 bytes or more a row, the export passes 7,500 bytes, so the 4,096-byte buffer has to be
  // emptied along the way and not just at the end.
  for (int i = 0; i < 300; i++)
    Exec("INSERT INTO contacts (name, notes) VALUES (?1, 'some note text')", "c" + std::to_string(i));
  const std::string path = (dir_ / "out.csv").string();
  std::ofstream(path) << "an earlier, longer file that is replaced ............................................";
  auto n = db::ReadV(*db_, [&](db::Q& q) { return ExportFile(q, Entity::Contacts, std::nullopt, path); });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 300);
  std::string want;
  {
    StringSink s;
    ASSERT_TRUE(db::ReadV(*db_, [&](db::Q& q) { return Export(q, Entity::Contacts, std::nullopt, s); }));
    want = s.text;
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is cleared and put back at once. With a mask of
  // 022 the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The folder does not exist, so creating the file fails before the export starts.
  const std::string missing = (dir_ / "no-such-folder" / "out.csv").string();
  auto bad = db::ReadV(*db_, [&](db::Q& q) { return ExportFile(q, Entity::Contacts, std::nullopt, missing); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(apperr::From(bad.error())->Code, "io");
  EXPECT_EQ(apperr::From(bad.error())->Message, "file error: open " + missing + ": No such file or directory");
}

// The four names must survive the trip through EntityParse and AsStr unchanged.
TEST(EntityTest, Parse) {
  for (std::string_view s : {"contacts", "companies", "deals", "followups"}) {
    auto e = EntityParse(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(AsStr(*e), s);
  }
  auto bad = EntityParse("people");
  ASSERT_FALSE(bad);
  ExpectAppError(bad.error(), "validation",
                 "unknown variant `people`, expected one of `contacts`, `companies`, `deals`, `followups`");
}

}  // namespace
}  // namespace qv::csvio
