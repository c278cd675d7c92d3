#pragma once
// The board's statements: the deals on the board and the time each entered its stage, shared
// by the deal list operations and the start-up snapshot.
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

// The board's deals by stage, position and id: the live open ones in order from their own
// index, merged with the few closed since ?1 (sorted on their own) instead of walking every
// deal of the won and lost stages. Without the two indexes (a file opened read-only that this
// program never wrote) the plain statement gives the same rows in the same order.
inline constexpr std::string_view kDealsBoardSQL =
    "SELECT * FROM deals INDEXED BY idx_deals_board_open WHERE deleted_at IS NULL AND closed_at IS NULL "
    "UNION ALL SELECT * FROM deals INDEXED BY idx_deals_closed_live WHERE deleted_at IS NULL AND closed_at >= ?1 "
    "ORDER BY stage_id, position, id";
inline constexpr std::string_view kDealsBoardPlainSQL =
    "SELECT * FROM deals WHERE deleted_at IS NULL AND (closed_at IS NULL OR closed_at >= ?1) "
    "ORDER BY stage_id, position, id";
// The same deals' [id, time it entered its current stage], by contact id (none first), then id.
inline constexpr std::string_view kDealsStageSinceSQL =
    "SELECT d.id, coalesce((SELECT max(e.at) FROM deal_stage_events e WHERE e.deal_id = d.id "
    "AND +e.to_stage_id = d.stage_id), d.created_at), d.contact_id FROM deals d INDEXED BY idx_deals_board_open "
    "WHERE d.deleted_at IS NULL AND d.closed_at IS NULL "
    "UNION ALL SELECT d.id, coalesce((SELECT max(e.at) FROM deal_stage_events e WHERE e.deal_id = d.id "
    "AND +e.to_stage_id = d.stage_id), d.created_at), d.contact_id FROM deals d INDEXED BY idx_deals_closed_live "
    "WHERE d.deleted_at IS NULL AND d.closed_at >= ?1 ORDER BY 3, 1";
inline constexpr std::string_view kDealsStageSincePlainSQL =
    "SELECT d.id, coalesce((SELECT max(e.at) FROM deal_stage_events e WHERE e.deal_id = d.id "
    "AND +e.to_stage_id = d.stage_id), d.created_at), d.contact_id FROM deals d "
    "WHERE d.deleted_at IS NULL AND (d.closed_at IS NULL OR d.closed_at >= ?1) ORDER BY 3, 1";
// Whether the board's two indexes exist: kDealsBoardSQL and kDealsStageSinceSQL need them.
Result<bool> DealsBoardIndexed(Q& q);

}  // namespace qv::db
