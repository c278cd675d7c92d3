/*
 * Checks contact import, duplicate counting and file preview against a test database and temporary
 * files. Import cases go through Run, which feeds in-memory rows to Import inside a write
 * transaction; the outcome is then read back with SQL or as the text that Contacts builds.
 * Duplicate cases read the same kind of database, while preview cases write a file first and use
 * no database. Steps within one test build on the rows that earlier steps left behind.
 */
#include "csvio/import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apperr/error.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::csvio {
namespace {

using db::testing::ExpectAppError;
using Rows = std::vector<std::vector<std::string>>;

class ImportTest : public db::testing::DbTest {
 protected:
  // Each call gets a transaction of its own, because Import expects to run inside the caller's.
  // When Import returns an error, the transaction takes back what the run had written.
  Result<ImportResult> Run(const Rows& rows, const Mapping& m, DuplicatePolicy p = DuplicatePolicy::Unset,
                           std::vector<std::pair<int64_t, int64_t>>* progress = nullptr) {
    return db::TxV(*db_, [&](db::Q& q) {
      return Import(
          q, RowsOf(rows), int64_t(rows.size()), p,
          [&](int64_t d, int64_t t) {
            // Calls are appended, so a caller that reuses one vector for two runs has to clear it
            // in between.
            if (progress) progress->emplace_back(d, t);
          },
          m);
    });
  }
  // For runs that must succeed. The error text is evaluated only when the check fails; the test
  // then goes on with an all-zero result, so comparisons after it may fail as well.
  ImportResult Ok(const Rows& rows, const Mapping& m, DuplicatePolicy p = DuplicatePolicy::Unset) {
    auto r = Run(rows, m, p);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ImportResult{};
  }
  // One line per contact in id order: name|email|phone|company|custom|tags, with "-" for a NULL or
  // for no tags. Binned contacts are printed too, since the query does not filter them.
  std::string Contacts() {
    std::string out;
    Status st = db_->Read([&](db::Q& q) -> Status {
      auto rows = QV_TRY(
          q.Query("SELECT c.name, coalesce(c.email, '-'), coalesce(c.phone, '-'), coalesce(co.name, '-'), c.custom,"
                  " coalesce((SELECT group_concat(t.name, ',') FROM contact_tags ct JOIN tags t ON t.id = ct.tag_id"
                  "  WHERE ct.contact_id = c.id), '-')"
                  " FROM contacts c LEFT JOIN companies co ON co.id = c.company_id ORDER BY c.id"));
      while (rows.Next()) {
        for (int i = 0; i < 6; i++) out += (i ? "|" : "") + rows.row().Text(i);
        out += "\n";
      }
      // The loop ends on a false Next, so the status is taken from the rows afterwards to tell a
      // failed read from the last row.
      return rows.Error();
    });
    EXPECT_TRUE(st);
    return out;
  }
};

TEST_F(ImportTest, NeedsANameOrEmailColumn) {
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = Run({{"555", "Acme"}}, {.Phone = 0, .Company = 1}, DuplicatePolicy::Unset, &progress);
  ASSERT_FALSE(r);
  ExpectAppError(r.error(), "validation", "Map a name or email column first");
  // Progress is called before row 0, so an empty list shows that the mapping was refused before
  // the run began.
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 0);
}

TEST_F(ImportTest, RowsBecomeContacts) {
  // A tag that exists in lower case: "VIP" in the file must link to it and keep the stored
  // spelling.
  Exec("INSERT INTO tags (name) VALUES ('vip')");
  Mapping m{.Name = 0, .FirstName = 1, .LastName = 2, .Email = 3, .Phone = 4, .Company = 5, .Tags = 6};
  ImportResult r = Ok(
      {
          {"", "", "", "Info.Desk@Example.com"},
          {"", "Ann", "Lee", "", "+1 (555) 010-0100", "Acme", "VIP; partner,#lead"},
          {"", "", "Solo", "", "", "acme", "x ::: * starred"},
          {"  ", "", "", ""},  // no name, no e-mail
          {"Short"},           // cells beyond the row are absent
      },
      m);
  // Only the blank row is skipped. The first row has no name cell and takes the part of its
  // address before the "@"; the third has just a last name, and its "acme" finds the "Acme" that
  // the second row created.
  EXPECT_EQ(r, (ImportResult{.Created = 4, .Skipped = 1}));
  EXPECT_EQ(Contacts(),
            "info.desk|info.desk@example.com|-|-|{}|-\n"
            "Ann Lee|-|+1 (555) 010-0100|Acme|{}|vip,partner,lead\n"
            "Solo|-|-|Acme|{}|x\n"
            "Short|-|-|-|{}|-\n");
  // The existing vip plus partner, lead and x. The "#" before lead is dropped, and ":::" and "*
  // starred" leave no tag of their own.
  EXPECT_EQ(Count("SELECT count(*) FROM tags"), 4);
  EXPECT_EQ(One<std::string>("SELECT email_norm || ' ' || source FROM contacts WHERE id = 1"),
            "info.desk@example.com import");
  // "+1 (555) 010-0100" holds eleven digits; the key is the last ten, without the country code.
  EXPECT_EQ(One<std::string>("SELECT phone_norm FROM contacts WHERE name = 'Ann Lee'"), "5550100100");
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE uid IS NULL"), 0);
}

TEST_F(ImportTest, DuplicatePolicies) {
  // The addresses differ only in letter case and neither is stored beforehand, so the second row
  // can match only the contact that the first row created in the same run.
  const Rows rows = {{"First", "new@x.io", "1"}, {"Second", "NEW@x.io", "2"}};
  const Mapping m{.Name = 0, .Email = 1, .Notes = 2};
  struct Case {
    DuplicatePolicy p;
    ImportResult want;
    std::string contacts;
  };
  const Case cases[] = {
      {DuplicatePolicy::Skip, {.Created = 1, .Skipped = 1}, "First|new@x.io|-|-|{}|-\n"},
      {DuplicatePolicy::Update, {.Created = 1, .Updated = 1}, "Second|new@x.io|-|-|{}|-\n"},
      {DuplicatePolicy::Create, {.Created = 2}, "First|new@x.io|-|-|{}|-\nSecond|new@x.io|-|-|{}|-\n"},
      {DuplicatePolicy::Unset, {.Created = 2}, "First|new@x.io|-|-|{}|-\nSecond|new@x.io|-|-|{}|-\n"},
  };
  for (const auto& c : cases) {
    // Each case has to start without contacts, or the first row would already match one left by
    // the case before.
    Exec("DELETE FROM contacts");
    EXPECT_EQ(Ok(rows, m, c.p), c.want) << int(c.p);
    EXPECT_EQ(Contacts(), c.contacts) << int(c.p);
  }
}

TEST_F(ImportTest, UpdateKeepsWhatTheRowDoesNotBring) {
  // Phone, title and source are filled so that the checks below can see whether an update
  // overwrites them.
  int64_t id = Insert(
      "INSERT INTO contacts (name, email, phone, phone_norm, title, email_norm, source)"
      " VALUES ('Old Name', 'Ann@X.io', '555 0100 999', '5550100999', 'CTO', 'ann@x.io', 'web')");
  // A known low time, so that any later stamp written by the import is greater than 1.
  Exec("UPDATE contacts SET updated_at = 1");
  // The name comes only from the e-mail (an empty name cell, the address in other letter case):
  // it replaces the contact's name like any other row's name.
  EXPECT_EQ(Ok({{"", "ANN@x.io", ""}}, {.Name = 0, .Email = 1, .Phone = 2}, DuplicatePolicy::Update),
            (ImportResult{.Updated = 1}));
  // The phone cell is empty, title is not mapped, and source keeps "web" because an update does
  // not turn the contact into an imported one.
  EXPECT_EQ(One<std::string>("SELECT name || '|' || phone || '|' || title || '|' || source FROM contacts"),
            "ann|555 0100 999|CTO|web");
  EXPECT_GT(One("SELECT updated_at FROM contacts"), 1);

  // A name and an empty phone cell: the name changes, the phone stays.
  EXPECT_EQ(Ok({{"New Name", "ann@x.io", ""}}, {.Name = 0, .Email = 1, .Phone = 2}, DuplicatePolicy::Update),
            (ImportResult{.Updated = 1}));
  EXPECT_EQ(One<std::string>("SELECT name || '|' || phone || '|' || phone_norm FROM contacts"),
            "New Name|555 0100 999|5550100999");

  // A new phone brings its own key, also when it has none.
  EXPECT_EQ(Ok({{"ann@x.io", "12"}}, {.Email = 0, .Phone = 1}, DuplicatePolicy::Update).Updated, 1);
  // "12" gives no key, so phone_norm must become NULL. If the old 5550100999 stayed, the contact
  // would still match a number it no longer has.
  EXPECT_EQ(One<std::string>("SELECT phone || '|' || coalesce(phone_norm, 'none') FROM contacts WHERE id = ?1", id),
            "12|none");
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 1);
}

TEST_F(ImportTest, SkippedRowStillLeavesItsCompany) {
  // No email_norm is given here, yet the row below must still be recognised as a duplicate of this
  // contact.
  Exec("INSERT INTO contacts (name, email) VALUES ('Ann', 'ann@x.io')");
  EXPECT_EQ(Ok({{"ann@x.io", "Bright Labs"}}, {.Email = 0, .Company = 1}, DuplicatePolicy::Skip),
            (ImportResult{.Skipped = 1}));
  EXPECT_EQ(One<std::string>("SELECT name || '|' || name_norm FROM companies"), "Bright Labs|bright labs");
  // The company was created, but the skipped row must not link the existing contact to it.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE company_id IS NOT NULL"), 0);
}

TEST_F(ImportTest, CustomColumns) {
  // Two field types that convert, one field that is archived below, and a calculated one that
  // cannot be imported into.
  Exec(
      "INSERT INTO field_defs (entity, key, label, type, position) VALUES"
      " ('contact', 'since', 'Since', 'date', 1), ('contact', 'seats', 'Seats', 'number', 2),"
      " ('contact', 'old', 'Old', 'text', 3), ('contact', 'calc', 'Calc', 'calculated', 4)");
  Exec("UPDATE field_defs SET archived_at = 1 WHERE key = 'old'");
  Mapping m{.Name = 0, .Custom = {{"since", 1}, {"seats", 2}}};
  ImportResult r = Ok({{"Ann", "2024/3/5", "12"}, {"Bob", "5 March", "x"}, {"Cy", "", ""}}, m);
  // Bob's two bad cells are counted one by one and his row is still created. Cy's cells are empty,
  // which is not a failed conversion.
  EXPECT_EQ(r, (ImportResult{.Created = 3, .CustomSkipped = 2}));
  // "2024/3/5" is stored as midnight UTC of 5 March 2024 in Unix seconds, 1709596800, and "12" as
  // a JSON number.
  EXPECT_EQ(Contacts(),
            "Ann|-|-|-|{\"seats\":12,\"since\":1709596800}|-\n"
            "Bob|-|-|-|{}|-\n"
            "Cy|-|-|-|{}|-\n");

  // Stored values are merged, not replaced.
  Exec("UPDATE contacts SET email = 'ann@x.io', custom = '{\"keep\":1,\"seats\":1}' WHERE name = 'Ann'");
  // Column 1 is empty and unmapped; the address in column 3 finds Ann and column 2 brings the new
  // seats value.
  EXPECT_EQ(
      Ok({{"Ann", "", "7", "ann@x.io"}}, {.Name = 0, .Email = 3, .Custom = {{"seats", 2}}}, DuplicatePolicy::Update)
          .Updated,
      1);
  EXPECT_EQ(One<std::string>("SELECT custom FROM contacts WHERE name = 'Ann'"), "{\"keep\":1,\"seats\":7}");

  // Unknown, archived and calculated fields give the same error, and the snapshot taken before
  // each run shows that Zed was not written.
  for (std::string key : {"nope", "old", "calc"}) {
    const std::string before = Contacts();
    auto bad = Run({{"Zed", "1"}}, {.Name = 0, .Custom = {{key, 1}}});
    ASSERT_FALSE(bad) << key;
    ExpectAppError(bad.error(), "not_found", "field not found");
    EXPECT_EQ(Contacts(), before);
  }
}

TEST_F(ImportTest, Progress) {
  Rows rows(4500, std::vector<std::string>{"n"});
  std::vector<std::pair<int64_t, int64_t>> got;
  ASSERT_TRUE(Run(rows, {.Name = 0}, DuplicatePolicy::Unset, &got));
  // With a step of 2000, 4500 rows report at 0, 2000 and 4000, and the end adds 4500.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 4500}, {2000, 4500}, {4000, 4500}, {4500, 4500}}));
  got.clear();
  ASSERT_TRUE(Run({}, {.Name = 0}, DuplicatePolicy::Unset, &got));
  // With no rows the start and the end coincide, and just one call is made.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
}

TEST_F(ImportTest, ScoresAreRecomputedAndFailuresRollBack) {
  ASSERT_TRUE(Run({{"Ann", "ann@x.io", "555 0100 111"}}, {.Name = 0, .Email = 1, .Phone = 2}));
  EXPECT_GT(One("SELECT score FROM contacts"), 0);

  // A failing statement mid-run leaves nothing of the run behind.
  Exec(
      "CREATE TRIGGER no_bob BEFORE INSERT ON contacts WHEN new.name = 'Bob' BEGIN SELECT RAISE(ABORT, 'no bob'); END");
  // Cy and "New Co" come before Bob, so there is work to undo when the trigger aborts Bob's
  // insert.
  auto r = Run({{"Cy", "", "", "New Co"}, {"Bob"}}, {.Name = 0, .Company = 3});
  ASSERT_FALSE(r);
  // The one contact left is Ann from the first, committed run.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 0);
}

TEST_F(ImportTest, TagsAndCompaniesFoldAsciiCase) {
  Exec("INSERT INTO companies (name) VALUES ('ACME')");
  // "Lead, LEAD" within one row must give one tag and one link; the second row reuses both the tag
  // and the company, hence two links in total.
  ImportResult r = Ok({{"A", "acme", "Lead, LEAD"}, {"B", "Acme", "lead"}}, {.Name = 0, .Company = 1, .Tags = 2});
  EXPECT_EQ(r.Created, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM contact_tags"), 2);
}

TEST_F(ImportTest, Duplicates) {
  // The normalized keys are inserted directly, because they are what the rows are compared with.
  Exec(
      "INSERT INTO contacts (name, email_norm, phone_norm) VALUES ('Ann', 'ann@x.io', '5550100100'),"
      " ('Bob', NULL, '5550100200')");
  Exec("INSERT INTO contacts (name, email_norm, deleted_at) VALUES ('Gone', 'gone@x.io', 1)");
  const Mapping m{.Name = 0, .Email = 1, .Phone = 2};
  const Rows rows = {
      {"", "ANN@x.io", "555-010-0200"},  // 0: e-mail, though the phone matches Bob
      {"", "", "(555) 010-0200"},        // 1: phone
      {"", "new@x.io", ""},              // 2: first of two: not counted
      {"", "new@x.io", ""},              // 3: in file
      {"", "ann@x.io", ""},              // 4: e-mail again
      {"", "gone@x.io", ""},             // 5: binned contacts do not count
      {"", "", "555 999 0000"},          // 6
      {"", "", "5559990000"},            // 7: in file by phone
  };
  auto rep = db::ReadV(*db_, [&](db::Q& q) { return FindDuplicates(q, RowsOf(rows), m); });
  ASSERT_TRUE(rep) << rep.error().Text();
  // Rows 0 and 4 count by e-mail, row 1 by phone, rows 3 and 7 within the file. Row 1 also repeats
  // the phone of row 0, but a match with a stored contact goes before one in the file.
  EXPECT_EQ(json::Encode(*rep),
            R"({"existingEmail":2,"existingPhone":1,"inFile":2,"samples":[)"
            R"({"row":0,"reason":"email","existing":"Ann"},{"row":1,"reason":"phone","existing":"Bob"},)"
            R"({"row":3,"reason":"in file","existing":null},{"row":4,"reason":"email","existing":"Ann"},)"
            R"({"row":7,"reason":"in file","existing":null}]})");

  Rows many(500, std::vector<std::string>{"", "ann@x.io"});
  rep = db::ReadV(*db_, [&](db::Q& q) { return FindDuplicates(q, RowsOf(many), m); });
  ASSERT_TRUE(rep);
  // Counting goes on after the sample list is full: 500 matches, but samples for rows 0 to 199
  // only.
  EXPECT_EQ(rep->ExistingEmail, 500);
  EXPECT_EQ(rep->Samples.size(), 200u);
  EXPECT_EQ(rep->Samples.back().Row, 199);

  // With neither e-mail nor phone mapped there is nothing to compare; the result is an empty
  // report, not an error.
  rep = db::ReadV(*db_, [&](db::Q& q) { return FindDuplicates(q, RowsOf(rows), Mapping{.Name = 0}); });
  ASSERT_TRUE(rep);
  EXPECT_EQ(json::Encode(*rep), R"({"existingEmail":0,"existingPhone":0,"inFile":0,"samples":[]})");
}

class PreviewTest : public db::testing::TempDirTest {
 protected:
  // Binary mode keeps line ends as given. The stream is a temporary that closes at the end of the
  // statement, so the content is on file before the path is returned. The extension in name
  // decides between the CSV and the vCard reader.
  std::string Write(std::string_view name, std::string_view content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(PreviewTest, RowsTotalMappingAndPreset) {
  std::string csv = "Name,E-mail 1 - Value\n";
  for (int i = 0; i < 50; i++) csv += "n" + std::to_string(i) + ",e\n";
  auto p = ImportPreview(Write("fifty.csv", csv));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Rows.size(), 20u);
  // Rows n0 to n19 are kept, while Total below still counts all 50.
  EXPECT_EQ(p->Rows[19], (std::vector<std::string>{"n19", "e"}));
  EXPECT_EQ(p->Total, 50);
  EXPECT_EQ(p->Preset, "Google Contacts");

  p = ImportPreview(Write("three.csv", "Name\na\nb\nc\n"));
  ASSERT_TRUE(p);
  EXPECT_EQ(json::Encode(*p), R"({"headers":["Name"],"rows":[["a"],["b"],["c"]],"total":3,"mapping":)"
                              R"({"name":0,"firstName":null,"lastName":null,"email":null,"phone":null,)"
                              R"("title":null,"company":null,"tags":null,"notes":null,"custom":{}},"preset":null})");

  // An empty file is no error: it has no headers, so nothing is guessed.
  p = ImportPreview(Write("empty.csv", ""));
  ASSERT_TRUE(p);
  EXPECT_EQ(json::Encode(*p), R"({"headers":[],"rows":[],"total":0,"mapping":)"
                              R"({"name":null,"firstName":null,"lastName":null,"email":null,"phone":null,)"
                              R"("title":null,"company":null,"tags":null,"notes":null,"custom":{}},"preset":null})");

  p = ImportPreview(Write("cards.vcf", "BEGIN:VCARD\nFN:Ann\nEND:VCARD\n"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Preset, "Apple Contacts");
  // vCard rows have fixed columns, and the guess is made from their header names, with company in
  // column 3 before title in column 4.
  EXPECT_EQ(p->Guess, (Mapping{.Name = 0, .Email = 1, .Phone = 2, .Title = 4, .Company = 3, .Tags = 6, .Notes = 5}));
}

}  // namespace
}  // namespace qv::csvio
