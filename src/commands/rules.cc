// Commands for automation rules and their run log, pinned notes and the days-in-stage
// thresholds of a stage.
#include <cstdint>
#include <optional>

#include "commands/core.h"
#include "commands/families.h"
#include "db/activities.h"
#include "db/rules.h"
#include "db/stages.h"

namespace qv::commands {

namespace {

// The rule sits under a "rule" key in the arguments. Fields left out keep their defaults and are
// judged by RulesSave, not here.
struct RuleSaveArg {
  db::Rule rule;
};
void JsonFields(json::Binder& b, RuleSaveArg& a) { b.Name("commands.ruleSaveArg").Field("rule", a.rule); }

// Carries the whole rule rather than an id, so one that has not been saved can be previewed.
struct RulePreviewArg {
  db::Rule rule;
};
void JsonFields(json::Binder& b, RulePreviewArg& a) { b.Name("commands.rulePreviewArg").Field("rule", a.rule); }

// Leaving out "enabled" means false, which switches the rule off.
struct RuleToggleArg {
  int64_t id = 0;
  bool enabled = false;
};
void JsonFields(json::Binder& b, RuleToggleArg& a) {
  b.Name("commands.ruleToggleArg").Field("id", a.id).Field("enabled", a.enabled);
}

struct RuleRunsArg {
  int64_t ruleId = 0;
};
void JsonFields(json::Binder& b, RuleRunsArg& a) { b.Name("commands.ruleRunsArg").Field("ruleId", a.ruleId); }

struct PinArg {
  int64_t id = 0;
  bool pinned = false;
};
void JsonFields(json::Binder& b, PinArg& a) { b.Name("commands.pinArg").Field("id", a.id).Field("pinned", a.pinned); }

// Optional ids keep "not given" apart from 0. With neither, the list is empty.
struct PinnedArg {
  std::optional<int64_t> contactId;
  std::optional<int64_t> dealId;
};
void JsonFields(json::Binder& b, PinnedArg& a) {
  b.Name("commands.pinnedArg").Field("contactId", a.contactId).Field("dealId", a.dealId);
}

// Limits in days. StagesSetHealth checks them: amber at least 1, red above amber and at most 365.
struct HealthArg {
  int64_t id = 0;
  int64_t amber = 0;
  int64_t red = 0;
};
void JsonFields(json::Binder& b, HealthArg& a) {
  b.Name("commands.healthArg").Field("id", a.id).Field("amber", a.amber).Field("red", a.red);
}

// How many log entries rule_runs lists.
constexpr int64_t kRuleRunsShown = 200;

}  // namespace

// Commands that change data go through WriteS, which leads to the state's OnWrite hook after the
// commit; lookups use db::ReadV and do not trigger it. Keep new commands on the right side, since
// queued rule notifications are sent from that hook.
void RegisterRules() {
  Register("rule_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::RulesList(q); }); }));
  Register("rule_save", Bind<RuleSaveArg>([](Ctx& c, RuleSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::RulesSave(q, a.rule); });
           }));
  Register("rule_toggle", Bind<RuleToggleArg>([](Ctx& c, RuleToggleArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::RulesToggle(q, a.id, a.enabled); });
           }));
  // An unknown id is no error. The rule's log entries go with it.
  Register("rule_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::RulesDelete(q, a.id); });
           }));
  // Stays on the read path although it takes a full rule: nothing is stored and no action runs.
  Register("rule_preview", Bind<RulePreviewArg>([](Ctx& c, RulePreviewArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::RulesPreviewRule(q, a.rule); });
           }));
  // Newest entries come first, so the cap cuts off the oldest.
  Register("rule_runs", Bind<RuleRunsArg>([](Ctx& c, RuleRunsArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::RulesRuns(q, a.ruleId, kRuleRunsShown); });
           }));
  // Unpinning takes the same path with `pinned` false; the limit of three and the notes-only check
  // apply to pinning.
  Register("activity_pin", Bind<PinArg>([](Ctx& c, PinArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ActivitiesPin(q, a.id, a.pinned); });
           }));
  Register("activities_pinned", Bind<PinnedArg>([](Ctx& c, PinnedArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ActivitiesPinned(q, a.contactId, a.dealId); });
           }));
  Register("stage_health_set", Bind<HealthArg>([](Ctx& c, HealthArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::StagesSetHealth(q, a.id, a.amber, a.red); });
           }));
}

}  // namespace qv::commands
