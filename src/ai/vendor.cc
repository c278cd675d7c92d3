/*
 * Makes the two requests the vendor clients share. Stream posts a turn and passes on each event's
 * data as it arrives, while Get returns a whole body. Both take their address from Endpoint, their
 * limits from Limit and their headers from KeyHeaders, and turn a status outside 200 to 299 into
 * the vendor's error.
 */
#include "ai/vendor.h"

namespace qv::ai {

std::string VendorClient::Endpoint(std::string_view path, bool turn) const {
#ifdef QV_DEV_BUILD
  // Base is a whole URL and replaces the path too, so a GET must not use it.
  if (turn && !Base.empty()) return Base;
  if (!Root.empty()) return Root + std::string(path);
#else
  (void)turn;
#endif
  return std::string(root_) + std::string(path);
}

HttpLimits VendorClient::Limit() const {
#ifdef QV_DEV_BUILD
  return Limits;
#else
  return HttpLimits{};
#endif
}

Status VendorClient::Stream(std::stop_token stop, std::string_view key, std::string_view path, const json::Value& body,
                            const std::function<void(std::string_view data)>& onData) {
  HttpReply r = QV_TRY(PostStream(std::move(stop), Limit(), Endpoint(path, true), body, KeyHeaders(key),
                                  [&](const SseEvent& e) -> Status {
                                    onData(e.Data);
                                    return {};
                                  }));
  if (r.Status < 200 || r.Status > 299) return Fail(HTTPError(provider_, r.Status, r.Body));
  return {};
}

Result<std::string> VendorClient::Get(std::stop_token stop, std::string_view key, std::string_view path) {
  HttpReply r = QV_TRY(GetText(std::move(stop), Limit(), Endpoint(path, false), KeyHeaders(key)));
  if (r.Status < 200 || r.Status > 299) return Fail(HTTPError(provider_, r.Status, r.Body));
  return std::move(r.Body);
}

}  // namespace qv::ai
