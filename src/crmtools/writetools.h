#pragma once
// The dispatch table of the write tools. Each family of tools (contacts, deals, follow-ups and
// plans, quotes, drafts) fills in its entries.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "crmtools/write.h"
#include "db/quotes.h"
#include "db/rules.h"
#include "db/views.h"

namespace qv::crmtools::detail {

struct WriteTool {
  std::function<Result<Proposal>(ToolCtx&, std::string_view name, std::string_view args)> Propose;
  std::function<Result<Executed>(db::Q&, std::string_view name, std::string_view args)> Execute;
  std::function<Status(db::Q&, const json::Value& undo)> Undo;  // empty: the change can't be undone
};
using WriteTable = std::map<std::string, WriteTool, std::less<>>;

// A tool from its typed steps: each decodes the arguments with ParseArgs first. undo may be null.
template <class A>
WriteTool MakeTool(Result<Proposal> (*propose)(ToolCtx&, const A&), Result<Executed> (*execute)(db::Q&, const A&),
                   Status (*undo)(db::Q&, const json::Value&)) {
  WriteTool t;
  t.Propose = [propose](ToolCtx& ctx, std::string_view name, std::string_view args) -> Result<Proposal> {
    A a;
    QV_TRY(ParseArgs(name, args, a));
    return propose(ctx, a);
  };
  t.Execute = [execute](db::Q& q, std::string_view name, std::string_view args) -> Result<Executed> {
    A a;
    QV_TRY(ParseArgs(name, args, a));
    return execute(q, a);
  };
  if (undo) t.Undo = undo;
  return t;
}

// Undo data that lacks what the undo needs.
Err CantUndo();
// The integer under key in stored undo data, else CantUndo.
Result<int64_t> UndoInt(const json::Value& undo, std::string_view key);
// Text or null as a JSON value.
json::Value TextOrNull(const std::optional<std::string>& v);
std::string_view TrimSpace(std::string_view s);

// The families, each replacing its pending entries.
void AddContactTools(WriteTable& t);
void AddDealTools(WriteTable& t);
void AddFollowupTools(WriteTable& t);
void AddQuoteTools(WriteTable& t);
void AddDraftTools(WriteTable& t);

// The model's quote lines as the quote model's exact lines (thousandths, cents, basis points);
// the product catalogue is read once.
Result<std::vector<db::QuoteLine>> QuoteLines(db::Q& q, const std::vector<QuoteLineArg>& lines);
// The data layer's records for a drafted rule (switched off, no conditions) and view (pinned,
// a table, no sort, columns or grouping); ViewFrom reads nothing.
Result<db::Rule> RuleFrom(db::Q& q, const DraftRule& a);
Result<db::View> ViewFrom(const DraftView& a);

// The table, built once from each family's entries. Only tests change it (to stand a tool in
// for another), before or between calls.
WriteTable& WriteTools();

}  // namespace qv::crmtools::detail
