/*
 * Checks how database rows become Contact and Company records when columns are matched by name.
 * Each test starts from the rows seeded in SetUp, reads them through GetContact or GetCompany and
 * compares fields, the encoded JSON or the kind of error. The expected contact is built by hand in
 * Ann(), so its values and the seed SQL must change together. The cases cover the full schema,
 * added and shuffled columns, missing columns, binned rows, NULL where a value is needed, and
 * damaged JSON text.
 */
#include "db/rows.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/testing.h"
#include "json/value.h"

namespace qv::db {
namespace {

using testing::J;

class RowsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns here, so the seeding below does not run on a
    // database that failed to open.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    // Contact 1 has a value in each optional column but phone, and contact 2 is NULL in those and
    // has only a phone, so both states of each are read. The company goes in before the contact
    // that refers to it.
    Exec(
        "INSERT INTO companies (id, name, website, notes, created_at, updated_at, custom) "
        "VALUES (1, 'Acme', 'acme.com', NULL, 100, 200, '{\"tier\":\"gold\"}');"
        "INSERT INTO contacts (id, company_id, name, email, phone, title, notes, last_contacted_at, created_at, "
        "  updated_at, lifecycle, source, score, archived_reason, custom) "
        "VALUES (1, 1, 'Ann Lee', 'ann@acme.com', NULL, 'CTO', 'likes tea', 500, 100, 300, 'archived', 'event', 40, "
        "  'moved on', '{\"size\":3,\"tags\":[\"a\"]}'),"
        "  (2, NULL, 'Bob', NULL, '555', NULL, NULL, NULL, 110, 110, 'lead', NULL, 0, NULL, '{}');"
        "INSERT INTO tags (id, name) VALUES (1, 'vip');"
        "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1);");
  }
  // Stores text that the schema's JSON check would refuse, as a damaged file might hold it
  // (without the full-text trigger, which would choke on it).
  void Damage(std::string_view sql) {
    // The trigger stays dropped for the rest of the test, while the check is switched on again
    // after the statement. The caller's SQL may end without a semicolon because one is added here.
    Exec(std::string("DROP TRIGGER contacts_fts_au; PRAGMA ignore_check_constraints = ON;") + std::string(sql) +
         ";PRAGMA ignore_check_constraints = OFF;");
  }
  // The id is bound to ?1, so the query text must use exactly that one parameter.
  Result<Contact> GetContact(std::string_view sql, int64_t id) {
    return ReadV(*db_, [&](Q& q) { return contactsQueryRowNamed<Contact>(q, sql, contactsFromRow, id); });
  }
  Result<Company> GetCompany(std::string_view sql, int64_t id) {
    return ReadV(*db_, [&](Q& q) { return contactsQueryRowNamed<Company>(q, sql, companiesFromRow, id); });
  }
};

// The deleted_at test makes a binned row look the same as one that was never there.
constexpr std::string_view kContactById = "SELECT * FROM contacts WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kCompanyById = "SELECT * FROM companies WHERE id = ?1 AND deleted_at IS NULL";

// What contact 1 should read as. Phone is left unset because the row holds NULL, and TagIDs stays
// empty although the row has a tag link, since the row reader does not fill it.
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
  c.Custom = J(R"({"size":3,"tags":["a"]})");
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
  // Stored '{}' must come back as an empty object, which is different from the null of a column
  // that was not read.
  EXPECT_EQ(bob->Custom, json::Value::MakeObject());

  auto acme = GetCompany(kCompanyById, 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(*acme, (Company{1, "Acme", "acme.com", std::nullopt, 100, 200, J(R"({"tier":"gold"})")}));
}

TEST_F(RowsTest, RecordsWriteTheirJsonKeysInOrder) {
  Contact ann = Ann();
  // Comparing the whole text pins the key order and shows that an unset optional such as phone is
  // written as null, not left out.
  EXPECT_EQ(json::Encode(ann),
            R"({"id":1,"companyId":1,"name":"Ann Lee","email":"ann@acme.com","phone":null,"title":"CTO",)"
            R"("notes":"likes tea","tagIds":[],"lastContactedAt":500,"createdAt":100,"updatedAt":300,)"
            R"("lifecycle":"archived","source":"event","score":40,"archivedReason":"moved on",)"
            R"("custom":{"size":3,"tags":["a"]}})");
  auto acme = GetCompany(kCompanyById, 1);
  ASSERT_TRUE(acme);
  EXPECT_EQ(json::Encode(*acme),
            R"({"id":1,"name":"Acme","website":"acme.com","notes":null,"createdAt":100,"updatedAt":200,)"
            R"("custom":{"tier":"gold"}})");
}

TEST_F(RowsTest, ExtraAndReorderedColumnsReadTheSame) {
  Exec(
      "ALTER TABLE contacts ADD COLUMN added_later TEXT DEFAULT 'x';"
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

  auto acme = GetCompany(
      "SELECT custom, updated_at, uid, created_at, notes, website, name, id FROM companies WHERE id = ?1", 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_EQ(acme->Name, "Acme");
  EXPECT_EQ(acme->Custom, J(R"({"tier":"gold"})"));
  EXPECT_EQ(acme->UpdatedAt, 200);
}

TEST_F(RowsTest, FirstRowOnlyAndMissingColumnsStayZero) {
  // Both contacts match id >= 1, and the descending order puts Bob first, so getting ID 2 proves
  // that the first row is the one used.
  auto first = GetContact("SELECT id, name FROM contacts WHERE id >= ?1 ORDER BY id DESC", 1);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ID, 2);
  EXPECT_EQ(first->Name, "Bob");
  EXPECT_EQ(first->Score, 0);
  EXPECT_TRUE(first->Custom.IsNull());  // no custom column read
}

TEST_F(RowsTest, MissingOrBinnedRowGivesNoRows) {
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = 2; UPDATE companies SET deleted_at = 1 WHERE id = 1;");
  // Contact 2 exists but is binned and 99 was never inserted; callers must see the same NoRows for
  // both.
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
  // Name is not optional, so NULL cannot be stored in it. The error must differ from NoRows, or a
  // broken row would pass for a missing one, and it must name the column.
  auto c = GetContact("SELECT id, NULL AS name FROM contacts WHERE id = ?1", 1);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(Err::Kind::NoRows));
  EXPECT_NE(c.error().Text().find("name"), std::string::npos) << c.error().Text();
}

TEST_F(RowsTest, DamagedCustomTextReadsAsNull) {
  // Three kinds of bad text: an object cut short, two values in a row, and a bare word. Only
  // Custom is lost each time; the other columns must still be read.
  Damage(
      "UPDATE contacts SET custom = '{\"size\":' WHERE id = 1; UPDATE contacts SET custom = '{} {}' WHERE id = 2;"
      "UPDATE companies SET custom = 'gold' WHERE id = 1");
  for (int64_t id : {1, 2}) {
    auto c = GetContact(kContactById, id);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->Custom.IsNull()) << id;
    EXPECT_FALSE(c->Name.empty());
  }
  auto acme = GetCompany(kCompanyById, 1);
  ASSERT_TRUE(acme) << acme.error().Text();
  EXPECT_TRUE(acme->Custom.IsNull());
  EXPECT_EQ(acme->Name, "Acme");
}

}  // namespace
}  // namespace qv::db
