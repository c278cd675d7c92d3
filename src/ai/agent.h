#pragma once
// One answer of the assistant: the agent loop that alternates model requests and tool calls
// until the model answers without tools (at most 13 requests, and a final request once 400,000
// tokens are spent), storing every message, streaming the answer as events, running read tools
// in parallel and turning write tools into action cards.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "ai/mask.h"
#include "ai/pricing.h"
#include "apperr/error.h"
#include "commands/core.h"
#include "crmtools/privacy.h"
#include "db/ai.h"

namespace qv::ai {

// One assistant event for the interface: "delta", "tool", "action" or "done".
struct Event {
  std::string Type;
  int64_t ThreadID = 0;
  std::string Text;                    // delta
  std::string CallID;                  // tool
  std::string Tool;                    // tool
  json::Value Args;                    // tool: the call's arguments with real values
  std::string Status;                  // tool: requested, running, done, error, refused or proposed
  std::optional<std::string> Note;     // tool
  std::optional<db::AiAction> Action;  // action
  std::optional<int64_t> MessageID;    // done
  bool Stopped = false;                // done
  std::optional<apperr::Error> Error;  // done

  // "ai:" + Type.
  std::string Name() const { return "ai:" + Type; }
  // The payload: the members of its type, keys in byte order.
  std::string JSON() const;
};
void JsonWrite(json::Writer& w, const Event& e);

using Emit = std::function<void(const Event&)>;

// The stop signal of one answer: set once, seen by the loop between steps and by a request
// waiting for its model.
class Cancel {
 public:
  void Stop();
  bool Stopped() const { return flag_.load(std::memory_order_acquire); }
  // Waits until stopped or ready() holds (ready is asked under the signal's lock).
  template <class P>
  void WaitUntil(P ready) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Stopped() || ready(); });
  }
  // Wakes waiters after a change that ready() may see.
  void Wake();

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

enum class Mode { Ask, Assist, Auto };
// "ask" and "auto" exactly; every other text is assist.
Mode ModeOf(std::string_view mode);

struct AgentConfig {
  ai::Mode Mode = Mode::Assist;
  std::set<std::string, std::less<>> AutoTools;
  bool HidePersonal = false;
  PriceTable Prices;
  std::string System;
  std::string Context;
};

// aiAutoTools split at commas, parts trimmed, empty parts dropped.
std::set<std::string, std::less<>> ParseAutoTools(std::string_view setting);

// The thread's messages, oldest first; a row that does not decode is internal "message %d: %s".
Result<std::vector<Msg>> History(db::Q& q, int64_t threadID);

inline constexpr int kMaxSteps = 13;
inline constexpr uint64_t kTokenBudget = 400'000;
inline constexpr const char* kFinalStepLine =
    "\nYou have used every lookup allowed for this question. Answer now with what you have, and say what is missing.";
inline constexpr const char* kLimitNotice =
    "I stopped looking things up here, because this question reached the limit for one answer. Ask a narrower "
    "question to go further.";
inline constexpr const char* kToolDidNotFinish = "The tool did not finish.";

// Runs one read tool in the caller's read scope; tests replace it to watch the tasks.
using ReadRunner = std::function<Result<json::Value>(crmtools::ToolCtx&, std::string_view name, std::string_view args)>;

class Agent {
 public:
  commands::State& State;
  std::shared_ptr<LlmProvider> Provider;
  std::string Key;
  db::AiThread Thread;
  std::shared_ptr<ai::Cancel> Cancel;
  ai::Emit Emit;
  ReadRunner RunRead;  // crmtools::Run when empty

  struct Outcome {
    std::optional<int64_t> MessageID;  // the last assistant message stored
    bool Stopped = false;
  };
  // Answers one question.
  Result<Outcome> Ask(std::string_view text);

  Result<AgentConfig> Config();
  Status CheckCap();
  Result<int64_t> AddMessage(const Msg& m, const std::optional<db::AiUsage>& usage, std::optional<int64_t> cost);

  struct Reply {
    std::shared_ptr<const ai::Masker> Masker;  // null without masking
    bool Stopped = false;
    ai::Turn Turn;
  };
  Result<Reply> Request(const std::vector<Msg>& conversation, const std::vector<crmtools::ToolSpec>& tools, bool final,
                        const AgentConfig& cfg);

  // One result per call, in call order; never fails (failures become results).
  std::vector<ToolResult> RunCalls(const std::vector<ToolCall>& calls, int64_t messageID, const AgentConfig& cfg);

 private:
  std::pair<std::string, bool> WriteCall(const ToolCall& call, int64_t messageID, const AgentConfig& cfg,
                                         const std::string& store);
  void ToolEvent(const std::string& callID, const std::string& name, const json::Value& args, std::string status,
                 std::optional<std::string> note);
};

// The form of a message sent to the vendor: tool results wrapped as untrusted data, and with a
// masker everything masked. What is stored never changes.
Msg Outgoing(Masker* m, const Msg& msg);

// The note of a read result: "1 result", "%d results", "1 record", or none.
std::optional<std::string> Summarize(const json::Value& tree);

}  // namespace qv::ai
