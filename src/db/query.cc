/*
 * Turns filter specs into SQLite conditions and runs them to page, count, match and read back
 * contacts, companies and deals. A spec comes in through the JSON decoders, and its conditions
 * compile to pieces of SQL text plus one argument list that they all append to. That list must
 * follow the order of the placeholders in the finished statement, so callers put the conditions
 * ahead of placeholders of their own and append their own arguments last. Single counts and pages
 * run directly. Batch counts choose a route per spec (a field's index, a search that narrows, or
 * one table pass shared by several specs) under a time limit held by a progress handler on the
 * connection.
 */
#include "db/query.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "apperr/error.h"
#include "db/fieldindexes.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/search.h"
#include "json/json.h"
#include "json/strict.h"
#include "sqlite3.h"

namespace qv::db {

namespace {

// The order is that of the FilterOp enumerators: AsStr indexes this table with the operator and
// FilterOpParse casts the index back, so "in" at index 4 is FilterOp(4). A new operator goes in
// the same place in both.
constexpr std::string_view kOps[] = {"is", "is_not", "contains", "starts_with",
                                     "in", "before", "after",    "within_last_days",
                                     "gt", "lt",     "is_empty", "is_not_empty"};

// QueryValues binds at most this many ids per statement.
constexpr size_t kValuesChunk = 500;

// The aliases here must agree with Alias(e) and with the c., co. and d. names written out in the
// conditions and default orders below. The deals join is an inner one, so a deal whose stage_id
// matches no stage appears in no result.
std::string_view FromClause(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return "FROM companies co";
    case FieldsEntity::Deal: return "FROM deals d JOIN stages s ON s.id = d.stage_id";
    default: return "FROM contacts c";
  }
}

// Nearly every row is live, so the index on deleted_at narrows nothing; likely() keeps the
// planner, which has no statistics, from walking it instead of a filter's own index (partial
// indexes on live rows still apply).
std::string LiveCond(FieldsEntity e) { return "likely(" + std::string(Alias(e)) + ".deleted_at IS NULL)"; }

// SELECT count(*) over the live records meeting the conditions, through the named index if any.
std::string CountSql(FieldsEntity e, std::span<const std::string> conds, std::string_view index = {},
                     std::string_view head = "SELECT count(*) ") {
  std::string sql = std::string(head) + std::string(FromClause(e));
  // INDEXED BY has to come right after the table and its alias, which holds for contacts and
  // companies but not for deals, whose clause ends in a join condition. SQLite refuses to prepare
  // the statement if the named index can't serve it, rather than choosing another.
  if (!index.empty()) sql += " INDEXED BY " + std::string(index);
  sql += " WHERE " + LiveCond(e);
  for (const std::string& c : conds) sql += " AND " + c;
  return sql;
}

// The FROM and WHERE of a plain pass over the live records: the unary + keeps the planner off
// every index on deleted_at, partial indexes on live rows included, where walking one would look
// up each row again.
std::string PassFrom(FieldsEntity e) {
  return std::string(FromClause(e)) + " WHERE +" + std::string(Alias(e)) + ".deleted_at IS NULL";
}

// Keeps the same rows as CountSql for the same conditions; the two differ in how the planner may
// reach them.
std::string PassCountSql(FieldsEntity e, std::span<const std::string> conds,
                         std::string_view head = "SELECT count(*) ") {
  std::string sql = std::string(head) + PassFrom(e);
  for (const std::string& c : conds) sql += " AND " + c;
  return sql;
}

// An integer too large for 64 bits gives false, so queryScalar binds it as a double and
// queryDateSQL refuses it.
bool IsInt(const json::Value& v) { return v.IsNumber() && !v.IsFloat() && v.Int64().has_value(); }

// A base-10 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> ParseI64(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is dropped by hand. "+-5" would then
  // parse as -5, hence the second test.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end pointer must reach the end of the text, or "12x" would pass as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The float as a 64-bit integer when it is whole and in range.
std::optional<int64_t> WholeI64(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The upper bound is exclusive because 2^63 is a double while the largest int64_t is not;
  // converting a double outside this range to int64_t is undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return int64_t(d);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Placeholders(3) gives "?, ?, ?", and a different item such as "lower(?)" wraps each one. The
// caller pushes exactly n arguments to go with them.
std::string Placeholders(size_t n, std::string_view one = "?") {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ", ";
    out += one;
  }
  return out;
}

// The statement's arguments, borrowing the texts of args.
std::vector<Arg> Bind(const QueryArgs& args) {
  std::vector<Arg> out;
  // Room for the limit and offset that QueryRun adds. Since texts are borrowed, args must stay
  // alive and unchanged until the statement using the result is done.
  out.reserve(args.size() + 2);
  for (const QueryArg& a : args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            out.emplace_back(nullptr);
          else if constexpr (std::is_same_v<T, std::string>)
            out.emplace_back(std::string_view(x));
          else
            out.emplace_back(x);
        },
        a);
  }
  return out;
}

Result<std::string> NotForLists() { return Fail(apperr::Validation("That filter doesn't apply to lists")); }

// The conjuncts of filter items; an empty OR group adds none.
Status FiltersSql(Q& q, FieldsEntity e, QueryArgs& args, std::span<const FilterItem> items,
                  std::vector<std::string>& out) {
  // The caller joins the results with AND, which binds tighter than OR, so a group needs its own
  // parentheses: a AND (b OR c). Arguments are appended in the same order as the conjuncts.
  for (const FilterItem& it : items) {
    if (!it.IsOr) {
      out.push_back(QV_TRY(queryCondSQL(q, e, args, it.Cond)));
      continue;
    }
    if (it.Or.empty()) continue;
    std::vector<std::string> parts;
    for (const Cond& c : it.Or) parts.push_back(QV_TRY(queryCondSQL(q, e, args, c)));
    out.push_back("(" + Join(parts, " OR ") + ")");
  }
  return {};
}

// ---- JSON reading helpers ----

using json::ExactMember;

Status TypeError(const json::Value& v, std::string_view expected) { return Fail(json::InvalidType(v, expected)); }

}  // namespace

std::string_view AsStr(FilterOp op) { return kOps[size_t(op)]; }

std::optional<FilterOp> FilterOpParse(std::string_view s) {
  for (size_t i = 0; i < std::size(kOps); i++) {
    if (kOps[i] == s) return FilterOp(i);
  }
  return std::nullopt;
}

// ---- JSON forms ----

void JsonWrite(json::Writer& w, const Cond& c) {
  std::string s = "{\"field\":";
  fieldsWriteString(s, c.Field);
  s += ",\"op\":";
  fieldsWriteString(s, c.Op);
  json::Value v = fieldsCanon(c.Value);
  // A null value is left out, so an operator that takes none, such as is_empty, is written with
  // its field and operator alone.
  if (!v.IsNull()) {
    s += ",\"value\":";
    fieldsWriteJSON(s, v);
  }
  s += '}';
  w.Raw(s);
}

// Types are checked before presence, so a wrong type is reported ahead of a missing member. The
// operator's name is not checked here: an unknown one decodes and fails later in queryCondSQL. The
// target is assigned at the end, so a failure leaves it as it was.
Status JsonDecode(const json::Value& v, Cond& c) {
  if (!v.IsObject()) return TypeError(v, "struct Cond");
  Cond out;
  const json::Value* field = ExactMember(v, "field");
  const json::Value* op = ExactMember(v, "op");
  if (field && !field->IsString()) return TypeError(*field, "a string");
  if (op && !op->IsString()) return TypeError(*op, "a string");
  if (!field) return Fail(json::MissingField("field"));
  if (!op) return Fail(json::MissingField("op"));
  out.Field = field->AsString();
  out.Op = op->AsString();
  if (const json::Value* value = ExactMember(v, "value")) out.Value = fieldsCanon(*value);
  c = std::move(out);
  return {};
}

void JsonWrite(json::Writer& w, const FilterItem& f) {
  if (!f.IsOr) {
    JsonWrite(w, f.Cond);
    return;
  }
  w.BeginObject().Key("or").BeginArray();
  for (const Cond& c : f.Or) JsonWrite(w, c);
  w.EndArray().EndObject();
}

// Tries the {"or": [...]} form first and then a bare condition. One bad element rejects the whole
// group, after which the object still gets its chance as a condition. Elements decode as Cond, so
// groups don't nest, and the causes of both failures are dropped for a single message.
Status JsonDecode(const json::Value& v, FilterItem& f) {
  if (v.IsObject()) {
    const json::Value* group = ExactMember(v, "or");
    if (group && !group->IsNull() && group->IsArray()) {
      FilterItem out;
      out.IsOr = true;
      bool ok = true;
      for (const json::Value& e : group->Items()) {
        Cond c;
        if (!JsonDecode(e, c)) {
          ok = false;
          break;
        }
        out.Or.push_back(std::move(c));
      }
      if (ok) {
        f = std::move(out);
        return {};
      }
    }
    Cond c;
    if (JsonDecode(v, c)) {
      f = FilterItem{false, {}, std::move(c)};
      return {};
    }
  }
  return Fail(Err::Plain("data did not match any variant of untagged enum FilterItem"));
}

void JsonWrite(json::Writer& w, const SortKey& s) {
  w.BeginObject().Member("field", s.Field).Member("desc", s.Desc).EndObject();
}

Status JsonDecode(const json::Value& v, SortKey& s) {
  if (!v.IsObject()) return TypeError(v, "struct SortKey");
  const json::Value* field = ExactMember(v, "field");
  const json::Value* desc = ExactMember(v, "desc");
  if (field && !field->IsString()) return TypeError(*field, "a string");
  if (desc && !desc->IsNull() && !desc->IsBool()) return TypeError(*desc, "a boolean");
  if (!field) return Fail(json::MissingField("field"));
  s.Field = field->AsString();
  // A missing desc means ascending.
  s.Desc = desc && desc->AsBool();
  return {};
}

void JsonWrite(json::Writer& w, const QuerySpec& s) {
  w.BeginObject().Member("filters", s.Filters).Member("sort", s.Sort).Member("search", s.Search).EndObject();
}

void JsonFields(json::Binder& b, QuerySpec& s) {
  b.Name("db.QuerySpec").Field("filters", s.Filters).Field("sort", s.Sort).Field("search", s.Search);
}

void JsonWrite(json::Writer& w, const QueryResult& r) {
  w.BeginObject().Member("ids", r.IDs).Member("total", r.Total).EndObject();
}

// ---- compiler ----

Result<std::string> queryDateSQL(const json::Value& v) {
  // An integer is taken as Unix seconds and written into the text as digits. Date values add
  // nothing to the argument list, so code calling this must not emit a placeholder for them.
  if (IsInt(v)) return std::to_string(*v.Int64());
  if (!v.IsString()) return Fail(apperr::Validation("Choose a date"));
  const std::string& s = v.AsString();
  // The modifiers work on local time, and 'utc' at the end converts back. In a zone two hours
  // ahead of UTC, "today" therefore starts at 22:00 UTC of the day before. The order matters: with
  // 'utc' earlier, the day would be cut at the wrong midnight.
  auto local = [](std::string_view mods) { return "unixepoch('now', 'localtime', " + std::string(mods) + ", 'utc')"; };
  if (s == "now") return std::string("unixepoch()");
  if (s == "today") return local("'start of day'");
  // Back to the latest Monday: six days back, then forward to the next Monday (on a Monday,
  // that Monday itself).
  if (s == "start_of_week") return local("'start of day', '-6 days', 'weekday 1'");
  if (s == "start_of_month") return local("'start of month'");
  // This is the first instant of the next month, so "before end_of_month" takes in the whole last
  // day.
  if (s == "end_of_month") return local("'start of month', '+1 month'");
  if (s == "start_of_year") return local("'start of year'");
  // A signed offset from this moment, not from midnight: "-30d" becomes unixepoch() + -30 * 86400.
  // The number is parsed and printed again, so nothing but an integer from the string reaches the
  // SQL text.
  if (s.size() > 1 && s.back() == 'd') {
    if (auto n = ParseI64(std::string_view(s).substr(0, s.size() - 1))) {
      return "(unixepoch() + " + std::to_string(*n) + " * 86400)";
    }
  }
  return Fail(apperr::Validation("“%s” isn't a date", s));
}

Result<QueryArg> queryScalar(const json::Value& v, Kind k) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return QueryArg{};
    case json::Value::Kind::Bool: return QueryArg{int64_t(v.AsBool() ? 1 : 0)};
    case json::Value::Kind::Number:
      if (IsInt(v)) return QueryArg{*v.Int64()};
      return QueryArg{v.Double()};
    case json::Value::Kind::String: break;
    default: return Fail(apperr::Validation("%s isn't a valid value", fieldsJSON(v)));
  }
  const std::string& s = v.AsString();
  // The field's kind decides what a string means. For a number or an id, " 12 " binds as the
  // integer 12 and "12.5" as a float, while for text "12" stays a string.
  switch (k) {
    case Kind::Number:
    case Kind::Currency:
    case Kind::Company:
    case Kind::Contact:
    case Kind::Tags: {
      auto d = fieldsParseF64(UnicodeTrim(s));
      if (!d) return Fail(apperr::Validation("“%s” isn't a number", s));
      // Whole numbers bind as integers so they compare exactly with integer columns; one
      // beyond the 64-bit range stays a float rather than wrapping.
      if (auto i = WholeI64(*d)) return QueryArg{*i};
      return QueryArg{*d};
    }
    case Kind::Select:
      // A select value made of digits binds as an integer, so that it equals an integer id column.
      // Where the comparison is folded, lower(?) turns it back into text.
      if (auto i = ParseI64(s)) return QueryArg{*i};
      return QueryArg{s};
    default: return QueryArg{s};
  }
}

// Compiles one condition to SQL that can be joined with AND or OR, appending its arguments in
// placeholder order. args must already hold the arguments of the conditions placed earlier in the
// same statement and nothing else, because starts_with refers to its argument by number.
Result<std::string> queryCondSQL(Q& q, FieldsEntity e, QueryArgs& args, const Cond& c) {
  auto op = FilterOpParse(c.Op);
  if (!op) return Fail(apperr::Validation("Unknown filter “%s”", c.Op));
  Resolved r = QV_TRY(QueryResolve(q, e, c.Field));
  // This expression is repeated inside some conditions and gets no arguments of its own, so it
  // must not contain placeholders.
  const std::string& S = r.SQL;
  const Kind K = r.Kind;
  const std::string A(Alias(e));
  json::Value v = fieldsCanon(c.Value);

  const bool list = K == Kind::Tags || K == Kind::MultiSelect;
  // Text is compared without regard to case by lowering both sides. An expression ending in _id is
  // left bare, so an integer argument compares with it as an integer.
  const bool folded = (K == Kind::Text || K == Kind::Select) && !S.ends_with("_id");

  // For text an empty string counts as empty just like NULL, and for a multi-select so does an
  // empty JSON array. Tags live in their own table, so there emptiness means having no row.
  std::string empty;
  if (K == Kind::Tags)
    empty = "NOT EXISTS (SELECT 1 FROM contact_tags xt WHERE xt.contact_id = " + A + ".id)";
  else if (K == Kind::Text || K == Kind::Select)
    empty = "(" + S + " IS NULL OR " + S + " = '')";
  else if (K == Kind::MultiSelect)
    empty = "(" + S + " IS NULL OR json_array_length(" + S + ") = 0)";
  else
    empty = "(" + S + " IS NULL)";

  // A single value is treated as a list of one, and null as an empty list. With no values, a list
  // field's "is" matches nothing, while "is" on plain text or numbers is refused by valueSet.
  std::vector<json::Value> values;
  if (v.IsArray())
    values = v.Items();
  else if (!v.IsNull())
    values.push_back(v);

  // Has at least one of the values; an empty list binds one NULL, which nothing equals.
  auto membership = [&]() -> Result<std::string> {
    size_t n = std::max<size_t>(values.size(), 1);
    if (values.empty()) args.emplace_back();
    for (const json::Value& x : values) args.push_back(QV_TRY(queryScalar(x, K)));
    if (K == Kind::Tags) {
      return "EXISTS (SELECT 1 FROM contact_tags xt WHERE xt.contact_id = " + A + ".id AND xt.tag_id IN (" +
             Placeholders(n) + "))";
    }
    return "EXISTS (SELECT 1 FROM json_each(" + S + ") xm WHERE xm.value IN (" + Placeholders(n) + "))";
  };
  auto valueSet = [&]() -> Result<std::string> {
    if (values.empty()) return Fail(apperr::Validation("Choose a value"));
    for (const json::Value& x : values) args.push_back(QV_TRY(queryScalar(x, K)));
    if (folded) return "lower(" + S + ") IN (" + Placeholders(values.size(), "lower(?)") + ")";
    return S + " IN (" + Placeholders(values.size()) + ")";
  };
  // Covers the 86400 seconds from the given instant, start included and end excluded. For a day
  // starting at 1000000 that is 1000000 up to but not including 1086400.
  auto dayWindow = [&]() -> Result<std::string> {
    std::string d = QV_TRY(queryDateSQL(v));
    return "(" + S + " >= " + d + " AND " + S + " < " + d + " + 86400)";
  };
  auto needle = [&]() {
    std::string n = v.IsString() ? v.AsString() : fieldsJSON(v);
    args.emplace_back(UnicodeLower(n));
  };
  // A null value binds NULL, and a comparison with NULL is not true, so the condition then matches
  // no record. An array is refused by queryScalar.
  auto compare = [&](std::string_view sqlOp) -> Result<std::string> {
    if (K == Kind::Date) return S + " " + std::string(sqlOp) + " " + QV_TRY(queryDateSQL(v));
    args.push_back(QV_TRY(queryScalar(v, K)));
    return S + " " + std::string(sqlOp) + " ?";
  };

  switch (*op) {
    case FilterOp::Is:
    case FilterOp::In:
      if (list) return membership();
      if (K == Kind::Date && *op == FilterOp::Is) return dayWindow();
      return valueSet();
    case FilterOp::IsNot:
      // On tags: carries none of the given tags (the tags have no expression to test for NULL).
      if (K == Kind::Tags) return "(NOT " + QV_TRY(membership()) + ")";
      if (K == Kind::MultiSelect) return "(" + S + " IS NULL OR NOT " + QV_TRY(membership()) + ")";
      if (K == Kind::Date) return "(" + S + " IS NULL OR NOT " + QV_TRY(dayWindow()) + ")";
      // A record without a value counts as not having the given one. NULL IN (...) yields NULL,
      // and so does its negation, which WHERE would drop, so the IS NULL test brings those records
      // back. The multi-select and date forms above include the same test.
      return "(" + S + " IS NULL OR NOT " + QV_TRY(valueSet()) + ")";
    case FilterOp::Contains:
      if (list) return membership();
      needle();
      // instr takes the needle literally, where LIKE would read % and _ as wildcards. The cast
      // lets a number be searched by its digits: 1250 contains "25".
      return "instr(lower(CAST(" + S + " AS TEXT)), ?) > 0";
    case FilterOp::StartsWith: {
      if (list) return membership();
      needle();
      // The needle is read twice but bound once. If two arguments came before it, it is the third,
      // both uses say ?3, and the next plain ? in the statement takes 4.
      std::string n = std::to_string(args.size());
      return "substr(lower(CAST(" + S + " AS TEXT)), 1, length(?" + n + ")) = ?" + n;
    }
    case FilterOp::Gt:
      if (list) return NotForLists();
      return compare(">");
    case FilterOp::Lt:
      if (list) return NotForLists();
      return compare("<");
    // A list has no order: before, after and a time window mean nothing on one.
    case FilterOp::After:
      if (list) return NotForLists();
      // Inclusive, where gt is not. With before being a strict "<", before and after the same date
      // split the dated records between them without overlap.
      return compare(">=");
    case FilterOp::Before:
      if (list) return NotForLists();
      return compare("<");
    case FilterOp::WithinLastDays: {
      if (list) return NotForLists();
      std::optional<double> days;
      if (v.IsNumber())
        days = v.Double();
      else if (v.IsString())
        days = fieldsParseF64(v.AsString());
      if (!days) return Fail(apperr::Validation("Enter a number of days"));
      // Fractions of a day are allowed: 1.5 becomes 129600 seconds. The range test below is
      // written as a negated "inside" check because comparisons with NaN are false, and it must
      // precede the cast to int64_t.
      double secs = std::trunc(*days * 86400.0);
      // Infinity, NaN or a span past the 64-bit range is no number of days.
      if (!(secs >= -9223372036854775808.0 && secs < 9223372036854775808.0)) {
        return Fail(apperr::Validation("Enter a number of days"));
      }
      args.emplace_back(int64_t(secs));
      // The second half keeps out records dated in the future.
      return "(" + S + " >= unixepoch() - ? AND " + S + " <= unixepoch())";
    }
    case FilterOp::IsEmpty: return empty;
    case FilterOp::IsNotEmpty: return "(NOT " + empty + ")";
  }
  return Fail(apperr::Validation("Unknown filter “%s”", c.Op));
}

// Returns conjuncts without the live-record condition, which the caller must supply. Filters come
// first and the search last, in the text as in args.
Result<std::vector<std::string>> QueryWhereSql(Q& q, FieldsEntity e, QueryArgs& args, const QuerySpec& spec) {
  std::vector<std::string> out;
  QV_TRY(FiltersSql(q, e, args, spec.Filters, out));
  if (spec.Search) {
    // Search text that gives no full-text query adds no condition, for companies and deals too,
    // although those match the trimmed, lowered text in the name or title and ignore the query
    // built here.
    if (auto match = ContactsFtsQuery(*spec.Search)) {
      if (e == FieldsEntity::Contact) {
        out.push_back("c.id IN (SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?)");
        args.emplace_back(std::move(*match));
      } else {
        out.push_back(e == FieldsEntity::Company ? "instr(lower(co.name), ?) > 0" : "instr(lower(d.title), ?) > 0");
        args.emplace_back(UnicodeLower(UnicodeTrim(*spec.Search)));
      }
    }
  }
  return out;
}

Result<std::string> queryOrderSQL(Q& q, FieldsEntity e, std::span<const SortKey> sort) {
  std::vector<std::string> terms;
  // At most the first three keys are looked at. A tags key has no expression to sort by and is
  // skipped, but still uses up one of the three.
  for (size_t i = 0; i < sort.size() && i < 3; i++) {
    Resolved r = QV_TRY(QueryResolve(q, e, sort[i].Field));
    if (r.Kind == Kind::Tags) continue;
    std::string t = r.SQL;
    if (r.Kind == Kind::Text) t += " COLLATE NOCASE";
    if (sort[i].Desc) t += " DESC";
    terms.push_back(std::move(t));
  }
  if (terms.empty()) {
    switch (e) {
      case FieldsEntity::Company: terms.push_back("co.name COLLATE NOCASE"); break;
      case FieldsEntity::Deal: terms.push_back("d.created_at DESC"); break;
      default: terms.push_back("c.name COLLATE NOCASE"); break;
    }
  }
  // The id settles ties. Without it, equal rows could come in a different order for each page, and
  // LIMIT with OFFSET could repeat some and miss others.
  terms.push_back(std::string(Alias(e)) + ".id");
  return Join(terms, ", ");
}

Result<QueryResult> QueryRun(Q& q, FieldsEntity e, std::optional<int64_t> limit, std::optional<int64_t> offset,
                             const QuerySpec& spec) {
  QueryArgs args;
  std::vector<std::string> conj{LiveCond(e)};
  for (std::string& c : QV_TRY(QueryWhereSql(q, e, args, spec))) conj.push_back(std::move(c));
  std::string order = QV_TRY(queryOrderSQL(q, e, spec.Sort));
  std::string where = Join(conj, " AND ");

  QueryResult out;
  // The count runs while bound holds just the condition arguments; the limit and offset are added
  // afterwards for the page. The total therefore covers all matches, whatever the page.
  std::vector<Arg> bound = Bind(args);
  {
    std::string sql = "SELECT count(*) " + std::string(FromClause(e)) + " WHERE " + where;
    auto rows = QV_TRY(q.QueryA(sql, bound));
    if (rows.Next()) QV_TRY(rows.row().Scan(out.Total));
    QV_TRY(rows.Error());
  }
  // SQLite reads a negative LIMIT as no limit.
  bound.emplace_back(limit.value_or(-1));
  bound.emplace_back(offset.value_or(0));
  std::string sql = "SELECT " + std::string(Alias(e)) + ".id " + std::string(FromClause(e)) + " WHERE " + where +
                    " ORDER BY " + order + " LIMIT ? OFFSET ?";
  auto rows = QV_TRY(q.QueryA(sql, bound));
  while (rows.Next()) out.IDs.push_back(rows.row().Int(0));
  QV_TRY(rows.Error());
  return out;
}

// Sets no deadline of its own and reports errors, where QueryCounts leaves the count unset.
Result<int64_t> QueryCount(Q& q, FieldsEntity e, const QuerySpec& spec) {
  QueryArgs args;
  std::string sql = CountSql(e, QV_TRY(QueryWhereSql(q, e, args, spec)));
  std::vector<Arg> bound = Bind(args);
  auto rows = QV_TRY(q.QueryA(sql, bound));
  int64_t n = 0;
  if (rows.Next()) QV_TRY(rows.row().Scan(n));
  QV_TRY(rows.Error());
  return n;
}

namespace {

std::atomic<int64_t> countLimitMs{5000};

// How a count statement's plan reaches the rows at its top level.
enum class Reach {
  Search,     // through an index that narrows them
  Whole,      // every live row: a "SCAN" step, or a walk of the deleted_at index, which nearly
              // every row shares, so that sharing one pass with other counts costs it nothing
  IndexWalk,  // every live row through an index that does not hold their columns (a partial index
              // on live rows): a row lookup each, where a plain pass reads the table in order
};

Reach PlanReach(Q& q, const std::string& sql) {
  // Only the plan is read, so the placeholders can stay unbound. The result columns are id,
  // parent, an unused one and the step's description.
  auto rows = q.Query("EXPLAIN QUERY PLAN " + sql);
  if (!rows) return Reach::Search;
  Reach out = Reach::Search;
  while (rows->Next()) {
    std::string_view step = rows->row().TextView(3);
    // Steps with a parent belong to subqueries and say nothing of how the main table is reached.
    if (rows->row().Int(1) != 0) continue;
    // A covering index reads "USING COVERING INDEX" and so falls to the next branch as a whole
    // pass, since it needs no row lookups. The enumerators are ordered so that max() there keeps
    // an IndexWalk already found.
    if (step.starts_with("SCAN ") && step.find(" USING INDEX ") != std::string_view::npos)
      out = Reach::IndexWalk;
    else if (step.starts_with("SCAN ") || step.ends_with("(deleted_at=?)"))
      out = std::max(out, Reach::Whole);
  }
  // Error() tests true when reading ended cleanly. If the plan can't be read, Search is the
  // answer, which makes the spec count alone instead of joining a shared pass.
  return rows->Error() ? out : Reach::Search;
}

// One count statement, stopped at the limit. slow tells whether it was. With ids, the
// statement selects the ids of the records it counts, and they go there, ascending.
std::optional<int64_t> CountOf(Q& q, const std::string& sql, const QueryArgs& args, bool& slow,
                               std::vector<int64_t>* ids = nullptr) {
  QueryDeadline bound(q, QueryCountLimit());
  std::optional<int64_t> out;
  std::vector<Arg> bound_args = Bind(args);
  if (auto rows = q.QueryA(sql, bound_args)) {
    if (ids) {
      ids->clear();
      while (rows->Next()) ids->push_back(rows->row().Int(0));
      if (rows->Error()) out = int64_t(ids->size());
    } else {
      int64_t n = 0;
      if (rows->Next() && rows->row().Scan(n) && rows->Error()) out = n;
    }
  }
  // A stopped statement may have yielded part of its rows, so its result is thrown away. A failure
  // for another reason also gives no count, but with slow false.
  slow = bound.Fired();
  return slow ? std::nullopt : out;
}

// The head of a statement selecting the ids of the records it would count.
std::string IdsHead(FieldsEntity e) { return "SELECT " + std::string(Alias(e)) + ".id "; }

// A condition list as one value for a select list: 1 where WHERE would keep the row, else 0.
std::string MatchColumn(const std::vector<std::string>& conds) {
  if (conds.empty()) return "1";
  // A condition that comes out NULL falls to ELSE and gives 0, just as WHERE would drop the row.
  return "CASE WHEN " + Join(conds, " AND ") + " THEN 1 ELSE 0 END";
}

}  // namespace

std::chrono::milliseconds QueryCountLimit() { return std::chrono::milliseconds(countLimitMs.load()); }
void QuerySetCountLimit(std::chrono::milliseconds limit) { countLimitMs.store(limit.count()); }

// SQLite holds one progress handler per connection, so a second deadline on the same connection
// replaces the first, and destroying either removes the handler. Deadlines must follow one
// another, not nest. The handler also keeps this object's address, so it has to stay where it is.
QueryDeadline::QueryDeadline(Q& q, std::chrono::milliseconds limit)
    : db_(q.Raw()), end_(std::chrono::steady_clock::now() + limit) {
  // Every thousand virtual machine steps: a few microseconds apart, so the clock costs nothing.
  sqlite3_progress_handler(db_, 1000, &QueryDeadline::OnProgress, this);
}

QueryDeadline::~QueryDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int QueryDeadline::OnProgress(void* self) {
  auto* d = static_cast<QueryDeadline*>(self);
  // Once fired it stays fired, so later statements run under the same deadline are stopped too. A
  // nonzero return makes SQLite interrupt the running statement.
  if (!d->fired_ && std::chrono::steady_clock::now() >= d->end_) d->fired_ = true;
  return d->fired_ ? 1 : 0;
}

// Gives a statement if all conditions, OR groups included, are on one custom field that has an
// index in place. "budget gt 10" with "budget lt 50" qualifies; adding a condition on a second
// field does not. args is untouched when the answer is nullopt, as compiling comes last.
Result<std::optional<std::string>> queryIndexCountSql(Q& q, FieldsEntity e, QueryArgs& args, const QuerySpec& spec,
                                                      std::string_view head) {
  // A deal's count joins its stage, which the index does not hold.
  if (e == FieldsEntity::Deal || spec.Search) return std::nullopt;
  const std::string* key = nullptr;
  for (const FilterItem& it : spec.Filters) {
    for (const Cond& c : it.IsOr ? it.Or : std::span<const Cond>(&it.Cond, 1)) {
      if (key && c.Field != *key) return std::nullopt;
      key = &c.Field;
    }
  }
  if (!key || QueryBuiltin(e, *key)) return std::nullopt;
  auto def = QV_TRY(FieldsByKey(q, e, *key));
  if (!def) return std::nullopt;
  auto index = QV_TRY(FieldIndexInPlace(q, *def));
  if (!index) return std::nullopt;
  return CountSql(e, QV_TRY(QueryWhereSql(q, e, args, spec)), *index, head);
}

namespace {

// QueryCounts, and with ids QueryCountIds: each statement then selects ids, and a spec's go to
// (*ids)[i] when its count is known.
Result<std::vector<std::optional<int64_t>>> countsOf(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                     std::vector<size_t>* slow,
                                                     std::vector<std::vector<int64_t>>* ids) {
  std::vector<std::optional<int64_t>> out(specs.size());
  if (ids) ids->assign(specs.size(), {});
  const std::string head = ids ? IdsHead(e) : std::string("SELECT count(*) ");
  // Indexes go into slow as the counts are tried, specs counted alone before those taken from the
  // shared list, so they need not be ascending.
  auto countAlone = [&](size_t i, const std::string& sql, const QueryArgs& args) {
    bool late = false;
    out[i] = CountOf(q, sql, args, late, ids ? &(*ids)[i] : nullptr);
    if (late && slow) slow->push_back(i);
  };
  std::vector<size_t> shared;
  // The statement of each spec that shares the pass, counted alone if no other joins it or the
  // pass runs past the limit.
  std::vector<std::pair<std::string, QueryArgs>> alone;
  for (size_t i = 0; i < specs.size(); i++) {
    {
      QueryArgs args;
      // A failure here is not final: if the index statement doesn't compile, fails or runs out of
      // time, the spec goes on to the general route below.
      auto sql = queryIndexCountSql(q, e, args, specs[i], head);
      if (sql && *sql) {
        bool late = false;
        if (auto n = CountOf(q, **sql, args, late, ids ? &(*ids)[i] : nullptr)) {
          out[i] = n;
          continue;
        }
      }
    }
    // A fresh list, since the index attempt may have filled its own and positions must start again
    // from one.
    QueryArgs args;
    auto conds = QueryWhereSql(q, e, args, specs[i]);
    // A spec that doesn't compile keeps an unset count and is not listed as slow; the others go
    // on.
    if (!conds) continue;
    // The plan is the count's: selecting ids reads the same rows.
    const Reach reach = PlanReach(q, CountSql(e, *conds));
    // A walk of an index for every row counts faster as a plain pass over the table.
    std::string sql = reach == Reach::IndexWalk ? PassCountSql(e, *conds, head) : CountSql(e, *conds, {}, head);
    // A spec that reads all live rows anyway can share that reading; one that an index narrows
    // would lose by it.
    if (specs.size() > 1 && reach != Reach::Search) {
      shared.push_back(i);
      alone.emplace_back(std::move(sql), std::move(args));
    } else {
      countAlone(i, sql, args);
    }
  }
  bool sharedDone = false;
  if (shared.size() > 1) {
    // Compiled again into one argument list: conditions may name their arguments by position.
    std::vector<std::string> cols;
    QueryArgs args;
    // Column k belongs to spec shared[k]. If specs 0 and 3 share, shared is {0, 3} and column 1 is
    // spec 3. Without ids the statement returns one row of counts; with ids it returns a row per
    // live record, its id first and then a 1 or 0 for each spec.
    for (size_t i : shared) {
      std::vector<std::string> conds = QV_TRY(QueryWhereSql(q, e, args, specs[i]));
      if (ids)
        cols.push_back(MatchColumn(conds));
      else
        cols.push_back(conds.empty() ? "count(*)" : "count(*) FILTER (WHERE " + Join(conds, " AND ") + ")");
    }
    std::vector<Arg> bound = Bind(args);
    QueryDeadline deadline(q, QueryCountLimit());
    const std::string sql = ids ? IdsHead(e) + ", " + Join(cols, ", ") + " " + PassFrom(e)
                                : "SELECT " + Join(cols, ", ") + " " + PassFrom(e);
    auto rows = q.QueryA(sql, bound);
    if (rows && ids) {
      while (rows->Next()) {
        const int64_t id = rows->row().Int(0);
        for (size_t k = 0; k < shared.size(); k++) {
          if (rows->row().Int(int(k) + 1) != 0) (*ids)[shared[k]].push_back(id);
        }
      }
      for (size_t k = 0; k < shared.size(); k++) {
        auto& v = (*ids)[shared[k]];
        std::ranges::sort(v);
        out[shared[k]] = int64_t(v.size());
      }
    } else if (rows && rows->Next()) {
      for (size_t k = 0; k < shared.size(); k++) out[shared[k]] = rows->row().Int(int(k));
    }
    // Running out of time leads to the separate counts below, while another error fails the whole
    // call. What a stopped pass wrote to out is overwritten there, and its deadline is gone by
    // then, as this block has ended.
    if (rows && rows->Error() && !deadline.Fired()) {
      sharedDone = true;
    } else if (!deadline.Fired()) {
      return Fail(rows ? rows->Error().error() : rows.error());
    }
  }
  // One alone, or a pass stopped at the limit: each counts by itself, so only the slow ones
  // go without.
  if (!sharedDone) {
    for (size_t k = 0; k < shared.size(); k++) countAlone(shared[k], alone[k].first, alone[k].second);
  }
  if (ids) {
    // ids and counts must agree: a spec without a count gets no ids, even if a stopped statement
    // had collected some.
    for (size_t i = 0; i < specs.size(); i++) {
      if (!out[i])
        (*ids)[i].clear();
      else if (!std::ranges::is_sorted((*ids)[i]))
        std::ranges::sort((*ids)[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::optional<int64_t>>> QueryCounts(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                        std::vector<size_t>* slow) {
  return countsOf(q, e, specs, slow, nullptr);
}

Result<std::vector<std::optional<int64_t>>> QueryCountIds(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                          std::vector<std::vector<int64_t>>& ids,
                                                          std::vector<size_t>* slow) {
  return countsOf(q, e, specs, slow, &ids);
}

Result<std::vector<std::vector<int64_t>>> QueryMatchAmong(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                          std::span<const int64_t> ids) {
  std::vector<std::vector<int64_t>> out(specs.size());
  if (specs.empty() || ids.empty()) return out;
  std::vector<std::string> cols;
  // The condition columns stand in the select list, ahead of the id list in WHERE, so their
  // arguments come first. Each chunk starts from a copy of them and adds its ids.
  QueryArgs condArgs;
  for (const QuerySpec& spec : specs) cols.push_back(MatchColumn(QV_TRY(QueryWhereSql(q, e, condArgs, spec))));
  const std::string alias(Alias(e));
  const std::string head = IdsHead(e) + ", " + Join(cols, ", ") + " " + std::string(FromClause(e)) + " WHERE " + alias +
                           ".deleted_at IS NULL AND " + alias + ".id IN (";
  // One deadline spans all chunks. If it fires, the whole call fails, with no partial lists
  // returned.
  QueryDeadline deadline(q, QueryCountLimit());
  for (size_t start = 0; start < ids.size(); start += kValuesChunk) {
    // The last chunk takes what remains: 1200 ids go as 500, 500 and 200.
    std::span<const int64_t> chunk = ids.subspan(start, std::min(kValuesChunk, ids.size() - start));
    QueryArgs args = condArgs;
    for (int64_t id : chunk) args.emplace_back(id);
    std::vector<Arg> bound = Bind(args);
    auto rows = QV_TRY(q.QueryA(head + Placeholders(chunk.size()) + ")", bound));
    while (rows.Next()) {
      const int64_t id = rows.row().Int(0);
      for (size_t k = 0; k < specs.size(); k++) {
        if (rows.row().Int(int(k) + 1) != 0) out[k].push_back(id);
      }
    }
    QV_TRY(rows.Error());
  }
  for (auto& v : out) std::ranges::sort(v);
  return out;
}

Result<bool> QueryMatches(Q& q, FieldsEntity e, std::span<const FilterItem> items, int64_t recordId) {
  // Without conditions the answer is true before the database is asked, so it holds even for a
  // deleted or unknown record. With conditions the record must exist and be live.
  if (items.empty()) return true;
  QueryArgs args;
  std::vector<std::string> conj{LiveCond(e)};
  QV_TRY(FiltersSql(q, e, args, items, conj));
  conj.push_back(std::string(Alias(e)) + ".id = ?");
  args.emplace_back(recordId);
  std::string sql = "SELECT EXISTS (SELECT 1 " + std::string(FromClause(e)) + " WHERE " + Join(conj, " AND ") + ")";
  std::vector<Arg> bound = Bind(args);
  auto rows = QV_TRY(q.QueryA(sql, bound));
  int64_t n = 0;
  if (rows.Next()) QV_TRY(rows.row().Scan(n));
  QV_TRY(rows.Error());
  return n != 0;
}

Result<QueryValueMap> QueryValues(Q& q, FieldsEntity e, std::span<const int64_t> ids,
                                  std::span<const std::string> keys) {
  QueryValueMap out;
  if (ids.empty() || keys.empty()) return out;
  struct Col {
    std::string key;
    Resolved r;
  };
  std::vector<Col> cols;
  for (const std::string& k : keys) {
    auto r = QueryResolve(q, e, k);
    // Keys that don't resolve, and tags, are left out of the result without an error.
    if (!r || r->Kind == Kind::Tags) continue;
    cols.push_back(Col{k, std::move(*r)});
  }
  const std::string alias(Alias(e));
  std::string head = "SELECT " + alias + ".id";
  for (const Col& c : cols) head += ", " + c.r.SQL;
  // There is no live condition here, so deleted records give their values as well. An id with no
  // row gets no entry in the map.
  head += " " + std::string(FromClause(e)) + " WHERE " + alias + ".id IN (";

  for (size_t start = 0; start < ids.size(); start += kValuesChunk) {
    std::span<const int64_t> chunk = ids.subspan(start, std::min(kValuesChunk, ids.size() - start));
    std::string sql = head + Placeholders(chunk.size()) + ")";
    std::vector<Arg> bound(chunk.begin(), chunk.end());
    auto rows = QV_TRY(q.QueryA(sql, bound));
    while (rows.Next()) {
      const Row& row = rows.row();
      std::map<std::string, json::Value> vals;
      for (size_t j = 0; j < cols.size(); j++) {
        // Column 0 is the record's id, so the fields start at 1.
        int i = int(j) + 1;
        const Col& c = cols[j];
        switch (row.Type(i)) {
          case SQLITE_INTEGER:
            if (c.r.Kind == Kind::Boolean)
              vals[c.key] = json::Value(row.Int(i) != 0);
            else
              vals[c.key] = json::Value(row.Int(i));
            break;
          case SQLITE_FLOAT: {
            // A calculation that overflowed has no number to show: null, not a missing key.
            vals[c.key] = json::Value(row.Float(i));
            break;
          }
          case SQLITE_TEXT: {
            std::string_view t = row.TextView(i);
            if (c.r.Kind == Kind::MultiSelect) {
              json::Value d = fieldsDecode(t);
              // Text that decodes to null is shown as it is stored.
              vals[c.key] = d.IsNull() ? json::Value(t) : std::move(d);
            } else {
              vals[c.key] = json::Value(t);
            }
            break;
          }
          // A NULL column leaves its key out of the record's map.
          default: break;
        }
      }
      out[row.Int(0)] = std::move(vals);
    }
    QV_TRY(rows.Error());
  }
  return out;
}

}  // namespace qv::db
