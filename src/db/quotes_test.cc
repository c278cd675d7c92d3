/*
 * Exercises the quote arithmetic as pure functions, then the store functions against a database.
 * The math cases pin rounding, clamping and saturation with literal cents, from a single division
 * up to the tax rows of a whole quote. The store cases insert deals and settings with plain SQL,
 * run each change in a transaction, and check both the returned record and the rows left behind.
 * Several of them also watch the side effects of a change: the deal's value and currency, the
 * activity log, and the rule events caught by a recording hook object.
 */
#include "db/quotes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/automation.h"
#include "db/testing.h"
#include "json/writer.h"

namespace qv::db {
namespace {

// Takes its arguments in the order of QuotesLineAmounts: thousandths, cents, then basis points.
// L(500, 4000, 0, 500) is half a unit at 40.00 with 5 % tax.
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
  // Each positive half has a negative twin: 15/10 is 1.5 and gives 2, -15/10 gives -2. Rounding
  // halves toward positive infinity would pass the first and fail the second.
  const Case cases[] = {{5, 10, 1},  {-5, 10, -1}, {15, 10, 2}, {-15, 10, -2}, {7, 3, 2},  {-7, 3, -2}, {4, 10, 0},
                        {-4, 10, 0}, {0, 7, 0},    {1, 1, 1},   {11, 12, 1},   {5, 12, 0}, {6, 12, 1},  {-6, 12, -1}};
  for (const Case& c : cases) EXPECT_EQ(QuotesDivRound(c.n, c.d), c.want) << c.n << "/" << c.d;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(QuotesDivRound(kMax, 1), kMax);
  EXPECT_EQ(QuotesDivRound(kMin, 1), kMin);  // -n does not overflow
  // kMax is odd, so half of it ends in .5 and rounds up, one above the truncating kMax / 2. kMin
  // is even, so its half on the next line is exact.
  EXPECT_EQ(QuotesDivRound(kMax, 2), kMax / 2 + 1);
  EXPECT_EQ(QuotesDivRound(kMin, 2), kMin / 2);
}

TEST(QuotesMathTest, LineAmounts) {
  struct Case {
    int64_t qty, unit, disc, tax;
    LineAmounts want;
  };
  // Rounding happens at each step and feeds the next. For the first row 2.5 × 1999 = 4997.5 gives
  // gross 4998, 10 % of that is 499.8 and gives 500, net is 4498, 8.25 % of it is 371.085 and
  // gives 371, and the total is 4869. The last two rows sit on either side of half a cent: 0.499
  // becomes 0, 0.5 becomes 1.
  const Case cases[] = {
      {2500, 1999, 1000, 825, {4998, 500, 4498, 371, 4869}},  // the worked line
      {1500, -333, 0, 0, {-500, 0, -500, 0, -500}},           // credit: half cent away from zero
      {0, 1999, 1000, 825, {0, 0, 0, 0, 0}},
      {2000, 0, 1000, 825, {0, 0, 0, 0, 0}},
      {1000, 1000, 15000, 2000, {1000, 1000, 0, 0, 0}},     // discount above 100 % acts as 100 %
      {1000, 1000, -500, 0, {1000, 0, 1000, 0, 1000}},      // negative discount acts as 0
      {1000, 1000, 0, -100, {1000, 0, 1000, 0, 1000}},      // negative tax acts as 0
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
  // The product 2000 × 2^61 is already beyond int64, although the gross after division by 1000
  // fits.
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
  // At 20 % tax, raising the unit price by one cent moves the total by one or two cents. Some
  // totals are therefore out of reach, but the nearest one is at most a cent away, which is the
  // tolerance of these two checks.
  EXPECT_LE(QuotesLineAmounts(1000, unit, 0, 2000).Total - big, 1);
  EXPECT_GE(QuotesLineAmounts(1000, unit, 0, 2000).Total - big, -1);
}

TEST(QuotesMathTest, UnitForTotal) {
  struct Case {
    int64_t total, tax, want;
  };
  // For the first row 10000 / 1.2 is 8333.33, and 8333 plus its rounded tax of 1667 makes 10000
  // again. For the second, unit 2 totals 2 + 1 = 3 and unit 3 totals 3 + 2 = 5, because a tax of
  // 1.5 rounds up.
  const Case cases[] = {
      {10000, 2000, 8333},   // exact
      {4, 5000, 2},          // totals 3 and 5 equally near: the lower price wins
      {12345, 0, 12345},     // rate 0: the total itself
      {12345, -100, 12345},  // negative rate acts as 0
      {-10000, 2000, -8333},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotesUnitForTotal(c.total, c.tax), c.want) << c.total << " at " << c.tax;
  EXPECT_EQ(QuotesLineAmounts(1000, 8333, 0, 2000).Total, 10000);
}

TEST(QuotesMathTest, TotalsOfTheFourLineExample) {
  // By line, net and tax are 10000 and 2000, 1125 and 225 (1250 less 125), 2997 and 0, 2000 and
  // 100.
  QuoteTotals t = QuotesTotals({L(2000, 5000, 0, 2000), L(1000, 1250, 1000, 2000), L(3000, 999), L(500, 4000, 0, 500)});
  EXPECT_EQ(t.SubtotalCents, 16247);
  EXPECT_EQ(t.DiscountCents, 125);
  EXPECT_EQ(t.NetCents, 16122);
  EXPECT_EQ(t.TaxCents, 2325);
  EXPECT_EQ(t.TotalCents, 18447);
  // The rows come out by ascending rate although the 5 % line was given last. Their bases add up
  // to 13125, short of the net 16122 by the untaxed 2997, so the rows can't be used to rebuild
  // NetCents.
  EXPECT_EQ(t.Taxes, (std::vector<TaxRow>{{500, 2000, 100}, {2000, 11125, 2225}}));
  std::string out;
  json::Writer w(out);
  JsonWrite(w, t);
  EXPECT_EQ(
      out,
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
  // Both ways of rounding agree here: 0.75 becomes 1 twice, and 1.5 on the summed base becomes 2.
  // The next case is the one that tells them apart.
  ASSERT_EQ(t.Taxes.size(), 1u);
  EXPECT_EQ(t.Taxes[0], (TaxRow{1500, 10, 2}));
  t = QuotesTotals({L(1000, 3, 0, 1500), L(1000, 3, 0, 1500)});  // 0.45 rounds to 0 twice; the summed 0.9 would give 1
  EXPECT_EQ(t.Taxes[0], (TaxRow{1500, 6, 0}));
  EXPECT_EQ(t.TaxCents, 0);

  // A credit line can take a quote below zero.
  t = QuotesTotals({L(1000, -5000)});
  EXPECT_EQ(t.TotalCents, -5000);
}

// ---- store ----

using testing::Why;

// Holds the recorder that is installed as the database's automation hooks for the length of a
// test, and wrappers that run one store call in its own transaction.
class QuotesTest : public testing::DbTest {
 protected:
  // Records the text rule events; every other hook does nothing.
  struct Recorder : AutomationHooks {
    std::vector<std::string> calls;
    Status RulesOnTextEvent(Q&, std::string_view trigger, std::string_view entity, int64_t id,
                            std::string_view detail) override {
      // One event becomes one string, "trigger entity id detail", so a test can compare the whole
      // sequence at once. Returning success lets the change that fired the event go on.
      calls.push_back(std::string(trigger) + " " + std::string(entity) + " " + std::to_string(id) + " " +
                      std::string(detail));
      return {};
    }
  };

  void SetUp() override {
    // A fatal failure in the base set-up only returns from that function, so without this macro
    // the next line would go on to use db_ regardless.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    db_->SetAutomation(&rec_);
  }
  void TearDown() override {
    // The hooks point into this fixture, so they are detached while rec_ is still alive. db_ is
    // tested because tear-down also runs after a failed set-up.
    if (db_) db_->SetAutomation(nullptr);
    DbTest::TearDown();
  }

  int64_t Deal(int64_t value, std::string_view currency = "USD", std::optional<int64_t> contact = std::nullopt) {
    return Insert(
        "INSERT INTO deals (stage_id, title, value_cents, currency, position, contact_id) "
        "VALUES (1, 'Big deal', ?1, ?2, 0, ?3)",
        value, currency, contact);
  }
  void Set(std::string_view key, std::string_view value) {
    // Replacing the row lets a test set the same key several times.
    Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  }
  Quote Create(int64_t dealId) {
    // A failure is recorded but doesn't stop the test; the caller then gets an empty Quote with ID
    // 0. Tests that expect an error call Tx themselves to see the Result.
    auto r = Tx([&](Q& q) { return QuotesCreate(q, dealId); });
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : Quote{};
  }
  Result<Quote> Update(int64_t id, const QuoteInput& in) {
    // Hands back the Result unchecked, since callers use it for failing input as well.
    return Tx([&](Q& q) { return QuotesUpdate(q, id, in); });
  }
  Result<QuoteStatusResult> SetStatus(int64_t id, std::string_view status) {
    return Tx([&](Q& q) { return QuotesSetStatus(q, id, status); });
  }
  Quote Get(int64_t id) {
    auto r = ReadV(*db_, [&](Q& q) { return QuotesGet(q, id); });
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : Quote{};
  }
  // The input that keeps a quote as it is, with other lines.
  static QuoteInput InputOf(const Quote& x, std::vector<QuoteLine> lines) {
    // The values are positional and must follow the field order of QuoteInput. The empty string is
    // the style, which leaves the stored look alone.
    return QuoteInput{x.IssueDate, x.ValidUntil, x.Currency, x.Notes, x.Terms, "", std::move(lines)};
  }
  int64_t DealValue(int64_t id) { return One("SELECT value_cents FROM deals WHERE id = ?1", id); }
  std::string DealCurrency(int64_t id) { return One<std::string>("SELECT currency FROM deals WHERE id = ?1", id); }

  Recorder rec_;
};

TEST_F(QuotesTest, NumbersAreNeverReused) {
  int64_t d = Deal(0);
  EXPECT_EQ(Create(d).Number, "Q-0001");
  Quote second = Create(d);
  EXPECT_EQ(second.Number, "Q-0002");
  ASSERT_TRUE(db_->Tx([&](Q& q) { return QuotesDelete(q, second.ID); }));
  EXPECT_EQ(Create(d).Number, "Q-0003");  // the deleted number stays taken
  Set("quotePrefix", "INV-");
  // Moves the sequence to the last four-digit number. The next two creations show that four digits
  // are a minimum width: 10000 is neither cut nor wrapped.
  Exec("UPDATE quote_sequence SET next = 9999");
  EXPECT_EQ(Create(d).Number, "INV-9999");
  EXPECT_EQ(Create(d).Number, "INV-10000");
  // Id 1 is the first quote made above; this relies on the test starting without quotes.
  EXPECT_EQ(Get(1).Number, "Q-0001");  // earlier quotes keep their prefix
  // A failed change gives its number back only through its rollback.
  auto failed = Tx([&](Q& q) -> Result<int> {
    QV_TRY(quotesNextNumber(q));
    return Fail(apperr::Validation("boom"));
  });
  EXPECT_FALSE(failed);
  // The failed transaction had taken 10001, and the rollback undid the increment, so the same
  // number is handed out here. A deletion, by contrast, commits and leaves its number used.
  EXPECT_EQ(Create(d).Number, "INV-10001");
}

TEST_F(QuotesTest, CreateCarriesTheDealValue) {
  Set("defaultTaxBp", "2000");
  int64_t d = Deal(12000, "EUR");
  Quote x = Create(d);
  ASSERT_EQ(x.Lines.size(), 1u);
  EXPECT_EQ(x.Lines[0].Description, "Big deal");
  // While quotes sync to the deal, the deal's value is taken as the total with tax, so the unit
  // price is worked back: 12000 / 1.2 = 10000. Otherwise creating the quote would raise the deal
  // to 14400.
  EXPECT_EQ(x.Lines[0].UnitPriceCents, 10000);
  EXPECT_EQ(x.Lines[0].TaxBp, 2000);
  EXPECT_EQ(x.Lines[0].QuantityMilli, 1000);
  EXPECT_EQ(x.Totals.TotalCents, 12000);
  EXPECT_EQ(x.Currency, "EUR");
  EXPECT_EQ(x.Status, "draft");
  EXPECT_EQ(x.Style, "ledger");
  EXPECT_FALSE(x.Terms);
  ASSERT_TRUE(x.ValidUntil);
  EXPECT_EQ(*x.ValidUntil - x.IssueDate, 30 * 86400);
  EXPECT_EQ(DealValue(d), 12000);

  Set("quoteSyncsDeal", "false");
  Set("defaultTerms", "  Net 30\n");
  Set("quoteStyle", "modern");
  x = Create(d);
  // With sync off the deal's value becomes the price before tax: 12000 plus 2400 tax is 14400, and
  // the deal keeps its 12000.
  EXPECT_EQ(x.Lines[0].UnitPriceCents, 12000);
  EXPECT_EQ(x.Totals.TotalCents, 14400);
  EXPECT_EQ(x.Terms, "  Net 30\n");  // as stored
  EXPECT_EQ(x.Style, "modern");
  EXPECT_EQ(DealValue(d), 12000);

  Set("quoteStyle", "Modern");  // not one of the four: the default look
  Set("defaultTerms", "   ");
  Set("defaultTaxBp", "ten");  // unreadable: no tax
  x = Create(Deal(0));
  EXPECT_TRUE(x.Lines.empty());
  EXPECT_EQ(x.Style, "ledger");
  EXPECT_FALSE(x.Terms);
  // A deal with a value is needed here, since the quote of a deal worth 0 has no line whose rate
  // could be checked.
  x = Create(Deal(500));
  EXPECT_EQ(x.Lines[0].TaxBp, 0);

  // A rate beyond 100 % in the settings fails the creation as a bad line, leaving nothing.
  Set("defaultTaxBp", "10001");
  int64_t before = Count("SELECT count(*) FROM quotes");
  auto r = Tx([&](Q& q) { return QuotesCreate(q, d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: Quantities can't be negative; discounts and tax are 0% to 100%");
  EXPECT_EQ(Count("SELECT count(*) FROM quotes"), before);

  // A deal marked as deleted answers just like one that never existed.
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = ?1", d);
  r = Tx([&](Q& q) { return QuotesCreate(q, d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "not_found: deal not found");
  r = Tx([&](Q& q) { return QuotesCreate(q, 999); });
  EXPECT_EQ(Why(r.error()), "not_found: deal not found");
}

TEST_F(QuotesTest, SyncFollowsTheNewestQuoteNotDeclined) {
  int64_t d = Deal(1000);
  Quote older = Create(d);
  Quote newer = Create(d);
  auto line = [](int64_t cents) {
    // The default quantity is one unit and the default tax is 0, so cents is also the line's
    // total.
    QuoteLine l;
    l.Description = "Work";
    l.UnitPriceCents = cents;
    return l;
  };
  QuoteInput in = InputOf(older, {line(70000)});
  in.Currency = "EUR";
  ASSERT_TRUE(Update(older.ID, in));
  EXPECT_EQ(DealValue(d), 1000);  // an older quote changes nothing
  EXPECT_EQ(DealCurrency(d), "USD");

  in = InputOf(newer, {line(50000)});
  in.Currency = " gbp ";
  ASSERT_TRUE(Update(newer.ID, in));
  EXPECT_EQ(DealValue(d), 50000);
  EXPECT_EQ(DealCurrency(d), "GBP");

  ASSERT_TRUE(SetStatus(newer.ID, "declined"));
  // Declining the newer quote passes the lead to the older one, whose 70000 EUR, ignored so far,
  // now reaches the deal.
  EXPECT_EQ(DealValue(d), 70000);
  EXPECT_EQ(DealCurrency(d), "EUR");
  ASSERT_TRUE(SetStatus(older.ID, "declined"));  // none left: the deal keeps its value
  EXPECT_EQ(DealValue(d), 70000);

  // A credit quote totals below 0; the deal's value stays at 0 or more.
  Quote credit = Create(d);
  Quote got = *Update(credit.ID, InputOf(credit, {line(-5000)}));
  EXPECT_EQ(got.Totals.TotalCents, -5000);
  EXPECT_EQ(DealValue(d), 0);

  // Sync off: nothing follows.
  Set("quoteSyncsDeal", "False");
  // The quote itself still changes; a deal value of 99 would mean that the sync had run.
  ASSERT_TRUE(Update(credit.ID, InputOf(credit, {line(99)})));
  EXPECT_EQ(DealValue(d), 0);
}

TEST_F(QuotesTest, UpdateChecksAndRollsBackWhole) {
  int64_t d = Deal(12000);
  Quote x = Create(d);
  QuoteInput in = InputOf(x, {});
  in.Currency = " eur ";
  in.Notes = "  \n ";
  in.Terms = " Pay soon ";
  in.Style = "classic";
  QuoteLine blank;  // no text and no price: dropped
  blank.Description = "  ";
  QuoteLine priced;  // no text but a price: kept with an empty description
  priced.UnitPriceCents = 300;
  QuoteLine item;
  item.Description = " Item ";
  item.UnitPriceCents = 100;
  in.Lines = {blank, priced, item};
  Quote got = *Update(x.ID, in);
  EXPECT_EQ(got.Currency, "EUR");
  EXPECT_FALSE(got.Notes);
  EXPECT_EQ(got.Terms, "Pay soon");
  EXPECT_EQ(got.Style, "classic");
  ASSERT_EQ(got.Lines.size(), 2u);
  EXPECT_EQ(got.Lines[0].Description, "");
  EXPECT_EQ(got.Lines[1].Description, "Item");
  // Positions start at 1 and are counted after the blank line has been dropped, so they leave no
  // gap.
  EXPECT_EQ(Count("SELECT count(*) FROM quote_lines WHERE quote_id = ?1 AND position IN (1, 2)", x.ID), 2);

  in.Style = "";
  EXPECT_EQ(Update(x.ID, in)->Style, "classic");  // empty keeps the stored look

  struct Bad {
    std::string currency, style;
    QuoteLine line;
    std::string want;
  };
  auto with = [](int64_t qty, int64_t disc, int64_t tax) {
    QuoteLine l;
    // Text and a price keep the line from being dropped as blank, so the outcome rests on its
    // quantity and rates.
    l.Description = "x";
    l.UnitPriceCents = 1;
    l.QuantityMilli = qty;
    l.DiscountBp = disc;
    l.TaxBp = tax;
    return l;
  };
  const std::string lineMsg = "validation: Quantities can't be negative; discounts and tax are 0% to 100%";
  // The store refuses rates that the arithmetic would merely clamp: QuotesLineAmounts takes a
  // discount of 15000 as 100 %, while an update with it fails.
  const Bad bads[] = {
      {"EU", "", item, "validation: EU is not a 3-letter currency code"},
      {"EUR1", "", item, "validation: EUR1 is not a 3-letter currency code"},
      {"EUR", "Modern", item, "validation: Unknown quote style Modern"},
      {"EUR", "", with(-1, 0, 0), lineMsg},
      {"EUR", "", with(1000, 15000, 0), lineMsg},
      {"EUR", "", with(1000, 0, -1), lineMsg},
      {"EUR", "", with(1000, 0, 10001), lineMsg},
  };
  // Includes updated_at, so a rejected update that only touched the timestamp can show up too.
  std::string before = One<std::string>("SELECT json_group_array(json_array(currency, style, updated_at)) FROM quotes");
  int64_t lines = Count("SELECT count(*) FROM quote_lines");
  for (const Bad& b : bads) {
    QuoteInput bad = in;
    bad.Currency = b.currency;
    bad.Style = b.style;
    // The first line is valid, so lines written before a later one is refused would show up in the
    // counts below unless rolled back.
    bad.Lines = {item, b.line};
    auto r = Update(x.ID, bad);
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(Why(r.error()), b.want);
  }
  EXPECT_EQ(One<std::string>("SELECT json_group_array(json_array(currency, style, updated_at)) FROM quotes"), before);
  EXPECT_EQ(Count("SELECT count(*) FROM quote_lines"), lines);
  // The value from the last good update, 300 + 100. The sequence stands at 2 because one quote was
  // created and updates take no number.
  EXPECT_EQ(DealValue(d), 400);
  EXPECT_EQ(One("SELECT next FROM quote_sequence"), 2);

  auto r = Update(999, in);
  EXPECT_EQ(Why(r.error()), "not_found: quote not found");
}

TEST_F(QuotesTest, StatusLogsSuggestsAndFiresTheRuleEvent) {
  int64_t contact = Insert("INSERT INTO contacts (name) VALUES ('Ada')");
  int64_t d = Deal(1000, "USD", contact);
  Quote x = Create(d);
  struct Case {
    std::string status;
    std::optional<std::string> suggest;
  };
  // Accepted comes twice on purpose: setting the same status again suggests, logs and fires once
  // more.
  const Case cases[] = {{"sent", std::nullopt}, {"accepted", "win"},     {"accepted", "win"},
                        {"declined", "lose"},   {"draft", std::nullopt}, {"expired", std::nullopt}};
  for (const Case& c : cases) {
    auto r = SetStatus(x.ID, c.status);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Suggest, c.suggest) << c.status;
    EXPECT_EQ(r->Record.Status, c.status);
  }
  std::string n = x.Number;
  auto bodies = One<std::string>(
      "SELECT json_group_array(body) FROM (SELECT body FROM activities WHERE kind = 'quote' AND deal_id = ?1 "
      "AND contact_id = ?2 ORDER BY id)",
      d, contact);
  // Six changes leave four entries, as going to draft or expired logs nothing. The subquery's
  // ORDER BY id puts the bodies in the order they were written.
  EXPECT_EQ(bodies, "[\"Sent quote " + n + "\",\"Quote " + n + " accepted\",\"Quote " + n + " accepted\",\"Quote " + n +
                        " declined\"]");
  // The event names the deal and its id, not the quote, with the new status as detail. Unlike the
  // log, it fires for draft and expired as well.
  std::string ev = "quote_status deal " + std::to_string(d) + " ";
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{ev + "sent", ev + "accepted", ev + "accepted", ev + "declined",
                                                  ev + "draft", ev + "expired"}));

  // A deal without contact logs on the deal alone.
  int64_t lone = Deal(0);
  Quote y = Create(lone);
  ASSERT_TRUE(SetStatus(y.ID, "sent"));
  EXPECT_EQ(Count("SELECT count(*) FROM activities WHERE deal_id = ?1 AND contact_id IS NULL", lone), 1);

  EXPECT_EQ(Why(SetStatus(x.ID, "won").error()), "validation: Unknown status won");
  EXPECT_EQ(Why(SetStatus(999, "sent").error()), "not_found: quote not found");
  Exec("UPDATE deals SET deleted_at = 1 WHERE id = ?1", lone);
  EXPECT_EQ(Why(SetStatus(y.ID, "accepted").error()), "not_found: deal not found");
  // The deal is looked up as part of the status change, and its absence undoes the change to the
  // quote.
  EXPECT_EQ(Get(y.ID).Status, "sent");  // rolled back
}

TEST_F(QuotesTest, RuleEventFailureFailsTheChange) {
  struct Refuser : AutomationHooks {
    Status RulesOnTextEvent(Q&, std::string_view, std::string_view, int64_t, std::string_view) override {
      return Fail(apperr::Validation("rule broke"));
    }
  } refuser;
  int64_t d = Deal(0);
  Quote x = Create(d);
  db_->SetAutomation(&refuser);
  auto r = SetStatus(x.ID, "sent");
  // Put back before the first ASSERT, which may leave the function: refuser is a local, and the
  // database would otherwise keep a pointer to it after it is gone.
  db_->SetAutomation(&rec_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: rule broke");
  // The rule event runs inside the same transaction, so its error takes back both the new status
  // and the logged activity.
  EXPECT_EQ(Get(x.ID).Status, "draft");
  EXPECT_EQ(Count("SELECT count(*) FROM activities"), 0);
}

TEST_F(QuotesTest, DuplicateAndDelete) {
  int64_t d = Deal(5000);
  Quote src = Create(d);
  QuoteInput in = InputOf(src, src.Lines);
  in.Notes = "Thanks";
  in.Style = "minimal";
  in.ValidUntil = 1;  // long over
  // Positional in the field order of QuoteLine: no id, no product, then 2 units at 1500 cents. The
  // trailing TotalCents of 0 is ignored, as totals are computed on reading.
  in.Lines.push_back(QuoteLine{std::nullopt, std::nullopt, "Extra", 2000, 1500, 0, 0, 0});
  src = *Update(src.ID, in);
  ASSERT_TRUE(db_->Tx([&](Q& q) { return QuotesSetPdfPath(q, src.ID, "/tmp/x.pdf"); }));
  ASSERT_TRUE(SetStatus(src.ID, "sent"));
  ASSERT_TRUE(Tx([&](Q& q) { return QuotesSetStatus(q, src.ID, "declined"); }));

  Quote copy = *Tx([&](Q& q) { return QuotesDuplicate(q, src.ID); });
  EXPECT_NE(copy.ID, src.ID);
  EXPECT_EQ(copy.Number, "Q-0002");
  EXPECT_EQ(copy.Status, "draft");
  EXPECT_EQ(copy.Notes, "Thanks");
  EXPECT_EQ(copy.Style, "minimal");
  EXPECT_FALSE(copy.PdfPath);
  // The validity starts afresh at the copy's own issue date; carrying over the source's 1 would
  // make the draft due for expiry at once.
  EXPECT_EQ(*copy.ValidUntil - copy.IssueDate, 30 * 86400);
  ASSERT_EQ(copy.Lines.size(), 2u);
  EXPECT_EQ(copy.Lines[1].Description, "Extra");
  EXPECT_NE(copy.Lines[1].ID, src.Lines[1].ID);
  EXPECT_EQ(copy.Totals, src.Totals);
  // 5000 from the first line plus 2 × 1500 from the added one.
  EXPECT_EQ(DealValue(d), 8000);

  ASSERT_TRUE(db_->Tx([&](Q& q) { return QuotesDelete(q, copy.ID); }));
  // The lines go with their quote.
  EXPECT_EQ(Count("SELECT count(*) FROM quote_lines WHERE quote_id = ?1", copy.ID), 0);
  auto r = Tx([&](Q& q) -> Result<int> {
    QV_TRY(QuotesDelete(q, 0));
    return 0;
  });
  EXPECT_EQ(Why(r.error()), "not_found: quote not found");
  EXPECT_EQ(Why(Tx([&](Q& q) { return QuotesDuplicate(q, 999); }).error()), "not_found: quote not found");
}

TEST_F(QuotesTest, ExpiryAndRevival) {
  int64_t d = Deal(1000);
  Quote sent = Create(d), draft = Create(d), accepted = Create(d), open = Create(d);
  int64_t hourAgo = Now() - 3600;
  Exec("UPDATE quotes SET valid_until = ?1 WHERE id IN (?2, ?3, ?4)", hourAgo, sent.ID, draft.ID, accepted.ID);
  // Without an end date a quote doesn't expire, whatever its age.
  Exec("UPDATE quotes SET valid_until = NULL WHERE id = ?1", open.ID);
  Exec("UPDATE quotes SET status = 'sent' WHERE id = ?1", sent.ID);
  Exec("UPDATE quotes SET status = 'accepted' WHERE id = ?1", accepted.ID);
  Quote fresh = Create(d);
  // Counts the sent quote and the draft. The accepted one is just as overdue but keeps its status,
  // and the second run below finds nothing because expired quotes no longer qualify.
  EXPECT_EQ(*Tx([](Q& q) { return QuotesExpireDue(q); }), 2);
  EXPECT_EQ(Get(sent.ID).Status, "expired");
  EXPECT_EQ(Get(draft.ID).Status, "expired");
  EXPECT_EQ(Get(accepted.ID).Status, "accepted");
  EXPECT_EQ(Get(open.ID).Status, "draft");
  EXPECT_EQ(Get(fresh.ID).Status, "draft");
  EXPECT_EQ(*Tx([](Q& q) { return QuotesExpireDue(q); }), 0);
  // Expiry changes the status without the activity and rule event that QuotesSetStatus produces.
  EXPECT_EQ(Count("SELECT count(*) FROM activities"), 0);
  EXPECT_TRUE(rec_.calls.empty());

  Quote x = Get(sent.ID);
  QuoteInput in = InputOf(x, x.Lines);
  in.ValidUntil = Now() - 10;  // still over: stays expired
  EXPECT_EQ(Update(x.ID, in)->Status, "expired");
  in.ValidUntil = Now() + 7 * 86400;
  // A new end date in the future revives the quote as a draft, even though it was sent before it
  // expired.
  EXPECT_EQ(Update(x.ID, in)->Status, "draft");
}

TEST_F(QuotesTest, ForDealReadsAllLinesInOneStatement) {
  int64_t d = Deal(1000);
  for (int i = 0; i < 5; ++i) {
    Quote x = Create(d);
    std::vector<QuoteLine> lines;
    // Quote i gets i + 1 lines, so the line counts alone reveal a wrong order or lines attached to
    // the wrong quote.
    for (int j = 0; j <= i; ++j)
      lines.push_back(QuoteLine{std::nullopt, std::nullopt, "L" + std::to_string(j), 1000, 100 * (j + 1), 0, 0, 0});
    ASSERT_TRUE(Update(x.ID, InputOf(x, lines)));
  }
  Create(Deal(2000));  // another deal's quote stays out
  int statements = 0;
  std::vector<Quote> got;
  ASSERT_TRUE(db_->Read([&](Q& q) -> Status {
    statements = testing::StatementsRun(q, [&] { got = *QuotesForDeal(q, d); });
    return {};
  }));
  // The limit is below the number of quotes, so reading lines with a statement per quote would
  // exceed it.
  EXPECT_LE(statements, 3);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], Get(got[i].ID));      // the same as one by one
    EXPECT_EQ(got[i].Lines.size(), 5 - i);  // newest first
  }
  // An unknown deal gives an empty list, not the not_found error of the calls that change a deal's
  // quotes.
  EXPECT_TRUE(ReadV(*db_, [](Q& q) { return QuotesForDeal(q, 999); })->empty());
}

TEST_F(QuotesTest, Products) {
  Product p;
  p.Name = "  widget ";
  p.Currency = " gbp ";
  p.SKU = "  ";
  p.Description = " Blue ";
  p.Unit = "";
  p.UnitPriceCents = -250;
  p.TaxBp = 10000;
  p.RecurringInterval = "weekly";
  Product saved = *Tx([&](Q& q) { return QuotesProductSave(q, p); });
  EXPECT_EQ(saved.Name, "widget");
  EXPECT_EQ(saved.Currency, "GBP");
  // Optional texts that are blank after trimming are stored as absent, not as empty strings.
  EXPECT_FALSE(saved.SKU);
  EXPECT_EQ(saved.Description, "Blue");
  EXPECT_FALSE(saved.Unit);
  EXPECT_EQ(saved.UnitPriceCents, -250);
  // An interval other than month or year is dropped without an error, unlike a bad currency or tax
  // rate.
  EXPECT_FALSE(saved.RecurringInterval);

  Product other;
  other.Name = "Anvil";
  other.RecurringInterval = "year";
  ASSERT_TRUE(Tx([&](Q& q) { return QuotesProductSave(q, other); }));
  saved.ArchivedAt = 1700000000;
  saved.RecurringInterval = "month";
  // saved carries the id from its insertion, so this updates the row; the final count of 2
  // confirms that no third product was made.
  Product archived = *Tx([&](Q& q) { return QuotesProductSave(q, saved); });
  EXPECT_EQ(archived.ArchivedAt, 1700000000);
  EXPECT_EQ(archived.RecurringInterval, "month");
  auto list = *ReadV(*db_, [](Q& q) { return QuotesProductList(q); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Anvil");
  EXPECT_EQ(list[1], archived);

  struct Bad {
    std::string name, currency;
    int64_t tax;
    std::optional<int64_t> id;
    std::string want;
  };
  const Bad bads[] = {
      {" ", "USD", 0, std::nullopt, "validation: Product name is required"},
      {"x", "EU", 0, std::nullopt, "validation: EU is not a 3-letter currency code"},
      {"x", "USD", 10001, std::nullopt, "validation: Tax is 0% to 100%"},
      {"x", "USD", -1, std::nullopt, "validation: Tax is 0% to 100%"},
      {"x", "USD", 0, 999, "not_found: product not found"},
  };
  for (const Bad& b : bads) {
    Product bad;
    bad.Name = b.name;
    bad.Currency = b.currency;
    bad.TaxBp = b.tax;
    bad.ID = b.id;
    auto r = Tx([&](Q& q) { return QuotesProductSave(q, bad); });
    ASSERT_FALSE(r) << b.want;
    EXPECT_EQ(Why(r.error()), b.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM products"), 2);
}

}  // namespace
}  // namespace qv::db
