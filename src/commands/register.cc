#include "commands/core.h"

namespace qv::commands {

// Command families register here, one call per source file, in file-name order.
void RegisterAll() {}

}  // namespace qv::commands
