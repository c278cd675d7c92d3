/*
 * Writes, pages and pins timeline rows in the activities table. Both public add functions go
 * through addActivity, which checks the input, inserts the row, rescores the contact if asked and
 * stops running plans on an inbound e-mail or call. Whole rows are read by ActivityFromRow, which
 * relies on column order, so the SELECT lists that feed it must stay alike. Nothing here opens a
 * transaction: a step that fails after the insert leaves the row behind unless the caller rolls
 * back.
 */
#include "db/activities.h"

#include <array>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/normalize.h"
#include "db/scoring.h"

namespace qv::db {

namespace {

// Serves both lookups, name to kind and kind to name. The size must equal the number of entries: a
// spare slot would be filled with an empty name and the first kind, so "" would then pass as Note.
constexpr std::array<std::pair<std::string_view, ActivityKind>, 11> kKinds = {{
    {"note", ActivityKind::Note},
    {"call", ActivityKind::Call},
    {"email", ActivityKind::Email},
    {"meeting", ActivityKind::Meeting},
    {"stage_change", ActivityKind::StageChange},
    {"followup_done", ActivityKind::FollowupDone},
    {"merge", ActivityKind::Merge},
    {"pipeline_change", ActivityKind::PipelineChange},
    {"plan", ActivityKind::Plan},
    {"quote", ActivityKind::Quote},
    {"rule", ActivityKind::Rule},
}};

constexpr std::string_view kSelectOne =
    "SELECT id, contact_id, deal_id, kind, body, created_at, direction, pinned_at FROM activities WHERE id = ?1";

// Scan fills the members by position, so a column added to one SELECT has to be added at the same
// place in the others and here.
Result<Activity> ActivityFromRow(const Row& r) {
  Activity a;
  QV_TRY(r.Scan(a.ID, a.ContactID, a.DealID, a.Kind, a.Body, a.CreatedAt, a.Direction, a.PinnedAt));
  return a;
}

// Gives callers the row as stored, with the trimmed body and the dropped direction, so an add or a
// pin answers the same as a later listing.
Result<Activity> Reread(Q& q, int64_t id) { return QueryRow<Activity>(q, kSelectOne, ActivityFromRow, id); }

}  // namespace

std::string_view ActivityKindName(ActivityKind k) {
  for (const auto& [name, v] : kKinds) {
    if (v == k) return name;
  }
  // Reached only by a value cast from outside the enum, since each enumerator has an entry in
  // kKinds.
  return "note";
}

std::optional<ActivityKind> ActivityKindFrom(std::string_view name) {
  for (const auto& [n, v] : kKinds) {
    if (n == name) return v;
  }
  return std::nullopt;
}

namespace {

Result<Activity> addActivity(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                             std::string_view kind, std::optional<std::string_view> body,
                             std::optional<std::string_view> direction, bool rescore) {
  // The kind is checked before the owner, so input wrong in both ways reports the unknown kind.
  auto k = ActivityKindFrom(kind);
  if (!k) return Fail(apperr::Validation("Unknown activity kind %s", kind));
  if (!contactId && !dealId) return Fail(apperr::Validation("An activity needs a contact or a deal"));
  // Text such as "IN" or "inbound" leaves dir empty instead of failing the add. Because the plan
  // stop below tests dir and not the raw argument, such a call stops no plans either.
  std::optional<std::string_view> dir;
  if (direction && (*direction == "in" || *direction == "out")) dir = *direction;
  std::optional<std::string_view> text;
  if (body) {
    // The result is a view into the caller's body, which outlives the insert, so nothing is copied
    // here.
    std::string_view t = UnicodeTrim(*body);
    if (!t.empty()) text = t;
  }

  auto ins = QV_TRY(q.Exec(
      "INSERT INTO activities (contact_id, deal_id, kind, body, created_at, direction) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      contactId, dealId, kind, text, q.Now(), dir));
  const int64_t id = ins.lastInsertId;

  // The last-contacted time the score reads was already moved by the schema trigger.
  if (contactId && rescore) QV_TRY(ScoringRecomputeContact(q, *contactId));

  // An empty dir never equals "in", so activities without a direction skip this. The stop runs
  // after the insert, and its failure fails the whole add even though the row has been written.
  if (dir == "in" && (*k == ActivityKind::Email || *k == ActivityKind::Call)) {
    QV_TRY(Automation(q).PlansStopMatching(q, contactId, dealId,
                                           *k == ActivityKind::Email ? "Reply received" : "They called"));
  }
  return Reread(q, id);
}

}  // namespace

Result<Activity> ActivitiesAdd(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                               std::string_view kind, std::optional<std::string_view> body,
                               std::optional<std::string_view> direction) {
  return addActivity(q, contactId, dealId, kind, body, direction, true);
}

Result<Activity> ActivitiesAddUnscored(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                       std::string_view kind, std::optional<std::string_view> body,
                                       std::optional<std::string_view> direction) {
  // Only the rescoring is left out; an inbound e-mail or call still stops plans.
  return addActivity(q, contactId, dealId, kind, body, direction, false);
}

Status JsonDecode(const json::Value& v, ActivityCursor& c) {
  if (v.IsNumber()) {
    // A float counts as no id, so 4.5 is refused with its own text in the message instead of being
    // cut to 4.
    std::optional<int64_t> id = v.IsFloat() ? std::nullopt : v.Int64();
    if (!id) return Fail(Err::Plain("`before` must be a whole number, not " + std::string(v.NumberText())));
    c = ActivityCursor{std::nullopt, *id};
    return {};
  }
  if (!v.IsObject()) {
    return Fail(Err::Plain("`before` must be a number or an object, not " + std::string(v.KindWords())));
  }
  // Optional members let an absent value be told from a plain 0, which the check after Done needs.
  struct Pair {
    std::optional<int64_t> createdAt, id;
  } p;
  json::Binder b(v, "db.ActivityCursor");
  b.Field("createdAt", p.createdAt).Field("id", p.id);
  QV_TRY(b.Done());
  // Half a pair cannot place a page: answering an empty one would hide the fault.
  if (!p.createdAt || !p.id) return Fail(Err::Plain("`before` needs both createdAt and id"));
  c = ActivityCursor{p.createdAt, *p.id};
  return {};
}

Result<std::vector<Activity>> ActivitiesListFor(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId,
                                                std::optional<ActivityCursor> before, int64_t limit) {
  if (!contactId && !dealId) return std::vector<Activity>{};
  std::optional<int64_t> beforeAt, beforeId;
  if (before) {
    beforeAt = before->CreatedAt;
    beforeId = before->ID;
    // A cursor made from a bare id has no time yet. Without this lookup the NULL time would switch
    // off the page condition below and return the first page again.
    if (!beforeAt) {
      auto at = QueryOne<int64_t>(q, "SELECT created_at FROM activities WHERE id = ?1", before->ID);
      if (!at && at.error().Is(Err::Kind::NoRows)) {
        return Fail(apperr::Validation("There is no activity %d to page from", before->ID));
      }
      beforeAt = QV_TRY(std::move(at));
    }
  }
  // The page condition mirrors the sort order, time first and id second. After a row with time
  // 3000 and id 4, a row with time 3000 and id 2 still qualifies through id < 4, and older times
  // follow. Both parts must change together, or pages would skip or repeat rows.
  return QueryList<Activity>(
      q,
      "SELECT id, contact_id, deal_id, kind, body, created_at, direction, pinned_at FROM activities "
      "WHERE ((?1 IS NOT NULL AND contact_id = ?1) OR (?2 IS NOT NULL AND deal_id = ?2)) "
      "AND (?3 IS NULL OR created_at < ?3 OR (created_at = ?3 AND id < ?4)) "
      "ORDER BY created_at DESC, id DESC LIMIT ?5",
      ActivityFromRow, contactId, dealId, beforeAt, beforeId, limit);
}

// With both ids given, more than three pinned rows can match, as the limit in ActivitiesPin is
// counted per contact or per deal; LIMIT 3 then keeps the newest pins.
Result<std::vector<Activity>> ActivitiesPinned(Q& q, std::optional<int64_t> contactId, std::optional<int64_t> dealId) {
  return QueryList<Activity>(
      q,
      "SELECT id, contact_id, deal_id, kind, body, created_at, direction, pinned_at FROM activities "
      "WHERE pinned_at IS NOT NULL AND ((?1 IS NOT NULL AND contact_id = ?1) OR (?2 IS NOT NULL AND deal_id = ?2)) "
      "ORDER BY pinned_at DESC LIMIT 3",
      ActivityFromRow, contactId, dealId);
}

Result<Activity> ActivitiesPin(Q& q, int64_t id, bool pinned) {
  struct Place {
    std::string kind;
    std::optional<int64_t> contactId, dealId;
  };
  auto place = QueryRow<Place>(
      q, "SELECT kind, contact_id, deal_id FROM activities WHERE id = ?1",
      [](const Row& r) -> Result<Place> {
        Place p;
        QV_TRY(r.Scan(p.kind, p.contactId, p.dealId));
        return p;
      },
      id);
  if (!place) {
    if (place.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("activity"));
    return Fail(std::move(place).error());
  }
  // Unpinning skips the kind check and the count, so it succeeds on an activity of any kind.
  if (pinned) {
    if (place->kind != "note") return Fail(apperr::Validation("Only notes can be pinned"));
    // The place is the contact when the note has one, else the deal.
    auto others =
        QV_TRY(QueryOne<int64_t>(q,
                                 "SELECT count(*) FROM activities WHERE pinned_at IS NOT NULL AND id != ?1 "
                                 "AND ((?2 IS NOT NULL AND contact_id = ?2) OR (?2 IS NULL AND deal_id = ?3))",
                                 id, place->contactId, place->dealId));
    // The count leaves out the note itself, so with three pinned, pinning one of them again sees 2
    // others and passes, while a fourth note sees 3 and is refused.
    if (others >= 3) return Fail(apperr::Conflict("Three notes are already pinned here; unpin one first"));
  }
  std::optional<int64_t> at;
  // Pinning a pinned note again renews its time and moves it to the front; for an unpin the value
  // stays empty and clears the column.
  if (pinned) at = q.Now();
  QV_TRY(q.Exec("UPDATE activities SET pinned_at = ?2 WHERE id = ?1", id, at));
  return Reread(q, id);
}

// The query has no ORDER BY, so a caller that needs the pairs in order must sort them.
Result<std::vector<std::pair<int64_t, int64_t>>> ActivitiesLastActivityByDeal(Q& q) {
  return QueryList<std::pair<int64_t, int64_t>>(q, kActivitiesLastByDealSQL,
                                                [](const Row& r) -> Result<std::pair<int64_t, int64_t>> {
                                                  std::pair<int64_t, int64_t> p;
                                                  QV_TRY(r.Scan(p.first, p.second));
                                                  return p;
                                                });
}

}  // namespace qv::db
