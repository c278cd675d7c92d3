/*
 * Keeps a per-State table of running answers and starts each answer on a detached thread. ChatSend
 * finds or creates the thread row, checks the settings and the key, then claims the thread with
 * Begin before the task starts. The task calls End, emits its last event and calls Done, in that
 * order. One mutex guards the table, the task count and the stopping flag, so Stop can refuse new
 * work, signal the running answers and wait until the count is zero.
 */
#include "ai/runtime.h"

#include <algorithm>
#include <thread>

#include "ai/actions.h"
#include "db/settings.h"
#include "log/log.h"

namespace qv::ai {

namespace {

constexpr const char* kNoKey = "Connect an OpenAI or Anthropic key in Settings ▸ AI assistant first.";
constexpr const char* kOff = "The assistant is off. Turn it on in Settings ▸ AI assistant.";

// An empty string counts as blank too, since the search finds nothing and gives npos.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// ---- the runtime ----

std::shared_ptr<KeyStore> Runtime::Keys() {
  // The caller gets its own reference, so a store replaced by SetKeys stays alive while it is
  // still being read.
  std::lock_guard lock(mu_);
  return keys_;
}

void Runtime::SetKeys(std::shared_ptr<KeyStore> keys) {
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
}

bool Runtime::Begin(int64_t threadID, std::shared_ptr<Cancel> cancel) {
  std::lock_guard lock(mu_);
  // Test and insert share one lock, so two sends for the same thread can't both pass. Once
  // stopping_ is set, tasks_ can only fall.
  if (stopping_ || running_.contains(threadID)) return false;
  running_.emplace(threadID, std::move(cancel));
  // Counted apart from running_ because a task outlives its entry: after End(7) the map has no 7
  // while tasks_ is still 1, and a new question on 7 makes it 2.
  tasks_++;
  return true;
}

void Runtime::End(int64_t threadID) {
  std::lock_guard lock(mu_);
  running_.erase(threadID);
}

void Runtime::Done() {
  {
    std::lock_guard lock(mu_);
    tasks_--;
  }
  idle_.notify_all();
}

void Runtime::Stop(int64_t threadID) {
  std::lock_guard lock(mu_);
  // This only signals. The entry stays until the task calls End, so Begin keeps refusing the
  // thread until then.
  if (auto it = running_.find(threadID); it != running_.end()) it->second->Stop();
}

std::vector<int64_t> Runtime::RunningIDs() {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  ids.reserve(running_.size());
  for (const auto& [id, c] : running_) ids.push_back(id);
  return ids;  // the map keeps them ascending
}

void Runtime::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (auto& [id, c] : running_) c->Stop();
  // The wait releases mu_ while it sleeps, which End and Done need to get through. Calling this
  // from an answer task would deadlock, as that task is itself counted.
  idle_.wait(lock, [&] { return tasks_ == 0; });
}

std::shared_ptr<Runtime> RuntimeOf(commands::State& s) {
  return commands::Extra<Runtime>(s, "ai.runtime", [&s] {
    auto rt = std::make_shared<Runtime>(std::make_shared<KeyringKeys>());
    // Owned by the State's services too, so the State's end stops running answers first.
    struct Owner final : commands::Service {
      std::weak_ptr<Runtime> rt;
      void Stop() override {
        if (auto r = rt.lock()) r->Stop();
      }
    };
    auto owner = s.services.Get<Owner>(commands::StopStage::Tasks, [&] {
      auto o = std::make_shared<Owner>();
      o->rt = rt;
      return o;
    });
    (void)owner;  // null once the State is stopping; the runtime then just refuses nothing new
    return rt;
  });
}

Result<std::string> KeyFor(Runtime& rt, ProviderKind p) {
  std::shared_ptr<KeyStore> keys = rt.Keys();
  // A missing store and a store without this key both end in the same error.
  std::optional<std::string> key = keys ? keys->Get(p) : std::nullopt;
  if (!key) return Fail(apperr::New(apperr::code::kAINotSetUp, kNoKey));
  return *key;
}

void JsonFields(json::Binder& b, ChatContext& c) {
  b.Name("ai.ChatContext").Field("entity", c.Entity).Field("id", c.ID);
}
void JsonFields(json::Binder& b, NewThreadArgs& n) {
  b.Name("ai.NewThread").Field("provider", n.Provider).Field("model", n.Model).Field("mode", n.Mode);
}

// ---- threads and sending ----

Result<db::AiThread> CreateThread(commands::State& s, const std::optional<ChatContext>& context,
                                  const std::optional<NewThreadArgs>& choices) {
  std::string provider, modelAnthropic, modelOpenAI, mode, enabled;
  QV_TRY(s.DB->Read([&](db::Q& q) -> Status {
    provider = QV_TRY(db::SettingsGet(q, "aiProvider"));
    modelAnthropic = QV_TRY(db::SettingsGet(q, "aiModelAnthropic"));
    modelOpenAI = QV_TRY(db::SettingsGet(q, "aiModelOpenai"));
    mode = QV_TRY(db::SettingsGet(q, "aiMode"));
    enabled = QV_TRY(db::SettingsGet(q, "aiEnabled"));
    return {};
  }));
  if (enabled != "true") return Fail(apperr::New(apperr::code::kAINotSetUp, kOff));
  // The override comes before parsing, so the key check and the default model follow it: with
  // Anthropic saved and OpenAI chosen, the model starts from aiModelOpenai.
  if (choices && choices->Provider) provider = *choices->Provider;
  const ProviderKind kind = QV_TRY(ParseProvider(provider));
  // The key is dropped here; the call only stops a thread from being stored when its provider has
  // none.
  QV_TRY(KeyFor(*RuntimeOf(s), kind));
  std::string model = kind == ProviderKind::OpenAI ? modelOpenAI : modelAnthropic;
  // A blank model falls back to the saved one, whereas a given mode is taken as it is.
  if (choices && choices->Model && !Blank(*choices->Model)) model = *choices->Model;
  if (choices && choices->Mode) mode = *choices->Mode;
  std::optional<db::AiThreadContext> ctx;
  if (context) ctx = db::AiThreadContext{context->Entity, context->ID};
  return Store(s, [&](db::Q& q) { return db::AiThreadCreate(q, provider, model, mode, ctx); });
}

Result<db::AiThread> ChatSend(commands::State& s, std::optional<int64_t> threadID, std::string_view text,
                              const std::optional<ChatContext>& context, const std::optional<NewThreadArgs>& choices) {
  if (Blank(text)) return Fail(apperr::Validation("Type a question first."));
  db::AiThread thread;
  if (threadID) {
    // For an existing thread, context and choices are ignored.
    thread = QV_TRY(db::ReadV(*s.DB, [&](db::Q& q) { return db::AiThreadGet(q, *threadID); }));
  } else {
    thread = QV_TRY(CreateThread(s, context, choices));
  }
  const std::string enabled = QV_TRY(db::ReadV(*s.DB, [](db::Q& q) { return db::SettingsGet(q, "aiEnabled"); }));
  if (enabled != "true") return Fail(apperr::New(apperr::code::kAINotSetUp, kOff));
  const ProviderKind kind = QV_TRY(ParseProvider(thread.Provider));
  std::shared_ptr<Runtime> rt = RuntimeOf(s);
  std::string key = QV_TRY(KeyFor(*rt, kind));

  auto cancel = std::make_shared<Cancel>();
  // Claimed after the checks that can return early, so none of them leaves an entry behind that
  // would block the thread.
  if (!rt->Begin(thread.ID, cancel)) {
    return Fail(apperr::Validation("Still answering the last question. Stop it first."));
  }
  commands::State* state = &s;
  auto agent = std::make_shared<Agent>(Agent{s,
                                             NewProvider(thread.Provider),
                                             std::move(key),
                                             thread,
                                             cancel,
                                             [state](const Event& e) {
                                               if (auto sh = state->Shell.Get()) sh->Emit(e.Name(), e.JSON());
                                             },
                                             {}});
  // The question is copied because text is only a view and the task can outlive the caller's
  // string.
  std::thread([rt, agent, question = std::string(text)] {
    Result<Agent::Outcome> out = Fail(apperr::Internal("the answer ended without an outcome"));
    try {
      // An exception escaping a std::thread function ends the process, so it becomes a failed
      // outcome and the closing steps still run.
      out = agent->Ask(question);
    } catch (const std::exception& e) {
      out = Fail(apperr::Internal("assistant: %s", e.what()));
    }
    Event done;
    done.Type = "done";
    done.ThreadID = agent->Thread.ID;
    if (out) {
      done.MessageID = out->MessageID;
      done.Stopped = out->Stopped;
    } else {
      apperr::ErrorPtr err = apperr::From(out.error());
      done.Error = *err;
      // Only the code: no question, answer or tool text ever reaches the log.
      log::Warn("assistant: " + err->Code);
    }
    // The entry goes first, so a new question is accepted as soon as "ai:done" is seen; the
    // State lives until Done, which the runtime's Stop waits for.
    rt->End(done.ThreadID);
    if (agent->Emit) agent->Emit(done);
    rt->Done();
  }).detach();
  return thread;
}

}  // namespace qv::ai
