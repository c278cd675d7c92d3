#pragma once
// Behaviour every key store shares, run on each store the tests can build.
#include <gtest/gtest.h>

#include <string>

#include "ai/keys.h"
#include "apperr/error.h"

namespace qv::ai::testing {

inline void ExpectSharedBehaviour(KeyStore& store) {
  // Saved with blanks around it, read back trimmed.
  ASSERT_TRUE(store.Set(ProviderKind::Anthropic, "  sk-ant-0123456789  \n"));
  EXPECT_EQ(store.Get(ProviderKind::Anthropic), "sk-ant-0123456789");
  // The vendors' keys are apart.
  EXPECT_EQ(store.Get(ProviderKind::OpenAI), std::nullopt);
  ASSERT_TRUE(store.Set(ProviderKind::OpenAI, "sk-openai-key"));
  EXPECT_EQ(store.Get(ProviderKind::OpenAI), "sk-openai-key");
  // Replacing, removing, and removing what is not there.
  ASSERT_TRUE(store.Set(ProviderKind::Anthropic, "sk-ant-second"));
  EXPECT_EQ(store.Get(ProviderKind::Anthropic), "sk-ant-second");
  EXPECT_TRUE(store.Remove(ProviderKind::Anthropic));
  EXPECT_EQ(store.Get(ProviderKind::Anthropic), std::nullopt);
  EXPECT_TRUE(store.Remove(ProviderKind::Anthropic));
  EXPECT_TRUE(store.Remove(ProviderKind::OpenAI));
}

}  // namespace qv::ai::testing
