#pragma once
// The stored side of the reports: the monthly forecast snapshot, retainer clients, the
// dashboards with their tiles and the user's lost reasons.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/value.h"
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
void JsonFields(json::Binder& b, LostReason& l);

// One chart of a dashboard on a 12-column grid.
struct Tile {
  std::optional<int64_t> ID;  // ignored on save
  std::string Report;         // a report kind
  json::Value Config;         // passed through: report options beside what only the interface reads
  int64_t X = 0, Y = 0, W = 0, H = 0;
};
void JsonFields(json::Binder& b, Tile& t);
void JsonWrite(json::Writer& w, const Tile& t);

struct Dashboard {
  std::optional<int64_t> ID;
  std::string Name;
  int64_t Position = 0;
  std::vector<Tile> Tiles;
};
void JsonFields(json::Binder& b, Dashboard& d);
void JsonWrite(json::Writer& w, const Dashboard& d);

// Who pays a running retainer, each list ascending with every id once.
struct Retainers {
  std::vector<int64_t> ContactIDs;
  std::vector<int64_t> CompanyIDs;  // the deal's company, else its contact's company

  bool operator==(const Retainers&) const = default;
};
// [contact ids, company ids]
inline void JsonWrite(json::Writer& w, const Retainers& r) {
  w.BeginArray().Val(r.ContactIDs).Val(r.CompanyIDs).EndArray();
}

// Stores this local month's weighted open pipeline per currency unless the month already has
// a snapshot; true when it wrote. Runs in the caller's write transaction.
Result<bool> ReportsSnapshotIfNeeded(Q& q);

// The contacts and companies of live recurring deals in a won stage that have not ended
// (no end time, or one later than now).
Result<Retainers> ReportsRetainers(Q& q);
// Every lost reason by position, then id.
Result<std::vector<LostReason>> ReportsLostReasonList(Q& q);
// Replaces the list with reasons as arranged (index = position, empty names skipped). A left-out
// reason still named by a deal stays.
Result<std::vector<LostReason>> ReportsLostReasonSave(Q& q, const std::vector<LostReason>& reasons);

// Every dashboard by position, then id, with its tiles by y, x, id.
Result<std::vector<Dashboard>> ReportsDashboardList(Q& q);
// Creates (no id) or updates one dashboard and replaces all its tiles.
Result<Dashboard> ReportsDashboardSave(Q& q, const Dashboard& d);
// Refused while fewer than two dashboards exist; an unknown id deletes nothing.
Status ReportsDashboardDelete(Q& q, int64_t id);
// The stored form of a tile's config: compact JSON, numbers in their shortest form; "null"
// for an absent, empty or invalid config.
std::string ReportsCompactJSON(std::string_view raw);
std::string ReportsCompactJSON(const json::Value& v);

}  // namespace qv::db
