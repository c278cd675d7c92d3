#pragma once
// The OpenAI Responses API client: one streamed request per model turn with nothing stored at
// the vendor, the reasoning items carried back encrypted as provider items, and the chat models
// of a key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "ai/vendor.h"

namespace qv::ai {

class OpenAi final : public VendorClient {
 public:
  OpenAi();
  ProviderKind Kind() const override { return ProviderKind::OpenAI; }
  Result<std::vector<std::string>> Models(std::stop_token stop, std::string_view key) override;
  Result<Turn> Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) override;

 private:
  Headers KeyHeaders(std::string_view key) const override;
};

json::Value OpenAIBody(bool stream, std::string_view model, std::string_view system, std::string_view context,
                       const std::vector<Msg>& messages, const std::vector<crmtools::ToolSpec>& tools,
                       uint32_t maxTokens);

class OpenAIStreamState {
 public:
  void OnEvent(std::string_view data, const OnDelta& onDelta);
  Result<Turn> Finish();

 private:
  std::string text_;
  std::vector<ToolCall> calls_;
  std::vector<json::Value> items_;
  uint64_t input_ = 0, output_ = 0;
  std::string model_;
  std::optional<std::string> error_;
  bool ended_ = false;  // "response.completed" or "response.incomplete" arrived
};

}  // namespace qv::ai
