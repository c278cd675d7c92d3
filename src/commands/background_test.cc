#include "commands/background.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/cmdtest.h"
#include "db/perfindexes.h"
#include "db/scoring.h"
#include "db/tablerows.h"
#include "db/views.h"
#include "json/json.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Long enough for a burst to be seen as over, short enough for the suite; counts that
// should not happen would have happened well within it.
constexpr auto kQuiet = 200ms;
constexpr auto kLimit = 20s;

class BackgroundTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto shell = std::make_shared<NoShell>();
    shell->OnEmit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard g(mu_);
      events_.push_back({std::string(event), std::string(payload), std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
    state_->Shell = shell;
  }

  struct Event {
    std::string name, payload;
    std::chrono::steady_clock::time_point at;
  };

  // The payloads of the named event sent so far.
  std::vector<std::string> Sent(std::string_view name) {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until n events of that name were sent; answers whether they were.
  bool WaitSent(std::string_view name, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] {
      size_t got = 0;
      for (const Event& e : events_) got += e.name == name;
      return got >= n;
    });
  }

  std::string ViewCountsNow() {
    auto counts = db::ReadV(*db_, [](db::Q& q) { return db::ViewsCounts(q); });
    EXPECT_TRUE(counts) << counts.error().Text();
    return counts ? json::Encode(*counts) : "";
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST_F(BackgroundTest, BurstOfTriggersCountsOnceAfterTheLast) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
      "INSERT INTO contacts (name) SELECT 'Ann ' || i FROM n");
  std::function<void()> trigger = StartViewCounter(*state_);
  // Spread over longer than the delay, each gap well under it: each trigger restarts the
  // wait. A run in which the machine held this thread for a whole delay between two
  // triggers proves nothing either way, and is run again.
  std::vector<std::string> sent;
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 5) << "no burst ran with every gap under the delay";
    const size_t before = Sent("views:counts").size();
    const auto first = std::chrono::steady_clock::now();
    auto last = first;
    bool gapsHeld = true;
    for (int i = 0; i < 20; i++) {
      if (i > 0) std::this_thread::sleep_for(2ms);
      auto now = std::chrono::steady_clock::now();
      gapsHeld = gapsHeld && now - last < kViewCountDelay;
      last = now;
      trigger();
    }
    ASSERT_TRUE(WaitSent("views:counts", before + 1));
    std::this_thread::sleep_for(kQuiet);
    if (!gapsHeld) continue;
    ASSERT_GE(last - first, kViewCountDelay);
    sent = Sent("views:counts");
    ASSERT_EQ(sent.size(), before + 1);
    std::lock_guard g(mu_);
    const Event* counted = nullptr;
    for (const Event& e : events_) {
      if (e.name == "views:counts") counted = &e;
    }
    EXPECT_GE(counted->at - last, kViewCountDelay);
    sent = {sent.back()};
    break;
  }
  // One [view id, count] per pinned view, in list order: "All" holds all ten.
  EXPECT_EQ(sent[0], ViewCountsNow());
  EXPECT_TRUE(sent[0].starts_with("[[1,10],")) << sent[0];

  // As the write hook: a command's commit is counted. Started again, the same worker answers.
  state_->OnWrite = StartViewCounter(*state_);
  const size_t counted = Sent("views:counts").size();
  Ok("contact_create", R"({"input":{"name":"Eve"}})");
  ASSERT_TRUE(WaitSent("views:counts", counted + 1));
  std::this_thread::sleep_for(kQuiet);
  sent = Sent("views:counts");
  ASSERT_EQ(sent.size(), counted + 1);
  EXPECT_TRUE(sent.back().starts_with("[[1,11],")) << sent.back();
}

// Rows written behind the handle's back (another connection) show which views a count read
// again: only those of the record types the handle's own writes changed.
TEST_F(BackgroundTest, ACountReadsAgainOnlyTheRecordTypesAWriteChanged) {
  state_->OnWrite = StartViewCounter(*state_);
  Ok("contact_create", R"({"input":{"name":"Ann"}})");
  ASSERT_TRUE(WaitSent("views:counts", 1));
  const std::string first = Sent("views:counts").back();
  ASSERT_EQ(first, ViewCountsNow());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  // Written behind the handle's back: only a view counted in full sees it.
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO contacts (name) VALUES ('Hidden')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  const std::string now = ViewCountsNow();
  ASSERT_NE(now, first);

  // A follow-up changes no view's record type: every count is the previous one.
  Ok("followup_create", R"({"input":{"dueAt":4102444800,"note":"Later"}})");
  ASSERT_TRUE(WaitSent("views:counts", 2));
  EXPECT_EQ(Sent("views:counts").back(), first);

  // A new deal: the deal views are read again, the others not.
  Ok("deal_create", R"({"input":{"title":"Seen","stageId":1}})");
  ASSERT_TRUE(WaitSent("views:counts", 3));
  auto views = db::ReadV(*db_, [](db::Q& q) { return db::ViewsList(q); });
  ASSERT_TRUE(views);
  const json::Value before = *json::Parse(first), after = *json::Parse(ViewCountsNow());
  const json::Value sent = *json::Parse(Sent("views:counts").back());
  size_t i = 0, deals = 0;
  for (const db::View& v : *views) {
    if (!v.Pinned) continue;
    const json::Value& want = v.Entity == db::FieldsEntity::Deal ? after.Items()[i] : before.Items()[i];
    EXPECT_EQ(json::Encode(sent.Items()[i]), json::Encode(want)) << v.Name;
    deals += v.Entity == db::FieldsEntity::Deal;
    i++;
  }
  EXPECT_GT(deals, 0u);
  EXPECT_EQ(i, sent.Items().size());

  // A contact write: the contact views read the written row again, not the whole table, so
  // they find Cy but not the hidden contact.
  Ok("contact_create", R"({"input":{"name":"Cy"}})");
  ASSERT_TRUE(WaitSent("views:counts", 4));
  const json::Value withCy = *json::Parse(Sent("views:counts").back());
  EXPECT_EQ(json::Encode(withCy.Items()[0]), "[1,2]");  // "All"
  EXPECT_EQ(json::Encode(json::Parse(ViewCountsNow())->Items()[0]), "[1,3]");
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM contacts WHERE name = 'Hidden'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(Sent("views:counts").back(), ViewCountsNow());

  // A move between open stages of a contact's deal rescores the contact, whose score stays:
  // the contact views keep their counts (the hidden contact stays unseen), the deal views not.
  const int64_t cy = Int("SELECT id FROM contacts WHERE name = 'Cy'");
  Ok("deal_create", fmt::format(R"({{"input":{{"title":"Cy's","stageId":1,"contactId":{}}}}})", cy));
  ASSERT_TRUE(WaitSent("views:counts", 5));
  const std::string settled = Sent("views:counts").back();
  ASSERT_EQ(settled, ViewCountsNow());
  const int64_t deal = Int("SELECT id FROM deals WHERE title = 'Cy''s'");
  ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO contacts (name) VALUES ('Hidden too')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  Ok("deal_move", fmt::format(R"({{"id":{},"stageId":2}})", deal));
  ASSERT_TRUE(WaitSent("views:counts", 6));
  const json::Value kept = *json::Parse(settled), moved = *json::Parse(Sent("views:counts").back());
  const json::Value fresh = *json::Parse(ViewCountsNow());
  i = 0;
  size_t contacts = 0;
  for (const db::View& v : *views) {
    if (!v.Pinned) continue;
    const json::Value& want = v.Entity == db::FieldsEntity::Contact ? kept.Items()[i] : fresh.Items()[i];
    EXPECT_EQ(json::Encode(moved.Items()[i]), json::Encode(want)) << v.Name;
    contacts += v.Entity == db::FieldsEntity::Contact;
    i++;
  }
  EXPECT_GT(contacts, 0u);
  EXPECT_NE(Sent("views:counts").back(), ViewCountsNow());
}

// A view on each calculated field, built-in or a formula over one, and a write to each table
// the field reads: every write moves some count, and the event then equals view_counts.
TEST_F(BackgroundTest, ViewsOnCalculatedFieldsFollowWritesToEveryTableTheyRead) {
  const int64_t tenDaysAgo = int64_t(std::time(nullptr)) - 10 * 86400;
  Sql(fmt::format(R"sql(
    INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Other');
    INSERT INTO contacts (id, name, company_id, last_contacted_at) VALUES
      (1, 'Ann', 1, {0}), (2, 'Bob', NULL, {0});
    INSERT INTO deals (id, title, stage_id, position, contact_id, company_id, value_cents, created_at) VALUES
      (1, 'Own', 1, 1, NULL, 1, 5000, {0}), (2, 'Bob''s', 2, 2, 2, NULL, 7000, {0});
    INSERT INTO field_defs (entity, key, label, type, expression, position) VALUES
      ('contact', 'busy', 'Busy', 'calculated', 'open_followups * 2', 0),
      ('contact', 'busier', 'Busier', 'calculated', 'busy + 1', 1),
      ('deal', 'quiet', 'Quiet', 'calculated', 'days_since_activity * 1', 0),
      ('company', 'worth', 'Worth', 'calculated', 'open_deal_value', 0);
  )sql",
                  tenDaysAgo));
  struct OnField {
    db::FieldsEntity entity;
    std::string_view filters;
  };
  const OnField views[] = {
      {db::FieldsEntity::Contact, R"([{"field":"open_followups","op":"gt","value":0}])"},
      {db::FieldsEntity::Contact, R"([{"field":"busier","op":"gt","value":1}])"},
      {db::FieldsEntity::Contact, R"([{"field":"days_since_last_contact","op":"gt","value":5}])"},
      {db::FieldsEntity::Company, R"([{"field":"open_deal_value","op":"gt","value":6000}])"},
      {db::FieldsEntity::Company, R"([{"field":"worth","op":"gt","value":0}])"},
      {db::FieldsEntity::Deal, R"([{"field":"days_in_stage","op":"gt","value":5}])"},
      {db::FieldsEntity::Deal, R"([{"field":"days_since_activity","op":"gt","value":5}])"},
      {db::FieldsEntity::Deal, R"([{"field":"quiet","op":"gt","value":5}])"},
      {db::FieldsEntity::Deal, R"([{"field":"age_days","op":"gt","value":5}])"},
      {db::FieldsEntity::Deal, R"([{"field":"weighted_value","op":"gt","value":1000}])"},
  };
  for (const OnField& f : views) {
    db::View v;
    v.Entity = f.entity;
    v.Name = std::string(f.filters);
    v.Filters = std::string(f.filters);
    auto saved = db::TxV(*db_, [&](db::Q& q) { return db::ViewsSave(q, v); });
    ASSERT_TRUE(saved) << f.filters << ": " << saved.error().Text();
  }
  state_->OnWrite = StartViewCounter(*state_);
  state_->OnWrite();
  ASSERT_TRUE(WaitSent("views:counts", 1));
  ASSERT_EQ(Sent("views:counts").back(), ViewCountsNow());

  // Each write goes straight to its table, then fires the counter as a command would.
  const std::string writes[] = {
      // followups: open_followups, busy and busier.
      "INSERT INTO followups (id, contact_id, due_at) VALUES (1, 1, 4102444800)",
      "UPDATE followups SET done_at = unixepoch() WHERE id = 1",
      // deals, contacts, stages and settings: open_deal_value and worth.
      "INSERT INTO deals (title, stage_id, position, company_id, value_cents) VALUES ('More', 1, 3, 2, 2000)",
      "UPDATE contacts SET company_id = 1 WHERE id = 2",
      "UPDATE stages SET kind = 'won' WHERE id = 2",
      "INSERT INTO settings (key, value) VALUES ('currency', 'EUR')",
      // deal_stage_events: days_in_stage.
      fmt::format("INSERT INTO deal_stage_events (deal_id, to_stage_id, at) VALUES (1, 1, {})", tenDaysAgo + 9 * 86400),
      // activities: days_since_activity and quiet.
      "INSERT INTO activities (deal_id, kind, body) VALUES (1, 'note', 'Called')",
      // stages and deals on their own: weighted_value, age_days.
      "UPDATE stages SET probability = 50 WHERE id = 1",
      "UPDATE deals SET created_at = unixepoch() WHERE id = 1",
      // contacts: days_since_last_contact.
      "UPDATE contacts SET last_contacted_at = unixepoch() WHERE id = 1",
  };
  size_t n = 1;
  for (const std::string& sql : writes) {
    const std::string before = Sent("views:counts").back();
    Sql(sql);
    state_->OnWrite();
    ASSERT_TRUE(WaitSent("views:counts", ++n)) << sql;
    const std::string sent = Sent("views:counts").back();
    EXPECT_EQ(sent, ViewCountsNow()) << sql;
    EXPECT_NE(sent, before) << sql << " moved no count: the case shows nothing";
  }
}

// Views of every kind pinned (built-in and custom fields, tags, calculated fields reading other
// tables, companies and deals), then writes through the commands users run, undo and import
// included: after each, the counter's event (views read again by the changed rows where it can)
// equals a full count.
TEST_F(BackgroundTest, CountsByChangedRowsEqualAFullCountAfterEveryKindOfWrite) {
  Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme'); INSERT INTO tags (id, name) VALUES (1, 'vip')");
  const std::pair<db::FieldsEntity, std::string_view> views[] = {
      {db::FieldsEntity::Contact, R"([{"field":"tags","op":"in","value":[1]}])"},
      {db::FieldsEntity::Contact, R"([{"field":"open_followups","op":"gt","value":0}])"},
      {db::FieldsEntity::Contact, R"([{"field":"company_id","op":"is","value":1}])"},
      {db::FieldsEntity::Contact, R"([{"field":"name","op":"starts_with","value":"c"}])"},
      {db::FieldsEntity::Company, R"([{"field":"open_deal_value","op":"gt","value":0}])"},
      {db::FieldsEntity::Company, R"([{"field":"name","op":"contains","value":"a"}])"},
      {db::FieldsEntity::Deal, R"([{"field":"age_days","op":"gt","value":-1}])"},
      {db::FieldsEntity::Deal, R"([{"field":"value","op":"gt","value":1000}])"},
  };
  for (const auto& [entity, filters] : views) {
    db::View v;
    v.Entity = entity;
    v.Name = std::string(filters);
    v.Filters = std::string(filters);
    auto saved = db::TxV(*db_, [&](db::Q& q) { return db::ViewsSave(q, v); });
    ASSERT_TRUE(saved) << filters << ": " << saved.error().Text();
  }
  state_->OnWrite = StartViewCounter(*state_);
  state_->OnWrite();
  ASSERT_TRUE(WaitSent("views:counts", 1));

  auto id = [&](std::string_view table, std::string_view name) {
    return std::to_string(
        Int(fmt::format("SELECT max(id) FROM {} WHERE {} = '{}'", table, table == "deals" ? "title" : "name", name)));
  };
  auto csv = [&](std::string_view file, int rows) {
    std::string text = "Name,Email,Company\n";
    for (int i = 0; i < rows; i++) text += fmt::format("Cara {0},cara{0}@x.io,{1}\n", i, i % 2 ? "Acme" : "Zed");
    const std::string path = (dir_ / file).string();
    std::ofstream(path, std::ios::binary) << text;
    return fmt::format(R"({{"path":{},"mapping":{{"name":0,"email":1,"company":2}},"policy":"skip"}})",
                       json::Encode(path));
  };
  std::string mergeId;
  const std::pair<std::string_view, std::function<std::string()>> writes[] = {
      {"contact_create", [] { return R"({"input":{"name":"Ann","companyId":1}})"; }},
      {"contact_create", [] { return R"({"input":{"name":"Bob","email":"bob@x.io"}})"; }},
      {"contact_update", [&] { return R"({"id":)" + id("contacts", "Bob") + R"(,"patch":{"lifecycle":"customer"}})"; }},
      {"contact_update", [&] { return R"({"id":)" + id("contacts", "Bob") + R"(,"patch":{"companyId":1}})"; }},
      {"contact_update", [&] { return R"({"id":)" + id("contacts", "Ann") + R"(,"patch":{"title":"Boss"}})"; }},
      {"contacts_bulk_tag", [&] { return R"({"ids":[)" + id("contacts", "Ann") + R"(],"tagId":1,"add":true})"; }},
      {"followup_create",
       [&] { return R"({"input":{"dueAt":4102444800,"contactId":)" + id("contacts", "Bob") + "}}"; }},
      {"deal_create",
       [&] {
         return R"({"input":{"title":"Big","stageId":1,"valueCents":500000,"contactId":)" + id("contacts", "Bob") +
                "}}";
       }},
      {"deal_create", [&] { return R"({"input":{"title":"Small","stageId":2,"valueCents":500,"companyId":1}})"; }},
      {"deal_update", [&] { return R"({"id":)" + id("deals", "Small") + R"(,"patch":{"valueCents":900000}})"; }},
      {"deal_move", [&] { return R"({"id":)" + id("deals", "Big") + R"(,"stageId":3})"; }},
      {"deal_delete", [&] { return R"({"id":)" + id("deals", "Small") + "}"; }},
      {"deal_restore", [&] { return R"({"id":)" + id("deals", "Small") + "}"; }},
      {"contact_delete", [&] { return R"({"id":)" + id("contacts", "Bob") + "}"; }},
      {"contact_restore", [&] { return R"({"ids":[)" + id("contacts", "Bob") + "]}"; }},
      {"contact_create", [] { return R"({"input":{"name":"Bobby","email":"bob@x.io","companyId":1}})"; }},
      {"duplicates_merge",
       [&] {
         return R"({"entity":"contact","survivorId":)" + id("contacts", "Bob") + R"(,"loserId":)" +
                id("contacts", "Bobby") + R"(,"fieldChoices":{"name":"loser"}})";
       }},
      {"duplicates_unmerge", [&] { return R"({"mergeId":)" + mergeId + "}"; }},
      {"import_csv_run", [&] { return csv("few.csv", 3); }},
      {"import_csv_run", [&] { return csv("many.csv", int(db::kRowsNoted) + 20); }},
      {"contacts_bulk_delete",
       [&] { return R"({"ids":[)" + id("contacts", "Cara 1") + "," + id("contacts", "Ann") + "]}"; }},
      {"company_create", [] { return R"({"input":{"name":"Beta"}})"; }},
      {"company_update", [&] { return R"({"id":)" + id("companies", "Beta") + R"(,"patch":{"name":"Bzzt"}})"; }},
      {"company_delete", [&] { return R"({"id":1})"; }},
      {"company_restore", [&] { return R"({"id":1})"; }},
  };
  for (const auto& [name, args] : writes) {
    const size_t before = Sent("views:counts").size();
    const std::string a = args();
    const std::string answer = Ok(name, a);
    if (name == "duplicates_merge") mergeId = answer;
    ASSERT_TRUE(WaitSent("views:counts", before + 1)) << name << " " << a;
    // Background work a command started may write and count again: wait until it settles.
    WaitTasks(*state_);
    for (size_t n = 0; n != Sent("views:counts").size();) {
      n = Sent("views:counts").size();
      std::this_thread::sleep_for(kQuiet);
    }
    EXPECT_EQ(Sent("views:counts").back(), ViewCountsNow()) << name << " " << a;
  }
}

TEST_F(BackgroundTest, TriggerDuringACountGivesExactlyOneMore) {
  std::function<void()> trigger = StartViewCounter(*state_);
  // Hold every reader connection, so the count, once started, waits inside its read.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      (void)db_->Read([&](db::Q&) -> Status {
        held++;
        released.wait();
        return {};
      });
    });
  }
  auto until = [](auto pred) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return held == 3; }));
  trigger();
  ASSERT_TRUE(until([&] { return db_->ReadersWaiting() == 1; }));  // the count has started
  for (int i = 0; i < 5; i++) trigger();
  release.set_value();
  for (auto& t : readers) t.join();

  ASSERT_TRUE(WaitSent("views:counts", 2));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Sent("views:counts").size(), 2u);
}

TEST_F(BackgroundTest, NoPinnedViewSendsAnEmptyList) {
  Sql("UPDATE views SET pinned = 0");
  StartViewCounter (*state_)();
  ASSERT_TRUE(WaitSent("views:counts", 1));
  EXPECT_EQ(Sent("views:counts")[0], "[]");
}

TEST_F(BackgroundTest, ViewCounterEndsWithTheState) {
  std::function<void()> trigger = StartViewCounter(*state_);
  trigger();  // pending when the state goes: dropped, not counted after
  auto start = std::chrono::steady_clock::now();
  state_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  trigger();  // the worker is gone; firing does nothing
  EXPECT_TRUE(Sent("views:counts").empty());
}

TEST_F(BackgroundTest, EndingTheStateWhileItsServicesAreBusyWaitsForThemInOrder) {
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO contacts (name, email_norm) SELECT 'Ann ' || i, 'a' || (i % 50) || '@x.io' FROM n");
  state_->OnWrite = StartViewCounter(*state_);
  Prewarm(*state_);
  RecomputeInBackground(*state_);
  Rescan(*state_);
  // A task still writing while the State ends: its writes fire OnWrite, so the view counter
  // must outlive the tasks.
  std::atomic<int> written{0};
  State& state = *state_;
  StartTask(state, [&state, &written] {
    for (int i = 0; i < 40; i++) {
      Status st = WriteS(state, [](db::Q& q) -> Status {
        QV_TRY(q.Exec("INSERT INTO tags (name) VALUES (?1)", db::NewUID()));
        return {};
      });
      if (st) written++;
    }
  });
  state_->OnWrite();

  auto start = std::chrono::steady_clock::now();
  state_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  EXPECT_EQ(written.load(), 40);
  EXPECT_EQ(Int("SELECT count(*) FROM tags"), 40);
  // Everything has stopped: nothing is sent any more.
  const size_t events = [&] {
    std::lock_guard g(mu_);
    return events_.size();
  }();
  std::this_thread::sleep_for(kQuiet);
  std::lock_guard g(mu_);
  EXPECT_EQ(events_.size(), events);
}

TEST(ScoresChangedJSON, ScoresSentInFullUpToTheCap) {
  EXPECT_EQ(ScoresChangedJSON({{7, 40}, {9, 0}}, 12), R"({"changed":2,"ms":12,"scores":[[7,40],[9,0]]})");

  std::vector<db::ScoreChange> changes(kScoresSentInFull, db::ScoreChange{1, 5});
  std::string full = ScoresChangedJSON(changes, 3);
  auto v = json::Parse(full);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("changed").Int64().value_or(-1), 20000);
  EXPECT_EQ(v->Get("scores").Items().size(), 20000u);

  changes.push_back({2, 6});
  EXPECT_EQ(ScoresChangedJSON(changes, 3), R"({"changed":20001,"ms":3,"scores":null})");
}

// Writes that add to a text index have its small segments merged once their burst is over,
// to the end; a write to other tables starts no merging at all. Either way the log is
// checkpointed, by the worker and not inside a commit.
TEST_F(BackgroundTest, WriteUpkeepMergesTextIndexesAndCheckpoints) {
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ann')");
  state_->OnWrite = StartWriteUpkeep(*state_);
  int64_t backstop = 0;  // the writer's own setting
  ASSERT_TRUE(db_->Write([&](db::Conn& c) -> Status {
    backstop = QV_TRY(db::QueryOne<int64_t>(c, "PRAGMA wal_autocheckpoint"));
    return {};
  }));
  EXPECT_EQ(backstop, db::DB::kWalBackstopPages);
  // Frames in the log, and how many of them are copied into the file; looked at, not moved.
  auto wal = [&] {
    std::pair<int, int> frames{-1, -1};
    Status st = db_->Read([&](db::Q& q) -> Status {
      sqlite3_wal_checkpoint_v2(q.Raw(), "main", SQLITE_CHECKPOINT_NOOP, &frames.first, &frames.second);
      return {};
    });
    EXPECT_TRUE(st);
    return frames;
  };
  // The worker's run ends with the checkpoint: once every frame is copied, its run is over.
  auto untilCheckpointed = [&] {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      auto [frames, copied] = wal();
      if (frames > 0 && copied == frames) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the log was not checkpointed after the burst";
      std::this_thread::sleep_for(10ms);
    }
  };
  Ok("contact_update", R"({"id":1,"patch":{"name":"Anna"}})");
  const uint64_t writes = db_->Writes();
  untilCheckpointed();
  EXPECT_EQ(db_->Writes(), writes) << "a merge ran after a write that added nothing to a text index";

  for (int i = 0; i < 12; i++) {
    Ok("activity_add", fmt::format(R"({{"input":{{"contactId":1,"kind":"note","body":"Lunch {}"}}}})", i));
  }
  // Each write left a segment of its own; merged, they take fewer rows.
  const int64_t rows = Int("SELECT count(*) FROM activities_body_fts_data");
  untilCheckpointed();
  EXPECT_LT(Int("SELECT count(*) FROM activities_body_fts_data"), rows) << "the segments were never merged";
  auto more = db::TxV(
      *db_, [](db::Q& q) { return db::PerfTextIndexMerge(q, db::PerfTextIndexes()[0], db::kTextIndexMergePages); });
  ASSERT_TRUE(more) << more.error().Text();
  EXPECT_FALSE(*more) << "merging stopped before the end";
  EXPECT_EQ(Int("SELECT count(*) FROM activities_body_fts WHERE activities_body_fts MATCH '\"unch\"'"), 12);
}

TEST_F(BackgroundTest, RecomputeSendsTheChangedScoresWithoutOnWrite) {
  // Stored scores that are stale: the rescore changes 1 and 3, and 2 keeps its 0.
  Sql("INSERT INTO contacts (id, name, email, phone) VALUES (1, 'Ann', 'ann@example.com', NULL), "
      "(2, 'Bob', NULL, NULL), (3, 'Cy', NULL, '+1 555 0100')");
  const int64_t bobBefore = Int("SELECT score FROM contacts WHERE id = 2");
  Sql("UPDATE contacts SET score = 99 WHERE id = 3");
  RecomputeInBackground(*state_);
  WaitTasks(*state_);

  std::vector<std::string> sent = Sent("scores:changed");
  ASSERT_EQ(sent.size(), 1u);
  auto v = json::Parse(sent[0]);
  ASSERT_TRUE(v) << sent[0];
  std::vector<std::string> keys;
  for (const auto& m : v->Members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "ms", "scores"}));
  EXPECT_GE(v->Get("ms").Int64().value_or(-1), 0) << sent[0];
  std::string scores = json::Encode(v->Get("scores"));
  ASSERT_EQ(Int("SELECT score FROM contacts WHERE id = 2"), bobBefore);
  EXPECT_EQ(v->Get("changed").Int64().value_or(-1), 2) << sent[0];
  // The scores expected from each contact's facts under the stored weights, not read back
  // from what the recompute wrote.
  auto expected = [&](db::Facts f) {
    auto weights = db::ReadV(*db_, [](db::Q& q) { return db::ScoringLoadWeights(q); });
    EXPECT_TRUE(weights);
    return db::ScoringCompute(weights ? *weights : db::ScoreWeights{}, {}, db::SystemNow(), f).Score;
  };
  const int64_t ann = expected({.HasEmail = true}), cy = expected({.HasPhone = true});
  ASSERT_NE(ann, 0);
  ASSERT_NE(cy, 99);
  EXPECT_EQ(expected({}), bobBefore);
  EXPECT_EQ(scores, "[[1," + std::to_string(ann) + "],[3," + std::to_string(cy) + "]]");
  EXPECT_EQ(Int("SELECT score FROM contacts WHERE id = 1"), ann);
  EXPECT_EQ(Int("SELECT score FROM contacts WHERE id = 3"), cy);
  EXPECT_EQ(writes_, 0);

  // Nothing left to change: no event.
  RecomputeInBackground(*state_);
  WaitTasks(*state_);
  EXPECT_EQ(Sent("scores:changed").size(), 1u);
}

TEST_F(BackgroundTest, RescanKeepsAndSendsTheCounts) {
  EXPECT_EQ(DuplicateCountsGet(*state_), DuplicateCounts{});
  Sql("INSERT INTO contacts (id, name, email_norm) VALUES (1, 'A', 'a@x.io'), (2, 'A2', 'a@x.io'), "
      "(3, 'B', 'b@x.io'), (4, 'B2', 'b@x.io'), (5, 'C', 'c@x.io'), (6, 'C2', 'c@x.io')");
  Sql("INSERT INTO companies (id, name, domain_norm) VALUES (1, 'Acme', 'acme.io'), (2, 'Acme Inc', 'acme.io')");

  Rescan(*state_);
  WaitTasks(*state_);
  EXPECT_EQ(Sent("duplicates:changed"), std::vector<std::string>{R"({"contacts":3,"companies":1})"});
  EXPECT_EQ(DuplicateCountsGet(*state_), (DuplicateCounts{3, 1}));

  // Unchanged counts are sent again.
  Rescan(*state_);
  WaitTasks(*state_);
  EXPECT_EQ(Sent("duplicates:changed").size(), 2u);

  // A failing scan keeps the counts and sends nothing.
  DuplicateCountsSet(*state_, {7, 8});
  Sql("DROP TABLE duplicate_dismissals");
  Rescan(*state_);
  WaitTasks(*state_);
  EXPECT_EQ(Sent("duplicates:changed").size(), 2u);
  EXPECT_EQ(DuplicateCountsGet(*state_), (DuplicateCounts{7, 8}));
}

}  // namespace
}  // namespace qv::commands
