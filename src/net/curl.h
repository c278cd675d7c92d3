#pragma once
// What every libcurl request of the program shares: the library's one start, the protocols a
// build may speak, the User-Agent, the header list, and the options each transfer sets
// (TLS verification of peer and host always on, no signals, the program's callbacks).
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace qv::net {

#ifdef QV_DEV_BUILD
// Development builds also speak plain http, to loopback test servers.
inline constexpr const char* kProtocols = "https,http";
#else
inline constexpr const char* kProtocols = "https";
#endif

// "Quorvane/" + the application version.
std::string UserAgent();

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
// A new easy handle, libcurl started first (once per process); null when curl cannot make one.
Easy NewEasy();

// A request's header lines, freed with it.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(p_); }
  // False when curl could not take the line.
  bool Add(const std::string& line);
  curl_slist* get() const { return p_; }

 private:
  curl_slist* p_ = nullptr;
};

// The callbacks of one transfer and the data each receives.
struct Callbacks {
  curl_write_callback body = nullptr;
  curl_write_callback header = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* data = nullptr;
};

// Sets the shared options on c: url, the error buffer (CURL_ERROR_SIZE bytes), kProtocols,
// TLS verification, no signals, the agent and headers (both must outlive the transfer), the
// callbacks with progress reports on. False when curl refuses the URL (nothing else is set).
bool Setup(CURL* c, const std::string& url, char* errbuf, const std::string& agent, const HeaderList& headers,
           const Callbacks& cb);

}  // namespace qv::net
