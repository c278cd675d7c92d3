#include "ai/llm.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "ai/anthropic.h"
#include "ai/openai.h"
#include "apperr/error.h"
#include "apperr/utf8.h"
#include "json/writer.h"

namespace qv::ai {

Result<ProviderKind> ParseProvider(std::string_view text) {
  if (text == "openai") return ProviderKind::OpenAI;
  if (text == "anthropic") return ProviderKind::Anthropic;
  return Fail(apperr::Validation("Unknown provider %s", text));
}

std::string_view ProviderDisplay(std::string_view provider) { return provider == "openai" ? "OpenAI" : "Anthropic"; }

Msg Msg::User(std::string text) {
  Msg m;
  m.Role = "user";
  m.Text = std::move(text);
  return m;
}

Msg Msg::Assistant(std::string text, std::vector<ToolCall> calls, std::vector<json::Value> items) {
  Msg m;
  m.Role = "assistant";
  m.Text = std::move(text);
  m.Calls = std::move(calls);
  m.ProviderItems = std::move(items);
  return m;
}

Msg Msg::Tool(std::vector<ToolResult> results) {
  Msg m;
  m.Role = "tool";
  m.Results = std::move(results);
  return m;
}

Result<std::string> Msg::MsgJSON() const {
  json::Value v = QV_TRY(EncodeMsg(*this));
  return crmtools::ToJSON(v);
}

Result<json::Value> EncodeMsg(const Msg& m) {
  json::Value out = json::Value::MakeObject();
  out.Set("role", m.Role);
  if (m.Role == "user") {
    out.Set("text", m.Text);
  } else if (m.Role == "assistant") {
    out.Set("text", m.Text);
    json::Value calls = json::Value::MakeArray();
    for (const ToolCall& c : m.Calls) {
      json::Value call = json::Value::MakeObject();
      call.Set("id", c.ID);
      call.Set("name", c.Name);
      call.Set("args", c.Args);
      calls.Push(std::move(call));
    }
    out.Set("calls", std::move(calls));
    if (!m.ProviderItems.empty()) out.Set("provider_items", json::Value(json::Array(m.ProviderItems)));
  } else if (m.Role == "tool") {
    json::Value results = json::Value::MakeArray();
    for (const ToolResult& r : m.Results) {
      json::Value res = json::Value::MakeObject();
      res.Set("call_id", r.CallID);
      res.Set("content", r.Content);
      res.Set("is_error", r.IsError);
      results.Push(std::move(res));
    }
    out.Set("results", std::move(results));
  } else {
    return Fail(Err::Plain(Sprintf("unknown message role %q", m.Role)));
  }
  return out;
}

namespace {

// A member read as text: absent and null give none; another kind is the decoder's error.
Result<std::optional<std::string>> TextMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (!v || v->IsNull()) return std::optional<std::string>();
  if (!v->IsString()) {
    return Fail(Err::Plain(Sprintf("cannot read `%s`: %s is not a string", name, v->KindWords())));
  }
  return std::optional<std::string>(v->AsString());
}

// A stored list: a null element reads as an empty one, an object through read, anything else
// is refused as what ("a tool result", "a tool call").
template <class T, class F>
Result<std::vector<T>> ReadList(const json::Value& list, std::string_view member, std::string_view what, F read) {
  if (!list.IsArray()) {
    return Fail(Err::Plain(Sprintf("cannot read `%s`: %s is not a list", member, list.KindWords())));
  }
  std::vector<T> out;
  out.reserve(list.size());
  for (const json::Value& e : list.Items()) {
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsObject()) {
      return Fail(Err::Plain(Sprintf("cannot read %s: %s is not an object", what, e.KindWords())));
    }
    out.push_back(QV_TRY(read(e)));
  }
  return out;
}

Result<std::vector<ToolResult>> ReadResults(const json::Value& list) {
  return ReadList<ToolResult>(list, "results", "a tool result", [](const json::Value& e) -> Result<ToolResult> {
    ToolResult r;
    if (auto id = QV_TRY(TextMember(e, "call_id"))) r.CallID = std::move(*id);
    if (auto c = QV_TRY(TextMember(e, "content"))) r.Content = std::move(*c);
    if (const json::Value* f = e.Find("is_error"); f && !f->IsNull()) {
      if (!f->IsBool()) {
        return Fail(Err::Plain(Sprintf("cannot read `is_error`: %s is not true or false", f->KindWords())));
      }
      r.IsError = f->AsBool();
    }
    return r;
  });
}

Result<std::vector<ToolCall>> ReadCalls(const json::Value& list) {
  return ReadList<ToolCall>(list, "calls", "a tool call", [](const json::Value& e) -> Result<ToolCall> {
    ToolCall c;
    if (auto id = QV_TRY(TextMember(e, "id"))) c.ID = std::move(*id);
    if (auto n = QV_TRY(TextMember(e, "name"))) c.Name = std::move(*n);
    if (const json::Value* a = e.Find("args")) c.Args = *a;
    return c;
  });
}

}  // namespace

Result<Msg> DecodeMsg(const json::Value& v) {
  if (!v.IsObject()) return Fail(Err::Plain(Sprintf("cannot read a message: %s is not an object", v.KindWords())));
  std::string role = QV_TRY(TextMember(v, "role")).value_or("");
  std::optional<std::string> text = QV_TRY(TextMember(v, "text"));
  const json::Value* results = v.Find("results");
  if (role == "tool") {
    if (!results || results->IsNull()) return Fail(Err::Plain("missing field `results`"));
    return Msg::Tool(QV_TRY(ReadResults(*results)));
  }
  if (role != "user" && role != "assistant") {
    return Fail(Err::Plain(Sprintf("unknown variant `%s`, expected one of `user`, `assistant`, `tool`", role)));
  }
  if (!text) return Fail(Err::Plain("missing field `text`"));
  if (role == "user") return Msg::User(std::move(*text));
  Msg m = Msg::Assistant(std::move(*text));
  if (const json::Value* calls = v.Find("calls"); calls && !calls->IsNull()) m.Calls = QV_TRY(ReadCalls(*calls));
  if (const json::Value* items = v.Find("provider_items"); items && items->IsArray()) m.ProviderItems = items->Items();
  return m;
}

Result<Msg> DecodeMsgJSON(std::string_view text) {
  json::Value v = QV_TRY(json::Parse(text));
  return DecodeMsg(v);
}

namespace {

std::mutex gFactoryMu;
ProviderFactory gFactory;

std::shared_ptr<LlmProvider> BuiltIn(std::string_view provider) {
  if (provider == "openai") return std::make_shared<OpenAi>();
  return std::make_shared<AnthropicProvider>();
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The first n characters (code points) of s, never cutting one.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) i += utf8::Decode(s, i).len;
  return s.substr(0, i);
}

}  // namespace

std::shared_ptr<LlmProvider> NewProvider(std::string_view provider) {
  ProviderFactory f;
  {
    std::lock_guard lock(gFactoryMu);
    f = gFactory;
  }
  return f ? f(provider) : BuiltIn(provider);
}

void SetProviderFactory(ProviderFactory f) {
  std::lock_guard lock(gFactoryMu);
  gFactory = std::move(f);
}

Err HTTPError(std::string_view provider, long status, std::string_view body) {
  const std::string name(ProviderDisplay(provider));
  const std::string low = Lower(body);
  namespace code = apperr::code;
  if (status == 401 || status == 403 || Contains(low, "invalid x-api-key") || Contains(low, "incorrect api key") ||
      Contains(low, "authentication")) {
    return apperr::New(code::kAIKeyRejected,
                       name + " didn't accept this key. Make a new one and paste it in Settings ▸ AI assistant.");
  }
  if (status == 402 || Contains(low, "insufficient_quota") || Contains(low, "credit balance") ||
      Contains(low, "billing")) {
    return apperr::New(
        code::kAINoCredit,
        Sprintf("Your %s account is out of credit. Add credit on %s's billing page, then try again.", name, name));
  }
  if (status == 429 || Contains(low, "rate_limit")) {
    return apperr::New(code::kAIRateLimited, name + " is limiting requests right now. Try again in a minute.");
  }
  if (status == 404 || Contains(low, "model_not_found") || Contains(low, "not_found_error") ||
      (Contains(low, "model") && Contains(low, "does not exist"))) {
    return apperr::New(code::kAIModelUnavailable,
                       "This model isn't available on your " + name + " account. Pick another model.");
  }
  if ((status >= 500 && status <= 599) || Contains(low, "overloaded")) {
    return apperr::New(code::kAIOverloaded, name + " is busy right now. Try again in a moment.");
  }
  return apperr::New(code::kAIProvider, name + " returned an error: " + std::string(FirstChars(body, 200)));
}

Err NetworkError(std::string_view text, bool beforeResponse, bool timeout) {
  if (beforeResponse || timeout) {
    return apperr::New(apperr::code::kAIOffline,
                       "You're offline, or the provider can't be reached. Check the connection and try again.");
  }
  return apperr::New(apperr::code::kAIProvider, std::string(text));
}

Err CutOffError() { return NetworkError("", false, true); }

uint64_t EstimateTokens(size_t bytes) { return (uint64_t(bytes) + 3) / 4; }

void CountCutOff(Turn& turn, const json::Value& body) {
  if (turn.Usage.Input == 0) turn.Usage.Input = EstimateTokens(json::Encode(body).size());
  size_t delivered = turn.Text.size();
  for (const ToolCall& c : turn.Calls) delivered += c.Name.size() + c.ArgsJSON().size();
  turn.Usage.Output = std::max(turn.Usage.Output, EstimateTokens(delivered));
}

std::optional<uint64_t> AsU64(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  std::string_view t = v.NumberText();
  if (t.empty() || t.find_first_of(".eE-+") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace qv::ai
