/*
 * Answers a question by alternating model requests and tool calls until the model replies without
 * calls, the user stops, or a limit is reached. Ask stores the question, then for each step calls
 * Request, stores the reply with its usage, and hands any calls to RunCalls, whose results go into
 * the next request. Read tools run in parallel, while write tools go through WriteCall, which
 * stores an action card and runs it at once only under auto mode's conditions. The conversation is
 * kept unmasked. Masking and the wrapping of tool results are applied to the copy sent to the
 * model. Request runs the provider on a detached thread that shares state with it through
 * Streaming.
 */
#include "ai/agent.h"

#include <exception>
#include <stop_token>
#include <thread>

#include "ai/actions.h"
#include "ai/prompt.h"
#include "crmtools/read.h"
#include "crmtools/write.h"
#include "db/attachments.h"
#include "db/settings.h"

namespace qv::ai {

namespace {

// Text that is all whitespace gives an empty string. For "  hi " the first kept index is 2 and the
// last is 3, so 3 - 2 + 1 = 2 characters are copied.
std::string Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The user-facing message of a failure.
std::string MessageOf(const Err& e) { return apperr::From(e)->Message; }

// The streaming state of one request. The client task may outlive the request (it is never
// waited for after a stop), so it owns everything it touches through this.
struct Streaming {
  std::mutex mu;     // guards the members below
  std::string text;  // the raw streamed text
  StreamUnmasker unmasker;
  // Once set, onDelta drops whatever still arrives. It is read and written under mu, like the text
  // it protects.
  bool closed = false;
  std::optional<Result<Turn>> result;  // a queue of one

  std::stop_source source;  // the request's context
  // Null when personal data is not hidden. The deltas then pass through unchanged.
  std::shared_ptr<const Masker> masker;
  std::shared_ptr<Cancel> cancel;
  Emit emit;
  int64_t threadID = 0;
};

// Each call left without a result in the next message (the program ended, or storing the
// results failed, between a reply and its results) gets one: both vendors refuse a history with
// an unanswered call, which would break the thread for good. Sent only, never stored.
void AnswerUnfinishedCalls(std::vector<Msg>& msgs) {
  // Indexes are used instead of iterators because the insert below can reallocate the vector. An
  // inserted tool message is visited next and skipped by the role test.
  for (size_t i = 0; i < msgs.size(); i++) {
    if (msgs[i].Role != "assistant" || msgs[i].Calls.empty()) continue;
    const bool hasTool = i + 1 < msgs.size() && msgs[i + 1].Role == "tool";
    std::vector<ToolResult> missing;
    for (const ToolCall& c : msgs[i].Calls) {
      bool answered = false;
      if (hasTool) {
        for (const ToolResult& r : msgs[i + 1].Results) answered = answered || r.CallID == c.ID;
      }
      // For example, calls A and B followed by a tool message that answers only A: B is added to
      // that message. With no tool message after them, a new one answering both is inserted.
      if (!answered) missing.push_back(ToolResult{c.ID, kToolDidNotFinish, true});
    }
    if (missing.empty()) continue;
    if (hasTool) {
      for (auto& r : missing) msgs[i + 1].Results.push_back(std::move(r));
    } else {
      msgs.insert(msgs.begin() + ptrdiff_t(i) + 1, Msg::Tool(std::move(missing)));
    }
  }
}

}  // namespace

// ---- events ----

void JsonWrite(json::Writer& w, const Event& e) {
  // Only the members that belong to the event's type are written. An unknown type still yields its
  // thread ID and type.
  w.BeginObject();
  if (e.Type == "delta") {
    w.Member("text", e.Text);
  } else if (e.Type == "tool") {
    w.Member("args", e.Args).Member("callId", e.CallID).Member("name", e.Tool).Member("note", e.Note);
    w.Member("status", e.Status);
  } else if (e.Type == "action") {
    w.Member("action", e.Action);
  } else if (e.Type == "done") {
    w.Member("error", e.Error).Member("messageId", e.MessageID).Member("stopped", e.Stopped);
  }
  w.Member("threadId", e.ThreadID).Member("type", e.Type);
  w.EndObject();
}

std::string Event::JSON() const { return crmtools::ToJSON(crmtools::Norm(*this)); }

// ---- the stop signal ----

void Cancel::Stop() {
  {
    // The flag changes under the mutex, so a waiter that tests it under the same mutex can't miss
    // the change between its test and its sleep.
    std::lock_guard lock(mu_);
    flag_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

// Used when something other than the flag has changed. The empty lock waits out a waiter that has
// tested its condition but is not asleep yet, which would otherwise miss the notification.
void Cancel::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// ---- configuration ----

Mode ModeOf(std::string_view mode) {
  // Any unknown or empty mode becomes Assist, where a write needs the user's approval.
  if (mode == "ask") return Mode::Ask;
  if (mode == "auto") return Mode::Auto;
  return Mode::Assist;
}

std::set<std::string, std::less<>> ParseAutoTools(std::string_view setting) {
  std::set<std::string, std::less<>> out;
  size_t start = 0;
  // The test is <= so that the part after the last comma is handled too; then start becomes size +
  // 1 and the loop ends. "a, ,b" gives a and b, since blank parts are dropped.
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    std::string part = Trim(setting.substr(start, comma - start));
    if (!part.empty()) out.insert(std::move(part));
    start = comma + 1;
  }
  return out;
}

Result<std::vector<Msg>> History(db::Q& q, int64_t threadID) {
  std::vector<db::StoredMsg> rows = QV_TRY(db::AiMessages(q, threadID));
  std::vector<Msg> out;
  out.reserve(rows.size());
  for (const db::StoredMsg& row : rows) {
    auto m = DecodeMsg(row.Content);
    // One unreadable row fails the whole history, and the error names its ID. Skipping it could
    // separate calls from their results.
    if (!m) return Fail(apperr::Internal("message %d: %s", row.ID, m.error().Text()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<AgentConfig> Agent::Config() {
  AgentConfig c;
  c.Mode = ModeOf(Thread.Mode);
  std::optional<OpenRecord> open;
  // A record counts as open only when both its kind and its ID are set.
  if (Thread.ContextEntity && Thread.ContextID) open = OpenRecord{*Thread.ContextEntity, *Thread.ContextID};
  const std::string store = db::AttachmentsStoreDir(State.DB->Path());
  // Everything is read in one scope and then stays fixed for the whole answer, so a settings
  // change during the loop applies from the next question.
  QV_TRY(State.DB->Read([&](db::Q& q) -> Status {
    crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, store));
    c.AutoTools = ParseAutoTools(QV_TRY(db::SettingsGet(q, "aiAutoTools")));
    c.HidePersonal = QV_TRY(db::SettingsGet(q, "aiHidePersonal")) == "true";
    c.System = System(q);
    c.Context = QV_TRY(Context(ctx, open));
    c.Prices = Prices(q);
    return {};
  }));
  return c;
}

Status Agent::CheckCap() {
  Spend s = QV_TRY(db::ReadV(*State.DB, [](db::Q& q) { return LoadSpend(q); }));
  if (s.OverCap()) {
    return Fail(apperr::New(apperr::code::kAICapReached,
                            "This month's assistant spending reached your cap. Raise the cap in Settings ▸ AI "
                            "assistant, or wait for next month."));
  }
  return {};
}

Result<int64_t> Agent::AddMessage(const Msg& m, const std::optional<db::AiUsage>& usage, std::optional<int64_t> cost) {
  return Store(State, [&](db::Q& q) { return db::AiMessageAdd(q, Thread.ID, m, usage, cost); });
}

// ---- one model request ----

Msg Outgoing(Masker* m, const Msg& msg) {
  // Tool results are wrapped as untrusted even when nothing is masked, so this branch comes before
  // the early return for a null masker.
  if (msg.Role == "tool") {
    Msg out = Msg::Tool({});
    out.Results.reserve(msg.Results.size());
    for (const ToolResult& r : msg.Results) {
      std::string content = r.Content;
      if (m) {
        // JSON is masked value by value, which keeps it well formed. Content that doesn't parse,
        // such as an error message, is masked as plain text.
        if (json::Parse(content))
          content = crmtools::ToJSON(m->MaskValue(crmtools::Decode(content)));
        else
          content = m->Mask(content);
      }
      out.Results.push_back(ToolResult{r.CallID, WrapUntrusted(content), r.IsError});
    }
    return out;
  }
  if (!m) return msg;
  Msg out = msg;
  for (ToolCall& c : out.Calls) c.Args = m->MaskValue(c.Args);
  out.Text = m->Mask(msg.Text);
  return out;
}

Result<Agent::Reply> Agent::Request(const std::vector<Msg>& conversation, const std::vector<crmtools::ToolSpec>& tools,
                                    bool final, const AgentConfig& cfg) {
  // Each request gets its own masker. All masking is done before the thread starts, and the
  // streaming side then reads the masker through a const pointer.
  std::shared_ptr<Masker> masker = cfg.HidePersonal ? std::make_shared<Masker>() : nullptr;
  auto req = std::make_shared<ai::Request>();
  req->Model = Thread.Model;
  req->System = cfg.System;
  req->Context = cfg.Context;
  if (final) req->Context += kFinalStepLine;
  if (masker) {
    req->System = masker->Mask(req->System);
    req->Context = masker->Mask(req->Context);
  }
  req->Messages.reserve(conversation.size() + 1);
  for (const Msg& m : conversation) req->Messages.push_back(Outgoing(masker.get(), m));
  // Works on the outgoing copies, after masking and wrapping, so the filled-in results reach the
  // model as they are and the conversation stays unchanged.
  AnswerUnfinishedCalls(req->Messages);
  req->Tools = tools;
  req->MaxTokens = 4096;

  auto st = std::make_shared<Streaming>();
  st->masker = masker;
  st->cancel = Cancel;
  st->emit = Emit;
  st->threadID = Thread.ID;
  // Captures only st, never this, since a late delta can arrive after Request has returned.
  OnDelta onDelta = [st](const Delta& d) {
    if (d.IsTool) {
      {
        std::lock_guard lock(st->mu);
        if (st->closed) return;
      }
      Event e;
      e.Type = "tool";
      e.ThreadID = st->threadID;
      e.Tool = d.ToolStarted;
      e.Status = "requested";
      if (st->emit) st->emit(e);
      return;
    }
    std::string piece;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) return;
      // The text is kept as the model sent it, placeholders included, because Ask unmasks the
      // complete text later. Only the piece to be shown is unmasked here.
      st->text += d.Text;
      piece = st->masker ? st->unmasker.Push(*st->masker, d.Text) : d.Text;
    }
    // Emitted after mu is released, so a slow receiver doesn't block the threads that need the
    // lock. The piece may be empty while the unmasker holds text back.
    if (!piece.empty() && st->emit) {
      Event e;
      e.Type = "delta";
      e.ThreadID = st->threadID;
      e.Text = std::move(piece);
      st->emit(e);
    }
  };

  // The captures are copies for the same reason: a stop lets Request return while Send is still
  // running.
  std::thread([st, provider = Provider, key = Key, req, onDelta] {
    // Exceptions must not leave the thread function, as that would end the program. They become an
    // error result, so the waiting side always gets an answer.
    Result<Turn> r = Fail(apperr::Internal("the model request ended without an answer"));
    try {
      r = provider->Send(st->source.get_token(), key, *req, onDelta);
    } catch (const std::exception& e) {
      r = Fail(apperr::Internal("model request: %s", e.what()));
    }
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
    }
    // Called after the result is stored and mu is released, because the waiter's condition takes
    // mu to look for it.
    st->cancel->Wake();
  }).detach();

  Cancel->WaitUntil([&] {
    std::lock_guard lock(st->mu);
    return st->result.has_value();
  });

  Reply out;
  out.Masker = masker;
  // A stop wins even if the result has arrived too: the turn then carries just the streamed text,
  // without calls or usage.
  if (Cancel->Stopped()) {
    // Closed before the vendor request is aborted, so nothing it still delivers is shown.
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
      out.Stopped = true;
      out.Turn.Text = std::move(st->text);
    }
    st->source.request_stop();
  } else {
    Result<Turn> r = [&] {
      std::lock_guard lock(st->mu);
      return std::move(*st->result);
    }();
    if (!r) {
      {
        std::lock_guard lock(st->mu);
        st->closed = true;
      }
      st->source.request_stop();
      return Fail(std::move(r).error());
    }
    out.Turn = std::move(*r);
  }
  // The unmasker can still hold the end of the text, for instance a placeholder it saw only in
  // part. Closing first keeps a late delta from pushing into it during the flush.
  if (masker) {
    std::string rest;
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
      rest = st->unmasker.Flush(*masker);
    }
    if (!rest.empty() && Emit) {
      Event e;
      e.Type = "delta";
      e.ThreadID = Thread.ID;
      e.Text = std::move(rest);
      Emit(e);
    }
  }
  st->source.request_stop();
  return out;
}

// ---- the loop ----

Result<Agent::Outcome> Agent::Ask(std::string_view text) {
  // The input, the cap and the configuration are checked before the question is stored, so a
  // refusal leaves no unanswered message in the thread.
  const std::string question = Trim(text);
  if (question.empty()) return Fail(apperr::Validation("Type a question first."));
  QV_TRY(CheckCap());
  const AgentConfig cfg = QV_TRY(Config());
  QV_TRY(AddMessage(Msg::User(question), std::nullopt, std::nullopt));
  // Loaded after the question is stored, so the history already ends with it.
  std::vector<Msg> conv = QV_TRY(db::ReadV(*State.DB, [&](db::Q& q) { return History(q, Thread.ID); }));

  std::vector<crmtools::ToolSpec> tools = crmtools::Specs();
  // Leaving the write tools out is not enough, as a model can still name one. WriteCall refuses it
  // in that case.
  if (cfg.Mode == Mode::Ask) {
    std::erase_if(tools, [](const crmtools::ToolSpec& s) { return s.Risk != crmtools::Risk::Read; });
  }

  Outcome out;
  uint64_t used = 0;
  for (int k = 0; k < kMaxSteps; k++) {
    if (Cancel->Stopped()) {
      out.Stopped = true;
      return out;
    }
    // The first step was covered by the check before the loop. Later steps check again because
    // each reply adds to the spending.
    if (k > 0) QV_TRY(CheckCap());
    // The last allowed step is final, and so is the first one after the token budget is used up.
    // The budget is tested before a request, so the previous step may have overshot it.
    const bool final = k == kMaxSteps - 1 || used >= kTokenBudget;
    Reply r = QV_TRY(Request(conv, tools, final, cfg));

    // A stream cut off before its end keeps what arrived, like a stop, and then fails the answer.
    const bool cutOff = r.Turn.CutOff && !r.Stopped;
    const std::string model = r.Turn.ModelOr(Thread.Model);
    const db::AiUsage usage = r.Turn.Usage;
    const int64_t cost = CostMicros(cfg.Prices, model, usage.Input, usage.Output);
    std::vector<ToolCall> calls = std::move(r.Turn.Calls);
    std::string answer = std::move(r.Turn.Text);
    std::vector<json::Value> items = std::move(r.Turn.ProviderItems);
    if (r.Masker) {
      // Tools must run on real values, and the thread stores them too. Outgoing masks them again
      // for the next request.
      for (ToolCall& c : calls) c.Args = r.Masker->UnmaskValue(c.Args);
      answer = r.Masker->Unmask(answer);
    }
    // Calls of an interrupted reply may be incomplete and will not be run, so they are dropped
    // together with the provider items. Storing them would leave calls without results.
    if (r.Stopped || cutOff) {
      calls.clear();
      items.clear();
    }
    // No step remains to use the results, so the calls are dropped and the notice takes their
    // place: after a blank line if there is text, alone otherwise.
    if (final && !calls.empty()) {
      calls.clear();
      items.clear();
      if (!answer.empty()) answer += "\n\n";
      answer += kLimitNotice;
    }
    const Msg reply = Msg::Assistant(std::move(answer), std::move(calls), std::move(items));
    // Usage and reply are stored in one transaction, so the spending that CheckCap reads never
    // lacks a reply the thread shows.
    const int64_t id = QV_TRY(Store(State, [&](db::Q& q) -> Result<int64_t> {
      QV_TRY(db::AiUsageAdd(q, Thread.Provider, model, int64_t(usage.Input), int64_t(usage.Output), cost));
      return db::AiMessageAdd(q, Thread.ID, reply, usage, cost);
    }));
    out.MessageID = id;
    conv.push_back(reply);
    // Fails only after the partial reply and its cost are stored.
    if (cutOff) return Fail(CutOffError());
    if (r.Stopped) {
      out.Stopped = true;
      return out;
    }
    if (reply.Calls.empty()) return out;

    // The reply is stored first because its message ID links the action cards to it.
    Msg results = Msg::Tool(RunCalls(reply.Calls, id, cfg));
    QV_TRY(AddMessage(results, std::nullopt, std::nullopt));
    conv.push_back(std::move(results));
    // A step with 900 input and 100 output tokens adds 1000. The sum is compared with kTokenBudget
    // at the top of the next step.
    used += usage.Input + usage.Output;
  }
  return out;  // the last step is always final, so it has returned above
}

// ---- tool calls ----

std::optional<std::string> Summarize(const json::Value& tree) {
  // A total of 1 gives "1 result" and 0 gives "0 results". A total that is not an unsigned number
  // falls through to the test for a single item.
  if (const json::Value* total = tree.Find("total")) {
    if (auto n = AsU64(*total)) return *n == 1 ? std::string("1 result") : std::to_string(*n) + " results";
  }
  if (tree.Find("item")) return std::string("1 record");
  return std::nullopt;
}

void Agent::ToolEvent(const std::string& callID, const std::string& name, const json::Value& args, std::string status,
                      std::optional<std::string> note) {
  if (!Emit) return;
  Event e;
  e.Type = "tool";
  e.ThreadID = Thread.ID;
  e.CallID = callID;
  e.Tool = name;
  e.Args = args;
  e.Status = std::move(status);
  e.Note = std::move(note);
  Emit(e);
}

std::vector<ToolResult> Agent::RunCalls(const std::vector<ToolCall>& calls, int64_t messageID, const AgentConfig& cfg) {
  const std::string store = db::AttachmentsStoreDir(State.DB->Path());
  const ReadRunner run = RunRead ? RunRead : ReadRunner(crmtools::Run);
  std::vector<const crmtools::ToolSpec*> specs(calls.size());
  // Sized before any thread starts, so each task writes to its own slot without a lock and the
  // references to the slots stay valid.
  std::vector<std::optional<Result<json::Value>>> outs(calls.size());
  std::vector<std::thread> tasks;

  // Reads start at once, each on its own task in its own read scope.
  for (size_t i = 0; i < calls.size(); i++) {
    const ToolCall& c = calls[i];
    specs[i] = crmtools::SpecByName(c.Name);
    if (!specs[i] || specs[i]->Risk != crmtools::Risk::Read) continue;
    ToolEvent(c.ID, c.Name, c.Args, "running", std::nullopt);
    // The captured references point to locals and arguments of this method, which is sound because
    // every task is joined before the results are built.
    tasks.emplace_back([this, &c, &out = outs[i], &store, &run] {
      try {
        out = db::ReadV(*State.DB, [&](db::Q& q) -> Result<json::Value> {
          crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, store));
          return run(ctx, c.Name, crmtools::ToJSON(c.Args));
        });
      } catch (const std::exception& e) {
        // An exception in one read becomes that call's error, and the other calls still get their
        // results.
        out = Fail(apperr::Internal("%s: %s", c.Name, e.what()));
      }
    });
  }
  // All reads end before the first write call starts, so a read never sees a change made by the
  // same reply, even if its call came later.
  for (std::thread& t : tasks) t.join();

  std::vector<ToolResult> results;
  results.reserve(calls.size());
  // The second pass keeps the results in the order of the calls and handles writes one at a time,
  // so a later proposal sees what an earlier one changed.
  for (size_t i = 0; i < calls.size(); i++) {
    const ToolCall& c = calls[i];
    if (!specs[i]) {
      ToolEvent(c.ID, c.Name, c.Args, "error", "No such tool");
      results.push_back(ToolResult{c.ID, "There is no tool named " + c.Name + ".", true});
    } else if (specs[i]->Risk == crmtools::Risk::Read) {
      const Result<json::Value>& r = *outs[i];
      if (!r) {
        std::string msg = MessageOf(r.error());
        ToolEvent(c.ID, c.Name, c.Args, "error", msg);
        results.push_back(ToolResult{c.ID, std::move(msg), true});
      } else {
        ToolEvent(c.ID, c.Name, c.Args, "done", Summarize(*r));
        results.push_back(ToolResult{c.ID, crmtools::ToJSON(*r), false});
      }
    } else {
      auto [content, isError] = WriteCall(c, messageID, cfg, store);
      results.push_back(ToolResult{c.ID, std::move(content), isError});
    }
  }
  return results;
}

// Returns the text for the model and whether it is an error. Failures become text and don't end
// the answer, so the model can react to them.
std::pair<std::string, bool> Agent::WriteCall(const ToolCall& call, int64_t messageID, const AgentConfig& cfg,
                                              const std::string& store) {
  if (cfg.Mode == Mode::Ask) {
    ToolEvent(call.ID, call.Name, call.Args, "refused", "Ask mode is read-only");
    return {
        "Refused: this thread is in Ask mode, which is read-only. Tell the user they can switch the thread to "
        "Assist to make changes.",
        true};
  }
  const std::string args = crmtools::ToJSON(call.Args);
  // Checks the call and builds its summary in a read scope. A call that fails here leaves no card.
  auto proposal = db::ReadV(*State.DB, [&](db::Q& q) -> Result<crmtools::Proposal> {
    crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, store));
    return crmtools::Propose(ctx, call.Name, args);
  });
  if (!proposal) {
    std::string msg = MessageOf(proposal.error());
    ToolEvent(call.ID, call.Name, call.Args, "error", msg);
    return {std::move(msg), true};
  }
  // All three conditions must hold. A tool on the auto list still waits for approval when its
  // proposal is marked AlwaysAsk.
  const bool runNow = cfg.Mode == Mode::Auto && !proposal->AlwaysAsk && cfg.AutoTools.contains(call.Name);

  json::Value result = json::Value::MakeObject();
  result.Set("summary", proposal->Summary);
  result.Set("preview", proposal->Preview);
  result.Set("alwaysAsk", proposal->AlwaysAsk);
  // The card is stored even when it runs at once, because ExecuteAction works from a stored ID and
  // a later undo needs the record.
  auto action =
      Store(State, [&](db::Q& q) { return db::AiActionInsert(q, Thread.ID, messageID, call.Name, call.Args, result); });
  if (!action) return {MessageOf(action.error()), true};

  auto announce = [&](db::AiAction a) {
    if (!Emit) return;
    Event e;
    e.Type = "action";
    e.ThreadID = Thread.ID;
    e.Action = std::move(a);
    Emit(e);
  };

  if (runNow) {
    auto done = ExecuteAction(State, action->ID, std::nullopt);
    if (!done) {
      const std::string msg = MessageOf(done.error());
      ToolEvent(call.ID, call.Name, call.Args, "error", msg);
      // ExecuteAction returns only the error, so the card is read again to show the state it now
      // has. If that read fails, no card is announced, but the model still gets the error.
      auto failed = db::ReadV(*State.DB, [&](db::Q& q) { return db::AiActionGet(q, action->ID); });
      if (failed) announce(std::move(*failed));
      return {"The change failed: " + msg, true};
    }
    const json::Value* m = done->Result.Find("message");
    const std::string message = m && m->IsString() ? m->AsString() : std::string("Done");
    ToolEvent(call.ID, call.Name, call.Args, "done", message);
    // Copied first, because announce moves the action out of done.
    const int64_t actionID = done->ID;
    announce(std::move(*done));
    json::Value answer = json::Value::MakeObject();
    answer.Set("status", "executed");
    answer.Set("action_id", actionID);
    answer.Set("message", message);
    return {crmtools::ToJSON(answer), false};
  }

  ToolEvent(call.ID, call.Name, call.Args, "proposed", proposal->Summary);
  announce(*action);
  // Not an error, but the status and the note tell the model that the change is still waiting, so
  // that it doesn't report it as made.
  json::Value answer = json::Value::MakeObject();
  answer.Set("status", "proposed");
  answer.Set("summary", proposal->Summary);
  answer.Set("note", "Shown to the user as an action card. It has NOT happened yet; it runs only if they approve it.");
  return {crmtools::ToJSON(answer), false};
}

}  // namespace qv::ai
