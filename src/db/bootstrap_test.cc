/*
 * Checks the start-up snapshot against a database file created afresh for the running test. A test
 * seeds rows with Run, then reads them back as a record through Load, as text through JSON, or
 * both; several compare the encoded record with the streamed text, so the two ways of building the
 * snapshot can't drift apart. HookQ sits between the loader and its connection and slips a write
 * or an error in before a chosen query, which is how the tests of isolation and failure work. Most
 * expected values depend on rows the migrations put in, such as stages 1 to 6, plans 1 and 2 and
 * three snippets, so seeded ids start above those where they would collide.
 */
#include "db/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

#include "db/testclock.h"
#include "json/json.h"
#include "sqlite3.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The snapshot of a new database, with every template's updatedAt set to 0 and the settings
// object left as @SETTINGS@.
constexpr std::string_view kNewDatabase =
    R"({"pipelines":[)"
    R"({"id":1,"name":"Sales","position":0,"isDefault":true,"archivedAt":null}])"
    R"(,"stages":[)"
    R"({"id":1,"pipelineId":1,"name":"Lead","position":0,"kind":"open")"
    R"(,"required":[],"probability":10,"healthAmberDays":7,"healthRedDays":14},)"
    R"({"id":2,"pipelineId":1,"name":"Contacted","position":1,"kind":"open")"
    R"(,"required":[],"probability":20,"healthAmberDays":7,"healthRedDays":14},)"
    R"({"id":3,"pipelineId":1,"name":"Proposal","position":2,"kind":"open")"
    R"(,"required":[],"probability":50,"healthAmberDays":7,"healthRedDays":14},)"
    R"({"id":4,"pipelineId":1,"name":"Negotiation","position":3,"kind":"open")"
    R"(,"required":[],"probability":75,"healthAmberDays":7,"healthRedDays":14},)"
    R"({"id":5,"pipelineId":1,"name":"Won","position":4,"kind":"won")"
    R"(,"required":[],"probability":100,"healthAmberDays":7,"healthRedDays":14},)"
    R"({"id":6,"pipelineId":1,"name":"Lost","position":5,"kind":"lost")"
    R"(,"required":[],"probability":0,"healthAmberDays":7,"healthRedDays":14}])"
    R"(,"lostReasons":[)"
    R"({"id":1,"name":"Price","position":0},)"
    R"({"id":2,"name":"Timing","position":1},)"
    R"({"id":3,"name":"Competitor","position":2},)"
    R"({"id":4,"name":"No response","position":3},)"
    R"({"id":5,"name":"Not a fit","position":4},)"
    R"({"id":6,"name":"Other","position":5}])"
    R"(,"fieldDefs":[])"
    R"(,"views":[)"
    R"({"id":1,"entity":"contact","name":"All")"
    R"(,"filters":[])"
    R"(,"sort":[])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":0},)"
    R"({"id":2,"entity":"contact","name":"Customers")"
    R"(,"filters":[{"field":"lifecycle","op":"is","value":"customer"}])"
    R"(,"sort":[])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":1},)"
    R"({"id":3,"entity":"contact","name":"Leads")"
    R"(,"filters":[{"field":"lifecycle","op":"is","value":"lead"}])"
    R"(,"sort":[{"field":"score","desc":true}])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":2},)"
    R"({"id":4,"entity":"contact","name":"Not contacted in 30 days")"
    R"(,"filters":[{"or":[{"field":"days_since_last_contact","op":"gt","value":30})"
    R"(,{"field":"last_contacted_at","op":"is_empty"}]}])"
    R"(,"sort":[{"field":"last_contacted_at","desc":false}])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":3},)"
    R"({"id":5,"entity":"deal","name":"Closing this month")"
    R"(,"filters":[{"field":"status","op":"is","value":"open"},{"field":"expected_close_at","op":"after")"
    R"(,"value":"start_of_month"},{"field":"expected_close_at","op":"before","value":"end_of_month"}])"
    R"(,"sort":[{"field":"expected_close_at","desc":false}])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":0},)"
    R"({"id":6,"entity":"deal","name":"Stale")"
    R"(,"filters":[{"field":"status","op":"is","value":"open"},{"field":"days_since_activity","op":"gt")"
    R"(,"value":14}])"
    R"(,"sort":[{"field":"days_since_activity","desc":true}])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":1},)"
    R"({"id":7,"entity":"deal","name":"High value")"
    R"(,"filters":[{"field":"status","op":"is","value":"open"},{"field":"value","op":"gt","value":999999}])"
    R"(,"sort":[{"field":"value","desc":true}])"
    R"(,"columns":[],"groupBy":null,"layout":"table","pinned":true,"position":2}])"
    R"(,"plans":[)"
    R"({"id":1,"name":"New lead outreach","description":"Email on day 0, call on day 3, email on day 7.")"
    R"(,"mode":"chained")"
    R"(,"steps":[)"
    R"({"id":1,"kind":"email","title":"Send intro email","delayDays":0,"delayFrom":"start")"
    R"(,"businessDays":false,"templateId":1},)"
    R"({"id":2,"kind":"call","title":"Call to introduce yourself","delayDays":3,"delayFrom":"start")"
    R"(,"businessDays":false,"templateId":null},)"
    R"({"id":3,"kind":"email","title":"Send a check-in email","delayDays":7,"delayFrom":"start")"
    R"(,"businessDays":false,"templateId":2}])"
    R"(,"stageIds":[]},)"
    R"({"id":2,"name":"Proposal chase","description":"Follow up a sent proposal until you hear back.")"
    R"(,"mode":"chained")"
    R"(,"steps":[)"
    R"({"id":4,"kind":"email","title":"Follow up on the proposal","delayDays":2,"delayFrom":"previous")"
    R"(,"businessDays":true,"templateId":3},)"
    R"({"id":5,"kind":"call","title":"Call about the proposal","delayDays":3,"delayFrom":"previous")"
    R"(,"businessDays":true,"templateId":null},)"
    R"({"id":6,"kind":"email","title":"Last check-in on the proposal","delayDays":5,"delayFrom":"previous")"
    R"(,"businessDays":true,"templateId":2}])"
    R"(,"stageIds":[]}])"
    R"(,"planRuns":[])"
    R"(,"templates":[)"
    R"({"id":2,"kind":"email","name":"Check-in","subject":"Following up","body":"Hi {first_name|there})"
    R"(,\n\nI wanted to check in and see whether this is still of interest to you. Happy to pick it up agai)"
    R"(n whenever the timing is right.\n\nBest,\n{my_name}","updatedAt":0},)"
    R"({"id":1,"kind":"email","name":"Intro","subject":"Quick hello from {my_name}")"
    R"(,"body":"Hi {first_name|there})"
    R"(,\n\nThanks for your interest. I would be glad to help with whatever you are working on)"
    R"(, so just let me know what you need.\n\nIf it helps to talk it through)"
    R"(, pick a time that suits you here: {booking_link}\n\nBest,\n{my_name}","updatedAt":0},)"
    R"({"id":3,"kind":"email","name":"Proposal follow-up")"
    R"(,"subject":"Your proposal for {deal_title|our work together}","body":"Hi {first_name|there})"
    R"(,\n\nI wanted to make sure the proposal for {deal_title|the project} ({deal_value}) reached you. I a)"
    R"(m happy to walk you through it or adjust anything that does not quite fit.\n\nBest,\n{my_name}")"
    R"(,"updatedAt":0}])"
    R"(,"snippets":[)"
    R"({"id":2,"shortcut":"call")"
    R"(,"body":"Do you have 20 minutes for a quick call this week? Pick a time that suits you: {booking_lin)"
    R"(k}"},)"
    R"({"id":3,"shortcut":"sig","body":"Best,\n{my_name}"},)"
    R"({"id":1,"shortcut":"thanks","body":"Thanks so much for your time today, {first_name|there}."}])"
    R"(,"products":[])"
    R"(,"retainerContactIds":[])"
    R"(,"retainerCompanyIds":[])"
    R"(,"tags":[])"
    R"(,"companies":[])"
    R"(,"contacts":[])"
    R"(,"deals":[])"
    R"(,"followups":[])"
    R"(,"settings":@SETTINGS@)"
    R"(,"dealActivity":[])"
    R"(,"dealStageSince":[]})";

// Passes everything to the connection underneath and runs hook before the n-th query.
class HookQ : public Q {
 public:
  // The count in `at` starts at 1, because n_ is raised before it is compared. With 0, or a number
  // past the last query of the load, the hook stays unused and the wrapper only forwards.
  HookQ(Q& in, int at, std::function<Status()> hook) : in_(in), at_(at), hook_(std::move(hook)) {}
  // Statements run through ExecA don't move n_, so a hook position counts queries alone.
  Result<ExecResult> ExecA(std::string_view sql, Args args) override { return in_.ExecA(sql, args); }
  Result<Rows> QueryA(std::string_view sql, Args args) override {
    // The hook runs once per object, as n_ only grows: with at = 5, queries 1 to 4 pass straight
    // through, the fifth waits for the hook, and later ones pass again. If the hook fails, QV_TRY
    // returns its error in place of the rows and the query itself isn't run.
    if (++n_ == at_) QV_TRY(hook_());
    return in_.QueryA(sql, args);
  }
  // This is the handle underneath, so a statement prepared directly on it bypasses both the
  // counter and the hook.
  sqlite3* Raw() override { return in_.Raw(); }
  AfterCommitQueue* Pending() override { return in_.Pending(); }
  AutomationHooks& Hooks() override { return in_.Hooks(); }
  // Time comes from the wrapped connection, so a load through the wrapper measures its 30-day
  // windows from the same moment as one without it.
  int64_t Now() override { return in_.Now(); }
  const FieldsServices& Fields() override { return in_.Fields(); }

 private:
  // Borrowed, so the wrapper must not outlive it. The tests build a HookQ inside the ReadV
  // callback, on the Q they are handed there.
  Q& in_;
  int at_;
  // Queries seen so far. The count belongs to one object, which is why a second load needs a new
  // HookQ to start from 0 again.
  int n_ = 0;
  std::function<Status()> hook_;
};

// Gives a test a database file of its own, with the clock it reads from and helpers to fill and
// read it.
class BootstrapTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still call TearDown, which copes
  // with a db_ that was never set.
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name does so
    // within one process. In process 4242 the Retainers test works in qv-bootstrap-4242-Retainers
    // under the temporary folder.
    dir_ = fs::temp_directory_path() / ("qv-bootstrap-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a crashed run may have left a folder of this name; its old
    // rows would otherwise turn up in the lists. A missing folder is no error for remove_all.
    fs::remove_all(dir_);
    // The folder isn't created here, so the tests count on DB::Open to make it. The clock function
    // is taken from clock_, which lets a test pin the time after the database is open.
    auto r = DB::Open((dir_ / "crm.db").string(), OpenOptions{.clock = clock_.Fn()});
    ASSERT_TRUE(r) << r.error().Text();
    db_ = std::move(*r);
  }
  void TearDown() override {
    // Closes the database before its files are deleted underneath it.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Runs a whole script of statements in one transaction. The ASSERT ends only this helper: after
  // a failed script the calling test carries on, marked as failed.
  void Run(std::string_view sql) {
    auto s = db_->Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s) << sql << ": " << s.error().Text();
  }
  // Uses EXPECT because ASSERT needs a function returning void; a failed load is recorded and the
  // caller gets an empty record. Load and JSON each start a read of their own, so comparing their
  // results makes sense only if nothing is written in between.
  Bootstrap Load() {
    auto r = ReadV(*db_, [](Q& q) { return BootstrapLoad(q); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : Bootstrap{};
  }
  // A failed load gives the empty string, which can't be mistaken for a snapshot, as that holds at
  // least its braces and keys.
  std::string JSON() {
    auto r = ReadV(*db_, [](Q& q) { return BootstrapJSON(q); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : std::string();
  }

  fs::path dir_;
  TestClock clock_;  // db_'s, outliving it
  // Members are destroyed in reverse order of declaration, so keep this one below clock_.
  std::unique_ptr<DB> db_;
};

TEST_F(BootstrapTest, NewDatabaseGivesExactlyTheBuiltInLists) {
  std::string got = JSON();
  EXPECT_EQ(got, json::Encode(Load())) << "the record and the streamed text differ";

  // Templates carry the time the migration ran.
  auto stamp = std::regex(R"("updatedAt":(\d+))");
  // The iterators point into got, so this loop has to finish before the text is replaced below.
  // The times are compared with the system's clock, allowing ten minutes either way.
  for (auto it = std::sregex_iterator(got.begin(), got.end(), stamp); it != std::sregex_iterator(); ++it) {
    EXPECT_NEAR(std::stoll((*it)[1]), SystemNow(), 600);
  }
  // Turns text such as "updatedAt":1750000000 into "updatedAt":0, the form the constant uses. The
  // replacement covers the whole text, but in a new database only templates have this key.
  got = std::regex_replace(got, stamp, R"("updatedAt":0)");

  // The expected settings are built from the defaults table instead of being spelled out in the
  // constant, so a changed default value needs no edit here.
  SettingsMap defaults;
  for (const auto& d : SettingsDefaults()) defaults.emplace(d.key, d.value);
  // The fixed count makes adding or dropping a default setting fail here until the number is
  // changed on purpose.
  ASSERT_EQ(defaults.size(), 49u);
  std::string want(kNewDatabase);
  // 10 is the length of the placeholder. Were it missing from the constant, find would give npos
  // and replace would throw std::out_of_range.
  want.replace(want.find("@SETTINGS@"), 10, json::Encode(defaults));
  // Finds the first differing byte, since two texts of this size are hard to compare by eye. If
  // got is merely a shorter beginning of want, in1 is its end and the substr below gives an empty
  // string without throwing.
  auto diff = std::ranges::mismatch(got, want);
  EXPECT_EQ(got, want) << "first difference at " << (diff.in1 - got.begin()) << ": "
                       << got.substr(diff.in1 - got.begin(), 80);
}

TEST_F(BootstrapTest, MembersInOrderEveryListAnArray) {
  // Deal 1 is recurring, has no end and sits in stage 5, the built-in Won stage. It therefore
  // makes contact 1 a retainer and, through that contact's company_id, company 1 as well, though
  // the deal names no company itself.
  Run("INSERT INTO companies (id, name) VALUES (1, 'Acme');"
      "INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ann', 1);"
      "INSERT INTO deals (id, contact_id, stage_id, title, position, kind) VALUES (1, 1, 5, 'Retainer', 1, "
      "'recurring');"
      "INSERT INTO activities (deal_id, kind, created_at) VALUES (1, 'note', 100);"
      "INSERT INTO followups (contact_id, due_at) VALUES (1, 100);"
      "INSERT INTO products (name, unit_price_cents) VALUES ('Widget', 100);"
      // Long lists are written in two runs around one reservation of room.
      "INSERT INTO tags (name) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "SELECT 'tag ' || i FROM n;");
  std::string text = JSON();
  EXPECT_EQ(json::Encode(Load()), text);
  // Parsing the text back checks its shape independently; agreement with the encoded record alone
  // would not notice a mistake common to both.
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->IsObject());
  // These are views, not copies, so the parsed value and the text must stay alive until the
  // comparison below.
  std::vector<std::string_view> keys;
  for (const auto& m : v->Members()) {
    keys.push_back(m.key);
    // Settings is the one member written as an object. Lists left without rows here, such as
    // fieldDefs, have to appear as [] since null would fail the array check.
    if (m.key == "settings")
      EXPECT_TRUE(m.value.IsObject());
    else
      EXPECT_TRUE(m.value.IsArray()) << m.key;
  }
  // The keys were gathered in document order, so this checks their order as well as their names.
  EXPECT_THAT(keys, ElementsAreArray(BootstrapMembers()));
  // A count fixed by hand: a member dropped from both the writer and BootstrapMembers would still
  // pass the line above.
  EXPECT_EQ(keys.size(), 20u);
  // Pairs are two-element arrays of integers.
  EXPECT_EQ(json::Encode(v->Get("dealActivity")), "[[1,100]]");
  EXPECT_EQ(json::Encode(v->Get("retainerContactIds")), "[1]");
  EXPECT_EQ(json::Encode(v->Get("retainerCompanyIds")), "[1]");
}

TEST_F(BootstrapTest, ListsOrderAndGrouping) {
  // Rows are inserted out of order on purpose, with ties: plans 4 and 5 differ only in case, step
  // 11 comes before step 10 by position, and lost reason 7 shares position 2 with the built-in
  // reason 3. Ages are reckoned from unixepoch(), so 29 and 31 days stay on their sides of the
  // 30-day limit whatever the day of the run.
  Run(R"sql(
    INSERT INTO plans (id, name, mode) VALUES (3, 'beta', 'fixed'), (4, 'Alpha', 'chained'), (5, 'alpha', 'chained');
    INSERT INTO plan_steps (id, plan_id, position, kind, title, delay_days) VALUES
      (10, 3, 1, 'call', 'second', 2), (11, 3, 0, 'task', 'first', 0), (12, 5, 0, 'email', 'only', 1);
    INSERT INTO stage_plans (stage_id, plan_id) VALUES (3, 3), (1, 3), (2, 4);
    INSERT INTO plan_runs (id, plan_id, status, started_at, ended_at) VALUES
      (1, 3, 'completed', 0, unixepoch() - 31 * 86400),
      (2, 3, 'stopped', 0, unixepoch() - 29 * 86400),
      (3, 4, 'running', 0, NULL),
      (4, 4, 'completed', 0, unixepoch() - 60);
    INSERT INTO products (id, name, unit_price_cents, archived_at) VALUES
      (1, 'widget', 100, 5), (2, 'Apple', 200, NULL), (3, 'banana', 300, NULL);
    INSERT INTO templates (kind, name, body) VALUES ('note', 'a note', 'x'), ('message', 'Zed', 'y'), ('email', 'alpha', 'z');
    INSERT INTO snippets (shortcut, body) VALUES ('abc', 'b');
    INSERT INTO lost_reasons (id, name, position) VALUES (7, 'Budget', 2);
    INSERT INTO followups (id, due_at, done_at, deleted_at) VALUES
      (1, 300, NULL, NULL), (2, 100, unixepoch() - 86400, NULL), (3, 200, unixepoch() - 31 * 86400, NULL),
      (4, 50, NULL, unixepoch());
  )sql");
  Bootstrap b = Load();

  std::vector<int64_t> planIds;
  for (const auto& p : b.Plans) planIds.push_back(*p.ID);
  EXPECT_THAT(planIds, ElementsAre(4, 5, 3, 1, 2));  // by name without case, then id
  // Index 2 is plan 3, by the order just checked.
  const Plan& beta = b.Plans[2];
  ASSERT_EQ(beta.Steps.size(), 2u);
  // Step 11 was inserted second but has position 0, so it leads. The INSERT gives no delay origin,
  // business-day flag or template, so "previous", false and nullopt are what such a step reads
  // back as.
  EXPECT_EQ(beta.Steps[0], (Step{11, "task", "first", 0, "previous", false, std::nullopt}));
  EXPECT_EQ(beta.Steps[1].ID, 10);
  // The links were inserted as stages 3 and 1, and come out in ascending order.
  EXPECT_THAT(beta.StageIDs, ElementsAre(1, 3));
  // Plan 4 has a stage but no steps, and plan 5 a step but no stages. A slip in handing child rows
  // to their plans would show here as a neighbour's steps or stages.
  EXPECT_THAT(b.Plans[0].Steps, IsEmpty());
  EXPECT_THAT(b.Plans[0].StageIDs, ElementsAre(2));
  ASSERT_EQ(b.Plans[1].Steps.size(), 1u);
  EXPECT_EQ(b.Plans[1].Steps[0].Title, "only");
  EXPECT_THAT(b.Plans[1].StageIDs, IsEmpty());
  EXPECT_EQ(b.Plans[3].Steps.size(), 3u);  // built-in plans keep their own steps

  std::vector<int64_t> runIds;
  for (const auto& r : b.PlanRuns) runIds.push_back(r.ID);
  EXPECT_THAT(runIds, ElementsAre(2, 3, 4));  // the run that ended 31 days ago is left out
  // Run 3 has a NULL end time and must still pass the 30-day limit. The type is written db::Run
  // because inside a test the plain name finds the fixture's method Run.
  EXPECT_EQ(b.PlanRuns[1], (db::Run{3, 4, std::nullopt, std::nullopt, "running", std::nullopt, 0, std::nullopt}));

  std::vector<std::string> names;
  for (const auto& p : b.Products) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("Apple", "banana", "widget"));  // archived ones included
  EXPECT_EQ(b.Products[2].ArchivedAt, 5);

  names.clear();
  // Kind and name are joined to show that kind sorts first. Within a kind, case is ignored: by
  // plain byte order "Check-in" would come before "alpha".
  for (const auto& t : b.Templates) names.push_back(t.Kind + ":" + t.Name);
  EXPECT_THAT(names, ElementsAre("email:alpha", "email:Check-in", "email:Intro", "email:Proposal follow-up",
                                 "message:Zed", "note:a note"));
  names.clear();
  for (const auto& s : b.Snippets) names.push_back(s.Shortcut);
  EXPECT_THAT(names, ElementsAre("abc", "call", "sig", "thanks"));
  names.clear();
  for (const auto& l : b.LostReasons) names.push_back(l.Name);
  // Competitor and Budget both have position 2, and the lower id, 3 against 7, goes first.
  EXPECT_THAT(names, ElementsAre("Price", "Timing", "Competitor", "Budget", "No response", "Not a fit", "Other"));

  // Followup 2 was done only a day ago, so it stays, and its due time of 100 puts it ahead of the
  // open followup 1, due at 300.
  std::vector<int64_t> followupIds;
  for (const auto& f : b.Followups) followupIds.push_back(f.ID);
  EXPECT_THAT(followupIds, ElementsAre(2, 1));  // by due time; done 31 days ago and binned left out

  // The checks above looked at the record alone; this carries them over to the streamed text.
  EXPECT_EQ(json::Encode(b), JSON());
}

TEST_F(BootstrapTest, ArchivedRowsStayBinnedRowsGo) {
  // Two kinds of removal are set side by side: a row with deleted_at (company 3) must vanish,
  // while rows with archived_at (the field "tier" and pipeline 2) must still be listed with their
  // time.
  Run(R"sql(
    INSERT INTO companies (id, name, custom, deleted_at) VALUES
      (1, 'beta', '{"tier":"gold"}', NULL), (2, 'Alpha', '{}', NULL), (3, 'Binned', '{}', 1);
    INSERT INTO tags (id, name, color) VALUES (1, 'zeta', NULL), (2, 'Alpha', '#fff'), (3, 'beta', NULL);
    INSERT INTO field_defs (entity, key, label, type, position, archived_at) VALUES
      ('deal', 'size', 'Size', 'number', 0, NULL), ('contact', 'tier', 'Tier', 'text', 1, 123),
      ('contact', 'old', 'Old', 'text', 0, NULL);
    INSERT INTO pipelines (id, name, position, archived_at) VALUES (2, 'Old board', 1, 5);
  )sql");
  Bootstrap b = Load();
  std::vector<std::string> names;
  for (const auto& c : b.Companies) names.push_back(c.Name);
  EXPECT_THAT(names, ElementsAre("Alpha", "beta"));
  // Custom values stay a JSON object in the output. Had the column been treated as ordinary text,
  // the result would be a quoted string with escaped quotes.
  EXPECT_EQ(json::Encode(b.Companies[1].Custom), R"({"tier":"gold"})");
  names.clear();
  for (const auto& t : b.Tags) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("Alpha", "beta", "zeta"));
  names.clear();
  for (const auto& f : b.FieldDefs) names.push_back(f.Key);
  EXPECT_THAT(names, ElementsAre("old", "tier", "size"));  // by entity, position; archived included
  EXPECT_EQ(b.FieldDefs[1].ArchivedAt, 123);
  // The built-in pipeline at position 0 comes first, then the archived one at position 1.
  ASSERT_EQ(b.Pipelines.size(), 2u);
  EXPECT_EQ(b.Pipelines[1].ArchivedAt, 5);
  EXPECT_EQ(json::Encode(b), JSON());
}

TEST_F(BootstrapTest, BoardAndContacts) {
  // Deal 3 closed 31 days ago and deal 4 is binned: off the board, but their activities still
  // give dealActivity pairs. Deal 1's only stage event led into another stage.
  Run(R"sql(
    INSERT INTO companies (id, name) VALUES (1, 'Acme');
    INSERT INTO contacts (id, name, company_id, deleted_at) VALUES
      (1, 'bravo', 1, NULL), (2, 'Alpha', NULL, NULL), (3, 'Charlie', NULL, NULL), (4, 'Binned', NULL, 1);
    INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b');
    INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 2), (1, 1), (4, 1);
    INSERT INTO deals (id, contact_id, stage_id, title, position, closed_at, created_at, deleted_at) VALUES
      (1, 1, 1, 'open', 2, NULL, 1000, NULL),
      (2, 1, 5, 'won 29 days ago', 1, unixepoch() - 29 * 86400, 1000, NULL),
      (3, 1, 6, 'lost 31 days ago', 1, unixepoch() - 31 * 86400, 1000, NULL),
      (4, 1, 1, 'binned', 1, NULL, 1000, unixepoch()),
      (5, 2, 1, 'top of the column', 1, NULL, 2000, NULL);
    INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES
      (2, 1, 5, 5000), (2, 5, 1, 100), (1, NULL, 2, 7000), (3, 1, 6, 9000);
    INSERT INTO activities (deal_id, kind, created_at) VALUES (3, 'note', 10), (4, 'note', 20), (5, 'call', 30);
  )sql");
  Bootstrap b = Load();
  std::vector<int64_t> ids;
  for (const auto& d : b.Deals) ids.push_back(d.ID);
  // Stage 1 holds deal 5 at position 1 and deal 1 at position 2; deal 2 in stage 5 closed 29 days
  // ago and so is still on the board.
  EXPECT_THAT(ids, ElementsAre(5, 1, 2));  // by stage, then position
  // Sorted so that the check below doesn't depend on the order in which the rows arrive.
  std::ranges::sort(b.DealStageSince, {}, &DealStageSince::DealID);
  // The time is that of the latest move into the stage the deal is in now, or else its creation.
  // Deal 2 is in stage 5, so its move there at 5000 counts and the one into stage 1 at 100
  // doesn't. Deal 1 is in stage 1 but its event led to stage 2, so created_at, 1000, is used; deal
  // 5 has no event and gives 2000. Deal 3 is off the board and has no entry.
  EXPECT_THAT(b.DealStageSince, ElementsAre(DealStageSince{1, 1000}, DealStageSince{2, 5000}, DealStageSince{5, 2000}));
  std::ranges::sort(b.DealActivity);
  // Deals 1 and 2 have no activities and so no pair, rather than a pair with a zero time.
  EXPECT_THAT(b.DealActivity, ElementsAre(DealTime{3, 10}, DealTime{4, 20}, DealTime{5, 30}));

  ids.clear();
  for (const auto& c : b.Contacts) ids.push_back(c.ID);
  // Case is ignored: byte order would put "bravo" after "Charlie". Contact 4 is binned, and its
  // tag link must not land on another contact.
  EXPECT_THAT(ids, ElementsAre(2, 1, 3));
  EXPECT_THAT(b.Contacts[1].TagIDs, ElementsAre(1, 2));
  EXPECT_THAT(b.Contacts[0].TagIDs, IsEmpty());
  EXPECT_EQ(b.Contacts[1].CompanyID, 1);

  std::string text = JSON();
  // Both pair lists in b were sorted above, so this equality also needs the streamed ones to come
  // in ascending order of deal id.
  EXPECT_EQ(json::Encode(b), text);
  // The doubled bracket shows that the list isn't empty and that its entries are arrays, not
  // objects.
  EXPECT_NE(text.find(R"("dealActivity":[[)"), std::string::npos);
  EXPECT_NE(text.find(R"("dealStageSince":[[)"), std::string::npos);
}

// A small CRM with ties in names and positions, binned and merged rows, deals in every kind of
// stage and on both sides of the 30-day window, and activities on binned deals. The snapshot is
// compared byte for byte with the one kept in testdata/, so a change of statement or plan that
// changes any byte of the answer (order of ties included) shows here.
TEST_F(BootstrapTest, GoldenSmallCrm) {
  constexpr int64_t kNow = 1'750'000'000;
  // Fixes the 30-day limit at 1750000000 - 2592000 = 1747408000. Deal 2, closed at 1747494400,
  // falls inside it and deal 3, closed at 1747321600, outside. The script repeats the number as a
  // literal, since SQLite's own unixepoch() wouldn't follow the pinned clock, so the two must be
  // changed together.
  clock_.Pin(kNow);
  // The templates' times are set to 0 first, because the migration stamps them with the time of
  // the run and the kept file could then never match twice.
  Run(R"sql(
    UPDATE templates SET updated_at = 0;
    INSERT INTO companies (id, name, website, notes, custom, created_at, updated_at, deleted_at) VALUES
      (1, 'acme', 'https://acme.example', 'first', '{"tier":"gold"}', 10, 11, NULL),
      (2, 'Acme', NULL, NULL, '{}', 12, 13, NULL),
      (3, 'Binned Co', NULL, NULL, '{}', 14, 15, 99),
      (4, 'Ümlaut GmbH', NULL, 'n', '{"seats":3}', 16, 17, NULL);
    INSERT INTO contacts (id, name, email, company_id, lifecycle, score, source, last_contacted_at, created_at,
                          updated_at, deleted_at) VALUES
      (1, 'bravo', 'b@example.com', 1, 'lead', 5, NULL, NULL, 100, 100, NULL),
      (2, 'Alpha', NULL, NULL, 'customer', 40, 'referral', 1740000000, 101, 101, NULL),
      (3, 'alpha', 'a2@example.com', 2, 'qualified', 0, NULL, NULL, 102, 102, NULL),
      (4, 'Binned', NULL, NULL, 'lead', 0, NULL, NULL, 103, 103, 5),
      (5, 'Bravo', NULL, 4, 'archived', 12, 'web', 1700000000, 104, 104, NULL),
      (6, 'Zoë <&>', 'z@example.com', NULL, 'lead', 99, NULL, NULL, 105, 105, NULL),
      (7, 'ALPHA', NULL, NULL, 'lead', 1, NULL, NULL, 106, 106, NULL),
      (8, 'émile', NULL, NULL, 'lead', 2, NULL, NULL, 107, 107, NULL);
    INSERT INTO tags (id, name, color) VALUES (1, 'vip', '#ff0000'), (2, 'Cold', NULL), (3, 'beta', '#00ff00');
    INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 3), (1, 1), (4, 1), (7, 2), (3, 2), (3, 1), (3, 3);
    INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, position, expected_close_at,
                       closed_at, notes, created_at, updated_at, deleted_at, kind, ends_at, custom) VALUES
      (1, 1, 1, 1, 'open b', 100, 2, NULL, NULL, NULL, 1000, 1001, NULL, 'one_time', NULL, '{}'),
      (2, 1, NULL, 5, 'won 29 days ago', 200, 1, NULL, 1750000000 - 29 * 86400, NULL, 1000, 1002, NULL,
       'recurring', NULL, '{"po":"A-1"}'),
      (3, 2, NULL, 6, 'lost 31 days ago', 300, 1, NULL, 1750000000 - 31 * 86400, NULL, 1000, 1003, NULL,
       'one_time', NULL, '{}'),
      (4, 2, NULL, 1, 'binned', 400, 1, NULL, NULL, NULL, 1000, 1004, 77, 'one_time', NULL, '{}'),
      (5, 3, 2, 1, 'open a', 500, 1, 1760000000, NULL, 'n', 2000, 1005, NULL, 'one_time', NULL, '{}'),
      (6, NULL, 4, 1, 'same position', 600, 1, NULL, NULL, NULL, 3000, 1006, NULL, 'one_time', NULL, '{}'),
      (7, 5, NULL, 3, 'proposal', 700, 0.5, NULL, NULL, NULL, 4000, 1007, NULL, 'recurring', 4000000000, '{}'),
      (8, 6, NULL, 6, 'lost yesterday', 800, 2, NULL, 1750000000 - 86400, NULL, 5000, 1008, NULL,
       'one_time', NULL, '{}'),
      (9, NULL, NULL, 5, 'won, no close time', 900, 3, NULL, NULL, NULL, 6000, 1009, NULL, 'one_time', NULL,
       '{}'),
      (10, 7, NULL, 2, 'contacted', 1000, 1, NULL, NULL, NULL, 7000, 1010, NULL, 'recurring', 1000000000, '{}');
    INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES
      (2, 1, 5, 5000), (2, 5, 1, 100), (2, 1, 5, 4000), (1, NULL, 2, 7000), (3, 1, 6, 9000), (7, 1, 3, 8000),
      (7, 3, 3, 8500), (10, 1, 2, 9100);
    INSERT INTO activities (contact_id, deal_id, kind, created_at) VALUES
      (NULL, 3, 'note', 10), (NULL, 4, 'note', 20), (3, 5, 'call', 30), (3, 5, 'email', 35), (1, NULL, 'note', 40),
      (NULL, 10, 'meeting', 25), (NULL, 7, 'note', 25);
    INSERT INTO followups (id, contact_id, deal_id, due_at, note, done_at, created_at, updated_at, deleted_at) VALUES
      (1, 1, NULL, 1750000500, 'call back', NULL, 1, 1, NULL),
      (2, 2, 5, 1750000100, NULL, 1750000000 - 40 * 86400, 1, 1, NULL),
      (3, 3, NULL, 1750000100, 'same due', 1750000000 - 86400, 1, 1, NULL),
      (4, 3, NULL, 1750000050, 'binned', NULL, 1, 1, 9);
    INSERT INTO products (id, name, unit_price_cents, recurring_interval, archived_at) VALUES
      (1, 'widget', 100, NULL, NULL), (2, 'Gadget', 2500, 'month', 50);
    INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('currency', 'EUR');
  )sql");
  const fs::path golden = fs::path(QV_DB_TESTDATA) / "bootstrap_golden.json";
  std::string got = JSON();
  EXPECT_EQ(got, json::Encode(Load()));
  // Setting this variable, even to an empty value, rewrites the kept file from the current output.
  // The comparison below then reads back what was just written and proves nothing, so look through
  // the file's changes before keeping them.
  if (std::getenv("QV_WRITE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // the read below opens it. Binary mode keeps line ends untouched on both sides.
    std::ofstream(golden, std::ios::binary) << got;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);

  // A file without the snapshot's indexes (opened read-only, never written by this program)
  // gives the same text through the plain statements.
  Run("DROP INDEX idx_contacts_live_name; DROP INDEX idx_deals_board_open; DROP INDEX idx_deals_closed_live");
  // Without the indexes SQLite must reach and order the rows another way. Contacts 2, 3 and 7,
  // whose names differ only in case, show whether ties still come out in the same order.
  EXPECT_EQ(JSON(), want);
  EXPECT_EQ(json::Encode(Load()), want);
}

TEST_F(BootstrapTest, Retainers) {
  // Ann's only retainer has ended; Cid's deal has no company but Cid has one; deal 7 has a
  // company and no contact.
  Run(R"sql(
    INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Globex'), (3, 'Initech');
    INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ann', 1), (2, 'Bob', NULL), (3, 'Cid', 3);
    INSERT INTO deals (id, contact_id, company_id, stage_id, title, position, kind, ends_at, deleted_at) VALUES
      (1, 3, NULL, 5, 'no end, company from the contact', 1, 'recurring', NULL, NULL),
      (2, 2, 1, 5, 'ends next year', 2, 'recurring', unixepoch() + 365 * 86400, NULL),
      (3, 1, NULL, 5, 'ended a minute ago', 3, 'recurring', unixepoch() - 60, NULL),
      (4, 1, NULL, 5, 'one-off', 4, 'one_time', NULL, NULL),
      (5, 1, NULL, 4, 'not won', 5, 'recurring', NULL, NULL),
      (6, 1, NULL, 5, 'binned', 6, 'recurring', NULL, 1),
      (7, NULL, 2, 5, 'company only', 7, 'recurring', NULL, NULL),
      (8, 3, 3, 5, 'second for Cid', 8, 'recurring', NULL, NULL),
      (9, 1, NULL, 6, 'lost', 9, 'recurring', NULL, NULL);
  )sql");
  auto r = ReadV(*db_, [](Q& q) { return ReportsRetainers(q); });
  ASSERT_TRUE(r) << r.error().Text();
  // Deal 2 gives contact 2, and deals 1 and 8 both give contact 3, listed once. Contact 1 drops
  // out: its deals have ended, are one-off, not won, binned or lost.
  EXPECT_THAT(r->ContactIDs, ElementsAre(2, 3));
  // Company 1 is named on deal 2, whose contact has no company; company 2 comes from deal 7, which
  // has no contact; company 3 comes from contact 3 for deal 1 and from deal 8 directly.
  EXPECT_THAT(r->CompanyIDs, ElementsAre(1, 2, 3));

  Bootstrap b = Load();
  EXPECT_EQ(b.RetainerContactIDs, r->ContactIDs);
  EXPECT_EQ(b.RetainerCompanyIDs, r->CompanyIDs);
}

TEST_F(BootstrapTest, ViewRowsReadForgivingly) {
  auto s = db_->Write([](Conn& c) -> Status {
    QV_TRY(c.Exec(R"sql(
      PRAGMA ignore_check_constraints = ON;
      DELETE FROM views;
      INSERT INTO views (id, entity, name, filters, sort, columns, group_by, layout, pinned, position) VALUES
        (1, 'widget', 'odd type', 'not json', 'nope', '{"a":1}', NULL, 'table', 0, 0),
        (2, 'deal', 'board', '[ {"field":"value", "op":"gt", "value":5} ]',
         '[{"field":"value"},{"field":"title","desc":true}]', '["title","value"]', 'stage_id', 'board', 1, 1),
        (3, 'deal', 'bad sort', '[]', '[{"desc":true}]', '["title",1]', NULL, 'table', 1, 2);
      PRAGMA ignore_check_constraints = OFF;
    )sql"));
    return {};
  });
  ASSERT_TRUE(s) << s.error().Text();
  // Filters of view 2 come back exactly as stored, spaces included, while its sort is read and
  // written anew, which gives the entry without "desc" an explicit false.
  auto r = ReadV(*db_, [](Q& q) { return ViewsList(q); });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  // By stored record type: deal, deal, widget.
  EXPECT_EQ(json::Encode((*r)[0]),
            R"({"id":2,"entity":"deal","name":"board","filters":[ {"field":"value", "op":"gt", "value":5} ],)"
            R"("sort":[{"field":"value","desc":false},{"field":"title","desc":true}],"columns":["title","value"],)"
            R"("groupBy":"stage_id","layout":"board","pinned":true,"position":1})");
  // One bad entry empties the whole list: the sort entry has no field, and in ["title",1] the
  // number costs "title" its place as well.
  EXPECT_THAT((*r)[1].Sort, IsEmpty());
  EXPECT_THAT((*r)[1].Columns, IsEmpty());
  // An unknown entity reads as "contact", yet the row was ordered by its stored "widget" and so
  // comes last. Text that isn't JSON, and an object where an array belongs, both become [].
  EXPECT_EQ(json::Encode((*r)[2]),
            R"({"id":1,"entity":"contact","name":"odd type","filters":[],"sort":[],"columns":[],"groupBy":null,)"
            R"("layout":"table","pinned":false,"position":0})");
}

TEST_F(BootstrapTest, OneReadTransaction) {
  // A write that commits after the snapshot's first statement shows in none of its members.
  Status wrote;
  // The outcome goes into wrote and the hook itself reports success, so a failed write shows up in
  // its own check below instead of as a failed snapshot.
  auto write = [&]() -> Status {
    wrote = db_->Tx([](Q& q) -> Status {
      QV_TRY(
          q.Exec("INSERT INTO lost_reasons (name, position) VALUES ('Late', 9);"
                 "INSERT INTO products (name, unit_price_cents) VALUES ('Late', 1);"
                 "INSERT INTO snippets (shortcut, body) VALUES ('late', 'x');"
                 "INSERT INTO settings (key, value) VALUES ('theme', 'dark')"));
      return {};
    });
    return {};
  };
  std::string before = JSON();
  auto r = ReadV(*db_, [&](Q& q) -> Result<std::string> {
    // Position 2 matters: the first query has by then fixed what the read transaction sees. Before
    // query 1 the write could still get in ahead of the snapshot.
    HookQ hq(q, 2, write);
    auto text = QV_TRY(BootstrapJSON(hq));
    // Nonzero means that no transaction is open on the handle, so the one BootstrapJSON began must
    // have ended before it returned.
    EXPECT_NE(sqlite3_get_autocommit(q.Raw()), 0) << "the reader was left inside a transaction";
    return text;
  });
  ASSERT_TRUE(wrote) << wrote.error().Text();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, before);
  // Also proves that the hook ran: wrote starts out as a success, so its check alone would pass
  // without any write.
  EXPECT_NE(JSON(), before);  // the next snapshot sees the write

  // The record path reads the same way.
  auto rec = ReadV(*db_, [&](Q& q) {
    HookQ hq(q, 2, [&]() -> Status {
      Run("DELETE FROM snippets WHERE shortcut = 'late'");
      return {};
    });
    return BootstrapLoad(hq);
  });
  ASSERT_TRUE(rec) << rec.error().Text();
  // Three built-in snippets and "late" make four. The delete committed before the second query,
  // yet the record still holds the deleted row.
  EXPECT_EQ(rec->Snippets.size(), 4u);

  // Inside a caller's transaction it reads in that one.
  auto inTx = TxV(*db_, [](Q& q) { return BootstrapJSON(q); });
  ASSERT_TRUE(inTx) << inTx.error().Text();
  EXPECT_EQ(*inTx, JSON());
}

TEST_F(BootstrapTest, FirstFailureEndsTheLoad) {
  // Fails the first query, where nothing has been read yet, and two later ones, with part of the
  // snapshot already built. The load must issue at least 12 queries, or the last hook wouldn't
  // fire and the test would fail.
  for (int at : {1, 5, 12}) {
    auto r = ReadV(*db_, [&](Q& q) -> Result<std::string> {
      HookQ hq(q, at, [] { return Status(Fail(Err::Plain("disk on fire"))); });
      auto text = BootstrapJSON(hq);
      // The error path has to end the read transaction as well, or this connection would go on
      // seeing old data.
      EXPECT_NE(sqlite3_get_autocommit(q.Raw()), 0) << "the reader was left inside a transaction";
      return text;
    });
    ASSERT_FALSE(r) << at;
    // The hook's error arrives unchanged, with no text added on the way.
    EXPECT_EQ(r.error().Text(), "disk on fire");
    auto b = ReadV(*db_, [&](Q& q) {
      HookQ hq(q, at, [] { return Status(Fail(Err::Plain("disk on fire"))); });
      return BootstrapLoad(hq);
    });
    ASSERT_FALSE(b) << at;
  }
  // Six loads have failed by now, three in each form; a new read must still succeed, as JSON gives
  // an empty string otherwise.
  EXPECT_FALSE(JSON().empty());  // the readers still work
}

}  // namespace
}  // namespace qv::db
