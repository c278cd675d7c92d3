#include "ai/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ai/keystore_cases.h"
#include "db/testing.h"

namespace qv::ai {
namespace {

using db::testing::Why;

// The keyring layer in memory, with failures to order.
struct FakeSecrets final : SecretBackend {
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::string failLookup, failStore, failClear;  // non-empty: that call fails with this text
  int stores = 0;
  Result<std::optional<std::string>> Lookup(std::string_view service, std::string_view account) override {
    if (!failLookup.empty()) return Fail(Err::Plain(failLookup));
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status Store(std::string_view service, std::string_view account, std::string_view secret) override {
    if (!failStore.empty()) return Fail(Err::Plain(failStore));
    stores++;
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Result<bool> Clear(std::string_view service, std::string_view account) override {
    if (!failClear.empty()) return Fail(Err::Plain(failClear));
    return items.erase({std::string(service), std::string(account)}) > 0;
  }
};

TEST(KeysTest, SharedBehaviourOfBothStores) {
  MemoryKeys memory;
  testing::ExpectSharedBehaviour(memory);
  auto fake = std::make_shared<FakeSecrets>();
  KeyringKeys keyring(fake);
  testing::ExpectSharedBehaviour(keyring);
  EXPECT_TRUE(fake->items.empty());
}

TEST(KeysTest, KeyringItemsAndTheirEdges) {
  auto fake = std::make_shared<FakeSecrets>();
  KeyringKeys keys(fake);
  ASSERT_TRUE(keys.Set(ProviderKind::OpenAI, " sk-x "));
  EXPECT_EQ((fake->items[{"app.quorvane.desktop", "ai.openai"}]), "sk-x");

  // An item of blanks reads as missing (the memory store keeps what it was given).
  fake->items[{"app.quorvane.desktop", "ai.anthropic"}] = "   ";
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), std::nullopt);
  MemoryKeys memory;
  ASSERT_TRUE(memory.Set(ProviderKind::Anthropic, "   "));
  EXPECT_EQ(memory.Get(ProviderKind::Anthropic), "");

  // A key saved under the former name moves on its first read.
  fake->items.erase({"app.quorvane.desktop", "ai.anthropic"});
  fake->items[{"app.mirvalto.desktop", "ai.anthropic"}] = "sk-legacy-key";
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), "sk-legacy-key");
  EXPECT_EQ((fake->items[{"app.quorvane.desktop", "ai.anthropic"}]), "sk-legacy-key");
  EXPECT_EQ(fake->items.count({"app.mirvalto.desktop", "ai.anthropic"}), 0u);
  // When the copy cannot be stored, the key is still used and the former item kept for next time.
  fake->items.erase({"app.quorvane.desktop", "ai.anthropic"});
  fake->items[{"app.mirvalto.desktop", "ai.anthropic"}] = "sk-legacy-key";
  fake->failStore = "store refused";
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), "sk-legacy-key");
  EXPECT_EQ(fake->items.count({"app.mirvalto.desktop", "ai.anthropic"}), 1u);
  fake->failStore.clear();
  // Removing deletes only the current name's item.
  ASSERT_TRUE(keys.Remove(ProviderKind::Anthropic));
  EXPECT_EQ(fake->items.count({"app.mirvalto.desktop", "ai.anthropic"}), 1u);
}

TEST(KeysTest, KeyringFailuresNeverCarryTheKey) {
  auto fake = std::make_shared<FakeSecrets>();
  KeyringKeys keys(fake);
  const std::string secret = "sk-ant-api03-verysecret";
  fake->items[{"app.quorvane.desktop", "ai.anthropic"}] = secret;
  fake->failLookup = "The name org.freedesktop.secrets was not provided by any .service files";
  EXPECT_EQ(keys.Get(ProviderKind::Anthropic), std::nullopt);  // no keyring: no key
  fake->failStore = fake->failLookup;
  Status set = keys.Set(ProviderKind::Anthropic, secret);
  ASSERT_FALSE(set);
  EXPECT_EQ(Why(set.error()),
            "internal: Keyring: The name org.freedesktop.secrets was not provided by any .service files");
  EXPECT_EQ(set.error().Text().find("verysecret"), std::string::npos);
  fake->failClear = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  Status rm = keys.Remove(ProviderKind::Anthropic);
  ASSERT_FALSE(rm);
  EXPECT_EQ(Why(rm.error()), "internal: Keyring: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST(KeysTest, Masked) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"sk-ant-api03-" + std::string(34, 'x') + "WXYZ", "sk-…WXYZ"},  // 51 bytes
      {"12345678", "…"},
      {"123456789", "123…6789"},
      {"  123456789  ", "123…6789"},
      {"", "…"},
      {"ééééé", std::string("\xC3\xA9\xC3") + "…" + "éé"},  // bytes, not characters
  };
  EXPECT_EQ(cases[0].key.size(), 51u);
  for (const Case& c : cases) EXPECT_EQ(Masked(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace qv::ai
