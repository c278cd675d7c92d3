/*
 * Checks pricing end to end through a test database: settings are written with Set, read back as a
 * table or a Spend, and compared with exact micros. The cases concentrate on the edges, such as
 * near-miss model names, malformed price entries and a total one micro below the cap.
 */
#include "ai/pricing.h"

#include <gtest/gtest.h>

#include "db/ai.h"
#include "db/settings.h"
#include "db/testing.h"

namespace qv::ai {
namespace {

class PricingTest : public db::testing::DbTest {
 protected:
  PriceTable Table() {
    return *db::ReadV(*db_, [](db::Q& q) -> Result<PriceTable> { return Prices(q); });
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Tx([&](db::Q& q) { return db::SettingsSet(q, key, value); }));
  }
};

TEST_F(PricingTest, CostsFromTheBuiltInTable) {
  // No price setting has been written at this point, so the table comes from the value the
  // database starts with.
  const PriceTable t = Table();
  ASSERT_EQ(t.size(), 6u);
  // The 2500000 for a million tokens each way means the two prices of that model add up to 250
  // cents, so one token each way gives 250 / 100, cut down to 2. An unlisted model at 1500 and
  // 7500 gives 9000 * 1000000 / 100 = 90000000.
  struct Case {
    const char* model;
    uint64_t in, out;
    int64_t micros;
  } cases[] = {
      {"gpt-6-luna", 1000000, 1000000, 2500000},
      {"claude-sonnet-5-5", 1234, 567, 12207},
      {"claude-sonnet-5-5-20260101", 1234, 567, 12207},  // a dated id of a listed model
      {"claude-sonnet-5-50", 1000000, 0, 15000000},      // not a dated id: priced as unlisted
      {"some-new-model", 1000000, 1000000, 90000000},    // the highest prices: 1500 and 7500
      {"gpt-6-luna", 0, 0, 0},
      {"gpt-6-luna", 1, 1, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CostMicros(t, c.model, c.in, c.out), c.micros) << c.model;
}

TEST_F(PricingTest, OneBadEntryEmptiesTheTable) {
  struct Case {
    const char* setting;
    size_t entries;
  } cases[] = {
      {R"({"m": [100, 200]})", 1},
      {R"({"m": [100]})", 1},
      {R"({"m": [100, 200, "extra"]})", 1},
      {R"({"m": [100, 200], "n": [-1, 5]})", 0},
      {R"({"m": [1.5, 2]})", 0},
      {R"({"m": ["100", 2]})", 0},
      {R"({"m": 5})", 0},
      {"[]", 0},
      {"not json", 0},
  };
  for (const Case& c : cases) {
    Set("aiPrices", c.setting);
    const PriceTable t = Table();
    EXPECT_EQ(t.size(), c.entries) << c.setting;
    // An emptied table has no highest price to fall back on, so even a million tokens cost
    // nothing.
    if (c.entries == 0) EXPECT_EQ(CostMicros(t, "m", 1000000, 1000000), 0) << c.setting;
  }
  Set("aiPrices", R"({"m": [100]})");
  EXPECT_EQ(Table().at("m").Output, 0u);
}

TEST_F(PricingTest, SpendAgainstTheCap) {
  auto spend = [&] { return *db::ReadV(*db_, [](db::Q& q) { return LoadSpend(q); }); };
  Spend s = spend();
  EXPECT_EQ(s.MonthMicros, 0);
  EXPECT_EQ(s.CapMicros, 10000000);
  ASSERT_TRUE(db_->Tx([](db::Q& q) { return db::AiUsageAdd(q, "openai", "gpt-6-luna", 10, 10, 2499999); }));
  // This row is dated the last day of the previous month. Its large cost would show at once if the
  // month's sum took it in.
  Exec(
      "INSERT INTO ai_usage (day, provider, model, cost_micros) VALUES (date('now', 'localtime', 'start of month', '-1 "
      "day'), 'openai', 'x', 99999999)");
  // A cent is 10000 micros, so "250" gives 2500000, one more than was spent. Text that is no
  // number gives the starting cap of 10000000, and "-3" stays negative, which means no cap.
  struct Case {
    const char* cap;
    int64_t capMicros;
    bool over;
  } cases[] = {{"250", 2500000, false}, {"abc", 10000000, false}, {"0", 0, false}, {"-3", -30000, false}};
  for (const Case& c : cases) {
    Set("aiMonthlyCapCents", c.cap);
    s = spend();
    EXPECT_EQ(s.MonthMicros, 2499999) << c.cap;
    EXPECT_EQ(s.CapMicros, c.capMicros) << c.cap;
    EXPECT_EQ(s.OverCap(), c.over) << c.cap;
  }
  // One micro below the cap is under it; equal is over.
  EXPECT_FALSE((Spend{2499999, 2500000}).OverCap());
  EXPECT_TRUE((Spend{2500000, 2500000}).OverCap());
  EXPECT_FALSE((Spend{99, 0}).OverCap());
  EXPECT_DOUBLE_EQ((Spend{1250000, 2500000}).Share(), 0.5);
  EXPECT_DOUBLE_EQ((Spend{5, 0}).Share(), 0);
}

}  // namespace
}  // namespace qv::ai
