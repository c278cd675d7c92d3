// Follow-ups: every write tells the reminder scheduler (FuWrite) after its commit.
#include <optional>
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/followups.h"

namespace qv::commands {

namespace {

struct ListArg {
  std::optional<std::string> range;  // absent or null: the empty range, which the data layer refuses
};
void JsonFields(json::Binder& b, ListArg& a) { b.Name("commands.followupListArg").Field("range", a.range); }

struct CreateArg {
  db::FollowupInput input;
};
void JsonFields(json::Binder& b, CreateArg& a) { b.Name("commands.followupCreateArg").Field("input", a.input); }

struct UpdateArg {
  int64_t id = 0;
  db::FollowupPatch patch;
};
void JsonFields(json::Binder& b, UpdateArg& a) {
  b.Name("commands.followupUpdateArg").Field("id", a.id).Field("patch", a.patch);
}

struct CompleteArg {
  int64_t id = 0;
  std::optional<bool> done;
};
void JsonFields(json::Binder& b, CompleteArg& a) {
  b.Name("commands.followupCompleteArg").Field("id", a.id).Field("done", a.done);
}

struct SnoozeArg {
  int64_t id = 0;
  int64_t dueAt = 0;
};
void JsonFields(json::Binder& b, SnoozeArg& a) {
  b.Name("commands.followupSnoozeArg").Field("id", a.id).Field("dueAt", a.dueAt);
}

// A given range word other than the three (an empty one included) is an argument fault, like
// any enum that does not decode; a missing range is left to the data layer's own message.
Status CheckRange(const std::optional<std::string>& r) {
  if (!r || *r == "active" || *r == "open" || *r == "all") return {};
  return Fail(
      detail::InvalidArguments(Err::Plain("unknown variant `" + *r + "`, expected one of `active`, `open`, `all`")));
}

}  // namespace

void RegisterFollowups() {
  Register("followups_list", Bind<ListArg>([](Ctx& c, ListArg& a) -> Result<std::vector<db::Followup>> {
             QV_TRY(CheckRange(a.range));
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::FollowupsList(q, a.range.value_or("")); });
           }));
  Register("followup_create", Bind<CreateArg>([](Ctx& c, CreateArg& a) {
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsCreate(q, a.input); });
           }));
  Register("followup_update", Bind<UpdateArg>([](Ctx& c, UpdateArg& a) {
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsUpdate(q, a.id, a.patch); });
           }));
  Register("followup_complete", Bind<CompleteArg>([](Ctx& c, CompleteArg& a) {
             bool done = a.done.value_or(true);
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsSetDone(q, a.id, done); });
           }));
  Register("followup_snooze", Bind<SnoozeArg>([](Ctx& c, SnoozeArg& a) {
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsSnooze(q, a.id, a.dueAt); });
           }));
  Register("followup_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsSoftDelete(q, a.id); });
           }));
  Register("followup_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return FuWrite(c, [&](db::Q& q) { return db::FollowupsRestore(q, a.id); });
           }));
}

}  // namespace qv::commands
