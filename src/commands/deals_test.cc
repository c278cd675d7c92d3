/*
 * Runs the deal commands by name with JSON arguments against a database and checks the answer, the
 * stored rows and the number of writes. Most starting rows are inserted with plain SQL, which
 * leaves writes_ alone and gives exact positions to calculate from. Each test then sends commands
 * that must succeed or must fail with a given code and message. A refused command has to leave
 * both the rows and writes_ as they were.
 */
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

// The built-in Sales pipeline: 1 Lead, 2 Contacted, 3 Proposal, 4 Negotiation, 5 Won, 6 Lost.
constexpr int64_t kLead = 1, kContacted = 2, kProposal = 3, kWon = 5, kLost = 6;

// Contact 1 is inserted before each test because AddDeal links its deals to it.
class DealCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada')");
  }
  // Inserting directly skips the checks and the activity log of the commands, so a test can set up
  // tiny gaps between positions and still count only the log rows that its own moves cause.
  void AddDeal(int64_t id, int64_t stage, double position, int64_t valueCents = 0) {
    Sql(
        fmt::format("INSERT INTO deals (id, contact_id, stage_id, title, position, value_cents) "
                    "VALUES ({}, 1, {}, 'Deal {}', {}, {})",
                    id, stage, id, position, valueCents));
  }
  // An absent neighbour is sent as an explicit JSON null, while other tests leave the key out. OkV
  // is used, so this helper suits only moves that should succeed.
  json::Value Move(int64_t id, int64_t stage, std::optional<int64_t> before, std::optional<int64_t> after) {
    auto opt = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
    return OkV("deal_move", fmt::format(R"({{"id":{},"stageId":{},"beforeId":{},"afterId":{}}})", id, stage,
                                        opt(before), opt(after)));
  }
  // [id, position] pairs of a rebalanced list, by id.
  static std::map<int64_t, double> Positions(const json::Value& list) {
    std::map<int64_t, double> out;
    // An entry whose id is not an integer lands under -1, which makes a comparison with the
    // expected map fail instead of being overlooked.
    for (const auto& p : list.Items()) out[p.Items()[0].Int64().value_or(-1)] = p.Items()[1].Double();
    return out;
  }
};

double Pos(const json::Value& moved) { return moved.Get("deal").Get("position").Double(); }

TEST_F(DealCmdTest, CreateTakesTheCurrencySetting) {
  auto d = OkV("deal_create", R"({"input":{"title":"First","stageId":1,"contactId":1}})");
  EXPECT_EQ(d.Get("currency").AsString(), "USD");
  EXPECT_EQ(d.Get("kind").AsString(), "one_time");
  // Before this row exists the currency is USD. Afterwards the setting decides, unless the input
  // names a currency, which is trimmed and put in capitals: " gbp " becomes GBP.
  Sql("INSERT INTO settings (key, value) VALUES ('currency', 'EUR')");
  EXPECT_EQ(OkV("deal_create", R"({"input":{"title":"S","stageId":1}})").Get("currency").AsString(), "EUR");
  EXPECT_EQ(OkV("deal_create", R"({"input":{"title":"T","stageId":1,"currency":" gbp "}})").Get("currency").AsString(),
            "GBP");
  EXPECT_EQ(writes_, 3);

  // The setting itself is now unusable, and the first case fails on it because it gives no
  // currency. The other cases pass USD, so that their title or stage is what gets refused.
  Sql("UPDATE settings SET value = 'EURO' WHERE key = 'currency'");
  struct Case {
    std::string_view args, code, message;
  } cases[] = {
      {R"({"input":{"title":"X","stageId":1}})", "validation", "EURO is not a 3-letter currency code"},
      {R"({"input":{"title":" ","stageId":1,"currency":"USD"}})", "validation", "Deal title is required"},
      {R"({"input":{"title":"X","stageId":99,"currency":"USD"}})", "not_found", "stage not found"},
  };
  for (const auto& c : cases) {
    auto e = Fails("deal_create", c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM deals"), 3);
  EXPECT_EQ(writes_, 3);
}

// Deal 4 is moved again and again, so each case starts where the last one ended. Between 1 and 2
// it gets the middle, 1.5; after deal 3 at 7 it gets 7 + 1 = 8; ahead of deal 1 at 1 it gets 1 - 1
// = 0. None of these needs the column renumbered.
TEST_F(DealCmdTest, MovePlacesBetweenNeighbours) {
  AddDeal(1, kContacted, 1);
  AddDeal(2, kContacted, 2);
  AddDeal(3, kContacted, 7);
  AddDeal(4, kLead, 1);
  struct Case {
    std::optional<int64_t> before, after;
    double want;
  } cases[] = {{1, 2, 1.5}, {3, std::nullopt, 8}, {std::nullopt, 1, 0}};
  for (const auto& c : cases) {
    auto m = Move(4, kContacted, c.before, c.after);
    EXPECT_DOUBLE_EQ(Pos(m), c.want);
    EXPECT_TRUE(m.Get("rebalanced").IsNull());
  }
  // An empty column takes position 1.
  auto m = Move(4, kProposal, std::nullopt, std::nullopt);
  // The two logged stage changes are Lead to Contacted in the first case and Contacted to Proposal
  // here. All four moves count as writes, including the two that only reorder the column.
  EXPECT_DOUBLE_EQ(Pos(m), 1);
  EXPECT_EQ(m.Get("deal").Get("stageId").Int64(), kProposal);
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE kind = 'stage_change'"),
            2);  // moves within a column log nothing
  EXPECT_EQ(writes_, 4);
}

// Deals 2 and 3 are only 0.0000004 apart, so the column is renumbered 1, 2, 3, 4 before deal 5 is
// placed between them, at (2 + 3) / 2 = 2.5.
TEST_F(DealCmdTest, MoveRenumbersWhenNeighboursAreTooClose) {
  AddDeal(1, kLead, 0.5);
  AddDeal(2, kLead, 5);
  AddDeal(3, kLead, 5.0000004);
  AddDeal(4, kLead, 9);
  AddDeal(5, kContacted, 1);
  // From another stage: every deal that was in the column, the moved one has no entry.
  auto m = Move(5, kLead, 2, 3);
  EXPECT_EQ(Positions(m.Get("rebalanced")), (std::map<int64_t, double>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_DOUBLE_EQ(Pos(m), 2.5);

  // Within the column: the moved deal is listed with its new place.
  Sql("UPDATE deals SET position = 3.0000001 WHERE id = 4");
  // Deal 4 now sits 0.0000001 after deal 3. Renumbering skips the moved deal 1, so the order 2, 5,
  // 3, 4 gets places 1 to 4, and deal 1 goes between 3 and 4 at 3.5. That is why deal 2 has place
  // 1 and the list has five entries.
  m = Move(1, kLead, 3, 4);
  auto got = Positions(m.Get("rebalanced"));
  EXPECT_EQ(got.size(), 5u);
  EXPECT_DOUBLE_EQ(got[1], Pos(m));
  EXPECT_DOUBLE_EQ(got[2], 1);
  EXPECT_DOUBLE_EQ(Pos(m), 3.5);
}

TEST_F(DealCmdTest, RequiredFieldsAndLostReasonRefuseUntilThePatchSuppliesThem) {
  AddDeal(1, kLead, 1);
  OkV("stage_required_set", R"({"stageId":3,"fieldKeys":["value","expectedClose"]})");
  // Setting the required fields went through a command as well, so the counter restarts to cover
  // the moves alone.
  writes_ = 0;

  // The patch is applied before the required fields are checked: value is no longer reported as
  // lacking, only expectedClose. The required key is expectedClose, but the patch supplies it as
  // expectedCloseAt.
  auto e = Fails("deal_move", R"({"id":1,"stageId":3,"patch":{"valueCents":500}})");
  EXPECT_EQ(e.Code, "required_fields");
  EXPECT_EQ(e.Message, "Proposal needs expectedClose");
  EXPECT_EQ(e.StageID, kProposal);
  EXPECT_EQ(e.Fields, std::vector<std::string>{"expectedClose"});
  EXPECT_EQ(Int("SELECT value_cents FROM deals WHERE id = 1"), 0);  // the patch went back too

  auto m = OkV("deal_move", R"({"id":1,"stageId":3,"patch":{"valueCents":500,"expectedCloseAt":1900000000}})");
  EXPECT_EQ(m.Get("deal").Get("stageId").Int64(), kProposal);
  EXPECT_EQ(m.Get("deal").Get("valueCents").Int64(), 500);

  // Entering the Lost stage asks for a reason even though no required fields were set for it here.
  // The error carries the stage so that the caller knows which move to repeat with a lostReasonId.
  e = Fails("deal_move", R"({"id":1,"stageId":6})");
  EXPECT_EQ(e.Code, "lost_reason_required");
  EXPECT_EQ(e.Message, "Choose why Deal 1 was lost");
  EXPECT_EQ(e.StageID, kLost);
  m = OkV("deal_move", R"({"id":1,"stageId":6,"patch":{"lostReasonId":1}})");
  EXPECT_EQ(m.Get("deal").Get("lostReasonId").Int64(), 1);
  EXPECT_FALSE(m.Get("deal").Get("closedAt").IsNull());
  // Only the two accepted moves count; the two refusals do not.
  EXPECT_EQ(writes_, 2);
}

// Deal 2 is live but not in the target stage, and deal 3 is in the right stage but deleted, so the
// two neighbour cases fail differently. The bad title shows that a failing patch stops the move,
// and the quoted stageId is refused while the arguments are read.
TEST_F(DealCmdTest, MoveErrorsLeaveTheDealWhereItWas) {
  AddDeal(1, kLead, 1);
  AddDeal(2, kContacted, 1);
  AddDeal(3, kWon, 1);
  Sql("UPDATE deals SET deleted_at = 1 WHERE id = 3");
  struct Case {
    std::string_view args, code, message;
  } cases[] = {
      {R"({"id":1,"stageId":3,"beforeId":2})", "validation", "Neighbour deal is in another stage"},
      {R"({"id":1,"stageId":5,"afterId":3})", "not_found", "deal not found"},
      {R"({"id":1,"stageId":77})", "not_found", "stage not found"},
      {R"({"id":3,"stageId":2})", "not_found", "deal not found"},
      {R"({"id":1,"stageId":2,"patch":{"title":" "}})", "validation", "Deal title is required"},
      {R"({"id":1,"stageId":"2"})", "validation", "invalid arguments: `stageId` must be an integer, not a string"},
  };
  for (const auto& c : cases) {
    auto e = Fails("deal_move", c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Int("SELECT stage_id FROM deals WHERE id = 1"), kLead);
  // The stage history must stay empty too, since a row left there would record a move that did not
  // happen.
  EXPECT_EQ(Int("SELECT count(*) FROM deal_stage_events"), 0);
  EXPECT_EQ(writes_, 0);
}

TEST_F(DealCmdTest, MovePipelineLandsAfterTheLastLiveDeal) {
  auto p = OkV("pipeline_save", R"({"input":{"name":"Renewals","template":"renewals"}})");
  int64_t pid = p.Get("id").Int64().value_or(-1);
  // The ids of the new stages are not known beforehand, so they are looked up by their position in
  // the pipeline, which counts from 0.
  int64_t upcoming = Int(fmt::format("SELECT id FROM stages WHERE pipeline_id = {} AND position = 0", pid));
  int64_t conversation = Int(fmt::format("SELECT id FROM stages WHERE pipeline_id = {} AND position = 1", pid));
  AddDeal(1, kLead, 1);
  AddDeal(2, upcoming, 1);
  AddDeal(3, upcoming, 2);
  AddDeal(4, upcoming, 4.5);
  AddDeal(5, upcoming, 9);
  Sql("UPDATE deals SET deleted_at = 1 WHERE id = 5");

  // Deal 5 at 9 is deleted and is ignored, so the last live deal is number 4 at 4.5 and the moved
  // one gets 5.5 rather than 10.
  auto m = OkV("deal_move_pipeline", fmt::format(R"({{"dealId":1,"stageId":{}}})", upcoming));
  EXPECT_DOUBLE_EQ(Pos(m), 5.5);
  EXPECT_TRUE(m.Get("rebalanced").IsNull());
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE kind = 'pipeline_change' AND deal_id = 1 AND body = "
                "'Deal 1: Sales ▸ Lead → Renewals ▸ Upcoming'"),
            1);
  // Alone in the target column apart from itself: position 1.
  Sql(fmt::format("UPDATE deals SET stage_id = {} WHERE id = 1", conversation));
  m = OkV("deal_move_pipeline", fmt::format(R"({{"dealId":1,"stageId":{},"patch":{{"notes":"n"}}}})", conversation));
  EXPECT_DOUBLE_EQ(Pos(m), 1);
  EXPECT_EQ(m.Get("deal").Get("notes").AsString(), "n");

  auto e = Fails("deal_move_pipeline", R"({"dealId":1,"stageId":99})");
  EXPECT_EQ(e.Message, "stage not found");
}

TEST_F(DealCmdTest, UpdateGetDeleteRestoreAndContactList) {
  AddDeal(1, kLead, 1);
  AddDeal(2, kLead, 2);
  // Distinct creation times fix the order of the contact's list: deal 2, the newer one, comes
  // first.
  Sql("UPDATE deals SET created_at = 100 WHERE id = 1; UPDATE deals SET created_at = 200 WHERE id = 2");
  auto u = OkV("deal_update", R"({"id":1,"patch":{"title":"Renamed","notes":"x"}})");
  EXPECT_EQ(u.Get("title").AsString(), "Renamed");
  EXPECT_EQ(OkV("deal_get", R"({"id":1})").Get("notes").AsString(), "x");
  auto list = OkV("deals_for_contact", R"({"contactId":1})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Items()[0].Get("id").Int64(), 2);

  EXPECT_TRUE(OkV("deal_delete", R"({"id":2})").IsNull());
  EXPECT_EQ(OkV("deals_for_contact", R"({"contactId":1})").size(), 1u);
  // Deal 2 is deleted by now, so getting, deleting or updating it answers the same as an id that
  // does not exist. Empty arguments name no deal and end in the same error.
  struct Case {
    std::string_view cmd, args;
  } missing[] = {{"deal_get", R"({"id":2})"},
                 {"deal_delete", R"({"id":2})"},
                 {"deal_restore", R"({"id":99})"},
                 {"deal_update", R"({"id":2})"},
                 {"deal_get", ""}};
  for (const auto& c : missing) {
    auto e = Fails(c.cmd, c.args);
    EXPECT_EQ(e.Code, "not_found") << c.cmd << c.args;
    EXPECT_EQ(e.Message, "deal not found") << c.cmd << c.args;
  }
  EXPECT_EQ(OkV("deal_restore", R"({"id":2})").Get("id").Int64(), 2);
  EXPECT_EQ(OkV("deal_restore", R"({"id":2})").Get("id").Int64(), 2);  // a live deal is answered as it is
  // The update, the delete and both restores count, even though the second restore finds the deal
  // already live.
  EXPECT_EQ(writes_, 4);
}

}  // namespace
}  // namespace qv::commands
