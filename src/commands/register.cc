#include "commands/core.h"
#include "commands/families.h"

namespace qv::commands {

// Command families register here, one call per source file, in file-name order.
void RegisterAll() {
  RegisterActivities();
  RegisterCompanies();
  RegisterContacts();
  RegisterData();
  RegisterDeals();
  RegisterFields();
  RegisterFiles();
  RegisterFollowups();
  RegisterLeads();
  RegisterNative();
  RegisterPerf();
  RegisterPipeline();
  RegisterPlans();
  RegisterQuality();
  RegisterQuotes();
  RegisterReports();
  RegisterRules();
  RegisterSettings();
  RegisterSupport();
  RegisterTags();
  RegisterUpdater();
}

}  // namespace qv::commands
