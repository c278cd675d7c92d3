#include "db/quotes.h"

#include <algorithm>
#include <limits>
#include <map>

namespace qv::db {

namespace {

int64_t Saturate(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// Sums of amounts saturate instead of wrapping: a quote far beyond any real money stays
// at the int64 edge rather than flipping sign.
int64_t Add(int64_t a, int64_t b) { return Saturate(static_cast<__int128>(a) + b); }

}  // namespace

__int128 quotesDivRoundBig(__int128 n, __int128 d) {
  __int128 half = d / 2;
  if (n >= 0) return (n + half) / d;
  return -((-n + half) / d);
}

int64_t QuotesDivRound(int64_t n, int64_t d) { return Saturate(quotesDivRoundBig(n, d)); }

LineAmounts QuotesLineAmounts(int64_t quantityMilli, int64_t unitPriceCents, int64_t discountBp, int64_t taxBp) {
  LineAmounts a;
  a.Gross = Saturate(quotesDivRoundBig(static_cast<__int128>(quantityMilli) * unitPriceCents, 1000));
  int64_t discRate = std::clamp<int64_t>(discountBp, 0, 10000);
  a.Discount = Saturate(quotesDivRoundBig(static_cast<__int128>(a.Gross) * discRate, 10000));
  a.Net = Saturate(static_cast<__int128>(a.Gross) - a.Discount);
  int64_t taxRate = std::max<int64_t>(taxBp, 0);
  a.Tax = Saturate(quotesDivRoundBig(static_cast<__int128>(a.Net) * taxRate, 10000));
  a.Total = Add(a.Net, a.Tax);
  return a;
}

int64_t QuotesUnitForTotal(int64_t totalCents, int64_t taxBp) {
  int64_t rate = std::max<int64_t>(taxBp, 0);
  __int128 estimate = quotesDivRoundBig(static_cast<__int128>(totalCents) * 10000, 10000 + static_cast<__int128>(rate));
  int64_t best = 0;
  __int128 bestDist = -1;
  for (__int128 c = estimate - 2; c <= estimate + 2; ++c) {
    int64_t unit = Saturate(c);
    __int128 dist = static_cast<__int128>(QuotesLineAmounts(1000, unit, 0, taxBp).Total) - totalCents;
    if (dist < 0) dist = -dist;
    if (bestDist < 0 || dist < bestDist) {
      best = unit;
      bestDist = dist;
    }
  }
  return best;
}

QuoteTotals QuotesTotals(const std::vector<QuoteLine>& lines) {
  QuoteTotals t;
  std::map<int64_t, TaxRow> byRate;
  for (const QuoteLine& l : lines) {
    LineAmounts a = QuotesLineAmounts(l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp);
    t.SubtotalCents = Add(t.SubtotalCents, a.Gross);
    t.DiscountCents = Add(t.DiscountCents, a.Discount);
    t.NetCents = Add(t.NetCents, a.Net);
    t.TaxCents = Add(t.TaxCents, a.Tax);
    t.TotalCents = Add(t.TotalCents, a.Total);
    TaxRow& r = byRate[l.TaxBp];
    r.TaxBp = l.TaxBp;
    r.BaseCents = Add(r.BaseCents, a.Net);
    r.TaxCents = Add(r.TaxCents, a.Tax);
  }
  for (const auto& [rate, row] : byRate)
    if (rate > 0) t.Taxes.push_back(row);
  return t;
}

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
