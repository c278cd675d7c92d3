/*
 * Turns rows of the stages table into Stage values and changes them while holding the rule that a
 * pipeline keeps an open, a won and a lost stage. Each database function works through the Q it is
 * given and starts no transaction itself. Most of them run several statements, and StagesUpdate
 * writes before it checks, so the caller must wrap a change in a transaction that rolls back on
 * failure. Creating and reordering both end in one renumbering step, and the functions that change
 * a single stage, apart from the delete, finish by reading it back through StagesGet.
 */
#include "db/stages.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "apperr/error.h"
#include "db/migrate.h"
#include "db/normalize.h"
#include "db/pipelines.h"

namespace qv::db {

namespace {

// Reads columns by position, so the select lists in StagesList and StagesGet must keep this order.
// Required stays empty here; both callers fill it from a second query.
Result<Stage> scanStage(const Row& r) {
  Stage s;
  std::optional<int64_t> pipelineId;  // the column allows NULL; such a stage belongs to no board
  std::string kind;
  QV_TRY(r.Scan(s.ID, pipelineId, s.Name, s.Position, kind, s.Probability, s.HealthAmberDays, s.HealthRedDays));
  s.PipelineID = pipelineId.value_or(0);
  s.Kind = StageKindFromRow(kind);
  return s;
}

struct IdKind {
  int64_t id;
  StageKind kind;
};

// A pipeline's stages in board order, ids and kinds only.
Result<std::vector<IdKind>> pipelineKinds(Q& q, int64_t pipelineId) {
  // The id breaks ties between equal positions, which StagesReorder can leave behind when its list
  // names only some of the stages.
  return QueryList<IdKind>(
      q, "SELECT id, kind FROM stages WHERE pipeline_id = ?1 ORDER BY position, id",
      [](const Row& r) -> Result<IdKind> {
        IdKind k{};
        std::string kind;
        QV_TRY(r.Scan(k.id, kind));
        k.kind = StageKindFromRow(kind);
        return k;
      },
      pipelineId);
}

// The kinds of a pipeline's stages, leaving one stage out (0 leaves none out).
Status checkPipeline(Q& q, int64_t pipelineId, int64_t without) {
  auto stages = QV_TRY(pipelineKinds(q, pipelineId));
  std::vector<StageKind> kinds;
  kinds.reserve(stages.size());
  for (const auto& s : stages) {
    // Leaving a stage out lets StagesDelete test the outcome while the row still exists.
    // StagesUpdate passes 0 because its new kind is already in the table.
    if (s.id != without) kinds.push_back(s.kind);
  }
  return StagesCheckKinds(kinds);
}

// The index advances even when an id matches no row: 6, 5, 404, 1 gives stage 6 position 0, stage
// 5 position 1 and stage 1 position 3. Stages that are not listed keep their old position.
Status setPositions(Q& q, std::span<const int64_t> ids) {
  int64_t i = 0;
  for (int64_t id : ids) QV_TRY(q.Exec("UPDATE stages SET position = ?2 WHERE id = ?1", id, i++));
  return {};
}

bool isBuiltinKey(std::string_view key) {
  return std::ranges::find(kStageBuiltinKeys, key) != std::end(kStageBuiltinKeys);
}

}  // namespace

std::string_view AsStr(StageKind k) {
  switch (k) {
    case StageKind::Won: return "won";
    case StageKind::Lost: return "lost";
    case StageKind::Open: break;
  }
  return "open";
}

Result<StageKind> StageKindParse(std::string_view s) {
  if (s == "open") return StageKind::Open;
  if (s == "won") return StageKind::Won;
  if (s == "lost") return StageKind::Lost;
  return Fail(apperr::Validation("unknown variant `%s`, expected one of `open`, `won`, `lost`", s));
}

StageKind StageKindFromRow(std::string_view s) {
  if (s == "won") return StageKind::Won;
  if (s == "lost") return StageKind::Lost;
  return StageKind::Open;
}

// The fixed order of the loop decides which kind is named when several are missing: an empty span
// reports open, and open plus lost reports won.
Status StagesCheckKinds(std::span<const StageKind> kinds) {
  for (StageKind k : {StageKind::Open, StageKind::Won, StageKind::Lost}) {
    if (std::ranges::find(kinds, k) == kinds.end()) {
      return Fail(apperr::Validation("Each pipeline needs at least one %s stage", AsStr(k)));
    }
  }
  return {};
}

// Uses two queries and joins them in memory, so the number of queries does not grow with the
// number of stages. The inner join drops stages whose pipeline_id is NULL.
Result<std::vector<Stage>> StagesList(Q& q) {
  auto stages = QV_TRY(QueryList<Stage>(
      q,
      "SELECT s.id, s.pipeline_id, s.name, s.position, s.kind, s.probability, s.health_amber_days, s.health_red_days "
      "FROM stages s JOIN pipelines p ON p.id = s.pipeline_id ORDER BY p.position, p.id, s.position, s.id",
      scanStage));
  // Maps stage id to index in the vector. The indexes hold because the vector is neither reordered
  // nor resized before it is returned.
  std::unordered_map<int64_t, size_t> at;
  at.reserve(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) at.emplace(stages[i].ID, i);

  auto rows = QV_TRY(q.Query("SELECT stage_id, field_key FROM stage_required_fields ORDER BY field_key"));
  while (rows.Next()) {
    int64_t stageId = 0;
    std::string key;
    QV_TRY(rows.row().Scan(stageId, key));
    // Rows arrive sorted by field_key, so each Required list ends up sorted too. A row whose stage
    // was dropped by the join above finds no entry and is skipped.
    if (auto it = at.find(stageId); it != at.end()) stages[it->second].Required.push_back(std::move(key));
  }
  // The loop also ends when reading fails, so without this check a partial list would pass for a
  // complete one.
  QV_TRY(rows.Error());
  return stages;
}

// Filters the full list, which keeps board order and the required keys. An unknown pipeline gives
// an empty list, not a failure.
Result<std::vector<Stage>> StagesInPipeline(Q& q, int64_t pipelineId) {
  auto all = QV_TRY(StagesList(q));
  std::erase_if(all, [&](const Stage& s) { return s.PipelineID != pipelineId; });
  return all;
}

// Has no join with pipelines, so a stage without a pipeline is found here, with PipelineID 0,
// although StagesList omits it.
Result<Stage> StagesGet(Q& q, int64_t id) {
  auto r = QueryRow<Stage>(q,
                           "SELECT s.id, s.pipeline_id, s.name, s.position, s.kind, s.probability, "
                           "s.health_amber_days, s.health_red_days FROM stages s WHERE s.id = ?1",
                           scanStage, id);
  if (!r) {
    // Only the missing row becomes not_found; other database errors go back unchanged.
    if (r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("stage"));
    return r;
  }
  r->Required = QV_TRY(QueryCol<std::string>(
      q, "SELECT field_key FROM stage_required_fields WHERE stage_id = ?1 ORDER BY field_key", id));
  return r;
}

Result<Stage> StagesCreate(Q& q, int64_t pipelineId, std::string_view name, StageKind kind) {
  std::string trimmed(UnicodeTrim(name));
  if (trimmed.empty()) return Fail(apperr::Validation("Stage name is required"));
  // Called only for its failure: an unknown pipeline is refused before anything is written.
  QV_TRY(PipelinesGet(q, pipelineId));

  auto stages = QV_TRY(pipelineKinds(q, pipelineId));
  // Open stages go before the first closed one, closed stages at the end.
  size_t at = stages.size();
  if (kind == StageKind::Open) {
    auto firstClosed = std::ranges::find_if(stages, [](const IdKind& s) { return IsClosed(s.kind); });
    // With no closed stage, find_if returns the end, so the new stage is appended.
    at = size_t(firstClosed - stages.begin());
  }
  // Counts the open stages before the insert, those behind a closed stage included. With two of
  // them, the new stage is rated as index 2 of 3.
  int64_t openCount = std::ranges::count(stages, StageKind::Open, &IdKind::kind);
  int64_t probability = DefaultProbability(trimmed, AsStr(kind), openCount, openCount + 1);

  // Position 0 is provisional; setPositions below assigns the real one.
  int64_t id = QV_TRY(q.Exec("INSERT INTO stages (name, position, kind, pipeline_id, probability) "
                             "VALUES (?1, 0, ?2, ?3, ?4)",
                             trimmed, AsStr(kind), pipelineId, probability))
                   .lastInsertId;

  std::vector<int64_t> ids;
  ids.reserve(stages.size() + 1);
  for (size_t i = 0; i < stages.size(); ++i) {
    if (i == at) ids.push_back(id);
    ids.push_back(stages[i].id);
  }
  // The loop never reaches an index equal to the size, so an append, including one to an empty
  // pipeline, happens here.
  if (at == stages.size()) ids.push_back(id);
  // Renumbers the whole pipeline, which also closes gaps left by earlier deletes.
  QV_TRY(setPositions(q, ids));
  return StagesGet(q, id);
}

// Applies each given value as its own statement. A blank name is found only after the probability
// has been written, so a failure relies on the caller's rollback.
Result<Stage> StagesUpdate(Q& q, int64_t id, std::optional<std::string_view> name, std::optional<StageKind> kind,
                           std::optional<int64_t> probability) {
  Stage s = QV_TRY(StagesGet(q, id));
  if (probability) {
    QV_TRY(q.Exec("UPDATE stages SET probability = ?2 WHERE id = ?1", id, std::clamp<int64_t>(*probability, 0, 100)));
  }
  if (name) {
    std::string trimmed(UnicodeTrim(*name));
    if (trimmed.empty()) return Fail(apperr::Validation("Stage name is required"));
    QV_TRY(q.Exec("UPDATE stages SET name = ?2 WHERE id = ?1", id, trimmed));
  }
  if (kind) {
    QV_TRY(q.Exec("UPDATE stages SET kind = ?2 WHERE id = ?1", id, AsStr(*kind)));
    // Must follow the write, because the check reads the kinds from the table and has to see the
    // new one.
    QV_TRY(checkPipeline(q, s.PipelineID, 0));
  }
  return StagesGet(q, id);
}

Result<std::vector<Stage>> StagesReorder(Q& q, std::span<const int64_t> ids) {
  QV_TRY(setPositions(q, ids));
  return StagesList(q);
}

Status StagesDelete(Q& q, int64_t id) {
  Stage s = QV_TRY(StagesGet(q, id));
  int64_t live =
      QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL", id));
  if (live > 0) return Fail(apperr::Conflict("Move the %d deal(s) out of this stage first", live));
  // Comes after the live deal count, so a stage that breaks both rules reports its deals first.
  QV_TRY(checkPipeline(q, s.PipelineID, id));

  // Binned deals still here go for good; history into the stage goes, history out of it
  // keeps its row without an origin.
  QV_TRY(q.Exec("DELETE FROM deals WHERE stage_id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM deal_stage_events WHERE to_stage_id = ?1", id));
  QV_TRY(q.Exec("UPDATE deal_stage_events SET from_stage_id = NULL WHERE from_stage_id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM stages WHERE id = ?1", id));
  return {};
}

// The thresholds are checked before the id. With valid ones, an unknown id updates no row and the
// final StagesGet reports not_found.
Result<Stage> StagesSetHealth(Q& q, int64_t id, int64_t amberDays, int64_t redDays) {
  if (!(0 < amberDays && amberDays < redDays && redDays < 366)) {
    return Fail(apperr::Validation("Amber comes first, then red, within a year"));
  }
  QV_TRY(
      q.Exec("UPDATE stages SET health_amber_days = ?2, health_red_days = ?3 WHERE id = ?1", id, amberDays, redDays));
  return StagesGet(q, id);
}

Result<Stage> StagesSetRequired(Q& q, int64_t id, std::span<const std::string> keys) {
  QV_TRY(StagesGet(q, id));

  // Custom deal fields a stage may require: active and stored (not calculated). Read once,
  // only when a custom key is asked for.
  std::optional<std::unordered_set<std::string>> usable;
  // Checks every key before the first write, so an unknown key fails while the old list is still
  // in place.
  for (const std::string& key : keys) {
    if (isBuiltinKey(key)) continue;
    if (key.starts_with(kStageCustomPrefix)) {
      if (!usable) {
        auto list = QV_TRY(QueryCol<std::string>(
            q, "SELECT key FROM field_defs WHERE entity = 'deal' AND archived_at IS NULL AND type <> 'calculated'"));
        usable.emplace(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      }
      if (usable->contains(key.substr(kStageCustomPrefix.size()))) continue;
    }
    // Reached by a key that is neither built in nor prefixed, and by a prefixed key that names no
    // usable field.
    return Fail(apperr::Validation("Unknown field %s", key));
  }

  QV_TRY(q.Exec("DELETE FROM stage_required_fields WHERE stage_id = ?1", id));
  for (const std::string& key : keys) {
    // OR IGNORE skips a key that is already stored for the stage, so repeats in the list do not
    // fail.
    QV_TRY(q.Exec("INSERT OR IGNORE INTO stage_required_fields (stage_id, field_key) VALUES (?1, ?2)", id, key));
  }
  return StagesGet(q, id);
}

}  // namespace qv::db
