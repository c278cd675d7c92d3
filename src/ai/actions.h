#pragma once
// Action cards: what happens to a change the assistant proposed. A write call of the model is
// stored as a "proposed" action; only ExecuteAction runs it (on approval, or at once for the
// tools auto mode may run), RejectAction declines it and UndoAction reverts an executed one.
// Nothing else calls the catalogue's Execute or Undo.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "apperr/err.h"
#include "commands/core.h"
#include "db/ai.h"
#include "json/value.h"

namespace qv::ai {

// The assistant's own bookkeeping (threads, messages, usage, new actions, rejections, failure
// marks): one write transaction that, unlike commands::WriteS, does not run OnWrite, since the
// CRM records the interface counts and rules watch are not touched.
template <class F>
auto Store(commands::State& s, F&& work) -> std::invoke_result_t<F, db::Q&> {
  using R = std::invoke_result_t<F, db::Q&>;
  if constexpr (std::is_same_v<R, Status>)
    return s.DB->Tx(work);
  else
    return db::TxV(*s.DB, work);
}

// Runs a proposed action, with edits (replacing its arguments) when given. The status test is
// repeated inside the write transaction, which decides a race between two approvals. A tool
// that fails leaves the CRM unchanged and the action "failed" with `error` in its result.
Result<db::AiAction> ExecuteAction(commands::State& s, int64_t id, const std::optional<json::Value>& edits);
// Declines a proposed action.
Result<db::AiAction> RejectAction(commands::State& s, int64_t id);
// Reverts an executed action once, from the undo data its execution stored.
Result<db::AiAction> UndoAction(commands::State& s, int64_t id);

}  // namespace qv::ai
