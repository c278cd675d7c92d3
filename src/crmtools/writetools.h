#pragma once
// The dispatch table of the write tools. Each family of tools (contacts, deals, follow-ups and
// plans, quotes, drafts) fills in its entries; a tool whose body is not part of this build
// checks its arguments and answers "<tool> is not available in this build".
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "crmtools/write.h"

namespace qv::crmtools::detail {

struct WriteTool {
  std::function<Result<Proposal>(ToolCtx&, std::string_view name, std::string_view args)> Propose;
  std::function<Result<Executed>(db::Q&, std::string_view name, std::string_view args)> Execute;
  std::function<Status(db::Q&, const json::Value& undo)> Undo;  // empty: the change can't be undone
};
using WriteTable = std::map<std::string, WriteTool, std::less<>>;

template <class A>
WriteTool PendingWrite() {
  WriteTool t;
  t.Propose = [](ToolCtx&, std::string_view name, std::string_view args) -> Result<Proposal> {
    A a;
    QV_TRY(ParseArgs(name, args, a));
    return Fail(apperr::Internal("%s is not available in this build", name));
  };
  t.Execute = [](db::Q&, std::string_view name, std::string_view args) -> Result<Executed> {
    A a;
    QV_TRY(ParseArgs(name, args, a));
    return Fail(apperr::Internal("%s is not available in this build", name));
  };
  return t;
}

// The table, built once: every write tool pending, then each family's entries. Only tests
// change it (to stand a tool in for one not built yet), before or between calls.
WriteTable& WriteTools();

}  // namespace qv::crmtools::detail
