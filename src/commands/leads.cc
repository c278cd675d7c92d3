// The lead inbox and lead scoring. Replacing the weights or asking for a recompute rescores
// everyone on a task of its own; the outcome reaches the interface as "scores:changed".
#include <optional>
#include <string>
#include <vector>

#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"
#include "db/deals.h"
#include "db/leads.h"
#include "db/scoring.h"

namespace qv::commands {

namespace {

// Title and patch are both optional, and the data layer is told when either is missing instead of
// getting a made-up default.
struct QualifyArg {
  int64_t contactId = 0;
  std::optional<std::string> dealTitle;
  std::optional<db::DealPatch> patch;
};
void JsonFields(json::Binder& b, QualifyArg& a) {
  b.Name("commands.leadQualifyArg")
      .Field("contactId", a.contactId)
      .Field("dealTitle", a.dealTitle)
      .Field("patch", a.patch);
}

// A missing reason stays distinct from an empty one all the way to the data layer.
struct ArchiveArg {
  int64_t contactId = 0;
  std::optional<std::string> reason;
};
void JsonFields(json::Binder& b, ArchiveArg& a) {
  b.Name("commands.leadArchiveArg").Field("contactId", a.contactId).Field("reason", a.reason);
}

struct ContactArg {
  int64_t contactId = 0;
};
void JsonFields(json::Binder& b, ContactArg& a) { b.Name("commands.scoreExplainArg").Field("contactId", a.contactId); }

struct WeightsArg {
  std::vector<db::Weight> weights;
};
void JsonFields(json::Binder& b, WeightsArg& a) { b.Name("commands.scoreWeightsArg").Field("weights", a.weights); }

// The view borrows the string's characters, so the argument must outlive it. Here it does: each
// view is used inside a write that ends before the handler returns.
std::optional<std::string_view> View(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

void RegisterLeads() {
  Register("lead_inbox_ids",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::LeadsInboxIDs(q); }); }));
  Register("lead_qualify", Bind<QualifyArg>([](Ctx& c, QualifyArg& a) {
             // Qualifying runs as one write, so a failure in the data layer comes back as this
             // command's error.
             return WriteS(c.S, [&](db::Q& q) { return db::LeadsQualify(q, a.contactId, View(a.dealTitle), a.patch); });
           }));
  Register("lead_archive", Bind<ArchiveArg>([](Ctx& c, ArchiveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::LeadsArchive(q, a.contactId, View(a.reason)); });
           }));
  Register("score_explain", Bind<ContactArg>([](Ctx& c, ContactArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ScoringExplain(q, a.contactId); });
           }));
  Register("score_weights_get",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::ScoringWeightsGet(q); }); }));
  // A refused table returns at QV_TRY, so no rescore starts for weights that were not saved.
  Register("score_weights_set", Bind<WeightsArg>([](Ctx& c, WeightsArg& a) -> Status {
             // WriteS returns only after the commit and OnWrite, so the rescore sees the new table.
             QV_TRY(WriteS(c.S, [&](db::Q& q) { return db::ScoringWeightsSet(q, a.weights); }));
             // The command answers without waiting for the new scores, so a score read straight
             // afterwards may still be the old one.
             RecomputeInBackground(c.S);
             return {};
           }));
  // Success here means only that a recompute was asked for, not that it has finished or worked.
  Register("scores_recompute", Bind0([](Ctx& c) -> Status {
             RecomputeInBackground(c.S);
             return {};
           }));
}

}  // namespace qv::commands
