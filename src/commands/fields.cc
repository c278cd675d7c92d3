// Custom field definitions and values, the formula check, the field catalogue, the record
// queries behind the lists and the saved views.
#include <optional>
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/catalog.h"
#include "db/fields.h"
#include "db/fieldvalues.h"
#include "db/query.h"
#include "db/views.h"

namespace qv::commands {

namespace {

struct FieldArg {
  db::FieldDef field;
};
void JsonFields(json::Binder& b, FieldArg& a) { b.Name("commands.fieldArg").Field("field", a.field); }

// id picks the stored definition and field holds the proposed one. An unknown id is refused,
// whatever the proposal says.
struct PreviewArg {
  int64_t id = 0;
  db::FieldDef field;
};
void JsonFields(json::Binder& b, PreviewArg& a) {
  b.Name("commands.fieldPreviewArg").Field("id", a.id).Field("field", a.field);
}

// A missing value and an explicit null mean the same, which is why value is a plain json::Value
// and not an optional. Its valid form depends on the type of the field that key names, so it can't
// be checked while the arguments are read.
struct CustomSetArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  int64_t id = 0;
  std::string key;
  json::Value value;  // null clears
};
void JsonFields(json::Binder& b, CustomSetArg& a) {
  b.Name("commands.customSetArg")
      .Field("entity", a.entity)
      .Field("id", a.id)
      .Field("key", a.key)
      .Field("value", a.value);
}

struct EntityArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
};
void JsonFields(json::Binder& b, EntityArg& a) { b.Name("commands.entityArg").Field("entity", a.entity); }

// When key is given, the formula may not refer to that field, which keeps a calculated field from
// naming itself. Without it, existing calculated fields can be used like others.
struct ExpressionArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  std::string expression;
  std::optional<std::string> key;  // the calculated field being edited
};
void JsonFields(json::Binder& b, ExpressionArg& a) {
  b.Name("commands.expressionArg").Field("entity", a.entity).Field("expression", a.expression).Field("key", a.key);
}

// spec carries the filters, sort and search. limit and offset only cut the page of ids; the total
// in the answer still counts every match.
struct QueryArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  db::QuerySpec spec;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};
void JsonFields(json::Binder& b, QueryArg& a) {
  b.Name("commands.queryArg")
      .Field("entity", a.entity)
      .Field("spec", a.spec)
      .Field("limit", a.limit)
      .Field("offset", a.offset);
}

// The answer is keyed by record id, so the order of ids has no effect on it, and ids that are not
// found are simply left out.
struct ValuesArg {
  db::FieldsEntity entity = db::FieldsEntity::Contact;
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
};
void JsonFields(json::Binder& b, ValuesArg& a) {
  b.Name("commands.valuesArg").Field("entity", a.entity).Field("ids", a.ids).Field("keys", a.keys);
}

struct ViewArg {
  db::View view;
};
void JsonFields(json::Binder& b, ViewArg& a) { b.Name("commands.viewArg").Field("view", a.view); }

}  // namespace

// Handlers that store something use WriteS, the rest use ReadV, and each passes its bound
// arguments straight to one database function. Rules such as unique labels or fields in use by a
// view are therefore reported from inside that call, whereas an unknown entity is refused before
// the handler runs.
void RegisterFields() {
  Register("field_def_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::FieldsList(q); }); }));
  Register("field_def_save", Bind<FieldArg>([](Ctx& c, FieldArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsSave(q, a.field); });
           }));
  // Takes a full definition like the save does, but only reports what a change of type would do to
  // the stored values, so a read is enough.
  Register("field_def_preview", Bind<PreviewArg>([](Ctx& c, PreviewArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::FieldsPreview(q, a.id, a.field); });
           }));
  Register("field_def_archive", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsArchive(q, a.id); });
           }));
  Register("field_def_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsRestore(q, a.id); });
           }));
  // Ids that match no definition are passed over, and the answer is the whole list in its new
  // order.
  Register("field_def_reorder", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsReorder(q, Ids(a)); });
           }));
  // A formula that does not compile is an ordinary answer, not a failure.
  Register("expression_check", Bind<ExpressionArg>([](Ctx& c, ExpressionArg& a) {
             // The return type is spelled out so that ReadV receives a Result whose value is the
             // check. A formula error then sits inside that value, and the Result's own error
             // stays free for real failures.
             return db::ReadV(*c.S.DB, [&](db::Q& q) -> Result<db::FormulaCheck> {
               // An absent key and an empty one both mean that no field is being edited.
               return db::ExprCheck(q, a.entity, a.expression, a.key.value_or(""));
             });
           }));
  Register("field_catalog", Bind<EntityArg>([](Ctx& c, EntityArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::QueryCatalog(q, a.entity); });
           }));
  // The answer is the value as stored, after normalising, or null when the member was removed.
  // Callers should show that and not what they sent.
  Register("custom_set", Bind<CustomSetArg>([](Ctx& c, CustomSetArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::FieldsSetValue(q, a.entity, a.id, a.key, a.value); });
           }));
  Register("records_query", Bind<QueryArg>([](Ctx& c, QueryArg& a) {
             // limit and offset come before spec here, unlike in QueryArg. Both have the same
             // type, so swapping them would still compile.
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::QueryRun(q, a.entity, a.limit, a.offset, a.spec); });
           }));
  Register("records_values", Bind<ValuesArg>([](Ctx& c, ValuesArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::QueryValues(q, a.entity, a.ids, a.keys); });
           }));
  Register("view_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::ViewsList(q); }); }));
  // Without an id a view is created, with one it is changed. On a change the stored entity is
  // kept, whatever the argument says.
  Register("view_save", Bind<ViewArg>([](Ctx& c, ViewArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ViewsSave(q, a.view); });
           }));
  Register("view_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ViewsDelete(q, a.id); });
           }));
  Register("view_reorder", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ViewsReorder(q, Ids(a)); });
           }));
  // Counting every pinned view fills the page cache; hand that memory back afterwards.
  Register("view_counts", Bind0([](Ctx& c) {
             // The result is held in a local so that the read has ended before the readers are
             // shrunk. Shrinking also happens when the count fails, and the error is still
             // returned.
             auto counts = db::ReadV(*c.S.DB, [](db::Q& q) { return db::ViewsCounts(q); });
             c.S.DB->ShrinkReaders();
             return counts;
           }));
}

}  // namespace qv::commands
