#pragma once
// The query compiler: filters, a search text and sort keys over one record type become one
// SQLite statement with positional arguments. Saved views, the record list commands and the
// automation rules' conditions all go through here.
//
// Per record type:  contact  FROM contacts c                                  c.deleted_at IS NULL
//                   company  FROM companies co                                co.deleted_at IS NULL
//                   deal     FROM deals d JOIN stages s ON s.id = d.stage_id  d.deleted_at IS NULL
// Only values travel as arguments; the date words of filter values are the only SQL text
// made from a filter value, and they come from a fixed list.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apperr/err.h"
#include "db/catalog.h"
#include "db/db.h"
#include "db/fields.h"
#include "json/value.h"

namespace qv::json {
class Binder;
class Writer;
}  // namespace qv::json

namespace qv::db {

// The operators of a condition, in their list order.
enum class FilterOp : uint8_t {
  Is,
  IsNot,
  Contains,
  StartsWith,
  In,
  Before,
  After,
  WithinLastDays,
  Gt,
  Lt,
  IsEmpty,
  IsNotEmpty,
};
// "is", "is_not", "contains", "starts_with", "in", "before", "after", "within_last_days", "gt", "lt",
// "is_empty", "is_not_empty".
std::string_view AsStr(FilterOp op);
std::optional<FilterOp> FilterOpParse(std::string_view s);

// One condition. Op is kept as text (compiling checks it); Value is canonical, null for none.
struct Cond {
  std::string Field;
  std::string Op;
  json::Value Value;

  bool operator==(const Cond&) const = default;
};
// {"field":…,"op":…[,"value":…]} in the canonical form; value only when not null.
void JsonWrite(json::Writer& w, const Cond& c);
// Requires field ("missing field `field`") then op ("missing field `op`"); value optional.
Status JsonDecode(const json::Value& v, Cond& c);

// A condition, or an OR group of conditions.
struct FilterItem {
  bool IsOr = false;
  std::vector<db::Cond> Or;
  db::Cond Cond;

  bool operator==(const FilterItem&) const = default;
};
void JsonWrite(json::Writer& w, const FilterItem& f);
// {"or": [conditions]} or one condition; anything else fails with
// "data did not match any variant of untagged enum FilterItem".
Status JsonDecode(const json::Value& v, FilterItem& f);

struct SortKey {
  std::string Field;
  bool Desc = false;

  bool operator==(const SortKey&) const = default;
};
void JsonWrite(json::Writer& w, const SortKey& s);
// Requires field ("missing field `field`"); desc false when absent.
Status JsonDecode(const json::Value& v, SortKey& s);

struct QuerySpec {
  std::vector<FilterItem> Filters;
  std::vector<SortKey> Sort;  // only the first three count
  std::optional<std::string> Search;

  bool operator==(const QuerySpec&) const = default;
};
// {"filters":[…],"sort":[…],"search":…|null}.
void JsonWrite(json::Writer& w, const QuerySpec& s);
void JsonFields(json::Binder& b, QuerySpec& s);

// One page of ids and the count of all matches. JSON keys ids, total.
struct QueryResult {
  std::vector<int64_t> IDs;
  int64_t Total = 0;

  bool operator==(const QueryResult&) const = default;
};
void JsonWrite(json::Writer& w, const QueryResult& r);

// One bound value of a compiled statement.
using QueryArg = std::variant<std::monostate, int64_t, double, std::string>;
// The bound values in placeholder order.
using QueryArgs = std::vector<QueryArg>;

// Record ids to (field key to value); a record's map holds only its non-NULL values.
using QueryValueMap = std::map<int64_t, std::map<std::string, json::Value>>;

// A page of ids (limit absent: all; offset absent: 0) in sort order, and the total.
Result<QueryResult> QueryRun(Q& q, FieldsEntity e, std::optional<int64_t> limit, std::optional<int64_t> offset,
                             const QuerySpec& spec);
// The number of live records that match (the sort is not looked at).
Result<int64_t> QueryCount(Q& q, FieldsEntity e, const QuerySpec& spec);
// The counts of several specs of one record type, each as QueryCount would give it (absent when
// its statement fails or runs past QueryCountLimit). The counts that would read the whole table
// share one pass over it. The indexes of the specs whose count ran past the limit go to slow.
Result<std::vector<std::optional<int64_t>>> QueryCounts(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                        std::vector<size_t>* slow = nullptr);
// QueryCounts, with the ids of the records counted: ids[i] holds spec i's, ascending (empty when
// its count is absent).
Result<std::vector<std::optional<int64_t>>> QueryCountIds(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                          std::vector<std::vector<int64_t>>& ids,
                                                          std::vector<size_t>* slow = nullptr);
// Which of the given records (live ones; the others match nothing) each spec matches now:
// per spec, their ids, ascending. Stopped at QueryCountLimit like a count (then a failure).
Result<std::vector<std::vector<int64_t>>> QueryMatchAmong(Q& q, FieldsEntity e, std::span<const QuerySpec> specs,
                                                          std::span<const int64_t> ids);

// How long one count statement of a saved view (its count, the trial run when it is saved) may
// run before SQLite is told to stop it. Tests lower it.
std::chrono::milliseconds QueryCountLimit();
void QuerySetCountLimit(std::chrono::milliseconds limit);

// Interrupts the statements run on q's connection once the limit has passed, while it lives (a
// progress handler: one connection holds one, so these do not nest).
class QueryDeadline {
 public:
  QueryDeadline(Q& q, std::chrono::milliseconds limit);
  ~QueryDeadline();
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;
  // Whether a statement was stopped.
  bool Fired() const { return fired_; }

 private:
  static int OnProgress(void* self);
  sqlite3* db_;
  std::chrono::steady_clock::time_point end_;
  bool fired_ = false;
};
// Whether the live record satisfies every item; true without a statement when there is none.
Result<bool> QueryMatches(Q& q, FieldsEntity e, std::span<const FilterItem> items, int64_t recordId);
// The values of the keys for the ids, soft-deleted records included. Keys that do not resolve
// and tags are left out; ids without a row are absent.
Result<QueryValueMap> QueryValues(Q& q, FieldsEntity e, std::span<const int64_t> ids,
                                  std::span<const std::string> keys);

// ---- compiler steps (also used by tests) -------------------------------------------------------

// The conjuncts of the filters, then of the search text; appends their arguments.
Result<std::vector<std::string>> QueryWhereSql(Q& q, FieldsEntity e, QueryArgs& args, const QuerySpec& spec);
// The count statement of a contact or company spec whose every condition reads one stored custom
// field with its expression index in place, walking that index alone: it holds the field's value
// of every live record, so neither the rows nor their JSON are read. None for any other spec.
// head is what it selects (the ids instead of the count for the view counter).
Result<std::optional<std::string>> queryIndexCountSql(Q& q, FieldsEntity e, QueryArgs& args, const QuerySpec& spec,
                                                      std::string_view head = "SELECT count(*) ");
// One condition; appends its arguments in placeholder order.
Result<std::string> queryCondSQL(Q& q, FieldsEntity e, QueryArgs& args, const Cond& c);
// The ORDER BY list: at most three keys, the record type's default when none applies, then the id.
Result<std::string> queryOrderSQL(Q& q, FieldsEntity e, std::span<const SortKey> sort);
// A point in time as SQL: Unix seconds, now, today, start_of_week, start_of_month,
// end_of_month, start_of_year, or a whole number of days such as -30d.
Result<std::string> queryDateSQL(const json::Value& v);
// The argument bound for a filter value compared with a field of kind k.
Result<QueryArg> queryScalar(const json::Value& v, Kind k);

}  // namespace qv::db
