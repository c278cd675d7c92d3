#pragma once
// The OpenAI Responses API client: one streamed request per model turn with nothing stored at
// the vendor, the reasoning items carried back encrypted as provider items, and the chat models
// of a key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http.h"
#include "ai/llm.h"

namespace qv::ai {

class OpenAi final : public LlmProvider {
 public:
  ProviderKind Kind() const override { return ProviderKind::OpenAI; }
  Result<std::vector<std::string>> Models(std::stop_token stop, std::string_view key) override;
  Result<Turn> Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) override;

#ifdef QV_DEV_BUILD
  // Only development and test builds can point the client elsewhere; a release build always
  // talks to the vendor's public HTTPS endpoint.
  std::string Base;  // the whole URL Send posts to
  std::string Root;  // the API root (scheme and host) for both requests when Base is empty
  HttpLimits Limits;
#endif

 private:
  std::string Endpoint(std::string_view path, bool send) const;
  HttpLimits Limit() const;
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
};

}  // namespace qv::ai
