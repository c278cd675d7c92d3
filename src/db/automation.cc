#include "db/automation.h"

namespace qv::db {

namespace {
AutomationHooks gNone;
AutomationHooks* gHooks = &gNone;
}  // namespace

AutomationHooks& Automation() { return *gHooks; }
void SetAutomation(AutomationHooks* hooks) { gHooks = hooks ? hooks : &gNone; }

}  // namespace qv::db
