#pragma once
// The timeline of contacts and deals: what the user logs (notes, calls, e-mails, meetings)
// and what the system writes when something happens. Every activity is written through
// ActivitiesAdd.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

// The accepted kinds, in this order. The first four are logged by the user, the rest by the system.
enum class ActivityKind {
  Note,
  Call,
  Email,
  Meeting,
  StageChange,
  FollowupDone,
  Merge,
  PipelineChange,
  Plan,
  Quote,
  Rule,
};

// "note", "call", "email", "meeting", "stage_change", "followup_done", "merge",
// "pipeline_change", "plan", "quote", "rule".
std::string_view ActivityKindName(ActivityKind k);
// The kind of an exact (case-sensitive) name; absent for any other text.
std::optional<ActivityKind> ActivityKindFrom(std::string_view name);

struct Activity {
  int64_t ID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  std::string Kind;
  std::optional<std::string> Body;
  int64_t CreatedAt = 0;
  std::optional<std::string> Direction;  // "in" or "out"
  std::optional<int64_t> PinnedAt;

  bool operator==(const Activity&) const = default;
};

inline void JsonWrite(json::Writer& w, const Activity& a) {
  w.BeginObject()
      .Member("id", a.ID)
      .Member("contactId", a.ContactID)
      .Member("dealId", a.DealID)
      .Member("kind", a.Kind)
      .Member("body", a.Body)
      .Member("createdAt", a.CreatedAt)
      .Member("direction", a.Direction)
      .Member("pinnedAt", a.PinnedAt)
      .EndObject();
}

// What the user logs; its fields go one by one to ActivitiesAdd.
struct ActivityInput {
  std::optional<int64_t> ContactID;
  std::optional<int64_t> DealID;
  std::string Kind;
  std::optional<std::string> Body;
  std::optional<std::string> Direction;
};

inline void JsonFields(json::Binder& b, ActivityInput& in) {
  b.Name("db.ActivityInput")
      .Field("contactId", in.ContactID)
      .Field("dealId", in.DealID)
      .Field("kind", in.Kind)
      .Field("body", in.Body)
      .Field("direction", in.Direction);
}

// Where the next timeline page starts: the last activity of the previous page. Pages run on
// (created time, id), so an activity logged with an older time (a merge, an import) is
// neither skipped nor repeated. The interface may also name that activity by its id alone;
// its time is then looked up.
struct ActivityCursor {
  std::optional<int64_t> CreatedAt;  // absent: look it up by ID
  int64_t ID = 0;
};

// {"createdAt": .., "id": ..} (both required), or the bare activity id.
Status JsonDecode(const json::Value& v, ActivityCursor& c);

// Page size the interface asks for when it gives none.
inline constexpr int64_t kActivitiesPageSize = 50;

// Logs an activity at the current time. kind must be one of ActivityKind ("Unknown activity
// kind %s"), then a contact or a deal is required. direction other than exactly "in" or
// "out" is dropped; a blank body is stored as NULL. An inbound e-mail or call stops the
// running plans of the contact or deal.
Result<Activity> ActivitiesAdd(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                               std::string_view kind, std::optional<std::string_view> body,
                               std::optional<std::string_view> direction);
// The same without rescoring the contact, for a writer that rescores it once its whole change
// is made (a deal move logs its stage change, then rescores).
Result<Activity> ActivitiesAddUnscored(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                       std::string_view kind, std::optional<std::string_view> body,
                                       std::optional<std::string_view> direction);

// One timeline page, newest first: the activities of the contact or of the deal (either,
// when both are given; none when neither is).
Result<std::vector<Activity>> ActivitiesListFor(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                                std::optional<ActivityCursor> before, int64_t limit);

// Pins (at most three notes per contact, or per deal for notes without a contact) or unpins.
Result<Activity> ActivitiesPin(Q& q, int64_t id, bool pinned);
// The pinned notes of the contact or of the deal (either, when both are given), newest pin
// first, at most 3; none without an id.
Result<std::vector<Activity>> ActivitiesPinned(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId);

// [deal id, latest created_at] of every deal with activities, soft-deleted deals included.
Result<std::vector<std::pair<int64_t, int64_t>>> ActivitiesLastActivityByDeal(Q& q);
// One pass over the deal index (deal id, newest first), which holds every deal's latest time.
inline constexpr std::string_view kActivitiesLastByDealSQL =
    "SELECT deal_id, max(created_at) FROM activities WHERE deal_id IS NOT NULL GROUP BY deal_id";

}  // namespace qv::db
