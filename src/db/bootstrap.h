#pragma once
// The start-up snapshot: every list the interface keeps in memory, read in one go.
//
//   auto text = db::ReadV(db, [](db::Q& q) { return db::BootstrapJSON(q); });
//
// Both entry points read inside one read transaction of their own (when the caller holds
// none), so the twenty members agree with one another: a write committing half-way through
// shows in none of them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "db/contacts.h"
#include "db/db.h"
#include "db/deals.h"
#include "db/fields.h"
#include "db/followups.h"
#include "db/pipelines.h"
#include "db/plans.h"
#include "db/quotes.h"
#include "db/records.h"
#include "db/reports.h"
#include "db/settings.h"
#include "db/stages.h"
#include "db/tags.h"
#include "db/templates.h"
#include "db/views.h"
#include "json/writer.h"

namespace qv::db {

// [deal id, Unix seconds of its latest activity], written as a two-element array.
using DealTime = std::pair<int64_t, int64_t>;

// Members in JSON order; the JSON key is given beside each.
struct Bootstrap {
  std::vector<Pipeline> Pipelines;                 // pipelines
  std::vector<Stage> Stages;                       // stages
  std::vector<LostReason> LostReasons;             // lostReasons
  std::vector<FieldDef> FieldDefs;                 // fieldDefs
  std::vector<View> Views;                         // views
  std::vector<Plan> Plans;                         // plans
  std::vector<Run> PlanRuns;                       // planRuns
  std::vector<Template> Templates;                 // templates
  std::vector<Snippet> Snippets;                   // snippets
  std::vector<Product> Products;                   // products
  std::vector<int64_t> RetainerContactIDs;         // retainerContactIds
  std::vector<int64_t> RetainerCompanyIDs;         // retainerCompanyIds
  std::vector<Tag> Tags;                           // tags
  std::vector<Company> Companies;                  // companies
  std::vector<ContactRow> Contacts;                // contacts
  std::vector<Deal> Deals;                         // deals
  std::vector<Followup> Followups;                 // followups
  SettingsMap Settings;                            // settings
  std::vector<DealTime> DealActivity;              // dealActivity
  std::vector<db::DealStageSince> DealStageSince;  // dealStageSince
};

void JsonWrite(json::Writer& w, const Bootstrap& b);

// The JSON keys of the members, in order.
std::span<const std::string_view> BootstrapMembers();

// The whole snapshot as a record. The first failing list ends the load with its error.
Result<Bootstrap> BootstrapLoad(Q& q);
// The same snapshot written straight to JSON text, one member at a time, so that only one
// list is held in memory beside the text.
Result<std::string> BootstrapJSON(Q& q);

}  // namespace qv::db
