/*
 * Tests the activity functions against a database from the DbTest fixture, mostly through
 * transactions like those real callers use. The fixture seeds two contacts and two deals and
 * installs a PlanRecorder, so a test can see which plan stops an add asked for, or make that stop
 * fail. Add, Pin and Page wrap the calls under test. Tests about order insert their rows with
 * plain SQL, because ActivitiesAdd sets the current time and would give them no control over ids
 * and times.
 */
#include "db/activities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::ExpectAppError;

// The arguments of one plan stop, with the reason copied because the hook receives it only as a
// view.
struct StopCall {
  std::optional<int64_t> contactId, dealId;
  std::string reason;
};

class PlanRecorder final : public AutomationHooks {
 public:
  Result<int64_t> PlansStopMatching(Q&, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                    std::string_view reason) override {
    // A refused call is not recorded, so stops holds successful calls alone.
    if (fail) return Fail(apperr::Validation("stop failed"));
    stops.push_back({contactId, dealId, std::string(reason)});
    return int64_t{1};
  }
  std::vector<StopCall> stops;
  bool fail = false;
};

class ActivitiesTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base setup ends this one as well, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    // Contacts 1 and 2, deal 1 of contact 1, deal 2 without a contact.
    Exec(
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo');"
        "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES "
        "(1, 1, 1, 'Deal one', 1), (2, NULL, 1, 'Deal two', 2)");
    db_->SetAutomation(&rec_);
  }
  void TearDown() override {
    // The base class holds db_, so the database can outlive rec_, a member of this derived class.
    // Taking the hook away first keeps the database from pointing at a destroyed recorder.
    db_->SetAutomation(nullptr);
    DbTest::TearDown();
  }

  // Runs in its own transaction, so an add that fails partway leaves no row for the next check.
  Result<Activity> Add(std::optional<int64_t> c, std::optional<int64_t> d, std::string_view kind,
                       std::optional<std::string_view> body = std::nullopt,
                       std::optional<std::string_view> dir = std::nullopt) {
    return TxV(*db_, [&](Q& q) { return ActivitiesAdd(q, c, d, kind, body, dir); });
  }
  Activity MustAdd(std::optional<int64_t> c, std::optional<int64_t> d, std::string_view kind) {
    auto a = Add(c, d, kind);
    // The error is read only if the check fails, as gtest evaluates the streamed text only then.
    // The test goes on with an empty Activity, whose id is 0.
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : Activity{};
  }
  Result<Activity> Pin(int64_t id, bool pinned) {
    return TxV(*db_, [&](Q& q) { return ActivitiesPin(q, id, pinned); });
  }
  std::vector<Activity> Page(std::optional<int64_t> c, std::optional<int64_t> d, std::optional<ActivityCursor> before,
                             int64_t limit) {
    auto r = ReadV(*db_, [&](Q& q) { return ActivitiesListFor(q, c, d, before, limit); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Activity>{};
  }

  PlanRecorder rec_;
};

TEST(ActivityKindTest, ElevenKindsInOrderAndExactNames) {
  std::vector<std::string_view> names;
  // Walks the enum by number up to Rule, so it depends on Rule staying the last enumerator and on
  // the values having no gaps.
  for (int k = 0; k <= int(ActivityKind::Rule); k++) names.push_back(ActivityKindName(ActivityKind(k)));
  EXPECT_EQ(names, (std::vector<std::string_view>{"note", "call", "email", "meeting", "stage_change", "followup_done",
                                                  "merge", "pipeline_change", "plan", "quote", "rule"}));
  for (auto n : names) EXPECT_EQ(ActivityKindName(*ActivityKindFrom(n)), n);
  // Lookup neither folds case nor trims, and empty text is no kind.
  EXPECT_FALSE(ActivityKindFrom("Note"));
  EXPECT_FALSE(ActivityKindFrom(" note"));
  EXPECT_FALSE(ActivityKindFrom(""));
}

// Each case gives raw input and the row and plan stop expected from it. The last case wraps x in a
// no-break space and an em space, which shows that trimming goes beyond ASCII.
TEST_F(ActivitiesTest, AddNormalisesDirectionAndBodyAndStopsPlansOnInboundMailOrCall) {
  struct Case {
    const char* kind;
    std::optional<std::string_view> dir;
    std::optional<std::string_view> body;
    std::optional<std::string> wantDir;
    std::optional<std::string> wantBody;
    const char* wantStop;  // nullptr: no plan stopped
  } cases[] = {
      {"email", "in", "  Thanks!\n", "in", "Thanks!", "Reply received"},
      {"call", "in", std::nullopt, "in", std::nullopt, "They called"},
      {"email", "out", " \t\n ", "out", std::nullopt, nullptr},
      {"meeting", "in", "Lunch", "in", "Lunch", nullptr},
      {"note", "in", "x", "in", "x", nullptr},
      {"email", "IN", "x", std::nullopt, "x", nullptr},
      {"call", "inbound", "x", std::nullopt, "x", nullptr},
      {"call", "", "x", std::nullopt, "x", nullptr},
      {"email", std::nullopt, "\u00a0x\u2003", std::nullopt, "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::string(c.dir.value_or("<none>")));
    // The recorder lives for the whole test, so it is emptied for each case; otherwise the size
    // check would count earlier stops.
    rec_.stops.clear();
    // The clock is read on both sides of the add, so the stored time can be checked as a range
    // without fixing it.
    int64_t before = Now();
    auto a = Add(1, 1, c.kind, c.body, c.dir);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_GT(a->ID, 0);
    EXPECT_EQ(a->ContactID, 1);
    EXPECT_EQ(a->DealID, 1);
    EXPECT_EQ(a->Kind, c.kind);
    EXPECT_EQ(a->Direction, c.wantDir);
    EXPECT_EQ(a->Body, c.wantBody);
    EXPECT_GE(a->CreatedAt, before);
    EXPECT_LE(a->CreatedAt, Now());
    EXPECT_FALSE(a->PinnedAt);
    if (c.wantStop) {
      // Fatal on purpose: the next lines read element 0, which must exist.
      ASSERT_EQ(rec_.stops.size(), 1u);
      EXPECT_EQ(rec_.stops[0].contactId, 1);
      EXPECT_EQ(rec_.stops[0].dealId, 1);
      EXPECT_EQ(rec_.stops[0].reason, c.wantStop);
    } else {
      EXPECT_TRUE(rec_.stops.empty());
    }
  }
  // A deal-only inbound call stops the deal's plans.
  rec_.stops.clear();
  ASSERT_TRUE(Add(std::nullopt, 2, "call", std::nullopt, "in"));
  ASSERT_EQ(rec_.stops.size(), 1u);
  EXPECT_EQ(rec_.stops[0].contactId, std::nullopt);
  EXPECT_EQ(rec_.stops[0].dealId, 2);
}

TEST_F(ActivitiesTest, AddChecksKindBeforeOwnerAndFailsWhole) {
  struct Case {
    const char* kind;
    std::optional<int64_t> contact, deal;
    const char* want;
  } cases[] = {
      {"Note", std::nullopt, std::nullopt, "Unknown activity kind Note"},
      {"", 1, std::nullopt, "Unknown activity kind "},
      {"task", 1, 1, "Unknown activity kind task"},
      {"note", std::nullopt, std::nullopt, "An activity needs a contact or a deal"},
  };
  for (const auto& c : cases) {
    auto a = Add(c.contact, c.deal, c.kind);
    ASSERT_FALSE(a) << c.kind;
    ExpectAppError(a.error(), apperr::code::kValidation, c.want);
  }
  // An owner that does not exist fails on the foreign key.
  auto missing = Add(99, std::nullopt, "note");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Err::Kind::Sqlite)) << missing.error().Text();

  // A failing plan stop fails the add, and the caller's transaction drops the row.
  rec_.fail = true;
  auto failed = Add(1, std::nullopt, "email", "re", "in");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stop failed");
  rec_.fail = false;
  // The stop failed after the insert had run, so an empty page proves that the rollback removed
  // the row.
  EXPECT_TRUE(Page(1, std::nullopt, std::nullopt, 50).empty());
}

TEST_F(ActivitiesTest, ContactTimesOnlyMoveForward) {
  // Read before the UPDATE, which takes the clock again, so the stored time may be slightly later
  // than this value. That is why the last check uses GE and not EQ.
  int64_t future = Now() + 86400;
  Exec("UPDATE contacts SET last_contacted_at = unixepoch() + 86400 WHERE id = 2");
  // A call logged now is older than the time planted for contact 2, so it must not pull that time
  // back.
  ASSERT_TRUE(Add(2, std::nullopt, "call"));
  auto a = MustAdd(1, std::nullopt, "meeting");
  ASSERT_TRUE(Add(1, std::nullopt, "note"));  // notes do not count as contact
  auto times =
      ReadV(*db_, [](Q& q) { return QueryCol<int64_t>(q, "SELECT last_contacted_at FROM contacts ORDER BY id"); });
  ASSERT_TRUE(times) << times.error().Text();
  EXPECT_EQ((*times)[0], a.CreatedAt);
  EXPECT_GE((*times)[1], future);
}

TEST_F(ActivitiesTest, TimelinePagesOnTimeThenIdWithoutSkippingOrRepeating) {
  // Ids do not follow time: 3 and 6 came in later with older times (a merge, say), 2 and 4 share one.
  Exec(
      "INSERT INTO activities (id, contact_id, deal_id, kind, created_at) VALUES "
      "(1, 1, NULL, 'note', 1000), (2, 1, NULL, 'call', 3000), (3, 1, NULL, 'merge', 500), "
      "(4, 1, NULL, 'note', 3000), (5, NULL, 1, 'stage_change', 2000), (6, 1, 1, 'email', 2500), "
      "(7, 2, NULL, 'note', 9000), (8, NULL, 2, 'note', 9000)");

  // Reads page after page as the interface would, passing the last row of each page as the next
  // cursor, and collects the ids in the order seen.
  auto walk = [&](std::optional<int64_t> c, std::optional<int64_t> d, int64_t limit) {
    std::vector<int64_t> ids;
    std::optional<ActivityCursor> cur;
    // The cap ends the walk even if a broken cursor kept returning the same full page.
    for (int pages = 0; pages < 20; pages++) {
      auto page = Page(c, d, cur, limit);
      EXPECT_LE(int64_t(page.size()), limit);
      for (const auto& a : page) ids.push_back(a.ID);
      // A short page is the last one. When the rows divide evenly by the limit, one more page is
      // read and comes back empty.
      if (int64_t(page.size()) < limit) break;
      cur = ActivityCursor{page.back().CreatedAt, page.back().ID};
    }
    return ids;
  };
  using V = std::vector<int64_t>;
  // With limit 2 the pages are 4 and 2, then 6 and 1, then 3. Rows 4 and 2 share time 3000, so the
  // higher id comes first.
  EXPECT_EQ(walk(1, std::nullopt, 2), (V{4, 2, 6, 1, 3}));
  EXPECT_EQ(walk(1, std::nullopt, 50), (V{4, 2, 6, 1, 3}));
  // Row 6 at 2500 precedes row 5 at 2000, although only row 5 belongs to the deal alone.
  EXPECT_EQ(walk(std::nullopt, 1, 1), (V{6, 5}));
  // Row 6 matches both the contact and the deal but appears once, since one OR condition selects
  // the rows.
  EXPECT_EQ(walk(1, 1, 3), (V{4, 2, 6, 5, 1, 3}));  // either owner
  EXPECT_TRUE(Page(std::nullopt, std::nullopt, std::nullopt, 50).empty());

  auto page = Page(1, std::nullopt, std::nullopt, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], (Activity{4, 1, std::nullopt, "note", std::nullopt, 3000, std::nullopt, std::nullopt}));
}

TEST_F(ActivitiesTest, AtMostThreePinnedNotesPerPlace) {
  // All of these belong to contact 1, so they share one limit whatever deal they also name.
  auto n1 = MustAdd(1, 1, "note"), n2 = MustAdd(1, std::nullopt, "note"), n3 = MustAdd(1, 2, "note");
  auto n4 = MustAdd(1, std::nullopt, "note");
  auto call = MustAdd(1, std::nullopt, "call");
  for (const auto& n : {n1, n2, n3}) {
    auto p = Pin(n.ID, true);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(p->PinnedAt);
  }
  auto fourth = Pin(n4.ID, true);
  ASSERT_FALSE(fourth);
  ExpectAppError(fourth.error(), apperr::code::kConflict, "Three notes are already pinned here; unpin one first");

  // Re-pinning one of the three passes; unpinning one makes room.
  auto again = Pin(n2.ID, true);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->PinnedAt);
  auto off = Pin(n1.ID, false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->PinnedAt);
  // Contact 1 now has n2, n3 and n4 pinned; n3 also counts at deal 2 in the next part.
  ASSERT_TRUE(Pin(n4.ID, true));

  // A note without a contact is limited at its deal, where every pinned note of the deal
  // counts; a note with a contact is limited at the contact alone.
  auto d1 = MustAdd(std::nullopt, 2, "note"), d2 = MustAdd(std::nullopt, 2, "note"),
       d3 = MustAdd(std::nullopt, 2, "note"), d4 = MustAdd(std::nullopt, 2, "note");
  ASSERT_TRUE(Pin(d1.ID, true));
  ASSERT_TRUE(Pin(d2.ID, true));
  auto third = Pin(d3.ID, true);
  ASSERT_FALSE(third);  // n3 (contact 1, deal 2) is the third
  EXPECT_EQ(third.error().Text(), "Three notes are already pinned here; unpin one first");
  ASSERT_TRUE(Pin(n3.ID, false));
  ASSERT_TRUE(Pin(d3.ID, true));
  // With n3 unpinned, d1, d2 and d3 fill the deal, so d4 is refused.
  EXPECT_FALSE(Pin(d4.ID, true));
  auto other = MustAdd(2, 2, "note");  // contact 2 has none pinned
  // This passes although deal 2 already has three pinned notes, because a note with a contact is
  // counted at that contact only.
  EXPECT_TRUE(Pin(other.ID, true));

  auto notNote = Pin(call.ID, true);
  ASSERT_FALSE(notNote);
  ExpectAppError(notNote.error(), apperr::code::kValidation, "Only notes can be pinned");
  auto unpinCall = Pin(call.ID, false);
  ASSERT_TRUE(unpinCall) << unpinCall.error().Text();
  // Unpinning something never pinned writes NULL over NULL, so the row must equal the one first
  // returned.
  EXPECT_EQ(*unpinCall, call);

  // The row is looked up before the code branches on pinned, so both directions report the missing
  // activity.
  for (bool pinned : {true, false}) {
    auto missing = Pin(999, pinned);
    ASSERT_FALSE(missing);
    ExpectAppError(missing.error(), apperr::code::kNotFound, "activity not found");
  }
}

TEST_F(ActivitiesTest, JsonForms) {
  Exec(
      "INSERT INTO activities (id, contact_id, deal_id, kind, body, created_at, direction, pinned_at) VALUES "
      "(4, 1, NULL, 'email', 'Re: <offer>', 1700000000, 'in', NULL), (5, NULL, 2, 'note', NULL, 1, NULL, 9)");
  // One page over contact 1 and deal 2 returns both rows, newest first, so the expected array
  // begins with id 4.
  auto page = Page(1, 2, std::nullopt, 50);
  EXPECT_EQ(
      json::Encode(page),
      R"([{"id":4,"contactId":1,"dealId":null,"kind":"email","body":"Re: \u003coffer\u003e","createdAt":1700000000,)"
      R"("direction":"in","pinnedAt":null},{"id":5,"contactId":null,"dealId":2,"kind":"note","body":null,)"
      R"("createdAt":1,"direction":null,"pinnedAt":9}])");

  ActivityInput in;
  // dealId is missing from the text and must stay empty.
  ASSERT_TRUE(json::Decode(R"({"contactId":1,"kind":"call","body":"hi","direction":"out"})", in));
  EXPECT_EQ(in.ContactID, 1);
  EXPECT_FALSE(in.DealID);
  EXPECT_EQ(in.Kind, "call");
  EXPECT_EQ(in.Direction, "out");
  // Decoding into an optional covers the form ActivitiesListFor takes, where no cursor means the
  // first page.
  std::optional<ActivityCursor> cur;
  ASSERT_TRUE(json::Decode(R"({"createdAt":1700000000,"id":4})", cur));
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->CreatedAt, 1700000000);
  EXPECT_EQ(cur->ID, 4);
}

TEST_F(ActivitiesTest, LastActivityByDeal) {
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = 2");
  // Deal 1's latest time, 700, is neither its first nor its last row inserted, so only a true
  // maximum gives it. The row at 9000 has no deal and must not show up, while the deleted deal 2
  // must.
  Exec(
      "INSERT INTO activities (contact_id, deal_id, kind, created_at) VALUES "
      "(1, 1, 'note', 100), (NULL, 1, 'note', 700), (1, 1, 'call', 300), (1, NULL, 'note', 9000), "
      "(NULL, 2, 'note', 50)");
  auto r = ReadV(*db_, [](Q& q) { return ActivitiesLastActivityByDeal(q); });
  ASSERT_TRUE(r) << r.error().Text();
  std::sort(r->begin(), r->end());
  EXPECT_EQ(*r, (std::vector<std::pair<int64_t, int64_t>>{{1, 700}, {2, 50}}));
}

}  // namespace
}  // namespace qv::db
