// Data commands: the start-up snapshot and generated sample data.
#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"

namespace qv::commands {

void RegisterData() {
  // The snapshot is JSON text already; it goes out unchanged.
  Register("get_bootstrap_data", Bind0([](Ctx& c) -> Result<RawJSON> { return RawJSON{QV_TRY(TakeBootstrap(c.S))}; }));
}

}  // namespace qv::commands
