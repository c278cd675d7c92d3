#pragma once
// Saved views: a named query over one record type (filters, sort) plus how the interface
// shows it (columns, grouping, layout) and whether it is pinned to the sidebar with a live
// count. Every write rebuilds the custom-field expression indexes (fieldindexes.h).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/fields.h"
#include "db/query.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

struct View {
  std::optional<int64_t> ID;  // absent for a view not yet stored
  FieldsEntity Entity = FieldsEntity::Contact;
  std::string Name;
  std::optional<std::string> Filters;  // JSON text of the filter items, written unchanged
  std::vector<SortKey> Sort;
  std::vector<std::string> Columns;
  std::optional<std::string> GroupBy;
  std::string Layout = "table";  // table, or board for deal views
  bool Pinned = true;
  int64_t Position = 0;

  bool operator==(const View&) const = default;
};

// {"id","entity","name","filters","sort","columns","groupBy","layout","pinned","position"}:
// every key always, filters as the stored text (null without one), absent id and groupBy null.
void JsonWrite(json::Writer& w, const View& v);
// Reads the same keys; a missing layout is "table" and a missing pinned true. "filters" keeps
// whatever JSON value it holds (null: no filters text), unchecked until saving.
Status JsonDecode(const json::Value& v, View& out);

// The count of one pinned view; null when its query failed. JSON: [view id, count].
struct ViewCount {
  int64_t ViewID = 0;
  std::optional<int64_t> Count;

  bool operator==(const ViewCount&) const = default;
};
void JsonWrite(json::Writer& w, const ViewCount& c);

// The filters read as filter items; empty when they are not such a list. Never fails.
std::vector<FilterItem> ViewFilterItems(const View& v);
// The view's query: its filter items and sort keys, no search.
QuerySpec ViewSpec(const View& v);
// The keys the view filters (or-groups included) or sorts on, in byte order, each once.
// Columns and the grouping field are not among them.
std::vector<std::string> ViewFieldKeys(const View& v);

// Every view by record type (text order), position, id. Rows read forgivingly: an unknown
// record type reads as contact, filters that are not JSON as [], a sort or columns text that
// is missing or unreadable as an empty list.
Result<std::vector<View>> ViewsList(Q& q);
// not_found "view not found".
Result<View> ViewsGet(Q& q, int64_t id);
// The refusal of a view whose trial run passed QueryCountLimit.
inline constexpr std::string_view kViewsTooSlow =
    "This view takes too long to count. Narrow its filters or use other fields.";
// Validates (name, filters, layout, a test run of the query stopped at QueryCountLimit), then inserts (no ID, placed
// after the record type's last view) or updates name, filters, sort, columns, grouping,
// layout and pinned; the record type and position of a stored view never change. Syncs the
// expression indexes and answers the stored view. Needs a write transaction: a failure after
// the first write leaves the caller to roll back.
Result<View> ViewsSave(Q& q, const View& in);
// Removes the view (no error when there is none) and syncs the expression indexes.
Status ViewsDelete(Q& q, int64_t id);
// Positions 0, 1, ... in the order of ids; answers ViewsList.
Result<std::vector<View>> ViewsReorder(Q& q, std::span<const int64_t> ids);
// One count per pinned view, in list order; a view whose query fails, or runs past
// ViewsCountLimit, counts null.
Result<std::vector<ViewCount>> ViewsCounts(Q& q);
// The tables a write changed, as far as view counts care.
struct ViewsStale {
  bool All = false;                 // the views, the fields or the file itself changed: every count
  std::vector<std::string> Tables;  // the tables changed, in byte order, each once
  // For the changed tables whose changed rows are all known: their ids, ascending.
  std::map<std::string, std::vector<int64_t>, std::less<>> Rows;
  // For the changed reference columns whose values are all known (KeysChanged, tablerows.h),
  // by "table.column": the values the changed rows held before and after, ascending.
  std::map<std::string, std::vector<int64_t>, std::less<>> Keys;

  bool Any() const { return All || !Tables.empty(); }
  // Whether a view whose count reads these tables must be counted again.
  bool Touches(std::span<const std::string> reads) const;
};
ViewsStale ViewsStaleAfter(std::span<const std::string> tables);
// ViewsStaleAfter of the tables changed between two TableWrites of db, with the rows db noted.
ViewsStale ViewsStaleBetween(const DB& db, const TableWriteCounts& before, const TableWriteCounts& now);
// The tables the view's count reads, in byte order, each once: its record type's own table (a
// deal's stages and pipelines too), and those the fields of its filters and sort keys read:
// tags their link table, built-in calculated fields a fixed list each, a calculated custom
// field whatever the fields its formula names read, nested ones included. A view whose filters
// read the current time (a days-since field, a relative date) also lists kViewsClock.
Result<std::vector<std::string>> ViewTables(Q& q, const View& v);
// Not a table: the view's matches move with the time alone.
inline constexpr std::string_view kViewsClock = "(clock)";
// A view that reads the time is read again by changed records only within this long of its
// last full count; later, or on another local day, it is counted in full.
inline constexpr int64_t kViewsClockSlack = 60;  // seconds

// What the counter keeps between counts: the counts it sent, and for each view counted in full
// the ids of the records it holds, so that a write that changed only a few records the view
// reads (rows of its own table, or rows of another table it reads that name those records) is
// counted by reading those records again. A record's match depends only on its own row and
// the rows of the other tables the view reads that refer to it, so nothing else can move.
struct ViewsTally {
  std::vector<ViewCount> Counts;
  std::map<int64_t, std::vector<int64_t>> Members;  // view id to its records' ids, ascending
  std::map<int64_t, int64_t> FullAt;                // view id to its last full count, Unix seconds
};
// Brings the tally up to date after the write described by stale: the pinned views whose
// tables are stale are counted again (by the records the changed rows belong to where the
// tally holds the view's records and those are known and few), the others keep their count
// (and are counted when the tally has none for them, or, for a view reading the time, when the
// local day changed since its last full count). On failure the tally is emptied. The ids of
// views whose count ran past the limit go to slow when given.
Status ViewsTallyUpdate(Q& q, ViewsTally& tally, const ViewsStale& stale, std::vector<int64_t>* slow = nullptr);
// ViewsTallyUpdate of a tally holding only the counts in last, answering the new counts (the
// stale views counted in full).
Result<std::vector<ViewCount>> ViewsCountsUpdate(Q& q, const std::vector<ViewCount>& last, const ViewsStale& stale,
                                                 std::vector<int64_t>* slow = nullptr);
// Names of the views of the record type that filter or sort on the key, in list order.
Result<std::vector<std::string>> ViewsUsingField(Q& q, FieldsEntity e, std::string_view key);

}  // namespace qv::db
