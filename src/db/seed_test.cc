/*
 * Runs the whole generator on new databases and checks the row counts, the pattern of the values,
 * that two runs agree, and how it treats rows the user already has. Seed wraps SeedSeedFull in a
 * transaction, since the generator leaves commit and rollback to its caller, and Dump turns a
 * query's rows into text lines that can be compared as a whole. Many checks count the rows that
 * break a rule and expect 0. The exact names and outcomes depend on the generator's fixed seed and
 * on the order of its draws.
 */
#include "db/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "db/scoring.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::OpenDB;

class SeedTest : public testing::DbTest {
 protected:
  // Returning the error from the callback makes the transaction roll back, which the test of a
  // second run depends on. On success the answer must be n itself.
  Status Seed(DB& db, int64_t n) {
    return db.Tx([&](Q& q) -> Status {
      auto r = SeedSeedFull(q, n);
      if (!r) return Fail(std::move(r).error());
      EXPECT_EQ(*r, n);
      return {};
    });
  }
  // Every row of a query as one text line per row.
  std::vector<std::string> Dump(DB& db, std::string_view sql) {
    auto r = ReadV(db, [&](Q& q) {
      return QueryList<std::string>(q, sql, [](const Row& row) -> Result<std::string> {
        std::string line;
        for (int i = 0; i < row.ColumnCount(); i++) {
          // NULL is spelled out so that it differs from empty text, and the bar after each value
          // keeps neighbouring columns apart.
          line += row.IsNull(i) ? "NULL" : row.Text(i);
          line += '|';
        }
        return line;
      });
    });
    // A failed query is recorded and answered with no rows, so the caller's comparison still runs.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().Text());
    return r ? *r : std::vector<std::string>{};
  }
};

// Seeded names, links and amounts all follow from this sequence, so a change to the seed or the
// shifts must show here first.
TEST(SeedRngTest, XorshiftFromTheFixedSeed) {
  // Computed independently: x ^= x << 13; x ^= x >> 7; x ^= x << 17 on 64 bits.
  SeedRng r;
  EXPECT_EQ(r.Next(), 0xdc1b77ae0bf34dadULL);
  EXPECT_EQ(r.Next(), 0x64f0eeb9026e6076ULL);
  EXPECT_EQ(r.Next(), 0x7b07ce91e5906136ULL);
}

TEST_F(SeedTest, CountsOnANewDatabase) {
  // For n = 100: 100 / 25 companies, min(100, 60) board deals, 100 / 5 history deals, min(100, 40)
  // follow-ups and 100 / 2 activities.
  struct {
    int64_t n;
    int64_t companies, boardDeals, historyDeals, followups, activities;
  } cases[] = {
      {100, 4, 60, 20, 40, 50}, {10, 1, 10, 2, 10, 5},  // 10 / 25 rounds to 0 and is raised to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // A database of its own for each case, because a second run on the same one fails.
    auto db = OpenDB(dir_ / ("n" + std::to_string(c.n)) / "crm.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(Seed(*db, c.n));
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM tags"), 6);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM companies"), c.companies);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM contacts"), c.n);
    // The position tells the two kinds of deals apart: board deals count up from 1 within each
    // stage, history deals start at 1000.
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM deals WHERE position < 1000"), c.boardDeals);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM deals WHERE position >= 1000"), c.historyDeals);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM followups"), c.followups);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM activities"), c.activities);
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM field_defs"), 10);
    // Every contact got a uid and its full-text row; scores were computed.
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM contacts WHERE uid IS NULL OR length(uid) <> 36"), 0);
    // The generator never writes to the full-text table itself, so this shows that the plain
    // inserts and updates on contacts keep it filled.
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM contacts_fts"), c.n);
    EXPECT_GT(testing::Count(*db, "SELECT count(*) FROM contacts WHERE score > 0"), 0);
    // Scoring answers with the scores it had to change. There must be none, because SeedSeedFull
    // scores again after its last step.
    auto stale = TxV(*db, [](Q& q) { return ScoringRecomputeChanges(q); });
    ASSERT_TRUE(stale) << stale.error().Text();
    EXPECT_TRUE(stale->empty()) << stale->size() << " scores were stale";
    EXPECT_EQ(testing::Count(*db, "SELECT count(*) FROM deals WHERE uid IS NULL"), 0);
  }
}

TEST_F(SeedTest, RowsFollowTheirPatterns) {
  ASSERT_TRUE(Seed(*db_, 100));
  // The first company takes the first two draws.
  EXPECT_EQ(One<std::string>("SELECT name || ' ' || website || ' ' || name_norm || ' ' || domain_norm FROM companies "
                             "WHERE id = 1"),
            "Orbit Partners 1 https://orbitpartners1.example orbit partners 1 orbitpartners1.example");
  // The normalized phone is the ten digits without the +1 and the blanks; substr counts from 1, so
  // the middle group starts at 8 and the last at 12.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE email NOT GLOB '*.*[0-9]@example.com' "
                  "OR email_norm <> lower(email) OR phone NOT GLOB '+1 555 [0-9][0-9][0-9] [0-9][0-9][0-9][0-9]' "
                  "OR phone_norm <> '555' || substr(phone, 8, 3) || substr(phone, 12, 4) "
                  "OR title NOT IN ('CEO', 'Founder', 'Designer', 'CTO', 'Ops lead', 'Buyer')"),
            0);
  // In a new database ids start at 1, so id - 1 is the loop counter that ends the e-mail's local
  // part.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE email NOT LIKE '%' || (id - 1) || '@example.com'"), 0);

  // Sources by id; id mod 6 = 5 keeps none.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE source IS NOT CASE id % 6 WHEN 0 THEN 'referral' "
                  "WHEN 1 THEN 'website' WHEN 2 THEN 'event' WHEN 3 THEN 'cold outreach' WHEN 4 THEN 'import' END"),
            0);
  // The ids 5, 11, 17 and so on up to 95 make 16.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE id % 6 = 5 AND source IS NULL"), 16);

  // Board deals: ten per stage of the six built-in stages, closed only outside open stages,
  // every seventh in EUR, on contacts 1..60.
  EXPECT_EQ(Dump(*db_,
                 "SELECT stage_id, count(*), min(position), max(position) FROM deals WHERE position < 1000 "
                 "GROUP BY stage_id"),
            (std::vector<std::string>{"1|10|1.0|10.0|", "2|10|1.0|10.0|", "3|10|1.0|10.0|", "4|10|1.0|10.0|",
                                      "5|10|1.0|10.0|", "6|10|1.0|10.0|"}));
  // Compares two truth values: a row counts as wrong when it is open but has a close time, or is
  // not open and has none.
  EXPECT_EQ(Count("SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.position < 1000 "
                  "AND (s.kind = 'open') <> (d.closed_at IS NULL)"),
            0);
  // Board deals are the first deals inserted, so id - 1 is their loop counter.
  EXPECT_EQ(Count("SELECT count(*) FROM deals WHERE position < 1000 AND "
                  "(currency = 'EUR') <> ((id - 1) % 7 = 0)"),
            0);
  // Contacts start at 1 here and the deals walk up from the lowest contact, so both ids are equal.
  EXPECT_EQ(Count("SELECT count(*) FROM deals WHERE position < 1000 AND contact_id <> id"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM deals WHERE position < 1000 AND (title NOT LIKE '% project' "
                  "OR value_cents % 50000 <> 0 OR value_cents NOT BETWEEN 50000 AND 2000000)"),
            0);

  // History deals: every ninth in EUR; lost ones carry a built-in reason; the stage events run
  // through the open stages from none and end at a closed deal's own stage at its close time.
  EXPECT_EQ(Count("SELECT count(*) FROM deals WHERE position >= 1000 AND "
                  "(currency = 'EUR') <> ((CAST(position AS INTEGER) - 1000) % 9 = 0)"),
            0);
  // 5184000 seconds are the 60 days between creation and expected close.
  EXPECT_EQ(Count("SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.position >= 1000 "
                  "AND ((s.kind = 'lost') <> (d.lost_reason_id BETWEEN 1 AND 6) "
                  "OR (s.kind = 'open') <> (d.closed_at IS NULL) "
                  "OR d.expected_close_at <> d.created_at + 5184000 OR d.updated_at <> d.created_at)"),
            0);
  // One event without an origin for each of the 20 history deals; board deals have no events.
  EXPECT_EQ(Count("SELECT count(*) FROM deal_stage_events WHERE from_stage_id IS NULL"), 20);
  // Looks for deals without a fitting arrival. A closed deal needs an event into its own stage at
  // exactly its close time; for an open one an event into its stage at any time will do. AND binds
  // tighter than OR in SQL, so each half repeats the deal id.
  EXPECT_EQ(
      Count("SELECT count(*) FROM deals d WHERE d.position >= 1000 AND NOT EXISTS ("
            "SELECT 1 FROM deal_stage_events e WHERE e.deal_id = d.id AND e.to_stage_id = d.stage_id "
            "AND e.at IS d.closed_at OR e.deal_id = d.id AND d.closed_at IS NULL AND e.to_stage_id = d.stage_id)"),
      0);
  // Each event leaves the stage the previous one entered.
  EXPECT_EQ(Count("SELECT count(*) FROM deal_stage_events e WHERE e.from_stage_id IS NOT (SELECT p.to_stage_id "
                  "FROM deal_stage_events p WHERE p.deal_id = e.deal_id AND p.id < e.id ORDER BY p.id DESC LIMIT 1)"),
            0);

  // Follow-ups on contacts 1, 4, 7, ... and activities marked as seeded.
  EXPECT_EQ(Count("SELECT count(*) FROM followups WHERE contact_id <> 1 + ((id - 1) * 3) % 100 "
                  "OR note NOT IN ('Send proposal', 'Check in', 'Share invoice', 'Book a call')"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM activities WHERE body <> 'Seeded' "
                  "OR kind NOT IN ('call', 'email', 'meeting', 'note')"),
            0);
  // The window is five days back (432000) to nine days ahead (777600). The clock moves on between
  // seeding and this check, so only the lower bound gets five seconds of slack.
  EXPECT_EQ(Count("SELECT count(*) FROM followups WHERE due_at NOT BETWEEN unixepoch() - 432000 - 5 "
                  "AND unixepoch() + 777600"),
            0);

  // Custom values: whole objects with their keys in order, text values searchable.
  EXPECT_EQ(One<std::string>("SELECT json_remove(custom, '$.renewal_date') FROM contacts WHERE id = 10"),
            R"({"seats":4190,"industry":"Software","tier":"Silver","interests":["Design","Support"],)"
            R"("newsletter":true,"linkedin":"https://linkedin.example/in/c10"})");
  // Time that has passed since seeding makes the difference smaller, never larger, so again only
  // the lower bound is loosened.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE json_extract(custom, '$.renewal_date') - unixepoch() "
                  "NOT BETWEEN (id % 365) * 86400 - 5 AND (id % 365) * 86400"),
            0);
  // 3 * 37 % 200 + 1 is 112, times 10000.
  EXPECT_EQ(One<std::string>("SELECT custom FROM deals WHERE id = 3"),
            R"({"budget":1120000,"decision_maker":"Owner 3"})");
  // 2 * 13 % 900 + 1 is 27.
  EXPECT_EQ(One<std::string>("SELECT custom FROM companies WHERE id = 2"), R"({"employees":27})");
  // Ids with id % 4 = 2 are in Software, a quarter of the 100. The match shows that setting custom
  // values by SQL reaches the full-text index.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH 'Software'"), 25);
  // Positions start again at 0 for each entity, which is why budget and employees are both 0.
  EXPECT_EQ(Dump(*db_, "SELECT key, type, show_in_list, position FROM field_defs ORDER BY id"),
            (std::vector<std::string>{"seats|number|1|0|", "industry|text|1|1|", "tier|single_select|1|2|",
                                      "interests|multi_select|0|3|", "newsletter|checkbox|0|4|",
                                      "renewal_date|date|0|5|", "linkedin|url|0|6|", "budget|currency|0|0|",
                                      "decision_maker|text|0|1|", "employees|number|0|0|"}));
}

// Columns that hold times are left out or reduced to whether they are set, as closed_at is, and
// the renewal date is cut from the JSON, since the two runs may see different clocks.
TEST_F(SeedTest, TwoRunsOnTwoNewDatabasesGiveTheSameRows) {
  auto other = OpenDB(dir_ / "b" / "crm.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(Seed(*db_, 100));
  ASSERT_TRUE(Seed(*other, 100));
  // Everything apart from times and uids.
  const char* queries[] = {
      "SELECT id, name, website, name_norm, domain_norm, custom FROM companies ORDER BY id",
      "SELECT id, name, email, phone, title, company_id, email_norm, phone_norm, source, score, lifecycle, "
      "json_remove(custom, '$.renewal_date') FROM contacts ORDER BY id",
      "SELECT contact_id, tag_id FROM contact_tags ORDER BY 1, 2",
      "SELECT id, name FROM tags ORDER BY id",
      "SELECT id, contact_id, stage_id, title, value_cents, currency, position, closed_at IS NULL, lost_reason_id, "
      "custom FROM deals ORDER BY id",
      "SELECT deal_id, from_stage_id, to_stage_id FROM deal_stage_events ORDER BY id",
      "SELECT contact_id, note FROM followups ORDER BY id",
      "SELECT contact_id, kind, body FROM activities ORDER BY id",
      "SELECT entity, key, label, type, options, show_in_list, position FROM field_defs ORDER BY id",
  };
  for (const char* sql : queries) {
    auto a = Dump(*db_, sql);
    // Two empty results would be equal as well, so each query must return something.
    EXPECT_FALSE(a.empty()) << sql;
    EXPECT_EQ(a, Dump(*other, sql)) << sql;
  }
}

TEST_F(SeedTest, ASecondRunFailsAtTheFieldDefinitions) {
  ASSERT_TRUE(Seed(*db_, 10));
  // This run has written companies, contacts and deals by the time "Seats" is refused. Without the
  // rollback the count at the end would be 20.
  auto st = Seed(*db_, 10);
  ASSERT_FALSE(st);
  auto e = apperr::From(st.error());
  EXPECT_EQ(e->Code, "validation");
  EXPECT_EQ(e->Message, "There's already a field called \u201cSeats\u201d");
  // The caller's transaction undid the second run.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 10);
}

TEST_F(SeedTest, KeepsTheUsersOwnRows) {
  // A user's contact and tag come first; the generator builds on them.
  ASSERT_TRUE(db_->Tx([](Q& q) -> Status {
    // "Lead" differs from the generator's "lead" only in case and must block it, so these two tags
    // and the other five make 7.
    QV_TRY(q.Exec("INSERT INTO tags (name) VALUES ('Lead'), ('mine')"));
    QV_TRY(q.Exec("INSERT INTO contacts (name, source) VALUES ('Own Person', 'fair'), ('No Source', NULL)"));
    return {};
  }));
  ASSERT_TRUE(Seed(*db_, 10));
  EXPECT_EQ(Count("SELECT count(*) FROM tags"), 7);  // "lead" matches "Lead"
  EXPECT_EQ(One<std::string>("SELECT source FROM contacts WHERE id = 1"), "fair");
  // Only a missing source is filled in: id 2 gets the value for 2 % 6, while "fair" above is kept.
  EXPECT_EQ(One<std::string>("SELECT source FROM contacts WHERE id = 2"), "event");
  // Custom values go to every contact, the user's two included.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE custom = '{}'"), 0);
  // Board deals start at the lowest contact id, which here is the user's own contact.
  EXPECT_EQ(One("SELECT min(contact_id) FROM deals"), 1);
}

// Lost deals take only reasons that exist: after the user edited the list, or with none left.
TEST_F(SeedTest, LostDealsPickAmongTheExistingReasons) {
  ASSERT_TRUE(db_->Tx([](Q& q) -> Status {
    // The ids 11 and 17 are neither the built-in ones nor next to each other, so reasons taken
    // from a fixed range of numbers would show up.
    QV_TRY(
        q.Exec("DELETE FROM lost_reasons; INSERT INTO lost_reasons (id, name, position) VALUES (11, 'Budget', 0),"
               " (17, 'Silence', 1)"));
    return {};
  }));
  // Gives 10 history deals, enough with the fixed seed for both reasons to be drawn.
  ASSERT_TRUE(Seed(*db_, 50));
  EXPECT_EQ(Dump(*db_,
                 "SELECT DISTINCT lost_reason_id FROM deals d JOIN stages s ON s.id = d.stage_id"
                 " WHERE s.kind = 'lost' AND d.position >= 1000 ORDER BY 1"),
            (std::vector<std::string>{"11|", "17|"}));

  auto other = OpenDB(dir_ / "none" / "crm.db");
  ASSERT_TRUE(other->Tx([](Q& q) -> Status {
    QV_TRY(q.Exec("DELETE FROM lost_reasons"));
    return {};
  }));
  ASSERT_TRUE(Seed(*other, 50));
  // The first column proves that there are lost deals at all; count(lost_reason_id) skips NULLs,
  // so 0 means that none of them has a reason.
  EXPECT_EQ(Dump(*other,
                 "SELECT count(*) > 0, count(lost_reason_id) FROM deals d JOIN stages s ON s.id = d.stage_id"
                 " WHERE s.kind = 'lost' AND d.position >= 1000"),
            (std::vector<std::string>{"1|0|"}));
}

TEST_F(SeedTest, ZeroOnAnEmptyDatabaseWritesNothing) {
  // Zero is answered with success, and the check for n comes before the tags, so not even those
  // are written.
  auto st = Seed(*db_, 0);
  ASSERT_TRUE(st);
  EXPECT_EQ(Count("SELECT count(*) FROM companies"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tags"), 0);
}

TEST_F(SeedTest, NoStageIsAClearError) {
  ASSERT_TRUE(db_->Tx([](Q& q) -> Status {
    QV_TRY(q.Exec("DELETE FROM stages"));
    return {};
  }));
  // Five contacts ask for five board deals, so SeedSeed stops at its own stage check and the
  // history's message about an open stage is never reached.
  auto st = Seed(*db_, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(apperr::From(st.error())->Message, "Sample data needs at least one pipeline stage");
}

}  // namespace
}  // namespace qv::db
