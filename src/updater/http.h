#pragma once
// HTTP GET through libcurl for the updater: TLS peer and host verification always on (system CA
// bundle); only https, except in development builds, which also speak plain http to local test
// servers. The proxy comes from the environment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::updater {

struct HttpRequest {
  std::string url;
  std::string accept;
  // Limits; zero means none. total covers the whole exchange, connect the connection and TLS
  // handshake, header the time until the response header has arrived.
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds header{0};
  // A transfer slower than lowSpeed bytes a second for lowSpeedTime ends; zero: no such limit.
  long lowSpeed = 0;
  std::chrono::seconds lowSpeedTime{0};
  // The most body bytes taken; a larger answer fails (at once when it announces its length).
  uint64_t maxBytes = 0;
  // When set, the body goes here piece by piece instead of into the response; false fails
  // the transfer (the sink keeps its own reason).
  std::function<bool(std::string_view)> sink;
  std::stop_token stop;  // ends the transfer when requested
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The response, whatever its status; a transport failure is a plain error with curl's text,
// an answer past maxBytes "the answer is larger than N bytes". A URL that curl refuses to
// take is "bad update URL"; a failing sink fails with the sink's error.
Result<HttpResponse> HttpGet(const HttpRequest& req);

// "404 Not Found": the code and its standard reason phrase (HTTP/2 carries none).
std::string StatusLine(long code);

// The User-Agent every updater request sends: "Quorvane/" + the application version.
std::string UserAgent();

}  // namespace qv::updater
