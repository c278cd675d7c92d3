// Company commands: list, read with deals, create, change, bin, restore, find or create by name.
#include <string>
#include <vector>

#include "commands/core.h"
#include "commands/families.h"
#include "db/companies.h"
#include "db/deals.h"

namespace qv::commands {

namespace {

// The company's fields sit one level down, under "input": {"input": {...}}, not at the top of the
// arguments.
struct CompanyCreateArg {
  db::CompanyInput input;
};
void JsonFields(json::Binder& b, CompanyCreateArg& a) { b.Name("commands.companyCreateArg").Field("input", a.input); }

// The id travels beside the patch, as in {"id": 7, "patch": {...}}, so the row to change is named
// apart from its new values.
struct CompanyUpdateArg {
  int64_t id = 0;
  db::CompanyPatch patch;
};
void JsonFields(json::Binder& b, CompanyUpdateArg& a) {
  b.Name("commands.companyUpdateArg").Field("id", a.id).Field("patch", a.patch);
}

// A company with its live deals, newest first: its own and those of its contacts.
struct CompanyDetail {
  db::Company company;
  std::vector<db::Deal> deals;
};
// Nests the company under its own key instead of merging its fields with "deals": {"company":
// {...}, "deals": [...]}.
void JsonWrite(json::Writer& w, const CompanyDetail& d) {
  w.BeginObject().Member("company", d.company).Member("deals", d.deals).EndObject();
}

struct NameArg {
  std::string name;
};
void JsonFields(json::Binder& b, NameArg& a) { b.Name("commands.nameArg").Field("name", a.name); }

}  // namespace

// The outer lambdas capture nothing and take the state from Ctx at each call, so registering needs
// no open database. Queries go through db::ReadV, changes through WriteS.
void RegisterCompanies() {
  Register("company_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::CompaniesList(q); }); }));
  Register("company_get", Bind<IdArg>([](Ctx& c, IdArg& a) {
             // Both lookups share one q. If CompaniesGet fails, QV_TRY returns its error before
             // the deals are queried, so no half-filled detail is answered.
             return db::ReadV(*c.S.DB, [&](db::Q& q) -> Result<CompanyDetail> {
               CompanyDetail d{.company = QV_TRY(db::CompaniesGet(q, a.id))};
               d.deals = QV_TRY(db::DealsListForCompany(q, a.id));
               return d;
             });
           }));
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
             // The return type is spelled out because QV_TRY may return early with an error, while
             // the last line returns a company.
             return WriteS(c.S, [&](db::Q& q) -> Result<db::Company> {
               // Yields just an id, whether the company was found or inserted, so the full record
               // is read through the same q.
               const int64_t id = QV_TRY(db::CompaniesFindOrCreate(q, a.name));
               return db::CompaniesGet(q, id);
             });
           }));
}

}  // namespace qv::commands
