/*
 * Turns a conversation into one JSON request for the streaming responses endpoint and folds the
 * events that come back into a single Turn. Send builds the body with OpenAIBody, passes each
 * event's data to a state that lives for that one call, and takes the result with Finish, which
 * moves the gathered text, calls and items out and so belongs once, after the last event.
 * Reasoning items gathered here leave as the turn's ProviderItems, and OpenAIBody puts them back
 * when that turn is part of a later request. Models lists the ids of a key that pass ChatModel.
 */
#include "ai/openai.h"

#include <algorithm>

#include "ai/anthropic.h"
#include "ai/wire.h"
#include "apperr/error.h"

namespace qv::ai {

namespace {

using wire::At;
using wire::TextOr;

constexpr std::string_view kRoot = "https://api.openai.com";

json::Value Item(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value o = json::Value::MakeObject();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

// The prefix admits an id and any listed word, wherever it stands, rejects it again:
// "gpt-4o-audio-preview" passes the prefix but fails on "audio", while "o3" passes both tests.
bool ChatModel(std::string_view id) {
  if (!(id.starts_with("gpt-") || id.starts_with("o"))) return false;
  for (std::string_view w : {"embedding", "audio", "realtime", "tts", "transcribe", "image", "search"}) {
    if (id.find(w) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

json::Value OpenAIBody(bool stream, std::string_view model, std::string_view system, std::string_view context,
                       const std::vector<Msg>& messages, const std::vector<crmtools::ToolSpec>& tools,
                       uint32_t maxTokens) {
  json::Value body = json::Value::MakeObject();
  body.Set("model", model);
  std::string instructions(system);
  if (!context.empty()) {
    instructions += "\n\n";
    instructions += context;
  }
  body.Set("instructions", std::move(instructions));
  json::Value input = json::Value::MakeArray();
  for (const Msg& m : messages) {
    if (m.Role == "user") {
      input.Push(Item({{"role", "user"}, {"content", m.Text}}));
    } else if (m.Role == "assistant") {
      // The stored items go in unchanged and ahead of the text and calls of their turn, because
      // the API ties a reasoning item to the output that follows it.
      for (const json::Value& item : m.ProviderItems) input.Push(item);
      if (!m.Text.empty()) input.Push(Item({{"role", "assistant"}, {"content", m.Text}}));
      for (const ToolCall& c : m.Calls) {
        input.Push(Item({{"type", "function_call"}, {"call_id", c.ID}, {"name", c.Name}, {"arguments", c.ArgsJSON()}}));
      }
    } else if (m.Role == "tool") {
      // One tool message can carry several results. Each becomes an item of its own, matched to
      // its function_call by call_id and not by position.
      for (const ToolResult& r : m.Results) {
        input.Push(Item({{"type", "function_call_output"}, {"call_id", r.CallID}, {"output", r.Content}}));
      }
    }
  }
  body.Set("input", std::move(input));
  body.Set("max_output_tokens", maxTokens);
  body.Set("store", false);
  // With store off, a later request cannot refer to a reasoning item by id, so its encrypted
  // content has to be asked for here to be replayed.
  body.Set("include", json::Value(json::Array{json::Value("reasoning.encrypted_content")}));
  body.Set("stream", stream);
  if (!tools.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const crmtools::ToolSpec& t : tools) {
      // Strict mode would demand that a schema list every property as required and forbid extra
      // ones; with it off, Parameters can have optional properties.
      list.Push(Item({{"type", "function"},
                      {"name", t.Name},
                      {"description", t.Description},
                      {"parameters", t.Parameters},
                      {"strict", false}}));
    }
    body.Set("tools", std::move(list));
  }
  return body;
}

// Data that does not parse, is null or has no string type leaves the state as it was, and so does
// a type not handled below.
void OpenAIStreamState::OnEvent(std::string_view data, const OnDelta& onDelta) {
  auto parsed = json::ParsePrefix(data);
  if (!parsed || parsed->IsNull()) return;
  const json::Value& ev = *parsed;
  const json::Value* type = ev.Find("type");
  if (!type || !type->IsString()) return;
  const std::string& t = type->AsString();
  if (t == "response.output_text.delta") {
    std::string piece = TextOr(At(ev, {"delta"}));
    // The append has to come before piece is moved into the delta.
    text_ += piece;
    if (onDelta) onDelta(Delta{std::move(piece), "", false});
  } else if (t == "response.output_item.added") {
    // This only announces the call by name; the call is recorded at "response.output_item.done",
    // when its arguments are complete.
    if (TextOr(At(ev, {"item", "type"})) == "function_call" && onDelta) {
      onDelta(Delta{"", TextOr(At(ev, {"item", "name"})), true});
    }
  } else if (t == "response.output_item.done") {
    const json::Value& item = At(ev, {"item"});
    const std::string it = TextOr(At(item, {"type"}));
    if (it == "reasoning") {
      items_.push_back(item);
    } else if (it == "function_call") {
      const json::Value& a = At(item, {"arguments"});
      const std::string args = a.IsString() ? a.AsString() : std::string("{}");
      calls_.push_back(
          ToolCall{TextOr(At(item, {"call_id"})), TextOr(At(item, {"name"})), ArgsFromStream(args, false)});
    }
  } else if (t == "response.completed" || t == "response.incomplete") {
    // Either closing event counts as an end, so a reply stopped by max_output_tokens is not a
    // cut-off turn. Model and token counts are taken only here.
    ended_ = true;
    model_ = TextOr(At(ev, {"response", "model"}));
    input_ = AsU64(At(ev, {"response", "usage", "input_tokens"})).value_or(0);
    output_ = AsU64(At(ev, {"response", "usage", "output_tokens"})).value_or(0);
  } else if (t == "response.failed") {
    const json::Value& msg = At(ev, {"response", "error", "message"});
    const json::Value& code = At(ev, {"response", "error", "code"});
    error_ = msg.IsString() ? msg.AsString() : code.IsString() ? code.AsString() : std::string("response failed");
  } else if (t == "error") {
    const json::Value& msg = At(ev, {"message"});
    // The message is looked for at the top level first, then inside an "error" object, then the
    // code stands in; error_ ends up set in every case.
    const json::Value& inner = At(ev, {"error", "message"});
    const json::Value& code = At(ev, {"code"});
    error_ = msg.IsString()     ? msg.AsString()
             : inner.IsString() ? inner.AsString()
             : code.IsString()  ? code.AsString()
                                : std::string("stream error");
  }
}

Result<Turn> OpenAIStreamState::Finish() {
  // A recorded error wins over whatever text and calls had already arrived.
  if (error_) return Fail(HTTPError("openai", 0, *error_));
  Turn turn;
  turn.Text = std::move(text_);
  turn.Calls = std::move(calls_);
  turn.Usage = db::AiUsage{input_, output_};
  turn.ProviderItems = std::move(items_);
  turn.Model = std::move(model_);
  turn.CutOff = !ended_;
  return turn;
}

OpenAi::OpenAi() : VendorClient(kRoot, "openai") {}

Headers OpenAi::KeyHeaders(std::string_view key) const {
  return Headers{{"Authorization", "Bearer " + std::string(key)}};
}

Result<Turn> OpenAi::Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) {
  OpenAIStreamState state;
  const json::Value body = OpenAIBody(true, req.Model, req.System, req.Context, req.Messages, req.Tools, req.MaxTokens);
  QV_TRY(Stream(std::move(stop), key, "/v1/responses", body,
                [&](std::string_view data) { state.OnEvent(data, onDelta); }));
  Turn turn = QV_TRY(state.Finish());
  // A cut-off turn has both token counts at 0, since they come with the closing event; body is
  // still intact here for CountCutOff to use.
  if (turn.CutOff) CountCutOff(turn, body);
  return turn;
}

Result<std::vector<std::string>> OpenAi::Models(std::stop_token stop, std::string_view key) {
  const std::string body = QV_TRY(Get(std::move(stop), key, "/v1/models"));
  std::vector<std::string> ids = QV_TRY(ModelIDs(body));
  std::erase_if(ids, [](const std::string& id) { return !ChatModel(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qv::ai
