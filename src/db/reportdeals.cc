// The deal reports: pipeline, forecast, win rate, sales cycle and stage conversion.
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>

#include "db/ids.h"
#include "db/reportframe.h"

namespace qv::db {

namespace {

constexpr int64_t kForecastWindow = 15'552'000;  // 180 days
constexpr std::string_view kStageSep = " \u25B8 ";
// Beyond this many records a kind reads their linked rows in one pass rather than by lookups.
constexpr size_t kLookupMost = 2'000;

// Runs fn over the ids in chunks, each as one JSON array text bound to ?1.
template <class F>
Status inChunks(const std::vector<int64_t>& ids, F&& fn) {
  constexpr size_t kChunk = 20'000;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const std::string list = IdsJSON(std::span(ids).subspan(at, std::min(kChunk, ids.size() - at)));
    QV_TRY(fn(list));
  }
  return {};
}

}  // namespace

Result<std::vector<ReportRow>> ReportsPipeline(Q& q, const ReportConfig& cfg) {
  const bool byMonth = cfg.GroupBy && *cfg.GroupBy == "month";
  ReportsRows rows;
  if (!byMonth) {
    auto st =
        QV_TRY(q.Query("SELECT s.id, p.name, s.name FROM stages s JOIN pipelines p ON p.id = s.pipeline_id "
                       "WHERE s.kind = 'open' AND p.archived_at IS NULL AND (?1 IS NULL OR p.id = ?1) "
                       "ORDER BY p.position, p.id, s.position, s.id",
                       cfg.PipelineID));
    while (st.Next()) {
      int64_t id = 0;
      std::string pipeline, stage;
      QV_TRY(st.row().Scan(id, pipeline, stage));
      rows.At(std::to_string(id), cfg.PipelineID ? stage : pipeline + std::string(kStageSep) + stage);
    }
    QV_TRY(st.Error());
  }
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, {.Open = true, .MonthExpected = byMonth}))) {
    if (d.Kind != "open") continue;
    ReportsAcc* row;
    if (byMonth) {
      row = d.MonthExpected ? &rows.At(*d.MonthExpected, *d.MonthExpected) : &rows.At("none", "No close date");
    } else {
      std::string key = std::to_string(d.StageID);
      row = &rows.At(key, key);
    }
    row->Add("open:" + d.Currency, d.Value);
    row->Add("weighted:" + d.Currency, ReportsWeighted(d.Value, d.Probability));
    row->Add("count", 1);
    row->Id(d.ID);
  }
  auto& list = rows.List();
  if (byMonth) {
    std::ranges::stable_sort(list, [](const ReportsAcc& a, const ReportsAcc& b) {
      bool an = a.Key == "none", bn = b.Key == "none";
      if (an != bn) return bn;
      return a.Key < b.Key;
    });
  }
  return ReportsFinish(list);
}

Result<std::vector<ReportRow>> ReportsForecast(Q& q, const ReportConfig& cfg) {
  const int64_t to = cfg.To ? *cfg.To : q.Now();
  const int64_t from = cfg.From ? *cfg.From : to - kForecastWindow;
  const auto months = QV_TRY(ReportsMonthsBetween(q, from, to));
  ReportsRows rows;
  for (const auto& m : months) rows.At(m, m);
  if (months.empty()) return std::vector<ReportRow>{};

  // Every snapshot of the series in one read, not one per month.
  auto snaps =
      QV_TRY(q.Query("SELECT month, currency, weighted_cents FROM forecast_snapshots WHERE month BETWEEN ?1 AND ?2 "
                     "ORDER BY month, currency",
                     months.front(), months.back()));
  while (snaps.Next()) {
    std::string month, currency;
    int64_t cents = 0;
    QV_TRY(snaps.row().Scan(month, currency, cents));
    if (auto* r = rows.Find(month)) r->Add("forecast:" + currency, cents);
  }
  QV_TRY(snaps.Error());

  // Deals closed from the first month's start to the last month's end: the months' own bounds,
  // unbounded on a side whose bound the conversion does not confirm.
  ReportsNeed need{.Won = true, .MonthClosed = true, .ClosedOnly = true};
  {
    ReportsLocalPeriods local(q, ReportsLocalPeriods::Unit::Month);
    if (auto first = QV_TRY(local.SpanOf(from))) need.ClosedFrom = first->Start;
    if (auto last = QV_TRY(local.SpanOf(to))) need.ClosedTo = last->End - 1;
  }
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, need))) {
    if (d.Kind != "won" || !d.MonthClosed) continue;
    if (auto* r = rows.Find(*d.MonthClosed)) {
      r->Add("won:" + d.Currency, d.Value);
      r->Id(d.ID);
    }
  }
  return ReportsFinish(rows.List());
}

namespace {

// Won and lost counted in plain numbers by row, written into the rows at the end.
struct WinTally {
  ReportsRows rows;
  std::vector<std::array<int64_t, 2>> counts;  // by row: won, lost

  int32_t Row(const std::string& key, std::string_view label) {
    const ReportsAcc& r = rows.At(key, label);
    const size_t i = size_t(&r - rows.List().data());
    if (i >= counts.size()) counts.resize(i + 1, {0, 0});
    return int32_t(i);
  }
  void Count(int32_t row, bool won, int64_t id) {
    ++counts[size_t(row)][won ? 0 : 1];
    rows.List()[size_t(row)].Id(id);
  }
  std::vector<ReportRow> Finish() {
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i][0] > 0) rows.List()[i].Add("won", counts[i][0]);
      if (counts[i][1] > 0) rows.List()[i].Add("lost", counts[i][1]);
    }
    rows.SortByKey();
    std::vector<ReportRow> out;
    for (const auto& a : rows.List()) {
      ReportRow r = a.Row();
      int64_t won = a.Sums.contains("won") ? a.Sums.at("won") : 0;
      int64_t lost = a.Sums.contains("lost") ? a.Sums.at("lost") : 0;
      r.Values["rate"] = ReportsPercent(won, won + lost);
      out.push_back(std::move(r));
    }
    return out;
  }
};

Result<std::vector<ReportRow>> winRateByMonth(Q& q, const ReportConfig& cfg) {
  const ReportsNeed need{
      .Won = true, .Lost = true, .MonthClosed = true, .ClosedOnly = true, .ClosedFrom = cfg.From, .ClosedTo = cfg.To};
  WinTally t;
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, need))) {
    if (!((d.Kind == "won" || d.Kind == "lost") && d.Closed && ReportsInWindow(*d.Closed, cfg))) continue;
    const std::string& m = d.MonthClosed.value_or("");
    t.Count(t.Row(m, m), d.Kind == "won", d.ID);
  }
  return t.Finish();
}

// By the contact's source: each source text is given its row once, when first met.
Result<std::vector<ReportRow>> winRateBySource(Q& q, const ReportConfig& cfg) {
  const ReportsClosed sel = QV_TRY(ReportsClosedDeals(q, cfg, true));
  WinTally t;
  std::vector<int32_t> rowOf(sel.Sources.size(), -1);  // by source text
  int32_t noSource = -1;
  for (const auto& d : sel.Deals) {
    const std::string* text = d.Source >= 0 ? &sel.Sources[size_t(d.Source)] : nullptr;
    int32_t& row = text ? rowOf[size_t(d.Source)] : noSource;
    if (row < 0) {
      auto [key, label] = ReportsSourceKey(text ? std::string_view(*text) : std::string_view());
      row = t.Row(key, label);
    }
    t.Count(row, d.Won, d.ID);
  }
  return t.Finish();
}

// By the contact's tags: a deal counts once in the row of each tag of its contact, else in
// "No tag". The links are read for all the deals' contacts together and listed by contact.
Result<std::vector<ReportRow>> winRateByTag(Q& q, const ReportConfig& cfg) {
  const ReportsClosed sel = QV_TRY(ReportsClosedDeals(q, cfg, false));
  std::vector<int64_t> contacts;
  contacts.reserve(sel.Deals.size());
  for (const auto& d : sel.Deals) {
    if (d.HasContact) contacts.push_back(d.ContactID);
  }
  std::ranges::sort(contacts);
  contacts.erase(std::ranges::unique(contacts).begin(), contacts.end());
  // Contact ids are mostly dense: then the links are found by a table indexed by id.
  const bool dense =
      !contacts.empty() && contacts.front() >= 0 && contacts.back() <= int64_t(contacts.size()) * 4 + 4096;

  // Tags are numbered in the order first met; the links hold those numbers.
  std::vector<int64_t> tagOf;  // by number
  std::unordered_map<int64_t, int32_t> numberOf;
  auto number = [&](int64_t tag) {
    auto [it, added] = numberOf.try_emplace(tag, int32_t(tagOf.size()));
    if (added) tagOf.push_back(tag);
    return it->second;
  };
  std::vector<std::pair<int64_t, int32_t>> links;  // (contact, tag number), by contact
  if (contacts.size() > kLookupMost) {
    // Many contacts: one pass over the tag links in key order instead of a lookup each.
    std::vector<bool> wanted;
    if (dense) {
      wanted.assign(size_t(contacts.back()) + 1, false);
      for (int64_t c : contacts) wanted[size_t(c)] = true;
    }
    int64_t lastTag = std::numeric_limits<int64_t>::min();
    int32_t lastNumber = -1;
    auto r = QV_TRY(q.Query("SELECT contact_id, tag_id FROM contact_tags ORDER BY contact_id, tag_id"));
    while (r.Next()) {
      const int64_t c = r.row().Int(0);
      const bool keep =
          dense ? c >= 0 && c < int64_t(wanted.size()) && wanted[size_t(c)] : std::ranges::binary_search(contacts, c);
      if (!keep) continue;
      const int64_t tag = r.row().Int(1);
      if (tag != lastTag) {
        lastTag = tag;
        lastNumber = number(tag);
      }
      links.emplace_back(c, lastNumber);
    }
    QV_TRY(r.Error());
  } else {
    QV_TRY(inChunks(contacts, [&](const std::string& list) -> Status {
      auto r = QV_TRY(q.Query(
          "SELECT ct.contact_id, ct.tag_id FROM json_each(?1) j JOIN contact_tags ct ON ct.contact_id = j.value",
          list));
      while (r.Next()) links.emplace_back(r.row().Int(0), number(r.row().Int(1)));
      return r.Error();
    }));
    // By contact, each contact's tags by id, as the pass in key order gives them.
    std::ranges::sort(links, [&](const auto& a, const auto& b) {
      return std::pair(a.first, tagOf[size_t(a.second)]) < std::pair(b.first, tagOf[size_t(b.second)]);
    });
  }
  // Dense ids: where each contact's links start, by id.
  std::vector<uint32_t> start;
  if (dense) {
    start.assign(size_t(contacts.back()) + 2, 0);
    for (const auto& l : links) ++start[size_t(l.first) + 1];
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  }
  auto linksOf = [&](const ReportsClosedDeal& d) -> std::span<const std::pair<int64_t, int32_t>> {
    if (!d.HasContact) return {};
    if (dense)
      return std::span(links).subspan(start[size_t(d.ContactID)],
                                      start[size_t(d.ContactID) + 1] - start[size_t(d.ContactID)]);
    auto [from, to] = std::ranges::equal_range(links, d.ContactID, {}, &std::pair<int64_t, int32_t>::first);
    return {from, to};
  };

  const std::unordered_map<int64_t, std::string> tagNames = QV_TRY(ReportsNames(q, "SELECT id, name FROM tags"));
  WinTally t;
  std::vector<int32_t> rowOf(tagOf.size(), -1);  // by tag number
  int32_t noTag = -1;
  for (const auto& d : sel.Deals) {
    const auto own = linksOf(d);
    if (own.empty()) {
      if (noTag < 0) noTag = t.Row("none", "No tag");
      t.Count(noTag, d.Won, d.ID);
      continue;
    }
    for (const auto& link : own) {
      int32_t& row = rowOf[size_t(link.second)];
      if (row < 0) {
        const int64_t tag = tagOf[size_t(link.second)];
        const std::string key = std::to_string(tag);
        auto name = tagNames.find(tag);
        row = t.Row(key, name != tagNames.end() ? name->second : key);
      }
      t.Count(row, d.Won, d.ID);
    }
  }
  return t.Finish();
}

}  // namespace

Result<std::vector<ReportRow>> ReportsWinRate(Q& q, const ReportConfig& cfg) {
  if (cfg.GroupBy && *cfg.GroupBy == "source") return winRateBySource(q, cfg);
  if (cfg.GroupBy && *cfg.GroupBy == "tag") return winRateByTag(q, cfg);
  return winRateByMonth(q, cfg);
}

Result<std::vector<ReportRow>> ReportsSalesCycle(Q& q, const ReportConfig& cfg) {
  struct Group {
    std::string label;
    std::vector<double> days;
    std::vector<int64_t> ids;
  };
  auto row = [](std::string key, std::string label, const Group& g) {
    ReportRow r{std::move(key), std::move(label), {}, {}};
    double sum = 0;
    for (double d : g.days) sum += d;
    r.Values["count"] = double(g.days.size());
    r.Values["avgDays"] = g.days.empty() ? 0 : ReportsOneDecimal(sum / double(g.days.size()));
    r.Values["medianDays"] = ReportsOneDecimal(ReportsMedian(g.days));
    r.DealIDs.assign(g.ids.begin(), g.ids.begin() + std::min(g.ids.size(), kReportMaxIDs));
    return r;
  };

  Group all;
  std::map<std::string, Group> groups;
  const ReportsNeed need{.Won = true, .Source = true, .ClosedOnly = true, .ClosedFrom = cfg.From, .ClosedTo = cfg.To};
  for (const auto& d : QV_TRY(ReportsDeals(q, cfg, need))) {
    if (d.Kind != "won" || !d.Closed || !ReportsInWindow(*d.Closed, cfg)) continue;
    double days = double(std::max<int64_t>(0, *d.Closed - d.Created)) / 86400;
    auto [key, label] = ReportsSourceKey(d);
    auto [it, added] = groups.try_emplace(key);
    if (added) it->second.label = label;
    for (Group* g : {&all, &it->second}) {
      g->days.push_back(days);
      g->ids.push_back(d.ID);
    }
  }
  std::vector<ReportRow> out{row("all", "All sources", all)};
  for (const auto& [key, g] : groups) out.push_back(row(key, g.label, g));
  return out;
}

Result<std::vector<ReportRow>> ReportsStageConversion(Q& q, const ReportConfig& cfg) {
  int64_t pipeline = cfg.PipelineID ? *cfg.PipelineID
                                    : QV_TRY(QueryOne<int64_t>(q,
                                                               "SELECT id FROM pipelines WHERE archived_at IS NULL "
                                                               "ORDER BY is_default DESC, position LIMIT 1"));
  struct Stage {
    int64_t id = 0;
    std::string name;
    int64_t order = 0;
  };
  std::vector<Stage> stages;
  {
    auto r = QV_TRY(q.Query(
        "SELECT id, name, kind, position FROM stages WHERE pipeline_id = ?1 AND kind <> 'lost' ORDER BY position",
        pipeline));
    while (r.Next()) {
      Stage s;
      std::string kind;
      int64_t position = 0;
      QV_TRY(r.row().Scan(s.id, s.name, kind, position));
      s.order = position + (kind == "won" ? 10'000 : 0);
      stages.push_back(std::move(s));
    }
    QV_TRY(r.Error());
  }
  std::ranges::stable_sort(stages, {}, &Stage::order);
  std::unordered_map<int64_t, int> index;
  for (size_t i = 0; i < stages.size(); ++i) index.emplace(stages[i].id, int(i));

  // The pipeline's deals in the window, by id, each with the furthest listed stage it has
  // reached so far (-1: none yet); read from the stage index alone, no record built per deal.
  struct Reach {
    int64_t deal;
    int furthest;
  };
  std::vector<Reach> kept;
  {
    const std::string stageList =
        IdsJSON(QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM stages WHERE pipeline_id = ?1", pipeline)));
    std::optional<std::string_view> source;
    if (cfg.Source && !cfg.Source->empty()) source = *cfg.Source;
    auto r = QV_TRY(q.Query(kReportsDealsCreated, stageList, source, cfg.TagID));
    while (r.Next()) {
      const int64_t created = r.row().Int(2);
      if (!ReportsInWindow(created, cfg)) continue;
      auto it = index.find(r.row().Int(1));
      kept.push_back({r.row().Int(0), it == index.end() ? -1 : it->second});
    }
    QV_TRY(r.Error());
  }
  std::ranges::sort(kept, {}, &Reach::deal);
  // Stage events of the kept deals into listed stages, read together rather than per deal.
  auto reached = [&](int64_t deal, int64_t stage) {
    auto it = index.find(stage);
    if (it == index.end()) return;
    auto at = std::ranges::lower_bound(kept, deal, {}, &Reach::deal);
    if (at == kept.end() || at->deal != deal) return;
    at->furthest = std::max(at->furthest, it->second);
  };
  if (kept.size() > kLookupMost) {
    // Many deals: one pass over the events instead of a lookup per deal.
    auto r = QV_TRY(q.Query("SELECT deal_id, to_stage_id FROM deal_stage_events"));
    while (r.Next()) reached(r.row().Int(0), r.row().Int(1));
    QV_TRY(r.Error());
  } else {
    std::vector<int64_t> ids;
    ids.reserve(kept.size());
    for (const auto& k : kept) ids.push_back(k.deal);
    QV_TRY(inChunks(ids, [&](const std::string& list) -> Status {
      auto r = QV_TRY(q.Query(
          "SELECT e.deal_id, e.to_stage_id FROM json_each(?1) j JOIN deal_stage_events e ON e.deal_id = j.value",
          list));
      while (r.Next()) {
        int64_t deal = 0, stage = 0;
        QV_TRY(r.row().Scan(deal, stage));
        reached(deal, stage);
      }
      return r.Error();
    }));
  }

  // Deals with no listed stage at all (created straight into a lost stage) are left out.
  std::vector<std::pair<int64_t, int>> counted;
  for (const auto& k : kept) {
    if (k.furthest >= 0) counted.emplace_back(k.deal, k.furthest);
  }
  std::vector<ReportRow> out;
  int64_t prev = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    ReportRow r{std::to_string(stages[i].id), stages[i].name, {}, {}};
    int64_t n = 0;
    for (const auto& [id, f] : counted) {
      if (f < int(i)) continue;
      ++n;
      if (r.DealIDs.size() < kReportMaxIDs) r.DealIDs.push_back(id);
    }
    r.Values["count"] = double(n);
    r.Values["conversion"] = i == 0 ? 100 : ReportsPercent(n, prev);
    prev = n;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qv::db
