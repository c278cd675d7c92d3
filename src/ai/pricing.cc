/*
 * Prices model requests from a JSON setting and gathers the month's spending with its cap.
 * ParsePrices builds the table all or nothing, Prices feeds it the stored text, and CostMicros
 * looks a model up in the result. LoadSpend passes a failure of either of its reads on to the
 * caller.
 */
#include "ai/pricing.h"

#include <algorithm>

#include "db/ai.h"
#include "db/settings.h"
#include "json/json.h"

namespace qv::ai {

PriceTable ParsePrices(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return {};
  PriceTable table;
  for (const json::Member& m : v->Members()) {
    Price p;
    if (m.value.IsArray()) {
      const auto& items = m.value.Items();
      uint64_t* slots[] = {&p.Input, &p.Output};
      // A short array or a null leaves its price at 0, and items past the second are not looked
      // at.
      for (size_t i = 0; i < items.size() && i < 2; i++) {
        if (items[i].IsNull()) continue;
        auto n = items[i].Uint64();
        if (!n || items[i].IsFloat()) return {};
        *slots[i] = *n;
      }
    } else if (!m.value.IsNull()) {
      return {};
    }
    table[m.key] = p;
  }
  return table;
}

PriceTable Prices(db::Q& q) {
  auto text = db::SettingsGet(q, "aiPrices");
  if (!text) return {};
  return ParsePrices(*text);
}

int64_t CostMicros(const PriceTable& table, std::string_view model, uint64_t inputTokens, uint64_t outputTokens) {
  const Price* found = nullptr;
  for (const auto& [name, price] : table) {
    // The size test keeps model[name.size()] in range, and the "-" stops "claude-sonnet-5-50" from
    // matching "claude-sonnet-5-5".
    if (name == model || (model.size() > name.size() && model.starts_with(name) && model[name.size()] == '-')) {
      found = &price;
      break;
    }
  }
  Price p;
  if (found) {
    p = *found;
  } else {
    // The two maxima may come from different entries; an empty table leaves both at 0.
    for (const auto& [name, price] : table) {
      p.Input = std::max(p.Input, price.Input);
      p.Output = std::max(p.Output, price.Output);
    }
  }
  // Tokens times cents per million tokens is millionths of a cent; micros are that over 100.
  return int64_t((inputTokens * p.Input + outputTokens * p.Output) / 100);
}

Result<Spend> LoadSpend(db::Q& q) {
  Spend s;
  s.MonthMicros = QV_TRY(db::AiUsageMonthMicrosAt(q, q.Now()));
  s.CapMicros = db::AiCapMicros(QV_TRY(db::SettingsGet(q, "aiMonthlyCapCents")));
  return s;
}

}  // namespace qv::ai
