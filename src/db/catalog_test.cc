/*
 * Checks the catalogue against a test database: which SQL a key or formula becomes, which names
 * are refused and with what message, and what the expressions compute over real rows. Tests in the
 * fixture write definitions through Def, open a transaction with InTx and call the query
 * functions, and several run the resulting SQL through Eval. Def bypasses FieldsSave, so the tests
 * can store formulas that saving would refuse, such as cycles or references to archived fields.
 * The last two tests go through FieldsServices, with the final one saving real definitions.
 */
#include "db/catalog.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/testing.h"
#include "json/writer.h"

namespace qv::db {
namespace {

using formula::Ty;
using testing::StatementsRun;
using testing::Why;

// Pipeline 1 named Sales, its stages and the lost reasons are used below without being inserted,
// so these tests depend on the rows the base fixture's database starts with.
class CatalogTest : public testing::DbTest {
 protected:
  // A field definition written straight into field_defs.
  void Def(std::string_view entity, std::string_view key, std::string_view type,
           std::optional<std::string> expression = std::nullopt, std::string_view options = "", bool archived = false,
           std::string_view label = "") {
    // Empty options are stored as NULL and not as an empty string, as is a missing expression. The
    // position is the number of rows so far, so definitions get rising positions in the order of
    // the calls, which the catalogue tests count on.
    std::optional<std::string_view> opts;
    if (!options.empty()) opts = options;
    Exec(
        "INSERT INTO field_defs (entity, key, label, type, options, expression, position, archived_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, (SELECT count(*) FROM field_defs), ?7)",
        entity, key, label.empty() ? std::string(key) + " label" : std::string(label), type, opts, expression,
        archived ? std::optional<int64_t>(1) : std::nullopt);
  }
  // Evaluates a compiled expression over one row of the record type's FROM clause.
  std::optional<std::string> Eval(Q& q, std::string_view from, const std::string& sql) {
    // The cast to text makes the storage class visible: an integer reads as 25 and a real as 25.0.
    // The caller's FROM clause must define the aliases used in the expression, such as c, or d
    // with s.
    auto r =
        QueryOne<std::optional<std::string>>(q, "SELECT CAST(" + sql + " AS TEXT) " + std::string(from) + " LIMIT 1");
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // A NULL value and a failed query both give an absent result, but the failure has already been
    // recorded by the expectation above.
    return r ? *r : std::nullopt;
  }
};

TEST(CatalogTables, BuiltinCataloguesHaveTheirRowsInOrder) {
  auto keys = [](FieldsEntity e) {
    std::string out;
    // A star marks a calculated row, so the strings below pin the order of the rows and that flag
    // together.
    for (const BuiltinField& b : QueryBuiltins(e)) out += std::string(b.key) + (b.calculated ? "* " : " ");
    return out;
  };
  EXPECT_EQ(keys(FieldsEntity::Contact),
            "name email phone title company_id lifecycle source score tags last_contacted_at created_at updated_at "
            "days_since_last_contact* open_followups* ");
  EXPECT_EQ(keys(FieldsEntity::Company), "name website created_at updated_at open_deal_value* ");
  EXPECT_EQ(keys(FieldsEntity::Deal),
            "title value currency stage_id pipeline_id status probability lost_reason_id contact_id company_id "
            "expected_close_at closed_at created_at age_days* days_in_stage* weighted_value* days_since_activity* ");
  ASSERT_NE(QueryBuiltin(FieldsEntity::Deal, "weighted_value"), nullptr);
  EXPECT_EQ(QueryBuiltin(FieldsEntity::Deal, "weighted_value")->sql,
            "((d.value_cents * coalesce(d.probability_override, s.probability) + 50) / 100)");
  // The lookup is case-sensitive, and a key of one record type is not found under another.
  EXPECT_EQ(QueryBuiltin(FieldsEntity::Contact, "Name"), nullptr);
  EXPECT_EQ(QueryBuiltin(FieldsEntity::Company, "title"), nullptr);

  EXPECT_EQ(queryCap("lead"), "Lead");
  // The first character takes two bytes, so this fails if the upper-casing works on single bytes.
  EXPECT_EQ(queryCap("élan vital"), "Élan vital");
  EXPECT_EQ(queryCap(""), "");
  EXPECT_EQ(queryCap("9lives"), "9lives");
}

// Covers the three sources of a resolved key, built-in, stored and calculated, along with the
// refusals. The deal field renewal shows the alias changing to d, and asking for budget on a deal
// shows that definitions belong to one record type.
TEST_F(CatalogTest, ResolveMatchesKeysExactlyAndBuildsCustomExpressions) {
  Def("contact", "budget", "number");
  Def("contact", "tier", "single_select", std::nullopt, R"(["Gold","Silver"])");
  Def("contact", "langs", "multi_select", std::nullopt, R"(["en","fr"])");
  Def("contact", "gone", "text", std::nullopt, "", true);
  Def("deal", "renewal", "date");
  Def("contact", "double_score", "calculated", "score * 2");
  // The formula names an archived field, so its error must carry this field's label in front and
  // name the field that could not be found.
  Def("contact", "broken", "calculated", "gone + 1", "", false, "Broken one");
  // Queried directly, a calculated field without an expression is an error; used by name inside
  // another formula it is an empty value, as NullFormulaIsAnEmptyValueInsideFormulas shows.
  Def("contact", "empty_formula", "calculated", std::nullopt, "", false, "Empty");
  InTx([&](Q& q) {
    struct Case {
      FieldsEntity e;
      std::string key;
      std::string want;  // sql|kind, or the error
    } cases[] = {
        {FieldsEntity::Contact, "name", "c.name|text"},
        {FieldsEntity::Contact, "tags", "|tags"},
        {FieldsEntity::Contact, "lifecycle", "c.lifecycle|select"},
        {FieldsEntity::Deal, "value", "d.value_cents|currency"},
        {FieldsEntity::Deal, "status", "s.kind|select"},
        {FieldsEntity::Company, "open_deal_value", "currency"},
        {FieldsEntity::Contact, "budget", R"(json_extract(c.custom, '$."budget"')|number)"},
        {FieldsEntity::Contact, "tier", R"(json_extract(c.custom, '$."tier"')|select)"},
        {FieldsEntity::Contact, "langs", R"(json_extract(c.custom, '$."langs"')|multi_select)"},
        {FieldsEntity::Deal, "renewal", R"(json_extract(d.custom, '$."renewal"')|date)"},
        {FieldsEntity::Contact, "double_score", "(c.score * 2)|number"},
        {FieldsEntity::Contact, "Name", "validation: No field called “Name”"},
        {FieldsEntity::Contact, "gone", "validation: No field called “gone”"},
        {FieldsEntity::Contact, "nope", "validation: No field called “nope”"},
        {FieldsEntity::Deal, "budget", "validation: No field called “budget”"},
        {FieldsEntity::Contact, "broken", "validation: Broken one: No field called “gone”"},
        {FieldsEntity::Contact, "empty_formula", "validation: Empty: Enter a formula"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      auto r = QueryResolve(q, c.e, c.key);
      // The SQL of open_deal_value is long and is left out of the comparison; its result is
      // checked in BuiltinExpressionsComputeTheirValues.
      std::string got =
          r ? (c.key == "open_deal_value" ? "" : r->SQL + "|") + std::string(AsStr(r->Kind)) : Why(r.error());
      EXPECT_EQ(got, c.want);
    }
  });
}

// The same kinds of field as in the previous test, now as a formula sees them: currency is divided
// by 100.0, ids are numbers, other selects are text, and list fields are absent.
TEST_F(CatalogTest, FormulaViewOfFieldsFollowsTheirKind) {
  Def("contact", "budget", "currency");
  Def("contact", "tier", "single_select", std::nullopt, R"(["Gold"])");
  Def("contact", "langs", "multi_select", std::nullopt, R"(["en"])");
  Def("contact", "vip", "checkbox");
  Def("contact", "old", "number", std::nullopt, "", true);
  InTx([&](Q& q) {
    // An absent sql means the name must not resolve, and ty is then not compared. The two title
    // rows mark the edge of the depth limit: 4 still resolves, 5 does not, even for a built-in
    // field.
    struct Case {
      FieldsEntity e;
      std::string name;
      int depth;
      std::optional<std::string> sql;
      Ty ty = Ty::Text;
    } cases[] = {
        {FieldsEntity::Contact, "name", 0, "c.name", Ty::Text},
        {FieldsEntity::Contact, "SCORE", 0, "c.score", Ty::Number},
        {FieldsEntity::Contact, "lifecycle", 0, "c.lifecycle", Ty::Text},
        {FieldsEntity::Contact, "company_id", 0, "c.company_id", Ty::Number},
        {FieldsEntity::Contact, "last_contacted_at", 0, "c.last_contacted_at", Ty::Date},
        {FieldsEntity::Contact, "tags", 0, std::nullopt},
        {FieldsEntity::Contact, "Budget", 0, R"((json_extract(c.custom, '$."budget"') / 100.0))", Ty::Number},
        {FieldsEntity::Contact, "tier", 0, R"(json_extract(c.custom, '$."tier"'))", Ty::Text},
        {FieldsEntity::Contact, "vip", 0, R"(json_extract(c.custom, '$."vip"'))", Ty::Boolean},
        {FieldsEntity::Contact, "langs", 0, std::nullopt},
        {FieldsEntity::Contact, "old", 0, std::nullopt},
        {FieldsEntity::Contact, "nobody", 0, std::nullopt},
        {FieldsEntity::Contact, "Ünïcode", 0, std::nullopt},
        {FieldsEntity::Deal, "value", 0, "(d.value_cents / 100.0)", Ty::Number},
        {FieldsEntity::Deal, "stage_id", 0, "d.stage_id", Ty::Number},
        {FieldsEntity::Deal, "pipeline_id", 0, "s.pipeline_id", Ty::Number},
        {FieldsEntity::Deal, "lost_reason_id", 0, "d.lost_reason_id", Ty::Number},
        {FieldsEntity::Deal, "status", 0, "s.kind", Ty::Text},
        {FieldsEntity::Deal, "contact_id", 0, "d.contact_id", Ty::Number},
        {FieldsEntity::Deal, "title", 4, "d.title", Ty::Text},
        {FieldsEntity::Deal, "title", 5, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + "@" + std::to_string(c.depth));
      auto r = QueryFieldSql(q, c.e, c.name, c.depth);
      // An unusable name is a successful call with an absent value; an error here would mean that
      // a read had failed.
      ASSERT_TRUE(r) << r.error().Text();
      // Stops the test on a mismatch, because the lines below dereference the optional.
      ASSERT_EQ(r->has_value(), c.sql.has_value());
      if (c.sql) {
        EXPECT_EQ((*r)->SQL, *c.sql);
        EXPECT_EQ((*r)->Ty, c.ty);
      }
    }
  });
}

TEST_F(CatalogTest, FormulasCompileAgainstTheRecordTypeAndRefuseTheirOwnField) {
  // Exactly three days back, so the whole-day count must be 3 even if a few seconds pass before
  // the query runs.
  Exec("INSERT INTO contacts (name, last_contacted_at) VALUES ('Ann', unixepoch() - 3 * 86400)");
  Exec("INSERT INTO deals (stage_id, title, value_cents, position) VALUES (1, 'Big', 1250, 1)");
  InTx([&](Q& q) {
    auto c = ExprCompileDepth(q, FieldsEntity::Contact, "days_since(last_contacted_at)", "", 0);
    ASSERT_TRUE(c) << c.error().Message;
    EXPECT_EQ(c->Ty, Ty::Number);
    EXPECT_EQ(Eval(q, "FROM contacts c", c->SQL), "3");

    // The field exists on contacts but not on deals, so the same text must fail for the other
    // record type.
    auto d = ExprCompileDepth(q, FieldsEntity::Deal, "days_since(last_contacted_at)", "", 0);
    ASSERT_FALSE(d);
    // Positions count from 0 with the end excluded: “days_since(” is 11 characters and the name is
    // 17, which gives 11 to 28.
    EXPECT_EQ(d.error(), (formula::ExprError{"No field called “last_contacted_at”", 11, 28}));

    // Money reaches formulas in units.
    auto v = ExprCompileDepth(q, FieldsEntity::Deal, "value * 2", "", 0);
    ASSERT_TRUE(v) << v.error().Message;
    // The stored 1250 cents become 12.5 and then 25.0; doubled cents would give 2500.
    EXPECT_EQ(Eval(q, "FROM deals d JOIN stages s ON s.id = d.stage_id", v->SQL), "25.0");

    // The field being defined never resolves in its own formula, in any letter case; a new
    // field (no key yet) resolves everything.
    for (std::string_view f : {"Score + 1", "SCORE + 1", "score + 1"}) {
      // The excluded key here is a built-in one, which shows that the exclusion is applied before
      // any lookup.
      auto s = ExprCompileDepth(q, FieldsEntity::Contact, f, "score", 0);
      ASSERT_FALSE(s);
      // The message quotes the name as it was typed, not its lower-case form.
      EXPECT_EQ(s.error().Message, "No field called “" + std::string(f.substr(0, 5)) + "”");
      EXPECT_EQ(s.error().Start, 0);
    }
    EXPECT_TRUE(ExprCompileDepth(q, FieldsEntity::Contact, "score + 1", "", 0));
  });
}

// The f chain has five fields ending in a constant, the g chain six, and the h chain five ending
// in a field. Together they separate the depth of a name, which is limited, from that of a formula
// without names, which is not checked.
TEST_F(CatalogTest, ChainsOfCalculatedFieldsEndAtDepthFour) {
  // f1 uses f2 ... f5; each chain ends in a constant.
  for (int i = 1; i <= 5; i++) {
    std::string next = "f" + std::to_string(i + 1);
    Def("contact", "f" + std::to_string(i), "calculated", i == 5 ? std::string("1") : next + " + 1");
  }
  for (int i = 1; i <= 6; i++) {
    std::string next = "g" + std::to_string(i + 1);
    Def("contact", "g" + std::to_string(i), "calculated", i == 6 ? std::string("1") : next + " + 1");
  }
  Def("contact", "g0", "calculated", "g1 * 1");
  // A bottom formula that uses a field fails one level earlier.
  for (int i = 1; i <= 5; i++) {
    std::string next = "h" + std::to_string(i + 1);
    Def("contact", "h" + std::to_string(i), "calculated", i == 5 ? std::string("score") : next + " + 1");
  }
  Exec("INSERT INTO contacts (name) VALUES ('Ann')");
  InTx([&](Q& q) {
    // The names f1 to f5 are looked up at depths 0 to 4. The formula of f5 is compiled at depth 5,
    // which works because it names no field.
    auto ok = ExprCompileDepth(q, FieldsEntity::Contact, "f1", "", 0);
    ASSERT_TRUE(ok) << ok.error().Message;
    EXPECT_EQ(ok->Ty, Ty::Number);
    // Counting up from the constant: f5 is 1, f4 is 2, and so on up to 5 for f1.
    EXPECT_EQ(Eval(q, "FROM contacts c", ok->SQL), "5");

    auto deep = ExprCompileDepth(q, FieldsEntity::Contact, "2 * g1", "", 0);
    ASSERT_FALSE(deep);
    // The lookup that fails is g6 at depth 5, but each level turns it into an absent field, so the
    // error names g1, the name the user wrote, at characters 4 to 6.
    EXPECT_EQ(deep.error(), (formula::ExprError{"No field called “g1”", 4, 6}));

    // Here h5 still resolves at depth 4, but score inside it is looked up at depth 5 and fails.
    auto bottom = ExprCompileDepth(q, FieldsEntity::Contact, "h1", "", 0);
    ASSERT_FALSE(bottom);
    EXPECT_EQ(bottom.error().Message, "No field called “h1”");
    // One level down the same chain fits.
    EXPECT_TRUE(ExprCompileDepth(q, FieldsEntity::Contact, "h2", "", 0));

    // A query over g1 compiles g1's own formula at depth 0, so the six formulas fit; one
    // more field on top does not.
    auto g1 = QueryResolve(q, FieldsEntity::Contact, "g1");
    // With g1's own formula at depth 0, g2 is looked up at 0 and g6 at 4, just inside the limit.
    ASSERT_TRUE(g1) << g1.error().Text();
    EXPECT_EQ(Eval(q, "FROM contacts c", g1->SQL), "6");
    auto g0 = QueryResolve(q, FieldsEntity::Contact, "g0");
    ASSERT_FALSE(g0);
    // Through g0 the name g1 takes depth 0 again and g6 falls on depth 5, so the whole chain
    // fails.
    EXPECT_EQ(Why(g0.error()), "validation: g0 label: No field called “g1”");
  });
}

TEST_F(CatalogTest, CyclesUnwindThroughTheDepthLimit) {
  // Written directly to the table, since these definitions refer to each other in a circle and the
  // tests need them stored.
  Def("contact", "b", "calculated", "a * 2");
  Def("contact", "a", "calculated", "b + 1");
  Def("contact", "loop", "calculated", "LOOP + 1");
  InTx([&](Q& q) {
    // Saving a with b + 1 while b uses a: refused at b as written in a's formula.
    auto c = ExprCompileDepth(q, FieldsEntity::Contact, "B + 1", "a", 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), (formula::ExprError{"No field called “B”", 0, 1}));
    // A new formula naming a cycle member fails at that name.
    auto n = ExprCompileDepth(q, FieldsEntity::Contact, "1 + a", "", 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), (formula::ExprError{"No field called “a”", 4, 5}));
    // The field's own key is passed as the excluded one, so the loop stops at its first step and
    // not at the depth limit.
    auto self = QueryResolve(q, FieldsEntity::Contact, "loop");
    ASSERT_FALSE(self);
    EXPECT_EQ(Why(self.error()), "validation: loop label: No field called “LOOP”");
    // Reached by name, the cycle gives an absent field and not an error.
    auto fs = QueryFieldSql(q, FieldsEntity::Contact, "a", 0);
    ASSERT_TRUE(fs);
    EXPECT_FALSE(fs->has_value());
  });
}

TEST_F(CatalogTest, NullFormulaIsAnEmptyValueInsideFormulas) {
  Def("contact", "blank", "calculated");
  InTx([&](Q& q) {
    auto c = ExprCompileDepth(q, FieldsEntity::Contact, "blank", "", 0);
    ASSERT_TRUE(c) << c.error().Message;
    EXPECT_EQ(c->SQL, "NULL");
    // The field is handed over as Ty::Any, and the finished formula reports such an untyped result
    // as text.
    EXPECT_EQ(c->Ty, Ty::Text);
  });
}

// Separates two kinds of reuse: definitions are read once for each name, while their SQL is
// repeated for each use.
TEST_F(CatalogTest, OneCompilationReadsEachDefinitionOnce) {
  Def("contact", "leaf", "number");
  Def("contact", "mid", "calculated", "leaf + leaf + leaf");
  Def("contact", "top", "calculated", "mid * mid + mid");
  InTx([&](Q& q) {
    // The names occur at several depths, leaf at 0, 1 and 2 and mid at 0 and 1. The compiled SQL
    // is remembered per depth, so it is the cache of definitions that keeps the number of reads
    // down.
    int n = StatementsRun(q, [&] {
      auto c = ExprCompileDepth(q, FieldsEntity::Contact, "top + top + mid + leaf", "", 0);
      ASSERT_TRUE(c) << c.error().Message;
      // Every use still inlines the whole formula.
      size_t leafs = 0;
      for (size_t p = c->SQL.find("$.\"leaf\""); p != std::string::npos; p = c->SQL.find("$.\"leaf\"", p + 1)) leafs++;
      // Each mid holds 3 leaves and each top holds 3 mids, so 9 leaves. Two tops, one mid and one
      // leaf give 18 + 3 + 1 = 22.
      EXPECT_EQ(leafs, 2u * 9u + 3u + 1u);
    });
    EXPECT_EQ(n, 3);  // top, mid, leaf
  });
}

TEST_F(CatalogTest, InlinedSqlIsCappedPerCompilation) {
  // big uses wide 400 times, wide uses unit 400 times: over 2 MB once inlined.
  std::string wide, big;
  for (int i = 0; i < 400; i++) {
    wide += i ? "+unit" : "unit";
    big += i ? "+wide" : "wide";
  }
  Def("contact", "unit", "calculated", "1234567");
  Def("contact", "wide", "calculated", wide);
  Def("contact", "big", "calculated", big, "", false, "Big");
  InTx([&](Q& q) {
    auto w = ExprCompileDepth(q, FieldsEntity::Contact, "wide", "", 0);
    ASSERT_TRUE(w) << w.error().Message;
    // Makes sure wide is acceptable by itself, so the refusals below come from the repetition in
    // big.
    EXPECT_LT(w->SQL.size(), kExprMaxSqlBytes);

    auto b = ExprCompileDepth(q, FieldsEntity::Contact, "1 + big", "", 0);
    ASSERT_FALSE(b);
    // The size error covers the whole formula, the 7 characters of “1 + big”, and replaces the
    // unknown-field error that the overflow causes at big.
    EXPECT_EQ(b.error(), (formula::ExprError{std::string(kExprTooLarge), 0, 7}));
    // Saving big itself is refused the same way.
    auto self = ExprCompileDepth(q, FieldsEntity::Contact, big, "big", 0);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().Message, kExprTooLarge);

    auto r = QueryResolve(q, FieldsEntity::Contact, "big");
    ASSERT_FALSE(r);
    EXPECT_EQ(Why(r.error()), "validation: Big: " + std::string(kExprTooLarge));
    auto f = QueryFieldSql(q, FieldsEntity::Contact, "big", 0);
    ASSERT_TRUE(f);
    // Asked for by name, an oversized field is absent like any other unusable one, without the
    // size message.
    EXPECT_FALSE(f->has_value());
    auto cat = QueryCatalog(q, FieldsEntity::Contact);
    ASSERT_TRUE(cat);
    // The field big was defined last and is left out, so the list ends with wide, which also shows
    // that leaving one out does not fail the catalogue.
    EXPECT_EQ(cat->back().Key, "wide");
  });
}

TEST_F(CatalogTest, CatalogListsBuiltinsWithChoicesThenActiveCustomFields) {
  Exec("INSERT INTO pipelines (id, name, position) VALUES (2, 'Renewals', 1)");
  // Archived on purpose: the choices below must still contain this pipeline and its stage.
  Exec("UPDATE pipelines SET archived_at = 5 WHERE id = 2");
  Exec("INSERT INTO stages (id, name, position, pipeline_id) VALUES (90, 'Due', 0, 2)");
  Def("deal", "region", "single_select", std::nullopt, R"(["North","South"])");
  Def("deal", "dead", "number", std::nullopt, "", true);
  Def("deal", "double_value", "calculated", "value * 2", "", false, "Double");
  // Depends on the archived field, so it must be missing from the list, which leaves three custom
  // entries after the built-in ones.
  Def("deal", "bad", "calculated", "dead + 1");
  Def("deal", "is_big", "calculated", "value > 1000");
  Exec("UPDATE field_defs SET group_name = 'Money' WHERE key = 'double_value'");
  InTx([&](Q& q) {
    auto list = QueryCatalog(q, FieldsEntity::Deal);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 17u + 3u);
    const FieldInfo& stage = (*list)[3];
    EXPECT_EQ(stage.Key, "stage_id");
    ASSERT_FALSE(stage.Options.empty());
    // Stages are ordered by pipeline position first, so the list opens with the first stage of
    // Sales and ends with the one of Renewals, although that stage has position 0.
    EXPECT_EQ(stage.Options.front()[1],
              "Sales ▸ " +
                  *QueryOne<std::string>(q, "SELECT name FROM stages WHERE pipeline_id = 1 ORDER BY position LIMIT 1"));
    EXPECT_EQ(stage.Options.back(), (std::array<std::string, 2>{"90", "Renewals ▸ Due"}));
    EXPECT_EQ((*list)[4].Options, (std::vector<std::array<std::string, 2>>{{"1", "Sales"}, {"2", "Renewals"}}));
    EXPECT_EQ((*list)[5].Options,
              (std::vector<std::array<std::string, 2>>{{"open", "Open"}, {"won", "Won"}, {"lost", "Lost"}}));
    EXPECT_EQ((*list)[7].Options.size(), 6u);
    EXPECT_EQ((*list)[7].Options[0], (std::array<std::string, 2>{"1", "Price"}));
    EXPECT_TRUE((*list)[0].Options.empty());
    // The last built-in row, days_since_activity; custom fields begin at index 17.
    EXPECT_TRUE((*list)[16].Calculated);

    // Compares the whole entry: each choice doubles as its label, and a field without a group has
    // an absent one.
    EXPECT_EQ((*list)[17], (FieldInfo{"region",
                                      "region label",
                                      Kind::Select,
                                      {{"North", "North"}, {"South", "South"}},
                                      false,
                                      true,
                                      std::nullopt}));
    // The kind comes from the formula's type, so doubling a currency field gives a plain number.
    EXPECT_EQ((*list)[18], (FieldInfo{"double_value", "Double", Kind::Number, {}, true, true, "Money"}));
    EXPECT_EQ((*list)[19].Key, "is_big");
    EXPECT_EQ((*list)[19].Kind, Kind::Boolean);

    // Pins the exact JSON, including member order, choices as two-element arrays and a null group
    // for fields that have none.
    EXPECT_EQ(
        json::Encode((*list)[18]),
        R"({"key":"double_value","label":"Double","kind":"number","options":[],"calculated":true,"custom":true,"group":"Money"})");
    EXPECT_EQ(
        json::Encode((*list)[5]),
        R"({"key":"status","label":"Status","kind":"select","options":[["open","Open"],["won","Won"],["lost","Lost"]],"calculated":false,"custom":false,"group":null})");

    auto contacts = QueryCatalog(q, FieldsEntity::Contact);
    ASSERT_TRUE(contacts);
    // The definitions above belong to deals, so contacts show just their 14 built-in rows.
    ASSERT_EQ(contacts->size(), 14u);
    EXPECT_EQ((*contacts)[5].Options,
              (std::vector<std::array<std::string, 2>>{
                  {"lead", "Lead"}, {"qualified", "Qualified"}, {"customer", "Customer"}, {"archived", "Archived"}}));
    EXPECT_EQ((*contacts)[8].Kind, Kind::Tags);
  });
}

TEST_F(CatalogTest, BuiltinExpressionsComputeTheirValues) {
  // With this row the dollar deal of 9999 must stay out; without it the expression would fall back
  // to USD and count that deal instead.
  Exec("INSERT INTO settings (key, value) VALUES ('currency', 'EUR')");
  Exec("INSERT INTO companies (id, name) VALUES (1, 'Acme')");
  Exec("INSERT INTO contacts (id, name, company_id) VALUES (1, 'Ann', 1)");
  Exec("INSERT INTO contacts (id, name, company_id, deleted_at) VALUES (2, 'Gone', 1, 5)");
  // Open EUR deals: one direct, one through a contact; a USD deal, a deleted one, one through a
  // deleted contact and a won one do not count.
  Exec(
      "INSERT INTO deals (stage_id, title, value_cents, currency, company_id, position, probability_override) VALUES "
      "(1, 'direct', 1000, 'EUR', 1, 1, 25), (1, 'via contact', 250, 'EUR', NULL, 2, NULL), "
      "(1, 'dollars', 9999, 'USD', 1, 3, NULL), (1, 'deleted', 7777, 'EUR', 1, 4, NULL), "
      "(1, 'ghost', 5555, 'EUR', NULL, 5, NULL)");
  // The contacts are attached afterwards, leaving company_id NULL on these two deals, so they can
  // reach the company only through a contact.
  Exec("UPDATE deals SET contact_id = 1 WHERE title = 'via contact'");
  Exec("UPDATE deals SET contact_id = 2 WHERE title = 'ghost'");
  Exec("UPDATE deals SET deleted_at = 5 WHERE title = 'deleted'");
  // The stage is chosen by its kind, so the test does not depend on the id of a won stage.
  Exec(
      "INSERT INTO deals (stage_id, title, value_cents, currency, company_id, position) "
      "SELECT id, 'won', 3000, 'EUR', 1, 6 FROM stages WHERE kind = 'won' LIMIT 1");
  // A deal of the company through its contact counts once; one of another company through a
  // contact of this one counts for both.
  Exec("INSERT INTO companies (id, name) VALUES (2, 'Beta')");
  Exec(
      "INSERT INTO deals (stage_id, title, value_cents, currency, company_id, contact_id, position) VALUES "
      "(1, 'both', 10, 'EUR', 1, 1, 7), (1, 'elsewhere', 20, 'EUR', 2, 1, 8)");
  InTx([&](Q& q) {
    auto odv = QueryResolve(q, FieldsEntity::Company, "open_deal_value");
    ASSERT_TRUE(odv);
    // Deals naming the company give 1000 + 10. Deals of its contact Ann that name no company or
    // another one give 250 + 20. The deal called both meets the first condition and is kept out of
    // the second, for a total of 1280.
    EXPECT_EQ(Eval(q, "FROM companies co WHERE co.id = 1", odv->SQL), "1280");
    // This company has no contacts, so the second sum is NULL and has to become 0; otherwise the
    // addition would lose the 20.
    EXPECT_EQ(Eval(q, "FROM companies co WHERE co.id = 2", odv->SQL), "20");

    auto wv = QueryResolve(q, FieldsEntity::Deal, "weighted_value");
    ASSERT_TRUE(wv);
    // The override of 25 is used in place of the stage's probability: (1000 * 25 + 50) / 100 is
    // 250 in integer division.
    EXPECT_EQ(Eval(q, "FROM deals d JOIN stages s ON s.id = d.stage_id WHERE d.title = 'direct'", wv->SQL), "250");
  });
}

TEST_F(CatalogTest, FormulaCheckAnswersTheTypeOrTheError) {
  Def("deal", "margin", "calculated", "value * 0.2");
  InTx([&](Q& q) {
    // The formula goes through a calculated field, and the comparison decides the type that is
    // answered.
    FormulaCheck ok = ExprCheck(q, FieldsEntity::Deal, "margin > 10", "");
    EXPECT_EQ(json::Encode(ok), R"({"type":"boolean","error":null})");
    // The field being edited is an error, not a type.
    FormulaCheck self = ExprCheck(q, FieldsEntity::Deal, "Margin * 2", "margin");
    // The error keeps the spelling and the position of the text as typed, 0 to 6 for Margin.
    EXPECT_EQ(json::Encode(self), R"({"type":null,"error":{"message":"No field called “Margin”","start":0,"end":6}})");
    EXPECT_EQ(ExprCheck(q, FieldsEntity::Deal, "'a'", "").Type, "text");
  });
}

// The two functions are called directly here, without saving a field.
TEST_F(CatalogTest, InstalledServicesAnswerBuiltinKeysAndCompileFormulas) {
  FieldsServices s;
  CatalogFieldsServices(s);
  EXPECT_TRUE(s.builtinKey(FieldsEntity::Contact, "open_followups"));
  EXPECT_FALSE(s.builtinKey(FieldsEntity::Company, "email"));
  InTx([&](Q& q) {
    auto ok = s.compileFormula(q, FieldsEntity::Deal, "value * probability", "", 0);
    ASSERT_TRUE(ok);
    // Success is an empty optional inside a successful result, so the two levels have to be
    // checked separately.
    EXPECT_FALSE(ok->has_value());
    auto bad = s.compileFormula(q, FieldsEntity::Deal, "1 + nothing", "", 0);
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->has_value());
    EXPECT_EQ((*bad)->Message, "No field called “nothing”");
    // The start is still counted from 0 at this level; the message made on saving shows it counted
    // from 1.
    EXPECT_EQ((*bad)->Start, 4);
  });
}

TEST_F(CatalogTest, SavingFieldsUsesTheCatalogueThroughTheServices) {
  // A handle opened without services of its own has the catalogue's.
  InTx([&](Q& q) {
    FieldDef email{.Entity = FieldsEntity::Contact, .Label = "Email"};
    auto e = FieldsSave(q, email);
    ASSERT_TRUE(e) << Why(e.error());
    // The key is derived from the label, and email is taken by a built-in contact field, which the
    // saving code learns through builtinKey.
    EXPECT_EQ(e->Key, "email_2");

    FieldDef b{.Entity = FieldsEntity::Contact,
               .Key = "b",
               .Label = "B",
               .Kind = FieldType::Calculated,
               .Expression = "a * 2"};
    // a does not exist yet: b is refused at a.
    auto first = FieldsSave(q, b);
    ASSERT_FALSE(first);
    // The error starts at 0 and is shown to the user as character 1.
    EXPECT_EQ(Why(first.error()), "validation: No field called “a” (at character 1)");
    b.Expression = "score * 2";
    ASSERT_TRUE(FieldsSave(q, b));
    // This works now because b exists and its stored formula leads to score, not back to a.
    FieldDef a{.Entity = FieldsEntity::Contact,
               .Key = "a",
               .Label = "A",
               .Kind = FieldType::Calculated,
               .Expression = "b + 1"};
    auto saved = FieldsSave(q, a);
    ASSERT_TRUE(saved) << Why(saved.error());
    // Now b's new formula would reach b again through a: refused, marking A as written. (b's
    // stored formula does not use a, so only excluding b along the whole chain catches it.)
    auto bId = QueryOne<int64_t>(q, "SELECT id FROM field_defs WHERE key = 'b'");
    // With its id filled in, the next save changes the stored b and does not create a second
    // field.
    b.ID = *bId;
    b.Expression = "  score + A";
    auto cycle = FieldsSave(q, b);
    ASSERT_FALSE(cycle);
    // The position counts from 1 in the text without its two leading blanks: in “score + A” the A
    // is character 9.
    EXPECT_EQ(Why(cycle.error()), "validation: No field called “A” (at character 9)");
  });
}

}  // namespace
}  // namespace qv::db
