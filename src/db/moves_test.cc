/*
 * Exercises DealsMoveTo, which puts a deal at a place in a stage's column, against the fixture's
 * database. Tests set up rows with Put and plain SQL, move them through Move or MustMove, then
 * compare the returned MoveResult with what the tables hold. They cover where a card lands, when a
 * column is renumbered, which moves are refused, and what a stage change does that a reorder does
 * not: history, timeline, close time and hooks. The last test counts statements on the connection
 * to see how often one move rescores its contact.
 */
#include "db/moves.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/deals_test.h"
#include "db/pipelines.h"
#include "db/scoring.h"
#include "sqlite3.h"
#include "json/json.h"

namespace qv::db {
namespace {

using namespace qv::db::testing;

class MovesTest : public DealsFixture {
 protected:
  // Runs one move in its own transaction and hands back the raw result, so a test can look at the
  // error of a refused move.
  Result<MoveResult> Move(int64_t id, int64_t stageId, std::optional<int64_t> before = std::nullopt,
                          std::optional<int64_t> after = std::nullopt,
                          const std::optional<DealPatch>& patch = std::nullopt) {
    return Tx([&](Q& q) { return DealsMoveTo(q, id, stageId, before, after, patch); });
  }
  // For moves that have to succeed. A failure is recorded without ending the test, and the caller
  // then gets a default MoveResult, so the checks after it may fail as well.
  MoveResult MustMove(int64_t id, int64_t stageId, std::optional<int64_t> before = std::nullopt,
                      std::optional<int64_t> after = std::nullopt,
                      const std::optional<DealPatch>& patch = std::nullopt) {
    auto r = Move(id, stageId, before, after, patch);
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : MoveResult{};
  }
  // Reads the stored position, which shows the cards a move shifted besides the one it returns.
  double Pos(int64_t id) { return One<double>("SELECT position FROM deals WHERE id = ?1", id); }
  struct Entry {
    std::optional<int64_t> contactId, dealId;
    std::string kind, body;
    bool operator==(const Entry&) const = default;
  };
  // Every activity in insertion order, so a test can compare the whole list and notice an extra
  // entry as well as a missing one.
  std::vector<Entry> Timeline() {
    auto r = ReadV(*db_, [](Q& q) {
      return QueryList<Entry>(q, "SELECT contact_id, deal_id, kind, body FROM activities ORDER BY id",
                              [](const Row& row) -> Result<Entry> {
                                Entry e;
                                // Scan fills its arguments by column order, so these must stay in
                                // step with the SELECT list.
                                QV_TRY(row.Scan(e.contactId, e.dealId, e.kind, e.body));
                                return e;
                              });
    });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Entry>{};
  }
  int64_t History(int64_t dealId) { return One("SELECT count(*) FROM deal_stage_events WHERE deal_id = ?1", dealId); }
};

TEST_F(MovesTest, PositionsGoBetweenTheNeighbours) {
  int64_t a = Put(kLead, 1), b = Put(kLead, 2), c = Put(kLead, 3), d = Put(kLead, 7);
  int64_t m = Put(kContacted, 1);
  // before is the neighbour that ends up above the moved card, with the smaller position, and
  // after the one below it. Between positions 2 and 3 the card gets 2.5; above 1 it gets 1 - 1 =
  // 0; below 7 it gets 7 + 1 = 8.
  struct Case {
    std::optional<int64_t> before, after;
    double want;
  } cases[] = {
      {b, c, 2.5},           // between two cards
      {std::nullopt, a, 0},  // top of the column
      {d, std::nullopt, 8},  // bottom
  };
  // The loop variable hides the deal id c; the table above has already copied that id.
  for (const auto& c : cases) {
    MoveResult r = MustMove(m, kLead, c.before, c.after);
    EXPECT_EQ(r.Deal.Position, c.want);
    EXPECT_EQ(r.Deal.StageID, kLead);
    EXPECT_FALSE(r.Rebalanced);
    // Sends m back to the Contacted column, so each case is again a move from outside and the Lead
    // column holds just its four cards.
    Exec("UPDATE deals SET stage_id = 2, position = 1 WHERE id = " + std::to_string(m));
  }
  // An empty column.
  MoveResult r = MustMove(m, kProposal);
  EXPECT_EQ(r.Deal.Position, 1);
  EXPECT_FALSE(r.Rebalanced);
}

TEST_F(MovesTest, CloseNeighboursRenumberTheColumn) {
  // Ties on position are broken by id.
  int64_t x = Put(kLead, 5), lo = Put(kLead, 1.0000001), hi = Put(kLead, 1.0000005), y = Put(kLead, 0.5),
          z = Put(kLead, 5);
  int64_t m = Put(kContacted, 1);
  // The gap of 0.0000004 is too small to split, so the column is renumbered first and the midpoint
  // taken from the new numbers: (2 + 3) / 2 = 2.5.
  MoveResult r = MustMove(m, kLead, lo, hi);
  // y 1, lo 2, hi 3, x 4, z 5; the moved card between lo and hi.
  EXPECT_EQ(Pos(y), 1);
  EXPECT_EQ(Pos(lo), 2);
  EXPECT_EQ(Pos(hi), 3);
  EXPECT_EQ(Pos(x), 4);
  EXPECT_EQ(Pos(z), 5);
  EXPECT_EQ(r.Deal.Position, 2.5);
  ASSERT_TRUE(r.Rebalanced);
  auto got = *r.Rebalanced;
  // Sorting by id keeps the check independent of the order in which the cards are reported. The
  // expected list follows the order of the Put calls.
  std::ranges::sort(got, {}, &DealPosition::ID);
  // The card came from another column, so it is not among them.
  EXPECT_EQ(got, (std::vector<DealPosition>{{x, 4}, {lo, 2}, {hi, 3}, {y, 1}, {z, 5}}));
}

TEST_F(MovesTest, RenumberingWithinTheColumnIncludesTheMovedCard) {
  int64_t a = Put(kLead, 1), b = Put(kLead, 1.0000002), c = Put(kLead, 1.0000004), gone = Put(kLead, 1.0000003);
  // This card lies between b and c. Were it counted, it would take number 2 and push c to 3.
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = " + std::to_string(gone));
  // a moves down between b and c.
  MoveResult r = MustMove(a, kLead, b, c);
  // The moved card is left out of the numbering: b and c become 1 and 2, and a lands at 1.5.
  // Counting a as well would have made them 2 and 3.
  EXPECT_EQ(Pos(b), 1);
  EXPECT_EQ(Pos(c), 2);
  EXPECT_EQ(Pos(gone), 1.0000003);  // binned cards are left alone
  EXPECT_EQ(r.Deal.Position, 1.5);
  ASSERT_TRUE(r.Rebalanced);
  auto got = *r.Rebalanced;
  std::ranges::sort(got, {}, &DealPosition::ID);
  EXPECT_EQ(got, (std::vector<DealPosition>{{a, 1.5}, {b, 1}, {c, 2}}));
  // No stage change: no history, no timeline, no rules.
  EXPECT_EQ(History(a), 0);
  EXPECT_TRUE(Timeline().empty());
  EXPECT_TRUE(rec_.calls.empty());
  // A position is encoded as an [id, position] pair, and a whole number is written without a
  // fraction. When nothing was renumbered the key stays in the result as null.
  EXPECT_EQ(json::Encode(std::vector<DealPosition>{{a, 1.5}, {b, 1}}),
            "[[" + std::to_string(a) + ",1.5],[" + std::to_string(b) + ",1]]");
  EXPECT_TRUE(json::Encode(MustMove(a, kLead)).ends_with(R"(,"rebalanced":null})"));
}

// The cases close in on the limit from both sides: a gap of 0.0000011 is still split, one of
// 0.0000009 renumbers, and so do two equal positions.
TEST_F(MovesTest, RenumberingNeedsBothNeighboursAndAGapBelowTheLimit) {
  struct Case {
    double lo, hi;
    bool both;
    bool renumbers;
  } cases[] = {
      {1.0, 1.5, true, false},      {1.0, 1.00001, true, false}, {1.0, 1.0000011, true, false},
      {1.0, 1.0000009, true, true}, {2.0, 2.0, true, true},      {1.0, 1.0000001, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.hi));
    // Leaves the column with lo and hi alone, so a renumbering gives them 1 and 2 whatever they
    // held before.
    Exec("DELETE FROM deals");
    int64_t lo = Put(kLead, c.lo), hi = Put(kLead, c.hi), m = Put(kContacted, 1);
    MoveResult r = c.both ? MustMove(m, kLead, lo, hi) : MustMove(m, kLead, lo);
    EXPECT_EQ(r.Rebalanced.has_value(), c.renumbers);
    // With just lo given, the card goes one past it, to 2, although hi stands at 1.0000001; the
    // narrow gap is not looked at. With both given, a gap of 0.5 is split to 1.25, while a
    // renumbered pair gives 1.5.
    if (!c.both)
      EXPECT_EQ(r.Deal.Position, c.lo + 1);
    else if (c.renumbers)
      EXPECT_EQ(r.Deal.Position, 1.5);
    else
      EXPECT_EQ(r.Deal.Position, (c.lo + c.hi) * 0.5);
  }
}

TEST_F(MovesTest, RefusalsWriteNothing) {
  int64_t other = Put(kContacted, 1), gone = Put(kLead, 2), m = Put(kLead, 1);
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = " + std::to_string(gone));
  Required(kProposal, {"value"});
  // Neighbours are checked even when the stage stays the same, and a binned deal is reported just
  // like an id that does not exist, both as neighbour and as the card to move.
  struct Case {
    int64_t id, stage;
    std::optional<int64_t> before, after;
    std::string want;
  } cases[] = {
      {m, kLead, other, std::nullopt, "validation: Neighbour deal is in another stage"},
      {m, kLead, std::nullopt, other, "validation: Neighbour deal is in another stage"},
      {m, kLead, gone, std::nullopt, "not_found: deal not found"},
      {m, kLead, 99, std::nullopt, "not_found: deal not found"},
      {99, kLead, std::nullopt, std::nullopt, "not_found: deal not found"},
      {gone, kLead, std::nullopt, std::nullopt, "not_found: deal not found"},
      {m, 99, std::nullopt, std::nullopt, "not_found: stage not found"},
      {m, kProposal, std::nullopt, std::nullopt, "required_fields: Proposal needs value"},
      {m, kLost, std::nullopt, std::nullopt, "lost_reason_required: Choose why D was lost"},
  };
  for (const auto& c : cases) {
    auto r = Move(c.id, c.stage, c.before, c.after);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
  }
  // Checked once after the loop: had any refused move of m left something behind, its stage,
  // position, history or the timeline would show it.
  EXPECT_EQ(Get(m).StageID, kLead);
  EXPECT_EQ(Pos(m), 1);
  EXPECT_EQ(History(m), 0);
  EXPECT_TRUE(Timeline().empty());
}

TEST_F(MovesTest, EntryChecksUseTheStoredDealAndOnlyOnAStageChange) {
  Required(kProposal, {"custom:budget", "value"});
  int64_t d = Put(kLead, 1);
  auto r = Move(d, kProposal);
  ASSERT_FALSE(r);
  // The typed error carries the stage and the field names apart from the message, with the fields
  // in the order they were required.
  const apperr::Error* e = apperr::As(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "required_fields");
  EXPECT_EQ(e->Message, "Proposal needs custom:budget, value");
  EXPECT_EQ(e->StageID, kProposal);
  EXPECT_EQ(e->Fields, (std::vector<std::string>{"custom:budget", "value"}));

  // The stored custom object counts; the patch supplies the value in the same call.
  Exec("UPDATE deals SET custom = '{\"budget\":0}'");
  // A stored budget of 0 counts as filled in; the requirement asks for a value, not for one above
  // zero.
  MoveResult ok = MustMove(d, kProposal, std::nullopt, std::nullopt, DealPatch{.ValueCents = 100});
  EXPECT_EQ(ok.Deal.StageID, kProposal);
  EXPECT_EQ(ok.Deal.ValueCents, 100);

  // Reordering inside a stage whose requirements the deal no longer meets is allowed.
  Exec("UPDATE deals SET value_cents = 0, custom = '{}'");
  EXPECT_TRUE(Move(d, kProposal));
}

TEST_F(MovesTest, LostReasonAndClosedAt) {
  int64_t d = Put(kNegotiation, 1);
  auto r = Move(d, kLost);
  ASSERT_FALSE(r);
  EXPECT_EQ(apperr::As(r.error())->StageID, kLost);

  // Taken before the move, so a close time set during it can be equal or later but not earlier.
  int64_t now = Now();
  MoveResult lost = MustMove(
      d, kLost, std::nullopt, std::nullopt,
      DealPatch{.LostReasonID = json::Opt<int64_t>::Of(2), .LostNote = json::Opt<std::string>::Of(" pricey ")});
  ASSERT_TRUE(lost.Deal.ClosedAt);
  EXPECT_GE(*lost.Deal.ClosedAt, now);
  EXPECT_EQ(lost.Deal.LostReasonID, 2);
  // The note is stored trimmed: " pricey " becomes "pricey".
  EXPECT_EQ(lost.Deal.LostNote, "pricey");

  // Reordering inside the lost column keeps everything.
  Exec("UPDATE deals SET closed_at = 1000");
  // The close time of 1000 is far in the past, so a move that set it again would show. No reason
  // is passed either: it is asked for on entering the stage, not on a reorder within it.
  MoveResult still = MustMove(d, kLost);
  EXPECT_EQ(still.Deal.ClosedAt, 1000);
  EXPECT_EQ(still.Deal.LostReasonID, 2);

  // Back to an open stage reopens it and drops the reason and note.
  MoveResult open = MustMove(d, kLead);
  EXPECT_EQ(open.Deal.ClosedAt, std::nullopt);
  EXPECT_EQ(open.Deal.LostReasonID, std::nullopt);
  EXPECT_EQ(open.Deal.LostNote, std::nullopt);

  // A won stage drops them too; a patch setting a reason on the way to won is dropped.
  MoveResult won = MustMove(d, kWon, std::nullopt, std::nullopt, DealPatch{.LostReasonID = json::Opt<int64_t>::Of(2)});
  EXPECT_EQ(won.Deal.LostReasonID, std::nullopt);
  // The reopening above cleared the close time, so this one was set by the move to won.
  ASSERT_TRUE(won.Deal.ClosedAt);
}

TEST_F(MovesTest, ClosedAtBetweenPipelines) {
  Pipeline p = Tx([](Q& q) { return PipelinesSave(q, {.Name = "Renewals", .Template = "renewals"}); }).value();
  // The template creates the stages, so their ids are looked up by kind instead of being assumed.
  int64_t renewed = One("SELECT id FROM stages WHERE pipeline_id = ?1 AND kind = 'won'", p.ID);
  int64_t churned = One("SELECT id FROM stages WHERE pipeline_id = ?1 AND kind = 'lost'", p.ID);
  int64_t d = Put(kWon, 1);
  Exec("UPDATE deals SET closed_at = 1000");
  // Won to won keeps the close time.
  EXPECT_EQ(MustMove(d, renewed).Deal.ClosedAt, 1000);
  // Won to lost closes it anew.
  int64_t now = Now();
  MoveResult lost =
      MustMove(d, churned, std::nullopt, std::nullopt, DealPatch{.LostReasonID = json::Opt<int64_t>::Of(1)});
  ASSERT_TRUE(lost.Deal.ClosedAt);
  EXPECT_GE(*lost.Deal.ClosedAt, now);
  // A closed deal without a close time gets one even between stages of the same kind.
  Exec("UPDATE deals SET closed_at = NULL");
  // No reason is passed because the deal still has the one from the previous move. A missing close
  // time reads as 0 and fails the comparison.
  EXPECT_GE(MustMove(d, kLost).Deal.ClosedAt.value_or(0), now);
}

TEST_F(MovesTest, TimelineEntriesAndHistory) {
  int64_t ann = Contact();
  // Creating the deal this way writes a first history row with no origin stage, the "->1" expected
  // below. The loose deal has no contact, so its timeline entry has none either.
  Deal d = MustCreate({.Title = "Deal", .StageID = kLead, .ContactID = ann});
  int64_t loose = Put(kLead, 5, "Loose");
  Pipeline p = Tx([](Q& q) { return PipelinesSave(q, {.Name = "Onboard", .Template = "onboarding"}); }).value();
  int64_t kickoff = One("SELECT id FROM stages WHERE pipeline_id = ?1 AND name = 'Kickoff'", p.ID);

  MustMove(d.ID, kContacted);
  MustMove(d.ID, kickoff);
  MustMove(loose, kProposal);
  // Within a pipeline the entry names just the stages; across pipelines it has its own kind and
  // puts the pipeline before each stage.
  EXPECT_EQ(Timeline(), (std::vector<Entry>{
                            {ann, d.ID, "stage_change", "Deal: Lead → Contacted"},
                            {ann, d.ID, "pipeline_change", "Deal: Sales ▸ Contacted → Onboard ▸ Kickoff"},
                            {std::nullopt, loose, "stage_change", "Loose: Lead → Proposal"},
                        }));
  auto events = ReadV(*db_, [&](Q& q) {
    return QueryCol<std::string>(
        q,
        "SELECT coalesce(from_stage_id, '-') || '>' || to_stage_id FROM deal_stage_events WHERE deal_id = ?1 "
        "ORDER BY id",
        d.ID);
  });
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, (std::vector<std::string>{"->1", "1>2", "2>" + std::to_string(kickoff)}));
}

TEST_F(MovesTest, HooksOnAStageChangeAndOnAReorder) {
  int64_t ann = Contact();
  int64_t d = Put(kLead, 1);
  Exec("UPDATE deals SET contact_id = " + std::to_string(ann));
  std::string id = std::to_string(d);

  MustMove(d, kContacted);
  MustMove(d, kWon);
  // The bracketed lifecycle already reads customer in the first rule of the win, so the contact is
  // changed before the rules run. The stage rule comes before the won rule, and plans are stopped
  // last.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "rule deal_stage_entered deal " + id + " 2 [lead]",
                            "plans start " + id + " " + std::to_string(ann) + " 2",
                            "rule deal_stage_entered deal " + id + " 5 [customer]",
                            "rule deal_won deal " + id + " [customer]",
                            "plans stop - " + id + " The deal was won",
                        }));
  // A reorder in the won column runs no hooks but makes the contact a customer again.
  rec_.calls.clear();
  Exec("UPDATE contacts SET lifecycle = 'lead'");
  MustMove(d, kWon);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(One<std::string>("SELECT lifecycle FROM contacts WHERE id = ?1", ann), "customer");

  // Losing the deal does not take the customer lifecycle back.
  MustMove(d, kLost, std::nullopt, std::nullopt, DealPatch{.LostReasonID = json::Opt<int64_t>::Of(1)});
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{
                            "rule deal_stage_entered deal " + id + " 6 [customer]",
                            "rule deal_lost deal " + id + " [customer]",
                            "plans stop - " + id + " The deal was lost",
                        }));
}

TEST_F(MovesTest, TheResultIsTheDealBeforeTheHooksRan) {
  struct Renaming : Recorder {
    Status RulesOnEvent(Q& q, std::string_view, std::string_view, int64_t id, const RuleDetail&) override {
      // Writes through the Q of the move itself, so the new title is committed together with the
      // move.
      QV_TRY(q.Exec("UPDATE deals SET title = 'by rule' WHERE id = ?1", id));
      return {};
    }
  } renaming;
  db_->SetAutomation(&renaming);
  int64_t d = Put(kLead, 1, "mine");
  EXPECT_EQ(MustMove(d, kContacted).Deal.Title, "mine");
  EXPECT_EQ(Get(d).Title, "by rule");
}

TEST_F(MovesTest, AFailureRollsBackThePatchToo) {
  int64_t d = Put(kLead, 1, "before");
  // Deal 99 does not exist, so the move fails on its neighbour although the patch alone would be
  // valid. The stored title has to stay "before".
  auto r = Move(d, kLead, 99, std::nullopt, DealPatch{.Title = "after"});
  ASSERT_FALSE(r);
  EXPECT_EQ(Get(d).Title, "before");
  r = Move(d, kLead, std::nullopt, std::nullopt, DealPatch{.Title = " "});
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: Deal title is required");
}

// Times one statement text ran on the connection while fn ran.
template <class F>
int StatementRuns(Q& q, std::string_view sql, F&& fn) {
  struct Count {
    std::string_view sql;
    int n = 0;
  } count{sql};
  // SQLite passes the statement's text with its placeholders unexpanded, so it can be compared
  // with the SQL constant whatever values are bound. A connection has one trace callback, and this
  // replaces any set earlier.
  sqlite3_trace_v2(
      q.Raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) {
        auto* c = static_cast<Count*>(ctx);
        if (std::string_view(static_cast<const char*>(x)) == c->sql) c->n++;
        return 0;
      },
      &count);
  fn();
  // The callback holds a pointer to the local count, so it has to be removed before this function
  // returns.
  sqlite3_trace_v2(q.Raw(), 0, nullptr, nullptr);
  return count.n;
}

TEST_F(MovesTest, AMoveRescoresItsContactOnce) {
  int64_t contact = Insert("INSERT INTO contacts (name) VALUES ('Ada')");
  int64_t deal = Insert(
      "INSERT INTO deals (stage_id, title, position, contact_id, value_cents) VALUES (1, 'D', 1, ?1, 500)", contact);
  for (int64_t stage : {kContacted, kWon}) {
    Status s = db_->Tx([&](Q& q) -> Status {
      int runs = StatementRuns(q, kScoringOpenDealsSQL, [&] {
        auto r = DealsMoveTo(q, deal, stage, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
      });
      // EXPECT rather than ASSERT, since a fatal check returns void and this lambda returns a
      // Status.
      EXPECT_EQ(runs, 1) << "into stage " << stage;
      return {};
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  // The one rescore saw the won deal: no open deal left to count.
  auto explain = ReadV(*db_, [&](Q& q) { return ScoringExplain(q, contact); });
  ASSERT_TRUE(explain);
  // Compares the stored score with one worked out afresh, so the test does not depend on the
  // scoring weights.
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = ?1", contact), explain->Score);
}

}  // namespace
}  // namespace qv::db
