#include "db/moves.h"

#include <cmath>

#include "apperr/error.h"
#include "apperr/printf.h"
#include "db/activities.h"
#include "db/pipelines.h"
#include "db/stages.h"
#include "json/json.h"

namespace qv::db {

namespace {

// A neighbour's position; it must be a live deal of the target stage.
Result<std::optional<double>> positionOf(Q& q, std::optional<int64_t> id, int64_t stageId) {
  if (!id) return std::optional<double>{};
  Deal n = QV_TRY(DealsGet(q, *id));
  if (n.StageID != stageId) return Fail(apperr::Validation("Neighbour deal is in another stage"));
  return std::optional<double>(n.Position);
}

// Renumbers the stage's other live deals 1, 2, 3 ... in (position, id) order and answers
// their new positions. The ids are read first, then one cached UPDATE is stepped per card
// (measured faster than a single UPDATE ... FROM over row_number()).
Result<std::vector<DealPosition>> rebalance(Q& q, int64_t stageId, int64_t movedId) {
  auto ids = QV_TRY(QueryCol<int64_t>(
      q, "SELECT id FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL AND id != ?2 ORDER BY position, id", stageId,
      movedId));
  std::vector<DealPosition> out;
  out.reserve(ids.size() + 1);
  double n = 0;
  for (int64_t id : ids) {
    QV_TRY(q.Exec("UPDATE deals SET position = ?2 WHERE id = ?1", id, ++n));
    out.push_back({id, n});
  }
  return out;
}

}  // namespace

Result<MoveResult> DealsMoveTo(Q& q, int64_t dealId, int64_t stageId, std::optional<int64_t> beforeId,
                               std::optional<int64_t> afterId, const std::optional<DealPatch>& patch) {
  if (patch) QV_TRY(DealsUpdate(q, dealId, *patch));
  Deal d = QV_TRY(DealsGet(q, dealId));
  Stage target = QV_TRY(StagesGet(q, stageId));
  bool changed = target.ID != d.StageID;
  if (changed) {
    auto custom = json::Parse(d.Custom);
    QV_TRY(dealsCheckEntry(target, d.Title, d.ValueCents, d.ExpectedCloseAt, d.ContactID, d.CompanyID,
                           custom ? *custom : json::Value(), d.LostReasonID));
  }

  auto before = QV_TRY(positionOf(q, beforeId, stageId));
  auto after = QV_TRY(positionOf(q, afterId, stageId));
  std::optional<std::vector<DealPosition>> rebalanced;
  if (before && after && std::fabs(*after - *before) < kDealsMinGap) {
    rebalanced = QV_TRY(rebalance(q, stageId, dealId));
    before = QV_TRY(positionOf(q, beforeId, stageId));
    after = QV_TRY(positionOf(q, afterId, stageId));
  }

  double x = 1;
  if (before && after)
    x = (*before + *after) * 0.5;
  else if (before)
    x = *before + 1;
  else if (after)
    x = *after - 1;

  Stage source = changed ? QV_TRY(StagesGet(q, d.StageID)) : target;
  int64_t now = q.Now();
  std::optional<int64_t> closedAt;
  if (IsClosed(target.Kind)) closedAt = target.Kind == source.Kind && d.ClosedAt ? *d.ClosedAt : now;

  QV_TRY(
      q.Exec("UPDATE deals SET stage_id = ?2, position = ?3, closed_at = ?4, updated_at = ?5, "
             "lost_reason_id = CASE WHEN ?6 THEN lost_reason_id END, lost_note = CASE WHEN ?6 THEN lost_note END "
             "WHERE id = ?1",
             dealId, stageId, x, closedAt, now, target.Kind == StageKind::Lost));

  if (changed) {
    QV_TRY(dealsStageEvent(q, dealId, source.ID, target.ID));
    if (source.PipelineID == target.PipelineID) {
      QV_TRY(ActivitiesAddUnscored(q, d.ContactID, dealId, "stage_change",
                                   Sprintf("%s: %s → %s", d.Title, source.Name, target.Name), std::nullopt));
    } else {
      Pipeline from = QV_TRY(PipelinesGet(q, source.PipelineID));
      Pipeline to = QV_TRY(PipelinesGet(q, target.PipelineID));
      QV_TRY(ActivitiesAddUnscored(
          q, d.ContactID, dealId, "pipeline_change",
          Sprintf("%s: %s ▸ %s → %s ▸ %s", d.Title, from.Name, source.Name, to.Name, target.Name), std::nullopt));
    }
  }
  // The column as it stands after the move: a card moved within it is listed at its new place.
  if (rebalanced && !changed) rebalanced->push_back({dealId, x});

  MoveResult res;
  res.Deal = QV_TRY(DealsGet(q, dealId));
  // The one rescore of the move: the stage-change activity above left it to this.
  QV_TRY(dealsAfterChange(q, target.Kind, res.Deal));
  if (changed) QV_TRY(dealsPlanHooks(q, target.Kind, res.Deal));
  res.Rebalanced = std::move(rebalanced);
  return res;
}

Result<MoveResult> DealsMoveToPipeline(Q& q, int64_t dealId, int64_t stageId, const std::optional<DealPatch>& patch) {
  auto last = QV_TRY(QueryOpt<int64_t>(q,
                                       "SELECT id FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL AND id != ?2 "
                                       "ORDER BY position DESC, id DESC LIMIT 1",
                                       stageId, dealId));
  return DealsMoveTo(q, dealId, stageId, last, std::nullopt, patch);
}

}  // namespace qv::db
