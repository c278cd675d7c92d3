#pragma once
// The read tools: their catalogue entries, their argument records and Run, the one entry
// point that decodes a call's arguments and runs the tool in the caller's read scope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "crmtools/frame.h"
#include "crmtools/privacy.h"
#include "json/json.h"

namespace qv::crmtools {

struct SearchArgs {
  std::string Query;
  std::optional<std::string> Kind;  // contact, company, deal or note
  Status Validate() const;
};
inline void JsonFields(json::Binder& b, SearchArgs& a) {
  b.Name("crmtools.SearchArgs").Field("query", a.Query).Field("kind", a.Kind);
}

struct IDArgs {
  int64_t ID = 0;
};
inline void JsonFields(json::Binder& b, IDArgs& a) { b.Name("crmtools.IDArgs").Field("id", a.ID); }

struct ListDealsArgs {
  std::optional<std::string> Stage;
  std::optional<std::string> Status;
  std::optional<double> MinValue;
  std::optional<int64_t> StaleDays;
  std::optional<int64_t> ClosingWithinDays;
  std::optional<std::string> Pipeline;
};
inline void JsonFields(json::Binder& b, ListDealsArgs& a) {
  b.Name("crmtools.ListDealsArgs")
      .Field("stage", a.Stage)
      .Field("status", a.Status)
      .Field("min_value", a.MinValue)
      .Field("stale_days", a.StaleDays)
      .Field("closing_within_days", a.ClosingWithinDays)
      .Field("pipeline", a.Pipeline);
}

struct PipelineArgs {
  std::optional<std::string> Pipeline;
};
inline void JsonFields(json::Binder& b, PipelineArgs& a) {
  b.Name("crmtools.PipelineArgs").Field("pipeline", a.Pipeline);
}

struct ForecastArgs {
  std::optional<std::string> Month;  // YYYY-MM
};
inline void JsonFields(json::Binder& b, ForecastArgs& a) { b.Name("crmtools.ForecastArgs").Field("month", a.Month); }

struct ReportArgs {
  std::string Report;
  std::optional<std::string> GroupBy;
  std::optional<std::string> From;  // YYYY-MM-DD
  std::optional<std::string> To;
};
inline void JsonFields(json::Binder& b, ReportArgs& a) {
  b.Name("crmtools.ReportArgs")
      .Field("report", a.Report)
      .Field("group_by", a.GroupBy)
      .Field("from", a.From)
      .Field("to", a.To);
}

struct FollowupArgs {
  std::optional<std::string> Range;
  std::optional<int64_t> ContactID;
};
inline void JsonFields(json::Binder& b, FollowupArgs& a) {
  b.Name("crmtools.FollowupArgs").Field("range", a.Range).Field("contact_id", a.ContactID);
}

// The sixteen read tools in catalogue order, built anew on each call.
std::vector<ToolSpec> ReadSpecs();

// Runs one read tool by exact name; any other name is validation "Unknown tool <name>".
Result<json::Value> Run(ToolCtx& ctx, std::string_view name, std::string_view args);

// search_records: contacts by full text, companies, deals and activity texts by pattern.
Result<json::Value> SearchRecords(ToolCtx& ctx, std::string_view query, const std::optional<std::string>& kind);

}  // namespace qv::crmtools
