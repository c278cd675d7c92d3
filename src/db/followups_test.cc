/*
 * Tests the follow-up calls against a real database, from creation through completion to the
 * reminder queries. Expected due times are worked out with C library time functions, so the
 * recurrence code is not checked against itself. The fixture fixes the time zone, inserts a few
 * owners and a plan with known ids, and installs a recorder in place of the automation. Its
 * helpers wrap writes in a transaction and reads in a read call, so a failing call also shows what
 * is rolled back. Raw SQL sets up states the calls themselves cannot produce, such as old
 * completion times or damaged rules.
 */
#include "db/followups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apperr/error.h"
#include "db/activities.h"
#include "db/automation.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::ExpectAppError;

// ---- local time through the C library, independent of SQLite -----------------------------------

std::tm LocalTm(int64_t t) {
  time_t tt = time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
int64_t MakeLocal(std::tm tm) {
  // Lets mktime decide whether daylight time applies. A flag carried over from a day in the other
  // season would shift the result by an hour.
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}
// The day `days` from the day of t, at h:m local time.
int64_t DayAt(int64_t t, int days, int h, int m) {
  std::tm tm = LocalTm(t);
  // The day may run past either end of the month, or go negative; mktime normalizes it. Adding
  // calendar days rather than 86400 seconds keeps the local time of day across a clock change.
  tm.tm_mday += days;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  return MakeLocal(tm);
}
// The first time of the rhythm base + k * step days (k >= 1, same local time of day) later than after.
int64_t FirstAfter(int64_t base, int stepDays, int64_t after) {
  // Starts at 1, so base itself is never the answer even when it is later than after. A Monday
  // base with step 7 and an after 16 days on gives k = 3, day 21. stepDays must be positive or the
  // loop does not end.
  for (int k = 1;; k++) {
    std::tm tm = LocalTm(base);
    // Each candidate is counted from base, not from the one before, so a shift at one clock change
    // cannot carry into later days.
    tm.tm_mday += k * stepDays;
    int64_t t = MakeLocal(tm);
    if (t > after) return t;
  }
}
// An hour of the day far from the current one, so that no occurrence falls while a test runs,
// and clear of the small hours when clocks change.
int FarHour() {
  int h = (LocalTm(SystemNow()).tm_hour + 12) % 24;
  // Results lie between 5 and 23. At 18:00 the hour is 6; at 12:00 it would be 0 and becomes 5.
  return h <= 4 ? h + 5 : h;
}

// ---- automation recorder -------------------------------------------------------------------------

struct StepCall {
  int64_t runId, stepId, doneAt;
};

// Takes the place of the automation and keeps the arguments of each successful call. With fail set
// it returns an error before recording, which lets a test break a completion at its last step.
class PlanRecorder final : public AutomationHooks {
 public:
  Status PlansStepDone(Q&, int64_t runId, int64_t stepId, int64_t doneAt) override {
    if (fail) return Fail(apperr::NotFound("plan run"));
    steps.push_back({runId, stepId, doneAt});
    return {};
  }
  std::vector<StepCall> steps;
  bool fail = false;
};

class FollowupsTest : public testing::DbTest {
 protected:
  static void SetUpTestSuite() {
    // A zone with clock changes, so that keeping the local hour differs from adding fixed days.
    // tzset makes the C library pick up the new value.
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void SetUp() override {
    // The base class prepares db_, so a failure there must stop this method before the inserts.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    // Owners go in before the rows that point at them. The tests use these ids directly: contacts
    // 1 and 2, deal 1, run 300 and step 700.
    Exec(
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo');"
        "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES (1, 1, 1, 'Deal', 1);"
        "INSERT INTO plans (id, name) VALUES (100, 'Onboarding');"
        "INSERT INTO plan_steps (id, plan_id, position, kind, title, delay_days) VALUES (700, 100, 0, 'call', 'Ring', "
        "2);"
        "INSERT INTO plan_runs (id, plan_id, contact_id) VALUES (300, 100, 1);");
    db_->SetAutomation(&rec_);
  }
  void TearDown() override {
    // Detached before the base class tears down, so the database does not keep a pointer to rec_
    // beyond the test.
    db_->SetAutomation(nullptr);
    DbTest::TearDown();
  }

  Result<Followup> Create(FollowupInput in) {
    return TxV(*db_, [&](Q& q) { return FollowupsCreate(q, in); });
  }
  Followup MustCreate(FollowupInput in) {
    // On failure the test is marked failed and goes on with a blank follow-up, whose ID is 0.
    auto f = Create(std::move(in));
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : Followup{};
  }
  Result<Followup> Get(int64_t id) {
    return ReadV(*db_, [&](Q& q) { return FollowupsGet(q, id); });
  }
  Result<Followup> Done(int64_t id, bool done = true) {
    return TxV(*db_, [&](Q& q) { return FollowupsSetDone(q, id, done); });
  }
  Result<Followup> Update(int64_t id, FollowupPatch p) {
    return TxV(*db_, [&](Q& q) { return FollowupsUpdate(q, id, p); });
  }
  Result<Followup> Snooze(int64_t id, int64_t until) {
    return TxV(*db_, [&](Q& q) { return FollowupsSnooze(q, id, until); });
  }
  static FollowupPatch Patch(std::string_view json) {
    // Going through the decoder gives the three states a caller can send: field absent, null, or a
    // value.
    FollowupPatch p;
    auto st = json::Decode(json, p);
    EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().Text());
    return p;
  }
  std::vector<Followup> List(std::string_view range) {
    auto r = ReadV(*db_, [&](Q& q) { return FollowupsList(q, range); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Followup>{};
  }
  // Every occurrence of a series, deleted ones too, by index.
  std::vector<Followup> Series(int64_t seriesId) {
    std::vector<Followup> out;
    for (const auto& f : List("all")) {
      if (f.SeriesID == seriesId) out.push_back(f);
    }
    // Due order is not series order. An after_done rule completed early makes a next occurrence
    // due before the first one, so the list is sorted by index.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.SeriesIndex < b.SeriesIndex; });
    return out;
  }
  std::vector<Activity> Timeline(int64_t contactId) {
    auto r = ReadV(*db_, [&](Q& q) { return ActivitiesListFor(q, contactId, std::nullopt, std::nullopt, 50); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Activity>{};
  }
  static Repeat Rule(std::string_view json) {
    // Parsing does not check ranges: an interval of 0 reads fine here and is refused later by
    // Validate. That is how the tests build bad rules.
    auto r = RepeatFromJson(json);
    EXPECT_TRUE(r) << json;
    return r ? *r : Repeat{};
  }

  PlanRecorder rec_;
};

// ---- create, get, read by name ------------------------------------------------------------------

TEST_F(FollowupsTest, CreateStoresTrimmedNoteAndHeadsItsSeries) {
  int64_t due = Now() + 3600;
  // Taken before the call and compared with >=, so a clock tick during the insert does no harm.
  int64_t before = Now();
  auto plain = MustCreate({.ContactID = 1, .DueAt = due, .Note = "  Call back \n"});
  EXPECT_EQ(plain.ContactID, 1);
  EXPECT_FALSE(plain.DealID);
  EXPECT_EQ(plain.DueAt, due);
  EXPECT_EQ(plain.Note, "Call back");
  EXPECT_FALSE(plain.DoneAt);
  EXPECT_FALSE(plain.NotifiedAt);
  EXPECT_GE(plain.CreatedAt, before);
  EXPECT_EQ(plain.Kind, "task");
  EXPECT_FALSE(plain.Repeat);
  EXPECT_FALSE(plain.SeriesID);
  EXPECT_EQ(plain.SeriesIndex, 0);
  // Compares the whole struct, so the returned value and a fresh read must agree in each field.
  EXPECT_EQ(*Get(plain.ID), plain);

  auto blank = MustCreate({.DueAt = due, .Note = " \t "});  // neither contact nor deal is fine
  EXPECT_FALSE(blank.Note);

  Repeat weekly = Rule(R"({"freq":"weekly","interval":2,"weekdays":[1,4]})");
  auto rep = MustCreate({.DealID = 1, .DueAt = due, .Repeat = weekly, .RepeatUntil = due + 86400 * 90});
  EXPECT_EQ(rep.Repeat, weekly);
  EXPECT_EQ(rep.RepeatUntil, due + 86400 * 90);
  EXPECT_EQ(rep.SeriesID, rep.ID);
  // Followup has no field for scheduled_at, so the column is read directly, together with the
  // exact rule text.
  auto stored = ReadV(*db_, [&](Q& q) {
    return QueryOne<std::string>(q, "SELECT repeat_rule || '|' || scheduled_at FROM followups WHERE id = ?1", rep.ID);
  });
  // The stored text spells out unset parts as null, and the schedule starts equal to the due date.
  EXPECT_EQ(*stored,
            R"({"freq":"weekly","interval":2,"weekdays":[1,4],"monthly":null,"count":null}|)" + std::to_string(due));
}

TEST_F(FollowupsTest, CreateRefusesMissingDueDateAndBadRulesAndUnknownOwners) {
  // Parses, but fails validation; used both with and without a valid due date to pin the order of
  // the two checks.
  Repeat bad = Rule(R"({"freq":"daily","interval":0})");
  struct Case {
    FollowupInput in;
    const char* want;
  } cases[] = {
      {{.ContactID = 1, .DueAt = 0}, "A due date is required"},
      {{.ContactID = 1, .DueAt = -5}, "A due date is required"},
      {{.ContactID = 1, .DueAt = 0, .Repeat = bad}, "A due date is required"},
      {{.ContactID = 1, .DueAt = 100, .Repeat = bad}, "Repeat every 1 to 1,000"},
      {{.DueAt = 100, .Repeat = Rule(R"({"freq":"weekly","weekdays":[7]})")}, "Weekdays are 0 (Sunday) to 6"},
  };
  for (const auto& c : cases) {
    auto f = Create(c.in);
    ASSERT_FALSE(f) << c.want;
    ExpectAppError(f.error(), apperr::code::kValidation, c.want);
  }
  // No check in FollowupsCreate covers unknown owners. The foreign key refuses contact 99, so the
  // error is SQLite's and not a validation one.
  auto missing = Create({.ContactID = 99, .DueAt = 100});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Err::Kind::Sqlite)) << missing.error().Text();
  EXPECT_TRUE(List("all").empty());

  auto none = Get(12345);
  ASSERT_FALSE(none);
  ExpectAppError(none.error(), apperr::code::kNotFound, "follow-up not found");
}

TEST_F(FollowupsTest, RowsReadByNameAndUnreadableRuleReadsAsNone) {
  auto f = MustCreate({.ContactID = 1, .DueAt = Now() - 60, .Repeat = Rule(R"({"freq":"daily"})")});
  // A column the reader does not know, added later, changes nothing.
  Exec("ALTER TABLE followups ADD COLUMN zz_later TEXT DEFAULT 'x'");
  // The extra column has no entry in the name table, so the row still equals the one read before
  // the change.
  EXPECT_EQ(*Get(f.ID), f);
  ASSERT_EQ(List("open").size(), 1u);

  // Valid JSON with an unknown frequency: the row must still load, with no rule but with its
  // series id intact.
  Exec("UPDATE followups SET repeat_rule = '{\"freq\":\"hourly\"}' WHERE id = ?1", f.ID);
  auto damaged = Get(f.ID);
  ASSERT_TRUE(damaged) << damaged.error().Text();
  EXPECT_FALSE(damaged->Repeat);
  EXPECT_EQ(damaged->SeriesID, f.ID);
  ASSERT_TRUE(Done(f.ID));
  // Without a readable rule NextInSeries returns at once, so the completion succeeds and the
  // series stops.
  EXPECT_EQ(List("all").size(), 1u);  // no next occurrence
}

TEST_F(FollowupsTest, JsonForms) {
  // Raw SQL sets what FollowupsCreate does not take: a fixed creation time, a kind, plan ids and a
  // series index.
  Exec(
      "INSERT INTO followups (id, contact_id, deal_id, due_at, note, created_at, kind, plan_run_id, plan_step_id, "
      "repeat_rule, repeat_until, series_id, series_index) VALUES "
      "(9, 1, NULL, 1700000000, 'Ring <now>', 1690000000, 'call', 300, 700, "
      "'{\"freq\":\"monthly\",\"monthly\":{\"by\":\"nth\",\"n\":-1,\"weekday\":5}}', NULL, 9, 2)");
  EXPECT_EQ(json::Encode(*Get(9)),
            R"({"id":9,"contactId":1,"dealId":null,"dueAt":1700000000,"note":"Ring \u003cnow\u003e","doneAt":null,)"
            R"("notifiedAt":null,"createdAt":1690000000,"kind":"call","planRunId":300,"planStepId":700,)"
            R"("repeat":{"freq":"monthly","interval":1,"weekdays":[],"monthly":{"by":"nth","n":-1,"weekday":5},)"
            R"("count":null},"repeatUntil":null,"seriesId":9,"seriesIndex":2})");

  FollowupInput in;
  ASSERT_TRUE(json::Decode(R"({"contactId":1,"dueAt":5,"note":null,"repeat":{"freq":"weekly","weekdays":[2]}})", in));
  EXPECT_EQ(in.ContactID, 1);
  EXPECT_EQ(in.DueAt, 5);
  EXPECT_EQ(in.Repeat, Rule(R"({"freq":"weekly","weekdays":[2]})"));
  // A rule is read with the rule reader's own texts.
  for (auto [text, want] : {std::pair{R"({"dueAt":5,"repeat":{"interval":2}})", "missing field `freq`"},
                            std::pair{R"({"dueAt":5,"repeat":{"freq":"hourly"}})",
                                      "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`, "
                                      "`yearly`, `after_done`"}}) {
    FollowupInput bad;
    auto st = json::Decode(text, bad);
    ASSERT_FALSE(st) << text;
    // The rule's own message must arrive unchanged, with no field path or other prefix added.
    EXPECT_EQ(st.error().Text(), want);
  }
  FollowupPatch none = Patch("{}");
  EXPECT_FALSE(none.DueAt);
  EXPECT_FALSE(none.Note.Set || none.ContactID.Set || none.DealID.Set || none.Repeat.Set || none.RepeatUntil.Set);
  // A null field counts as set but holds no value, which is what makes the update clear the column
  // instead of keeping it.
  FollowupPatch some = Patch(R"({"repeat":{"freq":"daily"},"dealId":null})");
  EXPECT_TRUE(some.Repeat.HasValue());
  EXPECT_TRUE(some.DealID.Set);
  EXPECT_FALSE(some.DealID.Val);
}

// ---- lists ----------------------------------------------------------------------------------------

TEST_F(FollowupsTest, ListRangesAndTheThirtyDayBoundary) {
  int64_t now = Now();
  // Due times differ from row to row, so the expected orders below follow from them and not from
  // the ids.
  auto overdue = MustCreate({.DueAt = now - 86400});
  auto later = MustCreate({.DueAt = now + 86400});
  auto recent = MustCreate({.DueAt = now - 5 * 86400});
  auto boundary = MustCreate({.DueAt = now - 40 * 86400});
  auto old = MustCreate({.DueAt = now - 41 * 86400});
  auto gone = MustCreate({.DueAt = now});
  // Written directly, because FollowupsSetDone can only stamp the current time.
  Exec("UPDATE followups SET done_at = ?2 WHERE id = ?1", recent.ID, now - 86400);
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, gone.ID); }));

  auto ids = [](const std::vector<Followup>& l) {
    std::vector<int64_t> out;
    for (const auto& f : l) out.push_back(f.ID);
    return out;
  };
  // "active" keeps what was done exactly 30 days ago and drops a second more. Retry when the
  // clock ticks between writing the times and listing.
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 5);
    int64_t t0 = Now();
    Exec("UPDATE followups SET done_at = ?2 WHERE id = ?1", boundary.ID, t0 - 2592000);
    Exec("UPDATE followups SET done_at = ?2 WHERE id = ?1", old.ID, t0 - 2592001);
    auto active = List("active");
    // If the second changed, the list may have used a later cutoff and dropped the boundary row,
    // so the round is thrown away. With the clock still, t0 - 2592000 passes the >= test and t0 -
    // 2592001 does not.
    if (Now() != t0) continue;
    // By due time: 40 days ago, 5 days ago, yesterday, tomorrow.
    EXPECT_EQ(ids(active), (std::vector<int64_t>{boundary.ID, recent.ID, overdue.ID, later.ID}));
    break;
  }
  EXPECT_EQ(ids(List("open")), (std::vector<int64_t>{overdue.ID, later.ID}));
  EXPECT_EQ(ids(List("all")), (std::vector<int64_t>{old.ID, boundary.ID, recent.ID, overdue.ID, later.ID}));

  // Range names match exactly, so a capital letter or empty text is refused like an unknown word.
  for (std::string_view bad : {"weekly", "Open", ""}) {
    auto r = ReadV(*db_, [&](Q& q) { return FollowupsList(q, bad); });
    ASSERT_FALSE(r);
    ExpectAppError(r.error(), apperr::code::kValidation, "Unknown range " + std::string(bad));
  }
}

// ---- update ---------------------------------------------------------------------------------------

TEST_F(FollowupsTest, UpdateAppliesOnlyThePatchedFields) {
  int64_t due = Now() + 3600;
  auto f = MustCreate({.ContactID = 1, .DealID = 1, .DueAt = due, .Note = "first"});
  // Marked as notified first, so the later steps can show which patches keep notified_at and which
  // reset it.
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsMarkNotified(q, std::vector<int64_t>{f.ID}); }));

  // Nothing in the patch: nothing changes.
  auto same = Update(f.ID, Patch("{}"));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Note, "first");
  EXPECT_TRUE(same->NotifiedAt);

  // A value sets (trimmed), null clears, absence keeps.
  auto u = Update(f.ID, Patch(R"({"note":"  second ","contactId":null})"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Note, "second");
  EXPECT_FALSE(u->ContactID);
  EXPECT_EQ(u->DealID, 1);
  EXPECT_EQ(u->DueAt, due);
  EXPECT_TRUE(u->NotifiedAt);
  u = Update(f.ID, Patch(R"({"note":" ","contactId":2,"dealId":null,"dueAt":null})"));
  ASSERT_TRUE(u);
  // A blank note trims to nothing and is stored as NULL, the same as sending null.
  EXPECT_FALSE(u->Note);
  EXPECT_EQ(u->ContactID, 2);
  EXPECT_FALSE(u->DealID);
  EXPECT_EQ(u->DueAt, due);  // null due date: unchanged

  // A new due date lets the reminder fire again and moves the schedule.
  u = Update(f.ID, {.DueAt = due + 600});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DueAt, due + 600);
  EXPECT_FALSE(u->NotifiedAt);

  // Starting to repeat heads a new series; clearing the rule leaves it; a bad rule changes nothing.
  Repeat daily = Rule(R"({"freq":"daily","count":4})");
  // This row had no series, so the new series takes the row's own id.
  u = Update(f.ID, {.Repeat = json::Opt<Repeat>::Of(daily), .RepeatUntil = json::Opt<int64_t>::Of(due + 86400)});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Repeat, daily);
  EXPECT_EQ(u->SeriesID, f.ID);
  EXPECT_EQ(u->RepeatUntil, due + 86400);
  // The rule is validated before the UPDATE runs, so the valid note in the same patch is lost too.
  // The note was cleared above and must still be empty.
  auto bad = Update(f.ID, Patch(R"({"note":"lost","repeat":{"freq":"monthly","monthly":{"by":"day","day":32}}})"));
  ASSERT_FALSE(bad);
  ExpectAppError(bad.error(), apperr::code::kValidation, "Days of the month are 1 to 31");
  EXPECT_FALSE(Get(f.ID)->Note);
  u = Update(f.ID, Patch(R"({"repeat":null,"repeatUntil":null})"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Repeat);
  EXPECT_FALSE(u->SeriesID);
  EXPECT_FALSE(u->RepeatUntil);

  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, f.ID); }));
  // A deleted row and an id that never existed give the same answer.
  for (int64_t id : {f.ID, int64_t(999)}) {
    auto missing = Update(id, {.Note = json::Opt<std::string>::Of("x")});
    ASSERT_FALSE(missing);
    ExpectAppError(missing.error(), apperr::code::kNotFound, "follow-up not found");
  }
}

// ---- completing -----------------------------------------------------------------------------------

TEST_F(FollowupsTest, CompletingLogsTheActivityOnceAndReopeningKeepsIt) {
  // One row with both owners and a note, one with a contact but no note, one with no owner: the
  // three paths of the activity step.
  auto noted = MustCreate({.ContactID = 1, .DealID = 1, .DueAt = Now() - 60, .Note = "Send the offer"});
  auto bare = MustCreate({.ContactID = 2, .DueAt = Now() - 60});
  auto loose = MustCreate({.DueAt = Now() - 60});

  int64_t before = Now();
  auto d = Done(noted.ID);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(d->DoneAt);
  EXPECT_GE(*d->DoneAt, before);
  ASSERT_TRUE(Done(bare.ID));
  ASSERT_TRUE(Done(loose.ID));

  auto t1 = Timeline(1);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0].Kind, "followup_done");
  EXPECT_EQ(t1[0].Body, "Send the offer");
  EXPECT_EQ(t1[0].DealID, 1);
  EXPECT_FALSE(t1[0].Direction);
  auto t2 = Timeline(2);
  ASSERT_EQ(t2.size(), 1u);
  // Without a note the activity falls back to a fixed text.
  EXPECT_EQ(t2[0].Body, "Follow-up done");
  auto total = ReadV(*db_, [](Q& q) { return QueryOne<int64_t>(q, "SELECT count(*) FROM activities"); });
  EXPECT_EQ(*total, 2);  // none for the follow-up without contact or deal

  // Completing again re-stamps done_at and logs nothing more; reopening clears done_at only.
  Exec("UPDATE followups SET done_at = 5 WHERE id = ?1", noted.ID);
  auto again = Done(noted.ID);
  ASSERT_TRUE(again);
  // done_at was set to 5 above, so a fresh stamp shows even when both completions fall in the same
  // second.
  EXPECT_GE(*again->DoneAt, before);
  EXPECT_EQ(Timeline(1).size(), 1u);
  auto reopened = Done(noted.ID, false);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->DoneAt);
  EXPECT_EQ(Timeline(1).size(), 1u);
  // None of these rows carries plan ids, so the recorder must stay empty.
  EXPECT_TRUE(rec_.steps.empty());

  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, bare.ID); }));
  auto deleted = Done(bare.ID);
  ASSERT_FALSE(deleted);
  ExpectAppError(deleted.error(), apperr::code::kNotFound, "follow-up not found");
}

TEST_F(FollowupsTest, NextOccurrenceFollowsTheLocalRhythm) {
  const int64_t now = Now();
  const int h = FarHour();
  struct Case {
    const char* name;
    const char* rule;
    int64_t base;
    int64_t want;  // computed with the C library from the same local times
  };
  // A Monday some weeks back; the daily base lies 300 days back, so a clock change lies in between.
  std::tm t = LocalTm(now - 35 * 86400);
  // (tm_wday + 6) % 7 is the number of days since Monday: 0 for Monday, 2 for Wednesday, 6 for
  // Sunday. Stepping back by it lands on the Monday of that week.
  int64_t monday = DayAt(now - 35 * 86400, -((t.tm_wday + 6) % 7), h, 0);
  int64_t daily = DayAt(now - 300 * 86400, 0, h, 30);
  int64_t later = DayAt(now, 10, 14, 30);  // completed before it was due
  // The first two rules keep counting from the base and skip the occurrences already past.
  // after_done counts 3 days from the completion but keeps the 14:30 of the base.
  Case cases[] = {
      {"weekly", R"({"freq":"weekly"})", monday, FirstAfter(monday, 7, now)},
      {"daily", R"({"freq":"daily"})", daily, FirstAfter(daily, 1, now)},
      {"after_done", R"({"freq":"after_done","interval":3})", later, DayAt(now, 3, 14, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustCreate({.ContactID = 1, .DueAt = c.base, .Note = "Check in", .Repeat = Rule(c.rule)});
    ASSERT_TRUE(Done(f.ID));
    auto s = Series(f.ID);
    ASSERT_EQ(s.size(), 2u);
    const Followup& next = s[1];
    EXPECT_EQ(next.DueAt, c.want);
    // Catches a rhythm counted in fixed seconds, which would be an hour off once the clocks have
    // changed.
    EXPECT_EQ(LocalTm(next.DueAt).tm_hour, LocalTm(c.base).tm_hour);
    EXPECT_EQ(next.SeriesIndex, 1);
    EXPECT_EQ(next.SeriesID, f.ID);
    EXPECT_EQ(next.ContactID, 1);
    EXPECT_EQ(next.Note, "Check in");
    EXPECT_EQ(next.Kind, "task");
    EXPECT_EQ(next.Repeat, f.Repeat);
    EXPECT_FALSE(next.DoneAt);
    // Completing the new one continues the series from its own schedule.
    ASSERT_TRUE(Done(next.ID));
    ASSERT_EQ(Series(f.ID).size(), 3u);
    // The second completion starts from a due time in the future, so this also covers a series
    // whose current occurrence is finished early.
    EXPECT_EQ(Series(f.ID)[2].SeriesIndex, 2);
  }
}

TEST_F(FollowupsTest, CountAndRepeatUntilEndTheSeries) {
  const int64_t now = Now();
  // Three days back, so the first completion has missed occurrences to skip.
  const int64_t base = DayAt(now - 3 * 86400, 0, FarHour(), 0);
  const int64_t next = FirstAfter(base, 1, now);
  struct Case {
    const char* name;
    const char* rule;
    std::optional<int64_t> until;
    // The first occurrence exists before any rule is applied, so even count 0 gives 1. An until
    // equal to the next due time allows that one and refuses the following day; a second less
    // refuses it as well.
    size_t occurrences;  // after completing every open occurrence in turn
  } cases[] = {
      {"count 3", R"({"freq":"daily","count":3})", std::nullopt, 3},
      {"count 1", R"({"freq":"daily","count":1})", std::nullopt, 1},
      {"count 0", R"({"freq":"daily","count":0})", std::nullopt, 1},
      {"until the next due", R"({"freq":"daily"})", next, 2},
      {"until a second before", R"({"freq":"daily"})", next - 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustCreate({.DealID = 1, .DueAt = base, .Repeat = Rule(c.rule), .RepeatUntil = c.until});
    // Completes the newest occurrence until none is open. The limit of 5 makes a series that fails
    // to end show up as a wrong size instead of an endless loop.
    for (int i = 0; i < 5; i++) {
      auto s = Series(f.ID);
      if (s.back().DoneAt) break;
      ASSERT_TRUE(Done(s.back().ID));
    }
    auto s = Series(f.ID);
    ASSERT_EQ(s.size(), c.occurrences);
    for (size_t i = 0; i < s.size(); i++) EXPECT_EQ(s[i].SeriesIndex, int64_t(i));
    if (c.occurrences == 2 && c.until) {
      EXPECT_EQ(s[1].DueAt, next);
    }
  }

  // Weekly, three in all, the first snoozed to a later day and done then: each next one
  // keeps the Monday rhythm, and the third ends the series.
  std::tm t = LocalTm(now - 14 * 86400);
  const int64_t monday = DayAt(now - 14 * 86400, -((t.tm_wday + 6) % 7), FarHour(), 0);
  auto f = MustCreate({.ContactID = 1, .DueAt = monday, .Repeat = Rule(R"({"freq":"weekly","count":3})")});
  // Monday plus 4 days is Friday at 15:00. Had the rhythm followed the snoozed time, the next
  // occurrences would fall on Fridays.
  ASSERT_TRUE(Snooze(f.ID, DayAt(monday, 4, 15, 0)));
  for (int i = 0; i < 5; i++) {
    auto s = Series(f.ID);
    if (s.back().DoneAt) break;
    ASSERT_TRUE(Done(s.back().ID));
  }
  auto s = Series(f.ID);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].DueAt, FirstAfter(monday, 7, now));
  // The second occurrence is already in the future, so the third is exactly one week after it.
  EXPECT_EQ(s[2].DueAt, FirstAfter(s[1].DueAt, 7, now));
  EXPECT_EQ(LocalTm(s[1].DueAt).tm_wday, 1);
  EXPECT_EQ(LocalTm(s[2].DueAt).tm_wday, 1);
}

TEST_F(FollowupsTest, SnoozeKeepsTheRhythmAndANewDueDateMovesIt) {
  const int64_t now = Now();
  const int h = FarHour();
  std::tm t = LocalTm(now - 21 * 86400);
  const int64_t monday = DayAt(now - 21 * 86400, -((t.tm_wday + 6) % 7), h, 0);
  Repeat weekly = Rule(R"({"freq":"weekly"})");

  auto f = MustCreate({.ContactID = 1, .DueAt = monday, .Repeat = weekly});
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsMarkNotified(q, std::vector<int64_t>{f.ID}); }));
  // Not necessarily a Friday: it is three days from today, at a time unlike the base, so a rhythm
  // taken from the snooze would stand out.
  const int64_t friday = DayAt(now, 3, 11, 15);
  auto s = Snooze(f.ID, friday);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->DueAt, friday);
  EXPECT_FALSE(s->NotifiedAt);
  ASSERT_TRUE(Snooze(f.ID, friday + 3600));  // a second snooze keeps the first schedule
  ASSERT_TRUE(Done(f.ID));
  auto series = Series(f.ID);
  ASSERT_EQ(series.size(), 2u);
  // Counted from the original Monday in spite of two snoozes.
  EXPECT_EQ(series[1].DueAt, FirstAfter(monday, 7, now));

  // Updating the due date moves the schedule: the rhythm restarts from the new date.
  auto g = MustCreate({.ContactID = 1, .DueAt = monday, .Repeat = weekly});
  // 2 - 14 is 12 days before that Monday, a Wednesday, with minute 45 to set it apart from the old
  // schedule.
  const int64_t wednesday = DayAt(monday, 2 - 14, h, 45);
  ASSERT_TRUE(Update(g.ID, {.DueAt = wednesday}));
  ASSERT_TRUE(Done(g.ID));
  auto gs = Series(g.ID);
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[1].DueAt, FirstAfter(wednesday, 7, now));
  EXPECT_EQ(LocalTm(gs[1].DueAt).tm_wday, 3);
}

TEST_F(FollowupsTest, ReopeningAndCompletingAgainDoesNotGrowTheSeriesTwice) {
  auto f = MustCreate({.ContactID = 1, .DueAt = Now() - 3600, .Repeat = Rule(R"({"freq":"daily"})")});
  ASSERT_TRUE(Done(f.ID));
  // Reopening leaves the occurrence already made in place; it is what stops the second completion
  // from adding another.
  ASSERT_TRUE(Done(f.ID, false));
  ASSERT_TRUE(Done(f.ID));
  auto s = Series(f.ID);
  ASSERT_EQ(s.size(), 2u);  // the occurrence made the first time stays, and is the only one

  // Once that next occurrence is deleted, completing again makes a new one.
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, s[1].ID); }));
  ASSERT_TRUE(Done(f.ID, false));
  ASSERT_TRUE(Done(f.ID));
  s = Series(f.ID);
  // The list holds live rows only, so these two are the first occurrence and the replacement.
  ASSERT_EQ(s.size(), 2u);
  // The deleted occurrence was inserted right after f and still holds f.ID + 1, so the replacement
  // must have another id.
  EXPECT_NE(s[1].ID, f.ID + 1);
}

TEST_F(FollowupsTest, PlanStepIsToldAndItsErrorFailsTheCompletion) {
  int64_t due = Now() - 60;
  // Row 50 belongs to a plan step and heads a daily series. Row 51 has a run but no step. Neither
  // sets scheduled_at, as FollowupsCreate would.
  Exec(
      "INSERT INTO followups (id, contact_id, due_at, note, kind, plan_run_id, plan_step_id, repeat_rule, "
      "series_id) VALUES (50, 1, ?1, 'Ring', 'call', 300, 700, '{\"freq\":\"daily\"}', 50), "
      "(51, 1, ?1, NULL, 'email', 300, NULL, NULL, NULL)",
      due);
  auto d = Done(50);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(rec_.steps.size(), 1u);
  EXPECT_EQ(rec_.steps[0].runId, 300);
  EXPECT_EQ(rec_.steps[0].stepId, 700);
  // The plan gets the same time that was stored in done_at, not a second reading of the clock.
  EXPECT_EQ(rec_.steps[0].doneAt, *d->DoneAt);
  auto s = Series(50);
  ASSERT_EQ(s.size(), 2u);  // plan rows have no scheduled_at; the rhythm comes from due_at
  EXPECT_EQ(s[1].Kind, "call");
  // The plan ids stay with the completed row, so the next occurrence repeats the task without
  // belonging to the plan step.
  EXPECT_FALSE(s[1].PlanRunID);
  EXPECT_FALSE(s[1].PlanStepID);
  EXPECT_EQ(s[1].DueAt, FirstAfter(due, 1, *d->DoneAt));

  // A run id without a step id does not reach the plan.
  ASSERT_TRUE(Done(51));
  EXPECT_EQ(rec_.steps.size(), 1u);

  // The plan's error passes through and the completion is rolled back with everything it did.
  rec_.fail = true;
  // Passes even with the recorder failing, because reopening does not call the plan.
  ASSERT_TRUE(Done(s[1].ID, false));
  // Gives the open occurrence plan ids, so that completing it reaches the failing recorder.
  Exec("UPDATE followups SET plan_run_id = 300, plan_step_id = 700 WHERE id = ?1", s[1].ID);
  size_t activities = Timeline(1).size();
  auto failed = Done(s[1].ID);
  ASSERT_FALSE(failed);
  ExpectAppError(failed.error(), apperr::code::kNotFound, "plan run not found");
  EXPECT_FALSE(Get(s[1].ID)->DoneAt);
  // The plan is told last, after the activity and the next occurrence were written. These counts
  // show that both were undone along with done_at.
  EXPECT_EQ(Series(50).size(), 2u);
  EXPECT_EQ(Timeline(1).size(), activities);
}

// ---- delete, restore, reminders ---------------------------------------------------------------------

TEST_F(FollowupsTest, SoftDeleteAndRestore) {
  auto f = MustCreate({.ContactID = 1, .DueAt = Now() + 60});
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, f.ID); }));
  EXPECT_FALSE(Get(f.ID));
  EXPECT_TRUE(List("all").empty());
  auto r = TxV(*db_, [&](Q& q) { return FollowupsRestore(q, f.ID); });
  ASSERT_TRUE(r) << r.error().Text();
  // Equal in each field: deleting and restoring touch only deleted_at, which Followup does not
  // carry.
  EXPECT_EQ(*r, f);

  EXPECT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, 999); }));
  // The restore itself changes no row for this id; the error comes from the read that follows it.
  auto missing = TxV(*db_, [&](Q& q) { return FollowupsRestore(q, 999); });
  ASSERT_FALSE(missing);
  ExpectAppError(missing.error(), apperr::code::kNotFound, "follow-up not found");
  auto snooze = Snooze(999, Now());
  ASSERT_FALSE(snooze);
  ExpectAppError(snooze.error(), apperr::code::kNotFound, "follow-up not found");
}

TEST_F(FollowupsTest, ReminderQueries) {
  const int64_t t = Now() + 1000;
  // The done and deleted rows are due between t and t + 10. If either filter were missing, the
  // first query below would return one of them.
  auto atT = MustCreate({.DueAt = t});
  auto soon = MustCreate({.DueAt = t + 10});
  auto next = MustCreate({.DueAt = t + 20});
  auto done = MustCreate({.DueAt = t + 5});
  auto deleted = MustCreate({.DueAt = t + 6});
  auto past = MustCreate({.DueAt = t - 5000});
  ASSERT_TRUE(Done(done.ID));
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsSoftDelete(q, deleted.ID); }));

  auto nextDue = [&](int64_t after) {
    auto r = ReadV(*db_, [&](Q& q) { return FollowupsNextDue(q, after); });
    EXPECT_TRUE(r) << r.error().Text();
    // -1 marks a failed query, so it cannot be mistaken for the empty result that means nothing is
    // left.
    return r ? *r : std::optional<int64_t>(-1);
  };
  EXPECT_EQ(nextDue(t), t + 10);  // not the one due exactly at t, nor done or deleted ones
  // The bound is exclusive, so one second earlier brings back the row due at t.
  EXPECT_EQ(nextDue(t - 1), t);

  int64_t before = Now();
  const std::vector<int64_t> ids = {soon.ID, atT.ID};
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsMarkNotified(q, ids); }));
  EXPECT_GE(*Get(soon.ID)->NotifiedAt, before);
  EXPECT_FALSE(Get(next.ID)->NotifiedAt);
  // The rows at t and t + 10 are now marked, which leaves the one at t + 20.
  EXPECT_EQ(nextDue(t - 1), t + 20);
  EXPECT_EQ(nextDue(t + 20), std::nullopt);

  auto overdue = [&] {
    auto r = ReadV(*db_, [](Q& q) { return FollowupsOverdueCount(q); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  };
  EXPECT_EQ(overdue(), 1);  // past only
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FollowupsMarkNotified(q, std::vector<int64_t>{past.ID}); }));
  MustCreate({.DueAt = Now()});  // due exactly now counts
  // The row marked as notified above still counts, and the new one joins it because the comparison
  // includes the current second.
  EXPECT_EQ(overdue(), 2);
}

}  // namespace
}  // namespace qv::db
