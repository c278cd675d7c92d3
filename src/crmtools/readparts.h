#pragma once
// Shared by the read tools' bodies: links, nullable values and the tools themselves, which
// Run dispatches to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crmtools/read.h"
#include "db/reportframe.h"

namespace qv::crmtools::detail {

inline json::Value Link(std::string_view entity, int64_t id) {
  return json::Value("quorvane://" + std::string(entity) + "/" + std::to_string(id));
}

template <class T>
json::Value OrNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

Result<json::Value> GetContact(ToolCtx& ctx, int64_t id);
Result<json::Value> GetCompany(ToolCtx& ctx, int64_t id);
Result<json::Value> GetDeal(ToolCtx& ctx, int64_t id);

// The report reshaped for a model: money keys in major units, at most 50 rows, the fixed note.
json::Value ReportRows(const db::Report& rep);
// The first and last second of a local month (YYYY-MM; this month when absent).
Result<std::pair<int64_t, int64_t>> MonthRange(ToolCtx& ctx, const std::optional<std::string>& month);

Result<json::Value> ListDeals(ToolCtx& ctx, const ListDealsArgs& a);
// list_deals' statements, named for the plan tests: the candidate deals of a status in answer
// order, at most :limit (open: walked by stage; won or lost: one pass), and one batch of them
// (:ids) with their rows, kept when visible and stale enough, at most :n.
const std::string& ListDealsCandidatesSql(bool open);
const std::string& ListDealsPageSql();
Result<json::Value> PipelineSummary(ToolCtx& ctx, const std::optional<std::string>& pipeline);
Result<json::Value> Forecast(ToolCtx& ctx, const std::optional<std::string>& month);
Result<json::Value> RunReport(ToolCtx& ctx, const ReportArgs& a);
Result<json::Value> ListFollowups(ToolCtx& ctx, const FollowupArgs& a);

Result<json::Value> AttachmentText(ToolCtx& ctx, int64_t id);
Result<json::Value> GetQuote(ToolCtx& ctx, int64_t id);
Result<json::Value> ListProducts(ToolCtx& ctx);
Result<json::Value> ListTemplates(ToolCtx& ctx);
Result<json::Value> ListPlans(ToolCtx& ctx);
Result<json::Value> FindDuplicates(ToolCtx& ctx);
Result<json::Value> BusinessProfile(ToolCtx& ctx);

}  // namespace qv::crmtools::detail
