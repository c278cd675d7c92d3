#pragma once
// One registration function per command file, called by RegisterAll in file-name order.

namespace qv::commands {

void RegisterDeals();
void RegisterFields();
void RegisterFollowups();
void RegisterPipeline();

}  // namespace qv::commands
