#pragma once
// The user's API keys for the model vendors. They live in the desktop's Secret Service keyring
// (through libsecret, in-process), never in the database, a file, a command line, the
// environment, a log line or an error text; the interface only ever sees Masked.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::ai {

enum class ProviderKind { Anthropic, OpenAI };
std::string_view ProviderName(ProviderKind p);  // "anthropic", "openai"

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key, or none when there is no usable one (including when the keyring cannot be reached).
  virtual std::optional<std::string> Get(ProviderKind p) = 0;
  virtual Status Remove(ProviderKind p) = 0;
  virtual Status Set(ProviderKind p, std::string_view key) = 0;
};

// Keys in memory only (the development fake provider and the tests above the store).
class MemoryKeys final : public KeyStore {
 public:
  std::optional<std::string> Get(ProviderKind p) override;
  Status Remove(ProviderKind p) override;
  Status Set(ProviderKind p, std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<ProviderKind, std::string> keys_;
};

// The keyring layer: secrets by (service, account). Calls are synchronous D-Bus round trips;
// callers hold no lock across them.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The secret, none when there is no such item, or the keyring's failure.
  virtual Result<std::optional<std::string>> Lookup(std::string_view service, std::string_view account) = 0;
  // Adds or replaces the item.
  virtual Status Store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the item; false when there was none.
  virtual Result<bool> Clear(std::string_view service, std::string_view account) = 0;
};
// The desktop's Secret Service through libsecret. Items carry the attributes service and
// account and are matched on those alone, so items made by secret-tool are found too.
std::shared_ptr<SecretBackend> LibsecretBackend();

// A read under the current service that moves an item found only under the program's former
// name (the former item is deleted once the copy is stored).
Result<std::optional<std::string>> KeyringGet(SecretBackend& backend, std::string_view account);

// The keys in the keyring: service "app.quorvane.desktop", accounts "ai.anthropic", "ai.openai".
class KeyringKeys final : public KeyStore {
 public:
  explicit KeyringKeys(std::shared_ptr<SecretBackend> backend = LibsecretBackend());
  std::optional<std::string> Get(ProviderKind p) override;
  Status Remove(ProviderKind p) override;
  Status Set(ProviderKind p, std::string_view key) override;

 private:
  std::shared_ptr<SecretBackend> backend_;
};

// The hint shown for a key: its first 3 and last 4 bytes around "…" when more than 8 bytes
// remain after trimming, else "…".
std::string Masked(std::string_view key);

}  // namespace qv::ai
