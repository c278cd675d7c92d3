#pragma once
// Merging two contacts, or two companies, that are the same, and undoing such a merge.
//
// The survivor keeps its identity and takes over the loser's related rows; the loser is binned
// with merged_into_id pointing at the survivor. Each merge stores the survivor's mergeable
// columns as they were and the ids of everything it moved (table merges), so that the undo can
// put both records back. Both run inside the caller's write transaction and raise no rule event.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "apperr/error.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

// Column name to choice; "loser" copies that column from the loser, anything else (or no
// entry) keeps the survivor's value. Only the columns below can be copied.
using MergeChoices = std::map<std::string, std::string>;

// The columns a choice can copy, in the order they are applied.
inline constexpr std::string_view kMergeContactColumns[] = {"name", "email", "phone", "title", "company_id", "notes"};
inline constexpr std::string_view kMergeCompanyColumns[] = {"name", "website", "notes"};

// The ids a merge moved, stored as JSON in merges.moved (snake_case keys in this order).
// Lists hold every matching row, binned ones included, and are never null.
struct MergeMoved {
  std::vector<int64_t> Deals;            // contact merges: the loser's deals
  std::vector<int64_t> Followups;        // contact merges: the loser's follow-ups
  std::vector<int64_t> Activities;       // contact merges: the loser's activities, without the merge entry
  std::vector<int64_t> Contacts;         // company merges: the loser company's contacts
  std::vector<int64_t> CompanyDeals;     // company merges: the loser company's deals
  std::vector<int64_t> TagsAdded;        // contact merges: tags the survivor gained
  std::optional<int64_t> MergeActivity;  // contact merges: the activity logged on the survivor

  bool operator==(const MergeMoved&) const = default;
};

inline void JsonWrite(json::Writer& w, const MergeMoved& m) {
  w.BeginObject()
      .Member("deals", m.Deals)
      .Member("followups", m.Followups)
      .Member("activities", m.Activities)
      .Member("contacts", m.Contacts)
      .Member("company_deals", m.CompanyDeals)
      .Member("tags_added", m.TagsAdded)
      .Member("merge_activity", m.MergeActivity)
      .EndObject();
}
inline void JsonFields(json::Binder& b, MergeMoved& m) {
  b.Name("db.mergeMoved")
      .Field("deals", m.Deals)
      .Field("followups", m.Followups)
      .Field("activities", m.Activities)
      .Field("contacts", m.Contacts)
      .Field("company_deals", m.CompanyDeals)
      .Field("tags_added", m.TagsAdded)
      .Field("merge_activity", m.MergeActivity);
}

// Folds the loser into the survivor and answers the new merge's id. entity is "contact" or
// "company" (else "Unknown record type %s"); equal ids fail first with "Pick two different
// records"; both records must be live ("contact not found", "company not found").
// Contacts: the later last-contacted time of the two stays, the loser's missing tags are copied,
// its deals, follow-ups and activities move, and a merge activity is logged on the survivor.
// Companies: the loser's contacts and deals move. Custom values, attachments and lifecycle stay.
Result<int64_t> MergeMerge(Q& q, std::string_view entity, int64_t survivorId, int64_t loserId,
                           const MergeChoices& choices);

struct MergeUndone {
  std::string Entity;  // "contact" or "company"
  int64_t SurvivorID = 0;
  int64_t LoserID = 0;

  bool operator==(const MergeUndone&) const = default;
};

// Undoes a merge: the survivor's saved columns come back, the tags the merge added go, the
// recorded rows return to the loser, the merge activity is deleted and the loser is live again.
// Rows added to the survivor since stay with it. Any active merge can be undone, in any order:
// undoing one with later merges still active hands its saved values on to them, so that each
// later undo still returns to the state before all of them.
// not_found "merge not found"; conflict "This merge was already undone".
Result<MergeUndone> MergeUnmerge(Q& q, int64_t mergeId);

// The snapshot columns of one row (contact: the choice columns and last_contacted_at;
// company: the choice columns) by column name: integers, reals and texts, anything else null.
// The no-rows failure when there is no such row.
Result<std::map<std::string, json::Value>> mergeSnapshot(Q& q, std::string_view entity, int64_t id);
// Compact JSON text without HTML escaping and without a trailing line break; a value without
// a JSON form gives internal with the writer's message.
template <class T>
Result<std::string> mergeJSON(const T& v) {
  json::Writer w(json::Options{json::Style::Plain, false});
  w.Val(v);
  if (auto st = w.status(); !st) return Fail(apperr::Internal("%s", st.error().Text()));
  return w.Take();
}

}  // namespace qv::db
