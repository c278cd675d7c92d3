// The libsecret store against a real Secret Service: run by scripts/with-keyring.sh inside a
// D-Bus session of its own with an unlocked gnome-keyring (QV_KEYRING=ready), and once with no
// session bus at all (QV_KEYRING=none, the NoBus tests).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "ai/keys.h"
#include "ai/keystore_cases.h"
#include "db/testing.h"

namespace qv::ai {
namespace {

using db::testing::Why;

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Runs secret-tool with the secret (if any) on its standard input; its output and exit status.
std::pair<std::string, int> SecretTool(const std::string& args, const std::string& input = "") {
  std::string cmd = "secret-tool " + args;
  if (!input.empty()) cmd = "printf %s '" + input + "' | " + cmd;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("QV_KEYRING") != "ready") {
      GTEST_SKIP() << "no Secret Service could be started here (" << Env("QV_KEYRING_WHY")
                   << "); run through scripts/with-keyring.sh with gnome-keyring installed";
    }
  }
};

TEST_F(RealKeyring, SharedBehaviour) {
  KeyringKeys keys;
  testing::ExpectSharedBehaviour(keys);
}

TEST_F(RealKeyring, ItemsAreThoseOfSecretTool) {
  KeyringKeys keys;
  // Ours, read by secret-tool.
  ASSERT_TRUE(keys.Set(ProviderKind::Anthropic, "  sk-ant-real-0123456789 "));
  EXPECT_EQ(SecretTool("lookup service app.quorvane.desktop account ai.anthropic"),
            (std::pair<std::string, int>{"sk-ant-real-0123456789", 0}));
  // secret-tool's, read by us; one of blanks is no key.
  ASSERT_EQ(SecretTool("store --label=k service app.quorvane.desktop account ai.openai", "sk-from-tool").second, 0);
  EXPECT_EQ(keys.Get(ProviderKind::OpenAI), "sk-from-tool");
  ASSERT_EQ(SecretTool("store --label=k service app.quorvane.desktop account ai.openai", "   ").second, 0);
  EXPECT_EQ(keys.Get(ProviderKind::OpenAI), std::nullopt);
  ASSERT_TRUE(keys.Remove(ProviderKind::OpenAI));

  // A key kept only under the former name moves on the first read.
  ASSERT_TRUE(keys.Remove(ProviderKind::Anthropic));
  ASSERT_EQ(SecretTool("store --label=old service app.mirvalto.desktop account ai.anthropic", "sk-legacy-key").second,
            0);
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), "sk-legacy-key");
  EXPECT_EQ(SecretTool("lookup service app.quorvane.desktop account ai.anthropic").first, "sk-legacy-key");
  EXPECT_NE(SecretTool("lookup service app.mirvalto.desktop account ai.anthropic").second, 0);
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), "sk-legacy-key");
  ASSERT_TRUE(keys.Remove(ProviderKind::Anthropic));
  EXPECT_NE(SecretTool("lookup service app.quorvane.desktop account ai.anthropic").second, 0);
}

// No session bus: no key, and saving or removing fails without naming the key.
TEST(NoBus, NoKeyAndAClearFailure) {
  if (Env("QV_KEYRING") != "none") GTEST_SKIP() << "runs only with the session bus removed (QV_KEYRING=none)";
  KeyringKeys keys;
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), std::nullopt);
  Status set = keys.Set(ProviderKind::Anthropic, "sk-ant-never-shown");
  ASSERT_FALSE(set);
  EXPECT_TRUE(Why(set.error()).starts_with("internal: Keyring: ")) << Why(set.error());
  EXPECT_EQ(set.error().Text().find("never-shown"), std::string::npos);
  Status rm = keys.Remove(ProviderKind::Anthropic);
  ASSERT_FALSE(rm);
  EXPECT_TRUE(Why(rm.error()).starts_with("internal: Keyring: ")) << Why(rm.error());
}

}  // namespace
}  // namespace qv::ai
