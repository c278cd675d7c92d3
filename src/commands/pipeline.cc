// Pipelines and their stages: the settings screens and the board columns.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/pipelines.h"
#include "db/stages.h"

namespace qv::commands {

namespace {

// The payload sits under "input", so a decoding error names the nested path: a numeric name is
// reported as `input.name`.
struct PipelineSaveArg {
  db::PipelineSave input;
};
void JsonFields(json::Binder& b, PipelineSaveArg& a) { b.Name("commands.pipelineSaveArg").Field("input", a.input); }

struct StageCreateArg {
  int64_t pipelineId = 0;
  std::string name;
  // Optional so that a missing kind can be told from a given one; stage_create refuses the missing
  // one itself.
  std::optional<db::StageKind> kind;
};
void JsonFields(json::Binder& b, StageCreateArg& a) {
  b.Name("commands.stageCreateArg").Field("pipelineId", a.pipelineId).Field("name", a.name).Field("kind", a.kind);
}

// Apart from the id, absent and null both mean "leave the stored value", so one call can change a
// single field.
struct StageUpdateArg {
  int64_t id = 0;
  std::optional<std::string> name;
  std::optional<db::StageKind> kind;
  std::optional<int64_t> probability;
};
void JsonFields(json::Binder& b, StageUpdateArg& a) {
  b.Name("commands.stageUpdateArg")
      .Field("id", a.id)
      .Field("name", a.name)
      .Field("kind", a.kind)
      .Field("probability", a.probability);
}

struct StageRequiredArg {
  int64_t stageId = 0;
  // The complete new set, not additions: an empty list clears the stage's required fields.
  std::vector<std::string> fieldKeys;
};
void JsonFields(json::Binder& b, StageRequiredArg& a) {
  b.Name("commands.stageRequiredArg").Field("stageId", a.stageId).Field("fieldKeys", a.fieldKeys);
}

}  // namespace

// Ties each command name to a thin handler. The rules on names, positions and last stages come
// back as errors of the db calls, and a failure inside WriteS leaves nothing of the command
// behind, so a handler should keep to one WriteS.
void RegisterPipeline() {
  // Listing uses ReadV, so it does not count as a write.
  Register("pipeline_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::PipelinesList(q); }); }));
  Register("pipeline_save", Bind<PipelineSaveArg>([](Ctx& c, PipelineSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PipelinesSave(q, a.input); });
           }));
  Register("pipeline_reorder", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PipelinesReorder(q, Ids(a)); });
           }));
  Register("pipeline_archive", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PipelinesArchive(q, a.id); });
           }));
  Register("pipeline_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PipelinesRestore(q, a.id); });
           }));
  Register("stages_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::StagesList(q); }); }));
  // The return type is spelled out because a lambda cannot deduce one from two returns of
  // different types, a Fail and a WriteS result.
  Register("stage_create", Bind<StageCreateArg>([](Ctx& c, StageCreateArg& a) -> Result<db::Stage> {
             // A stage without a kind is refused before anything is written, with the kind
             // decoder's own message rather than the kind column's check as a database error.
             if (!a.kind) return Fail(detail::InvalidArguments(db::StageKindParse("").error()));
             // The kind is known to be set here, since the check above has returned otherwise.
             return WriteS(c.S, [&](db::Q& q) { return db::StagesCreate(q, a.pipelineId, a.name, *a.kind); });
           }));
  Register("stage_update", Bind<StageUpdateArg>([](Ctx& c, StageUpdateArg& a) {
             // The view borrows the text held in a.name, so the argument has to outlive the write.
             // An absent name stays nullopt, which keeps "no change" apart from an empty name.
             std::optional<std::string_view> name;
             if (a.name) name = *a.name;
             return WriteS(c.S, [&](db::Q& q) { return db::StagesUpdate(q, a.id, name, a.kind, a.probability); });
           }));
  Register("stage_reorder", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::StagesReorder(q, Ids(a)); });
           }));
  Register("stage_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::StagesDelete(q, a.id); });
           }));
  Register("stage_required_set", Bind<StageRequiredArg>([](Ctx& c, StageRequiredArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::StagesSetRequired(q, a.stageId, a.fieldKeys); });
           }));
}

}  // namespace qv::commands
