// Custom field definitions and values.
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/fields.h"
#include "db/fieldvalues.h"

namespace qv::commands {

namespace {

struct FieldArg {
  db::FieldDef field;
};
void JsonFields(json::Binder& b, FieldArg& a) { b.Name("commands.fieldArg").Field("field", a.field); }

struct PreviewArg {
  int64_t id = 0;
  db::FieldDef field;
};
void JsonFields(json::Binder& b, PreviewArg& a) {
  b.Name("commands.fieldPreviewArg").Field("id", a.id).Field("field", a.field);
}

struct CustomSetArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  int64_t id = 0;
  std::string key;
  json::Value value;  // null clears
};
void JsonFields(json::Binder& b, CustomSetArg& a) {
  b.Name("commands.customSetArg").Field("entity", a.entity).Field("id", a.id).Field("key", a.key).Field("value", a.value);
}

}  // namespace

void RegisterFields() {
  Register("field_def_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::FieldsList(q); }); }));
  Register("field_def_save", Bind<FieldArg>([](Ctx& c, FieldArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsSave(q, a.field); });
           }));
  Register("field_def_preview", Bind<PreviewArg>([](Ctx& c, PreviewArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::FieldsPreview(q, a.id, a.field); });
           }));
  Register("field_def_archive", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsArchive(q, a.id); });
           }));
  Register("field_def_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsRestore(q, a.id); });
           }));
  Register("field_def_reorder", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             std::vector<int64_t> ids = a.ids.value_or(std::vector<int64_t>{});
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsReorder(q, ids); });
           }));
  Register("custom_set", Bind<CustomSetArg>([](Ctx& c, CustomSetArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsSetValue(q, a.entity, a.id, a.key, a.value); });
           }));
}

}  // namespace qv::commands
