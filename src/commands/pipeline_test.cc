/*
 * Runs the pipeline and stage commands by name with JSON arguments against a seeded test database,
 * then checks the answer, the stored rows and the count of writes. The seed is one default
 * pipeline, Sales, with id 1 and stages 1 to 6, and many expectations name those ids directly.
 * Failing calls are listed in tables of command, arguments, code and message, followed by checks
 * that nothing was stored. State the commands cannot set up, such as deals in the bin, is put in
 * with plain SQL, which does not add to writes_.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class PipelineCmdTest : public CommandTest {
 protected:
  // Names of the pipeline's stages in board order, joined by ",".
  std::string Board(int64_t pipelineId) {
    // The inner SELECT sorts first so that group_concat meets the names in position order. A
    // failed read gives "", which matches none of the expected boards.
    auto r = db::ReadV(*db_, [&](db::Q& q) {
      return db::QueryOne<std::string>(
          q, "SELECT group_concat(name, ',') FROM (SELECT name FROM stages WHERE pipeline_id = ?1 ORDER BY position)",
          pipelineId);
    });
    return r ? *r : "";
  }
};

// A missing or non-integer member gives -1, a value no expectation here uses, so it shows up as a
// mismatch.
int64_t I(const json::Value& v, std::string_view key) { return v.Get(key).Int64().value_or(-1); }
// For a member that is not a string this answers the name of its JSON kind, so a failed comparison
// shows what was there instead.
std::string S(const json::Value& v, std::string_view key) {
  const json::Value& m = v.Get(key);
  return m.IsString() ? m.AsString() : std::string(m.KindName());
}

TEST_F(PipelineCmdTest, PipelinesSaveReorderArchiveRestore) {
  auto list = OkV("pipeline_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(S(list.Items()[0], "name"), "Sales");
  EXPECT_TRUE(list.Items()[0].Get("isDefault").AsBool());

  auto onb = OkV("pipeline_save", R"({"input":{"name":"Onboard","template":"onboarding"}})");
  int64_t id = I(onb, "id");
  // Positions count from 0: Sales holds 0, so the new pipeline gets 1.
  EXPECT_EQ(I(onb, "position"), 1);
  EXPECT_EQ(Board(id), "Kickoff,Discovery,Setup,Training,Live,Stalled");
  // With an id only the name changes; the template is ignored.
  auto renamed =
      OkV("pipeline_save", fmt::format(R"({{"input":{{"id":{},"name":"Renamed","template":"renewals"}}}})", id));
  EXPECT_EQ(S(renamed, "name"), "Renamed");
  // Still the six onboarding stages, so the rename did not apply the renewals template. The
  // literal 2 relies on this being the second pipeline ever created.
  EXPECT_EQ(Int("SELECT count(*) FROM stages WHERE pipeline_id = 2"), 6);

  auto reordered = OkV("pipeline_reorder", fmt::format(R"({{"ids":[{},1]}})", id));
  ASSERT_EQ(reordered.size(), 2u);
  EXPECT_EQ(I(reordered.Items()[0], "id"), id);
  EXPECT_EQ(I(reordered.Items()[1], "position"), 1);

  // Archiving the default hands the flag on; restoring does not give it back.
  EXPECT_EQ(json::Encode(OkV("pipeline_archive", R"({"id":1})")), "null");
  // Pipeline 2 is the only active one left, so it takes the flag.
  EXPECT_EQ(Int("SELECT is_default FROM pipelines WHERE id = 2"), 1);
  auto restored = OkV("pipeline_restore", R"({"id":1})");
  EXPECT_TRUE(restored.Get("archivedAt").IsNull());
  EXPECT_FALSE(restored.Get("isDefault").AsBool());
  // Two saves, one reorder, one archive and one restore; the opening list adds nothing.
  EXPECT_EQ(writes_, 5);
}

TEST_F(PipelineCmdTest, PipelineErrorsWriteNothing) {
  // Archiving id 1 fails because Sales is the only pipeline, and empty arguments reach the lookup
  // with an id that matches nothing.
  struct Case {
    std::string_view cmd, args, code, message;
  } cases[] = {
      {"pipeline_save", R"({"input":{"name":"X","template":"nope"}})", "validation", "Unknown template nope"},
      {"pipeline_save", R"({"input":{"name":"  "}})", "validation", "Pipeline name is required"},
      {"pipeline_save", R"({"input":{"name":5}})", "validation",
       "invalid arguments: `input.name` must be a string, not a number"},
      {"pipeline_archive", R"({"id":1})", "validation", "Keep at least one active pipeline"},
      {"pipeline_restore", R"({"id":99})", "not_found", "pipeline not found"},
      {"pipeline_archive", "", "not_found", "pipeline not found"},
  };
  for (const auto& c : cases) {
    auto e = Fails(c.cmd, c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM pipelines"), 1);
  EXPECT_EQ(writes_, 0);
}

TEST_F(PipelineCmdTest, ArchiveIsBlockedByOneOpenDeal) {
  auto p = OkV("pipeline_save", R"({"input":{"name":"Second"}})");
  int64_t pid = I(p, "id");
  // Takes the stage id from the new pipeline's own Lead stage. Were there no such stage, no deal
  // would be inserted and the archive below would wrongly go through.
  Sql(fmt::format(
      "INSERT INTO deals (stage_id, title, position) SELECT id, 'Open one', 1 FROM stages WHERE pipeline_id = {} "
      "AND name = 'Lead'",
      pid));
  auto e = Fails("pipeline_archive", fmt::format(R"({{"id":{}}})", pid));
  EXPECT_EQ(e.Code, "conflict");
  EXPECT_EQ(e.Message, "Move or close the 1 open deal in Second first");
  // There is only one deal, so no WHERE is needed. In a won stage it no longer counts as open, and
  // the same archive call now succeeds.
  Sql("UPDATE deals SET stage_id = (SELECT id FROM stages WHERE pipeline_id = 2 AND kind = 'won')");
  OkV("pipeline_archive", fmt::format(R"({{"id":{}}})", pid));
}

TEST_F(PipelineCmdTest, StagesCreateUpdateReorderDelete) {
  EXPECT_EQ(OkV("stages_list").size(), 6u);

  auto st = OkV("stage_create", R"({"pipelineId":1,"name":"Demo","kind":"open"})");
  // A new open stage goes after the last open one and ahead of Won and Lost, not at the end.
  EXPECT_EQ(Board(1), "Lead,Contacted,Proposal,Negotiation,Demo,Won,Lost");
  int64_t demo = I(st, "id");
  EXPECT_EQ(S(st, "kind"), "open");
  EXPECT_EQ(I(st, "healthAmberDays"), 7);

  // Probability is clamped to 0 to 100 rather than refused: 150 is stored as 100 and -5 as 0. The
  // 42 comes last because the next update must leave it in place.
  for (auto [given, stored] : {std::pair{150, 100}, {-5, 0}, {42, 42}}) {
    auto u = OkV("stage_update", fmt::format(R"({{"id":{},"probability":{}}})", demo, given));
    EXPECT_EQ(I(u, "probability"), stored);
  }
  // Absent and null leave values; a name is trimmed.
  auto u = OkV("stage_update", fmt::format(R"({{"id":{},"name":" Trial ","kind":null}})", demo));
  EXPECT_EQ(S(u, "name"), "Trial");
  EXPECT_EQ(I(u, "probability"), 42);
  EXPECT_EQ(S(u, "kind"), "open");

  // The unknown id 999 is skipped without an error, and stages not named in the call stay on the
  // list.
  auto list = OkV("stage_reorder", fmt::format(R"({{"ids":[{},1,999]}})", demo));
  EXPECT_EQ(list.size(), 7u);
  EXPECT_EQ(I(list.Items()[0], "id"), demo);

  // Only binned deals: the stage goes and takes them with it.
  Sql(fmt::format("INSERT INTO deals (stage_id, title, position, deleted_at) VALUES ({}, 'Old', 1, 1)", demo));
  EXPECT_TRUE(OkV("stage_delete", fmt::format(R"({{"id":{}}})", demo)).IsNull());
  EXPECT_EQ(Int("SELECT count(*) FROM deals"), 0);
  EXPECT_EQ(OkV("stages_list").size(), 6u);
}

TEST_F(PipelineCmdTest, StageErrorsRollBackTheWholeCommand) {
  // A live deal in stage 2 makes its deletion a conflict. Stages 5 and 6 are the pipeline's only
  // won and lost stages, which the cases on the last stage of a kind depend on.
  Sql("INSERT INTO deals (stage_id, title, position) VALUES (2, 'Live', 1)");
  struct Case {
    std::string_view cmd, args, code, message;
  } cases[] = {
      {"stage_create", R"({"pipelineId":1,"name":"X","kind":"maybe"})", "validation",
       "invalid arguments: unknown variant `maybe`, expected one of `open`, `won`, `lost`"},
      {"stage_create", R"({"pipelineId":1,"name":"X"})", "validation",
       "unknown variant ``, expected one of `open`, `won`, `lost`"},
      {"stage_create", R"({"pipelineId":1,"name":" ","kind":"won"})", "validation", "Stage name is required"},
      {"stage_create", R"({"pipelineId":77,"name":"X","kind":"won"})", "not_found", "pipeline not found"},
      // The name and probability of the same call are not kept either.
      {"stage_update", R"({"id":6,"name":"Gone","probability":3,"kind":"open"})", "validation",
       "Each pipeline needs at least one lost stage"},
      {"stage_update", R"({"id":99,"name":"X"})", "not_found", "stage not found"},
      {"stage_delete", R"({"id":2})", "conflict", "Move the 1 deal(s) out of this stage first"},
      {"stage_delete", R"({"id":5})", "validation", "Each pipeline needs at least one won stage"},
      {"stage_required_set", R"({"stageId":3,"fieldKeys":["value","custom:nope"]})", "validation",
       "Unknown field custom:nope"},
      {"stage_required_set", R"({"stageId":99,"fieldKeys":[]})", "not_found", "stage not found"},
  };
  for (const auto& c : cases) {
    auto e = Fails(c.cmd, c.args);
    EXPECT_EQ(e.Code, c.code) << c.args;
    EXPECT_EQ(e.Message, c.message) << c.args;
  }
  EXPECT_EQ(Board(1), "Lead,Contacted,Proposal,Negotiation,Won,Lost");
  // The refused update asked for 3; the old 0 shows that its probability went back along with its
  // name.
  EXPECT_EQ(Int("SELECT probability FROM stages WHERE id = 6"), 0);
  // "value" is a valid key and came before the unknown one, yet it was not kept either.
  EXPECT_EQ(Int("SELECT count(*) FROM stage_required_fields"), 0);
  EXPECT_EQ(writes_, 0);
}

TEST_F(PipelineCmdTest, RequiredFieldsAreSortedAndClearable) {
  // "value" is given twice and comes back once, and the answer is in alphabetical order whatever
  // order was sent.
  auto st = OkV("stage_required_set", R"({"stageId":3,"fieldKeys":["value","company","contact","value"]})");
  EXPECT_EQ(json::Encode(st.Get("required")), R"(["company","contact","value"])");
  st = OkV("stage_required_set", R"({"stageId":3,"fieldKeys":[]})");
  EXPECT_EQ(json::Encode(st.Get("required")), "[]");
  EXPECT_EQ(writes_, 2);
}

}  // namespace
}  // namespace qv::commands
