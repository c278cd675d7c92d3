#pragma once
// What the two vendor clients share: where their requests go, their limits, and the two round
// trips (a streamed model turn, a plain GET) with the vendor's failure made one of the ai_ errors.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/http.h"
#include "ai/llm.h"

namespace qv::ai {

class VendorClient : public LlmProvider {
 public:
#ifdef QV_DEV_BUILD
  // Only development and test builds can point the client elsewhere; a release build always
  // talks to the vendor's public HTTPS endpoint.
  std::string Base;  // the whole URL a turn is posted to
  std::string Root;  // the API root (scheme and host) for both requests when Base is empty
  HttpLimits Limits;
#endif

 protected:
  // root: the vendor's public API root; provider: its name for HTTPError.
  VendorClient(std::string_view root, std::string_view provider) : root_(root), provider_(provider) {}

  // The headers that carry the key, as the vendor wants them.
  virtual Headers KeyHeaders(std::string_view key) const = 0;

  // Posts body to path as a streamed turn; each event's data goes to onData. A status other
  // than 2xx is the vendor's error.
  Status Stream(std::stop_token stop, std::string_view key, std::string_view path, const json::Value& body,
                const std::function<void(std::string_view data)>& onData);
  // The body of a 2xx answer to a GET of path.
  Result<std::string> Get(std::stop_token stop, std::string_view key, std::string_view path);

 private:
  std::string Endpoint(std::string_view path, bool turn) const;
  HttpLimits Limit() const;

  std::string_view root_, provider_;
};

}  // namespace qv::ai
