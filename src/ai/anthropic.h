#pragma once
// The Anthropic Messages API client: one streamed request per model turn, the text, tool calls,
// usage and model name rebuilt from the stream, and the model list of a key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "ai/vendor.h"

namespace qv::ai {

class AnthropicProvider final : public VendorClient {
 public:
  AnthropicProvider();
  ProviderKind Kind() const override { return ProviderKind::Anthropic; }
  Result<std::vector<std::string>> Models(std::stop_token stop, std::string_view key) override;
  Result<Turn> Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) override;

 private:
  Headers KeyHeaders(std::string_view key) const override;
};

// The request body; Send always passes stream true.
json::Value AnthropicBody(bool stream, std::string_view model, std::string_view system, std::string_view context,
                          const std::vector<Msg>& messages, const std::vector<crmtools::ToolSpec>& tools,
                          uint32_t maxTokens);

// The `id` of each element of a model list's `data`, in order.
Result<std::vector<std::string>> ModelIDs(std::string_view body);

// What one streamed answer has delivered so far.
class AnthropicStreamState {
 public:
  // Handles one event's data; never fails (what does not parse is ignored).
  void OnEvent(std::string_view data, const OnDelta& onDelta);
  Result<Turn> Finish();

 private:
  struct Tool {
    std::string id, name, json;
  };
  std::string text_;
  std::map<uint64_t, Tool> tools_;
  uint64_t input_ = 0, output_ = 0;
  std::string model_;
  std::optional<std::string> error_;
  bool stopped_ = false;  // "message_stop" arrived: the answer is whole
};

// A tool call's arguments from the JSON text its stream delivered: empty → {}, a value → that
// value, "null" → null, anything else (a cut stream) → {"_unparsed": text}.
json::Value ArgsFromStream(std::string_view text, bool emptyIsObject);

}  // namespace qv::ai
