// Timeline commands: logging an activity and paging through a contact's or deal's timeline.
#include <optional>

#include "commands/core.h"
#include "commands/families.h"
#include "db/activities.h"

namespace qv::commands {

namespace {

struct ActivityAddArg {
  db::ActivityInput input;
};
void JsonFields(json::Binder& b, ActivityAddArg& a) { b.Name("commands.activityAddArg").Field("input", a.input); }

// `before` is the {createdAt, id} of the last activity shown: pages run on that pair, so
// activities sharing a time, or logged with an older time than their id suggests, are
// neither skipped nor repeated.
struct ActivitiesForArg {
  std::optional<int64_t> contactId;
  std::optional<int64_t> dealId;
  std::optional<db::ActivityCursor> before;
  std::optional<int64_t> limit;
};
void JsonFields(json::Binder& b, ActivitiesForArg& a) {
  b.Name("commands.activitiesForArg")
      .Field("contactId", a.contactId)
      .Field("dealId", a.dealId)
      .Field("before", a.before)
      .Field("limit", a.limit);
}

}  // namespace

void RegisterActivities() {
  Register("activity_add", Bind<ActivityAddArg>([](Ctx& c, ActivityAddArg& a) {
             const db::ActivityInput& in = a.input;
             return WriteS(c.S, [&](db::Q& q) {
               return db::ActivitiesAdd(q, in.ContactID, in.DealID, in.Kind, in.Body, in.Direction);
             });
           }));
  Register("activities_for", Bind<ActivitiesForArg>([](Ctx& c, ActivitiesForArg& a) {
             const int64_t limit = a.limit.value_or(db::kActivitiesPageSize);
             return db::ReadV(
                 *c.S.DB, [&](db::Q& q) { return db::ActivitiesListFor(q, a.contactId, a.dealId, a.before, limit); });
           }));
}

}  // namespace qv::commands
