/*
 * Describes the read tools to the model and runs them by name. A call goes from Run to the handler
 * found in the Tools map, which parses the JSON arguments into a typed struct and passes them on
 * with the ToolCtx and its privacy settings. The descriptions and the handlers are separate lists
 * joined by nothing but the tool name, so a new tool needs an entry in both.
 */
#include "crmtools/read.h"

#include <functional>

#include <map>

#include "apperr/printf.h"
#include "crmtools/readparts.h"

namespace qv::crmtools {

namespace {

// Sets the risk in one place, so no entry in the list below can carry another level by mistake.
ToolSpec Read(std::string_view name, std::string_view description, json::Value parameters) {
  return ToolSpec{std::string(name), std::string(description), Risk::Read, std::move(parameters)};
}

json::Value NoParameters() { return ObjectSchema({}); }

// Shared by list_deals and pipeline_summary, so that the model reads the same rule for a missing
// pipeline in both.
json::Value PipelineProp() { return TextProp("Pipeline name; all pipelines when left out.", true); }

}  // namespace

// Builds a new list on each call, which the caller owns and may change. A name that stands here
// without a handler in Tools would be offered to the model and then answered as unknown by Run.
std::vector<ToolSpec> ReadSpecs() {
  std::vector<ToolSpec> s;
  // Matches the sixteen entries below. It just saves reallocations, so a further tool works
  // without changing it.
  s.reserve(16);
  s.push_back(Read(
      "search_records", "Full-text search across contacts, companies, deals and notes. Returns ids, names and links.",
      ObjectSchema({
          {"query", TextProp("Words to look for in names, emails, companies, deal titles and notes.", false), true},
          {"kind", EnumProp({"contact", "company", "deal", "note"}, "Limit to one kind of record.")},
      })));
  s.push_back(Read("get_contact",
                   "One contact: fields, company, tags, deals, open follow-ups, files and recent timeline.",
                   IDSchema()));
  s.push_back(Read("get_company", "One company: fields, its contacts and deals.", IDSchema()));
  s.push_back(Read("get_deal", "One deal: stage, value, contact, company, quotes, follow-ups and recent timeline.",
                   IDSchema()));
  s.push_back(
      Read("list_deals", "Deals filtered by stage, status, value, staleness or expected close.",
           ObjectSchema({
               {"stage", TextProp("Stage name, like \"Proposal\".", true)},
               {"status", TextProp("open (default), won or lost.", true)},
               {"min_value", NumberProp("Smallest value in major units, like 5000 for 5,000.")},
               {"stale_days", IntProp("Only deals with no activity for at least this many days.", true)},
               {"closing_within_days", IntProp("Only deals expected to close within this many days from today.", true)},
               {"pipeline", PipelineProp()},
           })));
  s.push_back(Read("pipeline_summary",
                   "Open deals per stage: count, value and weighted value, per currency (never summed across "
                   "currencies).",
                   ObjectSchema({{"pipeline", PipelineProp()}})));
  s.push_back(Read("forecast", "Weighted forecast and won so far for a month, per currency.",
                   ObjectSchema({{"month", TextProp("The month as YYYY-MM; this month when left out.", true)}})));
  // Unlike kind in search_records, the report names stand in the description text and not in an
  // enum, so a new report has to be added to that sentence for the model to learn of it.
  s.push_back(Read(
      "run_report", "Run one of the app's reports and return its rows.",
      ObjectSchema({
          {"report",
           TextProp("pipeline, forecast, win_rate, sales_cycle, stage_conversion, lost_reasons, revenue_by_source, mrr "
                    "or activity.",
                    false),
           true},
          {"group_by",
           TextProp("Grouping where the report has one, like \"stage\", \"month\", \"source\" or \"reason\".", true)},
          {"from", TextProp("First day, YYYY-MM-DD.", true)},
          {"to", TextProp("Last day, YYYY-MM-DD.", true)},
      })));
  s.push_back(Read("list_followups", "Follow-ups: overdue, due today, upcoming, or all open.",
                   ObjectSchema({
                       {"range", TextProp("overdue, today, upcoming or open (all not done).", true)},
                       {"contact_id", IntProp("Only this contact's follow-ups.", true)},
                   })));
  s.push_back(Read("get_attachment_text",
                   "The text of an attached text file (plain text, Markdown, CSV, JSON), capped in size.", IDSchema()));
  s.push_back(Read("get_quote", "One quote with its lines and totals.", IDSchema()));
  s.push_back(Read("list_products", "The product catalog with prices.", NoParameters()));
  s.push_back(Read("list_templates", "Email, note and message templates.", NoParameters()));
  s.push_back(Read("list_plans", "Activity plans and their steps.", NoParameters()));
  s.push_back(Read("find_duplicates", "Possible duplicate contacts, with why they match.", NoParameters()));
  s.push_back(
      Read("get_business_profile", "The business name, address, tone notes and the owner's name.", NoParameters()));
  return s;
}

// A missing kind passes and means no limit. The comparison is exact, so "Contact" is refused while
// "contact" passes. The four names appear here, in the error text and in the schema of
// search_records, and have to change together.
Status SearchArgs::Validate() const {
  if (!Kind) return {};
  for (std::string_view k : {"contact", "company", "deal", "note"}) {
    if (*Kind == k) return {};
  }
  return Fail(Errorf("unknown variant `%s`, expected one of `contact`, `company`, `deal`, `note`", *Kind));
}

namespace {

using Tool = std::function<Result<json::Value>(ToolCtx&, std::string_view name, std::string_view args)>;

// Wraps a handler that takes a typed struct into the common Tool form. If parsing fails, its error
// is returned and the handler is never called.
template <class A, class F>
Tool With(F f) {
  // The handler is captured by value because the result is kept in the static map, long after this
  // function has returned.
  return [f](ToolCtx& ctx, std::string_view name, std::string_view args) -> Result<json::Value> {
    // Made anew for each call, so an optional field from an earlier call can't carry over.
    A a;
    QV_TRY(ParseArgs(name, args, a));
    return f(ctx, a);
  };
}

// Lets functions that need one id go into the map directly: the arguments are parsed as IDArgs,
// and the bare number is passed on.
Tool WithID(Result<json::Value> (*f)(ToolCtx&, int64_t)) {
  return With<IDArgs>([f](ToolCtx& c, const IDArgs& a) { return f(c, a.ID); });
}

// Even a tool without parameters has its arguments parsed, as NoArgs, so they meet the same parser
// as those of the other tools.
Tool Plain(Result<json::Value> (*f)(ToolCtx&)) {
  return With<NoArgs>([f](ToolCtx& c, const NoArgs&) { return f(c); });
}

// Built at the first call and constant afterwards; the language makes that first initialization
// happen once, even with several threads. The std::less<> comparator lets Run look up a
// string_view without building a std::string.
const std::map<std::string, Tool, std::less<>>& Tools() {
  static const std::map<std::string, Tool, std::less<>> tools = {
      {"search_records",
       [](ToolCtx& ctx, std::string_view name, std::string_view args) -> Result<json::Value> {
         // Takes the same path as With, parsing first and then calling, but hands over the two
         // fields separately.
         SearchArgs a;
         QV_TRY(ParseArgs(name, args, a));
         return SearchRecords(ctx, a.Query, a.Kind);
       }},
      {"get_contact", WithID(detail::GetContact)},
      {"get_company", WithID(detail::GetCompany)},
      {"get_deal", WithID(detail::GetDeal)},
      {"list_deals", With<ListDealsArgs>([](ToolCtx& c, const ListDealsArgs& a) { return detail::ListDeals(c, a); })},
      {"pipeline_summary",
       With<PipelineArgs>([](ToolCtx& c, const PipelineArgs& a) { return detail::PipelineSummary(c, a.Pipeline); })},
      {"forecast", With<ForecastArgs>([](ToolCtx& c, const ForecastArgs& a) { return detail::Forecast(c, a.Month); })},
      {"run_report", With<ReportArgs>([](ToolCtx& c, const ReportArgs& a) { return detail::RunReport(c, a); })},
      {"list_followups",
       With<FollowupArgs>([](ToolCtx& c, const FollowupArgs& a) { return detail::ListFollowups(c, a); })},
      {"get_attachment_text", WithID(detail::AttachmentText)},
      {"get_quote", WithID(detail::GetQuote)},
      {"list_products", Plain(detail::ListProducts)},
      {"list_templates", Plain(detail::ListTemplates)},
      {"list_plans", Plain(detail::ListPlans)},
      {"find_duplicates", Plain(detail::FindDuplicates)},
      {"get_business_profile", Plain(detail::BusinessProfile)},
  };
  return tools;
}

}  // namespace

// Handles read tools alone: create_quote has no entry in this map and gives "Unknown tool
// create_quote".
Result<json::Value> Run(ToolCtx& ctx, std::string_view name, std::string_view args) {
  auto it = Tools().find(name);
  if (it == Tools().end()) return Fail(apperr::Validation("Unknown tool %s", name));
  // The name goes along because one wrapper type serves many tools and ParseArgs needs to be told
  // which one it is parsing for.
  return it->second(ctx, name, args);
}

}  // namespace qv::crmtools
