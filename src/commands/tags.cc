// Tag commands: list, create (or find by name) and delete.
#include <optional>
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/scoring.h"
#include "db/tags.h"

namespace qv::commands {

namespace {

struct TagCreateArg {
  std::string name;
  std::optional<std::string> color;
};
void JsonFields(json::Binder& b, TagCreateArg& a) {
  b.Name("commands.tagCreateArg").Field("name", a.name).Field("color", a.color);
}

// Deletes the tag; its links go with it through the schema's cascade. A score weight on the
// tag goes too: tag ids can be handed out again, and a weight left behind would score the
// next tag that gets this id. When such a weight existed the contacts that carried the tag
// lose those points, so scores are brought up to date in the same transaction.
Status TagDelete(db::Q& q, int64_t id) {
  const std::string weightKey = "tag:" + std::to_string(id);
  auto weighted = QV_TRY(db::QueryOne<int64_t>(
      q,
      "SELECT EXISTS (SELECT 1 FROM score_weights WHERE key = ?2) "
      "AND EXISTS (SELECT 1 FROM contact_tags WHERE tag_id = ?1)",
      id, weightKey));
  QV_TRY(q.Exec("DELETE FROM tags WHERE id = ?1", id));
  QV_TRY(q.Exec("DELETE FROM score_weights WHERE key = ?1", weightKey));
  if (weighted) QV_TRY(db::ScoringRecomputeChanges(q));
  return {};
}

}  // namespace

void RegisterTags() {
  Register("tag_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TagsList(q); }); }));
  Register("tag_create", Bind<TagCreateArg>([](Ctx& c, TagCreateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TagsCreate(q, a.name, a.color); });
           }));
  Register("tag_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return TagDelete(q, a.id); });
           }));
}

}  // namespace qv::commands
