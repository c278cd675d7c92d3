/*
 * Checks money text at its integer limits, then compares a whole report, written to a string, with
 * the expected CSV.
 */
#include "csvio/report.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::csvio {
namespace {

TEST(ReportCsvTest, CentsFromTheInteger) {
  const std::pair<int64_t, std::string> cases[] = {
      {123456, "1234.56"},
      {0, "0.00"},
      {5, "0.05"},
      {-5, "-0.05"},
      {-1200, "-12.00"},
      {100, "1.00"},
      // Beyond 2^53 a division in floating point would lose the cents.
      {9007199254740993, "90071992547409.93"},
      {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& [cents, text] : cases) EXPECT_EQ(CentsText(cents), text) << cents;
}

// Each row lacks keys the other has, which come out as 0 or, for money, 0.00. The label "@Beta"
// gains an apostrophe, and 1e15 cents prints in full, without an exponent.
TEST(ReportCsvTest, ColumnsAreTheUnionOfKeysAndMissingValuesAreZero) {
  db::Report r;
  r.Rows.push_back({"a", "Alpha", {{"won:EUR", 250}, {"count", 2}}, {1, 2}});
  r.Rows.push_back({"b", "@Beta", {{"avgDays", 4.35}, {"won:USD", 1e15}}, {}});
  StringSink out;
  ASSERT_TRUE(WriteReport(out, r));
  EXPECT_EQ(out.text,
            "Label,avgDays,count,won:EUR,won:USD\n"
            "Alpha,0,2,2.50,0.00\n"
            "'@Beta,4.35,0,0.00,10000000000000.00\n");
}

}  // namespace
}  // namespace qv::csvio
