/*
 * Runs the read tools against seeded databases and checks their answers, limits, ordering, privacy
 * rules and error texts. Tests seed with SQL, then use Ok for an answer that must succeed or Err
 * for a failure text; both go through Call, which builds a new ToolCtx per call, so changed rows
 * and settings count at once. ToolGoldens adds one rich data set, compared with a stored file and
 * reused by the privacy and quote tests. Other tests reach below Run, into the SQL of list_deals,
 * MonthRange and ReportRows. The time zone is fixed for each test and put back afterwards.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crmtools/read.h"
#include "crmtools/readparts.h"
#include "db/testing.h"

namespace qv::crmtools {
namespace {

using db::testing::Why;

// Dates come from SQLite's local time: one zone with daylight saving, pinned for every test.
class ReadToolsTest : public db::testing::DbTest {
 protected:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // The zone is set, and tzset called, before the base class prepares the database, so that work
  // already runs in Berlin time.
  void SetUp() override {
    oldTZ_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    DbTest::SetUp();
    Exec("INSERT INTO tags (id, name) VALUES (1, 'Private'), (2, 'vip')");
  }
  // Undoes SetUp in reverse. A zone that was not set before is removed rather than set to an empty
  // string, which the C library would not treat as absent.
  void TearDown() override {
    DbTest::TearDown();
    if (oldTZ_)
      setenv("TZ", oldTZ_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void Set(std::string_view key, std::string_view value) {
    Exec("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
         value);
  }
  Result<json::Value> Call(std::string_view name, std::string_view args = "{}") {
    return db::ReadV(*db_, [&](db::Q& q) -> Result<json::Value> {
      // store_ is the attachments folder. It is empty unless a test fills it, and then the file
      // tool has nowhere to read from.
      ToolCtx ctx = QV_TRY(NewCtx(q, store_));
      return crmtools::Run(ctx, name, args);
    });
  }
  json::Value Ok(std::string_view name, std::string_view args = "{}") {
    auto r = Call(name, args);
    // The error text is built only on failure, as a successful result holds no error to read. The
    // check does not stop the test, which goes on with a null value.
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : Why(r.error()));
    return r ? std::move(*r) : json::Value();
  }
  // An unexpected success comes back as "ok: " and its JSON, so the failed comparison shows what
  // the tool answered.
  std::string Err(std::string_view name, std::string_view args) {
    auto r = Call(name, args);
    return r ? "ok: " + ToJSON(*r) : Why(r.error());
  }
  // The ids of a rows answer, space-separated.
  static std::string IDs(const json::Value& rows, std::string_view key = "id") {
    std::string out;
    for (const json::Value& r : rows.Items()) {
      if (!out.empty()) out += ' ';
      out += r.Get(key).NumberText();
    }
    return out;
  }
  std::optional<std::string> store_;
  std::optional<std::string> oldTZ_;
};

class ToolGoldens : public ReadToolsTest {
 protected:
  void SeedAll() {
    // Times without a modifier are UTC, and two are chosen to fall on the next day in Berlin:
    // 2025-03-09 23:30 is 00:30 on 10 March there, and 2025-04-30 22:30 is 00:30 on 1 May in
    // summer time. A date taken in UTC would thus differ from a local one. Follow-up 2 and
    // activity 2 belong to contact 1 and deal 1 at once, which the privacy test relies on.
    Exec(
        "INSERT INTO companies (id, name, website, notes) VALUES (1, 'Acme', 'acme.test', 'Big account');"
        "INSERT INTO contacts (id, company_id, name, email, phone, title, notes, lifecycle, source, score, "
        " last_contacted_at, custom) VALUES (1, 1, 'Ada Byron', 'ada@acme.test', '+49 30 1', 'CTO', 'Likes tea', "
        " 'customer', 'referral', 42, unixepoch('2025-03-09 23:30'), '{\"size\":\"L\"}'),"
        " (2, 1, 'Bob Stone', NULL, NULL, NULL, NULL, 'lead', NULL, 0, NULL, '{}');"
        "INSERT INTO contact_tags VALUES (1, 2);"
        "UPDATE stages SET probability = 40 WHERE id = 3;"
        "INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, currency, position, "
        " expected_close_at, notes, created_at, kind, billing_interval, custom) VALUES "
        " (1, 1, 1, 3, 'Rollout', 1234567, 'EUR', 1, unixepoch('2025-04-30 22:30'), 'Deal notes', "
        "  unixepoch('2025-01-05'), 'recurring', 'month', '{\"seats\":12}'),"
        " (2, 2, 1, 6, 'Pilot', 50000, 'USD', 2, NULL, NULL, unixepoch('2025-01-01'), 'one_time', NULL, '{}');"
        "UPDATE deals SET closed_at = unixepoch('2025-02-01 10:00'), lost_reason_id = 1, lost_note = 'Budget' "
        " WHERE id = 2;"
        "INSERT INTO followups (id, contact_id, deal_id, due_at, note, kind) VALUES"
        " (1, 1, NULL, unixepoch('2025-03-12 08:00'), 'Call back', 'call'),"
        " (2, 1, 1, unixepoch('2025-03-11 14:15'), NULL, 'task');"
        "INSERT INTO activities (id, contact_id, deal_id, kind, body, direction, created_at) VALUES"
        " (1, 1, NULL, 'note', 'Met at fair', NULL, unixepoch('2025-03-01 10:00')),"
        " (2, 1, 1, 'email', 'Sent offer', 'out', unixepoch('2025-03-02 11:00'));"
        "INSERT INTO attachments (id, entity, record_id, name, hash, size_bytes, mime, added_at) VALUES"
        " (1, 'contact', 1, 'brief.txt', printf('%064d', 1), 12, 'text/plain', 10),"
        " (2, 'deal', 1, 'offer.pdf', printf('%064d', 2), 900, 'application/pdf', 11);"
        "INSERT INTO products (id, name, unit, unit_price_cents, currency, tax_bp) VALUES"
        " (1, 'Seat', 'month', 1999, 'EUR', 1900);"
        "INSERT INTO templates (kind, name, subject, body) VALUES ('email', 'Hello', 'Hi', 'Hi {{name}}');"
        "INSERT INTO quotes (id, deal_id, number, status, issue_date, currency, notes, terms, created_at) VALUES"
        " (1, 1, 'Q-0001', 'sent', 1, 'EUR', 'Thanks', 'Net 30', 1),"
        " (2, 1, 'Q-0002', 'draft', 1, 'EUR', NULL, NULL, 2);"
        "INSERT INTO quote_lines (quote_id, product_id, position, description, quantity_milli, unit_price_cents,"
        " discount_bp, tax_bp) VALUES (1, 1, 0, 'Seat', 1500, 2000, 1000, 1900), (1, NULL, 1, 'Setup', 1000, 5000,"
        " 0, 0);");
  }
};

TEST_F(ToolGoldens, EachToolAnswersItsShape) {
  SeedAll();
  Set("businessName", "Byron Ltd");
  // The 'utc' modifier reads the text as local time, so this is noon in Berlin, 11:00 UTC. The
  // clock is pinned because values such as days since an activity would otherwise change the
  // golden from day to day.
  PinNow(One("SELECT unixepoch('2025-03-10 12:00', 'utc')"));
  std::string got;
  const std::pair<const char*, const char*> calls[] = {
      {"get_contact", R"({"id":1})"}, {"get_company", R"({"id":1})"}, {"get_deal", R"({"id":1})"},
      {"get_deal", R"({"id":2})"},    {"list_deals", "{}"},           {"list_deals", R"({"status":"lost"})"},
      {"list_followups", "{}"},       {"list_products", "{}"},        {"list_templates", "{}"},
      {"list_plans", "{}"},           {"find_duplicates", "{}"},      {"get_business_profile", "{}"},
      {"pipeline_summary", "{}"},     {"get_quote", R"({"id":1})"},
  };
  for (const auto& [name, args] : calls) {
    auto r = Call(name, args);
    ASSERT_TRUE(r) << name << ": " << Why(r.error());
    // The call is written above its answer, so a difference in the golden can be traced to the
    // tool and arguments behind it.
    got += std::string(name) + " " + args + "\n" + ToJSON(*r) + "\n";
  }
  const std::string path = std::string(QV_CRMTOOLS_TESTDATA) + "/read_answers.txt";
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  // These key counts are written out here, so a field added or dropped still fails the test after
  // the golden file has been regenerated.
  EXPECT_EQ(Ok("get_contact", R"({"id":1})").Get("item").size(), 18u);
  EXPECT_EQ(Ok("get_company", R"({"id":1})").Get("item").size(), 9u);
  EXPECT_EQ(Ok("get_deal", R"({"id":1})").Get("item").size(), 23u);
}

TEST_F(ToolGoldens, PrivacyShapesTheDetails) {
  SeedAll();
  // A deal marked private keeps its follow-ups and timeline away from its contact's answer too.
  Exec("UPDATE deals SET ai_excluded = 1 WHERE id = 1");
  json::Value c = Ok("get_contact", R"({"id":1})").Get("item");
  // Follow-up 2 and the e-mail activity hang on both the contact and the hidden deal. The deal's
  // flag wins, which leaves follow-up 1 and the note.
  EXPECT_EQ(IDs(c.Get("open_followups")), "1");
  EXPECT_EQ(c.Get("recent_timeline").size(), 1u);
  EXPECT_EQ(c.Get("deals").size(), 0u);
  EXPECT_EQ(Err("get_deal", R"({"id":1})"), "not_found: deal not found");
  // Each stage of this test undoes its flag before the next, so that the next expectation has one
  // cause only.
  Exec("UPDATE deals SET ai_excluded = 0 WHERE id = 1");

  Set("aiExcludeNotes", "true");
  Set("aiExcludeAttachments", "true");
  c = Ok("get_contact", R"({"id":1})").Get("item");
  // Excluding notes blanks the texts but keeps the timeline rows with their kind, time and
  // direction. Excluding attachments empties the list of files instead.
  EXPECT_TRUE(c.Get("notes").IsNull());
  EXPECT_EQ(c.Get("files").size(), 0u);
  ASSERT_EQ(c.Get("recent_timeline").size(), 2u);
  for (const json::Value& a : c.Get("recent_timeline").Items()) {
    EXPECT_TRUE(a.Get("text").IsNull());
    EXPECT_FALSE(a.Get("kind").AsString().empty());
    EXPECT_FALSE(a.Get("at").AsString().empty());
  }
  // The newest activity comes first: the outgoing e-mail of 2 March, ahead of the note of 1 March.
  EXPECT_EQ(c.Get("recent_timeline").Items()[0].Get("direction").AsString(), "out");
  EXPECT_TRUE(Ok("get_deal", R"({"id":1})").Get("item").Get("notes").IsNull());
  EXPECT_TRUE(Ok("get_company", R"({"id":1})").Get("item").Get("notes").IsNull());

  // A flagged company disappears from its contact and answers as missing.
  Exec("UPDATE companies SET ai_excluded = 1 WHERE id = 1");
  // Hiding a company does not hide what belongs to it: contact and deal still answer, with null in
  // place of the company.
  EXPECT_TRUE(Ok("get_contact", R"({"id":1})").Get("item").Get("company").IsNull());
  EXPECT_TRUE(Ok("get_deal", R"({"id":1})").Get("item").Get("company").IsNull());
  EXPECT_EQ(Err("get_company", R"({"id":1})"), "not_found: company not found");
  Exec("UPDATE companies SET ai_excluded = 0 WHERE id = 1");

  // A company's deal whose contact carries the exclusion tag is left out, as is that contact.
  Exec("INSERT INTO contact_tags VALUES (2, 1)");
  // No exclusion tag has been saved in this test, so the default "private" applies and matches tag
  // 1. Contact 2 goes, and deal 2 with it, although the deal itself carries no flag.
  json::Value co = Ok("get_company", R"({"id":1})").Get("item");
  EXPECT_EQ(IDs(co.Get("contacts")), "1");
  EXPECT_EQ(IDs(co.Get("deals")), "1");
  // A hidden contact and one that does not exist give the same text, so the answer does not tell a
  // caller that a hidden record is there.
  EXPECT_EQ(Err("get_contact", R"({"id":2})"), "not_found: contact not found");
  EXPECT_EQ(Err("get_contact", R"({"id":99})"), "not_found: contact not found");
}

TEST_F(ReadToolsTest, DetailSubListsAreBounded) {
  // Names, due times and ids run against each other so that the sort order shows. Contact 1 is C60
  // and contact 60 is C01; follow-up note 25 is due at 1000000 and note 1 at 1001440; activity 30
  // is the newest.
  Exec(
      "INSERT INTO companies (id, name) VALUES (1, 'Big');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)"
      " INSERT INTO contacts (id, company_id, name) SELECT i, 1, printf('C%02d', 61 - i) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25)"
      " INSERT INTO followups (contact_id, due_at, note) SELECT 1, 1000000 + (25 - i) * 60, i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)"
      " INSERT INTO activities (contact_id, kind, body, created_at) SELECT 1, 'note', i, 1000 + i FROM n;");
  json::Value c = Ok("get_contact", R"({"id":1})").Get("item");
  // An ASSERT, because the checks that follow index up to element 19.
  ASSERT_EQ(c.Get("open_followups").size(), 20u);
  // Due first: notes 25 down to 6.
  EXPECT_EQ(c.Get("open_followups").Items()[0].Get("note").AsString(), "25");
  EXPECT_EQ(c.Get("open_followups").Items()[19].Get("note").AsString(), "6");
  ASSERT_EQ(c.Get("recent_timeline").size(), 20u);
  // Newest first and cut at twenty, so bodies 30 down to 11 remain of the thirty.
  EXPECT_EQ(c.Get("recent_timeline").Items()[0].Get("text").AsString(), "30");
  EXPECT_EQ(c.Get("recent_timeline").Items()[19].Get("text").AsString(), "11");
  json::Value co = Ok("get_company", R"({"id":1})");
  ASSERT_EQ(co.Get("item").Get("contacts").size(), 51u);
  // Contacts are sorted by name: C01 has the highest id, 60, and would come last in id order.
  EXPECT_EQ(co.Get("item").Get("contacts").Items()[0].Get("name").AsString(), "C01");
  EXPECT_EQ(co.Get("item").Get("contacts").Items()[50].Get("name").AsString(), "C51");
  EXPECT_FALSE(co.Get("truncated").AsBool());
}

TEST_F(ReadToolsTest, WeightedValue) {
  struct Case {
    std::optional<int64_t> override;
    int64_t cents;
    const char* percent;
    const char* weighted;
  };
  // The percentage is reported as stored, but the weighting keeps it between 0 and 100: 150
  // percent of $1,000 stays $1,000, and -5 percent gives $0. Half of 1001 cents is 500.5 and
  // rounds up to $5.01; 10 percent is 100.1 and rounds to $1. Whole amounts are printed without
  // cents.
  const Case cases[] = {
      {150, 100000, "150", "$1,000"},
      {-5, 100000, "-5", "$0"},
      {50, 1001, "50", "$5.01"},
      {std::nullopt, 1001, "10", "$1"},  // the stage's own probability
  };
  Exec("UPDATE stages SET probability = 10 WHERE id = 1");
  for (const Case& c : cases) {
    // The deal is deleted and inserted again under id 1, so that each case starts from one deal
    // and get_deal can keep the same id.
    Exec(
        "DELETE FROM deals; INSERT INTO deals (id, stage_id, title, value_cents, currency, position, "
        "probability_override) VALUES (1, 1, 'D', ?1, 'USD', 1, ?2)",
        c.cents, c.override);
    json::Value d = Ok("get_deal", R"({"id":1})").Get("item");
    EXPECT_EQ(d.Get("win_probability_percent").NumberText(), c.percent);
    EXPECT_EQ(d.Get("weighted").AsString(), c.weighted) << c.percent;
    EXPECT_TRUE(d.Get("billing").IsNull());
  }
}

TEST_F(ReadToolsTest, ListDealsFilters) {
  const int64_t now = One("SELECT unixepoch()");
  // The clock is pinned to the second the rows are built from. Deal 4 closes exactly five days
  // later, which a clock running on could not test at the boundary.
  PinNow(now);
  Exec(
      "INSERT INTO pipelines (id, name, position) VALUES (2, 'Other', 1);"
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (7, 'Proposal', 0, 'open', 2);"
      "INSERT INTO deals (id, stage_id, title, value_cents, currency, position, expected_close_at, created_at)"
      " VALUES (1, 3, 'Big', 5000, 'USD', 1, ?1 - 86400, ?1 - 40 * 86400),"
      " (2, 3, 'Small', 4999, 'USD', 2, NULL, ?1 - 10 * 86400),"
      " (3, 5, 'Won', 100, 'USD', 3, NULL, ?1),"
      " (4, 7, 'Elsewhere', 0, 'USD', 4, ?1 + 86400 * 5, ?1),"
      " (5, 3, 'Negative', -1, 'USD', 5, NULL, ?1);",
      now);
  // Deal 2 is ten days old but was called three days ago, and the later time counts: it is stale
  // at two days and not at thirty. Deal 1 has no activity, so its creation 40 days back makes it
  // stale at thirty.
  Exec("INSERT INTO activities (deal_id, kind, created_at) VALUES (2, 'call', ?1 - 3 * 86400)", now);
  struct Case {
    const char* args;
    const char* want;
  };
  // Rows come by value, highest first. A minimum is rounded to whole cents: 49.995 becomes 5000
  // and leaves out the deal of 4999, while 0.004 becomes 0 and leaves out only the deal of -1.
  // Stage 3 and stage 7 share the name Proposal, so the stage filter reaches across pipelines.
  // Names and status ignore case, a pipeline name is trimmed, and a blank one means no filter.
  const Case cases[] = {
      {"{}", "1 2 4 5"},
      {R"({"status":"WON"})", "3"},
      {R"({"status":"closed"})", "validation: status is open, won or lost"},
      {R"({"min_value":49.995})", "1"},
      {R"({"min_value":0.004})", "1 2 4"},
      {R"({"min_value":1e300})", ""},
      {R"({"closing_within_days":0})", "1"},
      {R"({"closing_within_days":5})", "1 4"},
      {R"({"stale_days":30})", "1"},
      {R"({"stale_days":2})", "1 2"},
      {R"({"stage":"proposal"})", "1 2 4 5"},
      {R"({"pipeline":" sales "})", "1 2 5"},
      {R"({"pipeline":"  "})", "1 2 4 5"},
      {R"({"pipeline":"nope"})", "validation: No pipeline named nope"},
      {R"({"stale_days":1000000000000000000,"closing_within_days":-1000000000000000000})", ""},
      {R"({"stale_days":-1000000000000000000,"closing_within_days":1000000000000000000})", "1 4"},
  };
  // In the last two cases the days times 86400 do not fit in 64 bits, so the cutoffs must saturate
  // instead of wrapping. A huge stale_days then matches nothing; a hugely negative one matches
  // every deal, and the distant closing date leaves the two deals that have an expected close, 1
  // and 4.
  for (const Case& c : cases) {
    auto r = Call("list_deals", c.args);
    EXPECT_EQ(r ? IDs(r->Get("items")) : Why(r.error()), c.want) << c.args;
  }
  json::Value rows = Ok("list_deals", R"({"stale_days":30})").Get("items");
  // Deal 1 counts as stale by its creation time, yet the field stays null, because it reports
  // activities only.
  EXPECT_TRUE(rows.Items()[0].Get("days_since_activity").IsNull());
  // "small" is a deal's title and no stage's name. An unknown stage gives an empty list, while an
  // unknown pipeline is an error.
  EXPECT_EQ(Ok("list_deals", R"({"stage":"small"})").Get("items").size(), 0u);
  EXPECT_EQ(Ok("list_deals", "{}").Get("items").Items()[1].Get("days_since_activity").NumberText(), "3");

  // An archived pipeline can no longer be named, and the error quotes the name after trimming.
  Exec("UPDATE pipelines SET archived_at = 1 WHERE id = 1");
  EXPECT_EQ(Err("list_deals", R"({"pipeline":" sales "})"), "validation: No pipeline named sales");

  Exec(
      "DELETE FROM deals;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)"
      " INSERT INTO deals (stage_id, title, value_cents, currency, position) SELECT 1, 'D', i, 'USD', i FROM n;");
  // Of 250 deals 50 are returned, starting with the highest value, 250 cents. The total stops at
  // 201, so that figure means "more than 200" and is not a count.
  json::Value many = Ok("list_deals", "{}");
  EXPECT_EQ(many.Get("items").size(), 50u);
  EXPECT_EQ(many.Get("items").Items()[0].Get("value").AsString(), "$2.50");
  EXPECT_EQ(many.Get("total").NumberText(), "201");
  EXPECT_TRUE(many.Get("truncated").AsBool());
}

// list_deals judges visibility and staleness batch by batch of its candidates; the answer must
// be the one statement's that judges every deal: the same rows in the same order (ties by
// stage, board position and id for open deals, by id for closed ones), whatever is hidden. The
// most valuable open deals belong to hidden contacts, more of them than the first batch holds.
TEST_F(ReadToolsTest, ListDealsBatchesAnswerAsOneStatement) {
  const int64_t now = One("SELECT unixepoch()");
  PinNow(now);
  // The columns follow from the row number. Deal 10 gets contact 11, which is tagged Private, so
  // it is worth 1000010 cents and sits in stage 3. Deal 7 has no contact and is worth 7 * 37 = 259
  // cents; its call was 40 days ago, but it was created 7 days ago, so staleness counts from its
  // creation. Values below 300 repeat often, which makes the ties that test the order.
  Exec(
      "INSERT INTO pipelines (id, name, position) VALUES (2, 'Other', 1);"
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (7, 'Proposal', 0, 'open', 2),"
      " (8, 'Won', 1, 'won', 2);"
      // Contacts by id % 10: 1 tagged Private, 2 flagged, 3 in the bin, 4 tagged vip; the rest plain.
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100)"
      " INSERT INTO contacts (id, name, ai_excluded, deleted_at) SELECT i, 'C' || i, i % 10 = 2,"
      " CASE WHEN i % 10 = 3 THEN :now END FROM k;"
      "INSERT INTO contact_tags (contact_id, tag_id) SELECT id, CASE id % 10 WHEN 1 THEN 1 ELSE 2 END FROM contacts"
      " WHERE id % 10 IN (1, 4);"
      "INSERT INTO companies (id, name, ai_excluded) VALUES (1, 'Shown', 0), (2, 'Flagged', 1);"
      // Deals: a contact or none, every stage, hidden contacts' deals the most valuable, many ties,
      // some flagged or in the bin, expected closes around now, creation up to 60 days back.
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1500)"
      " INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, currency, position,"
      "  expected_close_at, created_at, ai_excluded, deleted_at)"
      " SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE 1 + i % 100 END, CASE i % 3 WHEN 1 THEN 1 WHEN 2 THEN 2 END,"
      "  CASE i % 11 WHEN 0 THEN 5 WHEN 1 THEN 6 WHEN 2 THEN 7 WHEN 3 THEN 8 ELSE 1 + i % 4 END, 'D' || i,"
      "  CASE WHEN i % 7 <> 0 AND (1 + i % 100) % 10 IN (1, 2, 3) THEN 1000000 + i % 40 ELSE (i * 37) % 300 END,"
      "  'USD', (i * 13) % 50, CASE WHEN i % 5 <> 0 THEN :now + (i % 20 - 10) * 86400 END, :now - (i % 60) * 86400,"
      "  i % 23 = 0, CASE WHEN i % 29 = 0 THEN :now END FROM k;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1500)"
      " INSERT INTO activities (deal_id, kind, created_at) SELECT i, 'call', :now - CASE i % 3 WHEN 0 THEN 86400"
      "  ELSE 40 * 86400 END FROM k WHERE i % 3 <> 2;",
      db::Named{":now", now});
  // The one statement over every deal, as the tool answered before it worked in batches.
  auto whole = [&](const std::string& status, std::optional<int64_t> min, std::optional<int64_t> close,
                   std::optional<int64_t> stale, std::optional<std::string> stage, std::optional<int64_t> pipe,
                   const std::string& xtag) {
    // The reference answer. A null parameter switches its filter off. For closed deals both CASE
    // terms are null, so ties fall through to the id. The coalesce is needed because SQLite's
    // two-argument max returns null if either side is null, and a deal without activities would
    // never count as stale. LIMIT 201 is the figure at which the tool's total stops.
    const std::string sql =
        "SELECT d.id FROM deals d JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts c ON c.id = d.contact_id "
        "WHERE d.deleted_at IS NULL AND d.ai_excluded = 0 AND (c.id IS NULL OR " +
        ContactVisibleSql("c") +
        ") AND s.kind = :status AND (:min IS NULL OR d.value_cents >= :min) "
        "AND (:close IS NULL OR (d.expected_close_at IS NOT NULL AND d.expected_close_at <= :close)) "
        "AND (:stale IS NULL OR max(coalesce((SELECT max(created_at) FROM activities WHERE deal_id = d.id), 0), "
        "d.created_at) <= :stale) AND (:stage IS NULL OR s.name = :stage COLLATE NOCASE) "
        "AND (:pipe IS NULL OR s.pipeline_id = :pipe) ORDER BY d.value_cents DESC, "
        "CASE WHEN :status = 'open' THEN d.stage_id END, CASE WHEN :status = 'open' THEN d.position END, d.id "
        "LIMIT 201";
    auto ids = db::ReadV(*db_, [&](db::Q& q) {
      return db::QueryCol<int64_t>(q, sql, db::Named{":status", status}, db::Named{":min", min},
                                   db::Named{":close", close}, db::Named{":stale", stale}, db::Named{":stage", stage},
                                   db::Named{":pipe", pipe}, db::Named{":xtag", xtag});
    });
    // A failing reference query is recorded here and gives an empty list, so the loop still
    // reaches the remaining cases.
    EXPECT_TRUE(ids) << (ids ? "" : Why(ids.error()));
    return ids ? *ids : std::vector<int64_t>{};
  };
  struct Case {
    const char* args;
    std::string status;
    std::optional<int64_t> min, closeDays, staleDays;
    std::optional<std::string> stage;
    std::optional<int64_t> pipe;
  };
  // Each row gives the arguments and, beside them, what the tool should make of them. 10000.2
  // becomes 1000020 cents, a minimum reached only by deals of contacts whose id ends in 1, 2 or 3.
  // With the tag "private" those are hidden without exception, so that case expects an empty
  // answer after many candidates.
  const Case cases[] = {
      {"{}", "open"},
      {R"({"status":"won"})", "won"},
      {R"({"status":"Lost"})", "lost"},
      {R"({"stale_days":30})", "open", {}, {}, 30},
      {R"({"stale_days":2})", "open", {}, {}, 2},
      {R"({"stale_days":45,"status":"won"})", "won", {}, {}, 45},
      {R"({"stale_days":100000})", "open", {}, {}, 100000},
      {R"({"min_value":2.5})", "open", 250},
      {R"({"min_value":10000.2})", "open", 1000020},
      {R"({"closing_within_days":3})", "open", {}, 3},
      {R"({"closing_within_days":-5,"stale_days":30})", "open", {}, -5, 30},
      {R"({"stage":"PROPOSAL"})", "open", {}, {}, {}, "PROPOSAL"},
      {R"({"pipeline":"other","status":"won"})", "won", {}, {}, {}, {}, 2},
      {R"({"pipeline":" sales ","min_value":3})", "open", 300, {}, {}, {}, 1},
  };
  // The tag changes who is hidden: "private" adds contacts ending in 1, "VIP" those ending in 4,
  // and "nobody" matches no tag, which leaves only the flagged and deleted contacts hidden.
  for (const char* tag : {"", "private", "VIP", "nobody"}) {
    Set("aiExcludeTag", tag);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.args) + " hiding tag '" + tag + "'");
      std::optional<int64_t> close, stale;
      // Days become seconds on opposite sides of now: a closing window reaches forward, so -5
      // means expected at least five days ago, while staleness reaches back.
      if (c.closeDays) close = now + *c.closeDays * 86400;
      if (c.staleDays) stale = now - *c.staleDays * 86400;
      const std::vector<int64_t> want = whole(c.status, c.min, close, stale, c.stage, c.pipe, tag);
      std::string first;
      // The tool returns a page of at most 50 rows, while its total is compared with the whole
      // reference list of up to 201.
      for (size_t i = 0; i < std::min<size_t>(want.size(), 50); ++i) first += (i ? " " : "") + std::to_string(want[i]);
      json::Value got = Ok("list_deals", c.args);
      EXPECT_EQ(IDs(got.Get("items")), first);
      EXPECT_EQ(got.Get("total").NumberText(), std::to_string(want.size()));
    }
  }
  // The fixture reaches what the batches must handle: a first batch of hidden deals only,
  // ties, a full page and a short one.
  Set("aiExcludeTag", "private");
  EXPECT_EQ(Ok("list_deals", "{}").Get("total").NumberText(), "201");
  // Deals worth a million cents or more belong only to contacts whose id ends in 1, 2 or 3, and
  // with the tag "private" those are all hidden. They sort ahead of every visible deal, so more
  // than 256 of them fill a first batch without one row to return. A change to the seed must keep
  // this count up.
  EXPECT_GT(One("SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id WHERE s.kind = 'open' "
                "AND d.value_cents >= 1000000 AND d.deleted_at IS NULL AND d.ai_excluded = 0"),
            256);
}

// The candidates of list_deals read the deals and their stages alone (no contact, tag or
// activity per deal); only a batch of them is then read by id with its contact and activities.
TEST_F(ReadToolsTest, ListDealsPlans) {
  // Returns the plan as one line per step. EXPLAIN QUERY PLAN describes a statement without
  // running it, so its parameters can stay unbound; column 3 of each row holds the readable text.
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto st = db_->Read([&](db::Q& q) -> Status {
      sqlite3_stmt* s = nullptr;
      const std::string text = "EXPLAIN QUERY PLAN " + sql;
      // SQLite's message is copied into the error while the connection is still at hand, so a
      // statement that no longer compiles fails with its reason.
      if (sqlite3_prepare_v2(q.Raw(), text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return Fail(Err::Plain(sqlite3_errmsg(q.Raw())));
      }
      while (sqlite3_step(s) == SQLITE_ROW)
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
      sqlite3_finalize(s);
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : Why(st.error()));
    return out;
  };
  for (bool open : {true, false}) {
    const std::string p = plan(detail::ListDealsCandidatesSql(open));
    SCOPED_TRACE(p);
    // Open deals are looked up stage by stage through the index, while won or lost ones are found
    // in a single pass over the table.
    EXPECT_NE(p.find(open ? "SEARCH d USING INDEX idx_deals_stage (stage_id=?)" : "SCAN d"), std::string::npos);
    std::istringstream lines(p);
    for (std::string line; std::getline(lines, line);) {
      // A list of the permitted steps: reading d or s, and the final sort. A join or subquery on
      // contacts, tags or activities adds a step under another name and fails here, even if the
      // statement still returns the right rows.
      const bool own = line.starts_with("SCAN s") || line.starts_with("SEARCH s ") || line.starts_with("SCAN d") ||
                       line.starts_with("SEARCH d ") || line.starts_with("USE TEMP B-TREE FOR ORDER BY");
      EXPECT_TRUE(own) << line;
    }
  }
  const std::string page = plan(detail::ListDealsPageSql());
  // The batch is fetched by row id. A scan of the deals here would repeat for each batch and cost
  // more the more deals are hidden.
  EXPECT_NE(page.find("SEARCH d USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << page;
  EXPECT_EQ(page.find("SCAN d"), std::string::npos) << page;
}

TEST_F(ReadToolsTest, ReportTools) {
  // MonthRange is called directly, since the answers show only the month's label and not the two
  // seconds that bound it.
  auto range = db::ReadV(*db_, [&](db::Q& q) -> Result<std::pair<int64_t, int64_t>> {
    ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
    return detail::MonthRange(ctx, "2025-02");
  });
  ASSERT_TRUE(range) << Why(range.error());
  // The expected bounds come from mktime rather than SQLite, as an independent calculation in the
  // same pinned zone. tm_mon counts from 0 and tm_year from 1900, so 1 and 125 are February 2025;
  // tm_isdst of -1 lets the library decide on summer time.
  std::tm first{.tm_mday = 1, .tm_mon = 1, .tm_year = 125, .tm_isdst = -1};
  std::tm last{.tm_sec = 59, .tm_min = 59, .tm_hour = 23, .tm_mday = 28, .tm_mon = 1, .tm_year = 125, .tm_isdst = -1};
  EXPECT_EQ(range->first, int64_t(std::mktime(&first)));
  // The end is inclusive: 23:59:59 on the 28th, not midnight of 1 March.
  EXPECT_EQ(range->second, int64_t(std::mktime(&last)));
  json::Value f = Ok("forecast", R"({"month":"2025-02"})");
  EXPECT_EQ(f.Get("report").AsString(), "forecast");
  // This test inserts no deals, and the month asked for still gets its row.
  ASSERT_EQ(f.Get("items").size(), 1u);
  EXPECT_EQ(f.Get("items").Items()[0].Get("label").AsString(), "2025-02");

  struct Case {
    const char* tool;
    const char* args;
    const char* why;
  };
  // An empty month is refused, whereas leaving it out means the current month. Report names must
  // match in case, unlike the stage and pipeline names of list_deals. A bad date is quoted in the
  // message, which shows which end of the range was wrong.
  const Case cases[] = {
      {"forecast", R"({"month":"2025-13"})", "validation: month is YYYY-MM"},
      {"forecast", R"({"month":""})", "validation: month is YYYY-MM"},
      {"run_report", R"({"report":"kpi"})", "validation: Unknown report kpi"},
      {"run_report", R"({"report":"Pipeline"})", "validation: Unknown report Pipeline"},
      {"run_report", R"({"report":"win_rate","from":"yesterday"})", "validation: yesterday is not a date (YYYY-MM-DD)"},
      {"run_report", R"({"report":"win_rate","from":"2025-01-01","to":"soon"})",
       "validation: soon is not a date (YYYY-MM-DD)"},
      {"pipeline_summary", R"({"pipeline":"x"})", "validation: No pipeline named x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(c.tool, c.args), c.why) << c.args;
  EXPECT_EQ(Ok("run_report", R"({"report":"win_rate","from":"2025-01-01","to":"2025-01-31"})").Get("report").AsString(),
            "win_rate");

  // Built by hand, so the reshaping can be checked without rows in the database. Eighty rows go
  // past the limit of 50.
  db::Report rep{.Name = "lost_reasons", .Currencies = {"EUR", "USD"}};
  for (int i = 0; i < 80; i++) {
    rep.Rows.push_back(db::ReportRow{.Key = std::to_string(i),
                                     .Label = "R" + std::to_string(i),
                                     .Values = {{"won:EUR", 123456}, {"count", 7}},
                                     .DealIDs = {1, 2}});
  }
  json::Value out = detail::ReportRows(rep);
  EXPECT_EQ(out.Get("items").size(), 50u);
  EXPECT_EQ(out.Get("total").NumberText(), "80");
  EXPECT_TRUE(out.Get("truncated").AsBool());
  // The key with a currency is money, so 123456 cents become 1234.56, while the plain count stays
  // 7. The deal ids are reduced to their number, 2, and the row's own key is left out.
  EXPECT_EQ(ToJSON(out.Get("items").Items()[0]), R"({"deals":2,"label":"R0","values":{"count":7,"won:EUR":1234.56}})");
  EXPECT_EQ(ToJSON(out.Get("currencies")), R"(["EUR","USD"])");
  EXPECT_EQ(out.Get("report").AsString(), "lost_reasons");
  EXPECT_EQ(out.Get("note").AsString(),
            "Money values are in major units per currency (\"open:USD\"); never add different currencies together.");
}

TEST_F(ReadToolsTest, ListFollowupsByRange) {
  const int64_t today = One("SELECT unixepoch('now', 'localtime', 'start of day', 'utc')");
  // The day is added while the time is still local and converted back afterwards. Adding 86400
  // seconds to today's midnight would be an hour off on the two days a year when Berlin changes
  // its clocks.
  const int64_t tomorrow = One("SELECT unixepoch('now', 'localtime', 'start of day', '+1 day', 'utc')");
  Set("aiExcludeTag", "private");
  // The due times sit on the edges of the day: 1 is a second before midnight, 2 at midnight, 6 in
  // the last second of today and 3 at the next midnight. Follow-up 4 is hidden through its contact
  // and 5 through its deal; 6 has neither and must still be listed.
  Exec(
      "INSERT INTO contacts (id, name) VALUES (1, 'Open'), (2, 'Tagged');"
      "INSERT INTO contact_tags VALUES (2, 1);"
      "INSERT INTO deals (id, stage_id, title, position, ai_excluded) VALUES (1, 1, 'Flagged', 1, 1);"
      "INSERT INTO followups (id, contact_id, deal_id, due_at) VALUES"
      " (1, 1, NULL, ?1 - 1), (2, 1, NULL, ?1), (3, 1, NULL, ?2), (4, 2, NULL, ?1), (5, NULL, 1, ?1),"
      " (6, NULL, NULL, ?2 - 1);",
      today, tomorrow);
  // Already done, so it must stay out of each range, although it is due today for a visible
  // contact.
  Exec("INSERT INTO followups (id, contact_id, due_at, done_at) VALUES (7, 1, ?1, 1)", today);
  struct Case {
    const char* args;
    const char* want;
  };
  // Without a range the open follow-ups come back by due time, which puts 6 before 3. Asking for a
  // hidden contact gives an empty list rather than an error, and asking for contact 1 drops
  // follow-up 6, which has no contact.
  const Case cases[] = {
      {"{}", "1 2 6 3"},
      {R"({"range":"overdue"})", "1"},
      {R"({"range":"Today"})", "2 6"},
      {R"({"range":"upcoming"})", "3"},
      {R"({"range":"week"})", "validation: range is overdue, today, upcoming or open"},
      {R"({"contact_id":2})", ""},
      {R"({"contact_id":1,"range":"today"})", "2"},
  };
  for (const Case& c : cases) {
    auto r = Call("list_followups", c.args);
    EXPECT_EQ(r ? IDs(r->Get("items")) : Why(r.error()), c.want) << c.args;
  }
}

TEST_F(ReadToolsTest, AttachmentText) {
  store_ = (dir_ / "files").string();
  std::filesystem::create_directories(*store_);
  // Files are stored under their hash alone. This writes the same 64 digits that printf('%064d')
  // puts in the rows below; the 65th byte of the buffer is for the terminating zero.
  auto put = [&](int n, const std::string& bytes) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064d", n);
    std::ofstream(*store_ + "/" + hash, std::ios::binary) << bytes;
  };
  // Either the file name or the MIME type can mark a file as text: notes.TXT has no type and
  // data.bin has only text/csv. Row 5 is deleted although its bytes exist, row 6 has no file on
  // disk, row 7 hangs on a missing deal, and row 8 holds a path where a hash belongs.
  Exec(
      "INSERT INTO contacts (id, name) VALUES (1, 'Ann');"
      "INSERT INTO attachments (id, entity, record_id, name, hash, size_bytes, mime, deleted_at) VALUES"
      " (1, 'contact', 1, 'report.PDF', printf('%064d', 1), 1, 'application/pdf', NULL),"
      " (2, 'contact', 1, 'notes.TXT', printf('%064d', 2), 1, NULL, NULL),"
      " (3, 'contact', 1, 'data.bin', printf('%064d', 3), 1, 'text/csv', NULL),"
      " (4, 'contact', 1, 'big.md', printf('%064d', 4), 40000, NULL, NULL),"
      " (5, 'contact', 1, 'gone.txt', printf('%064d', 2), 1, NULL, 5),"
      " (6, 'contact', 1, 'lost.txt', printf('%064d', 6), 1, NULL, NULL),"
      " (7, 'deal', 99, 'orphan.txt', printf('%064d', 2), 1, NULL, NULL),"
      " (8, 'contact', 1, 'evil.txt', '../../etc/passwd', 1, NULL, NULL);");
  put(1, "%PDF");
  put(2, "plain \xff text");
  put(3, "a,b\n1,2\n");
  // 3-byte characters, so that 8,192 bytes cut one through the middle.
  std::string big;
  while (big.size() < 40000) big += "\xe2\x82\xac";
  put(4, big.substr(0, 40000));

  json::Value t = Ok("get_attachment_text", R"({"id":2})");
  // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD, and
  // the answer stays valid JSON text.
  EXPECT_EQ(t.Get("item").Get("text").AsString(), "plain \xef\xbf\xbd text");
  EXPECT_EQ(t.Get("item").Get("record").AsString(), "quorvane://contact/1");
  EXPECT_EQ(Ok("get_attachment_text", R"({"id":3})").Get("item").Get("text").AsString(), "a,b\n1,2\n");
  json::Value b = Ok("get_attachment_text", R"({"id":4})");
  EXPECT_TRUE(b.Get("truncated").AsBool());
  const std::string& text = b.Get("item").Get("text").AsString();
  // The cut never splits a character. 8192 bytes hold 2730 whole three-byte characters, which is
  // 8190 bytes; the two left over are dropped and an ellipsis follows.
  EXPECT_EQ(text, big.substr(0, 8190) + "…");

  struct Case {
    int id;
    const char* why;
  };
  // An attachment that is deleted, or whose deal is missing, answers "record not found"; an id
  // without a row answers "attachment not found". The PDF is refused by its type, although its
  // file is there.
  const Case cases[] = {
      {1, "validation: report.PDF is not a text file; only plain text, Markdown, CSV and JSON can be read"},
      {5, "not_found: record not found"},
      {7, "not_found: record not found"},
      {99, "not_found: attachment not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("get_attachment_text", R"({"id":)" + std::to_string(c.id) + "}"), c.why);
  // Only the start is compared, which leaves the wording of the file error itself open.
  EXPECT_TRUE(Err("get_attachment_text", R"({"id":6})").starts_with("io: file error: "))
      << Err("get_attachment_text", R"({"id":6})");
  EXPECT_TRUE(Err("get_attachment_text", R"({"id":8})").starts_with("io: file error: "));

  store_.reset();
  EXPECT_EQ(Err("get_attachment_text", R"({"id":2})"), "not_found: attachments folder not found");
  // The folder is still unset here, so this also pins the order of the checks: the privacy setting
  // is consulted before the folder.
  Set("aiExcludeAttachments", "true");
  EXPECT_EQ(Err("get_attachment_text", R"({"id":2})"),
            "validation: Files are not shared with the assistant (Settings ▸ AI assistant)");
}

TEST_F(ReadToolsTest, FindDuplicatesSkipsHiddenPairs) {
  // 60 pairs by e-mail: contact 2i-1 and 2i share one address.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
      " INSERT INTO contacts (id, name, email, email_norm) SELECT i, 'P' || i, 'p' || ((i + 1) / 2) || '@x.test',"
      " 'p' || ((i + 1) / 2) || '@x.test' FROM n;");
  // Sixty pairs go past the limit of fifty rows, and the total gives the full number.
  json::Value all = Ok("find_duplicates");
  EXPECT_EQ(all.Get("items").size(), 50u);
  EXPECT_EQ(all.Get("total").NumberText(), "60");
  EXPECT_TRUE(all.Get("truncated").AsBool());
  EXPECT_EQ(
      ToJSON(all.Get("items").Items()[0]),
      R"({"a":{"id":1,"link":"quorvane://contact/1","name":"P1"},"b":{"id":2,"link":"quorvane://contact/2","name":"P2"},"certain":true,"reason":"email"})");
  // Hides the second contact of pairs 11 to 60. One hidden side is enough to drop a pair, so the
  // ten pairs among contacts 1 to 20 remain, while the total still counts all sixty.
  Exec("UPDATE contacts SET ai_excluded = 1 WHERE id > 20 AND id % 2 = 0");
  json::Value few = Ok("find_duplicates");
  EXPECT_EQ(few.Get("items").size(), 10u);
  EXPECT_EQ(few.Get("total").NumberText(), "60");
  EXPECT_TRUE(few.Get("truncated").AsBool());
}

TEST_F(ToolGoldens, QuoteFollowsItsDeal) {
  SeedAll();
  // Line one is 1.5 times €20, or €30; less 10 percent that is €27, and with 19 percent tax
  // €32.13. Line two adds €50 without tax, hence the €82.13 expected for quote 1 below. Quote 2
  // has no lines and totals €0.
  json::Value line = Ok("get_quote", R"({"id":1})").Get("item").Get("lines").Items()[0];
  // Stored integers become plain numbers: 1500 thousandths are 1.5, and 1000 basis points are 10
  // percent.
  EXPECT_EQ(line.Get("quantity").NumberText(), "1.5");
  EXPECT_EQ(line.Get("unit_price").AsString(), "€20");
  EXPECT_EQ(line.Get("discount_percent").NumberText(), "10");
  // Newest first, each with its own total.
  EXPECT_EQ(ToJSON(Ok("get_deal", R"({"id":1})").Get("item").Get("quotes")),
            R"([{"id":2,"number":"Q-0002","status":"draft","total":"€0"},)"
            R"({"id":1,"number":"Q-0001","status":"sent","total":"€82.13"}])");
  EXPECT_EQ(Err("get_quote", R"({"id":9})"), "not_found: quote not found");
  Exec("UPDATE deals SET ai_excluded = 1 WHERE id = 1");
  // A quote is only as visible as its deal, and the error names the deal. The same holds one step
  // further, when the deal's contact is in the bin.
  EXPECT_EQ(Err("get_quote", R"({"id":1})"), "not_found: deal not found");
  Exec("UPDATE deals SET ai_excluded = 0 WHERE id = 1; UPDATE contacts SET deleted_at = 1 WHERE id = 1");
  EXPECT_EQ(Err("get_quote", R"({"id":1})"), "not_found: deal not found");
}

TEST_F(ReadToolsTest, BusinessProfileOnAFreshDatabase) {
  // With no setting saved the tool still answers: the keys are all present, and the currency falls
  // back to USD.
  EXPECT_EQ(
      ToJSON(Ok("get_business_profile")),
      R"({"item":{"address":"","booking_link":"","business_name":"","default_currency":"USD","owner_name":"","tone_notes":""},"truncated":false})");
}

}  // namespace
}  // namespace qv::crmtools
