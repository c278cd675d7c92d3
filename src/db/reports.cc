/*
 * Loads and saves the report data kept in the database, building each result from one or more
 * statements on the caller's Q. No function here opens a transaction, so the ones that write in
 * several steps depend on the caller to undo them all when one fails. The list functions are also
 * the last step of the two saves: what a save returns is read back from the tables, not copied
 * from its argument. A tile's config passes through ReportsCompactJSON on its way into the table
 * and through storedConfig on its way out.
 */
#include "db/reports.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "apperr/error.h"
#include "db/normalize.h"
#include "db/reportframe.h"
#include "db/settings.h"
#include "json/json.h"

namespace qv::db {

namespace {

// Sorts first because unique drops just the equal neighbours: {3, 1, 3} becomes {1, 3, 3} and then
// {1, 3}.
void sortUnique(std::vector<int64_t>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
}

// A tile's stored config as a value: null when it is not valid JSON.
json::Value storedConfig(std::string_view text) {
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value();
}

// Shortest number forms: an integer literal within 64 bits stays exact, others go through double.
void writeCompact(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Number:
      // The float test sends 1.0 through Double, which writes it as 1. An integer past the 64-bit
      // range goes the same way and loses digits: 12345678901234567890 comes out as
      // 12345678901234567000.
      if (auto i = v.Int64(); i && !v.IsFloat())
        w.Int(*i);
      else
        w.Double(v.Double());
      return;
    case json::Value::Kind::Array:
      w.BeginArray();
      for (const auto& e : v.Items()) writeCompact(w, e);
      w.EndArray();
      return;
    case json::Value::Kind::Object:
      w.BeginObject();
      for (const auto& m : v.Members()) {
        w.Key(m.key);
        writeCompact(w, m.value);
      }
      w.EndObject();
      return;
    // Strings, booleans and null need no special form. Arrays and objects are walked above so that
    // numbers at any depth get theirs.
    default: w.Value(v);
  }
}

}  // namespace

void JsonFields(json::Binder& b, LostReason& l) {
  b.Name("reports.LostReason").Field("id", l.ID).Field("name", l.Name).Field("position", l.Position);
}

void JsonFields(json::Binder& b, Tile& t) {
  b.Name("reports.Tile")
      .Field("id", t.ID)
      .Field("report", t.Report)
      .Field("config", t.Config)
      .Field("x", t.X)
      .Field("y", t.Y)
      .Field("w", t.W)
      .Field("h", t.H);
}

// Uses the same keys as the binder above; a key changed in one place and not the other would break
// reading back what was written.
void JsonWrite(json::Writer& w, const Tile& t) {
  w.BeginObject()
      .Member("id", t.ID)
      .Member("report", t.Report)
      .Member("config", t.Config)
      .Member("x", t.X)
      .Member("y", t.Y)
      .Member("w", t.W)
      .Member("h", t.H)
      .EndObject();
}

void JsonFields(json::Binder& b, Dashboard& d) {
  b.Name("reports.Dashboard")
      .Field("id", d.ID)
      .Field("name", d.Name)
      .Field("position", d.Position)
      .Field("tiles", d.Tiles);
}

void JsonWrite(json::Writer& w, const Dashboard& d) {
  w.BeginObject()
      .Member("id", d.ID)
      .Member("name", d.Name)
      .Member("position", d.Position)
      .Member("tiles", d.Tiles)
      .EndObject();
}

// ---- forecast snapshot ---------------------------------------------------------------------

Result<bool> ReportsSnapshotIfNeeded(Q& q) {
  // Read once and used for both the check and the inserts, so a month that turns over in between
  // can't split them.
  auto month = QV_TRY(QueryOne<std::string>(q, "SELECT strftime('%Y-%m', 'now', 'localtime')"));
  // One row of any currency settles the month: a currency that first appears later in the month
  // gets no row.
  if (QV_TRY(QueryOne<int64_t>(q, "SELECT EXISTS (SELECT 1 FROM forecast_snapshots WHERE month = ?1)", month))) {
    return false;
  }
  std::map<std::string, int64_t> sums;  // ascending by currency code
  // The pipeline report runs with its default config. Its rows hold values under keys such as
  // "weighted:EUR"; cutting the 9 characters of the prefix leaves "EUR", and the values of all
  // rows add up per currency.
  for (const auto& row : QV_TRY(ReportsPipeline(q, ReportConfig{}))) {
    for (const auto& [key, v] : row.Values) {
      if (key.starts_with("weighted:")) sums[key.substr(9)] += int64_t(v);
    }
  }
  // An empty pipeline still stores one zero row, in the settings currency. Without it the month
  // would have no row and the next call would try again.
  if (sums.empty()) sums[QV_TRY(SettingsGet(q, "currency"))] = 0;
  for (const auto& [currency, cents] : sums) {
    // One row per currency. If an insert fails, the caller has to roll back, since the rows
    // already written would make the next call treat the month as done.
    QV_TRY(q.Exec("INSERT INTO forecast_snapshots (month, currency, weighted_cents) VALUES (?1, ?2, ?3)", month,
                  currency, cents));
  }
  return true;
}

// DISTINCT works on the pair of contact and company, so contact 7 with companies 1 and 2 still
// comes back twice; sortUnique then cleans each list by itself. A deal with neither a contact nor
// a company adds nothing.
Result<Retainers> ReportsRetainers(Q& q) {
  auto rows =
      QV_TRY(q.Query("SELECT DISTINCT d.contact_id, coalesce(d.company_id, ct.company_id) FROM deals d "
                     "JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts ct ON ct.id = d.contact_id "
                     "WHERE d.deleted_at IS NULL AND d.kind = 'recurring' AND s.kind = 'won' "
                     "AND (d.ends_at IS NULL OR d.ends_at > unixepoch())"));
  Retainers out;
  while (rows.Next()) {
    std::optional<int64_t> contactId, companyId;
    QV_TRY(rows.row().Scan(contactId, companyId));
    if (contactId) out.ContactIDs.push_back(*contactId);
    if (companyId) out.CompanyIDs.push_back(*companyId);
  }
  // Next returns false at the end and also on a failure, so without this check a broken read would
  // pass for a short list.
  QV_TRY(rows.Error());
  sortUnique(out.ContactIDs);
  sortUnique(out.CompanyIDs);
  return out;
}

Result<std::vector<LostReason>> ReportsLostReasonList(Q& q) {
  return QueryList<LostReason>(q, "SELECT id, name, position FROM lost_reasons ORDER BY position, id",
                               [](const Row& r) -> Result<LostReason> {
                                 LostReason l;
                                 // The record's id is optional because a new entry has none yet. A
                                 // stored row has one, so it is read into a plain integer first.
                                 int64_t id = 0;
                                 QV_TRY(r.Scan(id, l.Name, l.Position));
                                 l.ID = id;
                                 return l;
                               });
}

// Works in three steps: refuse duplicate names before anything is written, update or insert the
// entries while collecting their ids in keep, then delete the stored rows that are neither in keep
// nor used by a deal.
Result<std::vector<LostReason>> ReportsLostReasonSave(Q& q, const std::vector<LostReason>& reasons) {
  {
    std::unordered_set<std::string> seen;
    for (const auto& r : reasons) {
      std::string_view name = UnicodeTrim(r.Name);
      if (name.empty()) continue;
      // Names are compared trimmed and in lower case, so "Price" and " price " clash. Blank names
      // were passed over above and may repeat.
      if (!seen.insert(UnicodeLower(name)).second) {
        return Fail(apperr::Validation("There's already a reason called \u201c%s\u201d", std::string(name)));
      }
    }
  }
  std::unordered_set<int64_t> keep;  // listed ids and the rows inserted now
  for (size_t i = 0; i < reasons.size(); ++i) {
    const auto& r = reasons[i];
    // Comes before the blank-name test on purpose: a listed reason whose name was blanked is not
    // updated, but it keeps its row with the old name and position.
    if (r.ID) keep.insert(*r.ID);
    std::string name(UnicodeTrim(r.Name));
    if (name.empty()) continue;
    if (r.ID) {
      // The position is the index in the given list, with skipped entries counted: for "Cost", "",
      // "Budget" the stored positions are 0 and 2.
      QV_TRY(q.Exec("UPDATE lost_reasons SET name = ?1, position = ?2 WHERE id = ?3", name, int64_t(i), *r.ID));
    } else {
      // The new id must go into keep, or the pass below would find an unlisted, unused row and
      // delete it again.
      keep.insert(
          QV_TRY(q.Exec("INSERT INTO lost_reasons (name, position) VALUES (?1, ?2)", name, int64_t(i))).lastInsertId);
    }
  }
  // A left-out reason goes unless a deal, even a deleted one, still names it. Rows are kept by
  // id, not by name: a left-out reason whose name a new entry repeats would otherwise stay
  // beside it as a second reason of the same name.
  auto stored =
      QV_TRY(q.Query("SELECT id, EXISTS (SELECT 1 FROM deals d WHERE d.lost_reason_id = r.id) FROM lost_reasons r"));
  // Ids are collected first and the cursor closed before deleting, so that no row of lost_reasons
  // is removed while a query is still stepping through that table.
  std::vector<int64_t> drop;
  while (stored.Next()) {
    int64_t id = 0;
    bool used = false;
    QV_TRY(stored.row().Scan(id, used));
    if (!keep.contains(id) && !used) drop.push_back(id);
  }
  QV_TRY(stored.Error());
  stored.Close();
  for (int64_t id : drop) QV_TRY(q.Exec("DELETE FROM lost_reasons WHERE id = ?1", id));
  return ReportsLostReasonList(q);
}

// ---- dashboards -------------------------------------------------------------------------------

Result<std::vector<Dashboard>> ReportsDashboardList(Q& q) {
  auto out = QV_TRY(QueryList<Dashboard>(q, "SELECT id, name, position FROM dashboards ORDER BY position, id",
                                         [](const Row& r) -> Result<Dashboard> {
                                           Dashboard d;
                                           int64_t id = 0;
                                           QV_TRY(r.Scan(id, d.Name, d.Position));
                                           d.ID = id;
                                           return d;
                                         }));
  // Maps a dashboard id to its index in out, so all tiles can be read with one query instead of
  // one per dashboard.
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < out.size(); ++i) at.emplace(*out[i].ID, i);
  auto tiles =
      QV_TRY(q.Query("SELECT id, dashboard_id, report, config, x, y, w, h FROM dashboard_tiles "
                     "ORDER BY y, x, id"));
  while (tiles.Next()) {
    Tile t;
    int64_t id = 0, dashboard = 0;
    std::string config;
    QV_TRY(tiles.row().Scan(id, dashboard, t.Report, config, t.X, t.Y, t.W, t.H));
    t.ID = id;
    t.Config = storedConfig(config);
    // Tiles arrive sorted across all dashboards, so appending keeps each dashboard's own tiles in
    // y, x, id order. A tile whose dashboard is not in the list is dropped.
    if (auto it = at.find(dashboard); it != at.end()) out[it->second].Tiles.push_back(std::move(t));
  }
  QV_TRY(tiles.Error());
  return out;
}

Result<Dashboard> ReportsDashboardSave(Q& q, const Dashboard& d) {
  std::string name(UnicodeTrim(d.Name));
  if (name.empty()) return Fail(apperr::Validation("Dashboard name is required"));
  int64_t id = 0;
  if (d.ID) {
    id = *d.ID;
    // An unknown id updates no row and raises no error here; for a dashboard without tiles, the
    // lookup at the end then reports not found.
    QV_TRY(q.Exec("UPDATE dashboards SET name = ?1, position = ?2 WHERE id = ?3", name, d.Position, id));
  } else {
    id = QV_TRY(q.Exec("INSERT INTO dashboards (name, position) VALUES (?1, ?2)", name, d.Position)).lastInsertId;
  }
  // Tiles are not matched with the stored ones: all old rows go and the given tiles are inserted
  // as new, so their ids change with each save.
  QV_TRY(q.Exec("DELETE FROM dashboard_tiles WHERE dashboard_id = ?1", id));
  for (const auto& t : d.Tiles) {
    // By now the old tiles are deleted and earlier new ones may be inserted, so a failure here
    // needs the caller's rollback to bring the old layout back.
    if (!ReportsIsKind(t.Report)) return Fail(apperr::Validation("Unknown report %s", t.Report));
    // Out-of-range places are pulled to the nearest limit instead of refused: x 14, y -2, w 0, h
    // 20 is stored as x 11, y 0, w 1, h 12.
    QV_TRY(
        q.Exec("INSERT INTO dashboard_tiles (dashboard_id, report, config, x, y, w, h) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               id, t.Report, ReportsCompactJSON(t.Config), std::clamp<int64_t>(t.X, 0, 11), std::max<int64_t>(t.Y, 0),
               std::clamp<int64_t>(t.W, 1, 12), std::clamp<int64_t>(t.H, 1, 12)));
  }
  // Read back so that the caller sees the new ids, the clamped places and the sorted tile order.
  for (auto& saved : QV_TRY(ReportsDashboardList(q))) {
    if (saved.ID == id) return std::move(saved);
  }
  return Fail(apperr::NotFound("dashboard"));
}

Status ReportsDashboardDelete(Q& q, int64_t id) {
  // Counted before the delete and without looking at the id, so with one dashboard left even an
  // unknown id is refused.
  if (QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM dashboards")) < 2) {
    return Fail(apperr::Validation("Keep at least one dashboard"));
  }
  // No statement here removes the tiles. The dashboards test expects them gone as well, so the
  // database has to delete them along with their dashboard.
  QV_TRY(q.Exec("DELETE FROM dashboards WHERE id = ?1", id));
  return {};
}

std::string ReportsCompactJSON(const json::Value& v) {
  json::Writer w;
  writeCompact(w, v);
  return w.Take();
}

std::string ReportsCompactJSON(std::string_view raw) {
  auto v = json::Parse(raw);
  return v ? ReportsCompactJSON(*v) : std::string("null");
}

}  // namespace qv::db
