/*
 * Keeps the definitions of custom fields in field_defs and carries changes through to the values
 * stored in the custom JSON column of contacts, companies and deals. Rows enter through FromRow,
 * and the readers hide those whose key fails FieldsKeySafe. FieldsSave validates first, then
 * inserts a definition under a free key or changes a stored one, running fieldsRetype before it
 * updates the definition row. Removal has two stages: FieldsArchive stamps the row, and a later
 * purge deletes it with its values. Nothing here opens a transaction, so a caller that needs
 * several statements to stand or fall together must supply one.
 */
#include "db/fields.h"
#include "db/catalog.h"

#include <array>

#include "apperr/error.h"
#include "db/fieldindexes.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/views.h"
#include "json/json.h"

namespace qv::db {

namespace {

// Indexed by the numeric value of FieldType, so the order must match the enum: Number is 2 and
// reads "number". The same texts are stored in the type column, so after renaming one, FromRow
// would read the old rows as text fields.
constexpr std::array<std::string_view, 12> kTypeNames = {
    "text",          "long_text",    "number", "currency", "date",  "checkbox",
    "single_select", "multi_select", "url",    "email",    "phone", "calculated",
};

// The words of the formula language that a key may not take.
constexpr std::array<std::string_view, 7> kFormulaWords = {"if", "or", "and", "not", "now", "true", "false"};

constexpr int64_t kPurgeAfter = 2592000;  // 30 days

// FromRow scans these columns by position, so a column added or moved here must be added or moved
// there too.
#define QV_FIELDS_SELECT                                                                                     \
  "SELECT id, entity, key, label, type, options, expression, required, show_in_list, group_name, position, " \
  "archived_at FROM field_defs"

// Reads leniently, so one odd value does not fail a whole list: an unknown entity becomes Contact,
// an unknown type becomes Text, and options that are not a JSON list of strings become an empty
// list. Only a failing Scan is an error.
Result<FieldDef> FromRow(const Row& r) {
  FieldDef d;
  int64_t id = 0;
  std::string entity, type;
  std::optional<std::string> options;
  QV_TRY(r.Scan(id, entity, d.Key, d.Label, type, options, d.Expression, d.Required, d.ShowInList, d.GroupName,
                d.Position, d.ArchivedAt));
  d.ID = id;
  auto e = FieldsEntityParse(entity);
  d.Entity = e ? *e : FieldsEntity::Contact;
  auto t = FieldTypeParse(type);
  d.Kind = t ? *t : FieldType::Text;
  if (options) {
    auto parsed = json::Parse(*options);
    if (parsed && parsed->IsArray()) {
      for (const json::Value& v : parsed->Items()) {
        if (!v.IsString()) {
          // One non-string item discards the whole list, with the items already taken: ["x",1]
          // gives no options at all.
          d.Options.clear();
          break;
        }
        d.Options.push_back(v.AsString());
      }
    }
  }
  return d;
}

// Rows of field_defs whose key could not have been created here (a restored or foreign file)
// are left out: their key must never reach SQL text or a JSON path.
Result<std::vector<FieldDef>> ListSafe(Q& q, std::string_view sql, const auto&... args) {
  auto all = QV_TRY(QueryList<FieldDef>(q, sql, FromRow, args...));
  std::erase_if(all, [](const FieldDef& d) { return !FieldsKeySafe(d.Key); });
  return all;
}

bool IsFormulaWord(std::string_view key) {
  for (auto w : kFormulaWords)
    if (key == w) return true;
  return false;
}

// Archived definitions count as well, because their values stay in the records under the key until
// the purge.
Result<bool> KeyTaken(Q& q, FieldsEntity entity, std::string_view key) {
  const auto& s = q.Fields();
  if (s.builtinKey && s.builtinKey(entity, key)) return true;
  if (IsFormulaWord(key)) return true;
  auto d = QV_TRY(FieldsByKey(q, entity, key));
  return d.has_value();
}

// Drops blank choices and repeats of the choice just kept; a repeat further on stays. " Hot ", "",
// "Hot", "Warm", "Hot" gives Hot, Warm, Hot, since the blank is skipped before neighbours are
// compared.
std::vector<std::string> CleanChoices(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& c : in) {
    std::string_view t = UnicodeTrim(c);
    if (t.empty()) continue;
    if (!out.empty() && out.back() == t) continue;
    out.emplace_back(t);
  }
  return out;
}

std::optional<std::string> TrimmedOrNull(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = UnicodeTrim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool IsSelect(FieldType t) { return t == FieldType::SingleSelect || t == FieldType::MultiSelect; }

// Statements over one entity's table; the member path is always bound, never written in.
struct TableSql {
  const char* setMember;
  const char* removeMember;
  const char* purgeMember;
};
// In setMember and removeMember ?1 is the record id and ?2 the path; in purgeMember, which covers
// the whole table, ?1 is the path. json(?3) stores the bound text as a JSON value rather than as a
// string. The json_type test limits the purge to rows that have the member, even one holding JSON
// null. No statement sets updated_at.
const TableSql& SqlFor(FieldsEntity e) {
  static const TableSql contact = {
      "UPDATE contacts SET custom = json_set(custom, ?2, json(?3)) WHERE id = ?1",
      "UPDATE contacts SET custom = json_remove(custom, ?2) WHERE id = ?1",
      "UPDATE contacts SET custom = json_remove(custom, ?1) WHERE json_type(custom, ?1) IS NOT NULL",
  };
  static const TableSql company = {
      "UPDATE companies SET custom = json_set(custom, ?2, json(?3)) WHERE id = ?1",
      "UPDATE companies SET custom = json_remove(custom, ?2) WHERE id = ?1",
      "UPDATE companies SET custom = json_remove(custom, ?1) WHERE json_type(custom, ?1) IS NOT NULL",
  };
  static const TableSql deal = {
      "UPDATE deals SET custom = json_set(custom, ?2, json(?3)) WHERE id = ?1",
      "UPDATE deals SET custom = json_remove(custom, ?2) WHERE id = ?1",
      "UPDATE deals SET custom = json_remove(custom, ?1) WHERE json_type(custom, ?1) IS NOT NULL",
  };
  switch (e) {
    case FieldsEntity::Company: return company;
    case FieldsEntity::Deal: return deal;
    default: return contact;
  }
}

}  // namespace

// ---- enums ------------------------------------------------------------------------------------

std::string_view AsStr(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return "company";
    case FieldsEntity::Deal: return "deal";
    default: return "contact";
  }
}

std::string_view Table(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return "companies";
    case FieldsEntity::Deal: return "deals";
    default: return "contacts";
  }
}

std::string_view Alias(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return "co";
    case FieldsEntity::Deal: return "d";
    default: return "c";
  }
}

Result<FieldsEntity> FieldsEntityParse(std::string_view s) {
  if (s == "contact") return FieldsEntity::Contact;
  if (s == "company") return FieldsEntity::Company;
  if (s == "deal") return FieldsEntity::Deal;
  return Fail(apperr::Validation("Unknown record type %s", s));
}

std::string_view AsStr(FieldType t) { return kTypeNames[size_t(t)]; }

Result<FieldType> FieldTypeParse(std::string_view s) {
  for (size_t i = 0; i < kTypeNames.size(); i++)
    if (kTypeNames[i] == s) return FieldType(i);
  return Fail(apperr::Validation("unknown field type `%s`", s));
}

bool IsTexty(FieldType t) {
  return t == FieldType::Text || t == FieldType::LongText || t == FieldType::Url || t == FieldType::Email ||
         t == FieldType::Phone;
}

// ---- JSON forms -------------------------------------------------------------------------------

Status JsonDecode(const json::Value& v, FieldsEntity& out) {
  if (!v.IsString()) return Fail(Err::Plain(json::detail::MismatchText("", v.KindName(), "string")));
  out = QV_TRY(FieldsEntityParse(v.AsString()));
  return Ok();
}

Status JsonDecode(const json::Value& v, FieldType& out) {
  if (!v.IsString()) return Fail(Err::Plain(json::detail::MismatchText("", v.KindName(), "string")));
  out = QV_TRY(FieldTypeParse(v.AsString()));
  return Ok();
}

void JsonWrite(json::Writer& w, const FieldsEntity& e) { w.String(AsStr(e)); }
void JsonWrite(json::Writer& w, const FieldType& t) { w.String(AsStr(t)); }

// The member names must stay equal to those in JsonFields, or an encoded definition no longer
// decodes to the same one.
void JsonWrite(json::Writer& w, const FieldDef& d) {
  w.BeginObject()
      .Member("id", d.ID)
      .Member("entity", AsStr(d.Entity))
      .Member("key", d.Key)
      .Member("label", d.Label)
      .Member("type", AsStr(d.Kind))
      .Member("options", d.Options)
      .Member("expression", d.Expression)
      .Member("required", d.Required)
      .Member("showInList", d.ShowInList)
      .Member("groupName", d.GroupName)
      .Member("position", d.Position)
      .Member("archivedAt", d.ArchivedAt)
      .EndObject();
}

// Entity and type decode through the JsonDecode overloads, so an unknown word is an error here,
// unlike in FromRow.
void JsonFields(json::Binder& b, FieldDef& d) {
  b.Name("db.FieldDef")
      .Field("id", d.ID)
      .Field("entity", d.Entity)
      .Field("key", d.Key)
      .Field("label", d.Label)
      .Field("type", d.Kind)
      .Field("options", d.Options)
      .Field("expression", d.Expression)
      .Field("required", d.Required)
      .Field("showInList", d.ShowInList)
      .Field("groupName", d.GroupName)
      .Field("position", d.Position)
      .Field("archivedAt", d.ArchivedAt);
}

void JsonWrite(json::Writer& w, const TypeChangePreview& p) {
  w.BeginObject()
      .Member("total", p.Total)
      .Member("converted", p.Converted)
      .Member("archived", p.Archived)
      .Member("samples", p.Samples)
      .EndObject();
}

// ---- keys -------------------------------------------------------------------------------------

bool FieldsKeySafe(std::string_view key) {
  // Every byte of a non-ASCII character falls outside these ranges. Because no quote, dot or
  // bracket gets through, FieldsPath can put the key between quotes without escaping it.
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool FieldsKeyValid(std::string_view key) { return key.size() <= 40 && FieldsKeySafe(key); }

std::string FieldsPath(std::string_view key) {
  std::string p = "$.\"";
  p += key;
  p += '"';
  return p;
}

// Each run of other bytes becomes one underscore, never at the start; then trailing underscores
// go, the text is cut, and a result that does not start with a letter gets the prefix f_. "2024
// budget" gives f_2024_budget. A label with no usable character gives f_, then f.
std::string fieldsSlug(std::string_view label) {
  // Lower-casing character by character maps the dotted capital I and the Kelvin sign to
  // ASCII letters; every byte of any other non-ASCII character is a separator.
  std::string lower = UnicodeLower(UnicodeTrim(label));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // With the prefix the result has at most 38 bytes, so it passes FieldsKeyValid. The cut follows
  // the trimming, so a separator landing on byte 36 stays unless the prefix branch removes it.
  if (out.size() > 36) out.resize(36);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') return out;
  out.insert(0, "f_");
  while (out.back() == '_') out.pop_back();
  return out;
}

// ---- services ---------------------------------------------------------------------------------

const FieldsServices& FieldsDefaultServices() {
  static const FieldsServices s = [] {
    FieldsServices c;
    CatalogFieldsServices(c);
    return c;
  }();
  return s;
}

// ---- reading ----------------------------------------------------------------------------------

Result<std::vector<FieldDef>> FieldsList(Q& q) {
  return ListSafe(q, QV_FIELDS_SELECT " ORDER BY entity, position, id");
}

Result<std::vector<FieldDef>> FieldsActive(Q& q, FieldsEntity entity) {
  return ListSafe(q, QV_FIELDS_SELECT " WHERE entity = ?1 AND archived_at IS NULL ORDER BY position, id",
                  AsStr(entity));
}

// A row with an unsafe key gives the same not_found as a missing one, so FieldsSave and
// FieldsArchive stop before they use such a key. Failures other than NoRows pass through
// unchanged.
Result<FieldDef> FieldsGet(Q& q, int64_t id) {
  auto r = QueryRow<FieldDef>(q, QV_FIELDS_SELECT " WHERE id = ?1", FromRow, id);
  if (!r) {
    if (r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("field"));
    return r;
  }
  if (!FieldsKeySafe(r->Key)) return Fail(apperr::NotFound("field"));
  return r;
}

Result<std::optional<FieldDef>> FieldsByKey(Q& q, FieldsEntity entity, std::string_view key) {
  if (!FieldsKeySafe(key)) return std::optional<FieldDef>{};
  auto r = QueryRow<FieldDef>(q, QV_FIELDS_SELECT " WHERE entity = ?1 AND key = ?2", FromRow, AsStr(entity), key);
  if (!r) {
    if (r.error().Is(Err::Kind::NoRows)) return std::optional<FieldDef>{};
    return Fail(std::move(r).error());
  }
  return std::optional<FieldDef>(std::move(*r));
}

// ---- saving -----------------------------------------------------------------------------------

Result<FieldDef> FieldsSave(Q& q, const FieldDef& in) {
  std::string label(UnicodeTrim(in.Label));
  if (label.empty()) return Fail(apperr::Validation("Field name is required"));

  // A change works on the stored entity and key from the start: the label check and the
  // formula's own key must not depend on what the caller echoed back.
  std::optional<FieldDef> stored;
  if (in.ID) stored = QV_TRY(FieldsGet(q, *in.ID));
  const FieldsEntity entity = stored ? stored->Entity : in.Entity;
  const std::string& ownKey = stored ? stored->Key : in.Key;

  // Counts the other active fields of the entity with this label. A new definition has no id to
  // exclude and passes -1. The GLOB patterns restate FieldsKeySafe in SQL, so a row hidden from
  // the readers cannot block a label; a change to the key rule must be made in both places.
  int64_t same = QV_TRY(QueryOne<int64_t>(
      q,
      "SELECT count(*) FROM field_defs WHERE entity = ?1 AND lower(label) = lower(?2) AND archived_at IS NULL "
      "AND id <> ?3 AND key GLOB '[a-z]*' AND key NOT GLOB '*[^a-z0-9_]*'",
      AsStr(entity), label, in.ID.value_or(-1)));
  if (same > 0) return Fail(apperr::Validation("There's already a field called \u201c%s\u201d", label));

  std::vector<std::string> choices = CleanChoices(in.Options);
  if (IsSelect(in.Kind) && choices.empty()) return Fail(apperr::Validation("Add at least one choice"));

  std::optional<std::string> expression;
  bool required = in.Required;
  if (in.Kind == FieldType::Calculated) {
    std::string formula(UnicodeTrim(in.Expression.value_or("")));
    if (formula.empty()) return Fail(apperr::Validation("Enter a formula"));
    if (const auto& compile = q.Fields().compileFormula) {
      // A failure of the compiler itself is passed on by QV_TRY, while an error in the formula
      // comes back as a value and becomes a validation message. Start counts from 0 and the
      // message from 1, so Start 0 reads "at character 1".
      auto bad = QV_TRY(compile(q, entity, formula, ownKey, 0));
      if (bad) return Fail(apperr::Validation("%s (at character %d)", bad->Message, bad->Start + 1));
    }
    expression = std::move(formula);
    required = false;
  }

  std::optional<std::string> optionsText;
  // An empty list is stored as SQL NULL, which FromRow reads back as an empty list.
  if (!choices.empty()) optionsText = json::Encode(choices, json::Options::Canonical());
  std::optional<std::string> group = TrimmedOrNull(in.GroupName);

  if (stored) {
    // Must come before the retype, which would otherwise move the values of a field turned into a
    // calculated one to the archive.
    if (in.Kind != stored->Kind && (in.Kind == FieldType::Calculated || stored->Kind == FieldType::Calculated))
      return Fail(apperr::Validation("A calculated field can't change to a stored field, or back"));
    // Only tells the conversion what the field will become. The UPDATE below does the storing and
    // leaves entity, key, position and archived_at alone.
    FieldDef next = *stored;
    next.Label = label;
    next.Kind = in.Kind;
    next.Options = choices;
    next.Expression = expression;
    next.Required = required;
    if (in.Kind != stored->Kind || (IsSelect(in.Kind) && choices != stored->Options))
      QV_TRY(fieldsRetype(q, *stored, next));
    QV_TRY(
        q.Exec("UPDATE field_defs SET label = ?2, type = ?3, options = ?4, expression = ?5, required = ?6, "
               "show_in_list = ?7, group_name = ?8 WHERE id = ?1",
               *stored->ID, label, AsStr(in.Kind), optionsText, expression, required, in.ShowInList, group));
    return FieldsGet(q, *stored->ID);
  }

  std::string base = in.Key.empty() ? fieldsSlug(label) : in.Key;
  if (!FieldsKeyValid(base))
    return Fail(apperr::Validation("Use lowercase letters, digits and underscores for the key"));
  std::string key = base;
  // Each suffix is added to the base, not to the last attempt: with email and email_2 taken, email
  // becomes email_3.
  for (int64_t n = 2;; n++) {
    if (!QV_TRY(KeyTaken(q, entity, key))) break;
    key = base + "_" + std::to_string(n);
  }

  // One past the highest position of the entity, archived fields included, or 0 for its first
  // field.
  int64_t position = QV_TRY(
      QueryOne<int64_t>(q, "SELECT coalesce(max(position) + 1, 0) FROM field_defs WHERE entity = ?1", AsStr(entity)));
  auto ins = QV_TRY(q.Exec(
      "INSERT INTO field_defs (entity, key, label, type, options, expression, required, show_in_list, group_name, "
      "position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      AsStr(entity), key, label, AsStr(in.Kind), optionsText, expression, required, in.ShowInList, group, position));
  return FieldsGet(q, ins.lastInsertId);
}

// Passes each stored value through FieldsConvert: a changed result is written back, and a value
// that does not convert moves to field_value_archive. Table, path and archive key come from old,
// since a change keeps entity and key.
Status fieldsRetype(Q& q, const FieldDef& old, const FieldDef& nw) {
  auto values = QV_TRY(fieldsValuesOf(q, old));
  if (values.empty()) return Ok();
  const TableSql& sql = SqlFor(old.Entity);
  const std::string path = FieldsPath(old.Key);
  std::string text;
  for (const fieldsValue& fv : values) {
    auto conv = FieldsConvert(fv.v, old, nw);
    if (conv) {
      // A value that comes out the same needs no write (reordered choices, unchanged values).
      if (*conv == fv.v) continue;
      text.clear();
      fieldsWriteJSON(text, *conv);
      QV_TRY(q.Exec(sql.setMember, fv.id, path, text));
      continue;
    }
    text.clear();
    fieldsWriteJSON(text, fv.v);
    // The copy is made before the member is removed, so if the insert fails the function ends with
    // the value still in the record.
    QV_TRY(q.Exec("INSERT INTO field_value_archive (entity, record_id, key, value) VALUES (?1, ?2, ?3, ?4)",
                  AsStr(old.Entity), fv.id, old.Key, text));
    QV_TRY(q.Exec(sql.removeMember, fv.id, path));
  }
  return Ok();
}

// Decides value by value with FieldsConvert, as fieldsRetype does, and counts unchanged values as
// converted. The checks of FieldsSave are not applied, so def may be one that a save refuses.
Result<TypeChangePreview> FieldsPreview(Q& q, int64_t id, const FieldDef& def) {
  FieldDef stored = QV_TRY(FieldsGet(q, id));
  FieldDef next = def;
  next.Entity = stored.Entity;
  next.Key = stored.Key;
  TypeChangePreview p;
  auto values = QV_TRY(fieldsValuesOf(q, stored));
  for (const fieldsValue& fv : values) {
    p.Total++;
    if (FieldsConvert(fv.v, stored, next)) {
      p.Converted++;
      continue;
    }
    p.Archived++;
    if (p.Samples.size() < 5) p.Samples.push_back(fieldsAsText(fv.v));
  }
  return p;
}

// ---- order, archive, purge ---------------------------------------------------------------------

Result<std::vector<FieldDef>> FieldsReorder(Q& q, std::span<const int64_t> ids) {
  // An id that matches no row is no error but still uses up a position. Fields not listed keep
  // theirs, so ties can arise, which FieldsList settles by id.
  for (size_t i = 0; i < ids.size(); i++)
    QV_TRY(q.Exec("UPDATE field_defs SET position = ?2 WHERE id = ?1", ids[i], int64_t(i)));
  return FieldsList(q);
}

// Reading the definition first reports an unknown id and supplies the entity and key for the view
// check. The index sync comes last, so that it runs with the field already archived.
Status FieldsArchive(Q& q, int64_t id) {
  FieldDef d = QV_TRY(FieldsGet(q, id));
  auto views = QV_TRY(ViewsUsingField(q, d.Entity, d.Key));
  if (!views.empty())
    return Fail(apperr::Conflict("Used by the view \u201c%s\u201d. Remove it from that view first.", views.front()));
  QV_TRY(q.Exec("UPDATE field_defs SET archived_at = ?2 WHERE id = ?1", id, q.Now()));
  return QuerySyncIndexes(q);
}

// For an unknown id the update succeeds without changing a row, and FieldsGet then gives the
// not_found error.
Result<FieldDef> FieldsRestore(Q& q, int64_t id) {
  QV_TRY(q.Exec("UPDATE field_defs SET archived_at = NULL WHERE id = ?1", id));
  return FieldsGet(q, id);
}

// A field goes only if its stamp lies strictly before the cutoff: with now 2000000000 the cutoff
// is 1997408000, and a field stamped exactly then stays.
Result<int64_t> fieldsPurgeAt(Q& q, int64_t now) {
  const int64_t cutoff = now - kPurgeAfter;
  auto defs = QV_TRY(FieldsList(q));
  int64_t purged = 0;
  for (const FieldDef& d : defs) {
    if (!d.ArchivedAt || *d.ArchivedAt >= cutoff) continue;
    // For a calculated field the records are not touched. For other types the member is removed
    // along with the definition, because a value left behind would show up under a later field
    // that takes the same key.
    if (d.Kind != FieldType::Calculated) QV_TRY(q.Exec(SqlFor(d.Entity).purgeMember, FieldsPath(d.Key)));
    QV_TRY(q.Exec("DELETE FROM field_defs WHERE id = ?1", *d.ID));
    purged++;
  }
  return purged;
}

Result<int64_t> FieldsPurge(Q& q) { return fieldsPurgeAt(q, q.Now()); }

}  // namespace qv::db
