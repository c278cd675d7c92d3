#pragma once
// Follow-ups: dated reminders about a contact or a deal, possibly repeating, possibly
// written by an automation plan, and the three queries of the reminder scheduler.
//
// due_at is when a follow-up is due now; scheduled_at is when its occurrence was due by
// the schedule. Snoozing moves due_at only, so a repeating series keeps its rhythm.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/recurrence.h"

namespace qv::db {

struct Followup {
  int64_t ID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  int64_t DueAt = 0;
  std::optional<std::string> Note;
  std::optional<int64_t> DoneAt;
  std::optional<int64_t> NotifiedAt;
  int64_t CreatedAt = 0;
  std::string Kind;  // "task" unless a plan wrote its step's kind
  std::optional<int64_t> PlanRunID;
  std::optional<int64_t> PlanStepID;
  std::optional<db::Repeat> Repeat;  // null too when the stored rule no longer reads
  std::optional<int64_t> RepeatUntil;
  std::optional<int64_t> SeriesID;
  int64_t SeriesIndex = 0;

  bool operator==(const Followup&) const = default;
};

struct FollowupInput {
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  int64_t DueAt = 0;
  std::optional<std::string> Note;
  std::optional<db::Repeat> Repeat;
  std::optional<int64_t> RepeatUntil;
};

// Absent fields leave the column as it is. The tri-state fields: outer absent = unchanged,
// inner absent = cleared, value = set.
struct FollowupPatch {
  std::optional<int64_t> DueAt;
  std::optional<std::optional<std::string>> Note;
  std::optional<std::optional<int64_t>> ContactID;
  std::optional<std::optional<int64_t>> DealID;
  std::optional<std::optional<db::Repeat>> Repeat;
  std::optional<std::optional<int64_t>> RepeatUntil;
};

// One live follow-up; not_found "follow-up not found".
Result<Followup> FollowupsGet(Q& q, int64_t id);

// Live follow-ups by due time. range: "open" (not done), "active" (not done, or done within
// the last 30 days), "all"; anything else "Unknown range %s".
Result<std::vector<Followup>> FollowupsList(Q& q, std::string_view range);

Result<Followup> FollowupsCreate(Q& q, const FollowupInput& in);
Result<Followup> FollowupsUpdate(Q& q, int64_t id, const FollowupPatch& patch);

// Completes or reopens. Completing an open follow-up also logs a followup_done activity on its
// contact or deal, creates the next occurrence of its series and tells its plan; reopening
// only clears done_at. Returns the follow-up itself, not the new occurrence.
Result<Followup> FollowupsSetDone(Q& q, int64_t id, bool done);

// Moves due_at to until (the schedule stays) and makes the reminder fire again.
Result<Followup> FollowupsSnooze(Q& q, int64_t id, int64_t until);

// Soft delete; an id that does not exist changes nothing and succeeds.
Status FollowupsSoftDelete(Q& q, int64_t id);
Result<Followup> FollowupsRestore(Q& q, int64_t id);

// The earliest due time later than after among open follow-ups whose reminder is not yet delivered.
Result<std::optional<int64_t>> FollowupsNextDue(Q& q, int64_t after);
// Marks the reminders of these follow-ups as delivered now.
Status FollowupsMarkNotified(Q& q, std::span<const int64_t> ids);
// Open follow-ups due now or earlier.
Result<int64_t> FollowupsOverdueCount(Q& q);

}  // namespace qv::db
