#pragma once
// The product catalogue and priced quotes for deals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct Product {
  std::optional<int64_t> ID;
  std::string Name;
  std::optional<std::string> SKU;
  std::optional<std::string> Description;
  std::optional<std::string> Unit;
  int64_t UnitPriceCents = 0;
  std::string Currency = "USD";
  int64_t TaxBp = 0;                             // basis points, 0..10000
  std::optional<std::string> RecurringInterval;  // month, year, or absent for one-off products
  std::optional<int64_t> ArchivedAt;

  bool operator==(const Product&) const = default;
};

inline void JsonWrite(json::Writer& w, const Product& p) {
  w.BeginObject()
      .Member("id", p.ID)
      .Member("name", p.Name)
      .Member("sku", p.SKU)
      .Member("description", p.Description)
      .Member("unit", p.Unit)
      .Member("unitPriceCents", p.UnitPriceCents)
      .Member("currency", p.Currency)
      .Member("taxBp", p.TaxBp)
      .Member("recurringInterval", p.RecurringInterval)
      .Member("archivedAt", p.ArchivedAt)
      .EndObject();
}

// Every product, archived ones included, by name without regard to ASCII case.
Result<std::vector<Product>> QuotesProductList(Q& q);

}  // namespace qv::db
