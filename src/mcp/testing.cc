/*
 * Builds a database file from the built-in migrations, or a leading part of them, then writes
 * settings and sample rows in one transaction and closes the handle. Row ids from earlier inserts
 * link the later rows and go back to the caller.
 */
#include "mcp/testing.h"

#include "db/db.h"
#include "db/migrate.h"

namespace qv::mcp::testing {

Result<FixtureIds> MakeFixture(const std::string& path, const FixtureOptions& o) {
  std::vector<db::Migration> list = db::BuiltinMigrations();
  // Keeps the first entries, so the schema stops at an earlier step. The number must not exceed
  // the list's length, or resize would append default-built entries.
  if (o.version) list.resize(*o.version);
  auto handle = QV_TRY(db::DB::Open(path, list));
  FixtureIds ids;
  QV_TRY(handle->Tx([&](db::Q& q) -> Status {
    // An absent option leaves whatever the migrations stored under the key; a given one replaces
    // it.
    auto set = [&](const char* key, const std::optional<std::string>& v) -> Status {
      if (v)
        QV_TRY(
            q.Exec("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, *v));
      return {};
    };
    QV_TRY(set("mcpEnabled", o.mcpEnabled));
    QV_TRY(set("mcpTools", o.mcpTools));
    // Settings are written by now; without seeding all four ids stay 0.
    if (!o.seed) return {};
    ids.company = QV_TRY(q.Exec("INSERT INTO companies (name, website) VALUES ('Analytical Engines', "
                                "'https://engines.example')"))
                      .lastInsertId;
    ids.ada = QV_TRY(q.Exec("INSERT INTO contacts (name, email, company_id) VALUES "
                            "('Ada Lovelace', 'ada@engines.example', ?1)",
                            ids.company))
                  .lastInsertId;
    ids.hidden = QV_TRY(q.Exec("INSERT INTO contacts (name, email, ai_excluded) VALUES "
                               "('Hidden Hopper', 'hidden@example.com', 1)"))
                     .lastInsertId;
    // Takes the lowest id in stages instead of assuming one; 120000 cents is 1,200.00 USD.
    ids.deal =
        QV_TRY(q.Exec("INSERT INTO deals (title, contact_id, company_id, stage_id, value_cents, currency, position) "
                      "SELECT 'Engine order', ?1, ?2, min(id), 120000, 'USD', 1 FROM stages",
                      ids.ada, ids.company))
            .lastInsertId;
    return {};
  }));
  QV_TRY(handle->Close());
  return ids;
}

}  // namespace qv::mcp::testing
