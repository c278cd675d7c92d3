/*
 * Hands out one process-wide hooks object, built on the first call.
 */
#include "db/automation.h"

namespace qv::db {

AutomationHooks& NoAutomation() {
  static AutomationHooks none;
  return none;
}

}  // namespace qv::db
