#pragma once
// Stages: the columns of a pipeline's board, with their kind, default win probability,
// health thresholds and the deal fields a deal must have filled to enter them.
//
// Every pipeline keeps at least one open, one won and one lost stage; kind changes and
// deletes that would break that are refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

enum class StageKind { Open, Won, Lost };

// "open", "won", "lost".
std::string_view AsStr(StageKind k);
// True for won and lost.
inline bool IsClosed(StageKind k) { return k != StageKind::Open; }
// Input text: exactly one of the three words, else validation
// "unknown variant `%s`, expected one of `open`, `won`, `lost`".
Result<StageKind> StageKindParse(std::string_view s);
// Stored text: won and lost map to themselves, anything else reads as open.
StageKind StageKindFromRow(std::string_view s);

// JSON form: the text. Reading takes exactly the three words; anything else, null included,
// fails with "unknown variant `%s`, expected one of `open`, `won`, `lost`".
inline void JsonWrite(json::Writer& w, StageKind k) { w.String(AsStr(k)); }
inline Status JsonDecode(const json::Value& v, StageKind& k) {
  k = QV_TRY(StageKindParse(v.IsString() ? std::string_view(v.AsString()) : v.KindName()));
  return {};
}

struct Stage {
  int64_t ID = 0;
  int64_t PipelineID = 0;
  std::string Name;
  int64_t Position = 0;
  StageKind Kind = StageKind::Open;
  std::vector<std::string> Required;  // field keys, sorted bytewise
  int64_t Probability = 0;
  int64_t HealthAmberDays = 7;
  int64_t HealthRedDays = 14;

  bool operator==(const Stage&) const = default;
};

inline void JsonWrite(json::Writer& w, const Stage& s) {
  w.BeginObject()
      .Member("id", s.ID)
      .Member("pipelineId", s.PipelineID)
      .Member("name", s.Name)
      .Member("position", s.Position)
      .Member("kind", s.Kind)
      .Member("required", s.Required)
      .Member("probability", s.Probability)
      .Member("healthAmberDays", s.HealthAmberDays)
      .Member("healthRedDays", s.HealthRedDays)
      .EndObject();
}

// Built-in deal keys a stage may require; custom deal fields go as "custom:" + key.
inline constexpr std::string_view kStageBuiltinKeys[] = {"value", "expectedClose", "contact", "company"};
inline constexpr std::string_view kStageCustomPrefix = "custom:";

// Every stage of every pipeline (archived ones included) in board order: pipeline position,
// pipeline id, stage position, stage id.
Result<std::vector<Stage>> StagesList(Q& q);
// The stages of one pipeline, in board order.
Result<std::vector<Stage>> StagesInPipeline(Q& q, int64_t pipelineId);
// not_found "stage not found".
Result<Stage> StagesGet(Q& q, int64_t id);

// Adds a stage: an open one before the pipeline's first closed stage, a closed one last;
// the pipeline is then renumbered 0, 1, 2 ...
Result<Stage> StagesCreate(Q& q, int64_t pipelineId, std::string_view name, StageKind kind);
// Changes what is given, in the order probability (clamped to 0..100), name, kind.
Result<Stage> StagesUpdate(Q& q, int64_t id, std::optional<std::string_view> name, std::optional<StageKind> kind,
                           std::optional<int64_t> probability);
// Positions 0, 1, 2 ... in list order; unknown ids change nothing. Answers StagesList.
Result<std::vector<Stage>> StagesReorder(Q& q, std::span<const int64_t> ids);
// Refused while live deals sit in the stage; binned deals in it are removed for good.
Status StagesDelete(Q& q, int64_t id);
// Accepted only when 0 < amber < red < 366.
Result<Stage> StagesSetHealth(Q& q, int64_t id, int64_t amberDays, int64_t redDays);
// Replaces the required keys; repeats are stored once.
Result<Stage> StagesSetRequired(Q& q, int64_t id, std::span<const std::string> keys);

// The pipeline rule over a pipeline's stage kinds: the first of open, won, lost with no
// stage gives validation "Each pipeline needs at least one %s stage".
Status StagesCheckKinds(std::span<const StageKind> kinds);

}  // namespace qv::db
