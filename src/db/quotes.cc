#include "db/quotes.h"

namespace qv::db {

Result<std::vector<Product>> QuotesProductList(Q& q) {
  return QueryList<Product>(
      q,
      "SELECT id, name, sku, description, unit, unit_price_cents, currency, tax_bp, recurring_interval, archived_at "
      "FROM products ORDER BY name COLLATE NOCASE",
      [](const Row& r) -> Result<Product> {
        Product p;
        int64_t id = 0;
        QV_TRY(r.Scan(id, p.Name, p.SKU, p.Description, p.Unit, p.UnitPriceCents, p.Currency, p.TaxBp,
                      p.RecurringInterval, p.ArchivedAt));
        p.ID = id;
        return p;
      });
}

}  // namespace qv::db
