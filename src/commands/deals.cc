// Deals and the board moves.
#include <optional>

#include "commands/core.h"
#include "commands/families.h"
#include "db/deals.h"
#include "db/moves.h"

namespace qv::commands {

namespace {

struct CreateArg {
  db::DealInput input;
};
void JsonFields(json::Binder& b, CreateArg& a) { b.Name("commands.dealCreateArg").Field("input", a.input); }

struct UpdateArg {
  int64_t id = 0;
  db::DealPatch patch;
};
void JsonFields(json::Binder& b, UpdateArg& a) {
  b.Name("commands.dealUpdateArg").Field("id", a.id).Field("patch", a.patch);
}

// beforeId is the deal that ends up directly before the moved one and afterId the deal directly
// after it, so beforeId 1 with afterId 2 means between deals 1 and 2. Either or both may be
// absent, for an end of the column or an empty one.
struct MoveArg {
  int64_t id = 0;
  int64_t stageId = 0;
  std::optional<int64_t> beforeId;
  std::optional<int64_t> afterId;
  std::optional<db::DealPatch> patch;
};
void JsonFields(json::Binder& b, MoveArg& a) {
  b.Name("commands.dealMoveArg")
      .Field("id", a.id)
      .Field("stageId", a.stageId)
      .Field("beforeId", a.beforeId)
      .Field("afterId", a.afterId)
      .Field("patch", a.patch);
}

// No neighbours are given, because the deal goes after the last live deal of the target stage, and
// the target pipeline follows from stageId alone. The key is dealId here, while deal_move reads
// id.
struct MovePipelineArg {
  int64_t dealId = 0;
  int64_t stageId = 0;
  std::optional<db::DealPatch> patch;
};
void JsonFields(json::Binder& b, MovePipelineArg& a) {
  b.Name("commands.dealMovePipelineArg").Field("dealId", a.dealId).Field("stageId", a.stageId).Field("patch", a.patch);
}

struct ContactArg {
  int64_t contactId = 0;
};
void JsonFields(json::Binder& b, ContactArg& a) {
  b.Name("commands.dealsForContactArg").Field("contactId", a.contactId);
}

}  // namespace

// Changes go through WriteS on the shared state and lookups through ReadV on its database. The
// inner lambdas capture the arguments by reference, so they must run before the handler returns.
void RegisterDeals() {
  Register("deal_create", Bind<CreateArg>([](Ctx& c, CreateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::DealsCreate(q, a.input); });
           }));
  Register("deal_update", Bind<UpdateArg>([](Ctx& c, UpdateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::DealsUpdate(q, a.id, a.patch); });
           }));
  // The patch travels in the same write as the move, so details that a stage demands can arrive
  // with it, and a refused move takes the patch back too.
  Register("deal_move", Bind<MoveArg>([](Ctx& c, MoveArg& a) {
             return WriteS(
                 c.S, [&](db::Q& q) { return db::DealsMoveTo(q, a.id, a.stageId, a.beforeId, a.afterId, a.patch); });
           }));
  Register("deal_move_pipeline", Bind<MovePipelineArg>([](Ctx& c, MovePipelineArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::DealsMoveToPipeline(q, a.dealId, a.stageId, a.patch); });
           }));
  Register("deal_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::DealsSoftDelete(q, a.id); });
           }));
  Register("deal_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::DealsRestore(q, a.id); });
           }));
  Register("deal_get", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::DealsGet(q, a.id); });
           }));
  Register("deals_for_contact", Bind<ContactArg>([](Ctx& c, ContactArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::DealsListForContact(q, a.contactId); });
           }));
}

}  // namespace qv::commands
