#pragma once
// Development builds only: a scripted stand-in for both model vendors, so the assistant can be
// worked on without an account. It answers from the question's words, walks a search, then
// proposals, then a text answer with a citation, and streams its text word by word. Release
// builds do not have it at all.
#ifdef QV_DEV_BUILD

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.h"
#include "commands/core.h"

namespace qv::ai {

class DevFake final : public LlmProvider {
 public:
  explicit DevFake(ProviderKind kind) : kind_(kind) {}
  ProviderKind Kind() const override { return kind_; }
  Result<std::vector<std::string>> Models(std::stop_token stop, std::string_view key) override;
  Result<Turn> Send(std::stop_token stop, std::string_view key, const Request& req, const OnDelta& onDelta) override;

 private:
  ProviderKind kind_;
};

inline constexpr const char* kDevFakeModel = "claude-sonnet-5-5";

// Puts an empty in-memory key store into the State's assistant runtime and makes every
// provider a DevFake of its kind. For the development backend, before its jobs start.
void InstallDevFake(commands::State& s);

}  // namespace qv::ai

#endif  // QV_DEV_BUILD
