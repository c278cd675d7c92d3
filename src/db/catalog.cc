/*
 * Turns the key of a built-in or custom field into an SQL expression with a kind, and compiles
 * formulas by inlining the SQL of the fields they name. Queries enter through QueryResolve, which
 * takes exact keys and leaves money in cents; formulas enter through ExprCompileDepth or
 * QueryFieldSql, which ignore letter case and see money in units. Both routes look in the built-in
 * tables before the stored definitions. ExprCompiler compiles calculated fields recursively under
 * a depth limit and a size cap, while DefCache holds the definitions read so far. QueryCatalog
 * runs the same compilation to decide which calculated fields it can list.
 */
#include "db/catalog.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "apperr/error.h"
#include "json/writer.h"

namespace qv::db {

using formula::Compiled;
using formula::ExprError;
using formula::FieldSql;
using formula::Ty;

std::string_view AsStr(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Number: return "number";
    case Kind::Currency: return "currency";
    case Kind::Date: return "date";
    case Kind::Boolean: return "boolean";
    case Kind::Select: return "select";
    case Kind::MultiSelect: return "multi_select";
    case Kind::Tags: return "tags";
    case Kind::Company: return "company";
    case Kind::Contact: return "contact";
  }
  // Reached only by a value outside the enumerators, since each enumerator returns above.
  return "text";
}

void JsonWrite(json::Writer& w, Kind k) { w.String(AsStr(k)); }

// Calculated has no case of its own and would come out as Text, so the callers here test for it
// first and take the kind from the compiled formula.
Kind KindOfFieldType(FieldType t) {
  switch (t) {
    case FieldType::Number: return Kind::Number;
    case FieldType::Currency: return Kind::Currency;
    case FieldType::Date: return Kind::Date;
    case FieldType::Checkbox: return Kind::Boolean;
    case FieldType::SingleSelect: return Kind::Select;
    case FieldType::MultiSelect: return Kind::MultiSelect;
    default: return Kind::Text;
  }
}

Kind KindOfTy(Ty t) {
  switch (t) {
    case Ty::Number: return Kind::Number;
    case Ty::Boolean: return Kind::Boolean;
    case Ty::Date: return Kind::Date;
    default: return Kind::Text;
  }
}

namespace {

// The day count divides seconds by 86400 as integers, so 3 days and 5 hours give 3, and a contact
// with no last_contacted_at gives NULL. The empty SQL of tags cannot reach a formula because
// FormulaView refuses the kind, but QueryResolve does return it, so its callers must look at the
// kind before using the text.
constexpr BuiltinField kContactFields[] = {
    {"name", "Name", Kind::Text, "c.name", false},
    {"email", "Email", Kind::Text, "c.email", false},
    {"phone", "Phone", Kind::Text, "c.phone", false},
    {"title", "Job title", Kind::Text, "c.title", false},
    {"company_id", "Company", Kind::Company, "c.company_id", false},
    {"lifecycle", "Lifecycle", Kind::Select, "c.lifecycle", false},
    {"source", "Source", Kind::Text, "c.source", false},
    {"score", "Lead score", Kind::Number, "c.score", false},
    {"tags", "Tags", Kind::Tags, "", false},
    {"last_contacted_at", "Last contacted", Kind::Date, "c.last_contacted_at", false},
    {"created_at", "Created", Kind::Date, "c.created_at", false},
    {"updated_at", "Updated", Kind::Date, "c.updated_at", false},
    {"days_since_last_contact", "Days since last contact", Kind::Number,
     "((unixepoch() - c.last_contacted_at) / 86400)", true},
    {"open_followups", "Open follow-ups", Kind::Number,
     "(SELECT count(*) FROM followups fu WHERE fu.contact_id = c.id AND fu.done_at IS NULL AND fu.deleted_at IS NULL)",
     true},
};

// Cents of different currencies cannot be added, so both sums keep to the currency in settings, or
// USD when no such row exists. A sum over no rows is NULL in SQL, hence the coalesce to 0 around
// each half. The test on x.company_id in the second half keeps a deal that names both the company
// and one of its contacts from counting twice.
constexpr BuiltinField kCompanyFields[] = {
    {"name", "Name", Kind::Text, "co.name", false},
    {"website", "Website", Kind::Text, "co.website", false},
    {"created_at", "Created", Kind::Date, "co.created_at", false},
    {"updated_at", "Updated", Kind::Date, "co.updated_at", false},
    {"open_deal_value", "Open deal value", Kind::Currency,
     // The company's own open deals, then those of its contacts that name no company or another
     // one: each set by its own index, never an OR across the two columns.
     "(coalesce((SELECT sum(x.value_cents) FROM deals x JOIN stages xs ON xs.id = x.stage_id\n"
     "WHERE x.company_id = co.id AND x.deleted_at IS NULL AND xs.kind = 'open'\n"
     "AND x.currency = coalesce((SELECT v.value FROM settings v WHERE v.key = 'currency'), 'USD')), 0)\n"
     "+ coalesce((SELECT sum(x.value_cents) FROM contacts y JOIN deals x ON x.contact_id = y.id\n"
     "JOIN stages xs ON xs.id = x.stage_id\n"
     "WHERE y.company_id = co.id AND y.deleted_at IS NULL AND x.deleted_at IS NULL\n"
     "AND (x.company_id IS NULL OR x.company_id <> co.id) AND xs.kind = 'open'\n"
     "AND x.currency = coalesce((SELECT v.value FROM settings v WHERE v.key = 'currency'), 'USD')), 0))",
     true},
};

// Money is held in cents and probability in percent, the deal's own override winning over its
// stage. The weighted value adds 50 before the integer division to round to the nearest cent: 333
// cents at 50 percent is 16650, then 16700 / 100 = 167. Days in stage count from the latest move
// into the current stage, or from creation when no such event exists.
constexpr BuiltinField kDealFields[] = {
    {"title", "Title", Kind::Text, "d.title", false},
    {"value", "Value", Kind::Currency, "d.value_cents", false},
    {"currency", "Currency", Kind::Text, "d.currency", false},
    {"stage_id", "Stage", Kind::Select, "d.stage_id", false},
    {"pipeline_id", "Pipeline", Kind::Select, "s.pipeline_id", false},
    {"status", "Status", Kind::Select, "s.kind", false},
    {"probability", "Win probability", Kind::Number, "coalesce(d.probability_override, s.probability)", false},
    {"lost_reason_id", "Lost reason", Kind::Select, "d.lost_reason_id", false},
    {"contact_id", "Contact", Kind::Contact, "d.contact_id", false},
    {"company_id", "Company", Kind::Company, "d.company_id", false},
    {"expected_close_at", "Expected close", Kind::Date, "d.expected_close_at", false},
    {"closed_at", "Closed", Kind::Date, "d.closed_at", false},
    {"created_at", "Created", Kind::Date, "d.created_at", false},
    {"age_days", "Age (days)", Kind::Number, "((unixepoch() - d.created_at) / 86400)", true},
    {"days_in_stage", "Days in stage", Kind::Number,
     "((unixepoch() - coalesce((SELECT max(e.at) FROM deal_stage_events e WHERE e.deal_id = d.id AND e.to_stage_id = "
     "d.stage_id), d.created_at)) / 86400)",
     true},
    {"weighted_value", "Weighted value", Kind::Currency,
     "((d.value_cents * coalesce(d.probability_override, s.probability) + 50) / 100)", true},
    {"days_since_activity", "Days since activity", Kind::Number,
     "((unixepoch() - coalesce((SELECT max(a.created_at) FROM activities a WHERE a.deal_id = d.id), d.created_at)) / "
     "86400)",
     true},
};

// The stored value of a custom field inside its record's JSON column. The key has passed the
// key rule (the definitions' reader drops any other), so it can stand in the SQL text.
std::string CustomSql(FieldsEntity e, std::string_view key) {
  // The inner double quotes make the key one quoted label of the JSON path: budget on a contact
  // gives json_extract(c.custom, '$."budget"').
  std::string s = "json_extract(";
  s += Alias(e);
  s += ".custom, '$.\"";
  s += key;
  s += "\"')";
  return s;
}

// How a formula sees a field of the given kind; absent for list fields.
std::optional<FieldSql> FormulaView(std::string sql, Kind k) {
  switch (k) {
    case Kind::Text: return FieldSql{std::move(sql), Ty::Text};
    case Kind::Number: return FieldSql{std::move(sql), Ty::Number};
    case Kind::Date: return FieldSql{std::move(sql), Ty::Date};
    case Kind::Boolean: return FieldSql{std::move(sql), Ty::Boolean};
    case Kind::Select: {
      // A select column ending in _id holds a row id, as d.stage_id does, while lifecycle, status
      // and custom selects hold text. Custom SQL ends in a quote and a parenthesis, so it never
      // matches. The suffix has to be read before sql is moved from.
      Ty t = sql.ends_with("_id") ? Ty::Number : Ty::Text;
      return FieldSql{std::move(sql), t};
    }
    case Kind::Company:
    case Kind::Contact: return FieldSql{std::move(sql), Ty::Number};
    // Dividing by 100.0 rather than 100 keeps the cents: 1250 becomes 12.5, not 12.
    case Kind::Currency: return FieldSql{"(" + sql + " / 100.0)", Ty::Number};
    case Kind::MultiSelect:
    case Kind::Tags: break;
  }
  return std::nullopt;
}

int CodePoints(std::string_view s) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of “é” count
  // as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Definition lookups of one compilation: a name used many times, at any depth, is read once.
class DefCache {
 public:
  DefCache(Q& q, FieldsEntity e) : q_(q), e_(e) {}
  Q& q() { return q_; }
  FieldsEntity entity() const { return e_; }

  Result<std::optional<FieldDef>> Get(const std::string& key) {
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
    auto r = FieldsByKey(q_, e_, key);
    // A failed read is stored as well, so later uses of the name get the same error without
    // another query.
    byKey_.emplace(key, r);
    return r;
  }

 private:
  Q& q_;
  FieldsEntity e_;
  std::unordered_map<std::string, Result<std::optional<FieldDef>>> byKey_;
};

// One top-level compilation with its nested calculated fields. A calculated field met at
// the same depth again compiles to the same SQL (nothing changes in between), so it is kept;
// the inlined SQL of every formula is counted against the size cap.
class ExprCompiler {
 public:
  explicit ExprCompiler(DefCache& defs) : defs_(defs) {}
  bool tooLarge() const { return tooLarge_; }

  // Compiles one formula at the given depth. The formula compiler calls back into resolve for the
  // names it meets, and resolve goes through FieldSqlAt, which may call Compile again one level
  // deeper. The selfKey here is the field that owns this text, while topSelf_ is the one the whole
  // compilation was started for.
  std::expected<Compiled, ExprError> Compile(std::string_view text, std::string_view selfKey, int depth) {
    size_t used = 0;
    formula::Resolver resolve = [&](std::string_view name) -> Result<std::optional<FieldSql>> {
      // Once the cap is passed the result is refused anyway, so the remaining names are neither
      // read nor compiled.
      if (tooLarge_) return std::nullopt;
      std::string lower = formula::ExprLower(name);
      // The field being defined resolves nowhere in the chain: its stored formula is about
      // to be replaced, and reaching it again through another field would be a cycle.
      if ((!selfKey.empty() && lower == selfKey) || (!topSelf_.empty() && lower == topSelf_)) return std::nullopt;
      auto f = QV_TRY(FieldSqlAt(lower, depth));
      if (f) {
        // Counted per use and not per distinct field, because each use inlines the text again.
        // Checking here stops the growth before the whole formula has been put together.
        used += f->SQL.size();
        if (used > kExprMaxSqlBytes) {
          tooLarge_ = true;
          return std::nullopt;
        }
      }
      return f;
    };
    auto c = formula::ExprCompileWith(text, resolve);
    // The running total covers the SQL of fields alone; operators, literals and function text can
    // still push the finished expression over the cap.
    if (c && c->SQL.size() > kExprMaxSqlBytes) tooLarge_ = true;
    return c;
  }

  // The top-level form: the size refusal replaces whatever error it caused further down.
  std::expected<Compiled, ExprError> CompileTop(std::string_view text, std::string_view selfKey, int depth) {
    // Must be set before Compile, since the resolvers of nested formulas compare against it too.
    topSelf_ = selfKey;
    auto c = Compile(text, selfKey, depth);
    // Tested even when c holds a value, because an oversized result can also come from a
    // compilation that succeeded. The error spans the whole text in code points, with an end of at
    // least 1 so that the range is not empty.
    if (tooLarge_) return std::unexpected(ExprError{std::string(kExprTooLarge), 0, std::max(1, CodePoints(text))});
    return c;
  }

  // Expects a name already in lower case. An absent result means the name is unusable at this
  // depth, which the calling formula reports as an unknown field; an error comes from reading the
  // definition.
  Result<std::optional<FieldSql>> FieldSqlAt(const std::string& lower, int depth) {
    // With a limit of 4, a name in the starting formula is looked up at depth 0 and the last
    // permitted one at depth 4. This also ends cycles that topSelf_ does not cut.
    if (depth > kExprMaxDepth) return std::nullopt;
    // Built-in fields come first, so a custom field with the same key would be hidden by them.
    if (const BuiltinField* b = QueryBuiltin(defs_.entity(), lower)) return FormulaView(std::string(b->sql), b->kind);
    // Stored keys obey the key rule; any other name cannot be a custom field.
    if (!FieldsKeySafe(lower)) return std::nullopt;
    auto def = QV_TRY(defs_.Get(lower));
    if (!def || def->ArchivedAt) return std::nullopt;
    if (def->Kind != FieldType::Calculated)
      return FormulaView(CustomSql(defs_.entity(), lower), KindOfFieldType(def->Kind));
    // A calculated field without any formula (never saved that way) is an empty value.
    if (!def->Expression) return FieldSql{"NULL", Ty::Any};
    // The depth belongs in the memo key: a chain that fits when met at depth 0 can run past the
    // limit when met at depth 3.
    auto memo = std::make_pair(lower, depth);
    if (auto it = calc_.find(memo); it != calc_.end()) return it->second;
    // The text is a view into def, which is this call's own copy and outlives the recursion.
    // Passing the field's key as selfKey makes a formula that names its own field fail at once.
    auto c = Compile(*def->Expression, def->Key, depth + 1);
    std::optional<FieldSql> out;
    // The parentheses keep the inner formula whole: b + 1 used in a * 2 has to become (b + 1) * 2.
    // When compilation fails, out stays absent and the inner message is dropped.
    if (c) out = FieldSql{"(" + c->SQL + ")", c->Ty};
    // After an overflow the absent result says nothing about this field, as its names may have
    // been refused because of the cap.
    if (!tooLarge_) calc_.emplace(std::move(memo), out);
    return out;
  }

 private:
  DefCache& defs_;
  std::string topSelf_;
  bool tooLarge_ = false;
  std::map<std::pair<std::string, int>, std::optional<FieldSql>> calc_;
};

// Each call gets a new ExprCompiler, so the size flag, the excluded key and the memo start afresh,
// while the definitions in defs may be shared between calls.
std::expected<Compiled, ExprError> CompileWith(DefCache& defs, std::string_view text, std::string_view selfKey,
                                               int depth) {
  ExprCompiler c(defs);
  return c.CompileTop(text, selfKey, depth);
}

using Options = std::vector<std::array<std::string, 2>>;

// The statement must select an integer id and a text name, in that order. Ids turn into decimal
// strings because options are pairs of strings.
Result<Options> IdNameOptions(Q& q, std::string_view sql) {
  return QueryList<std::array<std::string, 2>>(q, sql, [](const Row& r) -> Result<std::array<std::string, 2>> {
    int64_t id = 0;
    std::string name;
    QV_TRY(r.Scan(id, name));
    return std::array<std::string, 2>{std::to_string(id), std::move(name)};
  });
}

// Fields without a list of choices here get an empty one, including free text and the company and
// contact references.
Result<Options> BuiltinOptions(Q& q, FieldsEntity e, std::string_view key) {
  Options out;
  if (e == FieldsEntity::Contact && key == "lifecycle") {
    for (std::string_view v : {"lead", "qualified", "customer", "archived"})
      out.push_back({std::string(v), queryCap(v)});
  } else if (e == FieldsEntity::Deal && key == "status") {
    out = {{"open", "Open"}, {"won", "Won"}, {"lost", "Lost"}};
  } else if (e == FieldsEntity::Deal && key == "stage_id") {
    // The pipeline name goes in front so that stages of the same name in two pipelines can be told
    // apart. Archived pipelines are not filtered out, so their stages are listed as well.
    out = QV_TRY(IdNameOptions(q,
                               "SELECT s.id, p.name || ' ▸ ' || s.name FROM stages s JOIN pipelines p ON p.id = "
                               "s.pipeline_id ORDER BY p.position, s.position"));
  } else if (e == FieldsEntity::Deal && key == "pipeline_id") {
    out = QV_TRY(IdNameOptions(q, "SELECT id, name FROM pipelines ORDER BY position"));
  } else if (e == FieldsEntity::Deal && key == "lost_reason_id") {
    // The lost-reason list in its own order (position, then id).
    out = QV_TRY(IdNameOptions(q, "SELECT id, name FROM lost_reasons ORDER BY position, id"));
  }
  return out;
}

}  // namespace

std::span<const BuiltinField> QueryBuiltins(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return kCompanyFields;
    case FieldsEntity::Deal: return kDealFields;
    default: return kContactFields;
  }
}

// The pointer refers to a table with static storage, so it stays valid for the life of the
// program. The comparison is case-sensitive; formula names are lowered before they get here.
const BuiltinField* QueryBuiltin(FieldsEntity e, std::string_view key) {
  for (const BuiltinField& b : QueryBuiltins(e)) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

void JsonWrite(json::Writer& w, const FieldInfo& f) {
  w.BeginObject()
      .Member("key", f.Key)
      .Member("label", f.Label)
      .Member("kind", AsStr(f.Kind))
      .Member("options", f.Options)
      .Member("calculated", f.Calculated)
      .Member("custom", f.Custom)
      .Member("group", f.Group)
      .EndObject();
}

std::expected<Compiled, ExprError> ExprCompileDepth(Q& q, FieldsEntity e, std::string_view formula,
                                                    std::string_view selfKey, int depth) {
  // A new cache for each call means that definitions saved between two calls are seen by the
  // second.
  DefCache defs(q, e);
  return CompileWith(defs, formula, selfKey, depth);
}

// Asks FieldSqlAt directly, with no field excluded, so a cycle is ended here by the depth limit or
// by a field naming itself.
Result<std::optional<FieldSql>> QueryFieldSql(Q& q, FieldsEntity e, std::string_view name, int depth) {
  DefCache defs(q, e);
  ExprCompiler c(defs);
  auto r = QV_TRY(c.FieldSqlAt(formula::ExprLower(name), depth));
  // A field whose inlined formula outgrows the cap is not usable either.
  if (c.tooLarge()) return std::nullopt;
  return r;
}

Result<Resolved> QueryResolve(Q& q, FieldsEntity e, std::string_view key) {
  // The raw column is returned, so a currency stays in cents and list kinds are allowed, unlike in
  // FormulaView.
  if (const BuiltinField* b = QueryBuiltin(e, key)) return Resolved{std::string(b->sql), b->kind};
  auto def = QV_TRY(FieldsByKey(q, e, key));
  if (!def || def->ArchivedAt) return Fail(apperr::Validation("No field called “%s”", key));
  if (def->Kind == FieldType::Calculated) {
    // Starting at depth 0 leaves one more level than reaching the same field by name inside a
    // formula. A missing expression is compiled as empty text and refused, whereas FieldSqlAt
    // treats it as NULL.
    auto c = ExprCompileDepth(q, e, def->Expression.value_or(""), def->Key, 0);
    if (!c) return Fail(apperr::Validation("%s: %s", def->Label, c.error().Message));
    return Resolved{std::move(c->SQL), KindOfTy(c->Ty)};
  }
  return Resolved{CustomSql(e, def->Key), KindOfFieldType(def->Kind)};
}

Result<std::vector<FieldInfo>> QueryCatalog(Q& q, FieldsEntity e) {
  std::vector<FieldInfo> out;
  for (const BuiltinField& b : QueryBuiltins(e)) {
    FieldInfo f;
    f.Key = b.key;
    f.Label = b.label;
    f.Kind = b.kind;
    f.Options = QV_TRY(BuiltinOptions(q, e, b.key));
    f.Calculated = b.calculated;
    out.push_back(std::move(f));
  }
  auto defs = QV_TRY(FieldsActive(q, e));
  // Shared by the loop below, so a definition used by several calculated fields is read once for
  // the whole list.
  DefCache cache(q, e);
  for (FieldDef& d : defs) {
    FieldInfo f;
    f.Key = d.Key;
    f.Label = d.Label;
    if (d.Kind == FieldType::Calculated) {
      auto c = CompileWith(cache, d.Expression.value_or(""), d.Key, 0);
      // One formula that cannot compile drops its own entry instead of failing the list.
      if (!c) continue;
      f.Kind = KindOfTy(c->Ty);
    } else {
      f.Kind = KindOfFieldType(d.Kind);
    }
    // A custom choice has no separate label, so its text serves as both value and label.
    for (std::string& o : d.Options) f.Options.push_back({o, o});
    f.Calculated = d.Kind == FieldType::Calculated;
    f.Custom = true;
    f.Group = std::move(d.GroupName);
    out.push_back(std::move(f));
  }
  return out;
}

std::string queryCap(std::string_view s) {
  if (s.empty()) return {};
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s.data(), i, int32_t(s.size()), c);
  // U8_NEXT gives a negative value for ill-formed UTF-8, and such text is returned as it came.
  if (c < 0) return std::string(s);
  // This is the one-to-one mapping, so “ß”, whose full upper case is two letters, stays as it is.
  UChar32 up = u_toupper(c);
  std::string out;
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, up, err);
  if (err) return std::string(s);
  out.append(buf, size_t(n));
  // The rest starts at i, the byte length of the original character and not of its upper-case
  // form, as the two can differ.
  out.append(s.substr(size_t(i)));
  return out;
}

// Exactly one of the two members is set in the answer.
FormulaCheck ExprCheck(Q& q, FieldsEntity e, std::string_view formula, std::string_view selfKey) {
  auto c = ExprCompileDepth(q, e, formula, selfKey, 0);
  if (!c) return FormulaCheck{std::nullopt, std::move(c.error())};
  return FormulaCheck{std::string(formula::TyText(c->Ty)), std::nullopt};
}

void JsonWrite(json::Writer& w, const FormulaCheck& c) {
  w.BeginObject().Member("type", c.Type).Key("error");
  if (c.Error) {
    w.BeginObject()
        .Member("message", c.Error->Message)
        .Member("start", c.Error->Start)
        .Member("end", c.Error->End)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void CatalogFieldsServices(FieldsServices& s) {
  s.builtinKey = [](FieldsEntity e, std::string_view key) { return QueryBuiltin(e, key) != nullptr; };
  // The outer Result succeeds on both paths; an empty optional means the formula compiled. The
  // start of the error is passed on, its end is not.
  s.compileFormula = [](Q& q, FieldsEntity e, std::string_view text, std::string_view ownKey,
                        int depth) -> Result<std::optional<FieldsFormulaError>> {
    auto c = ExprCompileDepth(q, e, text, ownKey, depth);
    if (c) return std::optional<FieldsFormulaError>{};
    return std::optional<FieldsFormulaError>(FieldsFormulaError{c.error().Message, c.error().Start});
  };
}

}  // namespace qv::db
