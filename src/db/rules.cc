/*
 * Stores automation rules and carries out their actions on contacts and deals. RulesOnEvent picks
 * the enabled rules for a trigger and filters them by config, entity and conditions, while
 * RulesRunTimeRules finds its records with one SQL query per rule; both then go through rulesFire.
 * A firing runs its actions inside a savepoint, logs the outcome in rule_runs and must happen
 * inside a write transaction, because notifications wait for the commit. RulesState is shared by
 * nested firings: its chain guard stops rules that keep setting each other off, and its notices
 * let notifications outlive a firing that is rolled back.
 */
#include "db/rules.h"

#include <charconv>
#include <functional>
#include <limits>
#include <type_traits>
#include <variant>

#include "apperr/error.h"
#include "db/activities.h"
#include "db/contacts.h"
#include "db/fieldvalues.h"
#include "db/followups.h"
#include "db/leads.h"
#include "db/moves.h"
#include "db/normalize.h"
#include "db/plans.h"
#include "json/strict.h"
#include "log/log.h"

namespace qv::db {

namespace {

// The action types JsonDecode accepts. A new one also needs a branch in rulesRunActions and in
// JsonWrite: neither has a final else, so it would otherwise do nothing when run and lose its
// fields when saved.
constexpr std::string_view kActionTypes[] = {"notify",     "add_tag",    "remove_tag",    "log_note",       "set_field",
                                             "move_stage", "start_plan", "set_lifecycle", "create_followup"};

// RuleFromRow scans these columns in this order, so the two must change together.
constexpr std::string_view kRuleColumns =
    "SELECT id, name, enabled, trigger, trigger_config, conditions, actions, position FROM rules";

using json::ExactMember;

Status TypeError(const json::Value& v, std::string_view expected) { return Fail(json::InvalidType(v, expected)); }

// An absent key and an explicit null both leave out as it was, so the default of the field stands;
// any other non-string is an error.
Status ReadText(const json::Value& a, std::string_view key, std::string& out) {
  const json::Value* v = ExactMember(a, key);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(*v, "a string");
  out = v->AsString();
  return {};
}

Status ReadInt(const json::Value& a, std::string_view key, int64_t& out) {
  const json::Value* v = ExactMember(a, key);
  if (!v || v->IsNull()) return {};
  out = QV_TRY(json::Integer(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64"));
  return {};
}

// A whole decimal number, optionally negative, nothing around it.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12a",
  // while an out-of-range number is caught by ec. It skips no leading space and takes no plus
  // sign, so " 12" and "+12" fail too.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An integer number: a plain decimal literal within 64 bits.
std::optional<int64_t> NumberInt(const json::Value& v) {
  if (!v.IsNumber() || v.IsFloat()) return std::nullopt;
  return v.Int64();
}

std::string JoinDetails(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

// JSON that cannot be parsed or decoded does not fail the row: the field keeps its default and the
// rule still loads, so one damaged rule cannot block the whole list. Lists are decoded into a
// local first, so a half-read one is never kept.
Result<Rule> RuleFromRow(const Row& r) {
  Rule rule;
  int64_t id = 0;
  std::optional<std::string> config, conditions;
  std::string actions;
  QV_TRY(r.Scan(id, rule.Name, rule.Enabled, rule.Trigger, config, conditions, actions, rule.Position));
  rule.ID = id;
  if (config) {
    if (auto v = json::Parse(*config)) rule.TriggerConfig = std::move(*v);
  }
  if (conditions) {
    if (auto v = json::Parse(*conditions)) {
      std::vector<FilterItem> items;
      if (json::Decode(*v, items)) rule.Conditions = std::move(items);
    }
  }
  if (auto v = json::Parse(actions)) {
    std::vector<RulesAction> list;
    if (json::Decode(*v, list)) rule.Actions = std::move(list);
  }
  return rule;
}

// The contact and deal a record belongs to.
struct Owners {
  std::optional<int64_t> contact;
  std::optional<int64_t> deal;
};

Result<Owners> rulesOwners(Q& q, FieldsEntity e, int64_t id) {
  Owners o;
  if (e == FieldsEntity::Contact) {
    o.contact = id;
  } else if (e == FieldsEntity::Deal) {
    o.deal = id;
    // The outer optional says whether the deal exists and the inner one whether its contact_id is
    // set; the contact is filled only when both hold.
    auto c = QV_TRY(QueryOpt<std::optional<int64_t>>(q, "SELECT contact_id FROM deals WHERE id = ?1", id));
    if (c && *c) o.contact = **c;
  }
  return o;
}

// The tag of a name (trimmed, lower-cased), made when asked and missing.
Result<std::optional<int64_t>> rulesTagID(Q& q, std::string_view name, bool create) {
  const std::string lower = UnicodeLower(UnicodeTrim(name));
  auto id = QV_TRY(QueryOpt<int64_t>(q, "SELECT id FROM tags WHERE lower(name) = ?1", lower));
  // A blank name never creates a tag. The empty result tells the caller, and add_tag turns it into
  // an error. A new tag is stored in its folded form, so " VIP " is saved as "vip".
  if (id || !create || lower.empty()) return id;
  return std::optional<int64_t>(QV_TRY(q.Exec("INSERT INTO tags (name) VALUES (?1)", lower)).lastInsertId);
}

// Hands one notification to the queue once the transaction has committed.
std::function<void()> rulesPost(RulesState& st, std::string title, std::string body) {
  // The closure holds a pointer to the queue and its own copies of the texts, so the rule may be
  // gone by the time it runs but the queue must still exist. It moves the texts out when called,
  // so it is good for one call.
  RulesNotifications* queue = &st.notifications;
  return [queue, title = std::move(title), body = std::move(body)]() mutable {
    queue->Push(std::move(title), std::move(body));
  };
}

Err NoContact() { return apperr::Validation("This deal has no contact"); }

// Runs the actions in order; the first failure ends them. details gets one text per action.
Status rulesRunActions(Q& q, RulesState& st, const Rule& rule, FieldsEntity e, int64_t recordId,
                       std::vector<std::string>& details) {
  // Read once before the first action, so all actions of this firing work on the same contact and
  // deal even if one of them changes the link.
  const Owners owners = QV_TRY(rulesOwners(q, e, recordId));
  for (const RulesAction& a : rule.Actions) {
    const std::string& t = a.Type;
    if (t == "notify") {
      std::string title = rule.Name;
      std::string body = a.Text + " — " + rulesLabel(q, e, recordId);
      // Delivered after the commit, so a rolled-back transaction drops it; a firing that fails
      // after it queues it again (see rulesFire).
      q.AfterCommit(rulesPost(st, title, body));
      // The closure above received copies, so the originals can be moved here. This second record
      // is what rulesFire queues again after a rollback.
      st.notices.emplace_back(std::move(title), std::move(body));
      details.push_back("notified");
    } else if (t == "add_tag") {
      if (!owners.contact) return Fail(NoContact());
      auto tag = QV_TRY(rulesTagID(q, a.Tag, true));
      if (!tag) return Fail(apperr::Validation("Name the tag"));
      const int64_t ids[] = {*owners.contact};
      QV_TRY(ContactsBulkTag(q, ids, *tag, true));
      details.push_back("tagged " + a.Tag);
    } else if (t == "remove_tag") {
      if (!owners.contact) return Fail(NoContact());
      auto tag = QV_TRY(rulesTagID(q, a.Tag, false));
      // A tag that does not exist cannot be on the contact, so there is nothing to do and the
      // action still counts as done.
      if (tag) {
        const int64_t ids[] = {*owners.contact};
        QV_TRY(ContactsBulkTag(q, ids, *tag, false));
      }
      details.push_back("removed tag " + a.Tag);
    } else if (t == "log_note") {
      QV_TRY(ActivitiesAdd(q, owners.contact, owners.deal, ActivityKindName(ActivityKind::Note), a.Text, std::nullopt));
      details.push_back("logged a note");
    } else if (t == "set_field") {
      QV_TRY(FieldsSetValue(q, e, recordId, a.Key, a.Value));
      details.push_back("set " + a.Key);
    } else if (t == "move_stage") {
      if (!owners.deal) return Fail(apperr::Validation("Only deals can move"));
      const int64_t stage = QV_TRY(QueryOne<int64_t>(q, "SELECT stage_id FROM deals WHERE id = ?1", *owners.deal));
      // A deal already in the wanted stage is left alone, which avoids a move that changes
      // nothing; the action still succeeds.
      if (stage != a.StageID) QV_TRY(DealsMoveTo(q, *owners.deal, a.StageID, std::nullopt, std::nullopt));
      details.push_back("moved the deal");
    } else if (t == "start_plan") {
      QV_TRY(PlansStart(q, a.PlanID, owners.contact, owners.deal));
      details.push_back("started a plan");
    } else if (t == "set_lifecycle") {
      if (!owners.contact) return Fail(NoContact());
      QV_TRY(LeadsSetLifecycle(q, *owners.contact, a.Lifecycle, std::nullopt));
      details.push_back("lifecycle " + a.Lifecycle);
    } else if (t == "create_followup") {
      FollowupInput in;
      in.ContactID = owners.contact;
      in.DealID = owners.deal;
      // A negative number of days counts as 0, so -3 gives the same due time as 0.
      in.DueAt = QV_TRY(PlansAddDays(q, q.Now(), std::max<int64_t>(a.Days, 0), false));
      in.Note = a.Note;
      QV_TRY(FollowupsCreate(q, in));
      details.push_back(Sprintf("follow-up “%s”", a.Note));
    }
  }
  return {};
}

// Raises the chain depth for one firing and lowers it on every way out.
class Deeper {
 public:
  explicit Deeper(RulesChain& c) : c_(c) { c_.Deeper(); }
  ~Deeper() { c_.Shallower(); }
  // A copy would lower the depth a second time when destroyed, so copying is ruled out.
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;

 private:
  RulesChain& c_;
};

}  // namespace

// ---- JSON -------------------------------------------------------------------------------------

Status JsonDecode(const json::Value& v, RulesAction& out) {
  if (!v.IsObject()) return TypeError(v, "internally tagged enum RulesAction");
  // Filled on the side and moved to out only at the end, so a failed decode leaves the caller's
  // action unchanged.
  RulesAction a;
  const json::Value* type = ExactMember(v, "type");
  if (!type) return Fail(json::MissingField("type"));
  if (!type->IsString()) return TypeError(*type, "a string");
  a.Type = type->AsString();
  bool known = false;
  for (std::string_view k : kActionTypes) known = known || a.Type == k;
  if (!known) {
    std::string list;
    for (std::string_view k : kActionTypes) {
      if (!list.empty()) list += ", ";
      list += "`" + std::string(k) + "`";
    }
    return Fail(Err::Plain("unknown variant `" + a.Type + "`, expected one of " + list));
  }
  // These fields are read whatever the type is, so a "days" of the wrong type is refused even in a
  // notify action that does not use it.
  QV_TRY(ReadInt(v, "days", a.Days));
  QV_TRY(ReadText(v, "note", a.Note));
  QV_TRY(ReadText(v, "tag", a.Tag));
  QV_TRY(ReadText(v, "key", a.Key));
  QV_TRY(ReadInt(v, "planId", a.PlanID));
  QV_TRY(ReadInt(v, "stageId", a.StageID));
  QV_TRY(ReadText(v, "text", a.Text));
  // The "value" key has two meanings: for set_field it is any JSON value, put through fieldsCanon,
  // and for set_lifecycle it must be a string and goes to Lifecycle. For other types it is
  // ignored.
  if (const json::Value* value = ExactMember(v, "value")) {
    if (a.Type == "set_field") {
      a.Value = fieldsCanon(*value);
    } else if (a.Type == "set_lifecycle") {
      if (!value->IsString()) return TypeError(*value, "a string");
      a.Lifecycle = value->AsString();
    }
  }
  out = std::move(a);
  return {};
}

// Writes only the members its type uses, so stray fields vanish on a save: a notify action that
// also carries a tag comes out with just type and text. Lifecycle is written under "value", which
// is where JsonDecode looks for it.
void JsonWrite(json::Writer& w, const RulesAction& a) {
  w.BeginObject().Member("type", a.Type);
  const std::string& t = a.Type;
  if (t == "notify" || t == "log_note")
    w.Member("text", a.Text);
  else if (t == "add_tag" || t == "remove_tag")
    w.Member("tag", a.Tag);
  else if (t == "set_field")
    w.Member("key", a.Key).Member("value", a.Value);
  else if (t == "move_stage")
    w.Member("stageId", a.StageID);
  else if (t == "start_plan")
    w.Member("planId", a.PlanID);
  else if (t == "set_lifecycle")
    w.Member("value", a.Lifecycle);
  else if (t == "create_followup")
    w.Member("days", a.Days).Member("note", a.Note);
  w.EndObject();
}

// The keys match those in JsonWrite for Rule below; a new field has to be added in both.
void JsonFields(json::Binder& b, Rule& r) {
  b.Name("db.Rule")
      .Field("id", r.ID)
      .Field("name", r.Name)
      .Field("enabled", r.Enabled)
      .Field("trigger", r.Trigger)
      .Field("triggerConfig", r.TriggerConfig)
      .Field("conditions", r.Conditions)
      .Field("actions", r.Actions)
      .Field("position", r.Position);
}

void JsonWrite(json::Writer& w, const Rule& r) {
  w.BeginObject()
      .Member("id", r.ID)
      .Member("name", r.Name)
      .Member("enabled", r.Enabled)
      .Member("trigger", r.Trigger)
      .Member("triggerConfig", r.TriggerConfig)
      .Member("conditions", r.Conditions)
      .Member("actions", r.Actions)
      .Member("position", r.Position)
      .EndObject();
}

// The kind of record follows from the trigger alone, except for the two time triggers, where the
// config may say "contact". All else falls to Deal, so no_activity without a config is about
// deals.
FieldsEntity Rule::Entity() const {
  if (Trigger == "contact_created" || Trigger == "contact_tagged") return FieldsEntity::Contact;
  if (Trigger == "followup_overdue" || Trigger == "no_activity") {
    const json::Value* e = TriggerConfig.IsObject() ? TriggerConfig.Find("entity") : nullptr;
    if (e && e->IsString() && e->AsString() == "contact") return FieldsEntity::Contact;
  }
  return FieldsEntity::Deal;
}

std::optional<int64_t> Rule::cfgI64(std::string_view key) const {
  if (!TriggerConfig.IsObject()) return std::nullopt;
  const json::Value* v = ExactMember(TriggerConfig, key);
  if (!v) return std::nullopt;
  // Only these two ids may also be given as text, so a stage_id of "7" reads as 7; under any other
  // key a string counts as not set.
  if (v->IsString() && (key == "stage_id" || key == "tag_id")) return ParseInt(v->AsString());
  return NumberInt(*v);
}

int64_t Rule::Days() const {
  const json::Value* v = TriggerConfig.IsObject() ? ExactMember(TriggerConfig, "days") : nullptr;
  std::optional<int64_t> d = v ? NumberInt(*v) : std::nullopt;
  // Missing or not a whole number means 14, and that includes the text "30", since only JSON
  // numbers are read here. A negative number is raised to 0, which puts the cut-off at the present
  // moment.
  if (!d) return 14;
  return std::max<int64_t>(*d, 0);
}

// ---- store ------------------------------------------------------------------------------------

Result<std::vector<Rule>> RulesList(Q& q) {
  return QueryList<Rule>(q, std::string(kRuleColumns) + " ORDER BY position, id", RuleFromRow);
}

Result<Rule> RulesGet(Q& q, int64_t id) {
  auto r = QueryRow<Rule>(q, std::string(kRuleColumns) + " WHERE id = ?1", RuleFromRow, id);
  // Only the missing row is turned into a not-found error for the user; other database errors pass
  // through unchanged.
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("rule"));
  return r;
}

Status rulesValidate(Q& q, const Rule& r) {
  if (UnicodeTrim(r.Name).empty()) return Fail(apperr::Validation("Give the rule a name"));
  bool known = false;
  for (std::string_view t : kRuleTriggers) known = known || r.Trigger == t;
  if (!known) return Fail(apperr::Validation("Unknown trigger %s", r.Trigger));
  if (r.Actions.empty()) return Fail(apperr::Validation("Add at least one action"));
  // The stage is required because rulesMatchesConfig lets a deal_stage_entered rule without one
  // match nothing, so such a rule would never fire.
  if (r.Trigger == "deal_stage_entered" && !r.cfgI64("stage_id")) return Fail(apperr::Validation("Choose the stage"));
  // A firing for a contact has no deal, so move_stage would fail each time; it is refused before
  // the rule is stored.
  if (r.Entity() == FieldsEntity::Contact) {
    for (const RulesAction& a : r.Actions) {
      if (a.Type == "move_stage") return Fail(apperr::Validation("Only deal rules can move a deal"));
    }
  }
  auto blank = [](std::string_view s) { return UnicodeTrim(s).empty(); };
  for (const RulesAction& a : r.Actions) {
    const std::string& t = a.Type;
    if ((t == "notify" || t == "log_note") && blank(a.Text)) return Fail(apperr::Validation("Write the text"));
    if ((t == "add_tag" || t == "remove_tag") && blank(a.Tag)) return Fail(apperr::Validation("Name the tag"));
    if (t == "set_field" && blank(a.Key)) return Fail(apperr::Validation("Choose the field"));
    if (t == "move_stage" && a.StageID < 1) return Fail(apperr::Validation("Choose the stage to move to"));
    if (t == "start_plan" && a.PlanID < 1) return Fail(apperr::Validation("Choose the plan to start"));
    if (t == "set_lifecycle" && blank(a.Lifecycle)) return Fail(apperr::Validation("Choose the lifecycle stage"));
  }
  QuerySpec spec;
  spec.Filters = r.Conditions;
  // Runs the conditions once, asking for 0 records, and drops the result. A condition the query
  // code refuses is thus reported on saving instead of when an event fires.
  QV_TRY(QueryRun(q, r.Entity(), int64_t{0}, std::nullopt, spec));
  return {};
}

Result<Rule> RulesSave(Q& q, const Rule& r) {
  QV_TRY(rulesValidate(q, r));
  std::optional<std::string> config;
  // A JSON null config is stored as SQL NULL, which RuleFromRow reads back as the default.
  if (!r.TriggerConfig.IsNull()) config = json::Encode(r.TriggerConfig);
  const std::string conditions = json::Encode(r.Conditions);
  const std::string actions = json::Encode(r.Actions);
  const std::string name(UnicodeTrim(r.Name));
  int64_t id = 0;
  if (r.ID) {
    id = *r.ID;
    // Position is left out, so an edited rule keeps its place in the order. An unknown id updates
    // no row, and the RulesGet at the end then reports that the rule was not found.
    QV_TRY(q.Exec(
        "UPDATE rules SET name = ?2, enabled = ?3, trigger = ?4, trigger_config = ?5, conditions = ?6, actions = ?7 "
        "WHERE id = ?1",
        id, name, r.Enabled, r.Trigger, config, conditions, actions));
  } else {
    // A new rule goes last: with a highest position of 4 it gets 5. On an empty table max() is
    // NULL, so coalesce gives 0.
    const int64_t position = QV_TRY(QueryOne<int64_t>(q, "SELECT coalesce(max(position) + 1, 0) FROM rules"));
    id = QV_TRY(q.Exec("INSERT INTO rules (name, enabled, trigger, trigger_config, conditions, actions, position) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       name, r.Enabled, r.Trigger, config, conditions, actions, position))
             .lastInsertId;
  }
  // Read back so the caller gets what was stored, with the name trimmed and unused action fields
  // gone.
  return RulesGet(q, id);
}

Result<Rule> RulesToggle(Q& q, int64_t id, bool enabled) {
  // An unknown id changes nothing here, and RulesGet then answers with not found.
  QV_TRY(q.Exec("UPDATE rules SET enabled = ?2 WHERE id = ?1", id, enabled));
  return RulesGet(q, id);
}

Status RulesDelete(Q& q, int64_t id) {
  // Deleting an id that does not exist also succeeds.
  QV_TRY(q.Exec("DELETE FROM rules WHERE id = ?1", id));
  return {};
}

// The name to show for a record, as it is now. A failed lookup is not passed on: a record 12 that
// is gone, or cannot be read, shows as "#12".
std::string rulesLabel(Q& q, FieldsEntity e, int64_t id) {
  std::string_view sql = "SELECT name FROM companies WHERE id = ?1";
  if (e == FieldsEntity::Contact)
    sql = "SELECT name FROM contacts WHERE id = ?1";
  else if (e == FieldsEntity::Deal)
    sql = "SELECT title FROM deals WHERE id = ?1";
  auto label = QueryOne<std::string>(q, sql, id);
  if (!label) return "#" + std::to_string(id);
  return *label;
}

Result<std::vector<RunRow>> RulesRuns(Q& q, int64_t ruleId, int64_t limit) {
  // Newest first, with the higher id first among runs of the same second. The rows are read in
  // full before the labels are looked up with queries of their own, so the names are today's and
  // not those at the time of the run.
  auto rows = QV_TRY(QueryList<RunRow>(
      q,
      "SELECT id, entity, record_id, status, detail, at FROM rule_runs WHERE rule_id = ?1 ORDER BY at DESC, id DESC "
      "LIMIT ?2",
      [](const Row& r) -> Result<RunRow> {
        RunRow row;
        QV_TRY(r.Scan(row.ID, row.Entity, row.RecordID, row.Status, row.Detail, row.At));
        return row;
      },
      ruleId, limit));
  for (RunRow& row : rows) {
    if (auto e = FieldsEntityParse(row.Entity)) row.Label = rulesLabel(q, *e, row.RecordID);
  }
  return rows;
}

// The status has an effect beyond display: rulesTimeQuery holds a record back only on account of
// its 'ok' runs, not "error" or "skipped" ones.
Status rulesLogRun(Q& q, int64_t ruleId, FieldsEntity e, int64_t recordId, std::string_view status,
                   std::optional<std::string_view> detail) {
  QV_TRY(
      q.Exec("INSERT INTO rule_runs (rule_id, entity, record_id, status, detail, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             ruleId, AsStr(e), recordId, status, detail, q.Now()));
  return {};
}

// ---- guard and queue --------------------------------------------------------------------------

int RulesChain::Enter() {
  std::lock_guard g(mu_);
  // Depth 0 means no firing is under way, so this event starts a new chain and old marks are
  // dropped. An event raised by a rule's action arrives at a higher depth and keeps them. The
  // depth itself is raised by the Deeper guard, not here.
  if (depth_ == 0) fired_ = {};
  return depth_;
}

bool RulesChain::Mark(int64_t ruleId, FieldsEntity e, int64_t recordId) {
  std::lock_guard g(mu_);
  // Testing and marking are one step under the lock: emplace reports false when this rule, entity
  // kind and record were already in the set.
  return fired_.emplace(ruleId, int(e), recordId).second;
}

void RulesChain::NewChain() {
  std::lock_guard g(mu_);
  // Clears the marks at any depth, unlike Enter, so it belongs only between firings.
  fired_ = {};
}

void RulesChain::Deeper() {
  std::lock_guard g(mu_);
  ++depth_;
}

void RulesChain::Shallower() {
  std::lock_guard g(mu_);
  --depth_;
}

int RulesChain::Depth() {
  std::lock_guard g(mu_);
  return depth_;
}

void RulesNotifications::Push(std::string title, std::string body) {
  std::lock_guard g(mu_);
  items_.emplace_back(std::move(title), std::move(body));
}

std::vector<std::pair<std::string, std::string>> RulesNotifications::Take() {
  std::lock_guard g(mu_);
  // Leaves the list empty, so each notification is handed out once.
  return std::exchange(items_, {});
}

// ---- firing -----------------------------------------------------------------------------------

bool rulesMatchesConfig(const Rule& rule, const RuleDetail& detail) {
  if (rule.Trigger == "contact_tagged") {
    auto tag = rule.cfgI64("tag_id");
    // With no tag in the config, any tag will do.
    return !tag || detail.Int() == tag;
  }
  if (rule.Trigger == "deal_stage_entered") {
    auto stage = rule.cfgI64("stage_id");
    // Here a missing stage means no match, the opposite of the tag case above.
    return stage && detail.Int() == stage;
  }
  if (rule.Trigger == "quote_status") {
    const json::Value* status = rule.TriggerConfig.IsObject() ? ExactMember(rule.TriggerConfig, "status") : nullptr;
    // Without a status text in the config, the rule matches each status change.
    if (!status || !status->IsString()) return true;
    return detail.Text() && *detail.Text() == status->AsString();
  }
  return true;
}

Status rulesFire(Q& q, RulesState& st, const Rule& rule, FieldsEntity e, int64_t recordId) {
  AfterCommitQueue* after = q.Pending();
  if (!after) return Fail(apperr::Internal("rules fire only inside a write transaction"));
  // Keeps a failing rule from losing the writes of the event that set it off. Nested firings use
  // the same savepoint name, and SQLite applies ROLLBACK TO and RELEASE to the most recent one, so
  // each level ends its own.
  QV_TRY(q.Exec("SAVEPOINT rule_fire"));
  // Both marks must be taken before the first action, since they tell what this firing added. With
  // 2 notices already recorded, noticeMark is 2, and a failure queues again only those from index
  // 2 on.
  const size_t mark = after->Mark();
  const size_t noticeMark = st.notices.size();
  std::vector<std::string> details;
  Status ran;
  {
    // The block ends the guard before Forget looks at the depth. If it lived until the function
    // returned, the outermost firing would not see 0 in time and its notices would stay behind.
    Deeper deeper(st.chain);
    ran = rulesRunActions(q, st, rule, e, recordId, details);
  }
  // Once the outermost firing is over nothing can take its notifications back but the
  // transaction's own rollback.
  struct Forget {
    RulesState& st;
    ~Forget() {
      // Runs on each way out. At a higher depth the notices are kept, because the outer firing may
      // still fail and has to queue them again.
      if (st.chain.Depth() == 0) st.notices.clear();
    }
  } forget{st};
  if (!ran) {
    // Undoes what the actions and the rules they set off wrote, their after-commit work
    // included; the notifications they asked for are queued again.
    QV_TRY(q.Exec("ROLLBACK TO rule_fire; RELEASE rule_fire"));
    // Dropping comes first: it removes the notifications queued by the actions together with the
    // other after-commit work, so adding them back below does not deliver them twice. Those of a
    // nested firing are still in notices and are covered as well.
    after->DropTo(mark);
    for (size_t i = noticeMark; i < st.notices.size(); ++i) {
      after->Add(rulesPost(st, st.notices[i].first, st.notices[i].second));
    }
    const apperr::ErrorPtr why = apperr::From(ran.error());
    // A failed rule is logged and then counts as handled, so the caller gets success and the
    // event's transaction goes on. Written after the rollback, or the log entry would be undone
    // too.
    return rulesLogRun(q, *rule.ID, e, recordId, "error", why->Message);
  }
  QV_TRY(q.Exec("RELEASE rule_fire"));
  const std::string detail = JoinDetails(details);
  QV_TRY(rulesLogRun(q, *rule.ID, e, recordId, "ok", detail));
  // Looked up again because the actions may have changed which contact the deal belongs to.
  const Owners owners = QV_TRY(rulesOwners(q, e, recordId));
  if (owners.contact || owners.deal) {
    QV_TRY(ActivitiesAdd(q, owners.contact, owners.deal, ActivityKindName(ActivityKind::Rule),
                         Sprintf("Rule: %s — %s", rule.Name, detail), std::nullopt));
  }
  return {};
}

Status RulesOnEvent(Q& q, RulesState& st, std::string_view trigger, std::string_view entity, int64_t recordId,
                    const RuleDetail& detail) {
  // Loaded in full before any rule fires, so a change to the rules table on the way does not alter
  // this round.
  auto rules =
      QV_TRY(QueryList<Rule>(q, std::string(kRuleColumns) + " WHERE enabled = 1 AND trigger = ?1 ORDER BY position, id",
                             RuleFromRow, trigger));
  if (rules.empty()) return {};
  // The depth is taken once, before firing, and holds for all rules of this event.
  const int entry = st.chain.Enter();
  for (const Rule& rule : rules) {
    const FieldsEntity e = rule.Entity();
    // Rules that do not fit the event are passed over without a log entry; only the depth limit
    // and repeats are logged as skipped.
    if (!rulesMatchesConfig(rule, detail) || AsStr(e) != entity) continue;
    if (entry >= kRulesMaxDepth) {
      QV_TRY(rulesLogRun(q, *rule.ID, e, recordId, "skipped",
                         Sprintf("Stopped: more than %d rules in a row", kRulesMaxDepth)));
      continue;
    }
    // Marked before the conditions: a rule looked at once for a record is not looked at again
    // in this chain.
    if (!st.chain.Mark(*rule.ID, e, recordId)) {
      QV_TRY(rulesLogRun(q, *rule.ID, e, recordId, "skipped", "Already ran for this record in this chain"));
      continue;
    }
    // Checked just before each firing, so the conditions see what earlier rules in this loop
    // wrote.
    if (!QV_TRY(QueryMatches(q, e, rule.Conditions, recordId))) continue;
    QV_TRY(rulesFire(q, st, rule, e, recordId));
  }
  return {};
}

// ---- time-based rules ---------------------------------------------------------------------------

namespace {

// The records of a time rule that can fire: live, quiet or overdue since at or before the
// cut-off, satisfying the conditions, and (unless for a preview) not acted on since. Ordered by
// since, then id.
Result<std::vector<rulesCandidate>> rulesTimeQuery(Q& q, const Rule& rule, int64_t limit, bool untouched) {
  std::vector<rulesCandidate> out;
  const bool overdue = rule.Trigger == "followup_overdue";
  if (!overdue && rule.Trigger != "no_activity") return out;
  const FieldsEntity e = rule.Entity();
  const bool contact = e == FieldsEntity::Contact;
  // Times are in seconds. With 14 days and a present time of 2000000, the cut-off is 2000000 -
  // 1209600 = 790400.
  const int64_t cutoff = q.Now() - rule.Days() * 86400;

  // The placeholders have no numbers, so values must be added in the order they appear in the
  // finished SQL: the cut-off inside the follow-up subquery, the values of the conditions, the
  // outer cut-off, the rule id and entity, and last the limit.
  QueryArgs args;
  std::string from;
  std::string since;
  if (overdue) {
    args.emplace_back(cutoff);
    const std::string col = contact ? "contact_id" : "deal_id";
    // Each record comes out once, with its earliest open follow-up as since. When that one is
    // done, since moves to the next due time, which lets the rule fire again for the record.
    from = "FROM (SELECT " + col + " AS rid, min(due_at) AS due FROM followups WHERE " + col +
           " IS NOT NULL AND done_at IS NULL AND deleted_at IS NULL AND due_at <= ? GROUP BY " + col + ") x JOIN " +
           (contact ? "contacts c ON c.id = x.rid" : "deals d ON d.id = x.rid JOIN stages s ON s.id = d.stage_id");
    since = "x.due";
  } else if (contact) {
    from = "FROM contacts c";
    // The latest of last contact, creation and newest activity. Entries of kind 'rule' are left
    // out, so a rule's own note does not end the quiet time. The coalesce calls are needed because
    // SQLite's max() with several arguments is NULL as soon as one of them is.
    since =
        "max(coalesce(c.last_contacted_at, 0), c.created_at, coalesce((SELECT max(a.created_at) FROM activities a "
        "WHERE a.contact_id = c.id AND a.kind != 'rule'), 0))";
  } else {
    from = "FROM deals d JOIN stages s ON s.id = d.stage_id";
    since =
        "coalesce((SELECT max(a.created_at) FROM activities a WHERE a.deal_id = d.id AND a.kind != 'rule'), "
        "d.created_at)";
  }
  const std::string alias = contact ? "c" : "d";
  std::vector<std::string> conj{alias + ".deleted_at IS NULL"};
  QuerySpec spec;
  spec.Filters = rule.Conditions;
  for (std::string& c : QV_TRY(QueryWhereSql(q, e, args, spec))) conj.push_back(std::move(c));
  std::string where;
  for (size_t i = 0; i < conj.size(); ++i) where += (i ? " AND " : "") + conj[i];

  // Qualified names throughout: inside the run-log test a bare "id" would be the run's own id.
  std::string sql = "SELECT cand.id, cand.since FROM (SELECT " + alias + ".id AS id, " + since + " AS since " + from +
                    " WHERE " + where + ") cand WHERE cand.since <= ?";
  args.emplace_back(cutoff);
  // A successful run at or after since holds the record back. Given since 1000 and a run at 2000
  // it stays out; new activity at 3000 moves since past the run and lets it return once the
  // cut-off reaches it. A failed run does not count, so the record is tried again in the next
  // pass.
  if (untouched) {
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM rule_runs r WHERE r.rule_id = ? AND r.entity = ? AND "
        "r.record_id = cand.id AND r.status = 'ok' AND r.at >= cand.since)";
    args.emplace_back(rule.ID.value_or(0));
    args.emplace_back(std::string(AsStr(e)));
  }
  sql += " ORDER BY cand.since, cand.id LIMIT ?";
  args.emplace_back(limit);

  std::vector<Arg> bound;
  bound.reserve(args.size());
  for (const QueryArg& a : args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // An empty variant is bound as SQL NULL; the other types are passed on as they are.
          if constexpr (std::is_same_v<T, std::monostate>)
            bound.emplace_back(nullptr);
          else
            bound.emplace_back(v);
        },
        a);
  }
  auto rows = QV_TRY(q.QueryA(sql, bound));
  while (rows.Next()) {
    rulesCandidate c;
    QV_TRY(rows.row().Scan(c.ID, c.Since));
    out.push_back(c);
  }
  // The loop also ends when a step fails, so without this check a short list would pass for a full
  // one.
  QV_TRY(rows.Error());
  return out;
}

// One rule's firings of a pass; answers how many.
Result<int64_t> rulesRunTimeRule(Q& q, RulesState& st, const Rule& rule) {
  // The list is complete before the first firing, so what the actions write cannot change which
  // records this pass visits.
  const auto candidates = QV_TRY(rulesTimeCandidates(q, rule, kRulesTimeLimit));
  const FieldsEntity e = rule.Entity();
  int64_t fired = 0;
  for (const rulesCandidate& c : candidates) {
    // Each record starts its own chain. The depth is above 0 while actions run, so Enter would not
    // clear the marks, and rules set off for one record would still be blocked by those of the one
    // before.
    st.chain.NewChain();
    QV_TRY(rulesFire(q, st, rule, e, c.ID));
    // Counts firings whose actions failed as well, because rulesFire logs these and returns
    // success.
    ++fired;
  }
  return fired;
}

}  // namespace

Result<std::vector<rulesCandidate>> rulesTimeCandidates(Q& q, const Rule& rule, int64_t limit) {
  return rulesTimeQuery(q, rule, limit, true);
}

Result<int64_t> RulesRunTimeRules(Q& q, RulesState& st) {
  const auto rules = QV_TRY(RulesList(q));
  int64_t total = 0;
  for (const Rule& rule : rules) {
    if (!rule.Enabled || (rule.Trigger != "no_activity" && rule.Trigger != "followup_overdue")) continue;
    // One rule's failure undoes only its own firings of this pass (notifications included);
    // the others go on.
    int64_t fired = 0;
    Status st1 = Savepoint(q, "time_rule", [&](Q& q2) -> Status {
      fired = QV_TRY(rulesRunTimeRule(q2, st, rule));
      return {};
    });
    if (!st1) {
      log::Warn("time rule failed", {{"rule", *rule.ID}, {"err", st1.error()}});
      continue;
    }
    // Added only when the savepoint went through, so firings that were undone are not in the
    // total.
    total += fired;
  }
  return total;
}

Result<RulesPreview> RulesPreviewRule(Q& q, const Rule& rule) {
  RulesPreview out;
  const FieldsEntity e = rule.Entity();
  if (rule.Trigger == "no_activity" || rule.Trigger == "followup_overdue") {
    // Passing false keeps records the rule has already acted on in the preview. Total is the
    // number of rows fetched and so stops at kRulesPreviewLimit.
    const auto matches = QV_TRY(rulesTimeQuery(q, rule, kRulesPreviewLimit, false));
    out.Total = int64_t(matches.size());
    for (size_t i = 0; i < matches.size() && i < size_t(kRulesPreviewShown); ++i) {
      out.Records.push_back({matches[i].ID, rulesLabel(q, e, matches[i].ID)});
    }
    return out;
  }
  QuerySpec spec;
  spec.Filters = rule.Conditions;
  // An event cannot be looked up afterwards, so the preview adds a filter for the state it leaves
  // behind: deal_won becomes status is won. A trigger without a branch below, such as
  // contact_created, is previewed by its conditions alone.
  auto extra = [&](std::string field, std::string op, json::Value value) {
    FilterItem f;
    f.Cond = Cond{std::move(field), std::move(op), std::move(value)};
    spec.Filters.push_back(std::move(f));
  };
  if (rule.Trigger == "deal_won")
    extra("status", "is", json::Value("won"));
  else if (rule.Trigger == "deal_lost")
    extra("status", "is", json::Value("lost"));
  else if (rule.Trigger == "contact_tagged") {
    if (auto tag = rule.cfgI64("tag_id")) extra("tags", "contains", json::Value(*tag));
  } else if (rule.Trigger == "deal_stage_entered") {
    auto stage = rule.cfgI64("stage_id");
    extra("stage_id", "is", stage ? json::Value(*stage) : json::Value());
  }
  const QueryResult r = QV_TRY(QueryRun(q, e, kRulesPreviewShown, std::nullopt, spec));
  // Total comes from the query, while Records holds just the ids it returned under the display
  // limit.
  out.Total = r.Total;
  for (int64_t id : r.IDs) out.Records.push_back({id, rulesLabel(q, e, id)});
  return out;
}

}  // namespace qv::db
