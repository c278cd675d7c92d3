// Company commands: list, read with deals, create, change, bin, restore, find or create by name.
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/companies.h"

namespace qv::commands {

namespace {

struct CompanyCreateArg {
  db::CompanyInput input;
};
void JsonFields(json::Binder& b, CompanyCreateArg& a) { b.Name("commands.companyCreateArg").Field("input", a.input); }

struct CompanyUpdateArg {
  int64_t id = 0;
  db::CompanyPatch patch;
};
void JsonFields(json::Binder& b, CompanyUpdateArg& a) {
  b.Name("commands.companyUpdateArg").Field("id", a.id).Field("patch", a.patch);
}

struct NameArg {
  std::string name;
};
void JsonFields(json::Binder& b, NameArg& a) { b.Name("commands.nameArg").Field("name", a.name); }

}  // namespace

void RegisterCompanies() {
  Register("company_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::CompaniesList(q); }); }));
  Register("company_create", Bind<CompanyCreateArg>([](Ctx& c, CompanyCreateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::CompaniesCreate(q, a.input); });
           }));
  Register("company_update", Bind<CompanyUpdateArg>([](Ctx& c, CompanyUpdateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::CompaniesUpdate(q, a.id, a.patch); });
           }));
  Register("company_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::CompaniesSoftDelete(q, a.id); });
           }));
  Register("company_restore", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::CompaniesRestore(q, a.id); });
           }));
  // Lookup, possible insert and re-read in one transaction: the same name twice never makes two.
  Register("company_find_or_create", Bind<NameArg>([](Ctx& c, NameArg& a) {
             return WriteS(c.S, [&](db::Q& q) -> Result<db::Company> {
               const int64_t id = QV_TRY(db::CompaniesFindOrCreate(q, a.name));
               return db::CompaniesGet(q, id);
             });
           }));
}

}  // namespace qv::commands
