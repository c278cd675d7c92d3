#pragma once
// The vendor-neutral side of the model clients: a conversation is a list of Msg, one model
// request a Request, one answer a Turn, streamed pieces Delta values, and a vendor client an
// LlmProvider. Also what both clients share around the network: provider names, the provider
// factory, and the translation of an HTTP or network failure into one of the ai_ errors.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/keys.h"
#include "apperr/err.h"
#include "crmtools/frame.h"
#include "db/ai.h"
#include "json/json.h"

namespace qv::ai {

// "openai" and "anthropic", exactly; anything else is validation "Unknown provider %s".
Result<ProviderKind> ParseProvider(std::string_view text);
// The vendor's name in messages: "OpenAI" for "openai", "Anthropic" for any other text.
std::string_view ProviderDisplay(std::string_view provider);

struct ToolCall {
  std::string ID;
  std::string Name;
  json::Value Args;  // an object as a rule; numbers keep their written digits
  // The arguments as compact JSON ("null" when they cannot be written).
  std::string ArgsJSON() const { return crmtools::ToJSON(Args); }
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::string CallID;
  std::string Content;  // what the model reads: a result's JSON text or a sentence
  bool IsError = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One message of a conversation. Only assistant messages have calls and provider items, only
// tool messages results.
struct Msg final : db::AiMsg {
  std::string Role;  // user, assistant or tool
  std::string Text;
  std::vector<ToolCall> Calls;
  std::vector<json::Value> ProviderItems;  // opaque to all but the client that made them
  std::vector<ToolResult> Results;

  static Msg User(std::string text);
  static Msg Assistant(std::string text, std::vector<ToolCall> calls = {}, std::vector<json::Value> items = {});
  static Msg Tool(std::vector<ToolResult> results);

  std::string_view MsgRole() const override { return Role; }
  std::string MsgText() const override { return Text; }
  // The stored form; "unknown message role %q" for another role.
  Result<std::string> MsgJSON() const override;
};

// The stored form of a message as a tree (members sorted when written with ToJSON).
Result<json::Value> EncodeMsg(const Msg& m);
// Reads a stored message back. Member names match without regard to case.
Result<Msg> DecodeMsg(const json::Value& v);
Result<Msg> DecodeMsgJSON(std::string_view text);

struct Request {
  std::string Model;
  std::string System;
  std::string Context;  // the per-request context line, placed beside the system text
  std::vector<Msg> Messages;
  std::vector<crmtools::ToolSpec> Tools;
  uint32_t MaxTokens = 4096;
};

struct Turn {
  std::string Text;
  std::vector<ToolCall> Calls;
  db::AiUsage Usage;
  std::vector<json::Value> ProviderItems;
  std::string Model;  // as the vendor reported it; empty when it named none
  // The stream ended before the vendor's closing event: the text and calls are what arrived, the
  // usage what the stream reported or an estimate (CountCutOff). Callers end the turn with
  // CutOffError.
  bool CutOff = false;
  std::string ModelOr(std::string_view fallback) const { return Model.empty() ? std::string(fallback) : Model; }
};

// One streamed piece: a piece of text, or (IsTool) the name of a tool call the model began.
struct Delta {
  std::string Text;
  std::string ToolStarted;
  bool IsTool = false;
};
using OnDelta = std::function<void(const Delta&)>;

// A vendor client. Requesting a stop on the token ends a running call promptly.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual ProviderKind Kind() const = 0;
  virtual Result<std::vector<std::string>> Models(std::stop_token stop, std::string_view key) = 0;
  // onDelta runs on the calling thread, in stream order, before Send returns.
  virtual Result<Turn> Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) = 0;
};

// The process-wide provider factory: the built-in one gives an OpenAI client for "openai" and
// an Anthropic client for any other text, both talking to the vendors' public endpoints.
using ProviderFactory = std::function<std::shared_ptr<LlmProvider>(std::string_view provider)>;
std::shared_ptr<LlmProvider> NewProvider(std::string_view provider);
// Replaces the factory (the development fake provider, tests); an empty one restores the
// built-in factory.
void SetProviderFactory(ProviderFactory f);

// A vendor's failure as one of the ai_ errors. status is 0 for an error sent inside a stream
// (then the body text alone decides).
Err HTTPError(std::string_view provider, long status, std::string_view body);
// A transport failure: before the response head (always ai_offline), or while reading the body
// (ai_offline for a time-out, else ai_provider with the failure's text).
Err NetworkError(std::string_view text, bool beforeResponse, bool timeout);

// The error of a turn whose stream was cut off: the one of a lost connection.
Err CutOffError();
// Fills a cut-off turn's usage so that it still counts against the cap: the input tokens the
// stream reported, else an estimate from the request body; the output tokens reported or
// estimated from what arrived, whichever is larger.
void CountCutOff(Turn& turn, const json::Value& body);
// About four bytes of text per token, rounded up.
uint64_t EstimateTokens(size_t bytes);

// A token count or total out of a JSON value: a non-negative integer that fits 64 bits, written
// without fraction, exponent or sign; none for anything else.
std::optional<uint64_t> AsU64(const json::Value& v);

}  // namespace qv::ai
