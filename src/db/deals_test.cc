/*
 * Exercises the deal functions through database transactions and checks the returned deals, the
 * stored rows, the error texts and the sequence of automation calls. Input goes in mainly through
 * the fixture's create and update helpers, while raw SQL sets up states those functions do not
 * write, such as old closing times or damaged text. Errors are compared as one string of code and
 * message, so a change of wording fails a test. RenewalTest extends the same fixture with readers
 * for the follow-ups that remind of a renewal.
 */
#include "db/deals.h"

#include <gtest/gtest.h>

#include "db/deals_test.h"
#include "db/fields.h"
#include "db/scoring.h"
#include "db/settings.h"
#include "json/json.h"

namespace qv::db {
namespace {

using namespace qv::db::testing;

using DealsTest = DealsFixture;

// The input mixes text to trim, a note of blanks and a negative value, so one create shows each
// clean-up step. The second half checks the position given to later deals.
TEST_F(DealsTest, CreateStoresTheTrimmedInputAtTheBottomOfItsColumn) {
  // Taken before the create, so CreatedAt can be compared against it without depending on the
  // exact second.
  int64_t now = Now();
  Deal a =
      MustCreate({.Title = "  Big deal ", .StageID = kLead, .ValueCents = -500, .Notes = "  \t ", .LostNote = " why "});
  EXPECT_EQ(a.Title, "Big deal");
  EXPECT_EQ(a.StageID, kLead);
  // The value of -500 is raised to 0 rather than refused.
  EXPECT_EQ(a.ValueCents, 0);
  EXPECT_EQ(a.Currency, "USD");
  EXPECT_EQ(a.Position, 1.0);
  EXPECT_EQ(a.Notes, std::nullopt);
  EXPECT_EQ(a.LostNote, "why");
  EXPECT_EQ(a.ClosedAt, std::nullopt);
  EXPECT_EQ(a.Kind, DealKind::OneTime);
  EXPECT_EQ(a.Custom, "{}");
  EXPECT_GE(a.CreatedAt, now);

  // The column now holds live deals at 1 and 7.5 and a deleted one at 100. The next deal goes to
  // 8.5, and the first in an empty column to 1.
  Put(kLead, 7.5);
  Put(kLead, 100, "binned");
  Exec("UPDATE deals SET deleted_at = 1 WHERE title = 'binned'");
  EXPECT_EQ(MustCreate({.Title = "B", .StageID = kLead}).Position, 8.5);
  EXPECT_EQ(MustCreate({.Title = "C", .StageID = kContacted}).Position, 1.0);

  // History from nowhere into the stage.
  EXPECT_EQ(One("SELECT count(*) FROM deal_stage_events WHERE deal_id = ?1 AND from_stage_id IS NULL "
                "AND to_stage_id = ?2",
                a.ID, kLead),
            1);
}

// Each case fails at a different check: title, stage lookup, currency, required fields and lost
// reason.
TEST_F(DealsTest, CreateRefusesBadInputAndWritesNothing) {
  // The keys are given as value, custom:budget, contact, yet the expected message has them in
  // alphabetical order. DealsMissingRequired keeps the order of the stage's list, so the sorting
  // happens before it.
  Required(kProposal, {"value", "custom:budget", "contact"});
  struct Case {
    DealInput in;
    std::string want;
  } cases[] = {
      {{.Title = "  ", .StageID = kLead}, "validation: Deal title is required"},
      {{.Title = "X", .StageID = 99}, "not_found: stage not found"},
      {{.Title = "X", .StageID = kLead, .Currency = "EURO"}, "validation: EURO is not a 3-letter currency code"},
      {{.Title = "X", .StageID = kProposal}, "required_fields: Proposal needs contact, custom:budget, value"},
      {{.Title = " Big ", .StageID = kLost}, "lost_reason_required: Choose why Big was lost"},
  };
  // The last case has the title " Big " and expects "Big" in the message, which shows that the
  // title is trimmed before the entry check.
  for (const auto& c : cases) {
    auto r = Create(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
  }
  // The refusals leave no deal, no history row and no automation call behind.
  EXPECT_EQ(One("SELECT count(*) FROM deals"), 0);
  EXPECT_EQ(One("SELECT count(*) FROM deal_stage_events"), 0);
  EXPECT_TRUE(rec_.calls.empty());
}

// The interface needs more than the message: these errors also carry the stage id and the list of
// missing keys, both in the error object and in its JSON.
TEST_F(DealsTest, EntryErrorsCarryTheStageAndTheMissingKeys) {
  Required(kProposal, {"value", "custom:budget"});
  // The value is below 1 cent and the budget is an empty string, so both required keys are missing
  // although the budget key is present.
  auto r = Create({.Title = "X", .StageID = kProposal, .ValueCents = 0, .Custom = {{"budget", json::Value("")}}});
  ASSERT_FALSE(r);
  const apperr::Error* e = apperr::As(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "required_fields");
  EXPECT_EQ(e->StageID, kProposal);
  EXPECT_EQ(e->Fields, (std::vector<std::string>{"custom:budget", "value"}));
  // Pins the exact JSON text, including the order of its members.
  EXPECT_EQ(json::EncodeError(*e), R"({"code":"required_fields","message":"Proposal needs custom:budget, value",)"
                                   R"("stageId":3,"fields":["custom:budget","value"]})");

  r = Create({.Title = "X", .StageID = kLost});
  ASSERT_FALSE(r);
  e = apperr::As(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "lost_reason_required");
  EXPECT_EQ(e->StageID, kLost);
  // A missing lost reason is not one of the stage's required fields, so the list of keys stays
  // empty.
  EXPECT_TRUE(e->Fields.empty());
}

// Calls DealsMissingRequired directly with one list of six keys and varies the values.
TEST_F(DealsTest, MissingRequiredKeys) {
  // "owner" is a key the function does not know. It appears in none of the expected lists, not
  // even when nothing at all is filled.
  std::vector<std::string> req = {"value", "expectedClose", "contact", "company", "custom:budget", "owner"};
  auto custom = [](std::string_view text) { return json::Parse(text).value(); };
  // The first row fills nothing. The rows after it use 1 cent, the lowest value that counts, and
  // vary just the custom part: 0, false and {} are filled, while blank text, [] and null are not.
  // "Budget" does not match "budget", and a custom value of null has no entries at all.
  struct Case {
    int64_t value;
    std::optional<int64_t> close, contact, company;
    std::string custom;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}, {}, {}, "{}", {"value", "expectedClose", "contact", "company", "custom:budget"}},
      {1, 5, 1, 2, R"({"budget":0})", {}},
      {1, 5, 1, 2, R"({"budget":false})", {}},
      {1, 5, 1, 2, R"({"budget":"x"})", {}},
      {1, 5, 1, 2, R"({"budget":{}})", {}},
      {1, 5, 1, 2, R"({"budget":""})", {"custom:budget"}},
      {1, 5, 1, 2, R"({"budget":" "})", {"custom:budget"}},  // stored as absent
      {1, 5, 1, 2, R"({"budget":"\u00a0\t"})", {"custom:budget"}},
      {1, 5, 1, 2, R"({"budget":" x "})", {}},
      {1, 5, 1, 2, R"({"budget":[]})", {"custom:budget"}},
      {1, 5, 1, 2, R"({"budget":null})", {"custom:budget"}},
      {1, 5, 1, 2, R"({"Budget":1})", {"custom:budget"}},
      {1, 5, 1, 2, "null", {"custom:budget"}},
      {-3, 5, {}, 2, R"({"budget":[1]})", {"value", "contact"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom);
    EXPECT_EQ(DealsMissingRequired(req, c.value, c.close, c.contact, c.company, custom(c.custom)), c.want);
  }
}

TEST_F(DealsTest, CustomValuesGoThroughTheFieldDefinitions) {
  // ASSERT_TRUE returns only from this lambda, so a failed save is recorded but the test goes on
  // to the next step.
  auto field = [&](FieldDef def) {
    auto r = Tx([&](Q& q) { return FieldsSave(q, def); });
    ASSERT_TRUE(r) << Why(r.error());
  };
  field({.Entity = FieldsEntity::Deal, .Key = "budget", .Label = "Budget", .Kind = FieldType::Currency});
  field({.Entity = FieldsEntity::Deal,
         .Key = "tier",
         .Label = "Tier",
         .Kind = FieldType::SingleSelect,
         .Options = {"A", "B"}});
  Required(kProposal, {"custom:budget"});

  // Stored canonical, after the entry check passed on the raw 0.4 (filled: not null, "" or []).
  Deal d = MustCreate(
      {.Title = "X", .StageID = kProposal, .Custom = {{"budget", json::Value(0.4)}, {"tier", json::Value("A")}}});
  // The currency field stores whole numbers, so 0.4 becomes 0. The required check had already
  // passed, and it would accept 0 as well.
  EXPECT_EQ(d.Custom, R"({"budget":0,"tier":"A"})");

  struct Case {
    CustomValues custom;
    std::string want;
  } cases[] = {
      {{{"tier", json::Value("C")}}, "validation: \u201cC\u201d isn't a choice for Tier"},
      {{{"nope", json::Value(1)}}, "not_found: field not found"},
      {{{"budget", json::Value("12")}}, "validation: Budget doesn't accept that value"},
  };
  // Each bad value is tried on create and on update, since both store custom values through
  // FieldsSetValues.
  for (const auto& c : cases) {
    auto r = Create({.Title = "Y", .StageID = kLead, .Custom = c.custom});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
    // DealsUpdate writes the title before it reaches the custom values, so the patch has already
    // changed the row when the error comes.
    auto u = Update(d.ID, {.Title = "changed", .Custom = c.custom});
    ASSERT_FALSE(u) << c.want;
    EXPECT_EQ(Why(u.error()), c.want);
  }
  EXPECT_EQ(One("SELECT count(*) FROM deals"), 1);
  // The title is still "X", which shows that the failed update was undone as a whole.
  EXPECT_EQ(Get(d.ID).Title, "X");

  // A null removes the entry for tier, and 12.5 is rounded up to 13.
  auto r = Update(d.ID, {.Custom = {{"tier", json::Value(nullptr)}, {"budget", json::Value(12.5)}}});
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Custom, R"({"budget":13})");
}

// Scores are read straight from the contacts table after each write, so a writer that forgot to
// rescore would leave the old number behind.
TEST_F(DealsTest, WritersRescoreTheContact) {
  int64_t ann = Contact("Ann"), bob = Contact("Bob");
  auto score = [&](int64_t id) { return One("SELECT score FROM contacts WHERE id = ?1", id); };
  // An open deal is worth deal_any (10) with the built-in weights.
  Deal d = MustCreate({.Title = "X", .StageID = kLead, .ContactID = ann});
  EXPECT_EQ(score(ann), 10);
  ASSERT_TRUE(db_->Tx([&](Q& q) { return DealsSoftDelete(q, d.ID); }));
  // The deleted deal no longer counts, so the score falls from 10 to 0 without a full recompute.
  EXPECT_EQ(score(ann), 0);
  ASSERT_TRUE(Tx([&](Q& q) { return DealsRestore(q, d.ID); }));
  EXPECT_EQ(score(ann), 10);
  // Handing the deal to another contact rescores both.
  ASSERT_TRUE(Update(d.ID, {.ContactID = json::Opt<int64_t>::Of(bob)}));
  // The contact that lost the deal must drop to 0 in the same update that gives the new one its
  // 10.
  EXPECT_EQ(score(ann), 0);
  EXPECT_EQ(score(bob), 10);
  // Winning it closes it: no open deal any more.
  MustCreate({.Title = "W", .StageID = kWon, .ContactID = ann});
  EXPECT_EQ(score(ann), 0);
  EXPECT_EQ(One<std::string>("SELECT lifecycle FROM contacts WHERE id = ?1", ann), "customer");
}

// A given code is trimmed and upper-cased, while the fallback is used as it stands, so "gbp" gives
// "GBP" but a fallback of "usd" stays "usd". An unusable fallback is refused like bad input.
TEST_F(DealsTest, CurrencyRules) {
  struct Case {
    std::optional<std::string> given;
    std::string fallback;
    std::string want;  // the stored code, or the error
  } cases[] = {
      {" eur ", "USD", "EUR"},
      {"gbp", "usd", "GBP"},
      {std::nullopt, "usd", "usd"},
      {"  ", "usd", "usd"},
      {"", "Chf", "Chf"},
      {"EURO", "USD", "validation: EURO is not a 3-letter currency code"},
      {"e1r", "USD", "validation: E1R is not a 3-letter currency code"},
      {"éur", "USD", "validation: ÉUR is not a 3-letter currency code"},
      {std::nullopt, "dollars", "validation: dollars is not a 3-letter currency code"},
      {std::nullopt, "", "validation:  is not a 3-letter currency code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)") + " / " + c.fallback);
    auto r = Create({.Title = "X", .StageID = kLead, .Currency = c.given}, c.fallback);
    // One comparison serves both outcomes: the stored code on success, the error text on failure.
    EXPECT_EQ(r ? r->Currency : Why(r.error()), c.want);
  }

  // On update the fallback is the deal's own code, so a blank keeps it.
  Deal d = MustCreate({.Title = "X", .StageID = kLead, .Currency = "jpy"});
  EXPECT_EQ(Update(d.ID, {.Currency = " "})->Currency, "JPY");
  // A lower-case code is put in with SQL, because a given code would be upper-cased. The blank
  // update must then keep "sek" exactly as it is.
  Exec("UPDATE deals SET currency = 'sek' WHERE id = " + std::to_string(d.ID));
  EXPECT_EQ(Update(d.ID, {.Currency = ""})->Currency, "sek");
  EXPECT_EQ(Update(d.ID, {.Currency = " nok"})->Currency, "NOK");
  auto bad = Update(d.ID, {.Currency = "kr"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Why(bad.error()), "validation: KR is not a 3-letter currency code");
  // The refused "kr" leaves the code of the last good update in place.
  EXPECT_EQ(Get(d.ID).Currency, "NOK");
}

// Covers the order of effects when a deal is created directly in a won stage.
TEST_F(DealsTest, CreateInAWonStageClosesItAndRunsTheHooksInOrder) {
  int64_t ann = Contact();
  int64_t now = Now();
  Deal d = MustCreate({.Title = "Won one", .StageID = kWon, .ContactID = ann});
  ASSERT_TRUE(d.ClosedAt);
  EXPECT_GE(*d.ClosedAt, now);
  EXPECT_EQ(One<std::string>("SELECT lifecycle FROM contacts WHERE id = ?1", ann), "customer");
  std::string id = std::to_string(d.ID);
  // The word in brackets is the contact's lifecycle at the time of the call. The creation rule
  // still sees "lead", and the two later rules see "customer", because the lifecycle changes
  // between them. Swapping those steps in DealsCreate would fail here.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "rule deal_created deal " + id + " [lead]",
                            "rule deal_stage_entered deal " + id + " 5 [customer]",
                            "rule deal_won deal " + id + " [customer]",
                            "plans stop - " + id + " The deal was won",
                        }));
}

TEST_F(DealsTest, CreateHooksForOpenAndLostStages) {
  int64_t ann = Contact();
  Deal open = MustCreate({.Title = "A", .StageID = kContacted, .ContactID = ann});
  EXPECT_FALSE(open.ClosedAt);
  // This deal has no contact, so its recorded calls carry no lifecycle in brackets. The lost
  // reason is required for the create to pass.
  Deal lost = MustCreate({.Title = "B", .StageID = kLost, .LostReasonID = 2, .LostNote = " too dear "});
  ASSERT_TRUE(lost.ClosedAt);
  EXPECT_EQ(lost.LostReasonID, 2);
  EXPECT_EQ(lost.LostNote, "too dear");
  std::string a = std::to_string(open.ID), b = std::to_string(lost.ID);
  // The open deal starts plans for its stage and contact and gets no won or lost event. The lost
  // deal gets the lost event and has its plans stopped.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "rule deal_created deal " + a + " [lead]",
                            "rule deal_stage_entered deal " + a + " 2 [lead]",
                            "plans start " + a + " " + std::to_string(ann) + " 2",
                            "rule deal_created deal " + b,
                            "rule deal_stage_entered deal " + b + " 6",
                            "rule deal_lost deal " + b,
                            "plans stop - " + b + " The deal was lost",
                        }));
  // Neither an open deal nor someone else's lost one makes the contact a customer.
  EXPECT_EQ(One<std::string>("SELECT lifecycle FROM contacts WHERE id = ?1", ann), "lead");
}

TEST_F(DealsTest, AHookFailureFailsTheCreate) {
  // Fails on the stage event and lets the creation event pass, so the error comes after the deal
  // row, its history row and the first rule.
  struct Failing : Recorder {
    Status RulesOnEvent(Q&, std::string_view trigger, std::string_view, int64_t, const RuleDetail&) override {
      if (trigger == "deal_stage_entered") return Fail(Err::Plain("rule broke"));
      return {};
    }
  } failing;
  db_->SetAutomation(&failing);
  auto r = Create({.Title = "X", .StageID = kLead});
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "plain: rule broke");
  // The row had been inserted when the rule failed, so a count of 0 proves that the transaction
  // was rolled back.
  EXPECT_EQ(One("SELECT count(*) FROM deals"), 0);
}

TEST_F(DealsTest, UpdateAppliesOnlyThePresentKeys) {
  int64_t ann = Contact(), acme = Company();
  Deal d = MustCreate(
      {.Title = "X", .StageID = kLead, .ContactID = ann, .ValueCents = 100, .ExpectedCloseAt = 500, .Notes = "n"});
  // Setting the time to 0 makes the later change visible at once. Otherwise create and update
  // could fall within the same second.
  Exec("UPDATE deals SET updated_at = 0");

  // An empty patch still moves updatedAt.
  auto r = Update(d.ID, {});
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_GT(r->UpdatedAt, 0);
  Deal same = *r;
  // With the old time copied back, the whole-struct comparison shows that no other field moved.
  same.UpdatedAt = d.UpdatedAt;
  EXPECT_EQ(same, d);

  // One patch covers the three kinds of change: a new value, a cleared one and one that is
  // adjusted on the way in.
  r = Update(d.ID, {.Title = " Y ",
                    .ValueCents = -500,
                    .ContactID = json::Opt<int64_t>::Clear(),
                    .CompanyID = json::Opt<int64_t>::Of(acme),
                    .ExpectedCloseAt = json::Opt<int64_t>::Clear(),
                    .Notes = json::Opt<std::string>::Of("   "),
                    .ProbabilityOverride = json::Opt<int64_t>::Of(150),
                    .LostReasonID = json::Opt<int64_t>::Of(3),
                    .LostNote = json::Opt<std::string>::Of(" n ")});
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Title, "Y");
  EXPECT_EQ(r->ValueCents, 0);
  EXPECT_EQ(r->ContactID, std::nullopt);
  EXPECT_EQ(r->CompanyID, acme);
  EXPECT_EQ(r->ExpectedCloseAt, std::nullopt);
  EXPECT_EQ(r->Notes, std::nullopt);
  // 150 is above the range and is stored as 100.
  EXPECT_EQ(r->ProbabilityOverride, 100);
  // The deal sits in an open stage, so an update accepts a lost reason there too.
  EXPECT_EQ(r->LostReasonID, 3);
  EXPECT_EQ(r->LostNote, "n");
  // Stage, position and closedAt are the moves' business.
  EXPECT_EQ(r->StageID, kLead);
  EXPECT_EQ(r->Position, d.Position);

  // Checks the lower end of the range, then that clearing gives null and not 0.
  EXPECT_EQ(Update(d.ID, {.ProbabilityOverride = json::Opt<int64_t>::Of(-5)})->ProbabilityOverride, 0);
  EXPECT_EQ(Update(d.ID, {.ProbabilityOverride = json::Opt<int64_t>::Clear()})->ProbabilityOverride, std::nullopt);
  EXPECT_EQ(Update(d.ID, {.LostNote = json::Opt<std::string>::Clear()})->LostNote, std::nullopt);
}

// Unlike the creation tests, these need an existing deal. The id 99 with an empty patch shows that
// the lookup fails even when there is nothing to change.
TEST_F(DealsTest, UpdateRefusals) {
  Deal d = MustCreate({.Title = "X", .StageID = kLead});
  struct Case {
    int64_t id;
    DealPatch patch;
    std::string want;
  } cases[] = {
      {d.ID, {.Title = " \n"}, "validation: Deal title is required"},
      {d.ID, {.Kind = "weekly"}, "validation: Unknown deal kind weekly"},
      {d.ID, {.Kind = "Recurring"}, "validation: Unknown deal kind Recurring"},
      {99, {}, "not_found: deal not found"},
  };
  for (const auto& c : cases) {
    auto r = Update(c.id, c.patch);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
  }
  // Binning the deal with SQL makes an otherwise good patch fail as not found.
  Exec("UPDATE deals SET deleted_at = 1");
  auto r = Update(d.ID, {.Title = "Y"});
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: deal not found");
}

TEST_F(DealsTest, KindAndBillingInterval) {
  Deal d = MustCreate({.Title = "X", .StageID = kLead});
  // A one-time deal never gets an interval.
  EXPECT_EQ(Update(d.ID, {.Interval = json::Opt<std::string>::Of("year")})->Interval, std::nullopt);
  // No interval is given, so the deal gets month as its starting value.
  auto r = Update(d.ID, {.Kind = "recurring"});
  EXPECT_EQ(r->Kind, DealKind::Recurring);
  EXPECT_EQ(r->Interval, BillingInterval::Month);
  EXPECT_EQ(Update(d.ID, {.Interval = json::Opt<std::string>::Of("year")})->Interval, BillingInterval::Year);
  // Staying recurring keeps the interval.
  EXPECT_EQ(Update(d.ID, {.Kind = "recurring"})->Interval, BillingInterval::Year);
  // An unknown word clears the interval but leaves the deal recurring.
  EXPECT_EQ(Update(d.ID, {.Interval = json::Opt<std::string>::Of("week")})->Interval, std::nullopt);
  // Both keys in one patch work because the kind is written first. The cleared interval becomes
  // month for a moment and then year.
  EXPECT_EQ(Update(d.ID, {.Kind = "recurring", .Interval = json::Opt<std::string>::Of("year")})->Interval,
            BillingInterval::Year);
  // Going back to one-time also removes the year set just before.
  r = Update(d.ID, {.Kind = "one_time"});
  EXPECT_EQ(r->Kind, DealKind::OneTime);
  EXPECT_EQ(r->Interval, std::nullopt);
}

// Adds two readers to the fixture: one for the follow-up rows of a deal and one for the link the
// deal keeps to its current reminder.
class RenewalTest : public DealsFixture {
 protected:
  struct Reminder {
    int64_t id = 0;
    std::optional<int64_t> contactId, dealId;
    int64_t dueAt = 0;
    std::string note, kind;
    std::optional<int64_t> notifiedAt, doneAt, deletedAt;
  };
  // Returns done and deleted rows as well, ordered by id, so rs[0] is the first reminder ever made
  // for the deal and earlier entries keep their index when another is added.
  std::vector<Reminder> Reminders(int64_t dealId) {
    auto r = ReadV(*db_, [&](Q& q) {
      return QueryList<Reminder>(
          q,
          "SELECT id, contact_id, deal_id, due_at, note, kind, notified_at, done_at, deleted_at FROM followups "
          "WHERE deal_id = ?1 ORDER BY id",
          [](const Row& row) -> Result<Reminder> {
            Reminder x;
            QV_TRY(row.Scan(x.id, x.contactId, x.dealId, x.dueAt, x.note, x.kind, x.notifiedAt, x.doneAt, x.deletedAt));
            return x;
          },
          dealId);
    });
    // A failed query is recorded as a test failure and gives an empty list, so the caller's size
    // check stops the test before it indexes into it.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Reminder>{};
  }
  std::optional<int64_t> Link(int64_t dealId) {
    return Opt("SELECT renewal_followup_id FROM deals WHERE id = ?1", dealId);
  }
};

// One deal goes through the life of its reminder, and each step builds on the state left by the
// one before.
TEST_F(RenewalTest, ReminderFollowsTheRenewalDate) {
  constexpr int64_t kDay = 86400;
  int64_t ann = Contact();
  Deal d = MustCreate({.Title = "Support", .StageID = kWon, .ContactID = ann});
  // At 100 days the reminder falls 70 days from now, far enough that the rule against past due
  // times does not interfere.
  int64_t renewal = Now() + 100 * kDay;

  // One-time deals get none, even with a renewal date.
  ASSERT_TRUE(Update(d.ID, {.RenewalAt = json::Opt<int64_t>::Of(renewal)}));
  EXPECT_TRUE(Reminders(d.ID).empty());

  // Becoming recurring creates it, 30 days before the renewal.
  ASSERT_TRUE(Update(d.ID, {.Kind = "recurring"}));
  auto rs = Reminders(d.ID);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].dueAt, renewal - 30 * kDay);
  EXPECT_EQ(rs[0].note, "Renewal coming up: Support");
  // syncRenewalFollowup does not name a kind, so "task" comes from the table itself.
  EXPECT_EQ(rs[0].kind, "task");
  EXPECT_EQ(rs[0].contactId, ann);
  EXPECT_EQ(Link(d.ID), rs[0].id);

  // A new date moves the same follow-up and lets it fire again; a near date falls due now.
  Exec("UPDATE followups SET notified_at = 5");
  int64_t before = Now();
  // 10 days less 30 would be 20 days ago, so the due time is set to the present. The clock may
  // tick meanwhile, hence a range from before to now.
  ASSERT_TRUE(Update(d.ID, {.RenewalAt = json::Opt<int64_t>::Of(Now() + 10 * kDay)}));
  rs = Reminders(d.ID);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_GE(rs[0].dueAt, before);
  EXPECT_LE(rs[0].dueAt, Now());
  EXPECT_EQ(rs[0].notifiedAt, std::nullopt);

  // A title change renames it.
  ASSERT_TRUE(Update(d.ID, {.Title = "Support plan"}));
  EXPECT_EQ(Reminders(d.ID)[0].note, "Renewal coming up: Support plan");

  // An end date removes it.
  ASSERT_TRUE(Update(d.ID, {.EndsAt = json::Opt<int64_t>::Of(renewal)}));
  rs = Reminders(d.ID);
  // The row is still there and is just marked as deleted, so the count stays at 1.
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].deletedAt);
  EXPECT_EQ(Link(d.ID), std::nullopt);

  // Clearing the end date brings a fresh one.
  ASSERT_TRUE(Update(d.ID, {.RenewalAt = json::Opt<int64_t>::Of(renewal), .EndsAt = json::Opt<int64_t>::Clear()}));
  rs = Reminders(d.ID);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_FALSE(rs[1].deletedAt);
  EXPECT_EQ(rs[1].dueAt, renewal - 30 * kDay);
  EXPECT_EQ(Link(d.ID), rs[1].id);

  // Once done, the next title change creates a new reminder instead of moving the done one.
  Exec("UPDATE followups SET done_at = 1 WHERE id = " + std::to_string(rs[1].id));
  ASSERT_TRUE(Update(d.ID, {.Title = "Support 2"}));
  rs = Reminders(d.ID);
  ASSERT_EQ(rs.size(), 3u);
  // The finished reminder keeps its old note, and the new one carries the new title.
  EXPECT_EQ(rs[1].note, "Renewal coming up: Support plan");
  EXPECT_EQ(rs[2].note, "Renewal coming up: Support 2");
  EXPECT_EQ(Link(d.ID), rs[2].id);

  // Changes that do not touch kind, dates or title leave it alone.
  Exec("UPDATE followups SET due_at = 7 WHERE id = " + std::to_string(rs[2].id));
  ASSERT_TRUE(Update(d.ID, {.ValueCents = 5}));
  EXPECT_EQ(Reminders(d.ID)[2].dueAt, 7);

  // Back to one-time removes it.
  ASSERT_TRUE(Update(d.ID, {.Kind = "one_time"}));
  EXPECT_TRUE(Reminders(d.ID)[2].deletedAt);
  EXPECT_EQ(Link(d.ID), std::nullopt);
}

TEST_F(RenewalTest, ReminderDaysSetting) {
  constexpr int64_t kDay = 86400;
  // 400 days leaves room for the largest setting: with 365 days the reminder is still 35 days
  // ahead and is not pulled up to now.
  int64_t renewal = Now() + 400 * kDay;
  // Text that is not a whole number, including " 7" with its leading blank, gives 30 days. A
  // negative number gives 0, which puts the reminder on the renewal date itself.
  struct Case {
    std::string setting;
    int64_t days;
  } cases[] = {{"7", 7}, {"abc", 30}, {"", 30}, {" 7", 30}, {"-5", 0}, {"365", 365}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(db_->Tx([&](Q& q) { return SettingsSet(q, "renewalReminderDays", c.setting); }));
    // Each case uses a new deal, so exactly one reminder is expected and nothing is left from the
    // previous setting.
    Deal d = MustCreate({.Title = "R", .StageID = kLead});
    ASSERT_TRUE(Update(d.ID, {.Kind = "recurring", .RenewalAt = json::Opt<int64_t>::Of(renewal)}));
    auto rs = Reminders(d.ID);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].dueAt, renewal - c.days * kDay);
  }
}

TEST_F(DealsTest, SoftDeleteAndRestore) {
  Deal d = MustCreate({.Title = "X", .StageID = kLead});
  ASSERT_TRUE(db_->Tx([&](Q& q) { return DealsSoftDelete(q, d.ID); }));
  // A second delete is an error and not a silent success, because deleted deals are no longer
  // found.
  auto again = db_->Tx([&](Q& q) { return DealsSoftDelete(q, d.ID); });
  ASSERT_FALSE(again);
  EXPECT_EQ(Why(again.error()), "not_found: deal not found");
  auto get = ReadV(*db_, [&](Q& q) { return DealsGet(q, d.ID); });
  ASSERT_FALSE(get);
  EXPECT_EQ(Why(get.error()), "not_found: deal not found");

  auto back = Tx([&](Q& q) { return DealsRestore(q, d.ID); });
  ASSERT_TRUE(back) << Why(back.error());
  EXPECT_EQ(back->ID, d.ID);
  // Restoring an unknown id updates no row, and the read that follows reports it.
  back = Tx([&](Q& q) { return DealsRestore(q, 99); });
  ASSERT_FALSE(back);
  EXPECT_EQ(Why(back.error()), "not_found: deal not found");
}

TEST_F(DealsTest, BoardAndStageSince) {
  int64_t now = Now();
  constexpr int64_t kDay = 86400;
  // The deal at position 2 is created before the one at position 1, so the expected list would
  // fail if the board were ordered by id.
  int64_t open = Put(kLead, 2), first = Put(kLead, 1), recent = Put(kWon, 1), old = Put(kWon, 2),
          binned = Put(kLead, 3), other = Put(kContacted, 1);
  // One closing time is a day inside the 30-day window and the next a day outside it.
  Exec("UPDATE deals SET closed_at = " + std::to_string(now - 29 * kDay) + " WHERE id = " + std::to_string(recent));
  Exec("UPDATE deals SET closed_at = " + std::to_string(now - 31 * kDay) + " WHERE id = " + std::to_string(old));
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = " + std::to_string(binned));
  // A fixed creation time gives a known answer for deals without a fitting history row.
  Exec("UPDATE deals SET created_at = 100");

  auto board = ReadV(*db_, [](Q& q) { return DealsListBoard(q); });
  ASSERT_TRUE(board) << Why(board.error());
  std::vector<int64_t> ids;
  for (const auto& d : *board) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{first, open, other, recent}));

  // Latest entry into the current stage, else the creation time; entries into other stages
  // do not count.
  Exec(
      "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES "
      "(" +
      std::to_string(open) + ", NULL, 1, 300), (" + std::to_string(open) + ", 1, 2, 400), (" + std::to_string(open) +
      ", 2, 1, 350), (" + std::to_string(other) + ", 1, 1, 999)");
  auto since = ReadV(*db_, [](Q& q) { return DealsStageSince(q); });
  ASSERT_TRUE(since) << Why(since.error());
  std::map<int64_t, int64_t> got;
  for (const auto& s : *since) got[s.DealID] = s.Since;
  // The first deal entered stage 1 at 300 and 350 and stage 2 at 400. It sits in stage 1, so 350
  // is right although 400 is later. The entry at 999 leads to a stage its deal is not in, so that
  // deal falls back to its creation at 100.
  EXPECT_EQ(got, (std::map<int64_t, int64_t>{{open, 350}, {first, 100}, {other, 100}, {recent, 100}}));
  // Each pair is written as a plain array instead of an object with names.
  EXPECT_EQ(json::Encode(std::vector<DealStageSince>{{4, 350}}), "[[4,350]]");
}

TEST_F(DealsTest, BoardKeepsDealsClosedExactlyThirtyDaysAgo) {
  // Closed exactly 30 days ago stays on the board (and in the stage times); a second
  // earlier does not. The times are written from one reading of the clock; retry when it
  // ticks before the lists are read.
  int64_t edge = Put(kWon, 1), past = Put(kWon, 2);
  for (int attempt = 0;; attempt++) {
    // Gives up after five tries, so the test cannot loop forever.
    ASSERT_LT(attempt, 5);
    int64_t t0 = Now();
    Exec("UPDATE deals SET closed_at = " + std::to_string(t0 - 30 * 86400) + " WHERE id = " + std::to_string(edge));
    Exec("UPDATE deals SET closed_at = " + std::to_string(t0 - 30 * 86400 - 1) + " WHERE id = " + std::to_string(past));
    auto board = ReadV(*db_, [](Q& q) { return DealsListBoard(q); });
    auto since = ReadV(*db_, [](Q& q) { return DealsStageSince(q); });
    // If the second changed, the lists may have used a later cutoff than the times written above,
    // so this round proves nothing.
    if (Now() != t0) continue;
    ASSERT_TRUE(board && since);
    std::vector<int64_t> ids;
    for (const auto& d : *board) ids.push_back(d.ID);
    EXPECT_EQ(ids, (std::vector<int64_t>{edge}));
    ids.clear();
    for (const auto& s : *since) ids.push_back(s.DealID);
    EXPECT_EQ(ids, (std::vector<int64_t>{edge}));
    break;
  }
}

// The first deal belongs to the company through its contact, the second directly, and the third to
// another company while its contact has none. The fourth is deleted and must appear nowhere.
TEST_F(DealsTest, ListsForContactCompanyAndIds) {
  int64_t acme = Company(), other = Company("Other");
  int64_t ann = Contact("Ann", acme), bob = Contact("Bob");
  Deal a = MustCreate({.Title = "A", .StageID = kLead, .ContactID = ann});
  Deal b = MustCreate({.Title = "B", .StageID = kLead, .CompanyID = acme});
  Deal c = MustCreate({.Title = "C", .StageID = kLead, .ContactID = bob, .CompanyID = other});
  Deal gone = MustCreate({.Title = "G", .StageID = kLead, .ContactID = ann});
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = " + std::to_string(gone.ID));
  Exec("UPDATE deals SET created_at = 1000 - id");  // later ids are older

  // Joins the one-letter titles into a string, so that order, repeats and gaps show in a single
  // comparison.
  auto titles = [](const Result<std::vector<Deal>>& r) {
    std::string s;
    if (!r) return "error: " + r.error().Text();
    for (const auto& d : *r) s += d.Title;
    return s;
  };
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsListForContact(q, ann); })), "A");
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsListForCompany(q, acme); })), "AB");
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsListForCompany(q, other); })), "C");
  // Turns the ages around, so the same two deals must now come back in the opposite order.
  Exec("UPDATE deals SET created_at = 1000 + id");
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsListForCompany(q, acme); })), "BA");

  // Holds a repeat, a deleted deal and an unknown id. The result keeps the order given and the
  // repeat, and leaves out the other two.
  std::vector<int64_t> ids = {c.ID, a.ID, c.ID, gone.ID, 99, b.ID};
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsByIDs(q, ids); })), "CACB");
  EXPECT_EQ(titles(ReadV(*db_, [&](Q& q) { return DealsByIDs(q, std::span<const int64_t>{}); })), "");
}

TEST_F(DealsTest, RowsAreReadByColumnName) {
  Deal d = MustCreate({.Title = "X", .StageID = kLead, .ValueCents = 42, .Currency = "eur"});
  // A column added later, and a damaged custom text, do not break the reader.
  Exec("ALTER TABLE deals ADD COLUMN zz_later TEXT DEFAULT 'x'");
  // A check constraint would refuse this text, so it is switched off for the one update and on
  // again straight after.
  ASSERT_TRUE(db_->Write([&](Conn& c) -> Status {
    QV_TRY(c.Exec("PRAGMA ignore_check_constraints = 1"));
    QV_TRY(c.Exec("UPDATE deals SET custom = '{broken' WHERE id = ?1", d.ID));
    QV_TRY(c.Exec("PRAGMA ignore_check_constraints = 0"));
    return {};
  }));
  Deal got = Get(d.ID);
  EXPECT_EQ(got.Custom, "null");
  // The other fields of the damaged row must still be read correctly.
  EXPECT_EQ(got.ValueCents, 42);
  EXPECT_EQ(got.Currency, "EUR");
  EXPECT_EQ(got.Title, "X");
}

// Fixes the JSON the interface works with: field names, their order, nulls for absent values, and
// how a patch is read.
TEST_F(DealsTest, JsonForms) {
  Deal d{.ID = 7,
         .ContactID = 3,
         .StageID = 2,
         .Title = "T<1>",
         .ValueCents = 100,
         .Currency = "EUR",
         .Position = 2.5,
         .CreatedAt = 10,
         .UpdatedAt = 11,
         .LostReasonID = 1,
         .Custom = R"({"a":1.0})",
         .Kind = DealKind::Recurring,
         .Interval = BillingInterval::Year,
         .RenewalAt = 99};
  // The custom text goes out unchanged, so 1.0 keeps its decimal, while the title's angle brackets
  // are escaped.
  EXPECT_EQ(json::Encode(d),
            R"({"id":7,"contactId":3,"companyId":null,"stageId":2,"title":"T\u003c1\u003e","valueCents":100,)"
            R"("currency":"EUR","position":2.5,"expectedCloseAt":null,"closedAt":null,"notes":null,)"
            R"("createdAt":10,"updatedAt":11,"probabilityOverride":null,"lostReasonId":1,"lostNote":null,)"
            R"("custom":{"a":1.0},"kind":"recurring","billingInterval":"year","renewalAt":99,"endsAt":null})");

  DealPatch p;
  ASSERT_TRUE(
      json::Decode(R"({"title":"x","contactId":null,"notes":"n","custom":{"b":[1]},"billingInterval":null})", p));
  EXPECT_EQ(p.Title, "x");
  // A null in the patch means clear, so it is set but has no value. The company is missing from
  // the text and is not set at all, which leaves its column alone.
  EXPECT_TRUE(p.ContactID.Set);
  EXPECT_FALSE(p.ContactID.Val);
  EXPECT_FALSE(p.CompanyID.Set);
  EXPECT_EQ(p.Notes, json::Opt<std::string>::Of("n"));
  EXPECT_EQ(p.Interval, json::Opt<std::string>::Clear());
  ASSERT_EQ(p.Custom.size(), 1u);
  EXPECT_EQ(json::Encode(p.Custom.at("b")), "[1]");

  DealInput in;
  // Custom values must be an object of named entries, so an array makes the whole input fail to
  // decode.
  auto bad = json::Decode(R"({"title":"x","custom":[1]})", in);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace qv::db
