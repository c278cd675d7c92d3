/*
 * Turns custom-field values between their JSON form, the typed form kept in a record's custom
 * column, and plain text. A write looks up the field definition, normalizes the value against it,
 * then sets or removes one JSON member; for contacts the score is recomputed afterwards.
 * Converting between field types first maps the value by a rule for the pair of types and then
 * sends the result through the same normalization, so a converted value meets the same rules as
 * one that was typed in. Currency is held as a whole number of hundredths and dates as seconds
 * since 1970-01-01, and the number, text and calendar helpers exist to move in and out of those
 * two forms.
 */
#include "db/fieldvalues.h"
#include "db/scoring.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sqlite3.h"

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "apperr/printf.h"
#include "db/normalize.h"
#include "json/json.h"

namespace qv::db {

namespace {

using json::Value;

// ---- numbers ----------------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The float of a literal already checked by fieldsParseF64, read in the C locale whatever the
// process locale is (overflow gives +-HUGE_VAL, that is infinity).
double StrToD(std::string_view s) {
  // Created once on first use and kept for the life of the process, since strtod_l needs the
  // handle on each call. The copy into a string is needed because a string_view need not end in a
  // NUL.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string z(s);
  return strtod_l(z.c_str(), nullptr, c);
}

// Integers that fit int64 are widened to double, others go through Double(). The result can be
// infinite, so callers that store it as a float must test it with isfinite.
std::optional<double> NumberOf(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  if (!v.IsFloat()) {
    if (auto i = v.Int64()) return double(*i);
  }
  return v.Double();
}

// ---- dates ------------------------------------------------------------------------------------

// Days from 1970-01-01 to the civil date, in 128 bits so that any 64-bit year is safe.
__int128 DaysFromCivil(__int128 y, __int128 m, __int128 d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to get a floor. That
  // keeps yoe within 0 to 399, which the leap-year terms below rely on.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads one whole date part, allowing blanks around it and one leading plus. std::from_chars takes
// a minus but not a plus, so the plus is stripped by hand, and a second sign after it is refused
// so that "+-5" doesn't read as -5.
std::optional<int64_t> ParseDatePart(std::string_view s) {
  s = UnicodeTrim(s);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Out-of-range values and trailing characters both fail here, so "12th" is refused rather than
  // read as 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- conversion -------------------------------------------------------------------------------

// A number read from a text for the conversions: commas dropped wherever they stand.
std::optional<double> ReadNumber(const Value& v) {
  std::string t(UnicodeTrim(fieldsAsText(v)));
  std::erase(t, ',');
  auto f = fieldsParseF64(t);
  // fieldsParseF64 accepts "inf" and "nan", and overflowing literals come back infinite; none of
  // these may become a field value.
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return f;
}

// The value for the target type, or absent (null or nullopt) when no rule gives one.
std::optional<Value> ConvertRaw(const Value& v, FieldType from, FieldType to) {
  // The rules are tried in order, so the early text-target branch wins over the later ones. The
  // target's choices are not looked at here; FieldsConvert leaves that to FieldsNormalize.
  if (from == to) return v;
  if (IsTexty(to)) {
    if (from == FieldType::Date) {
      if (v.IsNumber() && !v.IsFloat() && v.Int64()) return Value(fieldsChronoLikeDate(*v.Int64()));
      return std::nullopt;
    }
    if (from == FieldType::Currency) {
      auto n = NumberOf(v);
      if (!n) return std::nullopt;
      // The stored amount is in hundredths, so 12345 becomes "123.45".
      return Value(fmt::format("{:.2f}", *n / 100));
    }
    return Value(fieldsAsText(v));
  }
  if (from == FieldType::Currency && to == FieldType::Number) {
    auto n = NumberOf(v);
    if (!n || !std::isfinite(*n / 100)) return std::nullopt;
    return Value(*n / 100);
  }
  if (from == FieldType::Number && to == FieldType::Currency) {
    auto n = NumberOf(v);
    if (!n) return std::nullopt;
    // Rounding matters because the product is rarely exact: 19.99 * 100 comes out just under 1999
    // and truncation would lose a cent. Amounts beyond int64 are clamped by fieldsRoundI64.
    return Value(fieldsRoundI64(*n * 100));
  }
  if (IsTexty(from) && to == FieldType::Number) {
    auto n = ReadNumber(v);
    if (!n) return std::nullopt;
    return Value(*n);
  }
  if (IsTexty(from) && to == FieldType::Currency) {
    auto n = ReadNumber(v);
    if (!n) return std::nullopt;
    return Value(fieldsRoundI64(*n * 100));
  }
  if (IsTexty(from) && to == FieldType::Date) {
    auto d = FieldsParseDate(fieldsAsText(v));
    if (!d) return std::nullopt;
    return Value(*d);
  }
  if (IsTexty(from) && to == FieldType::Checkbox) {
    std::string t = UnicodeLower(UnicodeTrim(fieldsAsText(v)));
    // "yes" and "no" must stay in these lists, since fieldsAsText writes booleans as "Yes" and
    // "No" and that text has to convert back.
    if (t == "1" || t == "x" || t == "y" || t == "yes" || t == "true") return Value(true);
    if (t == "0" || t == "n" || t == "no" || t == "false") return Value(false);
    return std::nullopt;
  }
  if (from == FieldType::Number && to == FieldType::Checkbox) {
    auto n = NumberOf(v);
    if (!n) return std::nullopt;
    return Value(*n != 0);
  }
  if (from == FieldType::Checkbox && to == FieldType::Number) {
    if (!v.IsBool()) return std::nullopt;
    return Value(int64_t(v.AsBool() ? 1 : 0));
  }
  if (to == FieldType::SingleSelect) {
    if (!v.IsArray()) return Value(fieldsAsText(v));
    // A list converts to a single choice only when it holds exactly one item; with more, picking
    // one would silently drop the rest.
    if (v.size() != 1) return std::nullopt;
    return Value(fieldsAsText(v.Items()[0]));
  }
  if (to == FieldType::MultiSelect) {
    Value out = Value::MakeArray();
    if (v.IsArray()) {
      for (const Value& e : v.Items()) out.Push(Value(fieldsAsText(e)));
      return out;
    }
    std::string t = fieldsAsText(v);
    std::string_view rest = t;
    while (true) {
      // Without a comma, find gives npos and substr takes the whole remainder, so the last piece
      // is handled before the loop ends. "a, b,,c" gives a, b and c; blank text gives an empty
      // array, which FieldsNormalize later turns into no value.
      size_t comma = rest.find(',');
      std::string_view piece = UnicodeTrim(rest.substr(0, comma));
      if (!piece.empty()) out.Push(Value(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  return std::nullopt;
}

// Statements over one entity's table; the member path is bound, never written in.
struct ValueSql {
  // Parameter numbers differ between the statements: here ?1 is the JSON path, while in set and
  // remove ?1 is the record id and ?2 the path. In set, ?3 is JSON text, and json() around it
  // keeps it from being stored as a quoted string.
  const char* values;
  const char* set;
  const char* remove;
};
const ValueSql& SqlFor(FieldsEntity e) {
  static const ValueSql contact = {
      "SELECT id, json_extract(custom, ?1), json_type(custom, ?1) FROM contacts "
      "WHERE json_type(custom, ?1) IS NOT NULL",
      "UPDATE contacts SET custom = json_set(custom, ?2, json(?3)), updated_at = unixepoch() WHERE id = ?1",
      "UPDATE contacts SET custom = json_remove(custom, ?2), updated_at = unixepoch() WHERE id = ?1",
  };
  static const ValueSql company = {
      "SELECT id, json_extract(custom, ?1), json_type(custom, ?1) FROM companies "
      "WHERE json_type(custom, ?1) IS NOT NULL",
      "UPDATE companies SET custom = json_set(custom, ?2, json(?3)), updated_at = unixepoch() WHERE id = ?1",
      "UPDATE companies SET custom = json_remove(custom, ?2), updated_at = unixepoch() WHERE id = ?1",
  };
  static const ValueSql deal = {
      "SELECT id, json_extract(custom, ?1), json_type(custom, ?1) FROM deals "
      "WHERE json_type(custom, ?1) IS NOT NULL",
      "UPDATE deals SET custom = json_set(custom, ?2, json(?3)), updated_at = unixepoch() WHERE id = ?1",
      "UPDATE deals SET custom = json_remove(custom, ?2), updated_at = unixepoch() WHERE id = ?1",
  };
  switch (e) {
    case FieldsEntity::Company: return company;
    case FieldsEntity::Deal: return deal;
    default: return contact;
  }
}

// json_extract loses type detail, giving true as 1 and arrays as text, so the json_type column
// decides how the value is rebuilt. The storage class is checked against it: an integer too large
// for int64 arrives as a float and is reported as an error instead of being rounded.
Result<fieldsValue> ValueFromRow(const Row& r) {
  fieldsValue fv;
  fv.id = r.Int(0);
  const std::string type = r.Text(2);  // never NULL: the query keeps only rows with the member
  int col = r.Type(1);
  if (type == "integer") {
    if (col != SQLITE_INTEGER) return Fail(Err::Plain("invalid column type for integer value"));
    fv.v = Value(r.Int(1));
  } else if (type == "real") {
    if (col != SQLITE_INTEGER && col != SQLITE_FLOAT) return Fail(Err::Plain("invalid column type for real value"));
    fv.v = Value(r.Float(1));
  } else if (type == "true" || type == "false") {
    fv.v = Value(type == "true");
  } else if (type == "array" || type == "object") {
    if (col != SQLITE_TEXT) return Fail(Errorf("invalid column type for %s value", type));
    fv.v = fieldsDecode(r.TextView(1));
  } else {
    // Text members end up here, and so does a stored JSON null, whose json_type is the string
    // "null" and therefore passes the query's IS NOT NULL test.
    if (col == SQLITE_NULL) return Fail(Err::Plain("invalid column type Null at index 1"));
    fv.v = Value(r.Text(1));
  }
  return fv;
}

}  // namespace

// ---- codec ------------------------------------------------------------------------------------

json::Value fieldsCanon(const json::Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number: {
      if (!v.IsFloat()) {
        if (auto i = v.Int64()) return Value(*i);
      }
      double d = v.Double();
      if (std::isfinite(d)) return Value(d);
      // A literal too large for a double is returned untouched, so the later range checks still
      // see a number and can refuse it.
      return v;
    }
    case Value::Kind::Array: {
      Value out = Value::MakeArray();
      out.Items().reserve(v.size());
      for (const Value& e : v.Items()) out.Push(fieldsCanon(e));
      return out;
    }
    case Value::Kind::Object: {
      Value out = Value::MakeObject();
      out.Members().reserve(v.size());
      // Members are appended as they come, so their order and any repeated keys survive.
      for (const json::Member& m : v.Members()) out.Members().push_back(json::Member{m.key, fieldsCanon(m.value)});
      return out;
    }
    default: return v;
  }
}

json::Value fieldsDecode(std::string_view text) {
  auto r = json::ParsePrefix(text);
  // Text that can't be parsed yields an empty value, not an error.
  if (!r) return Value();
  return fieldsCanon(*r);
}

json::Value fieldsNumber(std::string_view text) {
  int64_t i = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), i, 10);
  // The pointer test demands that the whole text was used: "1e3" stops after the 1 and falls
  // through to the general number path, as does an integer too large for int64.
  if (!text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(i);
  return fieldsCanon(Value::Number(text));
}

void fieldsWriteJSON(std::string& out, const json::Value& v) {
  json::Writer w(out, json::Options::Canonical());
  w.Value(v);
}

std::string fieldsJSON(const json::Value& v) {
  std::string out;
  fieldsWriteJSON(out, v);
  return out;
}

void fieldsWriteString(std::string& out, std::string_view s) {
  json::Writer w(out, json::Options::Canonical());
  w.String(s);
}

std::string fieldsFloat(double x) {
  std::string out;
  if (!json::FormatDouble(x, json::FloatStyle::Canonical, out)) return "null";
  return out;
}

// Checks the full grammar before calling StrToD, because strtod skips leading blanks and stops
// quietly at the first character it can't use. "5." and ".5" pass, while "." and "1e" fail.
std::optional<double> fieldsParseF64(std::string_view s) {
  // strtod would read hexadecimal such as "0x10", so its marker letters are refused up front.
  if (s.empty() || s.find_first_of("_xXpP") != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  const bool signed_ = s[0] == '+' || s[0] == '-';
  if (signed_) i = 1;
  std::string_view word = s.substr(i);
  if (ascii::EqualFold(word, "inf") || ascii::EqualFold(word, "infinity")) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  // Only an unsigned "nan" is accepted, whereas infinity may carry either sign.
  if (!signed_ && ascii::EqualFold(word, "nan")) return std::nan("");
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return StrToD(s);
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3), maps NaN to 0 and clamps to the int64
// range. The clamp has to come before the cast, since casting an out-of-range double is undefined.
int64_t fieldsRoundI64(double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  // 2^63 is exact as a double; anything from there on has no int64 form.
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(r);
}

// ---- values -----------------------------------------------------------------------------------

Result<json::Value> FieldsNormalize(const json::Value& in, const FieldDef& def) {
  Value v = fieldsCanon(in);
  // These three tests come before the field type is considered, so null, an empty array or a blank
  // string means "no value" for any kind of field, even a number or a calculated one.
  if (v.IsNull()) return Value();
  if (v.IsArray() && v.size() == 0) return Value();
  if (v.IsString() && UnicodeTrim(v.AsString()).empty()) return Value();
  auto refuse = [&] { return Fail(apperr::Validation("%s doesn't accept that value", def.Label)); };
  auto isChoice = [&](const std::string& s) {
    return std::find(def.Options.begin(), def.Options.end(), s) != def.Options.end();
  };
  switch (def.Kind) {
    case FieldType::Text:
    case FieldType::LongText:
    case FieldType::Phone:
      if (!v.IsString()) return refuse();
      return Value(UnicodeTrim(v.AsString()));
    case FieldType::Url: {
      if (!v.IsString()) return refuse();
      std::string t(UnicodeTrim(v.AsString()));
      if (t.find("://") == std::string::npos) t.insert(0, "https://");
      return Value(std::move(t));
    }
    case FieldType::Email: {
      if (!v.IsString()) return refuse();
      std::string_view t = UnicodeTrim(v.AsString());
      if (t.find('@') == std::string_view::npos)
        return Fail(apperr::Validation("%s needs an email address", def.Label));
      return Value(t);
    }
    case FieldType::Number: {
      auto n = NumberOf(v);
      // A number beyond the float range has no JSON form to store.
      if (!n || !std::isfinite(*n)) return refuse();
      return Value(*n);
    }
    case FieldType::Currency:
    case FieldType::Date: {
      if (!v.IsNumber()) return refuse();
      if (!v.IsFloat()) {
        if (auto i = v.Int64()) return Value(*i);
      }
      // Fractions are rounded to a whole unit, so a currency value of 1250.5 is stored as 1251
      // hundredths. No scaling by 100 happens here; the input is already in stored units.
      return Value(fieldsRoundI64(v.Double()));
    }
    case FieldType::Checkbox:
      if (!v.IsBool()) return refuse();
      return v;
    case FieldType::SingleSelect:
      if (!v.IsString()) return refuse();
      if (!isChoice(v.AsString()))
        return Fail(apperr::Validation("\u201c%s\u201d isn't a choice for %s", v.AsString(), def.Label));
      return v;
    case FieldType::MultiSelect: {
      if (!v.IsArray()) return refuse();
      Value out = Value::MakeArray();
      // Points into v's own items, which stay unchanged during the loop. Repeats are dropped and
      // first appearances keep their order, so a, b, a becomes a, b.
      std::vector<const std::string*> seen;
      for (const Value& e : v.Items()) {
        if (!e.IsString()) return refuse();
        const std::string& s = e.AsString();
        if (!isChoice(s)) return Fail(apperr::Validation("\u201c%s\u201d isn't a choice for %s", s, def.Label));
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string* p) { return *p == s; })) continue;
        seen.push_back(&s);
        out.Push(e);
      }
      return out;
    }
    case FieldType::Calculated: return Fail(apperr::Validation("%s is calculated", def.Label));
  }
  return refuse();
}

// Returns the value as stored, or null when the member was removed. Archived fields count as not
// found, and the required check runs before any update. No transaction is opened here, so if the
// score step fails, undoing the update is up to the caller.
Result<json::Value> FieldsSetValue(Q& q, FieldsEntity entity, int64_t recordId, std::string_view key,
                                   const json::Value& v) {
  auto def = QV_TRY(FieldsByKey(q, entity, key));
  if (!def || def->ArchivedAt) return Fail(apperr::NotFound("field"));
  Value n = QV_TRY(FieldsNormalize(v, *def));
  if (n.IsNull() && def->Required) return Fail(apperr::Validation("%s is required", def->Label));
  const ValueSql& sql = SqlFor(entity);
  const std::string path = FieldsPath(def->Key);
  int64_t changed = 0;
  // Clearing removes the member instead of writing a JSON null, so the record drops out of the
  // query used by fieldsValuesOf.
  if (n.IsNull()) {
    changed = QV_TRY(Exec(q, sql.remove, recordId, path));
  } else {
    changed = QV_TRY(Exec(q, sql.set, recordId, path, fieldsJSON(n)));
  }
  // The UPDATE filters on id alone and SQLite counts matched rows even when the content stays the
  // same, so zero means the record doesn't exist.
  if (changed == 0) return Fail(apperr::NotFound(AsStr(entity)));
  if (entity == FieldsEntity::Contact) {
    // Must follow the update, so that the score is worked out from the new value.
    QV_TRY(ScoringRecomputeContact(q, recordId));
  }
  return n;
}

// Applies values in key order and stops at the first error; values written before it are not
// rolled back here.
Status FieldsSetValues(Q& q, FieldsEntity entity, int64_t recordId, const std::map<std::string, json::Value>& values) {
  for (const auto& [key, v] : values) QV_TRY(FieldsSetValue(q, entity, recordId, key, v));
  return Ok();
}

Status FieldsSetValues(Q& q, FieldsEntity entity, int64_t recordId, const json::Value& values) {
  if (values.IsNull()) return Ok();
  if (!values.IsObject()) return Fail(apperr::Validation("Custom values must be a JSON object"));
  std::vector<const json::Member*> sorted;
  sorted.reserve(values.size());
  for (const json::Member& m : values.Members()) sorted.push_back(&m);
  // Sorting by key makes the order of writes, and so the first error reported, independent of how
  // the JSON was laid out. The sort is stable so that repeated keys keep their document order and
  // the last one wins.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : sorted) QV_TRY(FieldsSetValue(q, entity, recordId, m->key, m->value));
  return Ok();
}

Result<std::vector<fieldsValue>> fieldsValuesOf(Q& q, const FieldDef& def) {
  // The key is checked before it is built into a JSON path, and an unsuitable one is reported like
  // a missing field.
  if (!FieldsKeySafe(def.Key)) return Fail(apperr::NotFound("field"));
  return QueryList<fieldsValue>(q, SqlFor(def.Entity).values, ValueFromRow, FieldsPath(def.Key));
}

// Returns nullopt when no rule fits, when the result is empty, or when the target field refuses
// it, for example a text that isn't among its choices. Text "1,234.5" to currency passes through
// 1234.5 and ends as 123450.
std::optional<json::Value> FieldsConvert(const json::Value& v, const FieldDef& from, const FieldDef& to) {
  auto raw = ConvertRaw(fieldsCanon(v), from.Kind, to.Kind);
  if (!raw || raw->IsNull()) return std::nullopt;
  auto n = FieldsNormalize(*raw, to);
  if (!n || n->IsNull()) return std::nullopt;
  return std::move(*n);
}

std::string fieldsAsText(const json::Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Bool: return v.AsBool() ? "Yes" : "No";
    case Value::Kind::Array: {
      std::string out;
      const json::Array& items = v.Items();
      for (size_t i = 0; i < items.size(); i++) {
        // The separator matches the comma split in ConvertRaw, so a list turned into text can
        // become a list again, provided no item contains a comma itself.
        if (i > 0) out += ", ";
        out += fieldsAsText(items[i]);
      }
      return out;
    }
    default: return fieldsJSON(v);
  }
}

// ---- dates ------------------------------------------------------------------------------------

std::optional<int64_t> FieldsParseDate(std::string_view s) {
  std::string t(UnicodeTrim(s));
  std::replace(t.begin(), t.end(), '/', '-');
  std::string_view rest = t;
  std::optional<int64_t> parts[3];
  for (int i = 0; i < 3; i++) {
    size_t dash = rest.find('-');
    // The first two parts must be followed by a dash and the last must not, which enforces exactly
    // three parts. A leading minus leaves the first part empty, so negative years are refused.
    if ((i < 2) != (dash != std::string_view::npos)) return std::nullopt;
    parts[i] = ParseDatePart(rest.substr(0, dash));
    if (!parts[i]) return std::nullopt;
    if (i < 2) rest.remove_prefix(dash + 1);
  }
  const int64_t y = *parts[0], m = *parts[1], d = *parts[2];
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // The multiplication is done in 128 bits so that the range test below sees the true value.
  // "2024/3/5" gives day 19787 and 1709596800 seconds.
  const __int128 secs = DaysFromCivil(y, m, d) * 86400;
  if (secs > INT64_MAX || secs < INT64_MIN) return std::nullopt;
  return int64_t(secs);
}

CivilDate fieldsCivilFromDays(int64_t days) {
  // In 128 bits: the shift by 719468 days would overflow near the ends of the 64-bit range.
  const __int128 z = __int128(days) + 719468;
  // Inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
  // The shift by 146096 makes the division a floor for negative z, keeping doe within 0 to 146096.
  const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  const __int128 doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. For day 0, doe is 135080 and yoe
  // 369; doy is then 306 and mp 10, which gives 1 January, and the final + 1 for January and
  // February makes the year 1970.
  const __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const __int128 mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{int64_t(yoe + era * 400 + (m <= 2)), m, d};
}

CivilDate FieldsCivil(int64_t secs) {
  int64_t days = secs / 86400;
  // Division truncates toward zero, so times before 1970 need one day less: -1 second belongs to
  // 1969-12-31, not 1970-01-01.
  if (secs % 86400 < 0) days--;
  return fieldsCivilFromDays(days);
}

std::string fieldsChronoLikeDate(int64_t secs) {
  CivilDate c = FieldsCivil(secs);
  // Pads the year to at least four characters and lets longer years run wider; the time of day is
  // dropped.
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

}  // namespace qv::db
