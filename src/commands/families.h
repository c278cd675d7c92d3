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
void RegisterFollowups();
void RegisterPipeline();
void RegisterTags();
void RegisterUpdater();

}  // namespace qv::commands
