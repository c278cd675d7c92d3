#pragma once
// The column mapping of a contact import, its guess from the header row, and the product that
// wrote the file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"

namespace qv::json {
class Binder;
class Writer;
}  // namespace qv::json

namespace qv::csvio {

// Which column (0-based) feeds which contact field; absent when unmapped.
struct Mapping {
  std::optional<int64_t> Name, FirstName, LastName, Email, Phone, Title, Company, Tags, Notes;
  std::map<std::string, int64_t> Custom;  // contact custom-field key -> column

  bool operator==(const Mapping&) const = default;
};
// The nine plain members always (null when unmapped), custom always an object.
void JsonWrite(json::Writer& w, const Mapping& m);
// An absent member is unmapped.
void JsonFields(json::Binder& b, Mapping& m);

// The proposed mapping: per field the highest-priority alias found among the header keys;
// a found name column leaves first and last name unmapped; custom columns are never guessed.
Mapping GuessMapping(const std::vector<std::string>& headers);
// "Pipedrive", "Google Contacts", "HubSpot" or none.
std::optional<std::string> DetectPreset(const std::vector<std::string>& headers);

}  // namespace qv::csvio
