// Data commands: the start-up snapshot and generated sample data.
#include <cstdint>

#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"
#include "db/seed.h"

namespace qv::commands {

namespace {

struct DevSeedArg {
  int64_t n = 0;
};
void JsonFields(json::Binder& b, DevSeedArg& a) { b.Name("commands.devSeedArg").Field("n", a.n); }

}  // namespace

void RegisterData() {
  // The snapshot is JSON text already; it goes out unchanged.
  Register("get_bootstrap_data", Bind0([](Ctx& c) -> Result<RawJSON> { return RawJSON{QV_TRY(TakeBootstrap(c.S))}; }));
  Register("dev_seed", Bind<DevSeedArg>([](Ctx& c, DevSeedArg& a) -> Result<int64_t> {
    return WriteS(c.S, [&](db::Q& q) { return db::SeedSeedFull(q, a.n); });
  }));
}

}  // namespace qv::commands
