/*
 * Verifies an update archive against a minisign signature with libsodium. Verify unpacks the key
 * text and then the signature text, both base64 around a small text file whose lines hold more
 * base64. It next compares key ids, checks the archive's signature and finally the signature over
 * the trusted comment. A failure at any step returns at once, so success is reached only after all
 * of them pass.
 */
#include "updater/verify.h"

#include <sodium.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "json/base64.h"

namespace qv::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// CR LF to LF, split at LF, each line trimmed, empty lines dropped.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = Trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n')
      flush();
    else
      cur += text[i];
  }
  // The last line may end without LF, so what is left in cur still has to be added.
  flush();
  return out;
}

std::optional<std::string> B64(std::string_view text) {
  auto r = json::Base64Decode(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}
std::optional<std::string> B64Text(std::string_view text) { return B64(Trim(text)); }

Err BadSignature() { return apperr::Internal("The update's signature is not valid, so it was not installed"); }

const unsigned char* U(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

}  // namespace

std::array<unsigned char, 64> Blake2b512(std::string_view bytes) {
  std::array<unsigned char, 64> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return out;
}

Status Verify(std::string_view archive, std::string_view signatureText, std::string_view keyText) {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is a failure.
  if (sodium_init() < 0) return Fail(apperr::Internal("crypto library unavailable"));
  // 1. the key: its last line is "Ed", key id, public key.
  std::string key;
  {
    auto file = B64Text(keyText);
    if (!file) return Fail(apperr::Internal("bad updater public key"));
    auto lines = Lines(*file);
    if (lines.empty()) return Fail(apperr::Internal("bad updater public key"));
    // Taking the last line makes the comment line above it optional.
    auto k = B64(lines.back());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
    if (!k || k->size() != 42 || !k->starts_with("Ed")) return Fail(apperr::Internal("bad updater public key"));
    key = std::move(*k);
  }
  // 2.-4. the signature file's shape.
  auto file = B64Text(signatureText);
  if (!file) return Fail(BadSignature());
  auto lines = Lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted)) return Fail(BadSignature());
  // Lines has trimmed each line while kTrusted ends in a space, so a trusted comment without text
  // fails here.
  if (!lines[2].starts_with(kTrusted)) return Fail(BadSignature());
  auto sig = B64(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return Fail(BadSignature());
  // 5. the same key, before anything else is looked at.
  if (sig->compare(2, 8, key, 2, 8) != 0) {
    return Fail(apperr::Internal("The update was signed with a different key, so it was not installed"));
  }
  // 6.-7. the archive's signature.
  std::string_view alg(sig->data(), 2);
  // Points into key, which must stay alive and unchanged until the last check below.
  const unsigned char* pk = U(key, 10);
  if (alg == "ED") {
    auto digest = Blake2b512(archive);
    if (crypto_sign_verify_detached(U(*sig, 10), digest.data(), digest.size(), pk) != 0) return Fail(BadSignature());
  } else if (alg == "Ed") {
    if (crypto_sign_verify_detached(U(*sig, 10), reinterpret_cast<const unsigned char*>(archive.data()), archive.size(),
                                    pk) != 0) {
      return Fail(BadSignature());
    }
  } else {
    return Fail(BadSignature());
  }
  // 8.-9. the global signature binds the trusted comment to the signature.
  auto global = B64(lines[3]);
  // The verify call takes no signature length and reads 64 bytes, so the size must be checked
  // first.
  if (!global || global->size() != 64) return Fail(BadSignature());
  // The signed message is the 64 raw signature bytes followed by the comment text without its
  // prefix.
  std::string signed_ = sig->substr(10, 64) + lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(U(*global), U(signed_), signed_.size(), pk) != 0) return Fail(BadSignature());
  return {};
}

}  // namespace qv::updater
