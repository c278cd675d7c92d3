#pragma once
// The page side of the desktop window, free of GTK: what a script message must hold to run a
// command, the scheme's answers (the embedded interface and the local-file route), and the
// script that delivers an event to a page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "serve/localfile.h"

namespace qv::desktop {

// The program's own scheme and the address of its pages.
inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kOrigin = "quorvane://app";
inline constexpr std::string_view kMainPage = "quorvane://app/?native=1";
inline constexpr std::string_view kCapturePage = "quorvane://app/?native=1#/capture";

// A fresh secret for one run of the program (64 hex digits from the kernel's generator).
Result<std::string> NewToken();

// The script given to the top frame of pages of the program's own origin only: it keeps the
// token where the bridge module reads it. Frames and other origins never see it.
std::string TokenScript(std::string_view token);

// A command call from a page: {"token","command","args"} with args the JSON text of the
// arguments. Anything else, or the wrong token, is refused and runs nothing.
struct Call {
  std::string command;
  std::string args;
};
Result<Call> ReadCall(std::string_view message, std::string_view token);

// An event sent by a page: {"token","event","payload"}; payload is kept as JSON text.
struct SentEvent {
  std::string event;
  std::string payload;
};
Result<SentEvent> ReadSentEvent(std::string_view message, std::string_view token);

// The envelope answered to a refused call.
std::string RefusedEnvelope();

// The script that hands one event to a page; none when payload is not exactly one JSON value.
std::optional<std::string> DispatchScript(std::string_view event, std::string_view payload);

// Whether a navigation or new window may load in the view (the program's own origin, or an
// empty frame); anything else is refused and, when the user asked for it, opened outside.
bool IsOwnAddress(std::string_view uri);

// One answer of the scheme.
struct SchemeAnswer {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // for embedded files, refusals and errors
  std::string_view data;  // an embedded file, when set (body is then empty)
  serve::Fd fd;           // a local file to send from offset, length bytes
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Answers a request of the scheme: "/localfile" with the local-file route (path, range and
// conditions as given), every other path with the embedded interface ("/" is index.html).
SchemeAnswer Answer(std::string_view uri, std::string_view dataDir, const serve::FileConditions& cond);

// The content type of an embedded file by its name.
std::string AssetType(std::string_view name);

}  // namespace qv::desktop
