/*
 * Checks reminder planning, sleep lengths, delivery and the running loop against a test database.
 * The first tests call Collect, SleepFor, Deliver and Pass directly with a fixed time. The last
 * two run the loop on its own thread with a fake clock, and use AwaitWaits as the meeting point: a
 * wait begins after its pass has ended, so the pass's results can then be checked.
 */
#include "shell/scheduler.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "shell/testing.h"

namespace qv::shell {
namespace {

using testing::RecordingNotifier;
using testing::ShellTest;
using namespace std::chrono_literals;

class SchedulerTest : public ShellTest {
 protected:
  // Read once per test, so due times and expected values share one base even if real seconds pass.
  int64_t now_ = std::time(nullptr);
};

TEST_F(SchedulerTest, CollectPlans) {
  const int64_t anna = Contact("Anna Berg");
  const int64_t gone = Contact("Gone Person");
  const int64_t deal = Deal("Roof repair");
  // The row stays but is marked deleted, so a follow-up can still point at it while its name is
  // left out.
  Sql("UPDATE contacts SET deleted_at = 1 WHERE id = " + std::to_string(gone));

  // Never announced: done, deleted, already announced, not yet due.
  Followup(now_ - 50, "done", anna, {}, "done_at = 1");
  Followup(now_ - 50, "deleted", anna, {}, "deleted_at = 1");
  Followup(now_ - 50, "announced", anna, {}, "notified_at = 1");
  // Five seconds ahead of the time given to Collect, so it must stay out of all the plans below.
  Followup(now_ + 5, "later", anna);
  {
    auto p = Collect(*db_, now_, true);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Kind, "none");
  }

  const int64_t proposal = Followup(now_ - 30, "Send the proposal", anna);
  struct Case {
    bool first;
    std::string kind, title, body;
  };
  // One due: a summary on the first pass (a click leads to the list), a single reminder later.
  for (const Case& c : {Case{true, "summary", "1 follow-up due while you were away", "Send the proposal · Anna Berg"},
                        Case{false, "one", "Follow-up due", "Send the proposal · Anna Berg"}}) {
    auto p = Collect(*db_, now_, c.first);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Body, c.body);
    // A single reminder carries its id in FollowupID, a summary in IDs, even when the summary
    // holds one.
    if (c.kind == "one")
      EXPECT_EQ(p->FollowupID, proposal);
    else
      EXPECT_EQ(p->IDs, std::vector<int64_t>{proposal});
  }

  // Without a note: the deal's title; on a deleted contact: the base text alone.
  const int64_t onDeal = Followup(now_ - 20, "", {}, deal);
  // The fixture stores an empty note as NULL, so both new rows take the "Follow up" base text.
  const int64_t onGone = Followup(now_ - 10, "", gone);
  for (const Case& c :
       {Case{true, "summary", "3 follow-ups due while you were away", "Send the proposal · Anna Berg and 2 more"},
        Case{false, "summary", "3 follow-ups due", "Send the proposal · Anna Berg and 2 more"}}) {
    auto p = Collect(*db_, now_, c.first);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Body, c.body);
    EXPECT_EQ(p->IDs, (std::vector<int64_t>{proposal, onDeal, onGone}));  // due order
  }
  // Reads the row back from the database, so Describe gets the stored note and links rather than
  // values built by the test.
  auto row = [&](int64_t id) { return *db::ReadV(*db_, [&](db::Q& q) { return db::FollowupsGet(q, id); }); };
  EXPECT_EQ(*Describe(*db_, row(onDeal)), "Follow up · Roof repair");
  EXPECT_EQ(*Describe(*db_, row(onGone)), "Follow up");

  // At 15 seconds before now_, the rows due at -30 and -20 count and the one at -10 does not,
  // which leaves two.
  auto two = Collect(*db_, now_ - 15, false);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Title, "2 follow-ups due");
  EXPECT_EQ(two->Body, "Send the proposal · Anna Berg and 1 more");
}

TEST_F(SchedulerTest, SleepForNextDue) {
  struct Case {
    std::optional<int64_t> dueIn;
    int64_t want;
  };
  // No row gives the full 60; 600 is cut to 60; 1 sits on the lower bound. A row 30 seconds
  // overdue is not a next due time, so it gives 60 as well.
  for (const Case& c : {Case{std::nullopt, 60}, Case{20, 20}, Case{600, 60}, Case{1, 1}, Case{-30, 60}}) {
    // Each case needs an empty table, or the row of an earlier case could set the sleep.
    Sql("DELETE FROM followups");
    if (c.dueIn) Followup(now_ + *c.dueIn, "x");
    auto s = SleepFor(*db_, now_);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(*s, c.want) << (c.dueIn ? *c.dueIn : -1);
  }
  // Done or announced ones do not shorten the sleep.
  Sql("DELETE FROM followups");
  // If either row counted, the sleep would be 5 or 6 seconds instead of 60.
  Followup(now_ + 5, "done", {}, {}, "done_at = 1");
  Followup(now_ + 6, "announced", {}, {}, "notified_at = 1");
  EXPECT_EQ(*SleepFor(*db_, now_), 60);
}

TEST_F(SchedulerTest, DeliverMarksAllInOneTransactionAndRemembers) {
  const int64_t anna = Contact("Anna Berg");
  Followup(now_ - 300, "First", anna);
  Followup(now_ - 200, "Second");
  Followup(now_ - 100, "Third");
  RecordingNotifier n(rec_);
  Scheduler sched;
  auto plan = Collect(*db_, now_, true);
  ASSERT_TRUE(plan);
  // Taken after Collect, so the difference below belongs to Deliver alone: three follow-ups
  // marked, one write counted.
  const uint64_t writes = db_->Writes();
  ASSERT_TRUE(sched.Deliver(n, *db_, *plan, now_));
  EXPECT_EQ(db_->Writes(), writes + 1);
  EXPECT_EQ(Announced(), 3);
  // The notification comes before the event, and the earliest due follow-up gives the body its
  // name.
  EXPECT_EQ(rec_.Lines(),
            (std::vector<std::string>{"notify|3 follow-ups due while you were away|First · Anna Berg and 2 more",
                                      "emit|followups:changed|null"}));
  auto last = sched.TakeLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->At, now_);
  EXPECT_FALSE(last->ID);  // a summary points at no follow-up
  // The first call emptied it, so one reminder cannot be taken twice.
  EXPECT_FALSE(sched.TakeLast());

  // Announced ones never come again; a single later one is remembered by id.
  const int64_t later = Followup(now_ - 1, "Call back");
  plan = Collect(*db_, now_, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Kind, "one");
  // A time other than now_ shows that the remembered time is the argument, not the due time or a
  // clock read inside.
  ASSERT_TRUE(sched.Deliver(n, *db_, *plan, now_ + 7));
  last = sched.TakeLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->At, now_ + 7);
  EXPECT_EQ(last->ID, later);
  EXPECT_EQ(Collect(*db_, now_ + 10, false)->Kind, "none");
}

TEST_F(SchedulerTest, FailuresAreLoggedAndTheSameFollowupsComeAgain) {
  const int64_t id = Followup(now_ - 10, "Ring Bo");
  RecordingNotifier n(rec_);
  Scheduler sched;
  FakeClock clock(std::chrono::system_clock::from_time_t(now_));
  int ticks = 0;
  auto tick = [&] { ticks++; };

  // The trigger makes the marking fail while reads still work, so the pass gets as far as posting
  // its notification.
  Sql("CREATE TRIGGER no_marks BEFORE UPDATE OF notified_at ON followups BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  sched.Pass(n, *db_, clock, false, tick);
  EXPECT_EQ(rec_.Lines(), std::vector<std::string>{"notify|Follow-up due|Ring Bo"});  // posted, no event
  EXPECT_FALSE(sched.TakeLast());
  EXPECT_EQ(Announced(), 0);
  EXPECT_NE(Log().find("level=WARN msg=\"reminder delivery failed\" err="), std::string::npos) << Log();
  EXPECT_NE(Log().find("disk full"), std::string::npos);

  Sql("DROP TRIGGER no_marks");
  // With the marking undone, the same follow-up is collected again, posted a second time and now
  // remembered.
  sched.Pass(n, *db_, clock, false, tick);
  EXPECT_EQ(rec_.Count("notify|Follow-up due|Ring Bo"), 2u);
  EXPECT_EQ(sched.TakeLast()->ID, id);

  // A failed read: logged, nothing sent, the tray still refreshed.
  Followup(now_ - 5, "Another");
  // Without its table the query itself fails, so this pass ends in Collect's error and never
  // reaches Deliver.
  Sql("ALTER TABLE followups RENAME TO followups_away");
  sched.Pass(n, *db_, clock, false, tick);
  Sql("ALTER TABLE followups_away RENAME TO followups");
  EXPECT_NE(Log().find("level=WARN msg=\"reminder check failed\" err="), std::string::npos) << Log();
  // Two notifications from the first two passes and one event from the second; the failed read
  // adds none.
  EXPECT_EQ(rec_.Lines().size(), 3u);
  // One tick for each of the three passes, the two failed ones included.
  EXPECT_EQ(ticks, 3);
}

TEST_F(SchedulerTest, LoopSleepsUntilTheNextDueAndWakesEarly) {
  FakeClock clock(std::chrono::system_clock::from_time_t(now_));
  WakeQueue wake;
  RecordingNotifier n(rec_);
  Scheduler sched;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> ticks{0};
  Followup(now_ - 3600, "Overdue");
  Followup(now_ + 20, "Soon");

  std::stop_source stop;
  std::thread loop([&] {
    sched.Run(
        stop.get_token(), *db_, wake, n, [&] { ticks++; }, clock);
  });
  // The first pass announces what fell due while the program was stopped, then sleeps 20 s.
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(rec_.Lines().front(), "notify|1 follow-up due while you were away|Overdue");
  EXPECT_EQ(clock.Asked().back(), std::chrono::seconds(20));
  // One second short of the wait's end: the loop's thread is woken, finds time left and goes on
  // waiting.
  clock.Advance(std::chrono::seconds(19));
  // Real time, to give a wrongly early pass the chance to show itself before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec_.Count("notify|Follow-up due|Soon"), 0u);  // not before its time
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rec_.Await("notify|Follow-up due|Soon"));

  // Nothing left: a minute at most; one created due now is announced as soon as the loop is woken.
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_EQ(clock.Asked().back(), std::chrono::seconds(60));
  // The fake clock now stands at now_ + 20, so this row is due at once, but the loop is asleep and
  // needs the signal to look.
  Followup(now_ + 20, "Created due now");
  wake.Signal();
  ASSERT_TRUE(rec_.Await("notify|Follow-up due|Created due now"));
  // The third wait proves that the third pass is over, its tick included; the notification alone
  // would come too early for that.
  ASSERT_TRUE(clock.AwaitWaits(3));
  EXPECT_EQ(ticks.load(), 3);
  // Ends the wait under way without moving the clock. The join must come before the locals go, as
  // the thread holds references to them.
  stop.request_stop();
  loop.join();
}

TEST_F(SchedulerTest, SignalsWhileBusyCostOnePass) {
  FakeClock clock(std::chrono::system_clock::from_time_t(now_));
  WakeQueue wake;
  RecordingNotifier n(rec_);
  Scheduler sched;
  std::atomic<int> ticks{0};
  // Ten changes before the loop first waits: the wake queue keeps one of them.
  for (int i = 0; i < 10; i++) wake.Signal();
  std::stop_source stop;
  std::thread loop([&] {
    sched.Run(
        stop.get_token(), *db_, wake, n, [&] { ticks++; }, clock);
  });
  // The pending signal ends the first wait at once and is used up, so the second one blocks: two
  // waits, two passes.
  ASSERT_TRUE(clock.AwaitWaits(2));
  // Time does not move here, so a third wait could come only from a signal kept by mistake; the
  // pause lets it appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.Asked().size(), 2u);
  EXPECT_EQ(ticks.load(), 2);
  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace qv::shell
