#include "db/views.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <set>

#include "apperr/error.h"
#include "db/catalog.h"
#include "db/fieldindexes.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/tablerows.h"
#include "formula/expr.h"
#include "json/json.h"

namespace qv::db {

namespace {

#define QV_VIEWS_SELECT "SELECT id, entity, name, filters, sort, columns, group_by, layout, pinned, position FROM views"

// The list a stored JSON text holds, or an empty list when the text is absent or does not
// read as one.
template <class T>
std::vector<T> listFromText(const std::optional<std::string>& text) {
  std::vector<T> out;
  if (!text) return out;
  auto v = json::Parse(*text);
  if (!v || !v->IsArray() || !json::Decode(*v, out)) out.clear();
  return out;
}

Result<View> viewsFromRow(const Row& r) {
  View v;
  int64_t id = 0;
  std::string filters;
  std::string entity;
  std::optional<std::string> sort, columns;
  QV_TRY(r.Scan(id, entity, v.Name, filters, sort, columns, v.GroupBy, v.Layout, v.Pinned, v.Position));
  v.ID = id;
  v.Entity = FieldsEntityParse(entity).value_or(FieldsEntity::Contact);
  v.Filters = json::Parse(filters) ? std::move(filters) : std::string("[]");
  v.Sort = listFromText<SortKey>(sort);
  v.Columns = listFromText<std::string>(columns);
  return v;
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------------

void JsonWrite(json::Writer& w, const View& v) {
  w.BeginObject().Member("id", v.ID).Member("entity", v.Entity).Member("name", v.Name).Key("filters");
  if (v.Filters)
    w.Raw(*v.Filters);
  else
    w.Null();
  w.Member("sort", v.Sort)
      .Member("columns", v.Columns)
      .Member("groupBy", v.GroupBy)
      .Member("layout", v.Layout)
      .Member("pinned", v.Pinned)
      .Member("position", v.Position)
      .EndObject();
}

Status JsonDecode(const json::Value& v, View& out) {
  if (v.IsNull()) return {};
  View r;
  json::Value filters;
  json::Binder b(v, "db.View");
  b.Field("id", r.ID)
      .Field("entity", r.Entity)
      .Field("name", r.Name)
      .Field("filters", filters)
      .Field("sort", r.Sort)
      .Field("columns", r.Columns)
      .Field("groupBy", r.GroupBy)
      .Field("layout", r.Layout)
      .Field("pinned", r.Pinned)
      .Field("position", r.Position);
  QV_TRY(b.Done());
  if (!filters.IsNull()) r.Filters = json::Encode(filters, json::Options{json::Style::Plain, false});
  out = std::move(r);
  return {};
}

void JsonWrite(json::Writer& w, const ViewCount& c) { w.BeginArray().Int(c.ViewID).Val(c.Count).EndArray(); }

// ---- derived --------------------------------------------------------------------------------

std::vector<FilterItem> ViewFilterItems(const View& v) {
  std::vector<FilterItem> items;
  if (!v.Filters) return items;
  auto parsed = json::Parse(*v.Filters);
  if (!parsed || !parsed->IsArray() || !json::Decode(*parsed, items)) items.clear();
  return items;
}

QuerySpec ViewSpec(const View& v) { return QuerySpec{ViewFilterItems(v), v.Sort, std::nullopt}; }

std::vector<std::string> ViewFieldKeys(const View& v) {
  std::vector<std::string> keys;
  for (const FilterItem& it : ViewFilterItems(v)) {
    if (!it.IsOr) {
      keys.push_back(it.Cond.Field);
      continue;
    }
    for (const Cond& c : it.Or) keys.push_back(c.Field);
  }
  for (const SortKey& s : v.Sort) keys.push_back(s.Field);
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// ---- reads ----------------------------------------------------------------------------------

Result<std::vector<View>> ViewsList(Q& q) {
  return QueryList<View>(q, QV_VIEWS_SELECT " ORDER BY entity, position, id", viewsFromRow);
}

Result<View> ViewsGet(Q& q, int64_t id) {
  auto v = QueryRow<View>(q, QV_VIEWS_SELECT " WHERE id = ?1", viewsFromRow, id);
  if (!v && v.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("view"));
  return v;
}

Result<std::vector<std::string>> ViewsUsingField(Q& q, FieldsEntity e, std::string_view key) {
  auto views = QV_TRY(ViewsList(q));
  std::vector<std::string> names;
  for (const View& v : views) {
    if (v.Entity != e) continue;
    auto keys = ViewFieldKeys(v);
    if (std::ranges::binary_search(keys, key)) names.push_back(v.Name);
  }
  return names;
}

Result<std::vector<ViewCount>> ViewsCounts(Q& q) { return ViewsCountsUpdate(q, {}, ViewsStale{.All = true}); }

namespace {

// What a built-in field reads beyond its record type's own tables.
struct BuiltinReads {
  FieldsEntity entity;
  std::string_view key;
  std::string_view tables[4];  // empty past the last
};
// Every built-in field whose SQL reads another table: a write to one of these tables can move
// the count of a view on the field although its record type's rows stayed as they were.
const BuiltinReads kBuiltinReads[] = {
    {FieldsEntity::Contact, "tags", {"contact_tags", "tags"}},
    {FieldsEntity::Contact, "open_followups", {"followups"}},
    {FieldsEntity::Company, "open_deal_value", {"deals", "stages", "contacts", "settings"}},
    {FieldsEntity::Deal, "days_in_stage", {"deal_stage_events"}},
    {FieldsEntity::Deal, "days_since_activity", {"activities"}},
};

// For each table another record type's fields read: the reference column by which all of them
// read it (or, via a contact, the column naming the contact whose company is the record), so that
// the values that column held in the changed rows are the records whose values those rows can
// move. A table read that is not here is counted in full when it changes.
struct ReadKey {
  FieldsEntity entity;
  std::string_view table, column;
  bool viaContact = false;
};
const ReadKey kReadKeys[] = {
    {FieldsEntity::Contact, "followups", "contact_id"}, {FieldsEntity::Company, "contacts", "company_id"},
    {FieldsEntity::Company, "deals", "company_id"},     {FieldsEntity::Company, "deals", "contact_id", true},
    {FieldsEntity::Deal, "activities", "deal_id"},      {FieldsEntity::Deal, "deal_stage_events", "deal_id"},
};
// Past this many records to read again, a full count is the cheaper pass.
constexpr size_t kReadAgainMost = 4 * kRowsNoted;

// The tables that change what every view means or how it compiles.
bool ChangesEveryView(std::string_view t) {
  return t == "*" || t == "views" || t == "field_defs" || t == "field_indexes" || t == "field_value_archive";
}

// Adds what the field named key (as written in a filter, or a formula's lower-cased name)
// reads. seen holds the calculated fields met on the way, so that a chain is followed once.
Status AddFieldTables(Q& q, FieldsEntity e, const std::string& key, std::set<std::string>& seen,
                      std::set<std::string>& out) {
  if (const BuiltinField* b = QueryBuiltin(e, key)) {
    for (const BuiltinReads& r : kBuiltinReads) {
      if (r.entity != e || r.key != b->key) continue;
      for (std::string_view t : r.tables) {
        if (!t.empty()) out.emplace(t);
      }
    }
    return {};
  }
  if (!seen.insert(key).second) return {};
  auto def = QV_TRY(FieldsByKey(q, e, key));
  if (!def || def->Kind != FieldType::Calculated || !def->Expression) return {};
  // The names the formula uses, as its compiler asks for them.
  std::vector<std::string> names;
  formula::Resolver resolve = [&](std::string_view name) -> Result<std::optional<formula::FieldSql>> {
    names.push_back(formula::ExprLower(name));
    return QueryFieldSql(q, e, name, 1);
  };
  (void)formula::ExprCompileWith(*def->Expression, resolve);
  for (const std::string& n : names) QV_TRY(AddFieldTables(q, e, n, seen, out));
  return {};
}

}  // namespace

bool ViewsStale::Touches(std::span<const std::string> reads) const {
  if (All) return true;
  for (const std::string& t : reads) {
    if (std::ranges::binary_search(Tables, t)) return true;
  }
  return false;
}

ViewsStale ViewsStaleAfter(std::span<const std::string> tables) {
  ViewsStale out;
  for (const std::string& t : tables) {
    if (ChangesEveryView(t)) out.All = true;
    out.Tables.push_back(t);
  }
  std::ranges::sort(out.Tables);
  out.Tables.erase(std::unique(out.Tables.begin(), out.Tables.end()), out.Tables.end());
  return out;
}

Result<std::vector<std::string>> ViewTables(Q& q, const View& v) {
  std::set<std::string> out;
  switch (v.Entity) {
    case FieldsEntity::Contact: out.insert("contacts"); break;
    case FieldsEntity::Company: out.insert("companies"); break;
    case FieldsEntity::Deal: out.insert({"deals", "stages", "pipelines"}); break;
  }
  std::set<std::string> seen;
  for (const std::string& key : ViewFieldKeys(v)) QV_TRY(AddFieldTables(q, v.Entity, key, seen, out));
  // Whatever reads the time, a field, a formula or a relative date, does so through unixepoch().
  QueryArgs args;
  if (auto where = QueryWhereSql(q, v.Entity, args, ViewSpec(v))) {
    for (const std::string& w : *where) {
      if (w.find("unixepoch(") != std::string::npos) {
        out.emplace(kViewsClock);
        break;
      }
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

ViewsStale ViewsStaleBetween(const DB& db, const TableWriteCounts& before, const TableWriteCounts& now) {
  ViewsStale out = ViewsStaleAfter(TablesChanged(before, now));
  if (out.All) return out;
  for (const std::string& t : out.Tables) {
    auto was = before.find(t);
    auto is = now.find(t);
    const uint64_t after = was == before.end() ? 0 : was->second, upTo = is == now.end() ? 0 : is->second;
    auto rows = RowsChanged(db, t, after, upTo);
    if (rows) out.Rows.emplace(t, std::move(*rows));
    for (const KeyColumn& k : kKeyColumns) {
      if (k.table != t) continue;
      if (auto keys = KeysChanged(db, t, k.column, after, upTo))
        out.Keys.emplace(std::string(k.table) + "." + std::string(k.column), std::move(*keys));
    }
  }
  return out;
}

namespace {

// The table whose rows are a record type's records.
std::string_view RecordTable(FieldsEntity e) {
  switch (e) {
    case FieldsEntity::Company: return "companies";
    case FieldsEntity::Deal: return "deals";
    default: return "contacts";
  }
}

// The records whose match the write can have moved, when they are known and few: the changed
// rows of the view's own table, and for each other changed table it reads, the records its
// changed rows referred to before and after (kReadKeys). Absent when a full count is needed.
Result<std::optional<std::vector<int64_t>>> RecordsToRead(Q& q, const ViewsStale& stale, FieldsEntity e,
                                                          std::span<const std::string> reads) {
  const std::string_view own = RecordTable(e);
  std::vector<int64_t> ids;
  for (const std::string& t : reads) {
    if (!std::ranges::binary_search(stale.Tables, t)) continue;
    if (t == own) {
      auto it = stale.Rows.find(own);
      if (it == stale.Rows.end()) return std::nullopt;
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      continue;
    }
    bool mapped = false;
    for (const ReadKey& k : kReadKeys) {
      if (k.entity != e || k.table != t) continue;
      mapped = true;
      auto it = stale.Keys.find(std::string(k.table) + "." + std::string(k.column));
      if (it == stale.Keys.end() || it->second.size() > kReadAgainMost) return std::nullopt;
      if (!k.viaContact) {
        ids.insert(ids.end(), it->second.begin(), it->second.end());
        continue;
      }
      // The contacts' companies now: a contact whose company changed also changed the contacts
      // table, whose noted values name the company it left.
      json::Writer w;
      w.BeginArray();
      for (int64_t id : it->second) w.Int(id);
      w.EndArray();
      auto companies = QV_TRY(QueryList<int64_t>(
          q,
          "SELECT DISTINCT company_id FROM contacts WHERE id IN (SELECT value FROM json_each(?1)) "
          "AND company_id IS NOT NULL",
          [](const Row& r) -> Result<int64_t> { return r.Int(0); }, w.Take()));
      ids.insert(ids.end(), companies.begin(), companies.end());
    }
    if (!mapped) return std::nullopt;
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kReadAgainMost) return std::nullopt;
  return ids;
}

bool SameLocalDay(int64_t a, int64_t b) {
  const time_t ta = time_t(a), tb = time_t(b);
  struct tm da {
  }, db{};
  if (!localtime_r(&ta, &da) || !localtime_r(&tb, &db)) return false;
  return da.tm_year == db.tm_year && da.tm_yday == db.tm_yday;
}

// members with the ids in rows made to be exactly those of them in matched (both ascending).
void Refresh(std::vector<int64_t>& members, std::span<const int64_t> rows, std::span<const int64_t> matched) {
  std::vector<int64_t> out;
  out.reserve(members.size() + matched.size());
  // The members not among rows, merged with the matched ones.
  std::vector<int64_t> kept;
  kept.reserve(members.size());
  std::ranges::set_difference(members, rows, std::back_inserter(kept));
  std::ranges::set_union(kept, matched, std::back_inserter(out));
  members = std::move(out);
}

// ViewsTallyUpdate; without keep, views counted in full keep no records (a count alone is
// cheaper), so the next write counts them in full again.
Status TallyUpdate(Q& q, ViewsTally& tally, const ViewsStale& stale, std::vector<int64_t>* slow, bool keep) {
  auto views = QV_TRY(ViewsList(q));
  const int64_t now = int64_t(std::time(nullptr));
  ViewsTally next;
  // The views to count in full, by record type, so that each type's are counted together:
  // where their counts go, and their specs.
  struct Batch {
    std::vector<size_t> at;
    std::vector<QuerySpec> specs;
  };
  std::map<FieldsEntity, Batch> recount;
  // The views to read again by some of their records, by record type and those records.
  std::map<std::pair<FieldsEntity, std::vector<int64_t>>, Batch> reread;
  for (const View& v : views) {
    if (!v.Pinned) continue;
    const int64_t id = *v.ID;
    auto kept = std::ranges::find(tally.Counts, id, &ViewCount::ViewID);
    auto members = tally.Members.find(id);
    auto fullAt = tally.FullAt.find(id);
    std::optional<std::vector<int64_t>> records;
    if (!stale.All && kept != tally.Counts.end()) {
      // A view whose tables cannot be told is counted again.
      auto reads = ViewTables(q, v);
      // The counter's tally: a count that moves with the time alone is redone each new day, and
      // read again by records only shortly after a full count.
      bool fresh = true, today = true;
      if (keep && reads && std::ranges::binary_search(*reads, kViewsClock)) {
        const int64_t at = fullAt == tally.FullAt.end() ? 0 : fullAt->second;
        today = SameLocalDay(at, now);
        fresh = today && now - at <= kViewsClockSlack;
      }
      if (reads && !stale.Touches(*reads) && today) {
        next.Counts.push_back(*kept);
        if (members != tally.Members.end()) next.Members.emplace(id, std::move(members->second));
        if (fullAt != tally.FullAt.end()) next.FullAt.emplace(id, fullAt->second);
        continue;
      }
      if (reads && fresh && kept->Count && members != tally.Members.end() && stale.Touches(*reads))
        records = QV_TRY(RecordsToRead(q, stale, v.Entity, *reads));
      if (records) {
        next.Members.emplace(id, std::move(members->second));
        if (fullAt != tally.FullAt.end()) next.FullAt.emplace(id, fullAt->second);
      }
    }
    Batch& b = records ? reread[{v.Entity, std::move(*records)}] : recount[v.Entity];
    b.at.push_back(next.Counts.size());
    b.specs.push_back(ViewSpec(v));
    next.Counts.push_back(ViewCount{id, std::nullopt});
  }
  for (auto& [key, b] : reread) {
    const auto& [entity, rows] = key;
    auto matched = rows.empty()
                       ? Result<std::vector<std::vector<int64_t>>>(std::vector<std::vector<int64_t>>(b.specs.size()))
                       : QueryMatchAmong(q, entity, b.specs, rows);
    if (!matched) {
      // Counted in full instead.
      Batch& full = recount[entity];
      for (size_t k = 0; k < b.at.size(); k++) {
        full.at.push_back(b.at[k]);
        full.specs.push_back(std::move(b.specs[k]));
      }
      continue;
    }
    for (size_t k = 0; k < b.at.size(); k++) {
      ViewCount& c = next.Counts[b.at[k]];
      std::vector<int64_t>& m = next.Members[c.ViewID];
      Refresh(m, rows, (*matched)[k]);
      c.Count = int64_t(m.size());
    }
  }
  for (const auto& [entity, b] : recount) {
    std::vector<size_t> late;
    std::vector<std::vector<int64_t>> ids;
    auto counts = QV_TRY(keep ? QueryCountIds(q, entity, b.specs, ids, &late) : QueryCounts(q, entity, b.specs, &late));
    for (size_t k = 0; k < b.at.size(); k++) {
      ViewCount& c = next.Counts[b.at[k]];
      c.Count = counts[k];
      next.FullAt[c.ViewID] = now;
      if (keep && counts[k])
        next.Members[c.ViewID] = std::move(ids[k]);
      else
        next.Members.erase(c.ViewID);
    }
    if (slow) {
      for (size_t k : late) slow->push_back(next.Counts[b.at[k]].ViewID);
    }
  }
  tally = std::move(next);
  return {};
}

}  // namespace

Status ViewsTallyUpdate(Q& q, ViewsTally& tally, const ViewsStale& stale, std::vector<int64_t>* slow) {
  Status st = TallyUpdate(q, tally, stale, slow, true);
  // Records may have moved out of it on the way.
  if (!st) tally = ViewsTally{};
  return st;
}

Result<std::vector<ViewCount>> ViewsCountsUpdate(Q& q, const std::vector<ViewCount>& last, const ViewsStale& stale,
                                                 std::vector<int64_t>* slow) {
  ViewsTally tally{last, {}};
  QV_TRY(TallyUpdate(q, tally, stale, slow, false));
  return std::move(tally.Counts);
}

// ---- writes ---------------------------------------------------------------------------------

Result<View> ViewsSave(Q& q, const View& in) {
  const std::string name(UnicodeTrim(in.Name));
  if (name.empty()) return Fail(apperr::Validation("View name is required"));

  json::Value filters;
  if (in.Filters) {
    if (auto parsed = json::Parse(*in.Filters)) filters = fieldsCanon(*parsed);
  }
  if (!filters.IsArray()) return Fail(apperr::Validation("Filters must be a list"));
  std::vector<FilterItem> items;
  if (Status st = json::Decode(filters, items); !st) return Fail(apperr::Validation("Filters: %s", st.error().Text()));

  // A stored view keeps its record type, so it is checked and test-run as that type whatever
  // the call says.
  FieldsEntity entity = in.Entity;
  if (in.ID) entity = QV_TRY(ViewsGet(q, *in.ID)).Entity;

  if (in.Layout != "table" && !(in.Layout == "board" && entity == FieldsEntity::Deal))
    return Fail(apperr::Validation("Only deal views can use the board layout"));

  {
    // The trial run stops at the count limit: a view that cannot be counted in time is refused
    // here rather than left to stall every count after it.
    QueryDeadline bound(q, QueryCountLimit());
    auto trial = QueryRun(q, entity, 0, std::nullopt, QuerySpec{std::move(items), in.Sort, std::nullopt});
    if (bound.Fired()) return Fail(apperr::Validation(kViewsTooSlow));
    if (!trial) return Fail(trial.error());
  }

  const std::string filtersText = fieldsJSON(filters);
  std::optional<std::string> sortText, columnsText;
  if (!in.Sort.empty()) sortText = json::Encode(in.Sort, json::Options::Canonical());
  if (!in.Columns.empty()) columnsText = json::Encode(in.Columns, json::Options::Canonical());

  int64_t id = 0;
  if (in.ID) {
    id = *in.ID;
    QV_TRY(
        q.Exec("UPDATE views SET name = ?2, filters = ?3, sort = ?4, columns = ?5, group_by = ?6, layout = ?7, "
               "pinned = ?8 WHERE id = ?1",
               id, name, filtersText, sortText, columnsText, in.GroupBy, in.Layout, in.Pinned));
  } else {
    const std::string_view ent = AsStr(entity);
    int64_t pos =
        QV_TRY(QueryOne<int64_t>(q, "SELECT coalesce(max(position) + 1, 0) FROM views WHERE entity = ?1", ent));
    auto r =
        QV_TRY(q.Exec("INSERT INTO views (entity, name, filters, sort, columns, group_by, layout, pinned, position) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      ent, name, filtersText, sortText, columnsText, in.GroupBy, in.Layout, in.Pinned, pos));
    id = r.lastInsertId;
  }
  QV_TRY(QuerySyncIndexes(q));
  return ViewsGet(q, id);
}

Status ViewsDelete(Q& q, int64_t id) {
  QV_TRY(q.Exec("DELETE FROM views WHERE id = ?1", id));
  return QuerySyncIndexes(q);
}

Result<std::vector<View>> ViewsReorder(Q& q, std::span<const int64_t> ids) {
  for (size_t i = 0; i < ids.size(); i++)
    QV_TRY(q.Exec("UPDATE views SET position = ?2 WHERE id = ?1", ids[i], int64_t(i)));
  return ViewsList(q);
}

}  // namespace qv::db
