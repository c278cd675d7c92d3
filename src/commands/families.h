#pragma once
// One registration step per command family (one source file each); RegisterAll calls them in
// the order of the file names.

namespace qv::commands {

void RegisterActivities();
void RegisterCompanies();
void RegisterContacts();
void RegisterData();
void RegisterDeals();
void RegisterFields();
void RegisterFiles();
void RegisterFollowups();
void RegisterLeads();
void RegisterNative();
void RegisterPerf();
void RegisterPipeline();
void RegisterPlans();
void RegisterQuality();
void RegisterQuotes();
void RegisterReports();
void RegisterRules();
void RegisterSettings();
void RegisterSupport();
void RegisterTags();
void RegisterUpdater();

}  // namespace qv::commands
