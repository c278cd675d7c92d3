#include "db/rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/migrate.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-rows-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto r = DB::Open((dir_ / "crm.db").string());
    ASSERT_TRUE(r) << r.error().Text();
    db_ = std::move(*r);
    Run("INSERT INTO companies (id, name, website, notes, created_at, updated_at, custom) "
        "VALUES (1, 'Acme', 'acme.com', NULL, 100, 200, '{\"tier\":\"gold\"}');"
        "INSERT INTO contacts (id, company_id, name, email, phone, title, notes, last_contacted_at, created_at, "
        "  updated_at, lifecycle, source, score, archived_reason, custom) "
        "VALUES (1, 1, 'Ann Lee', 'ann@acme.com', NULL, 'CTO', 'likes tea', 500, 100, 300, 'archived', 'event', 40, "
        "  'moved on', '{\"size\":3,\"tags\":[\"a\"]}'),"
        "  (2, NULL, 'Bob', NULL, '555', NULL, NULL, NULL, 110, 110, 'lead', NULL, 0, NULL, '{}');"
        "INSERT INTO tags (id, name) VALUES (1, 'vip');"
        "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1);");
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  void Run(std::string_view sql) {
    Status s = db_->Write([&](Conn& c) -> Status {
      QV_TRY(c.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  // Stores text that the schema's JSON check would refuse, as a damaged file might hold it
  // (without the full-text trigger, which would choke on it).
  void Damage(std::string_view sql) {
    Run(std::string("DROP TRIGGER contacts_fts_au; PRAGMA ignore_check_constraints = ON;") + std::string(sql) +
        ";PRAGMA ignore_check_constraints = OFF;");
  }
  Result<Contact> GetContact(std::string_view sql, int64_t id) {
    return ReadV(*db_, [&](Q& q) { return contactsQueryRowNamed<Contact>(q, sql, contactsFromRow, id); });
  }
  Result<Company> GetCompany(std::string_view sql, int64_t id) {
    return ReadV(*db_, [&](Q& q) { return contactsQueryRowNamed<Company>(q, sql, companiesFromRow, id); });
  }

  fs::path dir_;
  std::unique_ptr<DB> db_;
};

constexpr std::string_view kContactById = "SELECT * FROM contacts WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kCompanyById = "SELECT * FROM companies WHERE id = ?1 AND deleted_at IS NULL";

Contact Ann() {
  Contact c;
  c.ID = 1;
  c.CompanyID = 1;
  c.Name = "Ann Lee";
  c.Email = "ann@acme.com";
  c.Title = "CTO";
  c.Notes = "likes tea";
  c.LastContactedAt = 500;
  c.CreatedAt = 100;
  c.UpdatedAt = 300;
  c.Lifecycle = "archived";
  c.Source = "event";
  c.Score = 40;
  c.ArchivedReason = "moved on";
  c.Custom = R"({"size":3,"tags":["a"]})";
  return c;
}

TEST_F(RowsTest, ContactAndCompanyReadByNameFromTheFullSchema) {
  auto ann = GetContact(kContactById, 1);
  ASSERT_TRUE(ann) << ann.error().Text();
  EXPECT_EQ(*ann, Ann());  // uid, norms, ai_excluded ... dropped; tag ids left to the lookup
  EXPECT_TRUE(ann->TagIDs.empty());

  auto bob = GetContact(kContactById, 2);
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_FALSE(bob->CompanyID);
  EXPECT_FALSE(bob->Email);
  EXPECT_EQ(bob->Phone, "555");
  EXPECT_EQ(bob->Custom, "{}");

  auto acme = GetCompany(kCompanyById, 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(*acme, (Company{1, "Acme", "acme.com", std::nullopt, 100, 200, R"({"tier":"gold"})"}));
}

TEST_F(RowsTest, ExtraAndReorderedColumnsReadTheSame) {
  Run("ALTER TABLE contacts ADD COLUMN added_later TEXT DEFAULT 'x';"
      "ALTER TABLE companies ADD COLUMN added_later BLOB DEFAULT x'00';");
  auto ann = GetContact(kContactById, 1);
  ASSERT_TRUE(ann) << ann.error().Text();
  EXPECT_EQ(*ann, Ann());

  // The same columns in another order, with unknown ones (NULL included) in between.
  auto shuffled = GetContact(
      "SELECT custom, NULL AS unknown, archived_reason, score, source, lifecycle, updated_at, created_at, "
      "last_contacted_at, notes, title, phone, email, name, 7 AS other, company_id, id FROM contacts WHERE id = ?1",
      1);
  ASSERT_TRUE(shuffled) << shuffled.error().Text();
  EXPECT_EQ(*shuffled, Ann());

  auto acme = GetCompany("SELECT custom, updated_at, uid, created_at, notes, website, name, id FROM companies WHERE id = ?1", 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(acme->Name, "Acme");
  EXPECT_EQ(acme->Custom, R"({"tier":"gold"})");
  EXPECT_EQ(acme->UpdatedAt, 200);
}

TEST_F(RowsTest, FirstRowOnlyAndMissingColumnsStayZero) {
  auto first = GetContact("SELECT id, name FROM contacts WHERE id >= ?1 ORDER BY id DESC", 1);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ID, 2);
  EXPECT_EQ(first->Name, "Bob");
  EXPECT_EQ(first->Score, 0);
  EXPECT_EQ(first->Custom, "null");  // no custom column: not valid JSON either way
}

TEST_F(RowsTest, MissingOrBinnedRowGivesNoRows) {
  Run("UPDATE contacts SET deleted_at = 1 WHERE id = 2; UPDATE companies SET deleted_at = 1 WHERE id = 1;");
  for (int64_t id : {2, 99}) {
    auto c = GetContact(kContactById, id);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(Err::Kind::NoRows)) << c.error().Text();
  }
  auto co = GetCompany(kCompanyById, 1);
  ASSERT_FALSE(co);
  EXPECT_TRUE(co.error().Is(Err::Kind::NoRows));
}

TEST_F(RowsTest, NullInAPlainColumnIsAReadError) {
  auto c = GetContact("SELECT id, NULL AS name FROM contacts WHERE id = ?1", 1);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(Err::Kind::NoRows));
  EXPECT_NE(c.error().Text().find("name"), std::string::npos) << c.error().Text();
}

TEST_F(RowsTest, DamagedCustomTextReadsAsNull) {
  Damage("UPDATE contacts SET custom = '{\"size\":' WHERE id = 1; UPDATE companies SET custom = 'gold' WHERE id = 1");
  auto ann = GetContact(kContactById, 1);
  ASSERT_TRUE(ann) << ann.error().Text();
  EXPECT_EQ(ann->Custom, "null");
  EXPECT_EQ(ann->Name, "Ann Lee");
  auto acme = GetCompany(kCompanyById, 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(acme->Custom, "null");
}

TEST_F(RowsTest, CustomTextIsCheckedAsStrictJson) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({})", true},
      {R"( {"a": [1, -2.5e+3, 0.0, true, false, null, "x\n\u00e9\"\\\/"], "b": {"c": {}}} )", true},
      {R"("just text")", true},
      {"-0", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({'a':1})", false},
      {R"({"a" 1})", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"nul", false},
      {"{} {}", false},
      {R"("bad \x escape")", false},
      {R"("\u12g4")", false},
      {"\"tab\tinside\"", false},
      {R"("unterminated)", false},
      {std::string(2000, '[') + std::string(2000, ']'), false},  // deeper than any real document
  };
  Status s = db_->Read([&](Q& q) -> Status {
    for (const auto& c : cases) {
      auto got = QueryRow<Contact>(q, "SELECT ?1 AS custom", contactsFromRow, c.text);
      EXPECT_TRUE(got) << c.text;
      if (!got) continue;
      EXPECT_EQ(got->Custom, c.valid ? c.text : std::string("null")) << c.text;
    }
    return {};
  });
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_F(RowsTest, FollowupReadsByNameAndDropsARuleThatDoesNotDecode) {
  Run("INSERT INTO followups (id, contact_id, deal_id, due_at, note, done_at, notified_at, created_at, kind, "
      "  repeat_rule, repeat_until, series_id, series_index, scheduled_at) VALUES "
      "  (1, 1, NULL, 1000, 'call back', NULL, 900, 50, 'call', "
      "   '{\"freq\":\"weekly\",\"interval\":2,\"weekdays\":[1,3],\"monthly\":null,\"count\":null}', 5000, 1, 0, 1000),"
      "  (2, NULL, NULL, 2000, NULL, 2100, NULL, 60, 'task', '{\"freq\":\"hourly\"}', NULL, NULL, 3, NULL),"
      "  (3, 2, NULL, 3000, NULL, NULL, NULL, 70, 'task', NULL, NULL, NULL, 0, NULL);"
      "UPDATE followups SET deleted_at = 1 WHERE id = 3;");
  constexpr std::string_view kById = "SELECT * FROM followups WHERE id = ?1 AND deleted_at IS NULL";
  auto get = [&](int64_t id) {
    return ReadV(*db_, [&](Q& q) { return contactsQueryRowNamed<Followup>(q, kById, followupsFromRow, id); });
  };

  auto one = get(1);
  ASSERT_TRUE(one) << one.error().Text();
  Followup want;
  want.ID = 1;
  want.ContactID = 1;
  want.DueAt = 1000;
  want.Note = "call back";
  want.NotifiedAt = 900;
  want.CreatedAt = 50;
  want.Kind = "call";
  want.Repeat = Repeat{Freq::Weekly, 2, {1, 3}, std::nullopt, std::nullopt};
  want.RepeatUntil = 5000;
  want.SeriesID = 1;
  EXPECT_EQ(*one, want);

  auto two = get(2);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_FALSE(two->Repeat);  // unknown frequency: no rule, no error
  EXPECT_EQ(two->DoneAt, 2100);
  EXPECT_EQ(two->SeriesIndex, 3);

  auto three = get(3);
  ASSERT_FALSE(three);
  EXPECT_TRUE(three.error().Is(Err::Kind::NoRows));
}

}  // namespace
}  // namespace qv::db
