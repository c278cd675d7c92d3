#include "db/bootstrap.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "db/activities.h"
#include "db/dealsboard.h"
#include "db/rows.h"
#include "sqlite3.h"

namespace qv::db {

namespace {

constexpr std::string_view kMembers[] = {
    "pipelines", "stages",   "lostReasons",        "fieldDefs",          "views", "plans",     "planRuns", "templates",
    "snippets",  "products", "retainerContactIds", "retainerCompanyIds", "tags",  "companies", "contacts", "deals",
    "followups", "settings", "dealActivity",       "dealStageSince",
};

// Every live company with its custom values, read by column name.
Result<std::vector<Company>> liveCompanies(Q& q) {
  return QueryList<Company>(q, "SELECT * FROM companies WHERE deleted_at IS NULL ORDER BY name COLLATE NOCASE",
                            companiesFromRow);
}

// ---- writing ------------------------------------------------------------------------

template <class T>
void writeMember(json::Writer& w, const T& v) {
  w.Val(v);
}
void writeMember(json::Writer& w, const std::vector<DealTime>& pairs) {
  w.BeginArray();
  for (const auto& [id, at] : pairs) w.BeginArray().Int(id).Int(at).EndArray();
  w.EndArray();
}

template <class T>
constexpr bool kIsList = false;
template <class T>
constexpr bool kIsList<std::vector<T>> = !std::is_same_v<T, DealTime>;

// Receives each member in order: written as JSON, or kept in the record.
struct JsonSink {
  json::Writer& w;
  std::string& out;

  template <class T>
  Status Put(std::string_view key, T Bootstrap::*, Result<T> r) {
    if (!r) return Fail(std::move(r).error());
    w.Key(key);
    if constexpr (kIsList<T>) {
      writeList(*r);
    } else {
      writeMember(w, *r);
    }
    return {};
  }

  template <class T, class Load, class Write>
  Status Rows(std::string_view key, T Bootstrap::*, Load&&, Write&& write) {
    w.Key(key);
    return write(w);
  }

  // Long lists run to tens of megabytes. Growing the text by doubling copies it over and over,
  // so after a sample of rows the room for the rest is taken once, at a quarter above the
  // sample's size per row.
  template <class L>
  void writeList(const L& list) {
    constexpr size_t kSample = 64;
    w.BeginArray();
    size_t start = out.size(), i = 0;
    for (; i < list.size() && i < kSample; i++) w.Val(list[i]);
    if (i < list.size()) {
      size_t perRow = (out.size() - start) / i;
      size_t need = out.size() + perRow * (list.size() - i) / 4 * 5 + 4096;
      if (need > out.capacity()) out.reserve(need);
    }
    for (; i < list.size(); i++) w.Val(list[i]);
    w.EndArray();
  }
};
struct RecordSink {
  Bootstrap& b;
  template <class T>
  Status Put(std::string_view, T Bootstrap::*m, Result<T> r) {
    if (!r) return Fail(std::move(r).error());
    b.*m = std::move(*r);
    return {};
  }
  // The long lists: read through their list operation into the record.
  template <class T, class Load, class Write>
  Status Rows(std::string_view key, T Bootstrap::*m, Load&& load, Write&&) {
    return Put(key, m, load());
  }
};

// Tag ids of every contact, by contact id, ascending.
Result<std::unordered_map<int64_t, std::vector<int64_t>>> contactTags(Q& q) {
  std::unordered_map<int64_t, std::vector<int64_t>> tags;
  auto rows = QV_TRY(q.Query("SELECT contact_id, tag_id FROM contact_tags ORDER BY contact_id, tag_id"));
  while (rows.Next()) tags[rows.row().Int(0)].push_back(rows.row().Int(1));
  QV_TRY(rows.Error());
  return tags;
}

void optText(json::Writer& w, const Row& r, int i) {
  if (r.IsNull(i))
    w.Null();
  else
    w.String(r.TextView(i));
}
void optInt(json::Writer& w, const Row& r, int i) {
  if (r.IsNull(i))
    w.Null();
  else
    w.Int(r.Int(i));
}

// The contacts member as ContactRow writes it, from kContactsListRowsSQL's rows.
Status writeContacts(Q& q, json::Writer& w) {
  auto tags = QV_TRY(contactTags(q));
  auto rows = QV_TRY(q.Query(kContactsListRowsSQL));
  w.BeginArray();
  while (rows.Next()) {
    const Row& r = rows.row();
    if (r.ColumnCount() != 9) return Fail(Err::Plain("contacts: the list statement changed its columns"));
    const int64_t id = r.Int(0);
    w.BeginObject().Member("id", id).Key("name").String(r.TextView(1)).Key("email");
    optText(w, r, 2);
    w.Key("companyId");
    optInt(w, r, 3);
    w.Key("tagIds").BeginArray();
    if (auto it = tags.find(id); it != tags.end()) {
      for (int64_t t : it->second) w.Int(t);
    }
    w.EndArray().Key("lastContactedAt");
    optInt(w, r, 4);
    w.Member("createdAt", r.Int(5)).Key("lifecycle").String(r.TextView(6)).Member("score", r.Int(7)).Key("source");
    optText(w, r, 8);
    w.EndObject();
  }
  QV_TRY(rows.Error());
  w.EndArray();
  return {};
}

// [a, b] pairs of the first two columns of each row.
template <class... A>
Status writePairs(Q& q, json::Writer& w, std::string_view sql, const A&... args) {
  auto rows = QV_TRY(q.Query(sql, args...));
  w.BeginArray();
  while (rows.Next()) w.BeginArray().Int(rows.row().Int(0)).Int(rows.row().Int(1)).EndArray();
  QV_TRY(rows.Error());
  w.EndArray();
  return {};
}

// Every member, in order. Retainers are read first and handed over at their place.
template <class Sink>
Status load(Q& q, Sink& s) {
  Retainers ret = QV_TRY(ReportsRetainers(q));
  QV_TRY(s.Put("pipelines", &Bootstrap::Pipelines, PipelinesList(q)));
  QV_TRY(s.Put("stages", &Bootstrap::Stages, StagesList(q)));
  QV_TRY(s.Put("lostReasons", &Bootstrap::LostReasons, ReportsLostReasonList(q)));
  QV_TRY(s.Put("fieldDefs", &Bootstrap::FieldDefs, FieldsList(q)));
  QV_TRY(s.Put("views", &Bootstrap::Views, ViewsList(q)));
  QV_TRY(s.Put("plans", &Bootstrap::Plans, PlansList(q)));
  QV_TRY(s.Put("planRuns", &Bootstrap::PlanRuns, PlansRunsRecent(q)));
  QV_TRY(s.Put("templates", &Bootstrap::Templates, TemplatesList(q)));
  QV_TRY(s.Put("snippets", &Bootstrap::Snippets, TemplatesSnippetList(q)));
  QV_TRY(s.Put("products", &Bootstrap::Products, QuotesProductList(q)));
  using Ids = Result<std::vector<int64_t>>;
  QV_TRY(s.Put("retainerContactIds", &Bootstrap::RetainerContactIDs, Ids(std::move(ret.ContactIDs))));
  QV_TRY(s.Put("retainerCompanyIds", &Bootstrap::RetainerCompanyIDs, Ids(std::move(ret.CompanyIDs))));
  QV_TRY(s.Put("tags", &Bootstrap::Tags, TagsList(q)));
  QV_TRY(s.Put("companies", &Bootstrap::Companies, liveCompanies(q)));
  QV_TRY(s.Rows(
      "contacts", &Bootstrap::Contacts, [&] { return ContactsListRows(q); },
      [&](json::Writer& w) { return writeContacts(q, w); }));
  QV_TRY(s.Put("deals", &Bootstrap::Deals, DealsListBoard(q)));
  QV_TRY(s.Put("followups", &Bootstrap::Followups, FollowupsList(q, "active")));
  QV_TRY(s.Put("settings", &Bootstrap::Settings, SettingsGetAll(q)));
  QV_TRY(s.Rows(
      "dealActivity", &Bootstrap::DealActivity, [&] { return ActivitiesLastActivityByDeal(q); },
      [&](json::Writer& w) { return writePairs(q, w, kActivitiesLastByDealSQL); }));
  QV_TRY(s.Rows(
      "dealStageSince", &Bootstrap::DealStageSince, [&] { return DealsStageSince(q); },
      [&](json::Writer& w) -> Status {
        const bool indexed = QV_TRY(DealsBoardIndexed(q));
        return writePairs(q, w, indexed ? kDealsStageSinceSQL : kDealsStageSincePlainSQL,
                          q.Now() - kDealsBoardClosedWindow);
      }));
  return {};
}

// Runs fn inside a deferred read transaction, unless the caller already holds one, so that
// every statement of the snapshot reads the same committed state.
Status inReadTx(Q& q, const std::function<Status()>& fn) {
  if (!sqlite3_get_autocommit(q.Raw())) return fn();
  QV_TRY(q.Exec("BEGIN"));
  struct End {
    Q& q;
    bool done = false;
    ~End() {
      if (!done) (void)q.Exec("ROLLBACK");
    }
  } end{q};
  QV_TRY(fn());
  end.done = true;
  if (auto c = q.Exec("COMMIT"); !c) {
    (void)q.Exec("ROLLBACK");
    return Fail(std::move(c).error());
  }
  return {};
}

}  // namespace

void JsonWrite(json::Writer& w, const Bootstrap& b) {
  auto m = [&](std::string_view key, const auto& v) {
    w.Key(key);
    writeMember(w, v);
  };
  w.BeginObject();
  m("pipelines", b.Pipelines);
  m("stages", b.Stages);
  m("lostReasons", b.LostReasons);
  m("fieldDefs", b.FieldDefs);
  m("views", b.Views);
  m("plans", b.Plans);
  m("planRuns", b.PlanRuns);
  m("templates", b.Templates);
  m("snippets", b.Snippets);
  m("products", b.Products);
  m("retainerContactIds", b.RetainerContactIDs);
  m("retainerCompanyIds", b.RetainerCompanyIDs);
  m("tags", b.Tags);
  m("companies", b.Companies);
  m("contacts", b.Contacts);
  m("deals", b.Deals);
  m("followups", b.Followups);
  m("settings", b.Settings);
  m("dealActivity", b.DealActivity);
  m("dealStageSince", b.DealStageSince);
  w.EndObject();
}

std::span<const std::string_view> BootstrapMembers() { return kMembers; }

Result<Bootstrap> BootstrapLoad(Q& q) {
  Bootstrap b;
  RecordSink sink{b};
  QV_TRY(inReadTx(q, [&] { return load(q, sink); }));
  return b;
}

// The size of the last snapshot written: the next one takes its room at once instead of
// doubling its way up through tens of megabytes.
static std::atomic<size_t> lastSize{0};

Result<std::string> BootstrapJSON(Q& q) {
  std::string out;
  if (size_t hint = lastSize.load(std::memory_order_relaxed)) out.reserve(hint + hint / 8);
  json::Writer w(out, json::Options::Result());
  QV_TRY(inReadTx(q, [&]() -> Status {
    w.BeginObject();
    JsonSink sink{w, out};
    QV_TRY(load(q, sink));
    w.EndObject();
    return w.status();
  }));
  lastSize.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace qv::db
