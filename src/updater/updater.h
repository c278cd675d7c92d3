#pragma once
// The self-updater's feed: where it is, which build of it fits this machine, whether its
// version is newer than the running one, and the loop that checks once at start and then daily.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "apperr/err.h"
#include "json/writer.h"

namespace qv::updater {

// The feed address and the verification key text (base64 of a minisign public-key file).
struct Config {
  std::string feedURL;
  std::string publicKey;
  bool Enabled() const { return !feedURL.empty() && !publicKey.empty(); }
};
// The values built in (CMake cache variables QV_UPDATE_URL and QV_UPDATER_PUBKEY); in
// development builds non-empty QUORVANE_UPDATE_URL and QUORVANE_UPDATER_PUBKEY replace them.
Config Configured();
bool Enabled();

// What the interface is told about a newer version.
struct Info {
  std::string version;  // without a leading "v"
  std::optional<std::string> notes;
  bool operator==(const Info&) const = default;
};
inline void JsonWrite(json::Writer& w, const Info& i) {
  w.BeginObject().Member("version", i.version).Member("notes", i.notes).EndObject();
}

// A newer version found in the feed, with the build chosen for this machine.
struct Update {
  Info info;
  std::string url;
  std::string signature;
};

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
// "1.2.3", "v1.2.3-rc.1+build": three numbers, an optional pre-release, build metadata dropped.
Result<Version> ParseVersion(std::string_view text);
// Whether candidate is newer than current (Semantic Versioning precedence).
Result<bool> NewerThan(std::string_view candidate, std::string_view current);
// -1, 0 or 1: the order of two pre-release texts (empty = a release, which is higher).
int ComparePre(std::string_view a, std::string_view b);

// The feed address with {{current_version}}, {{target}} and {{arch}} filled in.
std::string ExpandURL(std::string_view url);

// A feed's answer body: the update for this machine when its version is newer than current,
// none when it is not; internal "bad update manifest: …" when the body is not one.
Result<std::optional<Update>> ReadManifest(std::string_view body, std::string_view current);

// Reads the feed: the newer update for this machine, or none.
Result<std::optional<Update>> Find(const Config& cfg, std::stop_token stop = {});
Result<std::optional<Info>> Check(const Config& cfg, std::stop_token stop = {});

// The background check: at once, then `period` after each check ended, while the gate (when
// given) allows; found updates go to emit("update:available", Info as JSON). Failures are
// logged and retried at the next turn. Destroying the loop ends it.
class Loop {
 public:
  using Emit = std::function<void(std::string_view event, std::string_view payload)>;
  using Gate = std::function<bool()>;
  static constexpr std::chrono::seconds kPeriod{86400};

  Loop(Config cfg, Emit emit, Gate gate, std::chrono::milliseconds period = kPeriod);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  void Run();
  Config cfg_;
  Emit emit_;
  Gate gate_;
  std::chrono::milliseconds period_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::thread thread_;
};

}  // namespace qv::updater
