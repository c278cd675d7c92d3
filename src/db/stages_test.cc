/*
 * Checks the kind conversions and the pipeline rule on plain values first, then the database
 * functions through a fixture. The fixture's database starts with pipeline 1 holding stages 1 to
 * 6: Lead, Contacted, Proposal, Negotiation, Won and Lost; many expected ids and positions depend
 * on that. Calls that change data run through Tx or TxS, so after a refusal a test can look at the
 * stored rows and see that the change was rolled back. Board condenses a stage list into one
 * string, so a single comparison covers order, name, kind and position.
 */
#include "db/stages.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/pipelines.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::Why;

// name:kind:position for each stage, comma-separated.
std::string Board(const std::vector<Stage>& stages) {
  std::string out;
  for (const auto& s : stages) {
    if (!out.empty()) out += ",";
    // Prints the stored position, not the index in the list, so gaps and ties show up in the
    // expected strings.
    out += s.Name + ":" + std::string(AsStr(s.Kind)) + ":" + std::to_string(s.Position);
  }
  return out;
}

// Runs the same texts through both readers. "Won", the empty text and "closed" are refused as
// input but read as open from a row.
TEST(StageKindTest, ParsesTheThreeWordsAndReadsRowsLeniently) {
  struct Case {
    std::string_view text;
    std::optional<StageKind> parsed;
    StageKind fromRow;
  } cases[] = {
      {"open", StageKind::Open, StageKind::Open}, {"won", StageKind::Won, StageKind::Won},
      {"lost", StageKind::Lost, StageKind::Lost}, {"Won", std::nullopt, StageKind::Open},
      {"", std::nullopt, StageKind::Open},        {"closed", std::nullopt, StageKind::Open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = StageKindParse(c.text);
    if (c.parsed) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.parsed);
      // Closes the round trip: the text of the parsed kind must be the text that was given.
      EXPECT_EQ(AsStr(*r), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Why(r.error()),
                "validation: unknown variant `" + std::string(c.text) + "`, expected one of `open`, `won`, `lost`");
    }
    EXPECT_EQ(StageKindFromRow(c.text), c.fromRow);
  }
  EXPECT_FALSE(IsClosed(StageKind::Open));
  EXPECT_TRUE(IsClosed(StageKind::Won));
  EXPECT_TRUE(IsClosed(StageKind::Lost));
}

TEST(StageKindTest, PipelineRuleNamesTheFirstMissingKind) {
  using K = StageKind;
  struct Case {
    std::vector<K> kinds;
    std::string want;  // empty: accepted
  } cases[] = {
      {{K::Open, K::Won, K::Lost}, ""},
      {{K::Lost, K::Open, K::Open, K::Won, K::Won}, ""},
      {{}, "validation: Each pipeline needs at least one open stage"},
      {{K::Won, K::Lost}, "validation: Each pipeline needs at least one open stage"},
      {{K::Open}, "validation: Each pipeline needs at least one won stage"},
      {{K::Open, K::Lost}, "validation: Each pipeline needs at least one won stage"},
      {{K::Open, K::Won}, "validation: Each pipeline needs at least one lost stage"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto s = StagesCheckKinds(cases[i].kinds);
    // An empty want stands for success, so one comparison covers accepted and refused cases.
    EXPECT_EQ(s ? "" : Why(s.error()), cases[i].want) << "case " << i;
  }
}

// Wraps each stage call in a read or write transaction and adds rows with plain SQL where a test
// needs deals or field definitions. Get, InPipeline, NewPipeline and AddDeal record a failure and
// return a fallback value, so the calling test carries on.
class StagesTest : public testing::DbTest {
 protected:
  Status TxS(const std::function<Status(Q&)>& fn) { return db_->Tx(fn); }
  Stage Get(int64_t id) {
    auto r = ReadV(*db_, [&](Q& q) { return StagesGet(q, id); });
    // The text after << is evaluated only when the check fails, so error() is not asked for on
    // success.
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : Stage{};
  }
  std::vector<Stage> InPipeline(int64_t id) {
    auto r = ReadV(*db_, [&](Q& q) { return StagesInPipeline(q, id); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : std::vector<Stage>{};
  }
  int64_t NewPipeline(std::string name, std::optional<std::string> tmpl = std::nullopt) {
    auto r = Tx([&](Q& q) { return PipelinesSave(q, {.Name = name, .Template = tmpl}); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? r->ID : -1;
  }
  Result<Stage> Create(int64_t pipelineId, std::string_view name, StageKind kind) {
    return Tx([&](Q& q) { return StagesCreate(q, pipelineId, name, kind); });
  }
  // Inserts the row directly, without going through any deal function. A binned deal gets a
  // non-null deleted_at, which is what keeps it out of the live count in StagesDelete; nullopt is
  // stored as NULL.
  int64_t AddDeal(int64_t stageId, bool binned = false) {
    auto r = Tx([&](Q& q) -> Result<int64_t> {
      auto e = QV_TRY(q.Exec("INSERT INTO deals (stage_id, title, position, deleted_at) VALUES (?1, 'Deal', 0, ?2)",
                             stageId, binned ? std::optional<int64_t>(1) : std::nullopt));
      return e.lastInsertId;
    });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }
  void AddField(std::string_view key, std::string_view type, bool archived = false, std::string_view entity = "deal") {
    auto s = TxS([&](Q& q) -> Status {
      // Parameter 2 fills both key and label. The archive time 5 is arbitrary, since
      // StagesSetRequired only asks whether archived_at is NULL.
      QV_TRY(q.Exec(
          "INSERT INTO field_defs (entity, key, label, type, position, archived_at) VALUES (?1, ?2, ?2, ?3, 0, ?4)",
          entity, key, type, archived ? std::optional<int64_t>(5) : std::nullopt));
      return {};
    });
    // ASSERT_TRUE leaves only this helper, not the test that called it, and it needs the void
    // return type.
    ASSERT_TRUE(s) << s.error().Text();
  }
};

// Covers the order across pipelines, the attached required keys, and the agreement between the
// list, the filtered list and the single read.
TEST_F(StagesTest, ListIsInBoardOrderWithRequiredFieldsAttached) {
  int64_t b = NewPipeline("B", "renewals");
  // B first on the board; archived pipelines still list their stages.
  const int64_t order[] = {b, 1};
  ASSERT_TRUE(Tx([&](Q& q) { return PipelinesReorder(q, order); }));
  ASSERT_TRUE(TxS([](Q& q) { return PipelinesArchive(q, 1); }));
  // Stage 2 gets 'value' before 'company', so the sorted result expected below has to come from
  // the query and not from insertion order.
  Exec("INSERT INTO stage_required_fields (stage_id, field_key) VALUES (2, 'value'), (2, 'company'), (5, 'contact')");

  auto all = ReadV(*db_, [](Q& q) { return StagesList(q); });
  ASSERT_TRUE(all) << Why(all.error());
  EXPECT_EQ(Board(*all),
            "Upcoming:open:0,In conversation:open:1,Proposal sent:open:2,Renewed:won:3,Churned:lost:4,"
            "Lead:open:0,Contacted:open:1,Proposal:open:2,Negotiation:open:3,Won:won:4,Lost:lost:5");
  // Pipeline B contributes the first five entries, so index 6 is the second stage of pipeline 1,
  // Contacted with id 2. Index 9 is likewise Won, id 5.
  EXPECT_EQ((*all)[6], (Stage{2, 1, "Contacted", 1, StageKind::Open, {"company", "value"}, 20, 7, 14}));
  EXPECT_EQ((*all)[9].Required, std::vector<std::string>{"contact"});
  EXPECT_TRUE((*all)[0].Required.empty());

  EXPECT_EQ(Board(InPipeline(1)),
            "Lead:open:0,Contacted:open:1,Proposal:open:2,Negotiation:open:3,Won:won:4,Lost:lost:5");
  // Compares every field through the defaulted operator==, so StagesGet and StagesList must fill a
  // Stage alike.
  EXPECT_EQ(Get(2), (*all)[6]);
  // An unknown pipeline reads as an empty list, while an unknown stage id just below is a failure.
  EXPECT_TRUE(InPipeline(99).empty());

  auto missing = ReadV(*db_, [](Q& q) { return StagesGet(q, 99); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(Why(missing.error()), "not_found: stage not found");
}

// Follows one board through four inserts, checking the slot and the default probability as it
// grows.
TEST_F(StagesTest, CreatePlacesOpenStagesBeforeTheFirstClosedOne) {
  // Sales without Proposal and Negotiation: Lead, Contacted, Won, Lost.
  Exec("DELETE FROM stages WHERE id IN (3, 4)");
  // The open stages take indexes 0 and 1 and Won is the first closed one, so Demo lands at index 2
  // and pushes Won and Lost back by one.
  auto demo = Create(1, "  Demo ", StageKind::Open);
  ASSERT_TRUE(demo) << Why(demo.error());
  EXPECT_EQ(demo->Name, "Demo");
  EXPECT_EQ(demo->Position, 2);
  // Demo is rated as the third of three open stages, since two were open before the insert.
  EXPECT_EQ(demo->Probability, 80);
  EXPECT_EQ(Board(InPipeline(1)), "Lead:open:0,Contacted:open:1,Demo:open:2,Won:won:3,Lost:lost:4");

  // Closed stages are appended whatever their kind, so a won stage goes behind the existing Lost.
  auto won = Create(1, "Signed", StageKind::Won);
  ASSERT_TRUE(won) << Why(won.error());
  EXPECT_EQ(won->Probability, 100);
  auto lost = Create(1, "Ghosted", StageKind::Lost);
  ASSERT_TRUE(lost) << Why(lost.error());
  EXPECT_EQ(lost->Probability, 0);
  EXPECT_EQ(Board(InPipeline(1)),
            "Lead:open:0,Contacted:open:1,Demo:open:2,Won:won:3,Lost:lost:4,Signed:won:5,Ghosted:lost:6");

  // Open stages after a closed one stay behind it: the new one goes before the first closed stage.
  Exec("UPDATE stages SET position = 9 WHERE name = 'Lead'");
  auto nego = Create(1, "NEGOTIATION", StageKind::Open);
  ASSERT_TRUE(nego) << Why(nego.error());
  EXPECT_EQ(nego->Probability, 75);
  EXPECT_EQ(Board(InPipeline(1)),
            "Contacted:open:0,Demo:open:1,NEGOTIATION:open:2,Won:won:3,Lost:lost:4,Signed:won:5,Ghosted:lost:6,"
            "Lead:open:7");
}

// The first closed stage is at index 0, so the new stage goes to the very front. With no open
// stage before it, it is rated as the first of one and gets 10.
TEST_F(StagesTest, CreateInAPipelineWithoutOpenStages) {
  Exec(
      "INSERT INTO pipelines (id, name, position) VALUES (7, 'Closed only', 1);"
      "INSERT INTO stages (name, position, kind, pipeline_id) VALUES ('Won', 0, 'won', 7), ('Lost', 1, 'lost', 7);");
  auto demo = Create(7, "Demo", StageKind::Open);
  ASSERT_TRUE(demo) << Why(demo.error());
  EXPECT_EQ(demo->Probability, 10);
  EXPECT_EQ(Board(InPipeline(7)), "Demo:open:0,Won:won:1,Lost:lost:2");
}

// The blank name is made of spaces only, so it is refused after trimming. The second case has a
// good name and therefore gets as far as the pipeline lookup.
TEST_F(StagesTest, CreateRefusals) {
  struct Case {
    int64_t pipeline;
    std::string_view name;
    std::string want;
  } cases[] = {
      {1, "   ", "validation: Stage name is required"},
      {42, "Demo", "not_found: pipeline not found"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.pipeline, c.name, StageKind::Open);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
  }
  // Six is the starting number of stages: neither refusal left a row behind.
  EXPECT_EQ(One("SELECT count(*) FROM stages"), 6);
}

TEST_F(StagesTest, UpdateClampsProbabilityAndTrimsTheName) {
  // The values 0 and 100 are the ends of the range and must be stored unchanged; 150 and -5 are
  // pulled to the nearest end.
  struct Case {
    int64_t given, stored;
  } cases[] = {{150, 100}, {-5, 0}, {0, 0}, {100, 100}, {42, 42}};
  for (const auto& c : cases) {
    auto r = Tx([&](Q& q) { return StagesUpdate(q, 1, std::nullopt, std::nullopt, c.given); });
    ASSERT_TRUE(r) << Why(r.error());
    EXPECT_EQ(r->Probability, c.stored) << c.given;
  }
  // Stage 1 is already open, so giving the same kind again passes the pipeline check.
  auto r = Tx([](Q& q) { return StagesUpdate(q, 1, "  First touch ", StageKind::Open, std::nullopt); });
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Name, "First touch");
  // 42 comes from the last case of the loop above; a call without a probability leaves it alone.
  EXPECT_EQ(r->Probability, 42);

  // The probability of 10 is written before the blank name is refused, so this call shows whether
  // the first write is undone.
  r = Tx([](Q& q) { return StagesUpdate(q, 1, " ", std::nullopt, 10); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: Stage name is required");
  EXPECT_EQ(Get(1).Probability, 42);  // the whole call rolled back

  r = Tx([](Q& q) { return StagesUpdate(q, 99, "X", std::nullopt, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: stage not found");
}

TEST_F(StagesTest, KindChangeMustKeepEveryKindInThePipeline) {
  // Stage 5 is the only won stage of pipeline 1, so turning it open breaks the rule.
  auto r = Tx([](Q& q) { return StagesUpdate(q, 5, std::nullopt, StageKind::Open, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: Each pipeline needs at least one won stage");
  // StagesUpdate had already written the new kind when the check failed; the old one is back
  // because of the rollback.
  EXPECT_EQ(Get(5).Kind, StageKind::Won);

  // With a second lost stage, Lost may turn won; deals in it and its probability stay.
  ASSERT_TRUE(Create(1, "Ghosted", StageKind::Lost));
  int64_t deal = AddDeal(6);
  Exec("UPDATE deals SET closed_at = 123");
  r = Tx([](Q& q) { return StagesUpdate(q, 6, std::nullopt, StageKind::Won, std::nullopt); });
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Kind, StageKind::Won);
  // 0 is the probability it had as a lost stage. A change of kind does not work out a new default.
  EXPECT_EQ(r->Probability, 0);
  EXPECT_EQ(One("SELECT closed_at FROM deals WHERE id = " + std::to_string(deal)), 123);
}

TEST_F(StagesTest, ReorderRenumbersInListOrder) {
  // Lost, Won and Lead get 0, 1 and 3. Contacted keeps 1 and comes before Won because id 2 is
  // below id 5; Lead and Negotiation share 3 and are ordered by ids 1 and 4.
  const int64_t ids[] = {6, 5, 404, 1};
  auto r = Tx([&](Q& q) { return StagesReorder(q, ids); });
  ASSERT_TRUE(r) << Why(r.error());
  // 404 takes index 2 and changes nothing; Contacted and the rest keep their positions and ties order by id.
  EXPECT_EQ(Board(*r), "Lost:lost:0,Contacted:open:1,Won:won:1,Proposal:open:2,Lead:open:3,Negotiation:open:3");
}

// Goes through the refusals in turn: live deals, the last stage of a kind, and an unknown id.
TEST_F(StagesTest, DeleteIsRefusedWhileLiveDealsRemain) {
  AddDeal(3);
  auto s = TxS([](Q& q) { return StagesDelete(q, 3); });
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "conflict: Move the 1 deal(s) out of this stage first");
  AddDeal(3);
  // The third deal is binned, so the message must still count two.
  AddDeal(3, /*binned=*/true);
  s = TxS([](Q& q) { return StagesDelete(q, 3); });
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "conflict: Move the 2 deal(s) out of this stage first");

  // Stage 6 holds no deals, so the delete gets past the count and fails on the pipeline rule.
  s = TxS([](Q& q) { return StagesDelete(q, 6); });
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "validation: Each pipeline needs at least one lost stage");

  s = TxS([](Q& q) { return StagesDelete(q, 99); });
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "not_found: stage not found");
  EXPECT_EQ(One("SELECT count(*) FROM stages"), 6);
}

// Gives stage 3 a binned deal, history in both directions, a plan and a required key, then checks
// what is left of each after the delete.
TEST_F(StagesTest, DeleteRemovesBinnedDealsAndHistoryIntoTheStage) {
  int64_t binned = AddDeal(3, /*binned=*/true);
  int64_t moved = AddDeal(4);
  // Both deals get a follow-up. StagesDelete has no statement for followups, stage_plans or
  // stage_required_fields, so their rows have to disappear along with the deal or stage they
  // belong to.
  Exec(
      "INSERT INTO followups (deal_id, due_at) SELECT id, 1 FROM deals;"
      "INSERT INTO stage_plans (stage_id, plan_id) VALUES (3, 1);");
  // The moved deal goes into 2, from 2 to 3, then from 3 to 4; the binned deal has one entry into
  // 3. Deleting stage 3 removes the two entries into it and clears the origin of the last move,
  // which leaves two rows.
  Exec(("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES "
        "(" +
        std::to_string(moved) + ", NULL, 2, 1), (" + std::to_string(moved) + ", 2, 3, 2), (" + std::to_string(moved) +
        ", 3, 4, 3), (" + std::to_string(binned) + ", NULL, 3, 1)")
           .c_str());
  Exec("INSERT INTO stage_required_fields (stage_id, field_key) VALUES (3, 'value')");

  ASSERT_TRUE(TxS([](Q& q) { return StagesDelete(q, 3); }));
  EXPECT_EQ(One("SELECT count(*) FROM stages WHERE id = 3"), 0);
  EXPECT_EQ(One("SELECT count(*) FROM deals"), 1);
  EXPECT_EQ(One("SELECT count(*) FROM followups"), 1);
  EXPECT_EQ(One("SELECT count(*) FROM stage_required_fields"), 0);
  EXPECT_EQ(One("SELECT count(*) FROM stage_plans WHERE stage_id = 3"), 0);
  // The moved deal keeps its entries into 2 and 4; the one out of 3 has lost its origin.
  EXPECT_EQ(One("SELECT count(*) FROM deal_stage_events"), 2);
  EXPECT_EQ(One("SELECT count(*) FROM deal_stage_events WHERE to_stage_id = 4 AND from_stage_id IS NULL"), 1);
  // The gap stays.
  EXPECT_EQ(Board(InPipeline(1)), "Lead:open:0,Contacted:open:1,Negotiation:open:3,Won:won:4,Lost:lost:5");
}

// The cases sit on the edges of the accepted range: 365 is the highest red value, 366 is refused,
// and equal thresholds are refused too.
TEST_F(StagesTest, HealthThresholdsMustBeOrderedWithinAYear) {
  struct Case {
    int64_t amber, red;
    bool ok;
  } cases[] = {
      {7, 14, true}, {1, 365, true}, {0, 5, false}, {-1, 5, false}, {10, 10, false}, {12, 10, false}, {30, 366, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amber) + "/" + std::to_string(c.red));
    auto r = Tx([&](Q& q) { return StagesSetHealth(q, 2, c.amber, c.red); });
    if (c.ok) {
      ASSERT_TRUE(r) << Why(r.error());
      EXPECT_EQ(r->HealthAmberDays, c.amber);
      EXPECT_EQ(r->HealthRedDays, c.red);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Why(r.error()), "validation: Amber comes first, then red, within a year");
    }
  }
  // The thresholds must be valid here, since they are checked before the stage is looked up.
  auto r = Tx([](Q& q) { return StagesSetHealth(q, 99, 7, 14); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: stage not found");
}

TEST_F(StagesTest, RequiredKeysAreStoredOnceAndSorted) {
  // The custom key is accepted only while an active deal field of this name exists.
  AddField("budget", "currency");
  const std::vector<std::string> keys = {"value", "value", "custom:budget", "expectedClose", "contact", "company"};
  auto r = Tx([&](Q& q) { return StagesSetRequired(q, 2, keys); });
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->Required, (std::vector<std::string>{"company", "contact", "custom:budget", "expectedClose", "value"}));
  // Six keys are given and "value" appears twice, so five rows are stored.
  EXPECT_EQ(One("SELECT count(*) FROM stage_required_fields WHERE stage_id = 2"), 5);

  // An empty list is valid and clears the requirement.
  r = Tx([](Q& q) { return StagesSetRequired(q, 2, {}); });
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_TRUE(r->Required.empty());
  EXPECT_EQ(One("SELECT count(*) FROM stage_required_fields"), 0);
}

TEST_F(StagesTest, RequiredKeysMustNameAUsableField) {
  // Only budget is usable. Each of the other three misses one condition of the field query: old is
  // archived, margin is calculated, and industry belongs to contacts.
  AddField("budget", "currency");
  AddField("old", "text", /*archived=*/true);
  AddField("margin", "calculated");
  AddField("industry", "text", false, "contact");
  // Stores a known list first, so the refusals below have something they could damage.
  const std::vector<std::string> before = {"custom:budget"};
  ASSERT_TRUE(Tx([&](Q& q) { return StagesSetRequired(q, 2, before); }));

  // Beyond the unusable fields, the cases cover a bare prefix, a custom key without its prefix,
  // and near misses of built-in keys in case, spacing and spelling. Matching is exact, with no
  // trimming.
  struct Case {
    std::vector<std::string> keys;
    std::string bad;
  } cases[] = {
      {{"custom:old"}, "custom:old"},
      {{"custom:margin"}, "custom:margin"},
      {{"custom:industry"}, "custom:industry"},
      {{"custom:missing"}, "custom:missing"},
      {{"custom:"}, "custom:"},
      {{"budget"}, "budget"},
      {{"Value"}, "Value"},
      {{" value"}, " value"},
      {{"expected_close_at"}, "expected_close_at"},
      {{"value", "nope", "custom:old"}, "nope"},  // the first failing key in list order
  };
  for (const auto& c : cases) {
    auto r = Tx([&](Q& q) { return StagesSetRequired(q, 2, c.keys); });
    ASSERT_FALSE(r) << c.bad;
    EXPECT_EQ(Why(r.error()), "validation: Unknown field " + c.bad);
  }
  // The list stored before the loop is intact after every refusal.
  EXPECT_EQ(Get(2).Required, before);

  // Uses the valid list, so the unknown stage is the only reason left to fail.
  auto r = Tx([&](Q& q) { return StagesSetRequired(q, 99, before); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: stage not found");
}

}  // namespace
}  // namespace qv::db
