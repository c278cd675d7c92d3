/*
 * Runs the built-in migrations on real SQLite files in a temporary directory and compares the
 * resulting schema, rows and triggers with literal expectations. Tests of upgrades follow one
 * path: open with the first n files, write rows with plain SQL, close, then reopen with a longer
 * list so that the remaining files run over that data. Dump turns query results into text, so a
 * single comparison covers whole tables, NULLs included. The fixture's hook and score backfill are
 * read at each open, so a test must set them beforehand. The last test checks the probability
 * formula without a database.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "apperr/error.h"
#include "db/testing.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using testing::Exec;
using testing::One;

// The shape of a version 7 UUID in lower case: the third group starts with the version digit 7 and
// the fourth with a variant digit from 8 to b.
const std::regex kUID("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Gives the first 13 characters of a version 7 UUID made at the given millisecond: twelve
// zero-padded hex digits with a dash after the eighth. For example 1700000000000 becomes
// "018bcfe5-6800".
std::string Hex12(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<long long>(ms));
  return std::string(buf, 8) + "-" + std::string(buf + 8, 4);
}

// Each test gets its own directory and a default database path in it. The file stays between opens
// within one test, which is what lets a test upgrade its own data.
class MigrateTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The wrapper stops here
    // too, before dir_ is used.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    path_ = (dir_ / "crm.db").string();
  }
  void TearDown() override { TempDirTest::TearDown(); }

  // Opens with only the first n built-in files (n = 12: all of them), file 3's backfill
  // replaced by scoreBackfill when one is given.
  std::unique_ptr<DB> OpenAt(size_t n, const std::string& path = {}) {
    const auto& all = BuiltinMigrations();
    // A copy of the leading files, so that replacing a backfill below leaves the shared built-in
    // list untouched. The minimum keeps the range valid when n exceeds the number of files.
    std::vector<Migration> list(all.begin(), all.begin() + std::min(n, all.size()));
    // Index 2 is file 3. A shorter list has no such entry, so opening at version 1 or 2 ignores
    // the replacement.
    if (scoreBackfill && list.size() >= 3) list[2].after = scoreBackfill;
    return testing::OpenDB(path.empty() ? path_ : path, list, preMigrate);
  }
  // Opens with the unchanged built-in list, so scoreBackfill has no effect here. A test that needs
  // the replacement must first pass version 3 through OpenAt.
  std::unique_ptr<DB> OpenAll(const std::string& path = {}) {
    return testing::OpenDB(path.empty() ? path_ : path, BuiltinMigrations(), preMigrate);
  }
  // Handed to the opens above.
  std::function<Status(Q&)> scoreBackfill;
  PreMigrateHookFn preMigrate;

  std::string path_;
};

// Every row of a query, columns joined by "|", NULL written as NULL, one line per row.
std::string Dump(DB& db, std::string_view sql) {
  std::string out;
  Status s = db.Read([&](Q& q) -> Status {
    auto rows = QV_TRY(q.Query(sql));
    while (rows.Next()) {
      const Row& r = rows.row();
      for (int i = 0; i < r.ColumnCount(); i++) {
        if (i) out += '|';
        // The word NULL keeps a missing value apart from an empty string, which would leave
        // nothing between the bars.
        out += r.IsNull(i) ? "NULL" : r.Text(i);
      }
      out += '\n';
    }
    return rows.Error();
  });
  // A failed query is reported but does not end the test; the caller then compares whatever text
  // was collected before the error.
  EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().Text());
  return out;
}

// Returns the error instead of failing the test, for statements that are expected to be refused.
// The transaction keeps a refused statement from leaving anything behind.
Status RunSql(DB& db, std::string_view sql) {
  return db.Tx([&](Q& q) -> Status {
    QV_TRY(q.Exec(sql));
    return {};
  });
}

// Objects and columns of every table, independent of the order objects were made in.
std::string Schema(DB& db) {
  // The stored SQL text is part of the comparison, so indexes and triggers must match in wording
  // as well as in name.
  std::string out = Dump(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  auto tables = ReadV(db, [](Q& q) {
    return QueryCol<std::string>(q, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  });
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    // Lists the columns with type, default and key position for each table. The name notnull is
    // quoted because SQLite also reads it as an operator.
    out += Dump(db,
                "SELECT '" + t + "', cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')");
  }
  return out;
}

TEST_F(MigrateTest, LoadMigrationsListsTheTwelveFilesWithTheirBackfills) {
  auto list = loadMigrations();
  std::vector<std::string> names;
  for (const auto& m : list) {
    names.push_back(m.name);
    EXPECT_FALSE(m.sql.empty()) << m.name;
    bool backfill = m.name.starts_with("0002") || m.name.starts_with("0003") || m.name.starts_with("0004");
    // Compared in both directions: the three named files must have a backfill, and the others must
    // have none.
    EXPECT_EQ(bool(m.after), backfill) << m.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"0001_init.sql", "0002_pipelines_data_quality.sql", "0003_leads_scoring.sql",
                                      "0004_pipeline_intelligence.sql", "0005_custom_fields_views.sql",
                                      "0006_plans_templates_snippets.sql", "0007_catalog_quotes_recurring.sql",
                                      "0008_rules_files_recurring.sql", "0009_stable_ids.sql", "0010_ai_assistant.sql",
                                      "0011_duplicate_scan_indexes.sql", "0012_quote_style.sql"}));
  // Equal addresses show that the second call returned the same list rather than building another.
  EXPECT_EQ(&BuiltinMigrations(), &BuiltinMigrations());
}

TEST_F(MigrateTest, NewDatabaseHoldsExactlyTheBuiltInRows) {
  // Counts hook calls to show that creating a new database, which has no earlier data to save,
  // does not ask for a snapshot.
  int hookCalls = 0;
  preMigrate = [&](Conn&, const std::string&, const std::string&) -> Status {
    hookCalls++;
    return {};
  };
  auto db = OpenAll();
  ASSERT_TRUE(db);
  EXPECT_EQ(hookCalls, 0);
  // The version equals the number of files applied, so a complete run over the twelve files ends
  // at 12.
  EXPECT_EQ(One(*db, "PRAGMA user_version"), 12);

  EXPECT_EQ(Dump(*db,
                 "SELECT id, name, position, kind, pipeline_id, probability, health_amber_days, health_red_days "
                 "FROM stages ORDER BY id"),
            "1|Lead|0|open|1|10|7|14\n"
            "2|Contacted|1|open|1|20|7|14\n"
            "3|Proposal|2|open|1|50|7|14\n"
            "4|Negotiation|3|open|1|75|7|14\n"
            "5|Won|4|won|1|100|7|14\n"
            "6|Lost|5|lost|1|0|7|14\n");
  EXPECT_EQ(Dump(*db, "SELECT id, name, position, is_default, archived_at FROM pipelines"), "1|Sales|0|1|NULL\n");
  // Ordering by rowid compares the weights in insertion order rather than alphabetically. There
  // are 15 rows, the count that the upgrade tests below look for again.
  EXPECT_EQ(Dump(*db, "SELECT key, weight FROM score_weights ORDER BY rowid"),
            "has_email|15\nhas_phone|10\nhas_company|10\nsource:referral|20\nsource:website|10\nsource:event|10\n"
            "source:cold outreach|0\nsource:import|0\nsource:other|0\nrecency_30|25\nrecency_60|15\nrecency_90|5\n"
            "deal_any|10\ndeal_1000|15\ndeal_10000|25\n");
  EXPECT_EQ(Dump(*db, "SELECT id, name, position FROM lost_reasons ORDER BY id"),
            "1|Price|0\n2|Timing|1\n3|Competitor|2\n4|No response|3\n5|Not a fit|4\n6|Other|5\n");
  EXPECT_EQ(Dump(*db, "SELECT id, name, position FROM dashboards"), "1|Sales overview|0\n");
  EXPECT_EQ(
      Dump(*db, "SELECT id, dashboard_id, report, config, x, y, w, h FROM dashboard_tiles ORDER BY id"),
      "1|1|kpi|{\"metric\":\"open_pipeline\",\"chart\":\"number\",\"title\":\"Open pipeline\"}|0|0|3|2\n"
      "2|1|kpi|{\"metric\":\"weighted_forecast\",\"chart\":\"number\",\"title\":\"Weighted forecast\"}|3|0|3|2\n"
      "3|1|kpi|{\"metric\":\"win_rate_quarter\",\"chart\":\"number\",\"title\":\"Win rate this quarter\"}|6|0|3|2\n"
      "4|1|kpi|{\"metric\":\"closing_30\",\"chart\":\"number\",\"title\":\"Closing in 30 days\"}|9|0|3|2\n"
      "5|1|lost_reasons|{\"chart\":\"bar\",\"title\":\"Lost reasons\",\"range\":\"last_90\"}|0|2|8|4\n"
      "6|1|kpi|{\"metric\":\"overdue_followups\",\"chart\":\"number\",\"title\":\"Overdue follow-ups\"}|8|2|4|2\n");
  EXPECT_EQ(
      Dump(
          *db,
          "SELECT id, entity, name, filters, sort, columns, group_by, layout, pinned, position FROM views ORDER BY id"),
      "1|contact|All|[]|NULL|NULL|NULL|table|1|0\n"
      "2|contact|Customers|[{\"field\":\"lifecycle\",\"op\":\"is\",\"value\":\"customer\"}]|NULL|NULL|NULL|table|1|1\n"
      "3|contact|Leads|[{\"field\":\"lifecycle\",\"op\":\"is\",\"value\":\"lead\"}]|[{\"field\":\"score\",\"desc\":"
      "true}]"
      "|NULL|NULL|table|1|2\n"
      "4|contact|Not contacted in 30 days|[{\"or\":[{\"field\":\"days_since_last_contact\",\"op\":\"gt\",\"value\":30},"
      "{\"field\":\"last_contacted_at\",\"op\":\"is_empty\"}]}]|[{\"field\":\"last_contacted_at\",\"desc\":false}]"
      "|NULL|NULL|table|1|3\n"
      "5|deal|Closing this month|[{\"field\":\"status\",\"op\":\"is\",\"value\":\"open\"},"
      "{\"field\":\"expected_close_at\",\"op\":\"after\",\"value\":\"start_of_month\"},"
      "{\"field\":\"expected_close_at\",\"op\":\"before\",\"value\":\"end_of_month\"}]"
      "|[{\"field\":\"expected_close_at\",\"desc\":false}]|NULL|NULL|table|1|0\n"
      "6|deal|Stale|[{\"field\":\"status\",\"op\":\"is\",\"value\":\"open\"},"
      "{\"field\":\"days_since_activity\",\"op\":\"gt\",\"value\":14}]|[{\"field\":\"days_since_activity\",\"desc\":"
      "true}]"
      "|NULL|NULL|table|1|1\n"
      "7|deal|High value|[{\"field\":\"status\",\"op\":\"is\",\"value\":\"open\"},{\"field\":\"value\",\"op\":\"gt\","
      "\"value\":999999}]|[{\"field\":\"value\",\"desc\":true}]|NULL|NULL|table|1|2\n");
  EXPECT_EQ(Dump(*db, "SELECT id, kind, name, subject FROM templates ORDER BY id"),
            "1|email|Intro|Quick hello from {my_name}\n"
            "2|email|Check-in|Following up\n"
            "3|email|Proposal follow-up|Your proposal for {deal_title|our work together}\n");
  // Read in id order, so index 0 below is the intro template and index 2 the proposal follow-up.
  auto bodies = ReadV(*db, [](Q& q) { return QueryCol<std::string>(q, "SELECT body FROM templates ORDER BY id"); });
  ASSERT_TRUE(bodies);
  // The templates share a greeting with a fallback for a missing first name and a sign-off; only
  // the text between them differs.
  for (const auto& b : *bodies) {
    EXPECT_TRUE(b.starts_with("Hi {first_name|there},\n\n")) << b;
    EXPECT_TRUE(b.ends_with("\n\nBest,\n{my_name}")) << b;
  }
  EXPECT_NE((*bodies)[0].find("{booking_link}"), std::string::npos);
  EXPECT_NE((*bodies)[2].find("{deal_title|the project} ({deal_value})"), std::string::npos);
  EXPECT_EQ(Dump(*db, "SELECT id, name, description, mode FROM plans ORDER BY id"),
            "1|New lead outreach|Email on day 0, call on day 3, email on day 7.|chained\n"
            "2|Proposal chase|Follow up a sent proposal until you hear back.|chained\n");
  EXPECT_EQ(Dump(*db,
                 "SELECT id, plan_id, position, kind, title, delay_days, delay_from, business_days, template_id "
                 "FROM plan_steps ORDER BY id"),
            "1|1|0|email|Send intro email|0|start|0|1\n"
            "2|1|1|call|Call to introduce yourself|3|start|0|NULL\n"
            "3|1|2|email|Send a check-in email|7|start|0|2\n"
            "4|2|0|email|Follow up on the proposal|2|previous|1|3\n"
            "5|2|1|call|Call about the proposal|3|previous|1|NULL\n"
            "6|2|2|email|Last check-in on the proposal|5|previous|1|2\n");
  EXPECT_EQ(Dump(*db, "SELECT id, shortcut FROM snippets ORDER BY id"), "1|thanks\n2|call\n3|sig\n");
  // Two rows come back, and the second one contains a line break of its own. The last two lines of
  // the expected text are therefore both snippet 3.
  EXPECT_EQ(Dump(*db, "SELECT body FROM snippets WHERE id IN (1, 3) ORDER BY id"),
            "Thanks so much for your time today, {first_name|there}.\nBest,\n{my_name}\n");
  // Checks the content loosely with wildcards, but requires the text to be a single line: char(10)
  // is the line feed.
  EXPECT_EQ(One(*db,
                "SELECT count(*) FROM snippets WHERE id = 2 AND body LIKE '%20 minutes%{booking_link}%' "
                "AND instr(body, char(10)) = 0"),
            1);
  EXPECT_EQ(Dump(*db, "SELECT id, next FROM quote_sequence"), "1|1\n");
  EXPECT_EQ(Dump(*db,
                 "SELECT id, name, enabled, trigger, trigger_config, conditions, actions, position FROM rules "
                 "ORDER BY id"),
            "1|New deal: follow up in 2 days|0|deal_created|NULL|[]|"
            "[{\"type\":\"create_followup\",\"days\":2,\"note\":\"Follow up on the new deal\"}]|0\n"
            "2|Stale deal: 14 days with no activity|0|no_activity|{\"entity\":\"deal\",\"days\":14}|"
            "[{\"field\":\"status\",\"op\":\"is\",\"value\":\"open\"}]|"
            "[{\"type\":\"create_followup\",\"days\":0,\"note\":\"This deal has gone quiet; check in\"}]|1\n"
            "3|Won deal: customer and client tag|0|deal_won|NULL|[]|"
            "[{\"type\":\"set_lifecycle\",\"value\":\"customer\"},{\"type\":\"add_tag\",\"tag\":\"client\"}]|2\n");

  // No other rows anywhere (full-text shadow tables aside).
  const std::set<std::string> seeded = {
      "stages", "pipelines",  "score_weights", "lost_reasons",   "dashboards", "dashboard_tiles", "views", "templates",
      "plans",  "plan_steps", "snippets",      "quote_sequence", "rules"};
  // In LIKE the underscore stands for one character, so the pattern needs something after "fts".
  // It drops shadow tables such as contacts_fts_data but keeps contacts_fts itself, which ends
  // there.
  auto tables = ReadV(*db, [](Q& q) {
    return QueryCol<std::string>(
        q, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '%fts_%' ORDER BY name");
  });
  ASSERT_TRUE(tables);
  // The full list is spelled out so that a table added by a later file fails here until someone
  // decides whether it starts empty or seeded.
  EXPECT_EQ(*tables, (std::vector<std::string>{"activities",
                                               "activities_body_fts",
                                               "ai_actions",
                                               "ai_messages",
                                               "ai_messages_fts",
                                               "ai_threads",
                                               "ai_usage",
                                               "attachments",
                                               "companies",
                                               "contact_tags",
                                               "contacts",
                                               "contacts_fts",
                                               "dashboard_tiles",
                                               "dashboards",
                                               "deal_stage_events",
                                               "deals",
                                               "deals_title_fts",
                                               "duplicate_dismissals",
                                               "field_defs",
                                               "field_indexes",
                                               "field_value_archive",
                                               "followups",
                                               "forecast_snapshots",
                                               "lost_reasons",
                                               "merges",
                                               "pipelines",
                                               "plan_runs",
                                               "plan_steps",
                                               "plans",
                                               "products",
                                               "quote_lines",
                                               "quote_sequence",
                                               "quotes",
                                               "rule_runs",
                                               "rules",
                                               "score_weights",
                                               "settings",
                                               "snippets",
                                               "stage_plan_fired",
                                               "stage_plans",
                                               "stage_required_fields",
                                               "stages",
                                               "tags",
                                               "templates",
                                               "views"}));
  for (const auto& t : *tables) {
    if (!seeded.contains(t)) {
      // The name in the failure message tells which table held an unexpected row, since the loop
      // continues after a mismatch.
      EXPECT_EQ(One(*db, "SELECT count(*) FROM " + t), 0) << t;
    }
  }

  // Built-in rows carry stable ids; those made by one backfill statement share its time.
  for (const char* t : {"stages", "pipelines", "lost_reasons", "dashboards", "views", "templates", "plans",
                        "plan_steps", "snippets", "rules"}) {
    auto uids = ReadV(*db, [&](Q& q) { return QueryCol<std::string>(q, std::string("SELECT uid FROM ") + t); });
    ASSERT_TRUE(uids);
    for (const auto& u : *uids) EXPECT_TRUE(std::regex_match(u, kUID)) << t << ": " << u;
  }
  // The first 13 characters hold the whole millisecond timestamp, so one distinct value means that
  // the six stages were stamped with the same time.
  EXPECT_EQ(One(*db, "SELECT count(DISTINCT substr(uid, 1, 13)) FROM stages"), 1);
  // With equal timestamps, only the remaining digits can tell the six ids apart. This shows that
  // they are drawn per row and not per statement.
  EXPECT_EQ(One(*db, "SELECT count(DISTINCT uid) FROM stages"), 6);
}

// Rows using only columns of the first schema, so any version can take them.
void FillVersionOneData(DB& db) {
  // Parents come before children so that the references hold. The rows mix live and binned
  // records, an address with spaces and capitals, a formatted and a very short phone number, and a
  // contact with neither, to give the key and lifecycle steps different cases. Deal 1 carries two
  // recorded stage changes; deals 2 and 3 stand in the won stage without any.
  Exec(db,
       "INSERT INTO companies (id, name, website, created_at) VALUES (1, 'Acme, Inc.', 'https://www.Acme.com/x', 1000);"
       "INSERT INTO companies (id, name, deleted_at) VALUES (2, 'Globex GmbH', 5);"
       "INSERT INTO contacts (id, company_id, name, email, phone, created_at) "
       "  VALUES (1, 1, 'Ann Lee', ' Ann@Example.COM ', '+1 (555) 123-4567', 1700000000);"
       "INSERT INTO contacts (id, name, email, phone, deleted_at) VALUES (2, 'Bob Binned', 'bob@x.org', '12345', 7);"
       "INSERT INTO contacts (id, name) VALUES (3, 'Cy Nobody');"
       "INSERT INTO tags (id, name) VALUES (1, 'vip');"
       "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1);"
       "INSERT INTO deals (id, contact_id, company_id, stage_id, title, position, created_at) "
       "  VALUES (1, 1, 1, 3, 'Big deal', 1.0, 1000);"
       "INSERT INTO deals (id, contact_id, stage_id, title, position, created_at) VALUES (2, 3, 5, 'Won one', 1.0, "
       "1500);"
       "INSERT INTO deals (id, contact_id, stage_id, title, position, created_at, deleted_at) "
       "  VALUES (3, 2, 5, 'Binned win', 2.0, 1600, 9);"
       "INSERT INTO activities (contact_id, deal_id, kind, body, created_at) VALUES "
       "  (1, 1, 'stage_change', 'Big deal: Lead → Contacted', 2000),"
       "  (1, 1, 'stage_change', 'Big deal: Contacted → Proposal', 3000),"
       "  (1, NULL, 'call', NULL, 2500),"
       "  (3, NULL, 'note', 'hello', 2600);"
       "INSERT INTO followups (contact_id, deal_id, due_at, note) VALUES (1, 1, 4000, 'call back');");
}

TEST_F(MigrateTest, EveryOlderVersionUpgradesToTheFreshSchema) {
  std::string fresh;
  {
    // The reference lives in its own file and is closed before the loop, so the upgrades below
    // cannot change it.
    auto db = OpenAll((dir_ / "fresh.db").string());
    ASSERT_TRUE(db);
    fresh = Schema(*db);
  }
  // Version 12 is left out because a database already there has nothing to upgrade; the fresh one
  // covers it.
  for (size_t n = 1; n <= 11; n++) {
    SCOPED_TRACE("from version " + std::to_string(n));
    fs::remove(path_);
    // The write-ahead log and shared-memory files belong to the removed database. Left behind, an
    // old log could be taken for part of the new file of the same name.
    fs::remove(path_ + "-wal");
    fs::remove(path_ + "-shm");
    {
      auto db = OpenAt(n);
      ASSERT_TRUE(db);
      // A fatal check, since filling the wrong version would make the rest of this round
      // meaningless.
      ASSERT_EQ(One(*db, "PRAGMA user_version"), int64_t(n));
      FillVersionOneData(*db);
    }
    auto db = OpenAll();
    ASSERT_TRUE(db);
    EXPECT_EQ(One(*db, "PRAGMA user_version"), 12);
    // The history must not show in the result: tables altered step by step have to end up with the
    // same text and columns as those of a fresh database.
    EXPECT_EQ(Schema(*db), fresh);
    EXPECT_EQ(Dump(*db, "PRAGMA foreign_key_check"), "");
    // Built-in rows are there whatever the starting point, and the user's rows survived.
    EXPECT_EQ(Dump(*db,
                   "SELECT (SELECT count(*) FROM stages), (SELECT count(*) FROM views), "
                   "(SELECT count(*) FROM rules), (SELECT count(*) FROM score_weights), "
                   "(SELECT count(*) FROM contacts), (SELECT count(*) FROM activities)"),
              "6|7|3|15|3|4\n");
    // One full-text row per live contact, with its company's name and no custom text yet.
    EXPECT_EQ(Dump(*db, "SELECT rowid, name, company, custom FROM contacts_fts ORDER BY rowid"),
              "1|Ann Lee|Acme, Inc.|NULL\n3|Cy Nobody|NULL|NULL\n");
    // Covers both ways to an id: rows written before file 9 get theirs during the upgrade, later
    // ones at insertion.
    EXPECT_EQ(One(*db, "SELECT count(*) FROM contacts WHERE uid IS NULL"), 0);
    // From version 2 on, the plain inserts come after file 2's backfill, which does not run again.
    // Only the start at version 1 can therefore expect filled keys.
    if (n == 1) {  // rows written before the keys existed get them from the backfill
      EXPECT_EQ(Dump(*db, "SELECT email_norm, phone_norm FROM contacts WHERE id = 1"), "ann@example.com|5551234567\n");
    }
  }
}

TEST_F(MigrateTest, BackfillsFillKeysLifecycleProbabilitiesAndStageHistory) {
  int scoreCalls = 0;
  // Replaces the real rescoring with a fixed write, so that this test does not depend on the
  // scoring rules. The value 42 is looked for again at the end, to show that the write was
  // committed and that later files kept it.
  scoreBackfill = [&](Q& q) -> Status {
    scoreCalls++;
    // Runs inside file 3's transaction: its weights are there, the version is not yet moved.
    EXPECT_EQ(*QueryOne<int64_t>(q, "SELECT count(*) FROM score_weights"), 15);
    EXPECT_EQ(*QueryOne<int64_t>(q, "PRAGMA user_version"), 2);
    QV_TRY(q.Exec("UPDATE contacts SET score = 42 WHERE id = 1"));
    return {};
  };
  {
    // Stops at version 1 so that the rows exist before files 2, 3 and 4 run their backfills over
    // them.
    auto db = OpenAt(1);
    ASSERT_TRUE(db);
    FillVersionOneData(*db);
    // A stage of the user's own, and stage changes that cannot all be read back.
    Exec(*db,
         "INSERT INTO stages (id, name, position, kind) VALUES (7, 'Demo', 6, 'open');"
         "INSERT INTO deals (id, stage_id, title, position, created_at) VALUES (4, 6, 'Odd', 1.0, 50);"
         "INSERT INTO activities (deal_id, kind, body, created_at) VALUES "
         "  (4, 'stage_change', 'Old: Gone → Proposal', 100),"
         "  (4, 'stage_change', 'Odd: Proposal → Vanished', 110),"
         "  (4, 'stage_change', 'no colon → here', 120),"
         "  (4, 'stage_change', NULL, 130),"
         "  (4, 'stage_change', 'Odd: no arrow', 140),"
         "  (4, 'stage_change', 'A: B:  Lead   →  Won ', 150),"
         "  (4, 'note', 'Odd: Lead → Lost', 160);");
  }
  {
    // Applies files 2 and 3 only. Pipelines exist from here on but file 4 has not run, so the rows
    // added below are still picked up by its backfill.
    auto db = OpenAt(3);
    ASSERT_TRUE(db);
    EXPECT_EQ(scoreCalls, 1);
    // A second pipeline whose stage names overlap the first one's.
    Exec(*db,
         "INSERT INTO pipelines (id, name, position) VALUES (2, 'Hiring', 1);"
         "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES "
         "  (10, 'Lead', 0, 'open', 2), (11, 'Qualify', 1, 'open', 2), (12, 'Demo', 2, 'open', 2),"
         "  (13, 'Closed', 3, 'won', 2);"
         "INSERT INTO deals (id, stage_id, title, position, created_at) VALUES (5, 13, 'Hire', 1.0, 10);"
         "INSERT INTO activities (deal_id, kind, body, created_at) VALUES (5, 'stage_change', 'Hire: Lead → Closed', "
         "20);");
  }
  // File 4 now sees both pipelines. In the first, Demo is the last of five open stages: 4 * 70 / 4
  // + 10 = 80. In the second, Qualify is index 1 of three: 1 * 70 / 2 + 10 = 45, and Demo there
  // reaches 80 as index 2.
  auto db = OpenAll();
  ASSERT_TRUE(db);
  // Still one call: file 3 was applied by the previous open and is not repeated.
  EXPECT_EQ(scoreCalls, 1);

  // Keys for every row, binned ones included.
  EXPECT_EQ(Dump(*db, "SELECT id, email_norm, phone_norm FROM contacts ORDER BY id"),
            "1|ann@example.com|5551234567\n2|bob@x.org|NULL\n3|NULL|NULL\n");
  EXPECT_EQ(Dump(*db, "SELECT id, name_norm, domain_norm FROM companies ORDER BY id"),
            "1|acme|acme.com\n2|globex|NULL\n");
  // Lifecycle from live deals only; the score slot's write stayed.
  EXPECT_EQ(Dump(*db, "SELECT id, lifecycle, score FROM contacts ORDER BY id"),
            "1|qualified|42\n2|lead|0\n3|customer|0\n");
  // Probabilities per pipeline: known names, else spread over the open stages.
  EXPECT_EQ(Dump(*db, "SELECT id, pipeline_id, probability FROM stages ORDER BY id"),
            "1|1|10\n2|1|20\n3|1|50\n4|1|75\n5|1|100\n6|1|0\n7|1|80\n"
            "10|2|10\n11|2|45\n12|2|80\n13|2|100\n");
  // Deal 4 has six stage changes but only two usable targets. Three bodies cannot be split or are
  // NULL, and "Vanished" names no stage. The first readable change has the unknown source "Gone",
  // so the opening event falls back to the current stage 6. For deal 5, "Lead" gives 10 and not 1,
  // because the search stays within pipeline 2.
  EXPECT_EQ(Dump(*db, "SELECT deal_id, from_stage_id, to_stage_id, at FROM deal_stage_events ORDER BY deal_id, at, id"),
            "1|NULL|1|1000\n1|1|2|2000\n1|2|3|3000\n"  // from the recorded changes
            "2|NULL|5|1500\n"                          // no changes: its current stage
            "3|NULL|5|1600\n"                          // binned deals too
            "4|NULL|6|50\n4|NULL|3|100\n4|1|5|150\n"   // unknown source kept as NULL, unknown target dropped
            "5|NULL|10|10\n5|10|13|20\n");             // names looked up in the deal's own pipeline

  // Stable ids of old rows carry their creation time.
  auto uid = ReadV(*db, [](Q& q) { return QueryOne<std::string>(q, "SELECT uid FROM contacts WHERE id = 1"); });
  ASSERT_TRUE(uid);
  EXPECT_TRUE(std::regex_match(*uid, kUID)) << *uid;
  // Contact 1 was created at 1700000000 seconds, while the id holds milliseconds, hence the
  // factor. The id must start with that time and not with the time of the upgrade.
  EXPECT_TRUE(uid->starts_with(Hex12(1700000000LL * 1000))) << *uid;
}

TEST_F(MigrateTest, QuotesFromBeforeTheStyleColumnReadBackAsLedger) {
  {
    // Version 11 is the last one without the style column, so the quote below is written without
    // naming a style.
    auto db = OpenAt(11);
    ASSERT_TRUE(db);
    Exec(*db,
         "INSERT INTO deals (id, stage_id, title, position) VALUES (1, 1, 'D', 1.0);"
         "INSERT INTO quotes (deal_id, number, issue_date, currency) VALUES (1, 'Q-0001', 0, 'USD');");
  }
  auto db = OpenAll();
  ASSERT_TRUE(db);
  // An older quote gets a definite style from the upgrade, so code that reads it does not meet
  // NULL.
  EXPECT_EQ(Dump(*db, "SELECT number, style FROM quotes"), "Q-0001|ledger\n");
}

TEST_F(MigrateTest, FailingFileKeepsThePreviousVersion) {
  {
    // Version 4 leaves file 5 as the first pending one, so the error below must name it.
    auto db = OpenAt(4);
    ASSERT_TRUE(db);
    Exec(*db, "CREATE TABLE field_defs (x)");  // file 5 creates this table
  }
  // Opens without options and so uses the built-in list. The error is examined here, which is why
  // the fixture's helper is not used.
  auto r = DB::Open(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "migration 5: table field_defs already exists");
  // The message names the file that failed, while the code lets callers recognise a database error
  // without reading the text.
  EXPECT_EQ(apperr::From(r.error())->Code, "db");
  // Opens with four files so that nothing is pending. The full list would run into the same
  // conflict again and hide the state to be checked.
  auto db = OpenAt(4);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "PRAGMA user_version"), 4);
  // Nothing of file 5 remains.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM pragma_table_info('contacts') WHERE name = 'custom'"), 0);
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'views'"), 0);

  // A copy, since the built-in list is const and shared with the other tests.
  std::vector<Migration> broken = BuiltinMigrations();
  broken[2].after = [](Q&) -> Status { return Fail(Err::Plain("scoring broke")); };
  // The connection is closed before its file is removed, so that the next open starts from a new,
  // empty database.
  db.reset();
  fs::remove(path_);
  // Creates the database at version 2 and closes it at once; only the file is needed.
  OpenAt(2).reset();
  r = DB::Open(path_, broken);
  ASSERT_FALSE(r);
  // The wording tells a failed backfill apart from failed SQL, which is reported without the word
  // "backfill".
  EXPECT_EQ(r.error().Text(), "migration 3 backfill: scoring broke");
  db = OpenAt(2);
  EXPECT_EQ(One(*db, "PRAGMA user_version"), 2);
  // File 3's SQL had already succeeded and created this table when the backfill failed. Its
  // absence shows that both run in one transaction and are undone together.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'score_weights'"), 0);
}

TEST_F(MigrateTest, SnapshotHookRunsOnceBeforeThePendingFiles) {
  OpenAt(3).reset();
  std::vector<std::string> labels;
  // The first hook inspects the database and then refuses. It must see version 3, since a snapshot
  // taken after the first pending file would no longer hold the old state.
  preMigrate = [&](Conn& c, const std::string& path, const std::string& label) -> Status {
    labels.push_back(label);
    EXPECT_EQ(path, path_);
    EXPECT_EQ(*QueryOne<int64_t>(c, "PRAGMA user_version"), 3);
    return Fail(apperr::IO("backups: permission denied"));
  };
  // Only the hook is set, so the list stays the built-in one and nine files are pending.
  auto r = DB::Open(path_, {.preMigrate = preMigrate});
  ASSERT_FALSE(r);
  // The hook's own error comes back without a "migration" prefix, because no file had been
  // started.
  EXPECT_EQ(r.error().Text(), "file error: backups: permission denied");
  EXPECT_EQ(labels, std::vector<std::string>{"pre-v1.0.0"});
  {
    // The hook is cleared first, so that this look at the file cannot be affected by it.
    preMigrate = nullptr;
    auto db = OpenAt(3);
    EXPECT_EQ(One(*db, "PRAGMA user_version"), 3);  // the hook's failure blocked every file
  }

  // From here on the hook succeeds and adds to the same labels, so the counts below include the
  // refused attempt.
  preMigrate = [&](Conn&, const std::string&, const std::string& label) -> Status {
    labels.push_back(label);
    return {};
  };
  {
    auto db = OpenAll();
    ASSERT_TRUE(db);
    EXPECT_EQ(One(*db, "PRAGMA user_version"), 12);
  }
  // One label from the refused open and one from this one. Nine files were applied, so the hook
  // runs per upgrade and not per file.
  EXPECT_EQ(labels.size(), 2u);
  OpenAll().reset();  // current: no hook, nothing pending
  EXPECT_EQ(labels.size(), 2u);

  // A newer file than this program: nothing runs, nothing is reported.
  {
    auto db = OpenAll();
    // Raises the stored version above the 12 files of the list, as if a later program had used
    // this database.
    ASSERT_TRUE(db->Write([](Conn& c) -> Status {
      QV_TRY(c.Exec("PRAGMA user_version = 15"));
      return {};
    }));
  }
  auto db = OpenAll();
  ASSERT_TRUE(db);
  // The version is neither lowered nor refused; the open succeeds with 15 still in place.
  EXPECT_EQ(One(*db, "PRAGMA user_version"), 15);
  EXPECT_EQ(labels.size(), 2u);
}

TEST_F(MigrateTest, MigrateToCountsTheFilesItApplied) {
  OpenAt(3).reset();
  // A bare connection does not migrate by itself, unlike DB::Open, so the files are still pending
  // when the functions are called directly.
  auto conn = Conn::Open(path_, {});
  ASSERT_TRUE(conn);
  const auto& list = BuiltinMigrations();
  // Twelve files minus the three already applied leaves 9, and the run below must report the same
  // number.
  EXPECT_EQ(*Pending(**conn, list.size()), 9);
  auto n = MigrateTo(**conn, list, int64_t(list.size()));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 9);
  EXPECT_EQ(*Pending(**conn, list.size()), 0);
  // Running again applies nothing and returns 0 rather than an error, so a repeated call does no
  // harm.
  EXPECT_EQ(*MigrateTo(**conn, list, int64_t(list.size())), 0);
}

TEST_F(MigrateTest, TriggersKeepDerivedDataInStep) {
  auto db = OpenAll();
  ASSERT_TRUE(db);
  // Counts the contacts found by a full-text query. The text is placed between single quotes in
  // the SQL, so it must not contain one.
  auto found = [&](const std::string& match) {
    return One(*db, "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH '" + match + "'");
  };
  // The custom value mixes a string, a list of strings, a number and a boolean to show which of
  // them reach the index. The second contact is binned from the start.
  Exec(*db,
       "INSERT INTO companies (id, name) VALUES (1, 'Acme');"
       "INSERT INTO contacts (id, company_id, name, email, custom) VALUES (1, 1, 'Zoë Quill', 'zq@acme.test', "
       "  '{\"tier\":\"Gold\",\"areas\":[\"Design\",\"Support\"],\"seats\":4242,\"vip\":true}');"
       "INSERT INTO contacts (id, company_id, name, deleted_at) VALUES (2, 1, 'Binned Person', 5);");
  // Strings and list elements are joined with spaces in their order; the number and the boolean
  // are left out. The binned contact has no row.
  EXPECT_EQ(Dump(*db, "SELECT rowid, company, custom FROM contacts_fts"), "1|Acme|Gold Design Support\n");
  EXPECT_EQ(found("gold"), 1);
  EXPECT_EQ(found("design"), 1);
  EXPECT_EQ(found("support"), 1);
  EXPECT_EQ(found("4242"), 0);  // numbers are not indexed
  EXPECT_EQ(found("zoe"), 1);   // diacritics removed
  EXPECT_EQ(found("qu*"), 1);   // prefix search

  // The contact itself is not touched, so its index row can only follow through a trigger on
  // companies. The column prefix in the searches rules out a hit in another column.
  Exec(*db, "UPDATE companies SET name = 'Initech' WHERE id = 1");
  EXPECT_EQ(found("company:initech"), 1);
  EXPECT_EQ(found("company:acme"), 0);
  // Setting deleted_at takes the contact out of the index although its row in contacts remains.
  Exec(*db, "UPDATE contacts SET deleted_at = 10 WHERE id = 1");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM contacts_fts"), 0);
  Exec(*db, "UPDATE companies SET name = 'Umbrella' WHERE id = 1");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM contacts_fts"), 0);  // binned contacts keep no row
  // The company was renamed while the contact was binned, so restoring has to read the name afresh
  // instead of bringing back the old text.
  Exec(*db, "UPDATE contacts SET deleted_at = NULL WHERE id = 1");
  EXPECT_EQ(found("company:umbrella"), 1);  // back with the current company name
  // The old word must vanish as well as the new one appear; an index that only added text would
  // still find "gold".
  Exec(*db, "UPDATE contacts SET custom = '{\"tier\":\"Silver\"}' WHERE id = 1");
  EXPECT_EQ(found("gold"), 0);
  EXPECT_EQ(found("silver"), 1);
  // A real delete, in contrast to binning above; the index row has to go with it.
  Exec(*db, "DELETE FROM contacts WHERE id = 1");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM contacts_fts"), 0);

  // last_contacted_at only moves forward, and only for calls, e-mails and meetings.
  Exec(*db,
       "INSERT INTO contacts (id, name, last_contacted_at, updated_at) VALUES (3, 'C', 5000, 77);"
       "INSERT INTO contacts (id, name, updated_at) VALUES (4, 'D', 77);"
       "INSERT INTO activities (contact_id, kind, created_at) VALUES (3, 'call', 3000);");
  // A call logged late, at 3000, lies before the stored 5000 and must not move the date back.
  EXPECT_EQ(One(*db, "SELECT last_contacted_at FROM contacts WHERE id = 3"), 5000);
  Exec(*db, "INSERT INTO activities (contact_id, kind, created_at) VALUES (3, 'meeting', 7000)");
  EXPECT_EQ(One(*db, "SELECT last_contacted_at FROM contacts WHERE id = 3"), 7000);
  // A note at 9000 is newer than the meeting, so if the date stays at 7000 only the kind can be
  // the reason.
  Exec(*db, "INSERT INTO activities (contact_id, kind, created_at) VALUES (3, 'note', 9000)");
  EXPECT_EQ(One(*db, "SELECT last_contacted_at FROM contacts WHERE id = 3"), 7000);
  // Contact 4 has no date yet. Even the small time 100 must be taken, which a plain comparison
  // with NULL would prevent.
  Exec(*db, "INSERT INTO activities (contact_id, kind, created_at) VALUES (4, 'email', 100)");
  // Both rows keep updated_at at 77: logging an activity does not count as an edit of the contact.
  EXPECT_EQ(Dump(*db, "SELECT id, last_contacted_at, updated_at FROM contacts WHERE id IN (3, 4) ORDER BY id"),
            "3|7000|77\n4|100|77\n");

  // Stable ids: made by the trigger from the current time, or kept when supplied.
  int64_t before = One(*db, "SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER)");
  // Covers a generated id, a supplied one that does not even look like a UUID, and a second table
  // with its own trigger.
  Exec(*db,
       "INSERT INTO contacts (id, name) VALUES (5, 'E');"
       "INSERT INTO contacts (id, name, uid) VALUES (6, 'F', 'my-own-id');"
       "INSERT INTO ai_threads (id, provider, model) VALUES (1, 'openai', 'gpt');");
  // Together with the reading taken before the inserts, this encloses the moment at which the ids
  // were made.
  int64_t after = One(*db, "SELECT CAST(unixepoch('subsec') * 1000 AS INTEGER)");
  auto uids = ReadV(*db, [](Q& q) {
    return QueryCol<std::string>(q, "SELECT uid FROM contacts WHERE id = 5 UNION ALL SELECT uid FROM ai_threads");
  });
  ASSERT_TRUE(uids);
  for (const auto& u : *uids) {
    ASSERT_TRUE(std::regex_match(u, kUID)) << u;
    // Joins the two leading groups without the dash at index 8, the reverse of Hex12, to get the
    // 48-bit millisecond value back.
    std::string hex = u.substr(0, 8) + u.substr(9, 4);
    int64_t ms = std::stoll(hex, nullptr, 16);
    // Both bounds are inclusive because the readings and the inserts can fall within the same
    // millisecond.
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
  EXPECT_EQ(Dump(*db, "SELECT uid FROM contacts WHERE id = 6"), "my-own-id\n");
  // The two names differ, so only the repeated uid can cause the refusal.
  EXPECT_FALSE(RunSql(*db, "INSERT INTO tags (name, uid) VALUES ('x', 'my-own-id'), ('y', 'my-own-id')"));
}

TEST_F(MigrateTest, ConstraintsRefuseBadRowsAndDefaultsFillTheRest) {
  auto db = OpenAll();
  ASSERT_TRUE(db);
  // Each row is the counterpart of a refusal below: the tag for a name differing only in case, the
  // deal for bad updates and for deleting its stage, the run for deleting its plan. The field
  // definition is archived, to show that its key still cannot be used again.
  Exec(*db,
       "INSERT INTO contacts (id, name) VALUES (1, 'A');"
       "INSERT INTO tags (name) VALUES ('vip');"
       "INSERT INTO deals (id, stage_id, title, position) VALUES (1, 1, 'D', 1.0);"
       "INSERT INTO field_defs (entity, key, label, type, position, archived_at) VALUES ('deal', 'k', 'K', 'text', 0, "
       "1);"
       "INSERT INTO plan_runs (id, plan_id) VALUES (1, 1);"
       "INSERT INTO ai_threads (id, provider, model) VALUES (1, 'openai', 'm');");
  // Each statement breaks one rule: a value outside its list, malformed JSON, a missing required
  // field, a duplicate, or a parent that is still referenced.
  const char* refused[] = {
      "INSERT INTO contacts (name, lifecycle) VALUES ('x', 'vip')",
      "INSERT INTO contacts (name, custom) VALUES ('x', 'not json')",
      "INSERT INTO contacts (email) VALUES ('no-name@x.test')",
      "INSERT INTO tags (name) VALUES ('VIP')",
      "INSERT INTO duplicate_dismissals (entity, a_id, b_id) VALUES ('deal', 1, 2)",
      "INSERT INTO merges (entity, survivor_id, loser_id, survivor_before, moved) VALUES ('tag', 1, 2, '{}', '{}')",
      "INSERT INTO stages (name, position, kind) VALUES ('S', 9, 'maybe')",
      "UPDATE deals SET kind = 'monthly' WHERE id = 1",
      "UPDATE deals SET billing_interval = 'week' WHERE id = 1",
      "UPDATE deals SET custom = '[' WHERE id = 1",
      "INSERT INTO activities (kind, direction) VALUES ('call', 'sideways')",
      "INSERT INTO attachments (entity, record_id, name, hash, size_bytes) VALUES ('task', 1, 'f', 'h', 1)",
      "INSERT INTO field_defs (entity, key, label, type, position) VALUES ('deal', 'k', 'K2', 'text', 1)",
      "INSERT INTO views (entity, name, position, filters) VALUES ('deal', 'V', 9, '{bad')",
      "INSERT INTO views (entity, name, position, layout) VALUES ('deal', 'V', 9, 'grid')",
      "INSERT INTO quote_sequence (id, next) VALUES (2, 1)",
      "INSERT INTO snippets (shortcut, body) VALUES ('thanks', 'again')",
      "INSERT INTO plans (name, mode) VALUES ('P', 'random')",
      "INSERT INTO ai_threads (provider, model) VALUES ('other', 'm')",
      "INSERT INTO ai_actions (thread_id, tool, risk, args) VALUES (1, 't', 'delete', '{}')",
      "DELETE FROM stages WHERE id = 1",  // a deal still stands in it
      "DELETE FROM plans WHERE id = 1",   // it has a run
      "DELETE FROM pipelines WHERE id = 1",
  };
  for (const char* sql : refused) {
    auto s = RunSql(*db, sql);
    // Ends the test at the first statement accepted, since its effect would remain and could
    // change what the later ones meet.
    ASSERT_FALSE(s) << sql;
    // The wording is checked because a misspelled column or a syntax error would also be refused
    // and would let a missing constraint go unnoticed.
    EXPECT_NE(s.error().Text().find("constraint failed"), std::string::npos) << sql << ": " << s.error().Text();
  }
  // Tags compare without ASCII case; snippet shortcuts with it.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM tags WHERE name = 'VIP'"), 1);
  // Differs from the built-in "thanks" only in its capital letter and is accepted, while the exact
  // repeat above was refused.
  Exec(*db, "INSERT INTO snippets (shortcut, body) VALUES ('Thanks', 'x')");

  // Names only the required columns, so the values read back below come from the defaults. The
  // activity shows that "sms" is accepted as a kind.
  Exec(*db,
       "INSERT INTO deals (id, stage_id, title, position) VALUES (2, 1, 'E', 2.0);"
       "INSERT INTO views (id, entity, name, position) VALUES (20, 'deal', 'Mine', 9);"
       "INSERT INTO activities (contact_id, kind) VALUES (1, 'sms');");
  EXPECT_EQ(Dump(*db, "SELECT currency, kind, custom, ai_excluded FROM deals WHERE id = 2"), "USD|one_time|{}|0\n");
  EXPECT_EQ(Dump(*db, "SELECT filters, layout, pinned FROM views WHERE id = 20"), "[]|table|1\n");

  // Cascades and cleared links.
  Exec(*db,
       "INSERT INTO followups (id, deal_id, due_at) VALUES (1, 2, 0);"
       "UPDATE deals SET renewal_followup_id = 1 WHERE id = 2;"
       "INSERT INTO deal_stage_events (deal_id, to_stage_id) VALUES (2, 1);"
       "DELETE FROM followups WHERE id = 1;");
  // Deleting the follow-up clears the link but leaves the deal; the row is still there to be read.
  EXPECT_EQ(Dump(*db, "SELECT renewal_followup_id FROM deals WHERE id = 2"), "NULL\n");
  // Deletes the deal for good. Unlike deal 1's stage, nothing blocks this, and its history goes
  // with it.
  Exec(*db, "DELETE FROM deals WHERE id = 2");
  // The whole table can be counted because deal 1 was inserted by plain SQL and has no event of
  // its own.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM deal_stage_events"), 0);
  Exec(*db,
       "INSERT INTO ai_messages (id, thread_id, role, content) VALUES (1, 1, 'user', '[]');"
       "INSERT INTO ai_actions (thread_id, message_id, tool, risk, args) VALUES (1, 1, 't', 'write', '{}');"
       "DELETE FROM ai_threads WHERE id = 1;");
  // The action refers to both the thread and the message, so removing the thread has to clear both
  // tables without one reference blocking the other.
  EXPECT_EQ(One(*db, "SELECT (SELECT count(*) FROM ai_messages) + (SELECT count(*) FROM ai_actions)"), 0);
}

TEST(DefaultProbabilityTest, Cases) {
  struct Case {
    std::string name, kind;
    int64_t index, openCount, want;
  };
  // The first four rows spread over four open stages with a divisor of 3, rounding down: 10, 33,
  // 56 and 80, the third being 140 / 3 + 10. One or zero open stages both give 10. " lead" with
  // its space counts as an ordinary name and gets 80, while "LEAD" gets 10. A kind of "Won" with a
  // capital is not recognised, so the spread applies: 70 / 2 + 10 = 45.
  const Case cases[] = {
      {"Discovery", "open", 0, 4, 10},
      {"Demo", "open", 1, 4, 33},
      {"Trial", "open", 2, 4, 56},
      {"Closing", "open", 3, 4, 80},
      {"Only", "open", 0, 1, 10},
      {"Only", "open", 0, 0, 10},
      {"PROPOSAL Sent", "open", 3, 4, 50},
      {"proposal sent", "open", 0, 1, 50},
      {" lead", "open", 2, 3, 80},
      {"LEAD", "open", 2, 3, 10},
      {"Contacted", "open", 0, 1, 20},
      {"Negotiation", "open", 0, 1, 75},
      {"Lead", "won", 0, 1, 100},
      {"Won", "lost", 0, 1, 0},
      {"Far", "open", 9, 2, 90},
      {"Neg", "open", -1, 2, 5},
      {"Won", "Won", 1, 3, 45},
  };
  // The inputs are printed with a failure, since several cases share a name and the loop goes on
  // to the next one.
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultProbability(c.name, c.kind, c.index, c.openCount), c.want)
        << c.name << "/" << c.kind << " " << c.index << "/" << c.openCount;
  }
}

}  // namespace
}  // namespace qv::db
