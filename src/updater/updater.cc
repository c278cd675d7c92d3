/*
 * Decides whether an update feed offers something newer than the running program and can repeat
 * that check in the background. A check goes from the feed address with its placeholders filled
 * in, through a size- and time-limited HTTP request and JSON decoding, to a version comparison and
 * only then the choice of a build. An empty optional means there is nothing newer, while failures
 * travel separately as errors. Loop shares its mutex, condition variable and stop source between
 * its thread and its destructor.
 */
#include "updater/updater.h"

#include <charconv>
#include <cstdlib>
#include <map>

#include "apperr/error.h"
#include "config/platform.h"
#include "config/version.h"
#include "json/json.h"
#include "log/log.h"
#include "updater/http.h"

#ifndef QV_UPDATE_URL
#define QV_UPDATE_URL ""
#endif
#ifndef QV_UPDATER_PUBKEY
#define QV_UPDATER_PUBKEY ""
#endif

namespace qv::updater {

namespace {

#ifdef QV_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

constexpr std::chrono::seconds kFeedLimit{10};
// A feed is a few hundred bytes; a larger answer is not read into memory.
constexpr uint64_t kFeedMaxBytes = uint64_t(1) << 20;

struct Platform {
  std::string url;
  std::string signature;
};
void JsonFields(json::Binder& b, Platform& p) {
  b.Name("updater.platform").Field("url", p.url).Field("signature", p.signature);
}

// A feed may carry one build in the top-level url and signature, or several in platforms;
// ReadManifest looks at platforms only when the top-level url is empty.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, Platform> platforms;
  std::string url;
  std::string signature;
};
void JsonFields(json::Binder& b, Manifest& m) {
  b.Name("updater.manifest")
      .Field("version", m.version)
      .Field("notes", m.notes)
      .Field("platforms", m.platforms)
      .Field("url", m.url)
      .Field("signature", m.signature);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An empty string is not a number here, so ComparePre orders empty identifiers as text.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two digit strings compared as numbers of any size.
int CompareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer string is the larger number, so nothing is converted and
  // nothing can overflow: "10" beats "9" by length, and "007" equals "7".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // expanded again. from must not be empty, or the loop would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Unset and empty variables both give null, so an empty one leaves the built-in value in place.
const char* EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Config Configured() {
  Config c{QV_UPDATE_URL, QV_UPDATER_PUBKEY};
  if (kDevBuild) {
    if (const char* u = EnvOr("QUORVANE_UPDATE_URL")) c.feedURL = u;
    if (const char* k = EnvOr("QUORVANE_UPDATER_PUBKEY")) c.publicKey = k;
  }
  return c;
}

bool Enabled() { return Configured().Enabled(); }

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata goes first, so a dash inside it is not taken for a pre-release: "1.2.3+a-b" has
  // an empty pre.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  // The first dash splits the text, so later ones stay in pre. It also means no number below can
  // carry a minus sign.
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    core = s.substr(0, dash);
  }
  int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = core;
  for (int i = 0; i < 3; i++) {
    size_t dot = rest.find('.');
    std::string_view p = i < 2 ? rest.substr(0, dot) : rest;
    bool ok = (i < 2 ? dot != std::string_view::npos : rest.find('.') == std::string_view::npos) && !p.empty();
    if (ok) {
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *parts[i]);
      // The whole part must be consumed, which rejects "3x"; a number too large for int64_t fails
      // through ec.
      ok = ec == std::errc() && end == p.data() + p.size();
    }
    if (!ok) return Fail(Err::Plain(Sprintf("bad version %q", core)));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

// Walks both texts one dot-separated identifier at a time; the first difference decides. For
// "rc.2" and "rc.10", "rc" ties, then 2 is below 10 as a number, giving -1. A numeric identifier
// ranks below a textual one.
int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = AllDigits(ia), nb = AllDigits(ib);
    int c = 0;
    if (na && nb)
      c = CompareNumeric(ia, ib);
    else if (na)
      c = -1;
    else if (nb)
      c = 1;
    else
      c = ia < ib ? -1 : ia > ib ? 1 : 0;
    if (c != 0) return c;
    bool moreA = da != std::string_view::npos, moreB = db != std::string_view::npos;
    // When all shared identifiers tie, the text with more of them is higher: "rc.1" is above "rc".
    if (!moreA || !moreB) return moreA == moreB ? 0 : moreA ? 1 : -1;
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

// Equal versions give false, and 1.2.3 is newer than 1.2.3-rc.1 because an empty pre ranks higher.
// An unparsable text on either side is an error, not false.
Result<bool> NewerThan(std::string_view candidate, std::string_view current) {
  Version c = QV_TRY(ParseVersion(candidate));
  Version r = QV_TRY(ParseVersion(current));
  if (c.major != r.major) return c.major > r.major;
  if (c.minor != r.minor) return c.minor > r.minor;
  if (c.patch != r.patch) return c.patch > r.patch;
  return ComparePre(c.pre, r.pre) == 1;
}

std::string ExpandURL(std::string_view url) {
  std::string s(url);
  s = ReplaceAll(std::move(s), "{{current_version}}", config::AppVersion());
  s = ReplaceAll(std::move(s), "{{target}}", platform::kUpdateTarget);
  s = ReplaceAll(std::move(s), "{{arch}}", platform::kArchitecture);
  return s;
}

Result<std::optional<Update>> ReadManifest(std::string_view body, std::string_view current) {
  Manifest m;
  if (Status st = json::Decode(body, m); !st) {
    return Fail(apperr::Internal("bad update manifest: %s", st.error().Text()));
  }
  auto newer = NewerThan(m.version, current);
  if (!newer) return Fail(apperr::Internal("%s", newer.error().Text()));
  // Returning before a build is chosen means a feed that lacks this machine's build is an error
  // only when its version is newer.
  if (!*newer) return std::optional<Update>{};

  Update u;
  u.info.version = m.version.starts_with('v') ? m.version.substr(1) : m.version;
  u.info.notes = m.notes;
  if (!m.url.empty()) {
    u.url = m.url;
    u.signature = m.signature;
  } else {
    std::string key = std::string(platform::kUpdateTarget) + "-" + std::string(platform::kArchitecture);
    auto app = m.platforms.find(key + "-app");
    auto plain = m.platforms.find(key);
    // The key ending in "-app" wins over the plain target-architecture key when the feed lists
    // both.
    if (app != m.platforms.end()) {
      u.url = app->second.url;
      u.signature = app->second.signature;
    } else if (plain != m.platforms.end()) {
      u.url = plain->second.url;
      u.signature = plain->second.signature;
    } else {
      return Fail(apperr::Internal("the update has no build for %s", key));
    }
  }
  return std::optional<Update>(std::move(u));
}

Result<std::optional<Update>> Find(const Config& cfg, std::stop_token stop) {
  if (cfg.feedURL.empty()) return Fail(apperr::Validation("Updates are not configured in this build"));
  HttpRequest req{.url = ExpandURL(cfg.feedURL),
                  .accept = "application/json",
                  .total = kFeedLimit,
                  .maxBytes = kFeedMaxBytes,
                  .stop = stop};
  auto resp = HttpGet(req);
  if (!resp) {
    // Errors that are already application errors keep their kind; others are wrapped as internal
    // ones.
    if (apperr::As(resp.error())) return Fail(resp.error());
    return Fail(apperr::Internal("%s", resp.error().Text()));
  }
  // 204 is the server's way to say there is no update; it has no body, so it must be handled
  // before the manifest is parsed.
  if (resp->status == 204) return std::optional<Update>{};
  if (resp->status < 200 || resp->status > 299) {
    return Fail(apperr::Internal("update server answered %s", StatusLine(resp->status)));
  }
  return ReadManifest(resp->body, config::AppVersion());
}

Result<std::optional<Info>> Check(const Config& cfg, std::stop_token stop) {
  auto u = QV_TRY(Find(cfg, stop));
  if (!u) return std::optional<Info>{};
  return std::optional<Info>(std::move(u->info));
}

Loop::Loop(Config cfg, Emit emit, Gate gate, std::chrono::milliseconds period)
    : cfg_(std::move(cfg)), emit_(std::move(emit)), gate_(std::move(gate)), period_(period) {
  // Without a full configuration no thread starts, which is why the destructor tests joinable.
  if (!cfg_.Enabled()) return;
  thread_ = std::thread([this] { Run(); });
}

Loop::~Loop() {
  stop_.request_stop();
  {
    std::lock_guard g(mu_);  // no wait can start between the check and the sleep unseen
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// emit_ and gate_ run on this thread with mu_ unlocked. Neither may destroy the Loop, since its
// destructor would then join its own thread.
void Loop::Run() {
  std::stop_token stop = stop_.get_token();
  while (!stop.stop_requested()) {
    // A closed gate skips only this turn; the next attempt still comes a full period later.
    if (!gate_ || gate_()) {
      auto found = Check(cfg_, stop);
      if (!found) {
        log::Info("update check skipped", {{"err", found.error()}});
      } else if (*found && emit_) {
        emit_("update:available", json::Encode(**found));
      }
    }
    std::unique_lock lk(mu_);
    // The predicate is constantly false, so a stray wake-up cannot start an early check; only the
    // elapsed period or a stop request ends the wait.
    cv_.wait_for(lk, stop, period_, [] { return false; });
  }
}

}  // namespace qv::updater
