#pragma once
// The product catalogue and priced quotes for deals, and the exact arithmetic of their amounts.
//
// Money is int64 cents, quantities int64 thousandths of a unit, rates int64 basis points
// (10000 = 100 %). Products of two of them are taken in 128 bits; there is no floating point.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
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

inline void JsonFields(json::Binder& b, Product& p) {
  b.Name("db.Product")
      .Field("id", p.ID)
      .Field("name", p.Name)
      .Field("sku", p.SKU)
      .Field("description", p.Description)
      .Field("unit", p.Unit)
      .Field("unitPriceCents", p.UnitPriceCents)
      .Field("currency", p.Currency)
      .Field("taxBp", p.TaxBp)
      .Field("recurringInterval", p.RecurringInterval)
      .Field("archivedAt", p.ArchivedAt);
}

// One line of a quote. TotalCents is filled on every read and never read on a write.
struct QuoteLine {
  std::optional<int64_t> ID;
  std::optional<int64_t> ProductID;
  std::string Description;
  int64_t QuantityMilli = 1000;
  int64_t UnitPriceCents = 0;
  int64_t DiscountBp = 0;
  int64_t TaxBp = 0;
  int64_t TotalCents = 0;

  bool operator==(const QuoteLine&) const = default;
};

inline void JsonWrite(json::Writer& w, const QuoteLine& l) {
  w.BeginObject()
      .Member("id", l.ID)
      .Member("productId", l.ProductID)
      .Member("description", l.Description)
      .Member("quantityMilli", l.QuantityMilli)
      .Member("unitPriceCents", l.UnitPriceCents)
      .Member("discountBp", l.DiscountBp)
      .Member("taxBp", l.TaxBp)
      .Member("totalCents", l.TotalCents)
      .EndObject();
}

inline void JsonFields(json::Binder& b, QuoteLine& l) {
  b.Name("db.Line")
      .Field("id", l.ID)
      .Field("productId", l.ProductID)
      .Field("description", l.Description)
      .Field("quantityMilli", l.QuantityMilli)
      .Field("unitPriceCents", l.UnitPriceCents)
      .Field("discountBp", l.DiscountBp)
      .Field("taxBp", l.TaxBp)
      .Field("totalCents", l.TotalCents);
}

// ---- arithmetic ----

struct LineAmounts {
  int64_t Gross = 0, Discount = 0, Net = 0, Tax = 0, Total = 0;
  bool operator==(const LineAmounts&) const = default;
};

struct TaxRow {
  int64_t TaxBp = 0;
  int64_t BaseCents = 0;
  int64_t TaxCents = 0;
  bool operator==(const TaxRow&) const = default;
};

struct QuoteTotals {
  int64_t SubtotalCents = 0, DiscountCents = 0, NetCents = 0, TaxCents = 0, TotalCents = 0;
  std::vector<TaxRow> Taxes;  // ascending rate, rates above 0 only
  bool operator==(const QuoteTotals&) const = default;
};

inline void JsonWrite(json::Writer& w, const TaxRow& r) {
  w.BeginObject().Member("taxBp", r.TaxBp).Member("baseCents", r.BaseCents).Member("taxCents", r.TaxCents).EndObject();
}

inline void JsonWrite(json::Writer& w, const QuoteTotals& t) {
  w.BeginObject()
      .Member("subtotalCents", t.SubtotalCents)
      .Member("discountCents", t.DiscountCents)
      .Member("netCents", t.NetCents)
      .Member("taxCents", t.TaxCents)
      .Member("totalCents", t.TotalCents)
      .Member("taxes", t.Taxes)
      .EndObject();
}

// n / d rounded half away from zero; d must be positive. A quotient beyond int64 saturates.
int64_t QuotesDivRound(int64_t n, int64_t d);
__int128 quotesDivRoundBig(__int128 n, __int128 d);

LineAmounts QuotesLineAmounts(int64_t quantityMilli, int64_t unitPriceCents, int64_t discountBp, int64_t taxBp);

// The unit price whose one-unit, undiscounted line at taxBp comes nearest to totalCents
// (the lower price on a tie).
int64_t QuotesUnitForTotal(int64_t totalCents, int64_t taxBp);

QuoteTotals QuotesTotals(const std::vector<QuoteLine>& lines);

// ---- store ----

// Every product, archived ones included, by name without regard to ASCII case.
Result<std::vector<Product>> QuotesProductList(Q& q);

}  // namespace qv::db
