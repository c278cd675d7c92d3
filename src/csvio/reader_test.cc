#include "csvio/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "apperr/error.h"
#include "db/testing.h"

namespace qv::csvio {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class ReaderTest : public db::testing::TempDirTest {
 protected:
  std::string Write(std::string_view name, std::string_view content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Every record the CSV reader gives, untrimmed.
  Rows Records(std::string_view content) {
    auto in = FileReader::Open(Write("r.csv", content));
    EXPECT_TRUE(in);
    CsvReader r(**in);
    Rows out;
    std::vector<std::string> rec;
    for (;;) {
      auto more = r.Next(rec);
      EXPECT_TRUE(more) << more.error().Text();
      if (!more || !*more) break;
      out.push_back(rec);
    }
    return out;
  }
  Table Read(std::string_view name, std::string_view content) {
    auto t = ReadTable(Write(name, content));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : Table{};
  }
};

TEST_F(ReaderTest, Rfc4180) {
  struct Case {
    std::string in;
    Rows want;
  };
  const Case cases[] = {
      {"a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},  // no final line end
      {"\"a,b\",c\n", {{"a,b", "c"}}},
      {"\"x\"\"y\"\n", {{"x\"y"}}},
      {"\"line\nbreak\",2\n", {{"line\nbreak", "2"}}},
      {"\"line\r\nbreak\"\r\n", {{"line\nbreak"}}},  // CR LF inside quotes reads as LF
      // Older spreadsheet exports end lines with a lone CR; inside quotes it stays in the value.
      {"a,b\r1,2\r\r3\r", {{"a", "b"}, {"1", "2"}, {"3"}}},
      {"\"x\ry\",z\r\"q\"\rn", {{"x\ry", "z"}, {"q"}, {"n"}}},
      {"a\r\nb\rc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},  // mixed line ends
      {"\"\",\"\"\n", {{"", ""}}},
      {",z,\n", {{"", "z", ""}}},
      {"a,\n", {{"a", ""}}},
      {"a,", {{"a", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Records(c.in), c.want) << c.in;
}

TEST_F(ReaderTest, RelaxedQuoting) {
  struct Case {
    std::string in;
    Rows want;
  };
  const Case cases[] = {
      {"a\"b,c\n", {{"a\"b", "c"}}},                                         // quote inside an unquoted field
      {"\"say \"hi\" now\",x\n", {{"say \"hi\" now", "x"}}},                 // stray quotes stay, field closes at ",
      {"\"open to the end\nstill,open", {{"open to the end\nstill,open"}}},  // open quote ends at EOF
      {"\"ab\"cd,e\n", {{"ab\"cd,e\n"}}},                                    // runs on to the end: no closing quote
      {"\"q\"\r\nn\n", {{"q"}, {"n"}}},                                      // closing quote before CR LF
      {"\"q\"\rx\"\n", {{"q"}, {"x\""}}},                                    // closing quote before a lone CR
      {" \"a\",b\n", {{" \"a\"", "b"}}},       // quoted only when the first byte is a quote
      {"\n\r\n\na\n\n\nb\n", {{"a"}, {"b"}}},  // empty lines are no records
      {"a,b,c\n1\n1,2,3,4\n", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Records(c.in), c.want) << c.in;
}

TEST_F(ReaderTest, TableTrimsDropsEmptyRowsAndByteOrderMarks) {
  Table t = Read("t.csv", "\xEF\xBB\xBFName, Email \n  ann , a@x \n,,\n \t, \n,z,\n\"  \",\"\"\nbob\n");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Name", "Email"}));
  EXPECT_EQ(t.rows, (Rows{{"ann", "a@x"}, {"", "z", ""}, {"bob"}}));

  // U+FEFF behind leading blanks of a header cell; a lone EF byte is no mark.
  EXPECT_EQ(Read("f.csv", "  \xEF\xBB\xBF\xEF\xBB\xBFName,x\n").headers, (std::vector<std::string>{"Name", "x"}));
  EXPECT_EQ(Read("g.csv", "\xEFx\n").headers, (std::vector<std::string>{"\xEFx"}));

  Table empty = Read("e.csv", "");
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(Read("b.csv", "\n\n\nName\n").headers, std::vector<std::string>{"Name"});
}

TEST_F(ReaderTest, LongFieldsCrossTheReadBuffer) {
  std::string big(FileReader::kReadBuffer * 2 + 17, 'x');
  std::string content = "h\n\"" + big + "\"\"\r\n" + big + "\"\r\nnext\r\n" + big + "\r\n" + big + "\ry,x\n";
  Table t = Read("big.csv", content);
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_EQ(t.rows[0][0], big + "\"\n" + big);
  EXPECT_EQ(t.rows[1][0], "next");
  // Unquoted runs across the buffer: CR LF ends the record, and so does a lone CR.
  EXPECT_EQ(t.rows[2][0], big);
  EXPECT_EQ(t.rows[3][0], big);
  EXPECT_EQ(t.rows[4], (std::vector<std::string>{"y", "x"}));
}

TEST_F(ReaderTest, Failures) {
  const std::string missing = (dir_ / "missing.csv").string();
  auto t = ReadTable(missing);
  ASSERT_FALSE(t);
  auto e = apperr::From(t.error());
  EXPECT_EQ(e->Code, "io");
  EXPECT_EQ(e->Message, "file error: open " + missing + ": No such file or directory");

  // A folder opens but cannot be read.
  auto d = ReadTable(dir_.string());
  ASSERT_FALSE(d);
  EXPECT_EQ(apperr::From(d.error())->Code, "io");
  EXPECT_EQ(apperr::From(d.error())->Message, "file error: read " + dir_.string() + ": Is a directory");
}

TEST_F(ReaderTest, RewindReadsTheFileAsOpened) {
  std::string p = Write("r.csv", "h\n1\n2\n3\n");
  auto t = TableReader::Open(p);
  ASSERT_TRUE(t);
  // The file is replaced on disk: the open reader still has the old one.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  Write("r.csv", "h\n9\n");
  auto n = (*t)->Count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  std::vector<std::string> row;
  ASSERT_TRUE(*(*t)->Next(row));
  EXPECT_EQ(row, std::vector<std::string>{"1"});
}

TEST(VCardTest, Cards) {
  const std::string text =
      "BEGIN:VCARD\r\n"
      "N:Family;Given;;;\r\n"
      "item1.EMAIL;type=INTERNET:given@x.io\r\n"
      "EMAIL:second@x.io\r\n"
      "NOTE:first line\\, still \r\n"
      " going\\nnext\r\n"
      "ORG:Old Co;Dept\r\n"
      "ORG: New Co ;Sales\r\n"
      "CATEGORIES:a,b\r\n"
      "TEL;TYPE=cell:+1 555\r\n"
      "TITLE:Boss\r\n"
      "X-UNKNOWN:ignored\r\n"
      "no colon here\r\n"
      "END:VCARD\r\n"
      "begin:vcard\n"
      "FN:Full Name\n"
      "N:Other;Name\n"
      "END:vcard\n"
      "BEGIN:VCARD\n"
      "TEL:1\n"
      "END:VCARD\n"
      "BEGIN:VCARD\n"
      "N:Never;Closed\n"
      "BEGIN:VCARD\n"
      "EMAIL:only@x.io\n"
      "END:VCARD\n"
      "BEGIN:VCARD\n"
      "FN:Open at the end\n";
  Table t = ParseVCards(text);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Name", "Email", "Phone", "Company", "Title", "Notes", "Tags"}));
  EXPECT_EQ(t.rows,
            (Rows{
                {"Given Family", "given@x.io", "+1 555", "New Co", "Boss", "first line, still going\nnext", "a,b"},
                {"Full Name", "", "", "", "", "", ""},
                {"", "only@x.io", "", "", "", "", ""},
            }));
}

// vCard 2.1 exports: quoted-printable values with soft line breaks, in the named character set.
TEST(VCardTest, QuotedPrintableAndCharsets) {
  const std::string text =
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen\r\n"
      "EMAIL;INTERNET;ENCODING=QUOTED-PRINTABLE:j=2Em@x.io\r\n"
      "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Gr=FC=DFe aus =\r\n"
      "K=F6ln =3D =\r\n"
      "=DCberall\r\n"
      "ORG;CHARSET=Windows-1252;QUOTED-PRINTABLE:Caf=E9 =80 Co=zz\r\n"
      "TITLE;CHARSET=ISO-8859-1:Gesch\xE4"
      "ftsf\xFChrer\r\n"
      "TEL;CHARSET=NO-SUCH-SET:+49 1=\r\n"
      "CATEGORIES:a\r\n"
      "END:VCARD\r\n";
  Table t = ParseVCards(text);
  EXPECT_EQ(t.rows, (Rows{{"J\xC3\xBCrgen M\xC3\xBCller", "j.m@x.io", "+49 1=", "Caf\xC3\xA9 \xE2\x82\xAC Co=zz",
                           "Gesch\xC3\xA4"
                           "ftsf\xC3\xBChrer",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e aus K\xC3\xB6ln = \xC3\x9C"
                           "berall",
                           "a"}}));
}

// NUL bytes never reach a cell, from CSV or vCard, plain or quoted-printable.
TEST_F(ReaderTest, NulCharactersAreDropped) {
  using namespace std::string_literals;
  Table c = Read("n.csv", "Na\0me,Email\n\0A\0nn , a@x\0.io\n\0,\0\n"s);
  EXPECT_EQ(c.headers, (std::vector<std::string>{"Name", "Email"}));
  EXPECT_EQ(c.rows, (Rows{{"Ann", "a@x.io"}}));
  Table v = Read("n.vcf", "BEGIN:VCARD\nFN:A\0nn\nNOTE;QUOTED-PRINTABLE:x=00y\nEND:VCARD\n"s);
  EXPECT_EQ(v.rows, (Rows{{"Ann", "", "", "", "", "xy", ""}}));
}

TEST_F(ReaderTest, VCardFilesByExtension) {
  const std::string card = "BEGIN:VCARD\nFN:Ann\nEND:VCARD\n";
  Table v = Read("people.VCF", card);
  EXPECT_EQ(v.headers.size(), 7u);
  EXPECT_EQ(v.rows, (Rows{{"Ann", "", "", "", "", "", ""}}));
  Table c = Read("people.vcf.csv", card);
  EXPECT_EQ(c.headers, std::vector<std::string>{"BEGIN:VCARD"});
  EXPECT_TRUE(IsVCard("/a.b/card.vcf"));
  EXPECT_FALSE(IsVCard("/a.vcf/card"));
  EXPECT_FALSE(IsVCard("vcf"));
}

TEST(NormTest, Keys) {
  EXPECT_EQ(Norm("  Full   Name "), "full name");
  EXPECT_EQ(Norm("full name"), "full name");
  EXPECT_EQ(Norm("\xEF\xBB\xBF"
                 "E-mail 1 - Value"),
            "e-mail 1 - value");
  EXPECT_EQ(Norm("\xC2\xA0Name\xC2\xA0"), "name");
}

}  // namespace
}  // namespace qv::csvio
