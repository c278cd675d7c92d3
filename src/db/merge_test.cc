/*
 * Checks merging and undoing merges against a real test database, mostly by comparing full table
 * dumps taken before the merge and after the undo. A fixture seeds tags and companies, creates
 * contacts under fixed ids, and runs merges and undos in transactions of their own. Setup must be
 * finished, with norms and scores refreshed, before the baseline dump is taken, because merge and
 * undo recompute both and a stale baseline would then show up as a difference. The last tests
 * stack several merges, undo them out of order and check what is handed from one to another.
 */
#include "db/merge.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "apperr/error.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/scoring.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using ::testing::ElementsAre;

using testing::Why;

// Seconds in a day; the stored times are Unix seconds, so day offsets can be added to them
// directly.
constexpr int64_t kDay = 86400;

// Every row of the tables a merge touches, as text; updated_at is left out (the undo keeps the
// merge's time there).
Result<std::vector<std::string>> Dump(Q& q) {
  // The full-text query names its columns because SELECT * would leave out rowid, which ties an
  // index row to its contact. The fixed ORDER BY in each query makes two dumps comparable line by
  // line.
  static constexpr const char* kTables[] = {
      "SELECT * FROM contacts ORDER BY id",
      "SELECT * FROM companies ORDER BY id",
      "SELECT * FROM contact_tags ORDER BY contact_id, tag_id",
      "SELECT * FROM deals ORDER BY id",
      "SELECT * FROM followups ORDER BY id",
      "SELECT * FROM activities ORDER BY id",
      "SELECT rowid, name, email, phone, company, notes, custom FROM contacts_fts ORDER BY rowid",
  };
  std::vector<std::string> out;
  for (const char* sql : kTables) {
    auto rows = QV_TRY(q.Query(sql));
    while (rows.Next()) {
      const Row& r = rows.row();
      // "SELECT * FROM " is 14 characters long, so the cut starts at the table name, giving for
      // instance "contacts ORD". The full-text query yields "name, email," instead. The prefix is
      // just a tag that keeps equal looking rows of different tables apart.
      std::string line = std::string(sql).substr(14, 12) + ":";
      for (int i = 0; i < r.ColumnCount(); ++i) {
        if (r.ColumnName(i) == "updated_at") continue;
        line += std::string(r.ColumnName(i)) + "=" + (r.IsNull(i) ? "NULL" : r.Text(i)) + " ";
      }
      out.push_back(std::move(line));
    }
    // Next() also returns false when the query fails, so without this check a broken read would
    // pass for a short table.
    QV_TRY(rows.Error());
  }
  return out;
}

// The lines only one side has, marked - (want) and + (got); empty when equal.
std::string Diff(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The two loops test membership only, so a line that occurs twice on one side and once on the
  // other goes unnoticed by them. The final comparison of the whole vectors catches that: got {a,
  // a, b} against want {a, b} yields the "same lines" message rather than an empty string.
  std::string out;
  for (const auto& l : want)
    if (std::find(got.begin(), got.end(), l) == got.end()) out += "- " + l + "\n";
  for (const auto& l : got)
    if (std::find(want.begin(), want.end(), l) == want.end()) out += "+ " + l + "\n";
  if (out.empty() && got != want) out = "same lines, other order or count\n";
  return out;
}

// A failure that rolls a test transaction back on purpose.
Err Rollback() { return Err::Plain("rollback"); }

// Holds the seeded database and the helpers the tests share. The read helpers record a failed
// query as a test failure and return an empty result, so a test carries on; Merge and Unmerge hand
// the Result back, since some tests expect the failure.
class MergeTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup returns from here at once, so nothing below runs on a
    // database that was not opened.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    // Read once, so times written during setup and times expected later derive from the same
    // number even if the clock ticks in between.
    now_ = Now();
    Exec(
        "INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'hot'), (3, 'cold');"
        "INSERT INTO companies (id, name, website) VALUES (1, 'Initech', 'initech.com'), "
        "(2, 'Globex', 'globex.com'), (3, 'Hooli', NULL);");
    // The companies above were inserted with plain SQL, so their derived match keys have to be
    // filled in before a test takes its baseline.
    Norms();
  }
  template <class T = int64_t>
  std::optional<T> One(std::string_view sql, int64_t id = 0) {
    // id is bound for each query, with 0 as the filler for statements that have no ?1. The
    // streamed error text below is evaluated only when the expectation fails, so error() is not
    // called on a good result.
    auto r = ReadV(*db_, [&](Q& q) { return QueryOpt<T>(q, sql, id); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  std::vector<int64_t> Col(std::string_view sql, int64_t id = 0) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryCol<int64_t>(q, sql, id); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<int64_t>{};
  }
  // Creates a contact under a chosen id and returns that id. Calls in one test must go in
  // ascending id order, because the new id follows the highest existing one.
  int64_t Contact(int64_t id, std::string name, std::optional<std::string> email, std::vector<int64_t> tags = {},
                  std::optional<int64_t> lastContacted = std::nullopt, std::optional<int64_t> company = std::nullopt) {
    // Contacts get max(id) + 1, so a placeholder just below makes the new one take this id.
    auto c = TxV(*db_, [&](Q& q) -> Result<db::Contact> {
      // Counts the placeholder actually inserted. Contact 9 after contact 4 inserts 8, is created
      // as 9, and 8 is removed again. Contact 9 after contact 8 finds 8 taken, the insert is
      // ignored, and the zero here keeps the real contact 8 from being deleted below.
      int64_t placed =
          QV_TRY(db::Exec(q, "INSERT OR IGNORE INTO contacts (id, name) VALUES (?1 - 1, 'placeholder')", id));
      ContactInput in;
      in.Name = name;
      in.Email = email;
      // Derives a distinct phone from the id: contact 4 gets "+1 555 014" and contact 9 "+1 555
      // 019", the texts the tests expect.
      in.Phone = "+1 555 01" + std::to_string(id);
      in.TagIDs = tags;
      in.CompanyID = company;
      auto made = QV_TRY(ContactsCreate(q, in));
      if (placed) QV_TRY(q.Exec("DELETE FROM contacts WHERE id = ?1 - 1", id));
      // Asking for 4 once 9 exists would produce 10, so the mismatch is reported here instead of
      // surfacing later as puzzling row ids.
      if (made.ID != id) return Fail(Err::Plain("contact ids must be made in ascending order"));
      QV_TRY(q.Exec("UPDATE contacts SET last_contacted_at = ?2 WHERE id = ?1", id, lastContacted));
      // The time was written directly after creation, so the score is brought up to date;
      // otherwise the recompute in a merge or undo could change it and spoil the comparison with
      // the baseline.
      QV_TRY(ScoringRecomputeContact(q, id));
      return ContactsGet(q, id);
    });
    EXPECT_TRUE(c) << Why(c.error());
    return id;
  }
  Result<int64_t> Merge(std::string_view entity, int64_t survivor, int64_t loser, MergeChoices choices = {}) {
    return TxV(*db_, [&](Q& q) { return MergeMerge(q, entity, survivor, loser, choices); });
  }
  Result<MergeUndone> Unmerge(int64_t id) {
    return TxV(*db_, [&](Q& q) { return MergeUnmerge(q, id); });
  }
  std::vector<std::string> State() {
    auto d = ReadV(*db_, [](Q& q) { return Dump(q); });
    EXPECT_TRUE(d) << Why(d.error());
    return d ? *d : std::vector<std::string>{};
  }
  // Keys of companies written directly.
  void Norms() {
    // Refreshes all companies in one transaction; call it again after inserting further companies
    // with SQL.
    auto st = db_->Tx([](Q& q) -> Status {
      for (int64_t id : QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM companies"))) QV_TRY(CompaniesRefreshNorms(q, id));
      return {};
    });
    ASSERT_TRUE(st) << Why(st.error());
  }
  // Brings stored scores up to date after direct SQL writes. It belongs before the baseline dump,
  // since the undo recomputes the scores of the contacts it touches.
  void Rescore() {
    auto r = TxV(*db_, [](Q& q) { return ScoringRecomputeChanges(q); });
    ASSERT_TRUE(r) << Why(r.error());
  }

  // Contacts 4 and 9 as the duplicate pair of the examples, with tags, deals (one binned),
  // a follow-up and an activity on 9, last contacted on days 10 and 20.
  void Pair() {
    // Contact 2 takes no part in the merge. Its time is day 5 counted from 40 days ago, that is 35
    // days ago, and it shows that the last-contacted update leaves other contacts alone.
    Contact(2, "Zed", "zed@example.net", {}, now_ - 40 * kDay + 5 * kDay);
    Contact(4, "Ann Lee", "ann@example.com", {1}, now_ - 40 * kDay + 10 * kDay, 1);
    Contact(9, "Anne Lee", "anne@example.org", {1, 2}, now_ - 40 * kDay + 20 * kDay, 2);
    // Rows 102, 201 and 301 belong to the survivor from the start, so they must not turn up in the
    // merge's moved lists. Deal 101 is binned and must move all the same.
    Exec(
        "UPDATE contacts SET custom = '{\"x\":1}', title = 'CTO', notes = 'met at fair' WHERE id = 9;"
        "INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, position, deleted_at) VALUES "
        "(100, 9, 2, (SELECT min(id) FROM stages WHERE kind = 'open'), 'Renewal', 50000, 1, NULL),"
        "(101, 9, NULL, (SELECT min(id) FROM stages WHERE kind = 'open'), 'Old', 100, 2, unixepoch() - 100),"
        "(102, 4, 1, (SELECT min(id) FROM stages WHERE kind = 'open'), 'Pilot', 1000, 3, NULL);"
        "INSERT INTO followups (id, contact_id, due_at, note) VALUES (200, 9, unixepoch() + 86400, 'call back'),"
        "(201, 4, unixepoch() + 86400, 'send deck');"
        "INSERT INTO activities (id, contact_id, kind, body, created_at) VALUES (300, 9, 'note', 'likes golf', 5),"
        "(301, 4, 'note', 'prefers e-mail', 6);");
    Rescore();
  }

  // The test's reference time in Unix seconds, set in SetUp.
  int64_t now_ = 0;
};

// Walks one contact merge from end to end: the survivor's fields, the moved rows, the stored
// record, the undo, and the refusal of a second undo.
TEST_F(MergeTest, ContactMergeMovesEverythingAndUndoRestoresBothExactly) {
  Pair();
  const auto before = State();
  // Counted from 40 days ago: day 10 is 30 days back, the survivor's own time, and day 20 is 20
  // days back, the loser's.
  const int64_t day10 = now_ - 30 * kDay, day20 = now_ - 20 * kDay;

  // "custom" and "deleted_at" are not choice columns; "phone" keeps the survivor's.
  auto id =
      Merge("contact", 4, 9, {{"email", "loser"}, {"phone", "survivor"}, {"custom", "loser"}, {"deleted_at", "loser"}});
  ASSERT_TRUE(id) << Why(id.error());

  auto c = ReadV(*db_, [](Q& q) { return ContactsGet(q, 4); });
  ASSERT_TRUE(c) << Why(c.error());
  EXPECT_EQ(c->Name, "Ann Lee");
  EXPECT_EQ(c->Email, "anne@example.org");
  EXPECT_EQ(c->Phone, "+1 555 014");
  // The loser has the title CTO, but no choice asked for it, so the survivor's empty title stays;
  // an empty value is not filled in from the loser.
  EXPECT_EQ(c->Title, std::nullopt);
  EXPECT_EQ(c->CompanyID, 1);
  EXPECT_EQ(c->LastContactedAt, day20);
  EXPECT_EQ(c->Custom, json::Value::MakeObject());
  EXPECT_THAT(c->TagIDs, ElementsAre(1, 2));
  // The norm must follow the copied address, which holds because the merge refreshes the norms
  // after applying the choices.
  EXPECT_EQ(One<std::string>("SELECT email_norm FROM contacts WHERE id = 4"), "anne@example.org");
  EXPECT_EQ(Col("SELECT id FROM deals WHERE contact_id = 4 ORDER BY id"), (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(Col("SELECT id FROM followups WHERE contact_id = 4 ORDER BY id"), (std::vector<int64_t>{200, 201}));
  auto mergeAct = One("SELECT id FROM activities WHERE contact_id = 4 AND kind = 'merge'");
  ASSERT_TRUE(mergeAct);
  EXPECT_EQ(One<std::string>("SELECT body FROM activities WHERE id = ?1", *mergeAct),
            "Merged Anne Lee into this contact");
  EXPECT_EQ(Col("SELECT id FROM activities WHERE contact_id = 4 ORDER BY id"),
            (std::vector<int64_t>{300, 301, *mergeAct}));
  EXPECT_EQ(One("SELECT merged_into_id FROM contacts WHERE id = 9 AND deleted_at IS NOT NULL"), 4);
  EXPECT_EQ(One("SELECT last_contacted_at FROM contacts WHERE id = 2"), now_ - 35 * kDay) << "only the survivor moves";
  EXPECT_EQ(One("SELECT count(*) FROM contacts_fts WHERE rowid = 9"), 0);

  // The stored record of the merge, byte for byte.
  EXPECT_EQ(One<std::string>("SELECT entity FROM merges WHERE id = ?1", *id), "contact");
  // The keys come out in alphabetical order because the snapshot is a std::map. The time is day
  // 10, not day 20, since the snapshot is taken before the merge raises it.
  EXPECT_EQ(One<std::string>("SELECT survivor_before FROM merges WHERE id = ?1", *id),
            fmt::format("{{\"company_id\":1,\"email\":\"ann@example.com\",\"last_contacted_at\":{},"
                        "\"name\":\"Ann Lee\",\"notes\":null,\"phone\":\"+1 555 014\",\"title\":null}}",
                        day10));
  // Tag 1 is missing from tags_added because both contacts had it; listing it would make the undo
  // take away a tag the survivor owned. The merge activity stands apart from the activities list,
  // as the undo deletes it rather than moving it.
  EXPECT_EQ(One<std::string>("SELECT moved FROM merges WHERE id = ?1", *id),
            fmt::format("{{\"deals\":[100,101],\"followups\":[200],\"activities\":[300],\"contacts\":[],"
                        "\"company_deals\":[],\"tags_added\":[2],\"merge_activity\":{}}}",
                        *mergeAct));

  // Rows added to the survivor after the merge stay with it; later edits of saved columns go.
  Exec(
      "INSERT INTO followups (id, contact_id, due_at) VALUES (202, 4, unixepoch() + 99);"
      "UPDATE contacts SET title = 'Boss' WHERE id = 4;");

  auto undone = Unmerge(*id);
  ASSERT_TRUE(undone) << Why(undone.error());
  EXPECT_EQ(*undone, (MergeUndone{"contact", 4, 9}));
  // Follow-up 202 is not among the recorded ids, so the undo leaves it on the survivor.
  EXPECT_EQ(One("SELECT contact_id FROM followups WHERE id = 202"), 4);
  EXPECT_TRUE(One("SELECT undone_at FROM merges WHERE id = ?1", *id));
  // The baseline has no follow-up 202, so it must go before the dumps are compared. The title edit
  // needs no such cleanup, because the undo writes back each saved column, null ones included.
  Exec("DELETE FROM followups WHERE id = 202");
  EXPECT_EQ(Diff(State(), before), "");

  auto again = Unmerge(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(Why(again.error()), "conflict: This merge was already undone");
  auto missing = Unmerge(*id + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Why(missing.error()), "not_found: merge not found");
}

// With all six choices set to the loser, each copyable column is overwritten, and the undo has to
// bring back nulls as well as values.
TEST_F(MergeTest, ChoicesCopyTheLoserColumnsAndNeverContactedStaysNull) {
  Contact(4, "Ann", std::nullopt, {}, std::nullopt, 1);
  Contact(9, "Anne", "anne@example.org", {}, std::nullopt, 2);
  Exec("UPDATE contacts SET title = 'CTO', notes = 'n9' WHERE id = 9");
  const auto before = State();
  auto id = Merge("contact", 4, 9,
                  {{"name", "loser"},
                   {"email", "loser"},
                   {"phone", "loser"},
                   {"title", "loser"},
                   {"company_id", "loser"},
                   {"notes", "loser"}});
  ASSERT_TRUE(id) << Why(id.error());
  auto c = ReadV(*db_, [](Q& q) { return ContactsGet(q, 4); });
  ASSERT_TRUE(c);
  EXPECT_EQ(std::tie(c->Name, c->Email, c->Phone, c->Title, c->CompanyID, c->Notes),
            std::tuple("Anne", std::optional<std::string>("anne@example.org"), std::optional<std::string>("+1 555 019"),
                       std::optional<std::string>("CTO"), std::optional<int64_t>(2), std::optional<std::string>("n9")));
  // The merge's max() works on times coalesced to 0, so its WHERE clause skips the update when
  // neither contact has a time; otherwise 0 would be stored here.
  EXPECT_EQ(c->LastContactedAt, std::nullopt);
  ASSERT_TRUE(Unmerge(*id));
  EXPECT_EQ(Diff(State(), before), "");
}

TEST_F(MergeTest, Refusals) {
  Contact(4, "Ann", "a@x.com");
  Contact(9, "Anne", "b@x.com");
  // Contact 9 and company 3 exist but are binned, which must count as not found on either side of
  // a merge.
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = 9; UPDATE companies SET deleted_at = 1 WHERE id = 3");
  // The cases also pin the order of the checks: "deal" with 7 and 7 reports equal ids before the
  // unknown type. "Contact" with a capital is unknown because the type is matched exactly.
  struct Case {
    std::string entity;
    int64_t survivor, loser;
    std::string want;
  } cases[] = {
      {"contact", 4, 4, "validation: Pick two different records"},
      {"company", 1, 1, "validation: Pick two different records"},
      {"deal", 7, 7, "validation: Pick two different records"},
      {"deal", 1, 2, "validation: Unknown record type deal"},
      {"Contact", 4, 9, "validation: Unknown record type Contact"},
      {"contact", 77, 4, "not_found: contact not found"},
      {"contact", 4, 9, "not_found: contact not found"},
      {"company", 1, 3, "not_found: company not found"},
      {"company", 3, 1, "not_found: company not found"},
  };
  const auto before = State();
  for (const auto& c : cases) {
    auto r = Merge(c.entity, c.survivor, c.loser);
    ASSERT_FALSE(r) << c.entity << " " << c.survivor << " " << c.loser;
    EXPECT_EQ(Why(r.error()), c.want) << c.entity << " " << c.survivor << " " << c.loser;
  }
  // No refusal may leave a trace. The dump does not cover the merges table, hence the separate
  // count below.
  EXPECT_EQ(Diff(State(), before), "");
  EXPECT_EQ(One("SELECT count(*) FROM merges"), 0);
}

// Contact 6 is binned and contact 7 already belongs to the survivor, so the moved list must hold 5
// and 6 but not 7.
TEST_F(MergeTest, CompanyMergeMovesContactsAndDealsAndUndoRestores) {
  Contact(5, "Bo", "bo@globex.com", {}, std::nullopt, 2);
  Contact(6, "Cy", "cy@globex.com", {}, std::nullopt, 2);
  Contact(7, "Di", "di@initech.com", {}, std::nullopt, 1);
  Exec(
      "UPDATE contacts SET deleted_at = 5 WHERE id = 6;"
      "INSERT INTO deals (id, contact_id, company_id, stage_id, title, position) VALUES "
      "(100, NULL, 2, (SELECT min(id) FROM stages), 'Big', 1), (101, 7, 1, (SELECT min(id) FROM stages), 'Small', 2)");
  Rescore();
  const auto before = State();

  auto id = Merge("company", 1, 2, {{"website", "loser"}, {"name", "survivor"}});
  ASSERT_TRUE(id) << Why(id.error());
  EXPECT_EQ(One<std::string>("SELECT website FROM companies WHERE id = 1"), "globex.com");
  // The domain key follows the copied website, since the merge refreshes the survivor's norms at
  // its end.
  EXPECT_EQ(One<std::string>("SELECT domain_norm FROM companies WHERE id = 1"), "globex.com");
  EXPECT_EQ(Col("SELECT id FROM contacts WHERE company_id = 1 ORDER BY id"), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(Col("SELECT id FROM deals WHERE company_id = 1 ORDER BY id"), (std::vector<int64_t>{100, 101}));
  EXPECT_EQ(One("SELECT merged_into_id FROM companies WHERE id = 2 AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(One("SELECT count(*) FROM activities"), 0);
  // Contact 5 is now found under the survivor's name, which shows that its index row was rewritten
  // by the move. Contact 6 moved too but is binned, so it has no index row.
  EXPECT_EQ(Col("SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH 'company:Initech' ORDER BY rowid"),
            (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(One<std::string>("SELECT moved FROM merges WHERE id = ?1", *id),
            "{\"deals\":[],\"followups\":[],\"activities\":[],\"contacts\":[5,6],\"company_deals\":[100],"
            "\"tags_added\":[],\"merge_activity\":null}");
  EXPECT_EQ(One<std::string>("SELECT survivor_before FROM merges WHERE id = ?1", *id),
            "{\"name\":\"Initech\",\"notes\":null,\"website\":\"initech.com\"}");

  auto undone = Unmerge(*id);
  ASSERT_TRUE(undone) << Why(undone.error());
  EXPECT_EQ(*undone, (MergeUndone{"company", 1, 2}));
  EXPECT_EQ(Diff(State(), before), "");
}

// The undo picks its SQL by snapshot key, so keys outside the column table must stop it before it
// writes anything.
TEST_F(MergeTest, UndoRefusesSnapshotKeysThatAreNotSnapshotColumns) {
  Contact(4, "Ann", "a@x.com");
  Contact(9, "Anne", "b@x.com");
  auto id = Merge("contact", 4, 9);
  ASSERT_TRUE(id);
  const auto merged = State();
  // The keys cover real columns that are not part of a snapshot, a piece of SQL, and a name that
  // differs only in case; the lookup compares whole names exactly.
  for (std::string key : {"custom", "deleted_at", "name = 'x', email", "Name"}) {
    auto st = db_->Tx([&](Q& q) -> Status {
      QV_TRY(q.Exec("UPDATE merges SET survivor_before = json_object(?2, 'x') WHERE id = ?1", *id, key));
      return {};
    });
    ASSERT_TRUE(st);
    auto r = Unmerge(*id);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(Why(r.error()), "internal: The merge snapshot names an unknown contact column \"" + key + "\"");
  }
  // Both stored texts are parsed before the first write, so the refused undos leave the merged
  // state as it was.
  EXPECT_EQ(Diff(State(), merged), "");
  Exec("UPDATE merges SET survivor_before = '[1]'");
  EXPECT_EQ(Why(Unmerge(*id).error()), "internal: a merge snapshot must be an object, not an array");
  // An empty object is a valid snapshot, so parsing gets past it and the failure comes from the
  // moved record.
  Exec("UPDATE merges SET survivor_before = '{}', moved = '{\"deals\":\"x\"}'");
  EXPECT_EQ(Why(Unmerge(*id).error()), "internal: `deals` must be an array, not a string");
}

// Three merges, undone in every order. Each undo must leave the others undoable, and undoing
// all of them must give back exactly the state before the first.
struct Scenario {
  // Goes into the label of each failure message, together with the undo order.
  const char* name;
  // entity, survivor, loser, choices
  std::vector<std::tuple<std::string, int64_t, int64_t, MergeChoices>> merges;
};

TEST_F(MergeTest, MergesUndoneInAnyOrderReturnToTheStart) {
  // Contacts 8 and 9 share tag 2. When both merge into 4, the first merge records tag 2 and the
  // second just tag 3, so undoing the first one first has to hand tag 2 over to the second.
  Contact(2, "Bea", "bea@x.com", {}, now_ - 50 * kDay, 1);
  Contact(4, "Ann", "ann@x.com", {1}, now_ - 30 * kDay, 1);
  Contact(8, "Anna", "anna@y.com", {2, 3}, now_ - 25 * kDay, 2);
  Contact(9, "Anne", "anne@z.com", {2}, now_ - 20 * kDay, 3);
  Exec(
      "INSERT INTO deals (id, contact_id, company_id, stage_id, title, position, value_cents) VALUES "
      "(100, 9, 3, (SELECT min(id) FROM stages), 'D9', 1, 500000), (101, 8, 2, (SELECT min(id) FROM stages), 'D8', 2, "
      "0),"
      "(102, 4, 1, (SELECT min(id) FROM stages), 'D4', 3, 0);"
      "INSERT INTO followups (id, contact_id, due_at) VALUES (200, 9, 1), (201, 8, 2);"
      "INSERT INTO activities (id, contact_id, kind, created_at) VALUES (300, 9, 'call', 1), (301, 8, 'note', 2);");
  Exec("INSERT INTO companies (id, name, notes) VALUES (4, 'Hooli Inc', 'parent')");
  Norms();
  Rescore();
  const auto start = State();

  const Scenario scenarios[] = {
      {"same survivor",
       {{"contact", 4, 9, {{"email", "loser"}}},
        {"contact", 4, 8, {{"phone", "loser"}, {"email", "loser"}}},
        {"contact", 4, 2, {{"name", "loser"}}}}},
      {"survivor merged on",
       {{"contact", 4, 9, {{"email", "loser"}}},
        {"contact", 8, 4, {{"title", "loser"}}},
        {"contact", 2, 8, {{"company_id", "loser"}}}}},
      {"companies",
       {{"company", 2, 3, {{"website", "loser"}}},
        {"company", 1, 2, {{"name", "loser"}}},
        {"company", 1, 4, {{"notes", "loser"}}}}},
  };
  // All six orders of three merges, as indexes into the scenario's list.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

  for (const Scenario& s : scenarios) {
    for (const auto& order : orders) {
      std::string label = std::string(s.name) + " order " + std::to_string(order[0]) + std::to_string(order[1]) +
                          std::to_string(order[2]);
      // Merges, undos and comparison run in one transaction that is rolled back, so all 18 runs
      // begin from the same rows without a new setup.
      auto st = db_->Tx([&](Q& q) -> Status {
        std::vector<int64_t> ids;
        for (const auto& [entity, survivor, loser, choices] : s.merges)
          ids.push_back(QV_TRY(MergeMerge(q, entity, survivor, loser, choices)));
        // In "survivor merged on", deal 100 travels from 9 to 4, 8 and finally 2. Undoing merge 0
        // first must return it to 9, drop it from the lists of the other two merges, and rescore
        // contact 2, which is neither side of the undone merge.
        for (int i : order) {
          auto r = MergeUnmerge(q, ids[i]);
          EXPECT_TRUE(r) << label << ": " << Why(r.error());
          // Every stored score is current after each undo, also where a later merge had
          // taken this merge's deals on to another contact.
          auto stale = QV_TRY(ScoringRecomputeChanges(q));
          // stale[0] is read only if the expectation fails, when the list is known to have an
          // entry.
          EXPECT_TRUE(stale.empty()) << label << ": contact " << stale[0].ContactID;
        }
        auto now = QV_TRY(Dump(q));
        EXPECT_EQ(Diff(now, start), "") << label;
        // Reaching this line means the run completed; failing on purpose discards its writes.
        return Fail(Rollback());
      });
      ASSERT_FALSE(st);
      // Tells the planned rollback from a real failure, which would have left the lambda early and
      // skipped the comparison.
      ASSERT_EQ(st.error().Text(), "rollback") << label;
    }
  }
}

// Contacts 9 and then 8 merge into 4, and the older merge is undone first, so the newer one must
// keep its own effects and take over the saved values of the older.
TEST_F(MergeTest, UndoingAnEarlierMergeKeepsWhatLaterMergesBrought) {
  const int64_t d30 = now_ - 30 * kDay, d25 = now_ - 25 * kDay, d20 = now_ - 20 * kDay;
  Contact(4, "Ann", "ann@x.com", {1}, d30);
  Contact(8, "Anna", "anna@y.com", {2}, d25);
  Contact(9, "Anne", "anne@z.com", {2, 3}, d20);
  auto a = Merge("contact", 4, 9, {{"email", "loser"}});
  auto b = Merge("contact", 4, 8, {{"phone", "loser"}});
  ASSERT_TRUE(a && b);
  // The replay starts from the values saved by the first merge. The phone changed across the
  // second merge and is kept, while the email did not and goes back. The time becomes the later of
  // 30 and 25 days ago, so 25.
  ASSERT_TRUE(Unmerge(*a));

  auto c = ReadV(*db_, [](Q& q) { return ContactsGet(q, 4); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Email, "ann@x.com");           // 9's address went with its merge
  EXPECT_EQ(c->Phone, "+1 555 018");          // 8's number stays while its merge does
  EXPECT_EQ(c->LastContactedAt, d25);         // 8's time, not 9's
  EXPECT_THAT(c->TagIDs, ElementsAre(1, 2));  // 8 brought tag 2 too; 9's tag 3 is gone
  // The second merge recorded no tags at first, since 4 already had tag 2 from contact 9. The undo
  // adds it to that record, so the next undo can take it off.
  EXPECT_EQ(One<std::string>("SELECT moved ->> '$.tags_added' FROM merges WHERE id = ?1", *b), "[2]");

  // The second merge's snapshot was rewritten by the first undo, so this one restores the original
  // address and the time of 30 days ago, not the values contact 9 had brought.
  ASSERT_TRUE(Unmerge(*b));
  c = ReadV(*db_, [](Q& q) { return ContactsGet(q, 4); });
  ASSERT_TRUE(c);
  EXPECT_EQ(std::tie(c->Email, c->Phone, c->LastContactedAt),
            std::tuple(std::optional<std::string>("ann@x.com"), std::optional<std::string>("+1 555 014"),
                       std::optional<int64_t>(d30)));
  EXPECT_THAT(c->TagIDs, ElementsAre(1));
}

}  // namespace
}  // namespace qv::db
