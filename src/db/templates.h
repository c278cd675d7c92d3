#pragma once
// Message templates with placeholders, and text snippets typed by shortcut.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct Template {
  std::optional<int64_t> ID;
  std::string Kind;                    // email, note, message
  std::string Name;
  std::optional<std::string> Subject;  // e-mail templates only
  std::string Body;
  int64_t UpdatedAt = 0;

  bool operator==(const Template&) const = default;
};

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

inline void JsonWrite(json::Writer& w, const Snippet& s) {
  w.BeginObject().Member("id", s.ID).Member("shortcut", s.Shortcut).Member("body", s.Body).EndObject();
}

// Every template by kind (text order: email, message, note), then name without regard to ASCII case.
Result<std::vector<Template>> TemplatesList(Q& q);
// Every snippet by shortcut.
Result<std::vector<Snippet>> TemplatesSnippetList(Q& q);

}  // namespace qv::db
