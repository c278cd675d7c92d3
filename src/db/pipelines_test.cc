/*
 * Exercises the pipeline functions on a database that starts with one default pipeline, Sales,
 * with id 1 and six stages. Writes go through a transaction and reads through ReadV, mostly by way
 * of the fixture's helpers. The tests check the returned structs and also query the tables
 * directly, so that a refusal is seen to have written nothing. Refusals are compared as the full
 * text of kind and message.
 */
#include "db/pipelines.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::Why;

// Save and Archive hand back the raw result so that tests can examine refusals; MustSave, List and
// Get record a failure and answer an empty value.
class PipelinesTest : public testing::DbTest {
 protected:
  Result<Pipeline> Save(PipelineSave in) {
    return TxV(*db_, [&](Q& q) { return PipelinesSave(q, in); });
  }
  Pipeline MustSave(PipelineSave in) {
    auto r = Save(std::move(in));
    // EXPECT rather than ASSERT, since gtest's fatal checks only work in functions returning void.
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : Pipeline{};
  }
  Status Archive(int64_t id) {
    return db_->Tx([&](Q& q) { return PipelinesArchive(q, id); });
  }
  std::vector<Pipeline> List() {
    auto r = ReadV(*db_, [](Q& q) { return PipelinesList(q); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : std::vector<Pipeline>{};
  }
  Pipeline Get(int64_t id) {
    auto r = ReadV(*db_, [&](Q& q) { return PipelinesGet(q, id); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : Pipeline{};
  }
  // A stage of the pipeline by its name.
  int64_t StageId(int64_t pipelineId, std::string_view name) {
    return One("SELECT id FROM stages WHERE pipeline_id = ?1 AND name = ?2", pipelineId, name);
  }
  // A binned deal has deleted_at set, which takes it out of the count that blocks archiving.
  void AddDeal(int64_t stageId, bool binned = false) {
    Exec("INSERT INTO deals (stage_id, title, position, deleted_at) VALUES (?1, 'Deal', 0, ?2)", stageId,
         binned ? std::optional<int64_t>(1) : std::nullopt);
  }
};

// Fields follow the column order of the query in CreateBuildsTheTemplateStages; required is a
// count of stage_required_fields rows, not a column of stages.
struct StageRow {
  std::string name;
  int64_t position;
  std::string kind;
  int64_t probability, amber, red, required;
  bool operator==(const StageRow&) const = default;
};
// gtest finds this by argument lookup and uses it to print readable rows when a comparison fails.
void PrintTo(const StageRow& s, std::ostream* os) {
  *os << s.name << "|" << s.position << "|" << s.kind << "|" << s.probability << "|" << s.amber << "|" << s.red << "|"
      << s.required;
}

TEST_F(PipelinesTest, NewDatabaseListsTheBuiltInSalesPipeline) {
  EXPECT_EQ(List(), (std::vector<Pipeline>{{1, "Sales", 0, true, std::nullopt}}));
}

// The onboarding probabilities fit an even spread from 10 to 80, cut to whole numbers: 10 + 70 * 1
// / 3 = 33 and 10 + 70 * 2 / 3 = 56. Some stages depart from it: Proposal sent, the last open
// stage of renewals, expects 50 and not 80.
TEST_F(PipelinesTest, CreateBuildsTheTemplateStages) {
  struct Case {
    std::optional<std::string> tmpl;
    std::vector<StageRow> want;
  } cases[] = {
      {std::nullopt,
       {{"Lead", 0, "open", 10, 7, 14, 0},
        {"Contacted", 1, "open", 20, 7, 14, 0},
        {"Proposal", 2, "open", 50, 7, 14, 0},
        {"Negotiation", 3, "open", 75, 7, 14, 0},
        {"Won", 4, "won", 100, 7, 14, 0},
        {"Lost", 5, "lost", 0, 7, 14, 0}}},
      {"onboarding",
       {{"Kickoff", 0, "open", 10, 7, 14, 0},
        {"Discovery", 1, "open", 33, 7, 14, 0},
        {"Setup", 2, "open", 56, 7, 14, 0},
        {"Training", 3, "open", 80, 7, 14, 0},
        {"Live", 4, "won", 100, 7, 14, 0},
        {"Stalled", 5, "lost", 0, 7, 14, 0}}},
      {"renewals",
       {{"Upcoming", 0, "open", 10, 7, 14, 0},
        {"In conversation", 1, "open", 45, 7, 14, 0},
        {"Proposal sent", 2, "open", 50, 7, 14, 0},
        {"Renewed", 3, "won", 100, 7, 14, 0},
        {"Churned", 4, "lost", 0, 7, 14, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl.value_or("(none)"));
    Pipeline p = MustSave({.Name = "  Board  ", .Template = c.tmpl});
    EXPECT_EQ(p.Name, "Board");
    EXPECT_FALSE(p.IsDefault);
    EXPECT_FALSE(p.ArchivedAt);
    auto rows = ReadV(*db_, [&](Q& q) {
      return QueryList<StageRow>(
          q,
          "SELECT name, position, kind, probability, health_amber_days, health_red_days, "
          "(SELECT count(*) FROM stage_required_fields r WHERE r.stage_id = s.id) "
          "FROM stages s WHERE pipeline_id = ?1 ORDER BY position",
          [](const Row& r) -> Result<StageRow> {
            StageRow s;
            QV_TRY(r.Scan(s.name, s.position, s.kind, s.probability, s.amber, s.red, s.required));
            return s;
          },
          p.ID);
    });
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, c.want);
  }
  // One past the highest position each time: Sales holds 0.
  auto list = List();
  // Sales plus one pipeline per case, as the cases share one database. The check is fatal because
  // the lines below index into the list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].Position, 1);
  EXPECT_EQ(list[3].Position, 3);
}

// Template names match exactly, case included, and an empty template is not the same as an absent
// one. The name is checked before the id is looked up.
TEST_F(PipelinesTest, SaveRefusesBadInputAndWritesNothing) {
  struct Case {
    PipelineSave in;
    std::string want;
  } cases[] = {
      {{.Name = " \t\n "}, "validation: Pipeline name is required"},
      {{.ID = 1, .Name = ""}, "validation: Pipeline name is required"},
      {{.Name = "X", .Template = "Sales"}, "validation: Unknown template Sales"},
      {{.Name = "X", .Template = ""}, "validation: Unknown template "},
      {{.Name = "X", .Template = "pipeline"}, "validation: Unknown template pipeline"},
      {{.ID = 99, .Name = "X"}, "not_found: pipeline not found"},
  };
  for (const auto& c : cases) {
    auto r = Save(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(Why(r.error()), c.want);
  }
  EXPECT_EQ(One("SELECT count(*) FROM pipelines"), 1);
  EXPECT_EQ(One("SELECT count(*) FROM stages"), 6);
}

TEST_F(PipelinesTest, RenameKeepsStagesAndTheDefaultFlag) {
  // The template is ignored on a rename; were it applied, the five renewals stages would be added
  // to the six.
  Pipeline p = MustSave({.ID = 1, .Name = " Deals ", .Template = "renewals"});
  EXPECT_EQ(p, (Pipeline{1, "Deals", 0, true, std::nullopt}));
  EXPECT_EQ(One("SELECT count(*) FROM stages"), 6);
}

TEST_F(PipelinesTest, MakeDefaultLeavesExactlyOneDefault) {
  Pipeline b = MustSave({.Name = "B", .MakeDefault = true});
  EXPECT_TRUE(b.IsDefault);
  EXPECT_FALSE(Get(1).IsDefault);
  // Saving without MakeDefault must leave the flag with B.
  MustSave({.Name = "C"});
  MustSave({.ID = 1, .Name = "Sales", .MakeDefault = true});
  EXPECT_EQ(One("SELECT group_concat(id) FROM pipelines WHERE is_default <> 0"), 1);
}

TEST_F(PipelinesTest, NewPositionFollowsTheHighestIncludingArchived) {
  // Sales moves to 3, so B gets 4 and C gets 5. D gets 6 although C is archived by then.
  Exec("UPDATE pipelines SET position = 3");
  EXPECT_EQ(MustSave({.Name = "B"}).Position, 4);
  Pipeline c = MustSave({.Name = "C"});
  ASSERT_TRUE(Archive(c.ID));
  EXPECT_EQ(MustSave({.Name = "D"}).Position, 6);
}

TEST_F(PipelinesTest, FirstPipelineOfAnEmptyTableGetsPositionZero) {
  // Rows that refer to others go first: events and deals, then stages, then pipelines.
  Exec("DELETE FROM deal_stage_events; DELETE FROM deals; DELETE FROM stages; DELETE FROM pipelines;");
  EXPECT_EQ(MustSave({.Name = "Fresh"}).Position, 0);
}

TEST_F(PipelinesTest, ReorderRenumbersOnlyTheListedPipelines) {
  int64_t b = MustSave({.Name = "B"}).ID;  // position 1
  int64_t c = MustSave({.Name = "C"}).ID;  // position 2
  int64_t d = MustSave({.Name = "D"}).ID;  // position 3
  // 999 matches no pipeline, and c is left out on purpose.
  const int64_t ids[] = {d, 999, b};
  auto r = TxV(*db_, [&](Q& q) { return PipelinesReorder(q, ids); });
  ASSERT_TRUE(r) << Why(r.error());
  // d 0, b 2 (999 took index 1 and changed nothing); Sales keeps 0 and ties with d, c keeps 2.
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& p : *r) got.emplace_back(p.ID, p.Position);
  // Ties fall back to the id, so Sales comes before d and b before c.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {d, 0}, {b, 2}, {c, 2}}));
}

TEST_F(PipelinesTest, ArchiveIsRefusedWhileOpenDealsRemain) {
  // Gives Sales a possible heir, so the open deals are the only ground for refusal.
  MustSave({.Name = "Other"});
  int64_t lead = StageId(1, "Lead");
  AddDeal(lead);
  auto s = Archive(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "conflict: Move or close the 1 open deal in Sales first");

  AddDeal(StageId(1, "Negotiation"));
  AddDeal(lead, /*binned=*/true);  // binned deals do not count
  s = Archive(1);
  ASSERT_FALSE(s);
  // Three deals sit in open stages, but only the two live ones are counted.
  EXPECT_EQ(Why(s.error()), "conflict: Move or close the 2 open deals in Sales first");
  EXPECT_FALSE(Get(1).ArchivedAt);
}

TEST_F(PipelinesTest, ArchiveWithOnlyClosedDealsPassesTheDefaultOn) {
  int64_t b = MustSave({.Name = "B"}).ID;
  int64_t c = MustSave({.Name = "C"}).ID;
  // Puts c ahead of b although b has the lower id, so the heir must be picked by position.
  const int64_t order[] = {1, c, b};
  ASSERT_TRUE(TxV(*db_, [&](Q& q) { return PipelinesReorder(q, order); }));
  AddDeal(StageId(1, "Won"));
  AddDeal(StageId(1, "Lost"));
  AddDeal(StageId(1, "Lead"), /*binned=*/true);

  // A lower bound for the archive time, taken before the call.
  int64_t before = Now();
  ASSERT_TRUE(Archive(1));
  Pipeline sales = Get(1);
  // Must hold before the time is dereferenced below.
  ASSERT_TRUE(sales.ArchivedAt);
  EXPECT_GE(*sales.ArchivedAt, before);
  EXPECT_FALSE(sales.IsDefault);
  EXPECT_TRUE(Get(c).IsDefault);  // lowest position among the active ones
  EXPECT_FALSE(Get(b).IsDefault);
  // Deals and stages stay where they were.
  EXPECT_EQ(One("SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id WHERE s.pipeline_id = 1"), 3);
  EXPECT_EQ(One("SELECT count(*) FROM stages WHERE pipeline_id = 1"), 6);
}

TEST_F(PipelinesTest, ArchivingANonDefaultLeavesTheDefaultAlone) {
  int64_t b = MustSave({.Name = "B"}).ID;
  // Sales qualifies as heir here, but the flag only moves when the archived pipeline held it.
  ASSERT_TRUE(Archive(b));
  EXPECT_TRUE(Get(1).IsDefault);
}

TEST_F(PipelinesTest, TheLastActivePipelineCannotBeArchived) {
  auto s = Archive(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "validation: Keep at least one active pipeline");

  // An archived pipeline is no candidate.
  int64_t b = MustSave({.Name = "B"}).ID;
  ASSERT_TRUE(Archive(b));
  // With B archived, Sales is once more the only active pipeline.
  s = Archive(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "validation: Keep at least one active pipeline");
  EXPECT_TRUE(Get(1).IsDefault);

  // The pipeline is looked up before the search for an heir, so an unknown id gives not_found and
  // not the validation error.
  s = Archive(42);
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "not_found: pipeline not found");
}

TEST_F(PipelinesTest, RestoreKeepsPositionAndDoesNotGiveTheDefaultBack) {
  int64_t b = MustSave({.Name = "B"}).ID;
  // B is the only other active pipeline and so takes the default.
  ASSERT_TRUE(Archive(1));
  auto r = TxV(*db_, [](Q& q) { return PipelinesRestore(q, 1); });
  ASSERT_TRUE(r) << Why(r.error());
  // Restoring clears only the archive time; the flag stays with B.
  EXPECT_EQ(*r, (Pipeline{1, "Sales", 0, false, std::nullopt}));
  EXPECT_TRUE(Get(b).IsDefault);

  // The UPDATE matches no row and succeeds; the error comes from the read after it.
  r = TxV(*db_, [](Q& q) { return PipelinesRestore(q, 77); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: pipeline not found");
}

TEST_F(PipelinesTest, MakeDefaultOnAnArchivedPipelineSetsItsFlag) {
  int64_t b = MustSave({.Name = "B"}).ID;
  ASSERT_TRUE(Archive(b));
  // Saving does not look at the archive time, so B takes the flag from Sales and stays archived.
  Pipeline p = MustSave({.ID = b, .Name = "B", .MakeDefault = true});
  EXPECT_TRUE(p.IsDefault);
  EXPECT_TRUE(p.ArchivedAt);
  EXPECT_FALSE(Get(1).IsDefault);
}

}  // namespace
}  // namespace qv::db
