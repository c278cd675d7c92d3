#pragma once
// Message templates with placeholders, and text snippets typed by shortcut.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

struct Template {
  std::optional<int64_t> ID;
  std::string Kind;  // email, note, message
  std::string Name;
  std::optional<std::string> Subject;  // e-mail templates only
  std::string Body;
  int64_t UpdatedAt = 0;

  bool operator==(const Template&) const = default;
};

// The writable members; updatedAt is the store's own.
inline void JsonFields(json::Binder& b, Template& t) {
  b.Name("db.Template")
      .Field("id", t.ID)
      .Field("kind", t.Kind)
      .Field("name", t.Name)
      .Field("subject", t.Subject)
      .Field("body", t.Body);
}

inline void JsonWrite(json::Writer& w, const Template& t) {
  w.BeginObject()
      .Member("id", t.ID)
      .Member("kind", t.Kind)
      .Member("name", t.Name)
      .Member("subject", t.Subject)
      .Member("body", t.Body)
      .Member("updatedAt", t.UpdatedAt)
      .EndObject();
}

struct Snippet {
  std::optional<int64_t> ID;
  std::string Shortcut;  // lower case, without the leading ";"
  std::string Body;

  bool operator==(const Snippet&) const = default;
};

inline void JsonFields(json::Binder& b, Snippet& s) {
  b.Name("db.Snippet").Field("id", s.ID).Field("shortcut", s.Shortcut).Field("body", s.Body);
}

inline void JsonWrite(json::Writer& w, const Snippet& s) {
  w.BeginObject().Member("id", s.ID).Member("shortcut", s.Shortcut).Member("body", s.Body).EndObject();
}

// The outcome of filling placeholders: names without a value source and known names that
// came out empty without a fallback, each once, in order of first appearance (subject first).
struct Rendered {
  std::optional<std::string> Subject;  // null when no subject was rendered
  std::string Body;
  std::vector<std::string> Unknown;
  std::vector<std::string> Empty;

  bool operator==(const Rendered&) const = default;
};

inline void JsonWrite(json::Writer& w, const Rendered& r) {
  w.BeginObject()
      .Member("subject", r.Subject)
      .Member("body", r.Body)
      .Member("unknown", r.Unknown)
      .Member("empty", r.Empty)
      .EndObject();
}

// The values behind the placeholders of one rendering.
struct TemplatesCtx {
  // The nine base names, then custom.<key> for every active, stored custom field key.
  std::map<std::string, std::string, std::less<>> Vals;
  // The custom-value objects of the records involved: contact, deal, company.
  std::vector<json::Value> Custom;

  // The text behind a placeholder name; absent when the name has no value source.
  std::optional<std::string> Value(std::string_view name) const;
};

// Every template by kind (text order: email, message, note), then name without regard to ASCII case.
Result<std::vector<Template>> TemplatesList(Q& q);
// not_found "template not found".
Result<Template> TemplatesGet(Q& q, int64_t id);
// Creates (no id) or updates the template after its checks; answers the stored row.
Result<Template> TemplatesSave(Q& q, const Template& t);
// Plan steps that named it lose the template through the schema. A missing id is no failure.
Status TemplatesDelete(Q& q, int64_t id);

// Every snippet by shortcut.
Result<std::vector<Snippet>> TemplatesSnippetList(Q& q);
// Creates (no id) or updates a snippet; the shortcut is stored lower-cased without leading ";".
Result<Snippet> TemplatesSnippetSave(Q& q, std::optional<int64_t> id, std::string_view shortcut, std::string_view body);
// A missing id is no failure.
Status TemplatesSnippetDelete(Q& q, int64_t id);

// An amount in cents as display text: "$1,234.50", "€0.99", "CHF 12", "-SEK 1,000.25".
std::string TemplatesMoney(int64_t cents, std::string_view currency);

// The values of one rendering for the contact and/or the deal (the deal's contact when no
// contact is given). A missing contact or deal fails; a company or setting that cannot be
// read only leaves its values empty.
Result<TemplatesCtx> TemplatesCtxLoad(Q& q, std::optional<int64_t> contactID, std::optional<int64_t> dealID);
// Fills the placeholders of text in one pass, adding to the lists of r. Never fails:
// malformed braces are copied through.
std::string TemplatesRenderText(std::string_view text, const TemplatesCtx& ctx, Rendered& r);
// Subject (when given) first, then body, into one Rendered.
Result<Rendered> TemplatesRender(Q& q, const std::optional<std::string>& subject, std::string_view body,
                                 std::optional<int64_t> contactID, std::optional<int64_t> dealID);
// The stored template's subject and body; not_found "template not found".
Result<Rendered> TemplatesRenderTemplate(Q& q, int64_t templateID, std::optional<int64_t> contactID,
                                         std::optional<int64_t> dealID);

}  // namespace qv::db
