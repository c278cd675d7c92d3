#pragma once
// Automation rules: when something happens to a contact or a deal (the trigger) and the record
// satisfies the conditions, run the actions. The store, its checks and the run log, and the
// firing on record events inside the writer's own transaction.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "apperr/err.h"
#include "db/automation.h"
#include "db/db.h"
#include "db/fields.h"
#include "db/query.h"
#include "json/bind.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

// One action. Holds the members of every type; its JSON form holds only its own type's keys.
struct RulesAction {
  std::string Type;  // notify, add_tag, remove_tag, log_note, set_field, move_stage, start_plan,
                     // set_lifecycle, create_followup
  int64_t Days = 0;
  std::string Note;
  std::string Tag;
  std::string Key;
  json::Value Value;  // set_field: canonical, numbers exact
  std::string Lifecycle;
  int64_t PlanID = 0;
  int64_t StageID = 0;
  std::string Text;

  bool operator==(const RulesAction&) const = default;
};
// A type outside the nine: "unknown variant `x`, expected one of …".
Status JsonDecode(const json::Value& v, RulesAction& a);
void JsonWrite(json::Writer& w, const RulesAction& a);

struct Rule {
  std::optional<int64_t> ID;
  std::string Name;
  bool Enabled = false;
  std::string Trigger;
  json::Value TriggerConfig;  // null: none; only an object is read
  std::vector<FilterItem> Conditions;
  std::vector<RulesAction> Actions;
  int64_t Position = 0;  // never taken from input

  bool operator==(const Rule&) const = default;

  // The record type the rule acts on.
  FieldsEntity Entity() const;
  // An integer member of the config: a plain decimal integer number (or, for stage_id and
  // tag_id, a string holding one); fractions and exponents count as absent.
  std::optional<int64_t> cfgI64(std::string_view key) const;
  // The waiting period of a time trigger: 14 when absent or unreadable, never below 0.
  int64_t Days() const;
};
void JsonFields(json::Binder& b, Rule& r);
void JsonWrite(json::Writer& w, const Rule& r);

// One entry of the run log, as listed.
struct RunRow {
  int64_t ID = 0;
  std::string Entity;
  int64_t RecordID = 0;
  std::string Label;
  std::string Status;  // ok, skipped, error
  std::optional<std::string> Detail;
  int64_t At = 0;

  bool operator==(const RunRow&) const = default;
};
inline void JsonWrite(json::Writer& w, const RunRow& r) {
  w.BeginObject()
      .Member("id", r.ID)
      .Member("entity", r.Entity)
      .Member("recordId", r.RecordID)
      .Member("label", r.Label)
      .Member("status", r.Status)
      .Member("detail", r.Detail)
      .Member("at", r.At)
      .EndObject();
}

// The nine triggers, in the order validation searches them.
inline constexpr std::string_view kRuleTriggers[] = {"deal_stage_entered", "deal_created",     "deal_won",
                                                     "deal_lost",          "contact_created",  "contact_tagged",
                                                     "quote_status",       "followup_overdue", "no_activity"};
// Rules stop firing in a chain once this many are running inside each other.
inline constexpr int kRulesMaxDepth = 5;

// ---- store ------------------------------------------------------------------------------------

// Every rule by position, then id. Rows whose config, conditions or actions do not read come
// back without them.
Result<std::vector<Rule>> RulesList(Q& q);
// not_found "rule not found".
Result<Rule> RulesGet(Q& q, int64_t id);
// Checks, then inserts (no id: position after the last) or updates (position kept); re-read.
Result<Rule> RulesSave(Q& q, const Rule& rule);
Result<Rule> RulesToggle(Q& q, int64_t id, bool enabled);
// Its run log goes with it; a missing id is no error.
Status RulesDelete(Q& q, int64_t id);
// The rule's log, newest first, each entry labelled.
Result<std::vector<RunRow>> RulesRuns(Q& q, int64_t ruleId, int64_t limit);
// A record's label (contact name, deal title, else company name), read whether or not it is
// in the bin; "#id" when the row is missing.
std::string rulesLabel(Q& q, FieldsEntity e, int64_t id);
Status rulesLogRun(Q& q, int64_t ruleId, FieldsEntity e, int64_t recordId, std::string_view status,
                   std::optional<std::string_view> detail);
Status rulesValidate(Q& q, const Rule& r);

// ---- firing -----------------------------------------------------------------------------------

// The chain guard: how deep rules run inside each other, and which (rule, record) pairs ran in
// the current chain. The mutex is held only while these are read or changed.
class RulesChain {
 public:
  // Starts a chain when none runs; answers the depth at entry.
  int Enter();
  // Notes the pair; false when it was already there in this chain.
  bool Mark(int64_t ruleId, FieldsEntity e, int64_t recordId);
  // Starts a new chain whatever runs (a time rule's firing).
  void NewChain();
  void Deeper();
  void Shallower();
  int Depth();

 private:
  std::mutex mu_;
  int depth_ = 0;
  std::set<std::tuple<int64_t, int, int64_t>> fired_;
};

// Notifications rules asked for: (title, body) pairs, taken by the flush after commits.
class RulesNotifications {
 public:
  void Push(std::string title, std::string body);
  std::vector<std::pair<std::string, std::string>> Take();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// One guard and one queue per automation.
struct RulesState {
  RulesChain chain;
  RulesNotifications notifications;
  // The notifications asked for by the firings still running (writer only), so that a failed
  // firing can queue again those its rollback dropped.
  std::vector<std::pair<std::string, std::string>> notices;
};

// Fires the enabled rules of the trigger whose config and record type fit the event and whose
// conditions hold for the record. A failing action is logged, not returned; reading the rules,
// testing conditions, savepoints and the log are.
Status RulesOnEvent(Q& q, RulesState& st, std::string_view trigger, std::string_view entity, int64_t recordId,
                    const RuleDetail& detail);
// Runs one rule's actions for one record in the savepoint rule_fire, and logs the outcome.
Status rulesFire(Q& q, RulesState& st, const Rule& rule, FieldsEntity e, int64_t recordId);
// Whether the rule's config fits the event's detail.
bool rulesMatchesConfig(const Rule& rule, const RuleDetail& detail);

// ---- time-based rules ---------------------------------------------------------------------------

// A record a time rule may act on, and since when it has been quiet or overdue.
struct rulesCandidate {
  int64_t ID = 0;
  int64_t Since = 0;
};

// One previewed record; JSON [id, label].
struct RulesRecord {
  int64_t ID = 0;
  std::string Label;
  bool operator==(const RulesRecord&) const = default;
};
inline void JsonWrite(json::Writer& w, const RulesRecord& r) { w.BeginArray().Val(r.ID).Val(r.Label).EndArray(); }

struct RulesPreview {
  int64_t Total = 0;
  std::vector<RulesRecord> Records;
};
inline void JsonWrite(json::Writer& w, const RulesPreview& p) {
  w.BeginObject().Member("total", p.Total).Member("records", p.Records).EndObject();
}

// At most this many firings of one rule in one pass.
inline constexpr int64_t kRulesTimeLimit = 1000;
// A preview counts at most this many matches and lists the first of them.
inline constexpr int64_t kRulesPreviewLimit = 5000;
inline constexpr int64_t kRulesPreviewShown = 100;

// The records a time rule can fire for now: live records quiet (or overdue) since at or before
// the cut-off that satisfy the conditions and that the rule has not acted on since; oldest
// first (since, then id), at most limit. Other triggers have none.
Result<std::vector<rulesCandidate>> rulesTimeCandidates(Q& q, const Rule& rule, int64_t limit);
// One pass over the enabled time rules, inside the caller's write transaction; answers the
// number of firings. Each rule runs in a savepoint of its own: one that fails is undone, logged
// ("time rule failed") and passed over. Fails only when the rules cannot be read.
Result<int64_t> RulesRunTimeRules(Q& q, RulesState& st);
// Which records the rule (saved or not, on or off) would act on now; writes nothing.
Result<RulesPreview> RulesPreviewRule(Q& q, const Rule& rule);

}  // namespace qv::db
