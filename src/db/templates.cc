#include "db/templates.h"

namespace qv::db {

Result<std::vector<Template>> TemplatesList(Q& q) {
  return QueryList<Template>(
      q, "SELECT id, kind, name, subject, body, updated_at FROM templates ORDER BY kind, name COLLATE NOCASE",
      [](const Row& r) -> Result<Template> {
        Template t;
        int64_t id = 0;
        QV_TRY(r.Scan(id, t.Kind, t.Name, t.Subject, t.Body, t.UpdatedAt));
        t.ID = id;
        return t;
      });
}

Result<std::vector<Snippet>> TemplatesSnippetList(Q& q) {
  return QueryList<Snippet>(q, "SELECT id, shortcut, body FROM snippets ORDER BY shortcut",
                            [](const Row& r) -> Result<Snippet> {
                              Snippet s;
                              int64_t id = 0;
                              QV_TRY(r.Scan(id, s.Shortcut, s.Body));
                              s.ID = id;
                              return s;
                            });
}

}  // namespace qv::db
