/*
 * Runs the start-up purge against a test database and its attachment directory and checks what is
 * left and the number answered. Apart from the first, the tests seed rows at ages measured back
 * from a fixed clock, call the purge with that clock, then look at the tables and the stored
 * files. They cover the 30-day limit, rows that go along with a removed record, links between
 * merged records, files tidied after the commit, and a failure that must undo it all.
 */
#include "db/purge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/attachments.h"
#include "db/testing.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

class PurgeTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // The store path comes from db_, so set-up stops here when the base set-up failed.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    store_ = AttachmentsStoreDir(db_->Path());
  }
  // Runs each ";"-ended statement on its own, binding the same arguments by number.
  template <class... A>
  void Sql(std::string_view sql, const A&... args) {
    auto st = db_->Tx([&](Q& q) -> Status {
      while (!sql.empty()) {
        // The cut is made at every semicolon, so the SQL must not hold one inside a quoted text.
        // Without a semicolon the whole text is one statement.
        size_t end = sql.find(";");
        std::string_view one = sql.substr(0, end);
        sql = end == std::string_view::npos ? std::string_view() : sql.substr(end + 1);
        size_t used = 0;
        // Finds the highest placeholder the statement names and passes just that many arguments,
        // as SQLite refuses a bind beyond its last one. With three arguments, a statement using ?1
        // and ?3 gets three, one using only ?1 gets one.
        for (size_t i = 1; i <= sizeof...(A); i++) {
          if (one.find("?" + std::to_string(i)) != std::string_view::npos) used = i;
        }
        // The extra null keeps the array from having size zero when no arguments are given; used
        // never reaches it.
        const Arg all[] = {Arg(args)..., Arg(nullptr)};
        QV_TRY(q.ExecA(one, Args(all, used)));
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
  }
  std::vector<int64_t> Ids(std::string_view sql) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryCol<int64_t>(q, sql); });
    // ASSERT_TRUE needs a function returning void, so a failed query is reported here and answered
    // as an empty list.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : std::vector<int64_t>{};
  }

  std::string store_;
};

TEST_F(PurgeTest, NothingToPurgeCountsZero) {
  // Created at 0 yet never deleted: age counts from deleted_at alone.
  Sql("INSERT INTO contacts (id, name, created_at) VALUES (1, 'Old but live', 0)");
  auto n = PurgeDeleted(*db_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 1);
}

TEST_F(PurgeTest, RemovesWhatWasBinnedMoreThanThirtyDaysAgo) {
  // The three ages straddle the limit: d31 is past it, d30 sits exactly on it and stays because
  // the purge compares with a strict less-than, d29 is inside it.
  const int64_t d31 = kNow - 31 * kDay, d30 = kNow - 30 * kDay, d29 = kNow - 29 * kDay;
  Sql("INSERT INTO companies (id, name, deleted_at) VALUES (1, 'Gone Co', ?1), (2, 'Edge Co', ?2), (3, 'Live Co', "
      "NULL);"
      "INSERT INTO contacts (id, name, company_id, deleted_at) VALUES "
      "(1, 'Gone', 3, ?1), (2, 'Edge', NULL, ?2), (3, 'Recent', NULL, ?3), (4, 'Live', 1, NULL);"
      "INSERT INTO tags (id, name) VALUES (1, 'vip');"
      "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1), (4, 1);"
      "INSERT INTO activities (contact_id, kind, body) VALUES (1, 'note', 'x'), (4, 'note', 'y');"
      "INSERT INTO deals (id, title, stage_id, position, contact_id, company_id, deleted_at) VALUES "
      "(1, 'Of a gone contact', (SELECT min(id) FROM stages), 1, 1, 1, NULL),"
      "(2, 'Gone deal', (SELECT min(id) FROM stages), 2, 4, NULL, ?1),"
      "(3, 'Edge deal', (SELECT min(id) FROM stages), 3, 4, NULL, ?2);"
      "INSERT INTO followups (id, contact_id, deal_id, due_at, deleted_at) VALUES "
      "(1, 1, NULL, 0, NULL),"  // goes with its contact
      "(2, 4, NULL, 0, ?1), (3, 4, NULL, 0, ?2), (4, 4, NULL, 0, ?3), (5, 4, NULL, 0, NULL);",
      d31, d30, d29);

  auto n = PurgeDeleted(*db_, kNow);
  ASSERT_TRUE(n) << n.error().Text();
  // followup 2, deal 2, contact 1, company 1; rows that went with them are not counted.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Ids("SELECT id FROM contacts ORDER BY id"), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(Ids("SELECT id FROM companies ORDER BY id"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Ids("SELECT id FROM deals ORDER BY id"), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Ids("SELECT id FROM followups ORDER BY id"), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(Ids("SELECT contact_id FROM contact_tags"), (std::vector<int64_t>{4}));
  EXPECT_EQ(Ids("SELECT contact_id FROM activities"), (std::vector<int64_t>{4}));
  // The deal of the removed contact and company stays, unlinked; the live contact loses its company.
  EXPECT_EQ(Count("SELECT count(*) FROM deals WHERE id = 1 AND contact_id IS NULL AND company_id IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE id = 4 AND company_id IS NULL"), 1);
  // The full-text index must lose the name too, or a search would still find a contact that no
  // longer exists.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH 'Gone'"), 0);

  auto again = PurgeDeleted(*db_, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(PurgeTest, MergedRecordsDoNotBlockThePurge) {
  const int64_t old = kNow - 40 * kDay;
  // 2 was merged into 1 and restored from the bin; 3 was merged into 1 and is still binned (recently);
  // 5 and 6 were both binned long ago, 6 merged into 5.
  Sql("INSERT INTO contacts (id, name, deleted_at) VALUES (1, 'Survivor', ?1), (5, 'Old survivor', ?1);"
      "INSERT INTO contacts (id, name, merged_into_id, deleted_at) VALUES "
      "(2, 'Restored loser', 1, NULL), (3, 'Binned loser', 1, ?2), (6, 'Old loser', 5, ?1);"
      "INSERT INTO companies (id, name, deleted_at) VALUES (1, 'Survivor Co', ?1);"
      "INSERT INTO companies (id, name, merged_into_id, deleted_at) VALUES (2, 'Restored Co', 1, NULL);",
      old, kNow - kDay);

  auto n = PurgeDeleted(*db_, kNow);
  ASSERT_TRUE(n) << n.error().Text();
  // Contacts 1, 5 and 6 and company 1. Clearing merged_into_id on the others is not counted.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Ids("SELECT id FROM contacts ORDER BY id"), (std::vector<int64_t>{2, 3}));
  // Contact 3 stays in the bin but loses its link, since the record it named is gone.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE merged_into_id IS NOT NULL"), 0);
  EXPECT_EQ(Ids("SELECT id FROM companies WHERE merged_into_id IS NULL"), (std::vector<int64_t>{2}));
}

TEST_F(PurgeTest, CountsFieldsAndAttachmentsAndTidiesFilesAfterCommit) {
  auto kept = AttachmentsStore(store_, "kept");
  auto purged = AttachmentsStore(store_, "purged");
  // No row will name this file; it goes because the tidying removes files that are not named, not
  // just those whose rows were purged.
  auto orphan = AttachmentsStore(store_, "orphan");
  ASSERT_TRUE(kept && purged && orphan);
  // Two rows share the purged hash, one binned itself and one whose contact goes, so the file may
  // be removed only once both are gone.
  Sql("INSERT INTO contacts (id, name, deleted_at) VALUES (1, 'Live', NULL), (2, 'Gone', ?1);"
      "INSERT INTO attachments (entity, record_id, name, hash, size_bytes, deleted_at) VALUES "
      "('contact', 1, 'a', ?2, 4, NULL),"
      "('contact', 1, 'b', ?3, 6, ?1),"     // binned long ago
      "('contact', 2, 'c', ?3, 6, NULL);",  // its contact is purged now
      kNow - 31 * kDay, kept->Hash, purged->Hash);

  Sql("INSERT INTO field_defs (entity, key, label, type, position, archived_at) VALUES "
      "('contact', 'old_a', 'Old A', 'text', 1, ?1), ('deal', 'old_b', 'Old B', 'number', 1, ?1),"
      "('contact', 'recent', 'Recent', 'text', 2, ?2);",
      kNow - 31 * kDay, kNow - 30 * kDay);
  auto n = PurgeDeleted(*db_, kNow);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1 + 2 + 2);  // contact, field definitions, attachment rows
  EXPECT_EQ(Count("SELECT count(*) FROM field_defs"), 1);
  EXPECT_TRUE(fs::exists(fs::path(store_) / kept->Hash));
  EXPECT_FALSE(fs::exists(fs::path(store_) / purged->Hash));
  EXPECT_FALSE(fs::exists(fs::path(store_) / orphan->Hash));
}

TEST_F(PurgeTest, AnyFailureRollsBackEverything) {
  auto stored = AttachmentsStore(store_, "bytes");
  ASSERT_TRUE(stored);
  Sql("INSERT INTO contacts (id, name, deleted_at) VALUES (1, 'Gone', ?1);"
      "INSERT INTO followups (id, contact_id, due_at, deleted_at) VALUES (1, NULL, 0, ?1);"
      "INSERT INTO attachments (entity, record_id, name, hash, size_bytes, deleted_at) VALUES "
      "('contact', 1, 'a', ?2, 5, ?1);",
      kNow - 60 * kDay, stored->Hash);
  auto expectUntouched = [&] {
    EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM followups"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM attachments"), 1);
    EXPECT_TRUE(fs::exists(fs::path(store_) / stored->Hash));
  };

  // A failing statement in the attachment step, the last one before the commit.
  ASSERT_TRUE(db_->Write([](Conn& c) -> Status {
    // A TEMP trigger lives on the connection that created it, so it fires only if the purge writes
    // over that same one. By then the follow-up and contact are already deleted within the
    // transaction, so finding them afterwards proves the rollback.
    QV_TRY(
        c.Exec("CREATE TEMP TRIGGER fail_purge BEFORE DELETE ON main.attachments "
               "BEGIN SELECT RAISE(ABORT, 'attachments are locked'); END"));
    return {};
  }));
  auto n = PurgeDeleted(*db_, kNow);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("attachments are locked"), std::string::npos) << n.error().Text();
  expectUntouched();

  ASSERT_TRUE(db_->Write([](Conn& c) -> Status {
    QV_TRY(c.Exec("DROP TRIGGER temp.fail_purge"));
    return {};
  }));
  // With the trigger gone the same call succeeds, removing follow-up, contact and attachment,
  // which shows the failed attempt left nothing in the way.
  n = PurgeDeleted(*db_, kNow);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(fs::path(store_) / stored->Hash));
}

}  // namespace
}  // namespace qv::db
