#include "db/quotes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/testing.h"
#include "json/writer.h"

namespace qv::db {
namespace {

QuoteLine L(int64_t qty, int64_t unit, int64_t disc = 0, int64_t tax = 0) {
  QuoteLine l;
  l.QuantityMilli = qty;
  l.UnitPriceCents = unit;
  l.DiscountBp = disc;
  l.TaxBp = tax;
  return l;
}

TEST(QuotesMathTest, DivRoundHalvesAwayFromZero) {
  struct Case {
    int64_t n, d, want;
  };
  const Case cases[] = {{5, 10, 1},   {-5, 10, -1}, {15, 10, 2}, {-15, 10, -2}, {7, 3, 2},  {-7, 3, -2},
                        {4, 10, 0},   {-4, 10, 0},  {0, 7, 0},   {1, 1, 1},     {11, 12, 1}, {5, 12, 0},
                        {6, 12, 1},   {-6, 12, -1}};
  for (const Case& c : cases) EXPECT_EQ(QuotesDivRound(c.n, c.d), c.want) << c.n << "/" << c.d;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(QuotesDivRound(kMax, 1), kMax);
  EXPECT_EQ(QuotesDivRound(kMin, 1), kMin);  // -n does not overflow
  EXPECT_EQ(QuotesDivRound(kMax, 2), kMax / 2 + 1);
  EXPECT_EQ(QuotesDivRound(kMin, 2), kMin / 2);
}

TEST(QuotesMathTest, LineAmounts) {
  struct Case {
    int64_t qty, unit, disc, tax;
    LineAmounts want;
  };
  const Case cases[] = {
      {2500, 1999, 1000, 825, {4998, 500, 4498, 371, 4869}},  // the worked line
      {1500, -333, 0, 0, {-500, 0, -500, 0, -500}},           // credit: half cent away from zero
      {0, 1999, 1000, 825, {0, 0, 0, 0, 0}},
      {2000, 0, 1000, 825, {0, 0, 0, 0, 0}},
      {1000, 1000, 15000, 2000, {1000, 1000, 0, 0, 0}},  // discount above 100 % acts as 100 %
      {1000, 1000, -500, 0, {1000, 0, 1000, 0, 1000}},   // negative discount acts as 0
      {1000, 1000, 0, -100, {1000, 0, 1000, 0, 1000}},   // negative tax acts as 0
      {1000, 1000, 0, 25000, {1000, 0, 1000, 2500, 3500}},  // tax has no upper clamp
      {1, 499, 0, 0, {0, 0, 0, 0, 0}},
      {1, 500, 0, 0, {1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QuotesLineAmounts(c.qty, c.unit, c.disc, c.tax), c.want)
        << c.qty << " at " << c.unit << " " << c.disc << "/" << c.tax;
}

TEST(QuotesMathTest, LargeProductsDoNotOverflow) {
  // quantity × price near 2^63 × 1000 only fits in the 128-bit intermediate
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  LineAmounts a = QuotesLineAmounts(1000, kMax, 0, 0);
  EXPECT_EQ(a.Gross, kMax);
  EXPECT_EQ(a.Total, kMax);
  a = QuotesLineAmounts(2000, int64_t{1} << 61, 5000, 0);  // gross 2^62, half off
  EXPECT_EQ(a.Gross, int64_t{1} << 62);
  EXPECT_EQ(a.Discount, int64_t{1} << 61);
  EXPECT_EQ(a.Net, int64_t{1} << 61);
  a = QuotesLineAmounts(1000, int64_t{1} << 62, 0, 10000);  // net 2^62 plus 100 % tax: 2^63 saturates
  EXPECT_EQ(a.Tax, int64_t{1} << 62);
  EXPECT_EQ(a.Total, kMax);
  a = QuotesLineAmounts(kMax, kMax, 0, 0);  // far beyond int64: saturates, never wraps negative
  EXPECT_EQ(a.Gross, kMax);
  // total × 10000 needs 128 bits too
  const int64_t big = kMax / 2;
  const int64_t unit = QuotesUnitForTotal(big, 2000);
  EXPECT_GT(unit, 0);
  EXPECT_LE(QuotesLineAmounts(1000, unit, 0, 2000).Total - big, 1);
  EXPECT_GE(QuotesLineAmounts(1000, unit, 0, 2000).Total - big, -1);
}

TEST(QuotesMathTest, UnitForTotal) {
  struct Case {
    int64_t total, tax, want;
  };
  const Case cases[] = {
      {10000, 2000, 8333},  // exact
      {4, 5000, 2},         // totals 3 and 5 equally near: the lower price wins
      {12345, 0, 12345},    // rate 0: the total itself
      {12345, -100, 12345}, // negative rate acts as 0
      {-10000, 2000, -8333},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotesUnitForTotal(c.total, c.tax), c.want) << c.total << " at " << c.tax;
  EXPECT_EQ(QuotesLineAmounts(1000, 8333, 0, 2000).Total, 10000);
}

TEST(QuotesMathTest, TotalsOfTheFourLineExample) {
  QuoteTotals t = QuotesTotals({L(2000, 5000, 0, 2000), L(1000, 1250, 1000, 2000), L(3000, 999), L(500, 4000, 0, 500)});
  EXPECT_EQ(t.SubtotalCents, 16247);
  EXPECT_EQ(t.DiscountCents, 125);
  EXPECT_EQ(t.NetCents, 16122);
  EXPECT_EQ(t.TaxCents, 2325);
  EXPECT_EQ(t.TotalCents, 18447);
  EXPECT_EQ(t.Taxes, (std::vector<TaxRow>{{500, 2000, 100}, {2000, 11125, 2225}}));
  std::string out;
  json::Writer w(out);
  JsonWrite(w, t);
  EXPECT_EQ(out,
            R"({"subtotalCents":16247,"discountCents":125,"netCents":16122,"taxCents":2325,"totalCents":18447,)"
            R"("taxes":[{"taxBp":500,"baseCents":2000,"taxCents":100},{"taxBp":2000,"baseCents":11125,"taxCents":2225}]})");
}

TEST(QuotesMathTest, TotalsEdges) {
  QuoteTotals empty = QuotesTotals({});
  EXPECT_EQ(empty, QuoteTotals{});
  std::string out;
  json::Writer w(out);
  JsonWrite(w, empty);
  EXPECT_EQ(out, R"({"subtotalCents":0,"discountCents":0,"netCents":0,"taxCents":0,"totalCents":0,"taxes":[]})");

  // Negative and zero rates count in the sums but make no row.
  QuoteTotals t = QuotesTotals({L(1000, 1000, 0, -100), L(1000, 500, 0, 0)});
  EXPECT_EQ(t.TotalCents, 1500);
  EXPECT_TRUE(t.Taxes.empty());

  // Two lines at one rate make one row holding both bases and the per-line rounded taxes.
  t = QuotesTotals({L(1000, 5, 0, 1500), L(1000, 5, 0, 1500)});
  ASSERT_EQ(t.Taxes.size(), 1u);
  EXPECT_EQ(t.Taxes[0], (TaxRow{1500, 10, 2}));
  t = QuotesTotals({L(1000, 3, 0, 1500), L(1000, 3, 0, 1500)});  // 0.45 rounds to 0 twice; the summed 0.9 would give 1
  EXPECT_EQ(t.Taxes[0], (TaxRow{1500, 6, 0}));
  EXPECT_EQ(t.TaxCents, 0);

  // A credit line can take a quote below zero.
  t = QuotesTotals({L(1000, -5000)});
  EXPECT_EQ(t.TotalCents, -5000);
}

}  // namespace
}  // namespace qv::db
