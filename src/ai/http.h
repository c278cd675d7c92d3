#pragma once
// The model vendors' HTTP requests through libcurl: one handle per request, no shared
// connection, no retries, TLS verification of peer and host on, proxies from the environment.
// Response bodies reach the caller while they arrive; a stop requested on the token ends a
// running transfer at once, a held-open one included. Nothing here logs a body, a header or a
// key.
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/sse.h"
#include "apperr/err.h"
#include "json/json.h"

namespace qv::ai {

struct HttpLimits {
  std::chrono::milliseconds Connect{10'000};
  std::chrono::seconds KeepAlive{30};
  std::chrono::milliseconds Total{180'000};  // the whole exchange, a streamed body included
};

using Headers = std::map<std::string, std::string>;

// "Quorvane/" + the application version.
std::string UserAgent();

struct HttpReply {
  long Status = 0;
  std::string Body;  // the whole body, except for a streamed success
};

// Receives each piece of a successful (2xx) body as it arrives; an error ends the transfer
// with that error.
using OnChunk = std::function<Status(std::string_view)>;

// POSTs body as JSON (Content-Type and User-Agent set, then the extra headers). A 2xx body
// goes to onChunk piece by piece; any other status's body is collected whole. Failures before
// the response head are ai_offline; while reading the body, ai_offline for a time-out and
// ai_provider with the transfer's text otherwise.
Result<HttpReply> PostJSON(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                           const json::Value& body, const Headers& headers, const OnChunk& onChunk);

// GETs url and answers the status and the whole body; a failure while reading the body keeps
// what was read, one before the response head is ai_offline.
Result<HttpReply> GetText(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                          const Headers& headers);

using OnEvent = std::function<Status(const SseEvent&)>;

// An OnChunk that parses server-sent events and hands each to onEvent; Finish delivers what
// the parser still holds once the body has ended.
class SseStream {
 public:
  explicit SseStream(OnEvent onEvent) : onEvent_(std::move(onEvent)) {}
  Status Chunk(std::string_view bytes);
  Status Finish();
  OnChunk AsChunk() {
    return [this](std::string_view b) { return Chunk(b); };
  }

 private:
  OnEvent onEvent_;
  SseParser parser_;
  std::vector<SseEvent> events_;
};

// PostJSON whose successful body is read as server-sent events: Status is the answer's status,
// Body the collected body of a failed status.
Result<HttpReply> PostStream(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                             const json::Value& body, const Headers& headers, const OnEvent& onEvent);

}  // namespace qv::ai
