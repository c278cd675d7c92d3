// Contact commands: search, read, create, change, tag, bin and restore.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/contacts.h"
#include "db/search.h"

namespace qv::commands {

namespace {

struct SearchArg {
  db::SearchQuery query;
};
void JsonFields(json::Binder& b, SearchArg& a) { b.Name("commands.searchArg").Field("query", a.query); }

struct FindByEmailArg {
  std::string email;
  // Id of a contact that the lookup passes over; with the only match excepted the answer is null.
  std::optional<int64_t> except;
};
void JsonFields(json::Binder& b, FindByEmailArg& a) {
  b.Name("commands.findByEmailArg").Field("email", a.email).Field("except", a.except);
}

struct ContactCreateArg {
  db::ContactInput input;
};
void JsonFields(json::Binder& b, ContactCreateArg& a) { b.Name("commands.contactCreateArg").Field("input", a.input); }

struct ContactUpdateArg {
  // An id left out stays 0, which the update answers with "contact not found".
  int64_t id = 0;
  db::ContactPatch patch;
};
void JsonFields(json::Binder& b, ContactUpdateArg& a) {
  b.Name("commands.contactUpdateArg").Field("id", a.id).Field("patch", a.patch);
}

struct BulkTagArg {
  // Absent stays distinct from empty here; Ids turns both into an empty span, so the command then
  // touches no contact.
  std::optional<std::vector<int64_t>> ids;
  int64_t tagId = 0;
  // Leaving add out means false, which takes the tag off.
  bool add = false;
};
void JsonFields(json::Binder& b, BulkTagArg& a) {
  b.Name("commands.bulkTagArg").Field("ids", a.ids).Field("tagId", a.tagId).Field("add", a.add);
}

}  // namespace

// Call this once per process, since Register throws on a name it already holds. Commands that only
// read go through db::ReadV; those that change data go through WriteS, which gives them one
// transaction and queues OnWrite for after the commit.
void RegisterContacts() {
  Register("contacts_search", Bind<SearchArg>([](Ctx& c, SearchArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ContactsSearch(q, a.query); });
           }));
  Register("contact_get", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ContactsGet(q, a.id); });
           }));
  Register("contact_find_by_email", Bind<FindByEmailArg>([](Ctx& c, FindByEmailArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ContactsFindByEmail(q, a.email, a.except); });
           }));
  Register("contact_create", Bind<ContactCreateArg>([](Ctx& c, ContactCreateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ContactsCreate(q, a.input); });
           }));
  Register("contact_update", Bind<ContactUpdateArg>([](Ctx& c, ContactUpdateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ContactsUpdate(q, a.id, a.patch); });
           }));
  // The single id goes through the bulk soft delete; whether the contact was live is not told.
  Register("contact_delete", Bind<IdArg>([](Ctx& c, IdArg& a) -> Status {
             return WriteS(c.S, [&](db::Q& q) -> Status {
               // The span points at the id inside the argument record, which Bind keeps alive for
               // the whole call. The returned count is dropped and the empty Status becomes the
               // text null.
               QV_TRY(db::ContactsSoftDelete(q, std::span<const int64_t>(&a.id, 1)));
               return {};
             });
           }));
  Register("contact_restore", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ContactsRestore(q, Ids(a.ids)); });
           }));
  // All ids share one transaction, so a failure on a later contact also undoes the tags already
  // set on earlier ones.
  Register("contacts_bulk_tag", Bind<BulkTagArg>([](Ctx& c, BulkTagArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ContactsBulkTag(q, Ids(a.ids), a.tagId, a.add); });
           }));
  // Unlike contact_delete, this answers the number of contacts it binned.
  Register("contacts_bulk_delete", Bind<IdsArg>([](Ctx& c, IdsArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::ContactsSoftDelete(q, Ids(a.ids)); });
           }));
}

}  // namespace qv::commands
