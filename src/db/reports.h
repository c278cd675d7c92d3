#pragma once
// The stored side of the reports: retainer clients and the user's lost reasons.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/writer.h"

namespace qv::db {

struct LostReason {
  std::optional<int64_t> ID;
  std::string Name;
  int64_t Position = 0;

  bool operator==(const LostReason&) const = default;
};

inline void JsonWrite(json::Writer& w, const LostReason& l) {
  w.BeginObject().Member("id", l.ID).Member("name", l.Name).Member("position", l.Position).EndObject();
}

// Who pays a running retainer, each list ascending with every id once.
struct Retainers {
  std::vector<int64_t> ContactIDs;
  std::vector<int64_t> CompanyIDs;  // the deal's company, else its contact's company

  bool operator==(const Retainers&) const = default;
};

// The contacts and companies of live recurring deals in a won stage that have not ended
// (no end time, or one later than now).
Result<Retainers> ReportsRetainers(Q& q);
// Every lost reason by position, then id.
Result<std::vector<LostReason>> ReportsLostReasonList(Q& q);

}  // namespace qv::db
