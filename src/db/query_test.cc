/*
 * Tests the query compiler at three levels: the SQL text and bound arguments of its single steps,
 * the JSON form of specs, and the records that finished statements select. Conditions and specs
 * are written as JSON, parsed by small helpers and handed to the compiler, and results come back
 * as short strings, so a failure shows up as text in the comparison. One fixture supplies the
 * contacts, companies, tags and custom fields. One table of filter lists serves three tests, which
 * run each list alone, count them together and count them over indexes. The calendar tests pin the
 * time zone, and those that read the clock start again when it moves.
 */
#include "db/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apperr/error.h"
#include "db/fieldindexes.h"
#include "db/fieldvalues.h"
#include "db/search.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::db {
namespace {

using testing::StatementsRun;
using testing::Why;

// The arguments as one line: integers plain, floats with an f, texts quoted, NULL as null.
std::string ArgsText(const QueryArgs& args) {
  // The f after a float keeps the two number types apart: 2.0 prints as 2.0f and 2 as 2, so an
  // argument bound with the wrong type fails the comparison even where SQLite would treat both as
  // equal. Each argument prints at least one character, so an empty string here means that no
  // argument came before.
  std::string out;
  for (const QueryArg& a : args) {
    if (!out.empty()) out += ", ";
    if (std::holds_alternative<std::monostate>(a))
      out += "null";
    else if (auto* i = std::get_if<int64_t>(&a))
      out += std::to_string(*i);
    else if (auto* d = std::get_if<double>(&a))
      out += fieldsFloat(*d) + "f";
    else
      out += "\"" + std::get<std::string>(a) + "\"";
  }
  return out;
}

// Parses one condition. EXPECT is used because ASSERT returns without a value and so works only in
// void functions; on bad input the test is marked as failed but goes on with whatever was read.
Cond ParseCond(std::string_view text) {
  Cond c;
  auto st = json::Decode(text, c);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().Text());
  return c;
}

// Reads a spec through a Binder, the way an object with optional keys is read, so a test names
// only the keys it needs and the others keep their defaults. Errors surface only at Done, which
// therefore has to be called before the result means anything.
QuerySpec ParseSpec(std::string_view text) {
  QuerySpec s;
  json::Binder b(text);
  JsonFields(b, s);
  auto st = b.Done();
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().Text());
  return s;
}

// The data is chosen so that each rule has a record that breaks a wrong version of it: bob is
// lower case, two contacts share score 5, and Dan is soft-deleted but has the highest budget and
// score.
class QueryTest : public testing::DbTest {
 protected:
  // The base SetUp has to succeed before any insert; the wrapper stops here if it failed. The
  // field langs appears in three states: a filled list (Ann), an empty list (bob) and no value at
  // all (Carl). The field gone is archived, and broken is a calculation that refers to it, which
  // gives the validation test a formula that cannot be resolved.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    Exec(R"sql(
      INSERT INTO field_defs (entity, key, label, type, options, expression, position, archived_at) VALUES
        ('contact', 'budget', 'Budget', 'number', NULL, NULL, 0, NULL),
        ('contact', 'tier', 'Tier', 'single_select', '["Gold","Silver"]', NULL, 1, NULL),
        ('contact', 'langs', 'Languages', 'multi_select', '["en","fr","de"]', NULL, 2, NULL),
        ('contact', 'renewal', 'Renewal', 'date', NULL, NULL, 3, NULL),
        ('contact', 'vip', 'VIP', 'checkbox', NULL, NULL, 4, NULL),
        ('contact', 'double_score', 'Double score', 'calculated', NULL, 'score * 2', 5, NULL),
        ('contact', 'gone', 'Gone', 'text', NULL, NULL, 6, 100),
        ('contact', 'broken', 'Broken', 'calculated', NULL, 'gone + 1', 7, NULL),
        ('deal', 'region', 'Region', 'single_select', '["North","South"]', NULL, 0, NULL);
      INSERT INTO companies (id, name) VALUES (1, 'Acme Corp'), (2, 'Beta Ltd');
      INSERT INTO contacts (id, name, email, lifecycle, score, company_id, custom) VALUES
        (1, 'Ann', 'ann@x.io', 'customer', 10, 1,
         '{"budget":100.0,"tier":"Gold","langs":["en","fr"],"vip":true}'),
        (2, 'bob', NULL, 'lead', 5, NULL, '{"langs":[]}'),
        (3, 'Carl', 'CARL@y.io', 'qualified', 5, 2, '{"tier":"Silver","budget":5.5}'),
        (4, 'Dan', 'dan@z.io', 'lead', 50, NULL, '{"budget":999.0}');
      UPDATE contacts SET deleted_at = 100 WHERE id = 4;
      INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'cold');
      INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 1), (1, 2), (3, 2);
    )sql");
  }
  // Ids of the live records matching the filters (a JSON list of filter items), default order.
  std::string Ids(Q& q, FieldsEntity e, std::string_view filters, std::string_view sort = "[]") {
    // Errors are returned as text instead of failing here, so callers can compare them like any
    // other result. When the number of ids differs from the total, the total is appended; as no
    // limit is set, the two have to agree, and every expected id list thereby also checks the
    // count.
    QuerySpec s = ParseSpec("{\"filters\":" + std::string(filters) + ",\"sort\":" + std::string(sort) + "}");
    auto r = QueryRun(q, e, std::nullopt, std::nullopt, s);
    if (!r) return Why(r.error());
    std::string out;
    for (int64_t id : r->IDs) out += (out.empty() ? "" : ",") + std::to_string(id);
    if (int64_t(r->IDs.size()) != r->Total) out += " total " + std::to_string(r->Total);
    return out;
  }
};

// ---- SQL text and arguments per operator and kind ----------------------------------------------

TEST_F(QueryTest, ConditionsBindTheirArgumentsAndSelectTheirRecords) {
  // The bound arguments and their order are the compiler's contract; the SQL around them is
  // judged by the records it selects from the fixture (and two deals added here).
  Exec(R"sql(
    INSERT INTO deals (id, stage_id, contact_id, title, value_cents, probability_override, custom, position) VALUES
      (1, 1, 3, 'Big', 1000000, 30, '{"region":"North"}', 1), (2, 5, 1, 'Small', 10, 90, '{}', 2);
  )sql");
  // Reading guide to the rows: is and in ignore ASCII case (Bob finds bob), but gt and lt on a
  // name compare bytes, so bob is above M while Ann and Carl are below it. Days are bound as
  // seconds: 1.5 becomes 1.5 * 86400 = 129600. Date words and single points in time bind nothing,
  // as they become SQL text, yet a list of dates does bind its items. A missing value for contains
  // is searched for as the text null.
  struct Case {
    FieldsEntity e;
    std::string cond;
    std::string args;
    const char* ids;  // live records selected, ascending; nullptr: depends on the clock
  } cases[] = {
      // text
      {FieldsEntity::Contact, R"({"field":"name","op":"is","value":"Ann"})", R"("Ann")", "1"},
      {FieldsEntity::Contact, R"({"field":"name","op":"in","value":["Ann","Bob"]})", R"("Ann", "Bob")", "1,2"},
      {FieldsEntity::Contact, R"({"field":"name","op":"is_not","value":"Ann"})", R"("Ann")", "2,3"},
      {FieldsEntity::Contact, R"({"field":"name","op":"contains","value":"ÄN"})", R"("än")", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"contains","value":5})", R"("5")", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"contains"})", R"("null")", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"contains","value":[1.0,true]})", R"("[1.0,true]")", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"starts_with","value":"Ab"})", R"("ab")", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"gt","value":"M"})", R"("M")", "2"},
      {FieldsEntity::Contact, R"({"field":"name","op":"lt","value":"M"})", R"("M")", "1,3"},
      {FieldsEntity::Contact, R"({"field":"name","op":"after","value":"M"})", R"("M")", "2"},
      {FieldsEntity::Contact, R"({"field":"name","op":"before","value":"M"})", R"("M")", "1,3"},
      {FieldsEntity::Contact, R"({"field":"name","op":"is_empty"})", "", ""},
      {FieldsEntity::Contact, R"({"field":"name","op":"is_not_empty","value":"ignored"})", "", "1,2,3"},
      // number
      {FieldsEntity::Contact, R"({"field":"score","op":"is","value":5})", "5", "2,3"},
      {FieldsEntity::Contact, R"({"field":"score","op":"is","value":" 5 "})", "5", "2,3"},
      {FieldsEntity::Contact, R"({"field":"score","op":"in","value":[1,"2.5",2.0,"1e3",null]})",
       "1, 2.5f, 2.0f, 1000, null", ""},
      {FieldsEntity::Contact, R"({"field":"score","op":"is","value":"1e30"})", "1e30f", ""},
      {FieldsEntity::Contact, R"({"field":"score","op":"gt","value":true})", "1", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"score","op":"lt"})", "null", ""},
      {FieldsEntity::Contact, R"({"field":"score","op":"within_last_days","value":"2"})", "172800", ""},
      {FieldsEntity::Contact, R"({"field":"score","op":"is_empty"})", "", ""},
      {FieldsEntity::Contact, R"({"field":"score","op":"is_not_empty"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"double_score","op":"gt","value":10})", "10", "1"},
      // currency, company and contact links
      {FieldsEntity::Deal, R"({"field":"value","op":"gt","value":"999999"})", "999999", "1"},
      {FieldsEntity::Contact, R"({"field":"company_id","op":"is","value":"7"})", "7", ""},
      {FieldsEntity::Deal, R"({"field":"contact_id","op":"is_not","value":3})", "3", "2"},
      // select
      {FieldsEntity::Contact, R"({"field":"lifecycle","op":"is","value":"Customer"})", R"("Customer")", "1"},
      {FieldsEntity::Deal, R"({"field":"stage_id","op":"is","value":"12"})", "12", ""},
      {FieldsEntity::Deal, R"({"field":"stage_id","op":"is","value":" 12"})", R"(" 12")", ""},
      {FieldsEntity::Deal, R"({"field":"pipeline_id","op":"in","value":["1","x"]})", R"(1, "x")", "1,2"},
      {FieldsEntity::Deal, R"({"field":"status","op":"is","value":"won"})", R"("won")", "2"},
      {FieldsEntity::Deal, R"({"field":"region","op":"is","value":"North"})", R"("North")", "1"},
      {FieldsEntity::Deal, R"({"field":"lost_reason_id","op":"is_empty"})", "", "1,2"},
      {FieldsEntity::Deal, R"({"field":"probability","op":"lt","value":50})", "50", "1"},
      // boolean
      {FieldsEntity::Contact, R"({"field":"vip","op":"is","value":true})", "1", "1"},
      // date
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is","value":1700000000})", "", ""},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is","value":"today"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"in","value":[1,2]})", "1, 2", ""},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is_not","value":"now"})", "", nullptr},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"-30d"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"lt","value":"+7d"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"after","value":"start_of_month"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"before","value":"end_of_month"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"after","value":"start_of_week"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"after","value":"start_of_year"})", "", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":1.5})", "129600", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":"-1"})", "-86400", ""},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"contains","value":"17"})", R"("17")", nullptr},
      {FieldsEntity::Contact, R"({"field":"renewal","op":"is_empty"})", "", "1,2,3"},
      // tags
      {FieldsEntity::Contact, R"({"field":"tags","op":"contains","value":[3,5]})", "3, 5", ""},
      {FieldsEntity::Contact, R"({"field":"tags","op":"contains","value":[]})", "null", ""},
      {FieldsEntity::Contact, R"({"field":"tags","op":"is","value":"3"})", "3", ""},
      {FieldsEntity::Contact, R"({"field":"tags","op":"starts_with","value":3})", "3", ""},
      {FieldsEntity::Contact, R"({"field":"tags","op":"is_not","value":[3]})", "3", "1,2,3"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"is_empty"})", "", "2"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"is_not_empty"})", "", "1,3"},
      // multi_select
      {FieldsEntity::Contact, R"({"field":"langs","op":"is","value":"en"})", R"("en")", "1"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"contains","value":["en",2]})", R"("en", 2)", "1"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"is_not","value":["en","fr"]})", R"("en", "fr")", "2,3"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"is_empty"})", "", "2,3"},
      // companies
      {FieldsEntity::Company, R"({"field":"name","op":"is","value":"acme"})", R"("acme")", ""},
      {FieldsEntity::Company, R"({"field":"open_deal_value","op":"gt","value":0})", "0", "2"},
  };
  // Each case is compiled twice: once as a bare condition, to see its arguments, and then inside a
  // whole spec, to see that the statement runs and what it selects.
  InTx([&](Q& q) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cond);
      QueryArgs args;
      // args starts empty for every case because the compiler appends to it; a shared one would
      // carry over the arguments of earlier cases.
      auto r = queryCondSQL(q, c.e, args, ParseCond(c.cond));
      ASSERT_TRUE(r) << Why(r.error());
      EXPECT_EQ(ArgsText(args), c.args);
      // Every statement built from the condition is valid SQL that SQLite runs.
      QuerySpec spec;
      // The first member is false, so the item is a plain condition and its OR list stays unused.
      spec.Filters.push_back(FilterItem{false, {}, ParseCond(c.cond)});
      // The condition step only builds text, so a syntax error or a wrong column would show up
      // first when SQLite prepares the count.
      auto run = QueryCount(q, c.e, spec);
      EXPECT_TRUE(run) << Why(run.error());
      if (c.ids) {
        std::vector<int64_t> got;
        // Ids come in the record type's default order, by name for contacts and newest first for
        // deals. They are split and sorted as numbers, so that the expected lists can be written
        // ascending.
        const std::string listed = Ids(q, c.e, "[" + c.cond + "]");
        for (std::string_view rest = listed; !rest.empty();) {
          // For the last id find gives npos, and substr then takes the whole rest, so no special
          // case is needed before the loop ends.
          size_t comma = rest.find(',');
          got.push_back(std::stoll(std::string(rest.substr(0, comma))));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        std::sort(got.begin(), got.end());
        std::string ids;
        for (int64_t id : got) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        EXPECT_EQ(ids, c.ids);
      }
    }
  });
}

// The rows also fix the order of the checks. The operator is looked at before the field: the
// unknown field nope with the unknown operator equals reports the operator. Field keys and
// operators are case-sensitive, and an archived field counts as missing. An error inside a
// calculated field is prefixed with that field's label, as in Broken.
TEST_F(QueryTest, EveryValidationMessage) {
  // Day counts must still fit a 64-bit integer once they are seconds: -1.1e14 days times 86400 is
  // about -9.5e18, below the minimum of about -9.22e18, so it is refused. Unlike number fields,
  // day counts do not accept surrounding blanks. Dates refuse every fractional JSON number, even
  // 1.0, because only integers are read as Unix seconds.
  struct Case {
    FieldsEntity e;
    std::string cond;
    std::string err;
  } cases[] = {
      {FieldsEntity::Contact, R"({"field":"nope","op":"equals","value":1})", "Unknown filter “equals”"},
      {FieldsEntity::Contact, R"({"field":"name","op":"IS","value":1})", "Unknown filter “IS”"},
      {FieldsEntity::Contact, R"({"field":"nope","op":"is","value":1})", "No field called “nope”"},
      {FieldsEntity::Contact, R"({"field":"Name","op":"is","value":1})", "No field called “Name”"},
      {FieldsEntity::Contact, R"({"field":"gone","op":"is","value":1})", "No field called “gone”"},
      {FieldsEntity::Contact, R"({"field":"broken","op":"is","value":1})", "Broken: No field called “gone”"},
      {FieldsEntity::Contact, R"({"field":"name","op":"is"})", "Choose a value"},
      {FieldsEntity::Contact, R"({"field":"name","op":"in","value":[]})", "Choose a value"},
      {FieldsEntity::Contact, R"({"field":"score","op":"is_not","value":null})", "Choose a value"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"in","value":[]})", "Choose a value"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"gt","value":1})", "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"lt","value":"en"})", "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"before","value":"now"})", "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"after","value":1})", "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"within_last_days","value":3})",
       "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"langs","op":"within_last_days","value":3})",
       "That filter doesn't apply to lists"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":"abc"})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":" 3"})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":true})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":[1]})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days"})", "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":"inf"})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":1e300})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"within_last_days","value":-1.1e14})",
       "Enter a number of days"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is","value":1.5})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is","value":true})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is","value":[1,2]})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"is_not"})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":{"a":1}})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"before","value":1.0})", "Choose a date"},
      {FieldsEntity::Contact, R"({"field":"renewal","op":"lt","value":"yesterday"})", "“yesterday” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"after","value":"Today"})", "“Today” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"d"})", "“d” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"5"})", "“5” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"1.5d"})", "“1.5d” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"+-5d"})", "“+-5d” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"created_at","op":"gt","value":"99999999999999999999d"})",
       "“99999999999999999999d” isn't a date"},
      {FieldsEntity::Contact, R"({"field":"score","op":"is","value":" x "})", "“ x ” isn't a number"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"contains","value":"vip"})", "“vip” isn't a number"},
      {FieldsEntity::Deal, R"({"field":"value","op":"gt","value":"9,99"})", "“9,99” isn't a number"},
      {FieldsEntity::Contact, R"({"field":"score","op":"in","value":[[1]]})", "[1] isn't a valid value"},
      {FieldsEntity::Contact, R"({"field":"name","op":"is","value":{"b":1,"a":2.0}})",
       R"({"a":2.0,"b":1} isn't a valid value)"},
      {FieldsEntity::Contact, R"({"field":"tags","op":"contains","value":[{"x":1}]})",
       R"({"x":1} isn't a valid value)"},
      {FieldsEntity::Contact, R"({"field":"score","op":"gt","value":[1]})", "[1] isn't a valid value"},
  };
  InTx([&](Q& q) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.cond);
      QueryArgs args;
      auto r = queryCondSQL(q, c.e, args, ParseCond(c.cond));
      // If a bad condition compiles after all, the SQL it produced is printed, which shows which
      // check let it through.
      ASSERT_FALSE(r) << *r;
      // Why puts the kind of error before its text, so this also pins that each case is a
      // validation error and not, say, a database failure.
      EXPECT_EQ(Why(r.error()), "validation: " + c.err);
    }
  });
}

// These cases need no database, as the step only builds text. A day count is parsed as a signed
// 64-bit integer and written back as a number, which is why -0d turns into 0 and the largest
// 64-bit value passes while longer digit strings do not. Integers go through as Unix seconds,
// negative ones included, and words must match exactly, without blanks or capitals.
TEST(QueryDateTest, WordsAndDayCounts) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"0", "0"},
      {"-5", "-5"},
      {R"("now")", "unixepoch()"},
      {R"("today")", "unixepoch('now', 'localtime', 'start of day', 'utc')"},
      {R"("30d")", "(unixepoch() + 30 * 86400)"},
      {R"("-0d")", "(unixepoch() + 0 * 86400)"},
      {R"("9223372036854775807d")", "(unixepoch() + 9223372036854775807 * 86400)"},
      {R"("NOW")", "validation: “NOW” isn't a date"},
      {R"(" today")", "validation: “ today” isn't a date"},
      {R"("")", "validation: “” isn't a date"},
      {"null", "validation: Choose a date"},
      {"1e3", "validation: Choose a date"},
      {"false", "validation: Choose a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = fieldsDecode(c.value);
    // Success and failure share one string, so a case that should fail but compiles shows its SQL
    // next to the expected message.
    auto r = queryDateSQL(v);
    EXPECT_EQ(r ? *r : Why(r.error()), c.want);
  }
}

// The field's kind decides how a text is read. Number-like kinds, links and tags trim it, parse it
// and fail if it is no number. A select takes only a plain integer as a number, so 12 and +12 bind
// 12, while 12.0 or a leading blank stays text. Text, date and multi-select keep it as it is. JSON
// booleans and numbers bind as numbers whatever the kind, and null binds NULL.
TEST(QueryScalarTest, ValuesByKind) {
  struct Case {
    std::string value;
    Kind kind;
    std::string want;
  } cases[] = {
      {"null", Kind::Number, "null"},
      {"true", Kind::Text, "1"},
      {"false", Kind::Select, "0"},
      {"7", Kind::Text, "7"},
      {"7.25", Kind::Select, "7.25f"},
      {R"(" 7 ")", Kind::Currency, "7"},
      {R"("-0")", Kind::Contact, "0"},
      {R"("2.50")", Kind::Company, "2.5f"},
      {R"("1e19")", Kind::Number, "1e19f"},
      {R"("-9223372036854775808")", Kind::Number, "-9223372036854775808"},
      {R"("12")", Kind::Select, "12"},
      {R"("+12")", Kind::Select, "12"},
      {R"("12.0")", Kind::Select, R"("12.0")"},
      {R"(" 12")", Kind::Select, R"(" 12")"},
      {R"("99999999999999999999")", Kind::Select, R"("99999999999999999999")"},
      {R"("12")", Kind::Text, R"("12")"},
      {R"("12")", Kind::Date, R"("12")"},
      {R"("12")", Kind::MultiSelect, R"("12")"},
      {R"("x")", Kind::Tags, "validation: “x” isn't a number"},
      {R"("1,5")", Kind::Number, "validation: “1,5” isn't a number"},
      {R"("0x10")", Kind::Number, "validation: “0x10” isn't a number"},
      {"[]", Kind::Text, "validation: [] isn't a valid value"},
      {R"({"k":"v"})", Kind::Select, R"(validation: {"k":"v"} isn't a valid value)"},
  };
  // A number text becomes an integer when its value is whole and fits 64 bits:
  // -9223372036854775808 just fits, but 1e19 is beyond about 9.22e18 and stays a float.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " " + std::string(AsStr(c.kind)));
    auto r = queryScalar(fieldsDecode(c.value), c.kind);
    // The braces make a list of one argument, so the same printer serves single values.
    EXPECT_EQ(r ? ArgsText({*r}) : Why(r.error()), c.want);
  }
}

// Four inputs give three conjuncts: the empty OR group adds none, as it restricts nothing, and the
// search text comes last. Arguments have to follow the same order, since most placeholders carry
// no number.
TEST_F(QueryTest, WhereClauseJoinsItemsThenSearchWithNumberedPrefixArguments) {
  InTx([&](Q& q) {
    QuerySpec s = ParseSpec(R"({"filters":[
        {"field":"name","op":"contains","value":"A"},
        {"or":[]},
        {"or":[{"field":"email","op":"starts_with","value":"B"},{"field":"score","op":"gt","value":3}]}],
        "search":"ann"})");
    QueryArgs args;
    auto w = QueryWhereSql(q, FieldsEntity::Contact, args, s);
    ASSERT_TRUE(w) << Why(w.error());
    ASSERT_EQ(w->size(), 3u);
    EXPECT_EQ((*w)[0], "instr(lower(CAST(c.name AS TEXT)), ?) > 0");
    // A prefix test needs its text twice, once for its length and once to compare, so it is named
    // by position as ?2. SQLite gives a plain ? the number after the highest used so far, so the
    // score takes 3 and the search 4. That is why the position has to be right when arguments are
    // appended.
    EXPECT_EQ((*w)[1], "(substr(lower(CAST(c.email AS TEXT)), 1, length(?2)) = ?2 OR c.score > ?)");
    EXPECT_EQ((*w)[2], "c.id IN (SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?)");
    // There is one argument per distinct placeholder: a, b, 3 and the full-text query. The prefix
    // b is bound once although the SQL mentions it twice.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(std::get<std::string>(args[1]), "b");
    EXPECT_EQ(std::get<int64_t>(args[2]), 3);
    // The expected text comes from the same function that contact search uses, so this test does
    // not depend on the syntax of the full-text query.
    ASSERT_TRUE(ContactsFtsQuery("ann"));
    EXPECT_EQ(std::get<std::string>(args[3]), *ContactsFtsQuery("ann"));

    // Companies and deals are searched with a plain substring test on the name or title. The typed
    // text is trimmed and folded beyond ASCII, so Ä becomes ä in the argument.
    for (auto [e, want] : {std::pair{FieldsEntity::Company, "instr(lower(co.name), ?) > 0"},
                           std::pair{FieldsEntity::Deal, "instr(lower(d.title), ?) > 0"}}) {
      QueryArgs a;
      QuerySpec search;
      search.Search = "  ÄCME Co ";
      auto r = QueryWhereSql(q, e, a, search);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, std::vector<std::string>{want});
      EXPECT_EQ(ArgsText(a), R"("äcme co")");
    }
    // A search without any token adds nothing, for every record type.
    for (FieldsEntity e : {FieldsEntity::Contact, FieldsEntity::Company, FieldsEntity::Deal}) {
      QueryArgs a;
      QuerySpec search;
      search.Search = " ,; ";
      auto r = QueryWhereSql(q, e, a, search);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
      EXPECT_TRUE(a.empty());
    }
  });
}

// The closing id makes the order total, so records with equal keys cannot change places between
// pages. Only the first three keys are looked at: in the fourth row tags, budget and tags use up
// the places, tags add nothing to the SQL, and name comes too late. An unknown fourth key is
// therefore no error either, while an unknown first key is one. When no key is usable, the default
// order applies.
TEST_F(QueryTest, OrderByUsesThreeKeysAndEndsWithTheId) {
  InTx([&](Q& q) {
    struct Case {
      FieldsEntity e;
      std::string sort;
      std::string want;
    } cases[] = {
        {FieldsEntity::Contact, "[]", "c.name COLLATE NOCASE, c.id"},
        {FieldsEntity::Company, "[]", "co.name COLLATE NOCASE, co.id"},
        {FieldsEntity::Deal, "[]", "d.created_at DESC, d.id"},
        {FieldsEntity::Contact, R"([{"field":"tags","desc":true}])", "c.name COLLATE NOCASE, c.id"},
        {FieldsEntity::Contact, R"([{"field":"email","desc":true},{"field":"score"},{"field":"lifecycle"}])",
         "c.email COLLATE NOCASE DESC, c.score, c.lifecycle, c.id"},
        {FieldsEntity::Contact,
         R"([{"field":"tags"},{"field":"budget","desc":true},{"field":"tags"},{"field":"name"}])",
         R"(json_extract(c.custom, '$."budget"') DESC, c.id)"},
        {FieldsEntity::Contact, R"([{"field":"score"},{"field":"score"},{"field":"score"},{"field":"nope"}])",
         "c.score, c.score, c.score, c.id"},
        {FieldsEntity::Deal, R"([{"field":"value","desc":false},{"field":"title"}])",
         "d.value_cents, d.title COLLATE NOCASE, d.id"},
        {FieldsEntity::Contact, R"([{"field":"nope"}])", "validation: No field called “nope”"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sort);
      // The spec has no filters key; only its sort list is passed on.
      QuerySpec s = ParseSpec(R"({"sort":)" + c.sort + "}");
      auto r = queryOrderSQL(q, c.e, s.Sort);
      EXPECT_EQ(r ? *r : Why(r.error()), c.want);
    }
  });
}

// ---- JSON forms ---------------------------------------------------------------------------------

TEST(QueryJsonTest, SpecsReadAndWriteTheirForms) {
  // The items cover the less obvious forms: keys in another order, an unknown key, an explicit
  // null value, an object as value, a null or beside a complete condition, and an empty group.
  QuerySpec s = ParseSpec(R"({"filters":[
      {"field":"lifecycle","op":"is","value":"customer"},
      {"op":"gt","field":"score","value":12.0,"extra":1},
      {"field":"name","op":"is_empty","value":null},
      {"or":[{"field":"a","op":"is","value":{"z":1,"b":[1,2.5]}}]},
      {"or":null,"field":"x","op":"is"},
      {"or":[]}],
      "sort":[{"field":"name"},{"field":"score","desc":true}]})");
  ASSERT_EQ(s.Filters.size(), 6u);
  // A null or does not make a group, so the item falls back to being read as a single condition.
  // An empty list, by contrast, does stay a group.
  EXPECT_FALSE(s.Filters[4].IsOr);
  EXPECT_EQ(s.Filters[4].Cond.Field, "x");
  EXPECT_TRUE(s.Filters[5].IsOr);
  EXPECT_FALSE(s.Search);
  // What comes out is the canonical form: extra is dropped, a null value is left out, object keys
  // are sorted (b before z), and 12.0 keeps its decimal so that it reads back as a float. Sort
  // keys spell out desc, and an absent search is written as null.
  EXPECT_EQ(
      json::Encode(s),
      R"({"filters":[{"field":"lifecycle","op":"is","value":"customer"},{"field":"score","op":"gt","value":12.0},)"
      R"({"field":"name","op":"is_empty"},{"or":[{"field":"a","op":"is","value":{"b":[1,2.5],"z":1}}]},)"
      R"({"field":"x","op":"is"},{"or":[]}],"sort":[{"field":"name","desc":false},{"field":"score","desc":true}],)"
      R"("search":null})");
  EXPECT_EQ(json::Encode(QuerySpec{}), R"({"filters":[],"sort":[],"search":null})");
  QuerySpec withSearch;
  withSearch.Search = "<b>";
  EXPECT_EQ(json::Encode(withSearch), R"({"filters":[],"sort":[],"search":"\u003cb\u003e"})");
  // Conditions keep their own canonical text whatever the writer style.
  Cond html{"name", "is", json::Value("<b>")};
  EXPECT_EQ(json::Encode(html), R"({"field":"name","op":"is","value":"<b>"})");

  EXPECT_EQ(json::Encode(QueryResult{{3, 1}, 7}), R"({"ids":[3,1],"total":7})");

  // Reading failures: the texts of the decoder.
  struct Case {
    // Holds either a bare filter list or, if it starts with a brace, a whole spec; the loop wraps
    // the bare ones.
    std::string filters;
    std::string err;
  } cases[] = {
      // Inside a filter list the condition's own message is not passed on.
      {R"([{"op":"is"}])", "data did not match any variant of untagged enum FilterItem"},
      {R"([{"field":"a"}])", "data did not match any variant of untagged enum FilterItem"},
      {R"([{}])", "data did not match any variant of untagged enum FilterItem"},
      {R"([{"or":[{"field":"a"}]}])", "data did not match any variant of untagged enum FilterItem"},
      {R"([{"or":5}])", "data did not match any variant of untagged enum FilterItem"},
      {R"([["field","op"]])", "data did not match any variant of untagged enum FilterItem"},
      {R"([{"field":1,"op":"is"}])", "data did not match any variant of untagged enum FilterItem"},
      {R"({"sort":[{"desc":true}]})", "missing field `field`"},
      {R"({"sort":[{"field":"a","desc":1}]})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    QuerySpec x;
    json::Binder b(c.filters.starts_with("{") ? c.filters : "{\"filters\":" + c.filters + "}");
    JsonFields(b, x);
    auto st = b.Done();
    ASSERT_FALSE(st);
    // Only a part of the text is compared, which leaves the decoder free to add where in the input
    // the failure happened.
    EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << st.error().Text();
  }
  // Decoded by itself, a condition does report which key is missing. The field is checked before
  // the operator, and the same value and status are reused from case to case.
  Cond c;
  auto st = json::Decode(R"({"op":"is"})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "missing field `field`");
  st = json::Decode(R"({"field":"a"})", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "missing field `op`");
  SortKey k;
  st = json::Decode(R"({"desc":true})", k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "missing field `field`");
  // With desc left out, the key has to read as ascending.
  ASSERT_TRUE(json::Decode(R"({"field":"name"})", k));
  EXPECT_EQ(k, (SortKey{"name", false}));
  EXPECT_EQ(json::Encode(k), R"({"field":"name","desc":false})");
}

// ---- running queries ----------------------------------------------------------------------------

TEST_F(QueryTest, RunPagesLiveRecordsAndCountsThem) {
  InTx([&](Q& q) {
    // Names ignore ASCII case; the deleted Dan never shows.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]"), "1,2,3");
    // Limit 1 and offset 1 pick the second contact by name, bob, while the total still counts all
    // three live ones. The total must not be cut down by the page.
    auto page = QueryRun(q, FieldsEntity::Contact, 1, 1, QuerySpec{});
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, (QueryResult{{2}, 3}));
    auto tail = QueryRun(q, FieldsEntity::Contact, std::nullopt, 2, QuerySpec{});
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, (QueryResult{{3}, 3}));
    // A limit of 0 is a real limit and differs from an absent one: no ids come back, yet the total
    // is still worked out.
    auto none = QueryRun(q, FieldsEntity::Contact, 0, std::nullopt, QuerySpec{});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (QueryResult{{}, 3}));
    EXPECT_EQ(*QueryCount(q, FieldsEntity::Contact, QuerySpec{}), 3);
    EXPECT_EQ(*QueryCount(q, FieldsEntity::Company, QuerySpec{}), 2);
  });
}

// Contacts of the fixture each filter list selects.
struct FilterCase {
  const char* filters;
  // In default order, which is by name; for Ann, bob and Carl that is the same as ascending ids.
  const char* ids;
};
// Rows worth knowing before a change: an empty contains matches every text but not NULL, so bob
// drops out of the email case. The is_not operator keeps records that have no value, so bob has an
// email unlike any other. For tags, an empty list matches nothing with contains and everything
// with is_not. Both a missing and an empty list count as empty for langs. Select fields ignore
// case, multi-select items do not: gold finds Gold, but FR does not find fr.
const FilterCase kFilterCases[] = {
    {R"([{"or":[]}])", "1,2,3"},
    {R"([{"field":"lifecycle","op":"is","value":"Customer"}])", "1"},
    {R"([{"field":"lifecycle","op":"in","value":["LEAD","qualified"]}])", "2,3"},
    {R"([{"or":[{"field":"name","op":"is","value":"ann"},{"field":"name","op":"is","value":"CARL"}]}])", "1,3"},
    {R"([{"field":"name","op":"contains","value":""}])", "1,2,3"},
    {R"([{"field":"email","op":"contains","value":""}])", "1,3"},
    {R"([{"field":"email","op":"contains"}])", ""},
    {R"([{"field":"email","op":"starts_with","value":"ca"}])", "3"},
    {R"([{"field":"email","op":"is_not","value":"ANN@x.io"}])", "2,3"},
    {R"([{"field":"tags","op":"contains","value":[1,2]}])", "1,3"},
    {R"([{"field":"tags","op":"contains","value":[]}])", ""},
    {R"([{"field":"tags","op":"is_not","value":[1]}])", "2,3"},
    {R"([{"field":"tags","op":"is_not","value":[]}])", "1,2,3"},
    {R"([{"field":"tags","op":"is_empty"}])", "2"},
    {R"([{"field":"tags","op":"is_not_empty"}])", "1,3"},
    {R"([{"field":"langs","op":"is_not_empty"}])", "1"},
    {R"([{"field":"langs","op":"is_empty"}])", "2,3"},
    {R"([{"field":"langs","op":"is","value":"fr"}])", "1"},
    {R"([{"field":"langs","op":"in","value":["FR"]}])", ""},
    {R"([{"field":"langs","op":"is_not","value":"en"}])", "2,3"},
    {R"([{"field":"budget","op":"gt","value":50}])", "1"},
    {R"([{"field":"budget","op":"is","value":"5.5"}])", "3"},
    {R"([{"field":"budget","op":"is_empty"}])", "2"},
    {R"([{"field":"tier","op":"is","value":"gold"}])", "1"},
    {R"([{"field":"tier","op":"is_not","value":"gold"}])", "2,3"},
    {R"([{"field":"vip","op":"is","value":true}])", "1"},
    {R"([{"field":"double_score","op":"gt","value":15}])", "1"},
    {R"([{"field":"score","op":"is","value":5},{"field":"name","op":"starts_with","value":"C"}])", "3"},
    {R"([{"field":"company_id","op":"is","value":"2"}])", "3"},
    {R"([{"field":"open_followups","op":"is","value":0}])", "1,2,3"},
    {R"([{"field":"created_at","op":"within_last_days","value":1}])", "1,2,3"},
};

TEST_F(QueryTest, FiltersSelectTheRightRecords) {
  InTx([&](Q& q) {
    for (const FilterCase& c : kFilterCases) {
      SCOPED_TRACE(c.filters);
      EXPECT_EQ(Ids(q, FieldsEntity::Contact, c.filters), c.ids);
    }
  });
}

// Counted together (those reading the whole table in one shared pass, with arguments that may
// be named by position), every filter list gives what it gives alone; one that does not compile
// gets no count and leaves the others alone.
TEST_F(QueryTest, CountsTogetherMatchCountsAlone) {
  // Two specs follow the table: one names an unknown field and cannot compile, the other uses a
  // prefix, whose argument is numbered, along with a search. Their places at the end are relied on
  // below.
  std::vector<QuerySpec> specs;
  for (const FilterCase& c : kFilterCases) specs.push_back(ParseSpec(std::string("{\"filters\":") + c.filters + "}"));
  specs.push_back(ParseSpec(R"({"filters":[{"field":"nope","op":"is","value":1}]})"));
  specs.push_back(ParseSpec(R"({"filters":[{"field":"name","op":"starts_with","value":"b"}],"search":"bob"})"));
  InTx([&](Q& q) {
    auto together = QueryCounts(q, FieldsEntity::Contact, specs);
    ASSERT_TRUE(together) << Why(together.error());
    ASSERT_EQ(together->size(), specs.size());
    for (size_t i = 0; i < specs.size(); i++) {
      SCOPED_TRACE(i);
      auto alone = QueryCount(q, FieldsEntity::Contact, specs[i]);
      // A spec that fails alone has to be absent here, so a failure is turned into nullopt before
      // comparing.
      EXPECT_EQ((*together)[i], alone ? std::optional<int64_t>(*alone) : std::nullopt);
    }
    // The loop would also pass if both ways failed alike, so the two added specs are pinned by
    // value: no count for the unknown field, and 1 for bob.
    EXPECT_EQ((*together)[specs.size() - 2], std::nullopt);
    EXPECT_EQ((*together)[specs.size() - 1], 1);
  });
}

// A spec reading one custom field whose index is in place is counted over that index alone,
// with the very result of its count over the table: deleted records left out, records without
// the value kept for the conditions that take them.
TEST_F(QueryTest, CountsOverOneFieldsIndexMatchCountsAlone) {
  // The saved views name the custom fields that are to be indexed. The fields langs and
  // double_score are left out on purpose, so that the shared filter lists include both fields with
  // an index and fields without one.
  Exec(R"sql(
    INSERT INTO views (entity, name, filters, position) VALUES
      ('contact', 'Indexed', '[{"field":"budget","op":"gt","value":1},{"field":"tier","op":"is","value":"Gold"},
        {"field":"vip","op":"is","value":true},{"field":"renewal","op":"is_empty"}]', 10),
      ('deal', 'North', '[{"field":"region","op":"is","value":"North"}]', 10);
  )sql");
  std::vector<QuerySpec> specs;
  for (const FilterCase& c : kFilterCases) specs.push_back(ParseSpec(std::string("{\"filters\":") + c.filters + "}"));
  InTx([&](Q& q) {
    // This has to run before the counts, as it creates the indexes from the views just inserted.
    // Without it every spec would be counted over the table and the comparison would prove nothing
    // about the index path.
    ASSERT_TRUE(QuerySyncIndexes(q));
    auto together = QueryCounts(q, FieldsEntity::Contact, specs);
    ASSERT_TRUE(together) << Why(together.error());
    for (size_t i = 0; i < specs.size(); i++) {
      SCOPED_TRACE(kFilterCases[i].filters);
      auto alone = QueryCount(q, FieldsEntity::Contact, specs[i]);
      EXPECT_EQ((*together)[i], alone ? std::optional<int64_t>(*alone) : std::nullopt);
    }

    // Gives SQLite's plan for the index-only count, or none when the spec does not qualify.
    // Checking the plan matters because a count that fell back to reading the table would return
    // the same number.
    auto plan = [&](FieldsEntity e, std::string_view spec) -> std::string {
      QueryArgs args;
      auto sql = queryIndexCountSql(q, e, args, ParseSpec(spec));
      if (!sql) return Why(sql.error());
      if (!*sql) return "none";
      std::string steps;
      // The placeholders stay unbound, which is fine because EXPLAIN QUERY PLAN describes the
      // statement without running it. Column 3 holds the readable step.
      auto rows = q.Query("EXPLAIN QUERY PLAN " + **sql);
      if (!rows) return Why(rows.error());
      while (rows->Next()) steps += (steps.empty() ? "" : "; ") + rows->row().Text(3);
      return steps;
    };
    // SCAN means the whole index is walked and the condition is tested on each entry. It still
    // avoids the rows, as the entry already holds the value.
    EXPECT_EQ(plan(FieldsEntity::Contact, R"({"filters":[{"field":"tier","op":"is","value":"gold"}]})"),
              "SCAN c USING INDEX cfx_contact_tier");
    EXPECT_EQ(plan(FieldsEntity::Contact, R"({"filters":[{"or":[{"field":"tier","op":"is_empty"},
                 {"field":"tier","op":"contains","value":"sil"}]}]})"),
              "SCAN c USING INDEX cfx_contact_tier");
    // SEARCH means that SQLite starts at the bound inside the index instead of walking all of it,
    // which a plain numeric comparison allows.
    EXPECT_EQ(plan(FieldsEntity::Contact, R"({"filters":[{"field":"budget","op":"gt","value":50}]})"),
              "SEARCH c USING INDEX cfx_contact_budget (<expr>>?)");
    // Anything else is left to the usual statement.
    for (const char* other : {
             R"({"filters":[{"field":"tier","op":"is","value":"gold"},{"field":"budget","op":"gt","value":5}]})",
             R"({"filters":[{"field":"lifecycle","op":"is","value":"lead"}]})",
             R"({"filters":[{"field":"langs","op":"is","value":"fr"}]})",
             R"({"filters":[{"field":"double_score","op":"gt","value":1}]})",
             R"({"filters":[{"field":"tier","op":"is","value":"gold"}],"search":"ann"})",
             R"({"filters":[]})",
         }) {
      // The rows stand for a second field, a built-in column, a list field without an index, a
      // calculated field, a search text and no condition at all.
      SCOPED_TRACE(other);
      EXPECT_EQ(plan(FieldsEntity::Contact, other), "none");
    }
    // A saved deal view filters on region by itself, but the index count is meant for contacts and
    // companies only, so deals get none.
    EXPECT_EQ(plan(FieldsEntity::Deal, R"({"filters":[{"field":"region","op":"is","value":"North"}]})"), "none");
    // An index of that name in another shape may not hold every live record.
    ASSERT_TRUE(q.Exec("DROP INDEX cfx_contact_vip"));
    // This index covers only scores above 5, so bob and Carl, both at 5, are not in it, and a
    // count that trusted it could miss them. The name alone therefore must not be enough; the
    // definition has to match as well.
    ASSERT_TRUE(q.Exec("CREATE INDEX cfx_contact_vip ON contacts(json_extract(custom, '$.\"vip\"')) WHERE score > 5"));
    EXPECT_EQ(plan(FieldsEntity::Contact, R"({"filters":[{"field":"vip","op":"is","value":true}]})"), "none");
  });
}

TEST_F(QueryTest, SortingOrdersValuesThenIds) {
  InTx([&](Q& q) {
    // SQLite sorts NULL below every value. bob has no budget, so he comes last when descending and
    // first when ascending.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"budget","desc":true}])"), "1,3,2");
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"budget"}])"), "2,3,1");
    // bob and Carl tie at 5, and the closing id puts 2 before 3. In the next case the second key
    // decides the tie first, so Carl comes before bob.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"score"}])"), "2,3,1");
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"score"},{"field":"name","desc":true}])"), "3,2,1");
    // Case is ignored here as well: by bytes the lower-case bob would sort above Carl and the
    // result would be 2,3,1.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"name","desc":true}])"), "3,2,1");
    // The fourth key is ignored; tags are skipped but still count among the three.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]",
                  R"([{"field":"tags"},{"field":"tags"},{"field":"tags"},{"field":"name","desc":true}])"),
              "1,2,3");
    // A sort on a missing field fails the run but not the count.
    EXPECT_EQ(Ids(q, FieldsEntity::Contact, "[]", R"([{"field":"nope"}])"), "validation: No field called “nope”");
    QuerySpec bad = ParseSpec(R"({"sort":[{"field":"nope"}]})");
    EXPECT_EQ(*QueryCount(q, FieldsEntity::Contact, bad), 3);
  });
}

TEST_F(QueryTest, SearchNarrowsEachRecordType) {
  // One title starts with a capital outside ASCII, for the folding case at the end of this test.
  Exec("INSERT INTO deals (id, stage_id, title, position) VALUES (1, 1, 'Ärger Renewal', 1), (2, 1, 'New site', 2)");
  InTx([&](Q& q) {
    // Runs a spec that has a search text and nothing else, without limit or offset. Like the
    // fixture's helper it returns errors as text.
    auto run = [&](FieldsEntity e, std::string search) {
      QuerySpec s;
      s.Search = search;
      auto r = QueryRun(q, e, std::nullopt, std::nullopt, s);
      if (!r) return Why(r.error());
      std::string out;
      for (int64_t id : r->IDs) out += (out.empty() ? "" : ",") + std::to_string(id);
      return out;
    };
    EXPECT_EQ(run(FieldsEntity::Contact, "carl"), "3");
    // Dan is deleted, so even a search for his exact name has to come back empty.
    EXPECT_EQ(run(FieldsEntity::Contact, "dan"), "");
    EXPECT_EQ(run(FieldsEntity::Contact, " ;, "), "1,2,3");
    // Blanks around the text are trimmed and case is folded before the comparison with the stored
    // name.
    EXPECT_EQ(run(FieldsEntity::Company, " ACME "), "1");
    EXPECT_EQ(run(FieldsEntity::Company, "ltd"), "2");
    EXPECT_EQ(run(FieldsEntity::Deal, "RENEW"), "1");
    // The stored side folds ASCII only, so a typed Ä finds only what is stored lower-case.
    EXPECT_EQ(run(FieldsEntity::Deal, "ärger"), "");
  });
}

TEST_F(QueryTest, MatchesTestsOneLiveRecord) {
  InTx([&](Q& q) {
    std::vector<FilterItem> none;
    // With no items the answer is true before anything is read, even for the deleted contact 4 and
    // for 999, which does not exist. The result therefore cannot serve as a test of whether a
    // record exists.
    int n = StatementsRun(q, [&] {
      EXPECT_TRUE(*QueryMatches(q, FieldsEntity::Contact, none, 4));
      EXPECT_TRUE(*QueryMatches(q, FieldsEntity::Contact, none, 999));
    });
    EXPECT_EQ(n, 0);
    QuerySpec s = ParseSpec(R"({"filters":[{"field":"budget","op":"gt","value":1}]})");
    // As soon as there is one item, the record itself has to be live and match: Ann has 100, bob
    // has no budget, and NULL > 1 is not true.
    EXPECT_TRUE(*QueryMatches(q, FieldsEntity::Contact, s.Filters, 1));
    EXPECT_FALSE(*QueryMatches(q, FieldsEntity::Contact, s.Filters, 2));
    EXPECT_FALSE(*QueryMatches(q, FieldsEntity::Contact, s.Filters, 4));  // deleted, though its budget is 999
    EXPECT_FALSE(*QueryMatches(q, FieldsEntity::Contact, s.Filters, 999));
    QuerySpec bad = ParseSpec(R"({"filters":[{"field":"nope","op":"is","value":1}]})");
    // A field that does not resolve is reported as an error and not as false, so a caller can tell
    // a broken rule from a record that does not match.
    auto r = QueryMatches(q, FieldsEntity::Contact, bad.Filters, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(Why(r.error()), "validation: No field called “nope”");
  });
}

TEST_F(QueryTest, ValuesReadChosenFieldsIncludingDeletedRecords) {
  InTx([&](Q& q) {
    // The ids mix live, deleted and absent records; the keys mix built-in, custom and calculated
    // fields with three that must be skipped without an error: tags, nope and broken.
    std::vector<int64_t> ids{1, 2, 4, 999};
    std::vector<std::string> keys{"name",  "tags",   "nope",         "budget",    "vip",
                                  "langs", "broken", "double_score", "company_id"};
    auto r = QueryValues(q, FieldsEntity::Contact, ids, keys);
    ASSERT_TRUE(r) << Why(r.error());
    // Values come back in the type of their field: vip is true and not 1, and langs is a list.
    // NULL values have no key, so bob has neither budget nor company_id, while his empty langs
    // list is a value and stays.
    EXPECT_EQ(json::Encode(*r, json::Options::Canonical()),
              R"({"1":{"budget":100.0,"company_id":1,"double_score":20,"langs":["en","fr"],"name":"Ann","vip":true},)"
              R"("2":{"double_score":10,"langs":[],"name":"bob"},)"
              R"("4":{"budget":999.0,"double_score":100,"name":"Dan"}})");

    // No key gives a column here, yet the rows are still looked up: existing records get an empty
    // map and 999 stays absent, so callers can still see which ids exist.
    auto noCols = QueryValues(q, FieldsEntity::Contact, ids, std::vector<std::string>{"tags", "nope"});
    ASSERT_TRUE(noCols);
    EXPECT_EQ(json::Encode(*noCols), R"({"1":{},"2":{},"4":{}})");
    // Empty input is different from keys that do not resolve: with no ids or no keys at all, the
    // result is empty and no statement is run.
    int n = StatementsRun(q, [&] {
      EXPECT_TRUE(QueryValues(q, FieldsEntity::Contact, {}, keys)->empty());
      EXPECT_TRUE(QueryValues(q, FieldsEntity::Contact, ids, {})->empty());
    });
    EXPECT_EQ(n, 0);

    // One more than a thousand ids, to go past a round batch size.
    std::vector<int64_t> many;
    for (int64_t i = 1; i <= 1001; i++) many.push_back(i);
    n = StatementsRun(q, [&] {
      auto big = QueryValues(q, FieldsEntity::Contact, many, std::vector<std::string>{"name"});
      ASSERT_TRUE(big);
      // Only the four contacts of the fixture exist among these ids, and the deleted one counts.
      EXPECT_EQ(big->size(), 4u);
    });
    // Pins that the number of statements stays small and does not grow with each id.
    EXPECT_EQ(n, 3);
  });
}

TEST_F(QueryTest, DealFieldsFilterOnComputedValues) {
  Exec(R"sql(
    INSERT INTO deals (id, stage_id, title, value_cents, position, created_at) VALUES
      (1, 1, 'Quiet', 100000, 1, unixepoch() - 10 * 86400),
      (2, 1, 'Busy', 999999, 2, unixepoch() - 10 * 86400),
      (3, 5, 'Closed', 1000000, 3, unixepoch() - 20 * 86400);
    INSERT INTO activities (deal_id, kind, body, created_at) VALUES (2, 'note', 'x', unixepoch() - 86400);
  )sql");
  InTx([&](Q& q) {
    // Deal 2 is ten days old but has a note from yesterday, so it is at 1 day. Deals 1 and 3 have
    // no activity and are measured from their creation, 10 and 20 days ago. Deal 3 is included
    // although it is closed.
    EXPECT_EQ(Ids(q, FieldsEntity::Deal, R"([{"field":"days_since_activity","op":"gt","value":5}])"), "1,3");
    EXPECT_EQ(Ids(q, FieldsEntity::Deal, R"([{"field":"status","op":"is","value":"Open"}])"), "1,2");
    // The after operator takes in its bound, so deal 2 with exactly 999999 matches. The gt
    // operator is strict: elsewhere in these tests a doubled score of 10 does not pass gt 10.
    // Swapping the two would change results at the edge.
    EXPECT_EQ(Ids(q, FieldsEntity::Deal, R"([{"field":"value","op":"after","value":"999999"}])"), "2,3");
    EXPECT_EQ(Ids(q, FieldsEntity::Deal, "[]", R"([{"field":"value","desc":true}])"), "3,2,1");
  });
}

// ---- the date words on the local calendar ------------------------------------------------------

class PinnedZone {
 public:
  explicit PinnedZone(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; SQLite's localtime modifier relies on that library for
    // local time. The setting applies to the whole process, so it must be undone before other
    // tests run.
    tzset();
  }
  ~PinnedZone() {
    // An unset TZ has to become unset again: setting it to an empty string is not the same, as the
    // C library then uses UTC instead of the system's zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Absent when TZ was not set at the start, which the destructor treats differently from an empty
  // value.
  std::optional<std::string> old_;
};

// US Eastern time with daylight saving: 2024-03-10 02:00 springs forward, 2024-11-03 02:00 falls back.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// The offset has to be the one in force at the start of the period, not at the current moment. For
// example, 2024-11-04 04:30 UTC is 23:30 on November 3 in winter time (UTC-5), but that day's
// midnight came before the change and lies at UTC-4, so today is 2024-11-03 04:00 UTC.
TEST_F(QueryTest, DateWordsFollowTheLocalCalendarAcrossDaylightSaving) {
  PinnedZone zone(kEastern);
  struct Case {
    std::string word;
    std::string at;    // the moment, as UTC
    std::string want;  // the word's time, as UTC
  } cases[] = {
      // Monday after the spring change: its own local midnight (EDT, UTC-4).
      {"start_of_week", "2024-03-11 19:00:00", "2024-03-11 04:00:00"},
      // Sunday the clocks change: the Monday six days earlier (EST, UTC-5).
      {"start_of_week", "2024-03-10 16:00:00", "2024-03-04 05:00:00"},
      // Sunday late evening local time, already Monday in UTC.
      {"start_of_week", "2024-03-18 02:30:00", "2024-03-11 04:00:00"},
      {"today", "2024-03-10 16:00:00", "2024-03-10 05:00:00"},
      {"today", "2024-11-04 04:30:00", "2024-11-03 04:00:00"},
      {"today", "2024-11-03 12:00:00", "2024-11-03 04:00:00"},
      {"start_of_month", "2024-03-20 12:00:00", "2024-03-01 05:00:00"},
      {"end_of_month", "2024-03-20 12:00:00", "2024-04-01 04:00:00"},
      {"end_of_month", "2024-10-31 12:00:00", "2024-11-01 04:00:00"},
      {"start_of_month", "2024-04-01 03:00:00", "2024-03-01 05:00:00"},
      {"start_of_year", "2024-07-04 12:00:00", "2024-01-01 05:00:00"},
      {"start_of_year", "2025-01-01 03:00:00", "2024-01-01 05:00:00"},
  };
  InTx([&](Q& q) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word + " at " + c.at);
      // Built as a JSON text value, the form in which a filter carries the word.
      auto sql = queryDateSQL(json::Value(c.word));
      ASSERT_TRUE(sql);
      // The same modifiers, applied to a fixed moment instead of the current one.
      std::string fixed = *sql;
      // Replaces the five characters of 'now', quotes included. The fixed moment goes in as Unix
      // seconds, and the 'unixepoch' modifier tells SQLite to read it as such before the
      // compiler's own modifiers are applied.
      fixed.replace(fixed.find("'now'"), 5, "unixepoch('" + c.at + "'), 'unixepoch'");
      // The word gives Unix seconds; datetime turns them back into UTC text that can be compared
      // with the table.
      auto got = QueryOne<std::string>(q, "SELECT datetime(" + fixed + ", 'unixepoch')");
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  });
}

TEST_F(QueryTest, TodayAndMonthWindowsSelectTheirRecordsNow) {
  PinnedZone zone(kEastern);
  InTx([&](Q& q) {
    // The SQL reads the real clock in every statement, so a change of day between two of them
    // would mix two calendars. The bounds are read before and after, and the round is repeated if
    // they differ.
    for (int attempt = 0; attempt < 3; attempt++) {
      // Reads the three bounds in a single statement, so they belong to the same moment.
      auto bounds = [&] {
        return *QueryOne<std::string>(q,
                                      "SELECT unixepoch('now', 'localtime', 'start of day', 'utc') || ' ' || "
                                      "unixepoch('now', 'localtime', 'start of month', 'utc') || ' ' || "
                                      "unixepoch('now', 'localtime', 'start of month', '+1 month', 'utc')");
      };
      std::string before = bounds();
      int64_t day = 0, som = 0, eom = 0;
      std::sscanf(before.c_str(), "%ld %ld %ld", &day, &som, &eom);
      // Local midnight as the C library sees it in the pinned zone.
      time_t now = time(nullptr);
      struct tm lt {};
      localtime_r(&now, &lt);
      lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
      // With -1 the C library works out for itself whether daylight saving applied at midnight.
      // Keeping the flag of the current time would be an hour off on the days the clocks change.
      lt.tm_isdst = -1;
      // Compares SQLite's start of day with one computed independently of it.
      EXPECT_EQ(int64_t(mktime(&lt)), day);

      // Moves a contact onto a chosen second. For the month, Ann is one second before the start,
      // bob exactly on it and Carl in the last second, so 2,3 shows that the start belongs to the
      // window. The same pattern is used again for the day.
      auto set = [&](int64_t id, int64_t at) {
        ASSERT_TRUE(q.Exec("UPDATE contacts SET created_at = ?2 WHERE id = ?1", id, at));
      };
      set(1, som - 1);
      set(2, som);
      set(3, eom - 1);
      std::string month = Ids(q, FieldsEntity::Contact,
                              R"([{"field":"created_at","op":"after","value":"start_of_month"},)"
                              R"({"field":"created_at","op":"before","value":"end_of_month"}])");
      set(1, day - 1);
      set(2, day);
      set(3, day + 86399);
      // On a date field, is with today covers the whole day and not a single second, and is_not is
      // its complement: Ann, one second before midnight, is the only one left.
      std::string today = Ids(q, FieldsEntity::Contact, R"([{"field":"created_at","op":"is","value":"today"}])");
      std::string notToday = Ids(q, FieldsEntity::Contact, R"([{"field":"created_at","op":"is_not","value":"today"}])");
      if (bounds() != before) continue;  // the day changed under the test
      // The results are judged only after the bounds proved stable; otherwise the round is thrown
      // away.
      EXPECT_EQ(month, "2,3");
      EXPECT_EQ(today, "2,3");
      EXPECT_EQ(notToday, "1");
      return;
    }
    FAIL() << "the calendar kept moving";
  });
}

TEST_F(QueryTest, WithinLastDaysIncludesItsBoundAndExcludesTheFuture) {
  InTx([&](Q& q) {
    for (int attempt = 0; attempt < 5; attempt++) {
      // The records are placed relative to this second, so all the queries below have to run
      // within it.
      int64_t now = *QueryOne<int64_t>(q, "SELECT unixepoch()");
      // Ann is exactly 30 days back, bob one second further and Carl one second in the future. Dan
      // gets NULL, as the CASE has no branch for him.
      ASSERT_TRUE(
          q.Exec("UPDATE contacts SET last_contacted_at = CASE id WHEN 1 THEN ?1 - 30 * 86400 "
                 "WHEN 2 THEN ?1 - 30 * 86400 - 1 WHEN 3 THEN ?1 + 1 END",
                 now));
      std::string got =
          Ids(q, FieldsEntity::Contact, R"([{"field":"last_contacted_at","op":"within_last_days","value":30}])");
      // Fractions of a day count: 30.0001 days are 2592008.64 seconds, about 8 more than 30 days,
      // which is enough to take in bob at 2592001.
      std::string half =
          Ids(q, FieldsEntity::Contact, R"([{"field":"last_contacted_at","op":"within_last_days","value":"30.0001"}])");
      // If the clock has ticked, the edges have shifted and the results mean nothing, so the
      // records are placed afresh.
      if (*QueryOne<int64_t>(q, "SELECT unixepoch()") != now) continue;
      EXPECT_EQ(got, "1");
      EXPECT_EQ(half, "1,2");
      return;
    }
    FAIL() << "the clock kept moving";
  });
}

}  // namespace
}  // namespace qv::db
