#pragma once
// Board moves: the one way a deal changes stage or its place in a column.
//
// Cards are ordered by a floating-point position (then id); a drop goes halfway between its
// neighbours, and only when two neighbours come closer than 1e-6 is the column renumbered
// 1, 2, 3 ... The moved deal and any renumbered positions come back so the board can update
// its cards without reloading.
#include <cstdint>
#include <optional>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/deals.h"
#include "json/writer.h"

namespace qv::db {

// A deal's place in its column. JSON form: [id, position].
struct DealPosition {
  int64_t ID = 0;
  double Position = 0;
  bool operator==(const DealPosition&) const = default;
};
inline void JsonWrite(json::Writer& w, const DealPosition& p) {
  w.BeginArray().Int(p.ID).Double(p.Position).EndArray();
}

struct MoveResult {
  db::Deal Deal;  // as read right after the move, before rules and plans ran
  // Absent unless the move renumbered the column: then every live deal that was in the
  // target stage before the move, with its new position (no order).
  std::optional<std::vector<DealPosition>> Rebalanced;
};
inline void JsonWrite(json::Writer& w, const MoveResult& r) {
  w.BeginObject().Member("deal", r.Deal).Member("rebalanced", r.Rebalanced).EndObject();
}

// Neighbours closer than this renumber the column.
inline constexpr double kDealsMinGap = 1e-6;

// Moves a deal into stageId (its own stage for a reorder), between beforeId (the card above)
// and afterId (the card below); either may be absent. The patch, when given, is applied first
// so one call can supply what the target stage requires.
Result<MoveResult> DealsMoveTo(Q& q, int64_t dealId, int64_t stageId, std::optional<int64_t> beforeId,
                               std::optional<int64_t> afterId, const std::optional<DealPatch>& patch = std::nullopt);

// Moves a deal into a stage of another pipeline (or its own): after the last live card of the
// target column, so the move never renumbers it.
Result<MoveResult> DealsMoveToPipeline(Q& q, int64_t dealId, int64_t stageId,
                                       const std::optional<DealPatch>& patch = std::nullopt);

}  // namespace qv::db
