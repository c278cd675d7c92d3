#pragma once
// Sending a question: the State's assistant runtime (the key store and the table of running
// answers), thread creation, and ChatSend, which starts one answer on a task of its own and
// returns the thread at once. The answer's events go out through the State's Shell.Emit and end
// with "ai:done".
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent.h"
#include "ai/keys.h"
#include "commands/core.h"
#include "db/ai.h"

namespace qv::ai {

class Runtime final : public commands::Service {
 public:
  explicit Runtime(std::shared_ptr<KeyStore> keys) : keys_(std::move(keys)) {}

  std::shared_ptr<KeyStore> Keys();
  // The development fake provider puts its in-memory store in place.
  void SetKeys(std::shared_ptr<KeyStore> keys);

  // Enters an answer for the thread; false when one is already running there (or the runtime
  // is stopping).
  bool Begin(int64_t threadID, std::shared_ptr<Cancel> cancel);
  // Removes the thread's entry (the answer task, once its answer has ended), then, after its
  // last event, Done ends the task.
  void End(int64_t threadID);
  void Done();
  // Stops the thread's running answer; nothing when none runs.
  void Stop(int64_t threadID);
  // Threads with a running answer, ascending.
  std::vector<int64_t> RunningIDs();

  // The State ends: every running answer is stopped, then waited for (a stopped answer never
  // waits for its model).
  void Stop() override;

 private:
  std::mutex mu_;  // guards the members below, never held across database, network or keyring work
  std::shared_ptr<KeyStore> keys_;
  std::map<int64_t, std::shared_ptr<Cancel>> running_;
  int tasks_ = 0;  // answer tasks not yet done
  bool stopping_ = false;
  std::condition_variable idle_;
};

// The State's runtime ("ai.runtime"), made on first use with the keyring key store.
std::shared_ptr<Runtime> RuntimeOf(commands::State& s);

// The stored key of a provider; none: ai_not_set_up.
Result<std::string> KeyFor(Runtime& rt, ProviderKind p);

struct ChatContext {
  std::string Entity;
  int64_t ID = 0;
};
void JsonFields(json::Binder& b, ChatContext& c);

struct NewThreadArgs {
  std::optional<std::string> Provider, Model, Mode;
};
void JsonFields(json::Binder& b, NewThreadArgs& n);

Result<db::AiThread> CreateThread(commands::State& s, const std::optional<ChatContext>& context,
                                  const std::optional<NewThreadArgs>& choices);

// Starts an answer and returns its thread (a new thread's title is still null).
Result<db::AiThread> ChatSend(commands::State& s, std::optional<int64_t> threadID, std::string_view text,
                              const std::optional<ChatContext>& context, const std::optional<NewThreadArgs>& choices);

// Registers the assistant's commands (after the command layer's RegisterAll).
void RegisterCommands();

// Tests: registers them once per program, whichever fixture asks first.
inline void RegisterCommandsOnce() {
  static const bool done = [] {
    RegisterCommands();
    return true;
  }();
  (void)done;
}

}  // namespace qv::ai
