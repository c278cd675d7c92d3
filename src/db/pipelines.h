#pragma once
// Pipelines: named boards of stages. Created from a built-in template of stages, renamed,
// ordered, archived and restored; rows are never deleted. At most one is the default.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/stages.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

struct Pipeline {
  int64_t ID = 0;
  std::string Name;
  int64_t Position = 0;
  bool IsDefault = false;
  std::optional<int64_t> ArchivedAt;  // set while archived

  bool operator==(const Pipeline&) const = default;
};

inline void JsonWrite(json::Writer& w, const Pipeline& p) {
  w.BeginObject()
      .Member("id", p.ID)
      .Member("name", p.Name)
      .Member("position", p.Position)
      .Member("isDefault", p.IsDefault)
      .Member("archivedAt", p.ArchivedAt)
      .EndObject();
}

// Input of PipelinesSave.
struct PipelineSave {
  std::optional<int64_t> ID;  // absent: create; present: rename
  std::string Name;
  std::optional<std::string> Template;  // create only; absent means "sales"
  bool MakeDefault = false;
};

inline void JsonFields(json::Binder& b, PipelineSave& p) {
  b.Name("db.PipelineSave")
      .Field("id", p.ID)
      .Field("name", p.Name)
      .Field("template", p.Template)
      .Field("makeDefault", p.MakeDefault);
}

// Every pipeline, archived ones included, by position then id.
Result<std::vector<Pipeline>> PipelinesList(Q& q);
// not_found "pipeline not found".
Result<Pipeline> PipelinesGet(Q& q, int64_t id);
// Creates a pipeline with its template's stages, or renames one; then optionally makes it
// the only default.
Result<Pipeline> PipelinesSave(Q& q, const PipelineSave& in);
// Positions 0, 1, 2 ... in list order; pipelines left out keep theirs. Answers PipelinesList.
Result<std::vector<Pipeline>> PipelinesReorder(Q& q, std::span<const int64_t> ids);
// Refused while live deals sit in its open stages, or when no other pipeline is active.
// An archived default hands the flag to the first active pipeline.
Status PipelinesArchive(Q& q, int64_t id);
// Makes it active again; the default flag is not given back.
Result<Pipeline> PipelinesRestore(Q& q, int64_t id);

}  // namespace qv::db
