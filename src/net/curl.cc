/*
 * Prepares libcurl transfers: a caller makes a handle, collects header lines, then applies the
 * shared options to the handle before performing it. The handle keeps pointers to the error
 * buffer, header list and callback data, so these must stay alive while it runs.
 */
#include "net/curl.h"

#include <mutex>

#include "config/version.h"

namespace qv::net {

std::string UserAgent() { return std::string("Quorvane/") + config::AppVersion(); }

Easy NewEasy() {
  static std::once_flag once;
  // Threads racing to make the first handle wait here until initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init(), curl_easy_cleanup);
}

bool HeaderList::Add(const std::string& line) {
  // Append returns the list's head, or null with the old list intact, so p_ changes only on
  // success and stays freeable.
  curl_slist* n = curl_slist_append(p_, line.c_str());
  if (!n) return false;
  p_ = n;
  return true;
}

bool Setup(CURL* c, const std::string& url, char* errbuf, const std::string& agent, const HeaderList& headers,
           const Callbacks& cb) {
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, cb.body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, cb.data);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, cb.header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, cb.data);
  // Progress is off by default in curl; without this 0 the progress callback would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cb.progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, cb.data);
  return true;
}

}  // namespace qv::net
