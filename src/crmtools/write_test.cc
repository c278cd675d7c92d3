/*
 * Checks the write tools from their published schemas down to their helpers. The spec tests
 * compare JSON text, the argument tests run ParseArgs on small JSON snippets, and the flow and
 * lookup tests call the real dispatch against a database from DbTest. Read steps go through InRead
 * or ReadV, while Execute and Undo get a write transaction. Expected failures are mostly compared
 * as the whole text that Why returns, a kind and a message such as "validation: ...", so rewording
 * an error breaks these tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "crmtools/read.h"
#include "crmtools/write.h"
#include "crmtools/writetools.h"
#include "db/testing.h"

namespace qv::crmtools {
namespace {

using db::testing::J;
using db::testing::Why;

// ---- specs ------------------------------------------------------------------

TEST(WriteSpecsTest, MatchesGoldenAndItsRules) {
  // One JSON line per spec in the order WriteSpecs returns them, so a reordering fails the
  // comparison just as a changed schema does.
  std::string got;
  for (const ToolSpec& s : WriteSpecs()) got += ToJSON(s) + "\n";
  const std::string path = std::string(QV_CRMTOOLS_TESTDATA) + "/write_specs.jsonl";
  // With the variable set, the golden file is rewritten before it is read back, so the comparison
  // below then passes with whatever the code produces. The temporary stream closes at the end of
  // this statement, which gets the text onto disk before the next line opens the file.
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  const std::vector<ToolSpec> specs = WriteSpecs();
  ASSERT_EQ(specs.size(), 18u);
  std::vector<std::string> withDefault;
  for (const ToolSpec& s : specs) {
    EXPECT_EQ(s.Risk, Risk::Write) << s.Name;
    for (const json::Member& p : s.Parameters.Get("properties").Members()) {
      // Gathers each parameter that declares a default as "tool.parameter", so a default added to
      // another tool has to be entered in the expectation below.
      if (p.value.Find("default")) withDefault.push_back(s.Name + "." + p.key);
    }
  }
  EXPECT_EQ(withDefault, std::vector<std::string>{"create_contact.tags"});
  auto spec = [&](std::string_view name) {
    for (const ToolSpec& s : specs) {
      if (s.Name == name) return s.Parameters;
    }
    // Reached only when no spec has the name; the null value keeps the return type the same on
    // both paths.
    return json::Value();
  };
  EXPECT_EQ(ToJSON(spec("create_followup").Get("required")), R"(["due","note"])");
  EXPECT_EQ(ToJSON(spec("complete_followup").Get("required")), R"(["id"])");
  EXPECT_EQ(ToJSON(spec("create_contact").Get("properties").Get("tags").Get("default")), "[]");
  // In JSON Schema `true` accepts any value, so a filter may be an object or a bare number;
  // RequiredMembersComeFirst decodes one of each.
  EXPECT_EQ(ToJSON(spec("draft_view").Get("properties").Get("filters").Get("items")), "true");
  // Null is allowed beside an array because UpdateQuote tells "no lines given" from "an empty list
  // of lines".
  EXPECT_EQ(ToJSON(spec("update_quote").Get("properties").Get("lines").Get("type")), R"(["array","null"])");

  // The catalogue: the read tools first, then these; both found by name.
  const std::vector<ToolSpec> all = Specs();
  // 34 is the 16 read tools plus the 18 write tools counted above, so index 16 is the first write
  // tool.
  ASSERT_EQ(all.size(), 34u);
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].Risk, i < 16 ? Risk::Read : Risk::Write) << all[i].Name;
  ASSERT_NE(SpecByName("draft_view"), nullptr);
  EXPECT_EQ(SpecByName("draft_view")->Risk, Risk::Write);
}

TEST(WriteSpecsTest, EveryCallBuildsNewSchemas) {
  std::vector<ToolSpec> first = WriteSpecs();
  // Damages the returned copies on purpose. If WriteSpecs or the two schema functions handed out
  // one shared tree, the fresh calls below would show the damage.
  for (ToolSpec& s : first) s.Parameters.Set("properties", json::Value(false));
  json::Value q = QuoteLineSchema();
  q.Set("required", json::Value::MakeArray());
  json::Value r = DraftRuleActionSchema();
  r.Set("oneOf", json::Value::MakeArray());
  std::string again;
  for (const ToolSpec& s : WriteSpecs()) again += ToJSON(s) + "\n";
  // This is the exact text that the first loop's change would leave in the output.
  EXPECT_EQ(again.find("\"properties\":false"), std::string::npos);
  EXPECT_EQ(ToJSON(QuoteLineSchema().Get("required")), R"(["quantity"])");
  // The five variants are the ones that the unknown-variant message in RuleActionsDecodeByVariant
  // lists; a new action type changes both.
  EXPECT_EQ(DraftRuleActionSchema().Get("oneOf").size(), 5u);
}

// ---- argument decoding -----------------------------------------------------------

struct DecodeCase {
  // A JSON fragment, not a whole argument object: each test splices it in as the single element of
  // `lines` or `actions`.
  std::string arg;
  std::string why;  // "" when it decodes
};

TEST(WriteArgsTest, QuoteLinesDecodeStrictlyAndNeedAQuantity) {
  // A null quantity counts as missing, the same as leaving it out. Keys of a quote line match
  // whatever their case, so `UNIT_PRICE` decodes; rule actions are stricter, as their test shows.
  const DecodeCase cases[] = {
      {R"({"product_id": 4})", "validation: create_quote: missing field `quantity`"},
      {R"({"quantity": null, "description": "x"})", "validation: create_quote: missing field `quantity`"},
      {R"({"quantity": 2})", ""},
      {R"({"Quantity": 2.5, "UNIT_PRICE": 10})", ""},
  };
  for (const DecodeCase& c : cases) {
    CreateQuote a;
    Status st = ParseArgs("create_quote", R"({"deal_id": 1, "lines": [)" + c.arg + "]}", a);
    // A Status is true on success, so a case that decodes yields the empty text that DecodeCase
    // uses for "no error".
    EXPECT_EQ(st ? "" : Why(st.error()), c.why) << c.arg;
  }
  // The decoder's own messages, with the tool name before them.
  for (const char* bad : {R"({"quantity": 2, "price": 10})", R"({"quantity": "2"})", R"("two")"}) {
    CreateQuote a;
    Status st = ParseArgs("create_quote", std::string(R"({"deal_id": 1, "lines": [)") + bad + "]}", a);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(Why(st.error()).starts_with("validation: create_quote: ")) << Why(st.error());
    // Only the case with the unknown key `price` has to name the key in its message; for the other
    // two the tool prefix is enough.
    if (std::string_view(bad).find("price") != std::string_view::npos) {
      EXPECT_NE(st.error().Text().find("price"), std::string::npos) << st.error().Text();
    }
  }
  CreateQuote a;
  ASSERT_TRUE(ParseArgs(
      "create_quote",
      R"({"deal_id": 1, "lines": [{"quantity": 2}, {"quantity": 1.5, "product_id": 7, "unit_price": 3}]})", a));
  ASSERT_EQ(a.Lines.size(), 2u);
  EXPECT_EQ(a.Lines[0].Quantity, 2);
  EXPECT_FALSE(a.Lines[0].ProductID || a.Lines[0].Description || a.Lines[0].UnitPrice);
  EXPECT_EQ(a.Lines[1].ProductID, 7);
  EXPECT_EQ(a.Lines[1].UnitPrice, 3.0);
}

TEST(WriteArgsTest, UpdateQuoteLinesGivenOrNot) {
  struct Case {
    const char* args;
    // The expected number of lines, or nullopt when the list counts as not given. An empty array
    // gives 0, while null and a missing key both give nullopt.
    std::optional<size_t> lines;
  } cases[] = {{R"({"id": 1, "lines": []})", 0},
               {R"({"id": 1, "lines": null})", std::nullopt},
               {R"({"id": 1})", std::nullopt},
               {R"({"id": 1, "lines": [{"quantity": 1}]})", 1}};
  for (const Case& c : cases) {
    // A fresh value for each case, so lines decoded by one case can't be taken for the result of
    // the next.
    UpdateQuote a;
    ASSERT_TRUE(ParseArgs("update_quote", c.args, a)) << c.args;
    EXPECT_EQ(a.Lines ? std::optional<size_t>(a.Lines->size()) : std::nullopt, c.lines) << c.args;
  }
}

TEST(WriteArgsTest, RuleActionsDecodeByVariant) {
  // The message lists the variants in a fixed order, so this text also pins that order.
  const std::string unknownVariant =
      "validation: draft_rule: unknown variant `move_stage`, expected one of `create_followup`, `add_tag`, "
      "`set_lifecycle`, `log_note`, `notify`";
  // Walks through the ways an action can fail: not an object, no `type`, an unknown variant, a
  // member the variant doesn't have, a required member left out. Keys are case-sensitive here, so
  // `Type` is an unknown field even next to a valid `type`. `days` is refused for notify although
  // create_followup needs it, because members are checked per variant.
  const DecodeCase cases[] = {
      {R"("notify")", "validation: draft_rule: invalid type: expected internally tagged enum DraftRuleAction"},
      {"null", "validation: draft_rule: invalid type: expected internally tagged enum DraftRuleAction"},
      {R"({"text": "x"})", "validation: draft_rule: missing field `type`"},
      {R"({"type": "move_stage"})", unknownVariant},
      {R"({"type": "notify", "text": "x", "days": 3})", "validation: draft_rule: unknown field `days`"},
      {R"({"type": "create_followup", "note": "x"})", "validation: draft_rule: missing field `days`"},
      {R"({"type": "notify", "Type": "x", "text": "y"})", "validation: draft_rule: unknown field `Type`"},
      {R"({"type": "add_tag", "tag": null})", ""},
      {R"({"type": "create_followup", "days": 2, "note": "call"})", ""},
  };
  for (const DecodeCase& c : cases) {
    DraftRule a;
    Status st = ParseArgs("draft_rule", R"({"name": "r", "trigger": "deal_won", "actions": [)" + c.arg + "]}", a);
    EXPECT_EQ(st ? "" : Why(st.error()), c.why) << c.arg;
  }
  // The decoder's messages: a type that is no text, a day count that is no integer.
  for (const char* bad : {R"({"type": 3})", R"({"type": "create_followup", "days": "2", "note": "x"})"}) {
    DraftRule a;
    Status st = ParseArgs("draft_rule", std::string(R"({"name": "r", "trigger": "t", "actions": [)") + bad + "]}", a);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(Why(st.error()).starts_with("validation: draft_rule: ")) << Why(st.error());
    // The wrong day count must name its field; the numeric `type` is held only to the tool prefix.
    if (std::string_view(bad).find("days") != std::string_view::npos) {
      EXPECT_NE(st.error().Text().find("days"), std::string::npos) << st.error().Text();
    }
  }
  DraftRule a;
  ASSERT_TRUE(ParseArgs(
      "draft_rule",
      R"({"name": "r", "trigger": "t", "actions": [{"type": "add_tag", "tag": null},)"
      R"( {"type": "create_followup", "days": 2, "note": "call"}, {"type": "set_lifecycle", "value": "customer"}]})",
      a));
  ASSERT_EQ(a.Actions.size(), 3u);
  EXPECT_EQ(a.Actions[0].Type, "add_tag");
  // A null tag passes decoding and arrives as empty text, so a tool can't tell it from a tag given
  // as "".
  EXPECT_EQ(a.Actions[0].Tag, "");
  EXPECT_EQ(a.Actions[1].Days, 2);
  EXPECT_EQ(a.Actions[1].Note, "call");
  EXPECT_EQ(a.Actions[2].Value, "customer");
  // Only the members of this variant are written out, with no empty tag, text or value, and the
  // keys come in sorted order although the input began with `type`.
  EXPECT_EQ(ToJSON(Norm(a.Actions[1])), R"({"days":2,"note":"call","type":"create_followup"})");
}

TEST(WriteArgsTest, RequiredMembersComeFirst) {
  CreateFollowup a;
  Status st = ParseArgs("create_followup", R"({"contact_id": 1, "due": "2025-06-30"})", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(Why(st.error()), "validation: create_followup: missing field `note`");
  DraftView v;
  // 12345678901234567890 is above the signed 64-bit maximum and a double would round it, and 1.0
  // would lose its ".0" as an integer. Both must come back as written, so filters have to keep the
  // original spelling of numbers.
  ASSERT_TRUE(ParseArgs("draft_view",
                        R"({"entity": "deal", "name": "Big", "filters": [{"value": 12345678901234567890}, 1.0]})", v));
  ASSERT_EQ(v.Filters.size(), 2u);
  EXPECT_EQ(ToJSON(v.Filters[0]), R"({"value":12345678901234567890})");
  EXPECT_EQ(ToJSON(v.Filters[1]), "1.0");
}

// ---- the flow ----------------------------------------------------------------------

class WriteFlowTest : public db::testing::DbTest {
 protected:
  // Runs fn with a tool context inside one read scope and passes its result out through ReadV. The
  // context is a local of the callback, so fn must return something that doesn't point into it.
  template <class F>
  auto InRead(F&& fn) {
    return db::ReadV(*db_, [&](db::Q& q) {
      auto ctx = NewCtx(q, std::nullopt);
      EXPECT_TRUE(ctx);
      return fn(*ctx);
    });
  }
};

TEST_F(WriteFlowTest, UnknownNamesAndToolsWithoutUndo) {
  // Names match exactly: `Create_Contact` is refused although `create_contact` is a write tool.
  for (const char* name : {"search_records", "Create_Contact", "nope"}) {
    auto p = InRead([&](ToolCtx& ctx) { return Propose(ctx, name, "{}"); });
    ASSERT_FALSE(p);
    EXPECT_EQ(Why(p.error()), std::string("validation: Unknown tool ") + name);
    auto e = db::TxV(*db_, [&](db::Q& q) { return Execute(q, name, "{}"); });
    ASSERT_FALSE(e);
    EXPECT_EQ(Why(e.error()), std::string("validation: Unknown tool ") + name);
  }
  // `stop_plan` is in the table but has no undo step, and the other two aren't in the table; all
  // three must give the same message.
  for (const char* name : {"stop_plan", "nope", "search_records"}) {
    Status st = db_->Tx([&](db::Q& q) { return Undo(q, name, json::Value::MakeObject()); });
    ASSERT_FALSE(st);
    EXPECT_EQ(Why(st.error()), "validation: This action can't be undone");
  }
  // A known tool checks its arguments before anything else.
  auto p = InRead([&](ToolCtx& ctx) { return Propose(ctx, "add_tag", R"({"contact_id": 1})"); });
  ASSERT_FALSE(p);
  EXPECT_EQ(Why(p.error()), "validation: add_tag: missing field `tag`");
}

// Previews and undo data leave as plain trees, whatever the tool built.
TEST_F(WriteFlowTest, PreviewsAndUndoDataLeaveNormalised) {
  auto& tools = detail::WriteTools();
  const detail::WriteTool saved = tools.at("log_activity");
  json::Value seen;
  tools["log_activity"].Propose = [](ToolCtx&, std::string_view, std::string_view) -> Result<Proposal> {
    json::Value after = json::Value::MakeObject();
    after.Set("text", "x");
    after.Set("big", json::Value::Number("12345678901234567890"));
    after.Set("at", json::Value::Number("1.0"));
    json::Value preview = json::Value::MakeObject();
    preview.Set("after", std::move(after));
    return Proposal{"Log a note", std::move(preview), false};
  };
  tools["log_activity"].Execute = [](db::Q&, std::string_view, std::string_view) -> Result<Executed> {
    json::Value undo = json::Value::MakeObject();
    undo.Set("z", 1);
    undo.Set("activity_id", json::Value::Number("7"));
    return Executed{"Logged", {{"contact", 1}}, std::move(undo)};
  };
  tools["log_activity"].Undo = [&](db::Q&, const json::Value& undo) -> Status {
    seen = undo;
    return {};
  };
  auto p = InRead([&](ToolCtx& ctx) { return Propose(ctx, "log_activity", "{}"); });
  auto e = db::TxV(*db_, [&](db::Q& q) { return Execute(q, "log_activity", "{}"); });
  // The tool must receive the stored tree with 7.0 in it, which AsInt still reads as 7 at the end
  // of the test.
  Status u = db_->Tx([&](db::Q& q) { return Undo(q, "log_activity", J(R"({"activity_id": 7.0})")); });
  tools["log_activity"] = saved;
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(
      ToJSON(*p),
      R"({"summary":"Log a note","preview":{"after":{"at":1.0,"big":12345678901234567890,"text":"x"}},"always_ask":false})");
  EXPECT_EQ(p->Preview.Members()[0].key, "after");
  EXPECT_EQ(p->Preview.Get("after").Members()[0].key, "at");  // rebuilt in key order
  ASSERT_TRUE(e) << Why(e.error());
  EXPECT_EQ(e->Undo.Members()[0].key, "activity_id");
  EXPECT_EQ(ToJSON(e->Undo), R"({"activity_id":7,"z":1})");
  ASSERT_TRUE(u);
  EXPECT_EQ(AsInt(seen.Get("activity_id")), 7);
}

TEST(WriteTableTest, EveryWriteSpecHasItsTool) {
  std::vector<std::string> specs, tools;
  for (const ToolSpec& s : WriteSpecs()) specs.push_back(s.Name);
  for (const auto& [name, tool] : detail::WriteTools()) {
    tools.push_back(name);
    EXPECT_TRUE(tool.Propose && tool.Execute) << name;
    // `stop_plan` must be the one tool without an undo; another tool added without one fails here.
    EXPECT_EQ(bool(tool.Undo), name != "stop_plan") << name;
  }
  // Only the specs need sorting, because the table is a std::map and already yields its names in
  // order. Comparing whole lists catches a spec without a tool, a tool without a spec and a name
  // listed twice.
  std::sort(specs.begin(), specs.end());
  EXPECT_EQ(tools, specs);
}

// ---- helpers -----------------------------------------------------------------------

// Local time with daylight saving, so a summer and a winter date differ.
class LocalTimeTest : public db::testing::DbTest {
 protected:
  // The zone is set before the database is opened, and tzset makes the C library take up the new
  // value. The old value is copied into a string because setenv may invalidate the pointer that
  // getenv returned.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    DbTest::SetUp();
  }
  void TearDown() override {
    DbTest::TearDown();
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ wasn't set at all, in which case TearDown removes the variable instead of
  // setting it to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, ParseWhenAndDateEnd) {
  struct Case {
    const char* in;
    // Picks the function under test: DateEnd when true, ParseWhen otherwise.
    bool end;
    int64_t want;  // 0: the error below
    const char* why;
  } cases[] = {
      {"2025-06-30", false, 1751266800, nullptr},          // 09:00 CEST
      {"2025-01-15", false, 1736928000, nullptr},          // 09:00 CET
      {" 2025-06-30T14:30 ", false, 1751286600, nullptr},  // 14:30 CEST
      {"2025-06-30 14:30:15", false, 1751286615, nullptr},
      {"tomorrow", false, 0, "validation: tomorrow is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"", false, 0, "validation:  is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {"2025-06-30", true, 1751277600, nullptr},    // noon CEST
      {" 2025-12-24 ", true, 1766574000, nullptr},  // noon CET
      {"2025-06-30 10:00", true, 0,
       "validation: 2025-06-30 10:00 12:00 is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM"},
  };
  for (const Case& c : cases) {
    // A date alone means 09:00 to ParseWhen and 12:00 to DateEnd, in local time. 09:00 on
    // 2025-06-30 is 07:00 UTC in summer, 1751266800, while 09:00 on 2025-01-15 is 08:00 UTC.
    // DateEnd refuses text that already has a time, and its message shows the text with " 12:00"
    // added, not the caller's input.
    auto r = db::ReadV(*db_, [&](db::Q& q) { return c.end ? DateEnd(q, c.in) : ParseWhen(q, c.in); });
    if (c.why) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(Why(r.error()), c.why);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << Why(r.error());
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // "2025-06-30T" is 11 bytes once the T is a space, so no 09:00 is added.
  auto r = db::ReadV(*db_, [&](db::Q& q) { return ParseWhen(q, "2025-06-30T"); });
  // Either outcome is accepted, since the point is only that the result isn't 09:00 local time,
  // 1751266800. The message has two spaces because trimming happens before the T turns into a
  // space.
  if (r)
    EXPECT_NE(*r, 1751266800);
  else
    EXPECT_EQ(Why(r.error()), "validation: 2025-06-30  is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM");
}

TEST(WriteHelpersTest, Cents) {
  // Halves round up on the product as a double holds it: 12.345 gives 1234.5 and so 1235, but
  // 1.005 gives slightly less than 100.5 and so 100. Infinity gets the "zero or more" message;
  // "too large" is for finite values whose scaled result reaches 2^63, as the last case does
  // exactly.
  struct Case {
    double in;
    int64_t want;
    const char* why;
  } cases[] = {
      {0, 0, nullptr},
      {19.999, 2000, nullptr},
      {12.345, 1235, nullptr},
      {0.005, 1, nullptr},
      {1.005, 100, nullptr},
      {5000, 500000, nullptr},
      {92233720368547.0, 9223372036854700, nullptr},
      {-0.01, 0, "validation: A value must be zero or more"},
      {std::nan(""), 0, "validation: A value must be zero or more"},
      {std::numeric_limits<double>::infinity(), 0, "validation: A value must be zero or more"},
      {-std::numeric_limits<double>::infinity(), 0, "validation: A value must be zero or more"},
      {1e300, 0, "validation: A value is too large"},
      {92233720368547758.08, 0, "validation: A value is too large"},
  };
  for (const Case& c : cases) {
    auto r = Cents(c.in);
    if (c.why) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(Why(r.error()), c.why);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(*Thousandths(2.5), 2500);
  EXPECT_EQ(*Thousandths(0.0005), 1);
  // 1e17 times 1000 is 1e20, beyond the signed 64-bit limit of about 9.22e18.
  EXPECT_EQ(Why(Thousandths(1e17).error()), "validation: A value is too large");
  EXPECT_EQ(Why(Thousandths(-1).error()), "validation: A value must be zero or more");
}

TEST(WriteHelpersTest, AsInt) {
  EXPECT_EQ(AsInt(json::Value(42)), 42);
  EXPECT_EQ(AsInt(json::Value(42.0)), 42);
  EXPECT_EQ(AsInt(json::Value::Number("42")), 42);
  EXPECT_EQ(AsInt(json::Value::Number("42.0")), 42);
  EXPECT_EQ(AsInt(json::Value::Number("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(AsInt(json::Value::Number("1e2")), 100);
  // Text and booleans are refused even where they look like numbers, and fractions aren't rounded.
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  for (const json::Value& v :
       {json::Value(42.5), json::Value("42"), json::Value(), json::Value(true), json::Value::MakeArray(),
        json::Value::Number("1e300"), json::Value::Number("9223372036854775808")}) {
    EXPECT_EQ(AsInt(v), std::nullopt) << ToJSON(v);
  }
}

class WriteLookupTest : public WriteFlowTest {
 protected:
  void SetUp() override {
    WriteFlowTest::SetUp();
    // Any existing stage will do; the deals only need a valid one to point to.
    const int64_t stage = One("SELECT min(id) FROM stages");
    // Deal 2 has the exclusion flag itself and no contact, while deal 3 has no flag but belongs to
    // the excluded contact 2. That way the two reasons for hiding a deal are tested apart.
    Exec(
        "INSERT INTO contacts (id, name) VALUES (1, 'Ada Lovelace'), (2, 'Hidden Hopper');"
        "UPDATE contacts SET ai_excluded = 1 WHERE id = 2;"
        "INSERT INTO deals (id, contact_id, stage_id, title, position) VALUES"
        " (1, 1, ?1, 'Engine order', 1), (2, NULL, ?1, 'Flagged deal', 2), (3, 2, ?1, 'Hidden contact deal', 3);"
        "UPDATE deals SET ai_excluded = 1 WHERE id = 2;",
        stage);
  }
};

TEST_F(WriteLookupTest, WhoChecksEveryIdGiven) {
  // With both ids valid the contact's name wins over the deal's title. A hidden record and a
  // missing one, such as 2 and 999, give the same message, so the answer doesn't reveal that a
  // hidden one exists.
  struct Case {
    std::optional<int64_t> contact, deal;
    const char* want;  // the name, or "!" + the failure
  } cases[] = {
      {1, std::nullopt, "Ada Lovelace"},
      {1, 1, "Ada Lovelace"},
      {std::nullopt, 1, "Engine order"},
      {1, 2, "!not_found: deal not found"},
      {1, 999, "!not_found: deal not found"},
      {1, 3, "!not_found: deal not found"},
      {2, 1, "!not_found: contact not found"},
      {999, std::nullopt, "!not_found: contact not found"},
      {std::nullopt, std::nullopt, "!validation: Name a contact or a deal"},
  };
  for (const Case& c : cases) {
    auto r = InRead([&](ToolCtx& ctx) { return Who(ctx, c.contact, c.deal, "Name a contact or a deal"); });
    EXPECT_EQ(r ? *r : "!" + Why(r.error()), c.want) << c.contact.value_or(0) << "/" << c.deal.value_or(0);
  }
}

TEST_F(WriteLookupTest, StagesByNameInLivePipelines) {
  // Pipeline 7 is live and has a "Won" stage like the default pipeline, so the name alone doesn't
  // settle which is meant. Pipeline 8 is archived and holds the only "Shelved".
  Exec(
      "INSERT INTO pipelines (id, name, position) VALUES (7, 'Hiring', 1), (8, 'Old', 2);"
      "UPDATE pipelines SET archived_at = 1 WHERE id = 8;"
      "INSERT INTO stages (id, pipeline_id, name, kind, position) VALUES"
      " (70, 7, 'Won', 'won', 0), (80, 8, 'Shelved', 'open', 0);");
  const int64_t won =
      One("SELECT s.id FROM stages s JOIN pipelines p ON p.id = s.pipeline_id "
          "WHERE p.is_default = 1 AND s.kind = 'won'");
  auto run = [&](std::string_view name, std::optional<int64_t> pipeline) {
    return db::ReadV(*db_, [&](db::Q& q) { return StageNamed(q, name, pipeline); });
  };
  auto r = run(" won ", std::nullopt);
  ASSERT_TRUE(r) << Why(r.error());
  EXPECT_EQ(r->ID, won);
  EXPECT_EQ(r->Kind, "won");
  EXPECT_EQ(run("WON", 7)->ID, 70);
  // The lookup trims the name but the message quotes it as given, hence the two spaces.
  EXPECT_EQ(Why(run(" Shelved", std::nullopt).error()), "validation: No stage named  Shelved");
  // Naming the archived pipeline by its id doesn't bring its stages back.
  EXPECT_EQ(Why(run("Shelved", 8).error()), "validation: No stage named Shelved");
  EXPECT_EQ(Why(run("Shelved", 7).error()), "validation: No stage named Shelved");
}

TEST_F(WriteLookupTest, LostReasonsFallBackToOther) {
  auto run = [&](std::string_view name) { return db::ReadV(*db_, [&](db::Q& q) { return LostReasonID(q, name); }); };
  const int64_t price = One("SELECT id FROM lost_reasons WHERE name = 'Price'");
  const int64_t other = One("SELECT id FROM lost_reasons WHERE name = 'Other'");
  EXPECT_EQ(*run(" price "), price);
  EXPECT_EQ(*run("budget cuts"), other);
  // The fallback looks for the exact name 'Other', so after this rename an unknown reason has
  // nothing to fall back to and must fail.
  Exec("UPDATE lost_reasons SET name = 'other reasons' WHERE name = 'Other'");
  EXPECT_EQ(Why(run(" budget ").error()), "validation: No lost reason named  budget ");
}

}  // namespace
}  // namespace qv::crmtools
