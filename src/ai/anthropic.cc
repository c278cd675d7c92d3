/*
 * Turns a stored conversation into a Messages API request and folds the streamed reply back into
 * one Turn. Send builds the body with AnthropicBody, and Stream hands each event's data to
 * AnthropicStreamState::OnEvent, which passes pieces on to onDelta while it gathers text, tool
 * calls and token counts. Finish then moves the gathered state out, so it belongs after the last
 * event and is called once per state. The model list is a plain GET read by ModelIDs.
 */
#include "ai/anthropic.h"

#include "ai/wire.h"
#include "apperr/error.h"

namespace qv::ai {

namespace {

using wire::At;
using wire::TextOr;

constexpr std::string_view kRoot = "https://api.anthropic.com";
constexpr const char* kVersion = "2023-06-01";

// As cache_control on a block, this makes the request prefix up to and including that block
// cacheable.
json::Value Ephemeral() {
  json::Value v = json::Value::MakeObject();
  v.Set("type", "ephemeral");
  return v;
}

json::Value TextBlock(std::string_view text) {
  json::Value b = json::Value::MakeObject();
  b.Set("type", "text");
  b.Set("text", text);
  return b;
}

}  // namespace

json::Value ArgsFromStream(std::string_view text, bool emptyIsObject) {
  constexpr std::string_view ws = " \t\r\n";
  // For "  {} \n", b is 2 and the second trim keeps "{}". Blank text gives npos, which substr
  // would throw on, hence the empty view.
  const size_t b = text.find_first_not_of(ws);
  std::string_view trimmed = b == std::string_view::npos ? std::string_view() : text.substr(b);
  if (!trimmed.empty()) trimmed = trimmed.substr(0, trimmed.find_last_not_of(ws) + 1);
  // A tool called without arguments may stream no JSON at all, which is still a valid call. With
  // emptyIsObject false, blank text goes on to the parser instead.
  if (trimmed.empty() && emptyIsObject) return json::Value::MakeObject();
  if (auto v = json::ParsePrefix(text)) return std::move(*v);
  if (trimmed == "null") return nullptr;
  json::Value out = json::Value::MakeObject();
  // Keeps the text as it arrived, outer whitespace included, not the trimmed view.
  out.Set("_unparsed", text);
  return out;
}

json::Value AnthropicBody(bool stream, std::string_view model, std::string_view system, std::string_view context,
                          const std::vector<Msg>& messages, const std::vector<crmtools::ToolSpec>& tools,
                          uint32_t maxTokens) {
  json::Value body = json::Value::MakeObject();
  body.Set("model", model);
  body.Set("max_tokens", maxTokens);
  json::Value sys = json::Value::MakeArray();
  json::Value first = TextBlock(system);
  first.Set("cache_control", Ephemeral());
  sys.Push(std::move(first));
  // Placed after the marked block, so a context that changes between requests leaves the cached
  // prefix before it reusable.
  if (!context.empty()) sys.Push(TextBlock(context));
  body.Set("system", std::move(sys));

  json::Value msgs = json::Value::MakeArray();
  for (const Msg& m : messages) {
    if (m.Role == "user") {
      json::Value u = json::Value::MakeObject();
      u.Set("role", "user");
      u.Set("content", m.Text);
      msgs.Push(std::move(u));
    } else if (m.Role == "assistant") {
      json::Value blocks = json::Value::MakeArray();
      // The API refuses empty text blocks, so a turn made only of tool calls carries just its
      // tool_use blocks.
      if (!m.Text.empty()) blocks.Push(TextBlock(m.Text));
      for (const ToolCall& c : m.Calls) {
        json::Value use = json::Value::MakeObject();
        use.Set("type", "tool_use");
        use.Set("id", c.ID);
        use.Set("name", c.Name);
        // The vendor refuses any input but an object, and would then refuse the whole thread
        // on every later request; what is stored stays as it came.
        use.Set("input", c.Args.IsObject() ? c.Args : json::Value::MakeObject());
        blocks.Push(std::move(use));
      }
      // A turn with neither text nor calls is left out, since its content would be an empty array.
      if (blocks.size() == 0) continue;
      json::Value a = json::Value::MakeObject();
      a.Set("role", "assistant");
      a.Set("content", std::move(blocks));
      msgs.Push(std::move(a));
    } else if (m.Role == "tool") {
      // Tool results travel in a user message, all results of one Msg together. Each tool_use_id
      // must equal the id of a tool_use block in the assistant turn before it.
      json::Value blocks = json::Value::MakeArray();
      for (const ToolResult& r : m.Results) {
        json::Value res = json::Value::MakeObject();
        res.Set("type", "tool_result");
        res.Set("tool_use_id", r.CallID);
        res.Set("content", r.Content);
        res.Set("is_error", r.IsError);
        blocks.Push(std::move(res));
      }
      json::Value u = json::Value::MakeObject();
      u.Set("role", "user");
      u.Set("content", std::move(blocks));
      msgs.Push(std::move(u));
    }
  }
  body.Set("messages", std::move(msgs));
  body.Set("stream", stream);
  if (!tools.empty()) {
    json::Value list = json::Value::MakeArray();
    for (const crmtools::ToolSpec& t : tools) {
      json::Value o = json::Value::MakeObject();
      o.Set("name", t.Name);
      o.Set("description", t.Description);
      o.Set("input_schema", t.Parameters);
      list.Push(std::move(o));
    }
    // Marking the last tool covers the whole list. back() is valid because tools is not empty
    // here.
    list.Items().back().Set("cache_control", Ephemeral());
    body.Set("tools", std::move(list));
  }
  return body;
}

// Only a body that does not parse is an error; a missing or non-array `data` gives an empty list.
// Elements without a string id are skipped: ids "a", 5, "b" give "a", "b".
Result<std::vector<std::string>> ModelIDs(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(apperr::Internal(parsed.error().Text()));
  std::vector<std::string> out;
  const json::Value* data = parsed->Find("data");
  if (!data || !data->IsArray()) return out;
  for (const json::Value& e : data->Items()) {
    const json::Value* id = e.Find("id");
    if (id && id->IsString()) out.push_back(id->AsString());
  }
  return out;
}

// Dispatches on the `type` inside the data; types without a branch, such as ping, change nothing.
void AnthropicStreamState::OnEvent(std::string_view data, const OnDelta& onDelta) {
  auto parsed = json::ParsePrefix(data);
  if (!parsed || parsed->IsNull()) return;
  const json::Value& ev = *parsed;
  const json::Value* type = ev.Find("type");
  if (!type || !type->IsString()) return;
  const std::string& t = type->AsString();
  // Used for token counts and block indexes alike: a value AsU64 cannot read becomes 0.
  auto count = [](const json::Value& v) { return AsU64(v).value_or(0); };
  if (t == "message_start") {
    model_ = TextOr(At(ev, {"message", "model"}));
    const json::Value& u = At(ev, {"message", "usage"});
    // The API reports cached tokens apart from input_tokens, so the three are summed: 10 fresh,
    // 2000 read and 300 written give 2310.
    input_ = count(At(u, {"input_tokens"})) + count(At(u, {"cache_read_input_tokens"})) +
             count(At(u, {"cache_creation_input_tokens"}));
    output_ = count(At(u, {"output_tokens"}));
  } else if (t == "content_block_start") {
    const json::Value& block = At(ev, {"content_block"});
    if (TextOr(At(block, {"type"})) != "tool_use") return;
    std::string name = TextOr(At(block, {"name"}));
    // Announces the tool before its arguments stream. The name is copied here because the next
    // statement moves it.
    if (onDelta) onDelta(Delta{"", name, true});
    tools_[count(At(ev, {"index"}))] = Tool{TextOr(At(block, {"id"})), std::move(name), ""};
  } else if (t == "content_block_delta") {
    const json::Value& d = At(ev, {"delta"});
    const std::string dt = TextOr(At(d, {"type"}));
    if (dt == "text_delta") {
      std::string piece = TextOr(At(d, {"text"}));
      // Appended before the callback, which takes the piece by move.
      text_ += piece;
      if (onDelta) onDelta(Delta{std::move(piece), "", false});
    } else if (dt == "input_json_delta") {
      // Looked up with find, so a fragment for a block that never started as tool_use is dropped
      // instead of creating a nameless tool.
      auto it = tools_.find(count(At(ev, {"index"})));
      if (it != tools_.end()) it->second.json += TextOr(At(d, {"partial_json"}));
    }
  } else if (t == "message_delta") {
    const json::Value& u = At(ev, {"usage"});
    // This count is cumulative, so it replaces the earlier one: 1 at the start, then 57, ends as
    // 57.
    if (auto out = AsU64(At(u, {"output_tokens"}))) output_ = *out;
    // Input may only rise: an input_tokens of 10 that leaves out cached tokens must not overwrite
    // the 2310 summed at the start.
    if (auto in = AsU64(At(u, {"input_tokens"})); in && *in > input_) input_ = *in;
  } else if (t == "message_stop") {
    stopped_ = true;
  } else if (t == "error") {
    const json::Value& m = At(ev, {"error", "message"});
    error_ = m.IsString() ? m.AsString() : std::string("stream error");
  }
}

Result<Turn> AnthropicStreamState::Finish() {
  // An error event fails the whole answer, even when text had already arrived.
  if (error_) return Fail(HTTPError("anthropic", 0, *error_));
  Turn turn;
  turn.Text = std::move(text_);
  // The map iterates by block index, so calls come out in the order the model made them, for
  // example blocks 1 and 2 after text in block 0.
  for (auto& [index, tool] : tools_) {
    turn.Calls.push_back(ToolCall{std::move(tool.id), std::move(tool.name), ArgsFromStream(tool.json, true)});
  }
  turn.Usage = db::AiUsage{input_, output_};
  turn.Model = std::move(model_);
  turn.CutOff = !stopped_;
  return turn;
}

AnthropicProvider::AnthropicProvider() : VendorClient(kRoot, "anthropic") {}

Headers AnthropicProvider::KeyHeaders(std::string_view key) const {
  return Headers{{"x-api-key", std::string(key)}, {"anthropic-version", kVersion}};
}

Result<Turn> AnthropicProvider::Send(std::stop_token stop, std::string_view key, const Request& req,
                                     const OnDelta& onDelta) {
  AnthropicStreamState state;
  const json::Value body =
      AnthropicBody(true, req.Model, req.System, req.Context, req.Messages, req.Tools, req.MaxTokens);
  // A failed Stream returns here, before Finish, though onDelta may already have delivered pieces.
  // The lambda borrows state and onDelta, both alive for this call.
  QV_TRY(
      Stream(std::move(stop), key, "/v1/messages", body, [&](std::string_view data) { state.OnEvent(data, onDelta); }));
  Turn turn = QV_TRY(state.Finish());
  // A cut answer is still a success. The output count that message_delta brings near the end may
  // be absent from its usage, so CountCutOff gets the turn together with the body that was sent.
  if (turn.CutOff) CountCutOff(turn, body);
  return turn;
}

Result<std::vector<std::string>> AnthropicProvider::Models(std::stop_token stop, std::string_view key) {
  const std::string body = QV_TRY(Get(std::move(stop), key, "/v1/models"));
  return ModelIDs(body);
}

}  // namespace qv::ai
