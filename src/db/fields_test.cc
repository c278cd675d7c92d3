/*
 * Tests the text and JSON forms of field definitions, the making of keys from labels, and the
 * rules for saving, retyping, reordering, archiving and purging. The database tests share a
 * fixture that opens a fresh database for each test and has helpers that run an operation and
 * reduce its outcome to a definition or a string. Many assertions read the tables with raw SQL, to
 * show both what was written and what was left alone. A test that needs a catalogue or a formula
 * compiler assigns services_, which the open database reaches through a pointer.
 */
#include "db/fields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "apperr/error.h"
#include "db/fieldvalues.h"
#include "json/json.h"

namespace qv::db {
namespace {

namespace fs = std::filesystem;

// Gives an error as "code: message", so one comparison checks both. An error that is not an
// apperr::Error is marked "plain: " and so cannot pass for a validation or not_found error.
std::string Why(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Code + ": " + a->Message : "plain: " + e.Text();
}

TEST(FieldsEnumsTest, EntitiesAndTypes) {
  for (auto e : {FieldsEntity::Contact, FieldsEntity::Company, FieldsEntity::Deal}) {
    auto back = FieldsEntityParse(AsStr(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
  EXPECT_EQ(Table(FieldsEntity::Company), "companies");
  EXPECT_EQ(Alias(FieldsEntity::Company), "co");
  EXPECT_EQ(Table(FieldsEntity::Deal), "deals");
  EXPECT_EQ(Alias(FieldsEntity::Deal), "d");
  EXPECT_EQ(Table(FieldsEntity::Contact), "contacts");
  EXPECT_EQ(Alias(FieldsEntity::Contact), "c");
  // Parsing is case-sensitive, so the capital C alone makes this fail.
  EXPECT_EQ(Why(FieldsEntityParse("Contact").error()), "validation: Unknown record type Contact");

  const char* names[] = {"text",          "long_text",    "number", "currency", "date",  "checkbox",
                         "single_select", "multi_select", "url",    "email",    "phone", "calculated"};
  // Collects the names IsTexty accepts, so the comparison below fails on a type wrongly included
  // as well as on one left out.
  std::set<std::string_view> texty;
  for (const char* n : names) {
    auto t = FieldTypeParse(n);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(AsStr(*t), n);
    if (IsTexty(*t)) texty.insert(n);
  }
  EXPECT_EQ(texty, (std::set<std::string_view>{"text", "long_text", "url", "email", "phone"}));
  EXPECT_EQ(Why(FieldTypeParse("Text").error()), "validation: unknown field type `Text`");
}

// The exact text pins the member order, null for absent optionals and [] for no options. Decoding
// a filled definition back to an equal one then holds JsonWrite and JsonFields to the same names.
TEST(FieldsEnumsTest, JsonFormOfADefinition) {
  FieldDef d;
  d.Entity = FieldsEntity::Deal;
  d.Key = "tier";
  d.Label = "Tier";
  d.Kind = FieldType::SingleSelect;
  EXPECT_EQ(
      json::Encode(d),
      R"({"id":null,"entity":"deal","key":"tier","label":"Tier","type":"single_select","options":[],)"
      R"("expression":null,"required":false,"showInList":false,"groupName":null,"position":0,"archivedAt":null})");
  d.ID = 4;
  d.Options = {"A", "B"};
  d.GroupName = "Sales";
  d.ArchivedAt = 99;
  FieldDef back;
  ASSERT_TRUE(json::Decode(json::Encode(d), back));
  EXPECT_EQ(back, d);

  // Decoding is strict where reading a row is lenient: the unknown word stops it, and the parser's
  // message arrives with nothing in front.
  auto bad = json::Decode(R"({"label":"x","type":"bogus"})", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown field type `bogus`");
  bad = json::Decode(R"({"entity":"person"})", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Unknown record type person");

  TypeChangePreview p{3, 1, 2, {"A, C"}};
  EXPECT_EQ(json::Encode(p), R"({"total":3,"converted":1,"archived":2,"samples":["A, C"]})");
  EXPECT_EQ(json::Encode(TypeChangePreview{}), R"({"total":0,"converted":0,"archived":0,"samples":[]})");
}

// In "Renewal date (UK)" the blank and the opening bracket share one underscore, and the closing
// bracket, being last, leaves none. In the cut cases three groups of ten with their separators
// take 33 characters, so "abc" fills the 36, while "ab" leaves the last place to a separator.
TEST(FieldsSlugTest, KeysFromLabels) {
  struct Case {
    std::string_view label, key;
  } cases[] = {
      {"Deal Source", "deal_source"},
      {"Renewal date (UK)", "renewal_date_uk"},
      {"2024 budget", "f_2024_budget"},
      {"?!-- ...", "f"},
      {"", "f"},
      {"  --Hello--World--  ", "hello_world"},
      {"Caf\xc3\xa9 au lait", "caf_au_lait"},
      {"\xc4\xb0stanbul", "istanbul"},  // capital I with a dot above
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // Kelvin sign
      {"\xc3\x9c"
       "ber",
       "ber"},
      {"x\xffy", "x_y"},
      // Cut at 36 characters, after which a trailing separator stays.
      {"abcdefghij abcdefghij abcdefghij abcdefghij", "abcdefghij_abcdefghij_abcdefghij_abc"},
      {"abcdefghij abcdefghij abcdefghij ab cd", "abcdefghij_abcdefghij_abcdefghij_ab_"},
      // With the f_ prefix the trailing separator goes.
      {"1234567890 1234567890 1234567890 12 x", "f_1234567890_1234567890_1234567890_12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fieldsSlug(c.label), c.key);
  }
}

// Length is the only difference between the two checks: 41 letters are safe but not valid. The bad
// keys include a quote, a dot and a bracket, which have a meaning in JSON paths.
TEST(FieldsSlugTest, KeyRules) {
  EXPECT_TRUE(FieldsKeyValid("a"));
  EXPECT_TRUE(FieldsKeyValid("a_1"));
  EXPECT_TRUE(FieldsKeyValid(std::string(40, 'a')));
  EXPECT_FALSE(FieldsKeyValid(std::string(41, 'a')));
  EXPECT_TRUE(FieldsKeySafe(std::string(41, 'a')));
  for (std::string_view bad : {"", "1a", "_a", "A", "a-b", "a b", "a\"b", "a.b", "\xc3\xa9", "a'", "a]"}) {
    EXPECT_FALSE(FieldsKeySafe(bad)) << bad;
    EXPECT_FALSE(FieldsKeyValid(bad)) << bad;
  }
  EXPECT_EQ(FieldsPath("deal_source"), "$.\"deal_source\"");
}

// ---- definitions in the database ---------------------------------------------------------------

// The contact keys of the built-in catalogue, as the catalogue will install them.
bool ContactBuiltin(FieldsEntity e, std::string_view key) {
  static const std::set<std::string_view> keys = {"name",
                                                  "email",
                                                  "phone",
                                                  "title",
                                                  "company_id",
                                                  "lifecycle",
                                                  "source",
                                                  "score",
                                                  "tags",
                                                  "last_contacted_at",
                                                  "created_at",
                                                  "updated_at",
                                                  "days_since_last_contact",
                                                  "open_followups"};
  return e == FieldsEntity::Contact && keys.contains(key);
}

// Gives each test its own database file. services_ starts out empty, so unless a test fills it, no
// built-in key is reserved and any formula that is not blank is accepted.
class FieldsTest : public ::testing::Test {
 protected:
  // The process id and the test name keep the directories of parallel runs apart, and remove_all
  // clears what an aborted run under the same name may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fields-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // These tests install the services they need; the catalogue's own test covers the default.
    auto r = DB::Open((dir_ / "crm.db").string(), OpenOptions{.fields = &services_});
    ASSERT_TRUE(r) << r.error().Text();
    db_ = std::move(*r);
  }
  // The database is closed before its directory is deleted, so that no file in it is still open.
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  // A calculated field gets the formula 1, since FieldsSave refuses one without a formula.
  static FieldDef New(FieldsEntity e, std::string label, FieldType t = FieldType::Text,
                      std::vector<std::string> options = {}) {
    FieldDef d;
    d.Entity = e;
    d.Label = std::move(label);
    d.Kind = t;
    d.Options = std::move(options);
    if (t == FieldType::Calculated) d.Expression = "1";
    return d;
  }
  Result<FieldDef> Save(const FieldDef& d) {
    return TxV(*db_, [&](Q& q) { return FieldsSave(q, d); });
  }
  // Records a failure and carries on with an empty definition; the ASSERT macros cannot be used in
  // a function that returns a value.
  FieldDef Must(const FieldDef& d) {
    auto r = Save(d);
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : FieldDef{};
  }
  // A successful save gives its key as text, so one helper serves both outcomes, and a save that
  // should have failed shows what it stored.
  std::string Err(const FieldDef& d) {
    auto r = Save(d);
    return r ? "saved as " + r->Key : Why(r.error());
  }
  // The result is the last inserted row id, which has a meaning only after an INSERT.
  int64_t Exec(std::string_view sql) {
    auto r = TxV(*db_, [&](Q& q) -> Result<int64_t> { return QV_TRY(q.Exec(sql)).lastInsertId; });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : 0;
  }
  // Joins the values with " | ". A failing query gives its error text, so the test's comparison
  // fails and shows the reason.
  std::string Col(std::string_view sql) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryCol<std::string>(q, sql); });
    if (!r) return Why(r.error());
    std::string out;
    for (const auto& s : *r) out += (out.empty() ? "" : " | ") + s;
    return out;
  }
  std::vector<FieldDef> List() {
    auto r = ReadV(*db_, [](Q& q) { return FieldsList(q); });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<FieldDef>{};
  }
  fs::path dir_;
  FieldsServices services_;  // db_'s, outliving it
  std::unique_ptr<DB> db_;
};

TEST_F(FieldsTest, CreationDerivesAndResolvesKeys) {
  FieldsServices s;
  s.builtinKey = ContactBuiltin;
  services_ = s;

  FieldDef a = Must(New(FieldsEntity::Deal, "  Deal Source "));
  EXPECT_EQ(a.Key, "deal_source");
  EXPECT_EQ(a.Label, "Deal Source");
  EXPECT_EQ(a.Position, 0);
  EXPECT_FALSE(a.ArchivedAt);
  EXPECT_EQ(Must(New(FieldsEntity::Deal, "2024 budget")).Key, "f_2024_budget");
  EXPECT_EQ(Must(New(FieldsEntity::Deal, "***")).Key, "f");

  // email is built in for contacts, so the first suffix is used. The label "Email 2" then slugs to
  // email_2, which has just been taken, and the suffix goes onto that whole base: email_2_2.
  EXPECT_EQ(Must(New(FieldsEntity::Contact, "Email")).Key, "email_2");
  EXPECT_EQ(Must(New(FieldsEntity::Contact, "Email 2")).Key, "email_2_2");
  EXPECT_EQ(Must(New(FieldsEntity::Deal, "Email")).Key, "email");  // only contacts have it built in
  // now and if are formula words, which are reserved for every entity without help from the
  // catalogue.
  EXPECT_EQ(Must(New(FieldsEntity::Contact, "Now")).Key, "now_2");
  EXPECT_EQ(Must(New(FieldsEntity::Company, "If")).Key, "if_2");

  // A given key is resolved the same way, and is taken as received.
  FieldDef given = New(FieldsEntity::Contact, "Work mail");
  // email is built in and email_2 belongs to the first contact field, so the search ends at
  // email_3.
  given.Key = "email";
  EXPECT_EQ(Must(given).Key, "email_3");
  given.Label = "Other";
  // The leading blank in " other" shows that a given key is not trimmed. Each attempt fails, so
  // the label Other is still free for the save after the loop.
  for (std::string bad : std::vector<std::string>{" other", "Other", "1other", "other-key", std::string(41, 'a')}) {
    given.Key = bad;
    EXPECT_EQ(Err(given), "validation: Use lowercase letters, digits and underscores for the key") << bad;
  }
  given.Key = std::string(40, 'a');
  EXPECT_EQ(Must(given).Key, std::string(40, 'a'));
  // The suffixed key may pass 40 bytes.
  given.Label = "Other 2";
  // The label had to change first: Other now belongs to an active contact field, and the label is
  // checked before the key.
  EXPECT_EQ(Must(given).Key, std::string(40, 'a') + "_2");

  // Input position and archive stamp are ignored; new fields come last.
  FieldDef last = New(FieldsEntity::Deal, "Last");
  last.Position = 99;
  last.ArchivedAt = 5;
  last.ID = std::nullopt;
  FieldDef got = Must(last);
  // Four deal fields were created before this one, at positions 0 to 3.
  EXPECT_EQ(got.Position, 4);
  EXPECT_FALSE(got.ArchivedAt);
}

TEST_F(FieldsTest, LabelsAreUniqueAmongActiveFieldsOfTheEntity) {
  FieldDef region = Must(New(FieldsEntity::Contact, "Region"));
  // The label is trimmed and then compared without regard to case, and the message quotes the
  // trimmed new spelling.
  EXPECT_EQ(Err(New(FieldsEntity::Contact, " region ")),
            "validation: There's already a field called \u201cregion\u201d");
  EXPECT_EQ(Err(New(FieldsEntity::Company, "Region")), "saved as region");
  EXPECT_EQ(Err(New(FieldsEntity::Contact, "   ")), "validation: Field name is required");

  // On a change the field's own label does not count, and the stored entity decides.
  FieldDef change = region;
  change.Label = "REGION";
  // A company field called Region exists by now, so this save would fail if the label check used
  // the entity passed in.
  change.Entity = FieldsEntity::Company;
  EXPECT_EQ(Must(change).Label, "REGION");
  FieldDef other = Must(New(FieldsEntity::Contact, "Area"));
  other.Label = "Region";
  // Deals have no field called Region, so the refusal shows that the stored entity, Contact, was
  // searched.
  other.Entity = FieldsEntity::Deal;
  EXPECT_EQ(Err(other), "validation: There's already a field called \u201cRegion\u201d");

  // An archived field frees its label but keeps its key.
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FieldsArchive(q, *region.ID); }));
  EXPECT_EQ(Err(New(FieldsEntity::Contact, "Region")), "saved as region_2");
  FieldDef missing = region;
  // The id is looked up before the label is checked, so the answer is not_found although an active
  // contact field is called Region.
  missing.ID = 999;
  EXPECT_EQ(Err(missing), "not_found: field not found");
}

TEST_F(FieldsTest, ChoicesFormulasAndFlags) {
  // The blank is skipped before neighbours are compared, so the first two Hots count as a repeat,
  // while the one after Warm stays.
  FieldDef hot = New(FieldsEntity::Deal, "Heat", FieldType::SingleSelect, {" Hot ", "", "Hot", "Warm", "Hot"});
  hot.GroupName = "  Sales ";
  hot.Expression = "ignored";
  hot.ShowInList = true;
  FieldDef got = Must(hot);
  EXPECT_EQ(got.Options, (std::vector<std::string>{"Hot", "Warm", "Hot"}));
  EXPECT_EQ(got.GroupName, "Sales");
  EXPECT_FALSE(got.Expression);
  EXPECT_TRUE(got.ShowInList);
  EXPECT_EQ(Col("SELECT options FROM field_defs WHERE key = 'heat'"), R"(["Hot","Warm","Hot"])");

  EXPECT_EQ(Err(New(FieldsEntity::Deal, "Tier", FieldType::MultiSelect, {" ", ""})),
            "validation: Add at least one choice");
  FieldDef text = New(FieldsEntity::Deal, "Note", FieldType::Text, {"kept"});
  text.GroupName = "   ";
  got = Must(text);
  EXPECT_EQ(got.Options, std::vector<std::string>{"kept"});
  EXPECT_FALSE(got.GroupName);
  // Only the row of heat comes back, so the refused Tier left nothing behind.
  EXPECT_EQ(Col("SELECT coalesce(options, 'NULL') FROM field_defs WHERE key = 'tier' OR key = 'heat' ORDER BY id"),
            R"(["Hot","Warm","Hot"])");

  // Calculated: a formula is needed, compiled for the field's entity and own key; required goes.
  std::vector<std::string> calls;
  // The stub records its calls and rejects formulas that start with "bad", handing the error back
  // as a value and not as a failed Result.
  FieldsServices s;
  s.compileFormula = [&](Q&, FieldsEntity e, std::string_view f, std::string_view own,
                         int depth) -> Result<std::optional<FieldsFormulaError>> {
    calls.push_back(std::string(AsStr(e)) + ":" + std::string(f) + ":" + std::string(own) + ":" +
                    std::to_string(depth));
    if (f.starts_with("bad")) return std::optional<FieldsFormulaError>(FieldsFormulaError{"Unknown field bad", 0});
    return std::optional<FieldsFormulaError>{};
  };
  services_ = s;
  FieldDef calc = New(FieldsEntity::Deal, "Weighted", FieldType::Calculated);
  calc.Expression = "   ";
  EXPECT_EQ(Err(calc), "validation: Enter a formula");
  calc.Expression = "bad + 1";
  EXPECT_EQ(Err(calc), "validation: Unknown field bad (at character 1)");
  calc.Expression = "  value * 2 ";
  calc.Required = true;
  got = Must(calc);
  EXPECT_EQ(got.Expression, "value * 2");
  EXPECT_FALSE(got.Required);
  got.Expression = "value * 3";
  // The new key is ignored: the stored one stays, and it is also what the compiler receives as own
  // key.
  got.Key = "something_else";
  got = Must(got);
  EXPECT_EQ(got.Expression, "value * 3");
  EXPECT_EQ(got.Key, "weighted");
  // Three calls for the four saves above, since the blank formula is refused before the compiler
  // is asked. The new field has an empty own key; the change has its stored one.
  EXPECT_EQ(calls, (std::vector<std::string>{"deal:bad + 1::0", "deal:value * 2::0", "deal:value * 3:weighted:0"}));

  // Between calculated and stored there is no change of type.
  FieldDef toText = got;
  toText.Kind = FieldType::Text;
  EXPECT_EQ(Err(toText), "validation: A calculated field can't change to a stored field, or back");
  FieldDef toCalc = Must(New(FieldsEntity::Deal, "Plain"));
  toCalc.Kind = FieldType::Calculated;
  toCalc.Expression = "1";
  EXPECT_EQ(Err(toCalc), "validation: A calculated field can't change to a stored field, or back");
}

class FieldsRetypeTest : public FieldsTest {
 protected:
  // Inserts the row directly, so any JSON can be stored without a check against the definitions.
  // updated_at is 5 so that a test can see whether it was touched. custom goes into an SQL literal
  // and must hold no single quote.
  int64_t Contact(std::string_view custom, bool deleted = false) {
    std::string sql = "INSERT INTO contacts (name, custom, updated_at, deleted_at) VALUES ('x', '" +
                      std::string(custom) + "', 5, " + (deleted ? "1" : "NULL") + ")";
    return Exec(sql);
  }
};

// The deleted contact is converted too, and the one without the member stays as it was. 12.0 keeps
// its decimal as the text "12.0", and its neighbour x is not disturbed.
TEST_F(FieldsRetypeTest, NumberToTextRewritesEveryValue) {
  FieldDef f = Must(New(FieldsEntity::Contact, "Size", FieldType::Number));
  Contact(R"({"size":12.0,"x":1})");
  Contact(R"({"size":0.5})", true);
  Contact(R"({"x":2})");
  f.Kind = FieldType::Text;
  f.Position = 42;  // ignored on a change
  FieldDef got = Must(f);
  EXPECT_EQ(got.Kind, FieldType::Text);
  EXPECT_EQ(got.Position, 0);
  EXPECT_EQ(Col("SELECT custom FROM contacts ORDER BY id"), R"({"size":"12.0","x":1} | {"size":"0.5"} | {"x":2})");
  // A conversion does not count as an edit of the record, so the time set at the insert remains.
  EXPECT_EQ(Col("SELECT DISTINCT updated_at FROM contacts"), "5");
  EXPECT_EQ(Col("SELECT count(*) FROM field_value_archive"), "0");
}

// "1,234.50" reads as a number and becomes 1234.5. "about ten" does not, so it moves to the
// archive and its member goes, leaving only y in that record.
TEST_F(FieldsRetypeTest, TextToNumberArchivesWhatDoesNotRead) {
  FieldDef f = Must(New(FieldsEntity::Contact, "Size"));
  int64_t a = Contact(R"({"size":"1,234.50"})");
  int64_t b = Contact(R"({"size":"about ten","y":true})");
  f.Kind = FieldType::Number;

  // The preview must give the counts that the save below then produces, without writing to the
  // archive itself.
  auto p = ReadV(*db_, [&](Q& q) { return FieldsPreview(q, *f.ID, f); });
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(*p, (TypeChangePreview{2, 1, 1, {"about ten"}}));
  EXPECT_EQ(Col("SELECT count(*) FROM field_value_archive"), "0");

  Must(f);
  EXPECT_EQ(Col("SELECT custom FROM contacts ORDER BY id"), R"({"size":1234.5} | {"y":true})");
  // The archived value is JSON text, hence the quotes around about ten.
  EXPECT_EQ(Col("SELECT entity || ' ' || record_id || ' ' || key || ' ' || value || ' ' || (archived_at > 0) "
                "FROM field_value_archive"),
            "contact " + std::to_string(b) + " size \"about ten\" 1");
  (void)a;
}

TEST_F(FieldsRetypeTest, ChoicesChangedRevalidateStoredLists) {
  FieldDef f = Must(New(FieldsEntity::Contact, "Tags", FieldType::MultiSelect, {"A", "B", "C"}));
  for (int i = 0; i < 6; i++) Contact(R"({"tags":["A","C"]})");
  Contact(R"({"tags":["B","A"]})");

  // Only the order changes: nothing moves.
  FieldDef reordered = f;
  reordered.Options = {"C", "B", "A"};
  // The choices differ from the stored ones, so the retype runs, but each list converts to itself
  // and is skipped.
  Must(reordered);
  EXPECT_EQ(Col("SELECT count(*) FROM contacts WHERE custom LIKE '%tags%'"), "7");
  EXPECT_EQ(Col("SELECT DISTINCT updated_at FROM contacts"), "5");

  FieldDef fewer = f;
  // C is no longer a choice, so a list containing it is archived whole and not cut down to A. That
  // hits six of the seven lists, while the samples stop at five.
  fewer.Options = {"A", "B"};
  auto p = ReadV(*db_, [&](Q& q) { return FieldsPreview(q, *f.ID, fewer); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (TypeChangePreview{7, 1, 6, {"A, C", "A, C", "A, C", "A, C", "A, C"}}));
  Must(fewer);
  EXPECT_EQ(Col("SELECT custom FROM contacts WHERE custom <> '{}'"), R"({"tags":["B","A"]})");
  EXPECT_EQ(Col("SELECT DISTINCT value FROM field_value_archive"), R"(["A","C"])");
  EXPECT_EQ(Col("SELECT count(*) FROM field_value_archive"), "6");

  // A calculated target counts everything as archived.
  FieldDef calc = fewer;
  // A save would refuse this change, but the preview only counts. ["B","A"] is the one list still
  // stored, so the total is 1.
  calc.Kind = FieldType::Calculated;
  p = ReadV(*db_, [&](Q& q) { return FieldsPreview(q, *f.ID, calc); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (TypeChangePreview{1, 0, 1, {"B, A"}}));
}

TEST_F(FieldsTest, ReorderArchiveRestore) {
  FieldDef a = Must(New(FieldsEntity::Deal, "A"));
  FieldDef b = Must(New(FieldsEntity::Deal, "B"));
  FieldDef c = Must(New(FieldsEntity::Deal, "C"));
  FieldDef k = Must(New(FieldsEntity::Contact, "K"));
  // c takes position 0 and a takes 1, while 999 matches no field. b is not listed and keeps its 1,
  // so a and b tie and are ordered by id.
  auto r = TxV(*db_, [&](Q& q) { return FieldsReorder(q, std::vector<int64_t>{*c.ID, *a.ID, 999}); });
  ASSERT_TRUE(r);
  std::string order;
  for (const auto& d : *r) order += std::string(AsStr(d.Entity)) + ":" + d.Key + ":" + std::to_string(d.Position) + " ";
  EXPECT_EQ(order, "contact:k:0 deal:c:0 deal:a:1 deal:b:1 ");
  // The highest deal position is now 1, so a new field gets 2.
  EXPECT_EQ(Must(New(FieldsEntity::Deal, "D")).Position, 2);

  // Two views of the deal type use b, one filtering inside an or-group, one sorting; a stale
  // recorded index on a (no view uses it) goes at the sync that follows an archive.
  int64_t big = Exec(R"(INSERT INTO views (entity, name, filters, position)
          VALUES ('deal', 'Big deals', '[{"or":[{"field":"title","op":"is_empty"},{"field":"b","op":"is_empty"}]}]', 8))");
  int64_t other = Exec(R"(INSERT INTO views (entity, name, filters, sort, position)
          VALUES ('deal', 'Other', '[]', '[{"field":"b","desc":true}]', 9))");
  // Naming b as a column or for grouping does not block the archive: it succeeds below with this
  // view still in place.
  Exec(R"(INSERT INTO views (entity, name, filters, columns, group_by, position)
          VALUES ('deal', 'Columns only', '[]', '["b"]', 'b', 10))");
  Exec(R"(CREATE INDEX cfx_deal_a ON deals(json_extract(custom, '$."a"')) WHERE deleted_at IS NULL;
          INSERT INTO field_indexes (name, entity, key) VALUES ('cfx_deal_a', 'deal', 'a'))");
  auto st = db_->Tx([&](Q& q) { return FieldsArchive(q, *b.ID); });
  ASSERT_FALSE(st);
  EXPECT_EQ(Why(st.error()),
            "conflict: Used by the view \u201c"
            "Big deals\u201d. Remove it from that view first.");
  // With the first view gone the refusal names the second, so both uses must be removed before the
  // archive goes through.
  Exec("DELETE FROM views WHERE id = " + std::to_string(big));
  st = db_->Tx([&](Q& q) { return FieldsArchive(q, *b.ID); });
  ASSERT_FALSE(st);
  EXPECT_EQ(Why(st.error()),
            "conflict: Used by the view \u201c"
            "Other\u201d. Remove it from that view first.");
  Exec("DELETE FROM views WHERE id = " + std::to_string(other));
  // Both refusals returned before the index sync, so the stale index is still there.
  EXPECT_EQ(Col("SELECT count(*) FROM sqlite_schema WHERE name = 'cfx_deal_a'"), "1");
  // Read before the archive, so the stamp can be checked against a lower bound without a fixed
  // clock.
  int64_t before = SystemNow();
  ASSERT_TRUE(db_->Tx([&](Q& q) { return FieldsArchive(q, *b.ID); }));
  EXPECT_EQ(Col("SELECT count(*) FROM sqlite_schema WHERE name = 'cfx_deal_a'"), "0");
  EXPECT_EQ(Col("SELECT count(*) FROM field_indexes"), "0");
  auto got = ReadV(*db_, [&](Q& q) { return FieldsGet(q, *b.ID); });
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ArchivedAt);
  EXPECT_GE(*got->ArchivedAt, before);
  auto active = ReadV(*db_, [&](Q& q) { return FieldsActive(q, FieldsEntity::Deal); });
  ASSERT_TRUE(active);
  // The three are a, c and the later D; the archived b is left out.
  EXPECT_EQ(active->size(), 3u);

  auto back = TxV(*db_, [&](Q& q) { return FieldsRestore(q, *b.ID); });
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ArchivedAt);
  EXPECT_EQ(Why(TxV(*db_, [&](Q& q) { return FieldsRestore(q, 999); }).error()), "not_found: field not found");
  EXPECT_EQ(Why(db_->Tx([&](Q& q) { return FieldsArchive(q, 999); }).error()), "not_found: field not found");
  (void)k;
}

TEST_F(FieldsTest, PurgeRemovesFieldsArchivedMoreThanThirtyDaysAgo) {
  // The cutoff is 2000000000 less 2592000, which is 1997408000. The field kept is stamped exactly
  // then and stays; gone and calc are one second older and go.
  const int64_t now = 2000000000;
  FieldDef kept = Must(New(FieldsEntity::Contact, "Kept"));
  FieldDef gone = Must(New(FieldsEntity::Contact, "Gone"));
  FieldDef calc = Must(New(FieldsEntity::Contact, "Calc", FieldType::Calculated));
  Must(New(FieldsEntity::Contact, "Active"));
  Exec(R"(INSERT INTO contacts (name, custom) VALUES ('a', '{"kept":"1","gone":"2","calc":"3","active":"4"}'))");
  // A deleted contact holding a list instead of a text: the purge removes the member regardless of
  // either.
  Exec(R"(INSERT INTO contacts (name, custom, deleted_at) VALUES ('b', '{"gone":[1]}', 1))");
  Exec("UPDATE field_defs SET archived_at = " + std::to_string(now - 2592000) + " WHERE key = 'kept'");
  Exec("UPDATE field_defs SET archived_at = " + std::to_string(now - 2592001) + " WHERE key IN ('gone', 'calc')");

  auto n = TxV(*db_, [&](Q& q) { return fieldsPurgeAt(q, now); });
  ASSERT_TRUE(n) << Why(n.error());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Col("SELECT key FROM field_defs ORDER BY id"), "kept | active");
  // calc keeps its member "3", since for a calculated field only the definition is deleted.
  EXPECT_EQ(Col("SELECT custom FROM contacts ORDER BY id"), R"({"kept":"1","calc":"3","active":"4"} | {})");
  // The key is free again.
  EXPECT_EQ(Must(New(FieldsEntity::Contact, "Gone")).Key, "gone");
  // Runs on the real clock. The field kept, stamped 1997408000, is not due until that clock has
  // passed 2000000000.
  EXPECT_EQ(TxV(*db_, [](Q& q) { return FieldsPurge(q); }).value_or(-1), 0);
  (void)kept, (void)gone, (void)calc;
}

TEST_F(FieldsTest, DefinitionsWithAForeignKeyDoNotExist) {
  // As a restored or foreign file might hold them: keys that must never reach SQL text.
  Exec(R"(INSERT INTO field_defs (entity, key, label, type, position, archived_at)
          VALUES ('contact', 'x"] OR 1=1 --', 'Evil', 'text', 0, 1))");
  // This active row serves the lookups and the label check; the archived one above serves the
  // purge check.
  int64_t evil = Exec(R"(INSERT INTO field_defs (entity, key, label, type, position)
          VALUES ('contact', 'Bad Key', 'Bad', 'text', 1))");
  Exec(R"(INSERT INTO contacts (name, custom) VALUES ('a', '{"Bad Key":"v"}'))");

  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Why(ReadV(*db_, [&](Q& q) { return FieldsGet(q, evil); }).error()), "not_found: field not found");
  auto byKey = ReadV(*db_, [&](Q& q) { return FieldsByKey(q, FieldsEntity::Contact, "Bad Key"); });
  ASSERT_TRUE(byKey);
  EXPECT_FALSE(*byKey);
  auto set = TxV(*db_, [&](Q& q) { return FieldsSetValue(q, FieldsEntity::Contact, 1, "Bad Key", json::Value("w")); });
  EXPECT_EQ(Why(set.error()), "not_found: field not found");
  // A definition built by hand passes through no reader, yet it is refused for its key as well.
  FieldDef forged;
  forged.Key = "Bad Key";
  EXPECT_EQ(Why(ReadV(*db_, [&](Q& q) { return fieldsValuesOf(q, forged); }).error()), "not_found: field not found");
  // The clock is moved far ahead, so the row stamped 1 is well past the cutoff. It is still not
  // purged, because fieldsPurgeAt works from FieldsList, which leaves it out.
  EXPECT_EQ(TxV(*db_, [&](Q& q) { return fieldsPurgeAt(q, SystemNow() + 100000000); }).value_or(-1), 0);
  // Its label does not block a real field.
  EXPECT_EQ(Must(New(FieldsEntity::Contact, "Bad")).Key, "bad");
  // The value under the foreign key has come through all the calls above unchanged, the creation
  // of the field bad included.
  EXPECT_EQ(Col("SELECT custom FROM contacts"), R"({"Bad Key":"v"})");
}

TEST_F(FieldsTest, RowsReadLeniently) {
  // Written directly, since FieldsSave would not produce the first two rows. The third is well
  // formed, to show that odd rows do not spoil the reading of the others.
  Exec(R"(INSERT INTO field_defs (entity, key, label, type, options, position) VALUES
          ('deal', 'a', 'A', 'weird', '["x",1]', 0),
          ('deal', 'b', 'B', 'single_select', 'not json', 1),
          ('deal', 'c', 'C', 'multi_select', '["x","y"]', 2))");
  auto all = List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Kind, FieldType::Text);
  // The number in the list discards the text x as well.
  EXPECT_TRUE(all[0].Options.empty());
  EXPECT_TRUE(all[1].Options.empty());
  EXPECT_EQ(all[2].Options, (std::vector<std::string>{"x", "y"}));
  auto one = ReadV(*db_, [](Q& q) { return FieldsByKey(q, FieldsEntity::Deal, "c"); });
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Label, "C");
}

}  // namespace
}  // namespace qv::db
