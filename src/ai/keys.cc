#include "ai/keys.h"

#include <libsecret/secret.h>

#include "apperr/error.h"
#include "config/platform.h"

namespace qv::ai {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Account(ProviderKind p) { return "ai." + std::string(ProviderName(p)); }

Err KeyringErr(const Err& e) { return apperr::Internal("Keyring: %s", e.Text()); }

const SecretSchema* Schema() {
  // Matched on the attributes only, not on the schema name.
  static const SecretSchema schema = {
      "app.quorvane.desktop.Key",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// The keyring's failure as a plain error; the message never holds the secret.
Err FromGError(GError* err) {
  Err e = Err::Plain(err && err->message ? err->message : "unknown keyring failure");
  if (err) g_error_free(err);
  return e;
}

class Libsecret final : public SecretBackend {
 public:
  Result<std::optional<std::string>> Lookup(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* err = nullptr;
    gchar* pw =
        secret_password_lookup_sync(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err) {
      if (pw) secret_password_free(pw);
      return Fail(FromGError(err));
    }
    if (!pw) return std::optional<std::string>();
    std::string out(pw);
    secret_password_free(pw);  // wipes the copy libsecret made
    return std::optional<std::string>(std::move(out));
  }
  Status Store(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), pw(secret);
    const std::string label = "Quorvane " + a;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr,
                                             &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || err) return Fail(FromGError(err));
    return {};
  }
  Result<bool> Clear(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(Schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err) return Fail(FromGError(err));
    return bool(removed);
  }
};

}  // namespace

std::string_view ProviderName(ProviderKind p) { return p == ProviderKind::Anthropic ? "anthropic" : "openai"; }

std::optional<std::string> MemoryKeys::Get(ProviderKind p) {
  std::lock_guard g(mu_);
  auto it = keys_.find(p);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

Status MemoryKeys::Remove(ProviderKind p) {
  std::lock_guard g(mu_);
  keys_.erase(p);
  return {};
}

Status MemoryKeys::Set(ProviderKind p, std::string_view key) {
  std::lock_guard g(mu_);
  keys_[p] = std::string(TrimSpace(key));
  return {};
}

std::shared_ptr<SecretBackend> LibsecretBackend() { return std::make_shared<Libsecret>(); }

Result<std::optional<std::string>> KeyringGet(SecretBackend& backend, std::string_view account) {
  auto current = backend.Lookup(platform::kAppFolder, account);
  if (current && *current) return current;
  auto legacy = backend.Lookup(platform::kLegacyAppFolder, account);
  if (!legacy || !*legacy) return current;
  // Moved once it is safely stored under the current name; tried again on the next read if not.
  if (backend.Store(platform::kAppFolder, account, **legacy)) (void)backend.Clear(platform::kLegacyAppFolder, account);
  return legacy;
}

KeyringKeys::KeyringKeys(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

std::optional<std::string> KeyringKeys::Get(ProviderKind p) {
  auto key = KeyringGet(*backend_, Account(p));
  if (!key || !*key || TrimSpace(**key).empty()) return std::nullopt;
  return std::move(**key);
}

Status KeyringKeys::Set(ProviderKind p, std::string_view key) {
  if (Status st = backend_->Store(platform::kAppFolder, Account(p), TrimSpace(key)); !st) {
    return Fail(KeyringErr(st.error()));
  }
  return {};
}

Status KeyringKeys::Remove(ProviderKind p) {
  auto removed = backend_->Clear(platform::kAppFolder, Account(p));
  if (!removed) return Fail(KeyringErr(removed.error()));
  return {};
}

std::string Masked(std::string_view key) {
  std::string_view k = TrimSpace(key);
  if (k.size() > 8) return std::string(k.substr(0, 3)) + "…" + std::string(k.substr(k.size() - 4));
  return "…";
}

}  // namespace qv::ai
