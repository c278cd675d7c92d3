#include "db/bootstrap.h"

#include <algorithm>

#include "db/activities.h"
#include "db/rows.h"
#include "sqlite3.h"

namespace qv::db {

namespace {

constexpr std::string_view kMembers[] = {
    "pipelines",
    "stages",
    "lostReasons",
    "fieldDefs",
    "views",
    "plans",
    "planRuns",
    "templates",
    "snippets",
    "products",
    "retainerContactIds",
    "retainerCompanyIds",
    "tags",
    "companies",
    "contacts",
    "deals",
    "followups",
    "settings",
    "dealActivity",
    "dealStageSince",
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
};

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
  QV_TRY(s.Put("contacts", &Bootstrap::Contacts, ContactsListRows(q)));
  QV_TRY(s.Put("deals", &Bootstrap::Deals, DealsListBoard(q)));
  QV_TRY(s.Put("followups", &Bootstrap::Followups, FollowupsList(q, "active")));
  QV_TRY(s.Put("settings", &Bootstrap::Settings, SettingsGetAll(q)));
  QV_TRY(s.Put("dealActivity", &Bootstrap::DealActivity, ActivitiesLastActivityByDeal(q)));
  QV_TRY(s.Put("dealStageSince", &Bootstrap::DealStageSince, DealsStageSince(q)));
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

Result<std::string> BootstrapJSON(Q& q) {
  std::string out;
  json::Writer w(out, json::Options::Result());
  QV_TRY(inReadTx(q, [&]() -> Status {
    w.BeginObject();
    JsonSink sink{w, out};
    QV_TRY(load(q, sink));
    w.EndObject();
    return w.status();
  }));
  return out;
}

}  // namespace qv::db
