#pragma once
// The quote page: one self-contained HTML document in one of four looks, sized for A4 or US
// letter, that paginates itself in the web view and then writes "<token>:<pages>" into its title.
// One CSS pixel is one PDF point, so the page boxes have the paper's real size.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/quotes.h"

namespace qv::docs {

// The business profile printed on every quote.
struct QuoteBusiness {
  std::string Name;
  std::string Address;  // several lines
  std::string TaxID;
  std::string Payment;  // several lines
  std::string Accent;   // "#rgb" or "#rrggbb"; anything else gives the default blue
  std::string Logo;     // a data:image/ URL, or empty
};

struct QuotePeople {
  std::string ClientName;
  std::optional<std::string> Company;
  std::optional<std::string> Email;
  std::string DealTitle;
};

// The page for quote (lines and totals filled). Cannot fail.
std::string QuoteHTML(const db::Quote& quote, const QuoteBusiness& business, const QuotePeople& people, bool letter,
                      std::string_view token);

// The text of the page's first <title> element, entities decoded; empty when there is none.
std::string titleToken(std::string_view html);

// The pieces printed in the page, exposed for tests.
std::string HtmlEscape(std::string_view s);
std::string AccentOf(std::string_view accent);
std::array<int, 3> Rgb(std::string_view hex);
double Luminance(int r, int g, int b);
std::string OnAccent(std::string_view accent);
std::string InkOf(std::string_view accent);
std::string TintOf(std::string_view accent);
std::string DateText(int64_t unixSeconds);
std::string QtyText(int64_t milli);
std::string PctText(int64_t bp);
std::string Paras(std::string_view text);
std::string Multiline(std::string_view text);
std::string DescriptionHTML(std::string_view text);

}  // namespace qv::docs
