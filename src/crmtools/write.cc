/*
 * Builds the catalogue that describes the write tools to the model, and converts the two nested
 * argument types, quote lines and rule actions, from and to JSON. Small helpers assemble the
 * schema fragments, and WriteSpecs combines them into one spec per tool. Rule actions are driven
 * by a single table of variants that both the schema and the decoder read, so what is advertised
 * and what is accepted come from the same list. Nothing here touches the database; the code only
 * describes, checks and converts arguments.
 */
#include "crmtools/write.h"

#include <map>

#include "apperr/printf.h"

namespace qv::crmtools {

namespace {

// Property schemas of the write tools: a description only where one is given.
json::Value Typed(json::Value type, std::string_view description, std::string_view format = {}) {
  // The type is a JSON value because a schema type may be one name or an array of names. An empty
  // format or description leaves its key out instead of writing an empty string.
  json::Value p = json::Value::MakeObject();
  p.Set("type", std::move(type));
  if (!format.empty()) p.Set("format", format);
  if (!description.empty()) p.Set("description", description);
  return p;
}
// OrNull("integer") gives ["integer","null"], the schema form of a field that may be sent as null.
json::Value OrNull(std::string_view type) {
  json::Value t = json::Value::MakeArray();
  t.Push(type);
  t.Push("null");
  return t;
}
// In this family the Opt versions only make the type nullable. Whether a field must be present is
// set apart from that, by the true at the end of its Field entry.
json::Value Text(std::string_view description = {}) { return Typed("string", description); }
json::Value OptText(std::string_view description = {}) { return Typed(OrNull("string"), description); }
json::Value Int(std::string_view description = {}) { return Typed("integer", description, "int64"); }
json::Value OptInt(std::string_view description = {}) { return Typed(OrNull("integer"), description, "int64"); }
json::Value Number(std::string_view description = {}) { return Typed("number", description, "double"); }
json::Value OptNumber(std::string_view description = {}) { return Typed(OrNull("number"), description, "double"); }
// The type is a parameter so that a list can be nullable too, as the lines of update_quote are.
json::Value ArrayOf(json::Value type, json::Value items, std::string_view description = {}) {
  json::Value p = json::Value::MakeObject();
  p.Set("type", std::move(type));
  p.Set("items", std::move(items));
  if (!description.empty()) p.Set("description", description);
  return p;
}

// Puts Risk::Write on each spec, so no entry in the catalogue has to state it.
ToolSpec Write(std::string_view name, std::string_view description, std::vector<Field> fields) {
  return ToolSpec{std::string(name), std::string(description), Risk::Write, ObjectSchema(fields)};
}

// The rule action variants and their fields, in order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& Variants() {
  // Built once and kept for the life of the program, because JsonDecode holds a pointer into it. A
  // new variant also needs its name in the decoder's error text and, if it has a new field, a
  // member in DraftRuleAction and a branch in both the decoder and JsonWrite.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> v = {
      {"create_followup", {"days", "note"}},
      {"add_tag", {"tag"}},
      {"set_lifecycle", {"value"}},
      {"log_note", {"text"}},
      {"notify", {"text"}},
  };
  return v;
}

}  // namespace

// The property names must match those bound for QuoteLineWire, since the decoder refuses others.
// Only quantity is required, which the decoder checks as well.
json::Value QuoteLineSchema() {
  return ObjectSchema({
      {"product_id", OptInt("A catalog product; its name and price are used unless given here.")},
      {"description", OptText()},
      {"quantity", Number(), true},
      {"unit_price", OptNumber("Unit price in major units.")},
  });
}

// Gives one closed shape per variant, told apart by a constant type. For add_tag that is an object
// whose type must be "add_tag" and which needs a string tag.
json::Value DraftRuleActionSchema() {
  json::Value variants = json::Value::MakeArray();
  for (const auto& [name, fields] : Variants()) {
    json::Value type = json::Value::MakeObject();
    type.Set("type", "string");
    type.Set("const", name);
    std::vector<Field> list = {{"type", std::move(type), true}};
    // Every field of a variant is required. Only days is a number; a new numeric field would need
    // its own case here.
    for (std::string_view f : fields) list.push_back({std::string(f), f == "days" ? Int() : Text(), true});
    variants.Push(ObjectSchema(list));
  }
  json::Value s = json::Value::MakeObject();
  s.Set("oneOf", std::move(variants));
  return s;
}

std::vector<ToolSpec> WriteSpecs() {
  std::vector<ToolSpec> s;
  // Matches the eighteen entries pushed below. It only avoids regrowth, so a wrong number would
  // not break anything.
  s.reserve(18);
  // Tags may be left out but not sent as null: the default is an empty list, and CreateContact
  // keeps a plain vector with no separate state for "not given".
  json::Value tags = ArrayOf("array", Typed("string", {}));
  tags.Set("default", json::Value::MakeArray());
  s.push_back(Write("create_contact", "Propose a new contact. Runs only after the person approves.",
                    {{"name", Text(), true},
                     {"email", OptText()},
                     {"phone", OptText()},
                     {"title", OptText()},
                     {"company", OptText("Company name; created if it doesn't exist.")},
                     {"tags", std::move(tags)}}));
  // Only the id is required. The other fields are optional in the record, which has one empty
  // state and so can't tell a null from a field left out.
  s.push_back(Write("update_contact", "Propose changes to a contact's name, email, phone, title or notes.",
                    {{"id", Int(), true},
                     {"name", OptText()},
                     {"email", OptText()},
                     {"phone", OptText()},
                     {"title", OptText()},
                     {"notes", OptText()}}));
  s.push_back(
      Write("add_tag", "Propose adding a tag to a contact.", {{"contact_id", Int(), true}, {"tag", Text(), true}}));
  // The four values are spelled out in the texts only, and the schema type is a plain string, so a
  // change to the list has to be made in both descriptions.
  s.push_back(
      Write("set_lifecycle", "Propose a contact's lifecycle: lead, qualified, customer or archived.",
            {{"contact_id", Int(), true}, {"lifecycle", Text("lead, qualified, customer or archived."), true}}));
  // Money is given in major units as a decimal number, while amounts are held in cents: 5000
  // stands for 500000 cents.
  s.push_back(Write("create_deal", "Propose a new deal.",
                    {{"title", Text(), true},
                     {"stage", OptText("Stage name; the first open stage of the default pipeline when left out.")},
                     {"value", OptNumber("Value in major units, like 5000 for 5,000.")},
                     {"currency", OptText("Three-letter currency code; the default currency when left out.")},
                     {"contact_id", OptInt()},
                     {"company_id", OptInt()},
                     {"expected_close", OptText("Expected close date, YYYY-MM-DD.")}}));
  s.push_back(Write("update_deal", "Propose changes to a deal's title, value, expected close or notes.",
                    {{"id", Int(), true},
                     {"title", OptText()},
                     {"value", OptNumber("Value in major units.")},
                     {"expected_close", OptText("YYYY-MM-DD.")},
                     {"notes", OptText()}}));
  s.push_back(Write("move_deal", "Propose moving a deal to another stage (a lost stage needs a reason).",
                    {{"id", Int(), true},
                     {"stage", Text("Stage name in the deal's pipeline, like \"Won\" or \"Proposal\"."), true},
                     {"lost_reason", OptText("For a lost stage: the reason, like \"Price\" or \"Timing\".")}}));
  // Neither id is marked required because one of them is enough, a choice the schema doesn't
  // express.
  s.push_back(Write("create_followup", "Propose a follow-up on a contact or deal.",
                    {{"contact_id", OptInt()},
                     {"deal_id", OptInt()},
                     {"due", Text("When: YYYY-MM-DD (9:00 that day) or YYYY-MM-DD HH:MM, local time."), true},
                     {"note", Text(), true}}));
  s.push_back(Write("complete_followup", "Propose marking a follow-up done.", {{"id", Int(), true}}));
  s.push_back(Write(
      "snooze_followup", "Propose moving a follow-up to a later time.",
      {{"id", Int(), true}, {"until", Text("New time: YYYY-MM-DD (9:00) or YYYY-MM-DD HH:MM, local time."), true}}));
  s.push_back(Write("log_activity", "Propose logging a note, call, meeting or email on a contact or deal.",
                    {{"contact_id", OptInt()},
                     {"deal_id", OptInt()},
                     {"kind", Text("note, call, meeting or email."), true},
                     {"text", Text(), true},
                     {"direction", OptText("For calls and emails: \"in\" if they reached out, \"out\" if you did.")}}));
  s.push_back(Write("start_plan", "Propose starting an activity plan on a contact or deal.",
                    {{"plan_id", Int(), true}, {"contact_id", OptInt()}, {"deal_id", OptInt()}}));
  s.push_back(Write("stop_plan", "Propose stopping a running activity plan.", {{"run_id", Int(), true}}));
  s.push_back(
      Write("create_quote", "Propose a draft quote on a deal, with lines from the catalog or written out.",
            {{"deal_id", Int(), true}, {"lines", ArrayOf("array", QuoteLineSchema()), true}, {"notes", OptText()}}));
  // Null or absent lines mean they were not given, while an empty array counts as given. That is
  // why this list is nullable and the one in create_quote is not.
  s.push_back(Write("update_quote", "Propose changes to a quote's lines, notes or terms.",
                    {{"id", Int(), true},
                     {"lines", ArrayOf(OrNull("array"), QuoteLineSchema(), "Replaces every line when given.")},
                     {"notes", OptText()},
                     {"terms", OptText()}}));
  s.push_back(Write("merge_contacts", "Propose merging two contacts. Always needs approval.",
                    {{"survivor_id", Int("The contact that stays."), true},
                     {"other_id", Int("The contact merged into it (hidden afterwards; Undo brings it back)."), true}}));
  // Stage, tag and days each matter only for certain triggers. The schema leaves them optional and
  // explains the link in the descriptions.
  s.push_back(Write("draft_rule", "Propose an automation rule. It is saved switched off.",
                    {{"name", Text(), true},
                     {"trigger",
                      Text("deal_created, deal_stage_entered, deal_won, deal_lost, contact_created, contact_tagged, "
                           "followup_overdue or no_activity."),
                      true},
                     {"stage", OptText("For deal_stage_entered: the stage name.")},
                     {"tag", OptText("For contact_tagged: the tag.")},
                     {"days", OptInt("For followup_overdue and no_activity: the number of days.")},
                     {"actions", ArrayOf("array", DraftRuleActionSchema()), true}}));
  // The item schema true accepts any JSON value, in line with DraftView, which keeps its filters
  // as raw values. The expected shape is shown by example in the description.
  s.push_back(Write("draft_view", "Propose a saved view (a filtered list).",
                    {{"entity", Text("contact, company or deal."), true},
                     {"name", Text(), true},
                     {"filters",
                      ArrayOf("array", json::Value(true),
                              "Conditions, all of which must match: [{\"field\": \"lifecycle\", \"op\": \"is\", "
                              "\"value\": \"lead\"}]."),
                      true}}));
  return s;
}

// ---- self-decoding arguments ----------------------------------------------------

namespace {

// Decoding target in which quantity is optional too. QuoteLineArg starts it at 0, which would make
// a missing quantity look like a given zero.
struct QuoteLineWire {
  std::optional<int64_t> ProductID;
  std::optional<std::string> Description;
  std::optional<double> Quantity;
  std::optional<double> UnitPrice;
};
void JsonFields(json::Binder& b, QuoteLineWire& l) {
  b.Name("crmtools.QuoteLineArg")
      .Field("product_id", l.ProductID)
      .Field("description", l.Description)
      .Field("quantity", l.Quantity)
      .Field("unit_price", l.UnitPrice);
}

}  // namespace

// Reads into the wire record first and fills out only at the end, so a failed decode leaves the
// caller's value unchanged.
Status JsonDecode(const json::Value& v, QuoteLineArg& out) {
  QuoteLineWire w;
  json::Binder b(v);
  JsonFields(b, w);
  // Strict mode has to be on before Done, which hands back the errors of the binding.
  b.Strict();
  QV_TRY(b.Done());
  // {"product_id":3} stops here, while {"quantity":0} passes, because this checks presence and not
  // range.
  if (!w.Quantity) return Fail(Errorf("missing field `quantity`"));
  // The values are matched by position, so this order must follow the member order of
  // QuoteLineArg.
  out = QuoteLineArg{w.ProductID, std::move(w.Description), *w.Quantity, w.UnitPrice};
  return {};
}

// Writes the same four names the decoder knows, so strict reading meets no unknown member in this
// output.
void JsonWrite(json::Writer& w, const QuoteLineArg& l) {
  w.BeginObject()
      .Member("product_id", l.ProductID)
      .Member("description", l.Description)
      .Member("quantity", l.Quantity)
      .Member("unit_price", l.UnitPrice)
      .EndObject();
}

// Works in a fixed order: find the type, look up its variant, refuse members the variant doesn't
// have, then read its fields one by one. The type comes first because it decides which other
// members are allowed.
Status JsonDecode(const json::Value& v, DraftRuleAction& out) {
  if (!v.IsObject()) return Fail(Errorf("invalid type: expected internally tagged enum DraftRuleAction"));
  const json::Value* typeV = nullptr;
  // The loop doesn't stop at a match, so if the key is repeated the last one counts. The field
  // lookup further down behaves the same way.
  for (const json::Member& m : v.Members()) {
    if (m.key == "type") typeV = &m.value;
  }
  if (!typeV) return Fail(Errorf("missing field `type`"));
  DraftRuleAction a;
  QV_TRY(json::Decode(*typeV, a.Type));
  // Points into the static table, so it stays valid after the loop. Null means that no variant has
  // this name.
  const std::vector<std::string_view>* fields = nullptr;
  for (const auto& [name, list] : Variants()) {
    if (name == a.Type) fields = &list;
  }
  // The names in this message are written out by hand and must be kept in step with Variants().
  if (!fields) {
    return Fail(Errorf(
        "unknown variant `%s`, expected one of `create_followup`, `add_tag`, `set_lifecycle`, `log_note`, `notify`",
        a.Type));
  }
  // Unknown members are reported before missing ones: {"type":"add_tag","value":"x"} fails with
  // unknown field `value`, not with missing field `tag`.
  for (const json::Member& m : v.Members()) {
    if (m.key == "type") continue;
    if (std::find(fields->begin(), fields->end(), m.key) == fields->end()) {
      return Fail(Errorf("unknown field `%s`", m.key));
    }
  }
  // Fields are read in table order, so a create_followup without days and note reports days first.
  for (std::string_view f : *fields) {
    const json::Value* fv = nullptr;
    for (const json::Member& m : v.Members()) {
      if (m.key == f) fv = &m.value;
    }
    if (!fv) return Fail(Errorf("missing field `%s`", f));
    // One member at a time, so a wrong type is reported at its field.
    json::Value one = json::Value::MakeObject();
    one.Set(f, *fv);
    json::Binder b(one);
    b.Name("crmtools.DraftRuleAction");
    // The last branch takes whatever is left, which is text for log_note and notify. A field added
    // to the table without its own branch would end up there and be bound under the wrong name.
    if (f == "days")
      b.Field("days", a.Days);
    else if (f == "note")
      b.Field("note", a.Note);
    else if (f == "tag")
      b.Field("tag", a.Tag);
    else if (f == "value")
      b.Field("value", a.Value);
    else
      b.Field("text", a.Text);
    QV_TRY(b.Done());
  }
  // Reached only when every field was read, so the caller never sees a half-filled action.
  out = std::move(a);
  return {};
}

// Writes only the members of the action's own variant. An extra one, such as days on add_tag,
// would make the decoder refuse the result. The final branch serves log_note and notify, and would
// also write text for a type it doesn't know.
void JsonWrite(json::Writer& w, const DraftRuleAction& a) {
  w.BeginObject().Member("type", a.Type);
  if (a.Type == "create_followup")
    w.Member("days", a.Days).Member("note", a.Note);
  else if (a.Type == "add_tag")
    w.Member("tag", a.Tag);
  else if (a.Type == "set_lifecycle")
    w.Member("value", a.Value);
  else
    w.Member("text", a.Text);
  w.EndObject();
}

}  // namespace qv::crmtools
