#pragma once
// Companies: the organisations contacts and deals belong to. Writers run inside the caller's
// write transaction, keep the custom values and normalised keys current and answer the
// company re-read. Companies raise no rule events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/records.h"
#include "json/bind.h"
#include "json/opt.h"
#include "json/value.h"

namespace qv::db {

// A new company. JSON keys: name, website, notes, custom. Texts are trimmed; blank optional
// texts are stored as NULL.
struct CompanyInput {
  std::string Name;
  std::optional<std::string> Website;
  std::optional<std::string> Notes;
  std::map<std::string, json::Value> Custom;  // custom field key to value
};

inline void JsonFields(json::Binder& b, CompanyInput& in) {
  b.Name("db.CompanyInput")
      .Field("name", in.Name)
      .Field("website", in.Website)
      .Field("notes", in.Notes)
      .Field("custom", in.Custom);
}

// A change to a company. Name: absent or null leaves it. Website, Notes: absent leaves,
// null or blank clears, a value is stored trimmed.
struct CompanyPatch {
  std::optional<std::string> Name;
  json::Opt<std::string> Website;
  json::Opt<std::string> Notes;
};

inline void JsonFields(json::Binder& b, CompanyPatch& p) {
  b.Name("db.CompanyPatch").Field("name", p.Name).Field("website", p.Website).Field("notes", p.Notes);
}

// Live companies ordered by name ignoring ASCII case.
Result<std::vector<Company>> CompaniesList(Q& q);
// The live company; not_found "company not found" when missing or binned.
Result<Company> CompaniesGet(Q& q, int64_t id);
Result<Company> CompaniesCreate(Q& q, const CompanyInput& in);
// A rename reaches the full-text rows of the company's live contacts through the schema.
Result<Company> CompaniesUpdate(Q& q, int64_t id, const CompanyPatch& p);
// Moves a live company to the bin; "company not found" when there was none to move.
// Its contacts and deals keep pointing at it.
Status CompaniesSoftDelete(Q& q, int64_t id);
Result<Company> CompaniesRestore(Q& q, int64_t id);
// The id of a live company whose name equals the trimmed name ignoring ASCII case, else of a
// new company with that name.
Result<int64_t> CompaniesFindOrCreate(Q& q, std::string_view name);
// Recomputes the normalised name and web domain of one company.
Status CompaniesRefreshNorms(Q& q, int64_t id);

}  // namespace qv::db
