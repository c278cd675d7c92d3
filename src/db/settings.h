#pragma once
// User preferences and program bookkeeping: text pairs in the settings table, each key
// falling back to a built-in default until it is stored.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::db {

struct SettingDefault {
  std::string_view key;
  std::string_view value;
};

// The built-in defaults in their fixed order. Never stored: a key without a row reads as its default.
std::span<const SettingDefault> SettingsDefaults();

// Every setting, key to value; ordered by key (bytewise), as the JSON object is written.
using SettingsMap = std::map<std::string, std::string, std::less<>>;

// The stored value of key (an empty stored value counts), else its default, else "".
Result<std::string> SettingsGet(Q& q, std::string_view key);
// Every default overlaid with every stored row, stored keys without a default included.
Result<SettingsMap> SettingsGetAll(Q& q);
// Stores key = value as given: no trimming, no check against the defaults.
Status SettingsSet(Q& q, std::string_view key, std::string_view value);

// Whether a capture shortcut can be registered: empty (no shortcut), or modifiers and a key
// joined by "+" with at least one of Alt, Ctrl, Option or Control among the modifiers. The
// failure is plain, with the text to show the user.
Status CheckAccelerator(std::string_view accelerator);

// The form in which value is stored under key. The few settings that other writes rely on are
// checked first, so that one bad value cannot make deal creation or quotes fail later:
// currency (three letters, stored upper-cased), defaultTaxBp (empty or 0..10000),
// businessLogo (empty or one of the logo file names) and quickCaptureShortcut
// (CheckAccelerator). Validation failures; every other key and value is taken as given.
Result<std::string> SettingsCheck(std::string_view key, std::string_view value);

}  // namespace qv::db
