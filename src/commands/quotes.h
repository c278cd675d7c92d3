#pragma once
// What the quote document commands gather before they lay out, render or mail a quote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/core.h"
#include "db/quotes.h"
#include "docs/quote_html.h"

namespace qv::commands {

// The largest business logo taken and read back.
inline constexpr size_t kLogoMaxBytes = 2'000'000;

struct Prepared {
  db::Quote quote;  // its style possibly replaced for this rendering
  std::string html;
  std::string token;
  std::optional<std::string> email;  // the client's
  std::string contactName;           // the client name
  std::string business;              // the businessName setting
};

// The quote, its deal, client and the business profile, read in one read scope, and the page.
// A non-empty style must be one of the looks and replaces the stored one for this page only.
Result<Prepared> Prepare(State& s, int64_t id, bool letter, std::string_view style);

// The logo file of the data folder as a data: URL. Only the three logo names are read, each at
// most kLogoMaxBytes; anything else, or a failed read, gives empty text.
std::string LogoDataURL(const std::string& dataDir, std::string_view name);

// The file name of a quote's PDF: the number with "/", ":" and NUL as "-", then ".pdf".
std::string QuoteFileName(std::string_view number);
// The first word of a name (split on white space) for a greeting; "there" when it has none.
std::string FirstWord(std::string_view name);

}  // namespace qv::commands
