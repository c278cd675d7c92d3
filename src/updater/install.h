#pragma once
// Installing an update: the program lives in one folder (the bundle: bin/quorvane beside the
// marker file .quorvane-bundle at its root). Install asks the feed again, downloads the chosen
// archive into a work folder beside the bundle (bounded in size and time), verifies its
// signature, unpacks it there, checks that every file is whole and every link stays inside, and
// only then swaps the two folders with renames. The running process is not touched; the new
// version applies on relaunch.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "updater/updater.h"

namespace qv::updater {

// Where an install puts the new bundle and how it swaps folders. Empty members take the system's:
// the running executable (/proc/self/exe), rename(2) and mkdtemp(3); tests hand in their own.
struct InstallOptions {
  std::string executable;
  std::function<int(const char* from, const char* to)> rename;
  std::function<char*(char* tmpl)> mkdtemp;
};

// Installs the newest update the feed offers, if any; announced (when given) is what the
// interface was told, logged when the feed has moved on since.
Status Install(const Config& cfg, const std::optional<Info>& announced, std::stop_token stop = {},
               const InstallOptions& opts = {});

// The most an update archive may hold.
inline constexpr uint64_t kMaxArchive = uint64_t(512) << 20;
// Writes the archive at url into the new file at path (at most maxBytes).
Status Download(const std::string& url, const std::string& path, std::stop_token stop = {},
                uint64_t maxBytes = kMaxArchive);
// The bundle holding the running executable (opts.executable when given).
Result<std::string> CurrentBundle(const InstallOptions& opts = {});
// Unpacks the archive beside the bundle and puts the bundle it holds in the old one's place.
Status ReplaceBundle(const std::string& bundle, std::string_view bytes, std::string_view url,
                     const InstallOptions& opts = {});
// Unpacks a zip (by its first bytes or a ".zip" address) or a gzip tar archive into target.
Status Extract(std::string_view bytes, std::string_view url, const std::string& target);
// dir joined with an archive entry's name, which must stay inside dir.
Result<std::string> SafeJoin(const std::string& dir, std::string_view name);
// The first folder (in name order) holding the marker; else the same search in each sub-folder.
Result<std::string> FindApp(const std::string& dir);

}  // namespace qv::updater
