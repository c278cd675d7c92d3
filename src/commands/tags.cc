// Tag commands: list, create (or find by name) and delete.
#include <optional>
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/tags.h"

namespace qv::commands {

namespace {

// A missing name arrives as an empty string and is refused later as required, not while the
// arguments are read. A missing color stays nullopt.
struct TagCreateArg {
  std::string name;
  std::optional<std::string> color;
};
void JsonFields(json::Binder& b, TagCreateArg& a) {
  b.Name("commands.tagCreateArg").Field("name", a.name).Field("color", a.color);
}

}  // namespace

void RegisterTags() {
  Register("tag_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TagsList(q); }); }));
  Register("tag_create", Bind<TagCreateArg>([](Ctx& c, TagCreateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TagsCreate(q, a.name, a.color); });
           }));
  // The id is passed on without a lookup, so deleting an unknown tag succeeds and changes nothing.
  Register("tag_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TagsDelete(q, a.id); });
           }));
}

}  // namespace qv::commands
