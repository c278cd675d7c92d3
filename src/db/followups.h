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
#include "json/bind.h"
#include "json/writer.h"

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

// JSON form of a rule, through its own reader and writer (their texts are the decoder's).
inline void JsonWrite(json::Writer& w, const Repeat& r) {
  auto text = RepeatToJson(r);
  if (text)
    w.Raw(*text);
  else
    w.Null();
}
inline Status JsonDecode(const json::Value& v, Repeat& r) {
  r = QV_TRY(RepeatFromJson(json::Encode(v, json::Options{json::Style::Plain, false})));
  return {};
}

inline void JsonWrite(json::Writer& w, const Followup& f) {
  w.BeginObject()
      .Member("id", f.ID)
      .Member("contactId", f.ContactID)
      .Member("dealId", f.DealID)
      .Member("dueAt", f.DueAt)
      .Member("note", f.Note)
      .Member("doneAt", f.DoneAt)
      .Member("notifiedAt", f.NotifiedAt)
      .Member("createdAt", f.CreatedAt)
      .Member("kind", f.Kind)
      .Member("planRunId", f.PlanRunID)
      .Member("planStepId", f.PlanStepID)
      .Member("repeat", f.Repeat)
      .Member("repeatUntil", f.RepeatUntil)
      .Member("seriesId", f.SeriesID)
      .Member("seriesIndex", f.SeriesIndex)
      .EndObject();
}

struct FollowupInput {
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  int64_t DueAt = 0;
  std::optional<std::string> Note;
  std::optional<db::Repeat> Repeat;
  std::optional<int64_t> RepeatUntil;
};

inline void JsonFields(json::Binder& b, FollowupInput& in) {
  b.Name("db.FollowupInput")
      .Field("contactId", in.ContactID)
      .Field("dealId", in.DealID)
      .Field("dueAt", in.DueAt)
      .Field("note", in.Note)
      .Field("repeat", in.Repeat)
      .Field("repeatUntil", in.RepeatUntil);
}

// Absent fields leave the column as it is; DueAt null too. The Opt fields: null clears.
struct FollowupPatch {
  std::optional<int64_t> DueAt;
  json::Opt<std::string> Note;
  json::Opt<int64_t> ContactID;
  json::Opt<int64_t> DealID;
  json::Opt<db::Repeat> Repeat;
  json::Opt<int64_t> RepeatUntil;
};

inline void JsonFields(json::Binder& b, FollowupPatch& p) {
  b.Name("db.FollowupPatch")
      .Field("dueAt", p.DueAt)
      .Field("note", p.Note)
      .Field("contactId", p.ContactID)
      .Field("dealId", p.DealID)
      .Field("repeat", p.Repeat)
      .Field("repeatUntil", p.RepeatUntil);
}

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
// Live, open follow-ups due at or before now whose reminder is not yet delivered, by due time.
Result<std::vector<Followup>> FollowupsDueUnannounced(Q& q, int64_t now);
// Marks the reminders of these follow-ups as delivered now.
Status FollowupsMarkNotified(Q& q, std::span<const int64_t> ids);
// Open follow-ups due now or earlier.
Result<int64_t> FollowupsOverdueCount(Q& q);

}  // namespace qv::db
