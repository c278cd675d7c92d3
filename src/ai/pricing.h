#pragma once
// What the assistant's model requests cost, from the price table in the settings, and the
// month's spending against the user's cap. Money is in micros: millionths of the unit.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::ai {

// Cents per million tokens.
struct Price {
  uint64_t Input = 0;
  uint64_t Output = 0;
};
using PriceTable = std::map<std::string, Price, std::less<>>;

// aiPrices: {"model": [input, output], ...}. One entry that does not fit (negative, fractional,
// text...) empties the whole table, so requests are then priced at 0.
PriceTable ParsePrices(std::string_view text);
// The table of the settings; never fails (an unreadable setting gives the empty table).
PriceTable Prices(db::Q& q);

// The price of the entry named model, or of an entry whose name and "-" begin it (a dated id);
// an unlisted model is priced at the table's highest input and output prices.
int64_t CostMicros(const PriceTable& table, std::string_view model, uint64_t inputTokens, uint64_t outputTokens);

struct Spend {
  int64_t MonthMicros = 0;  // this local month so far
  int64_t CapMicros = 0;    // 0 or less: no cap
  // Reaching the cap counts as over it.
  bool OverCap() const { return CapMicros >= 1 && MonthMicros >= CapMicros; }
  double Share() const { return CapMicros > 0 ? double(MonthMicros) / double(CapMicros) : 0; }
};
Result<Spend> LoadSpend(db::Q& q);

}  // namespace qv::ai
