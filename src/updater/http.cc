/*
 * Fetches one URL with libcurl and words the outcome for the updater. HttpGet sets up a transfer
 * and blocks until it ends, while the three callbacks work on one Transfer on its stack. A
 * callback can end a transfer but give libcurl no reason, so it leaves a flag there, and HttpGet
 * turns the flag into the error text.
 */
#include "updater/http.h"

#include "apperr/error.h"
#include "net/curl.h"

namespace qv::updater {

namespace {

// State of a single transfer, reached by the callbacks through their user pointer. Limits of zero
// mean no limit, and a null sink means that the answer is gathered in body.
struct Transfer {
  std::string body;
  uint64_t got = 0;
  uint64_t maxBytes = 0;
  bool tooLarge = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sinkFailed = false;
  bool headerDone = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds headerLimit{0};
  std::stop_token stop;
  bool headerTimedOut = false;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Checked before the bytes are used, so neither body nor sink gets past the limit: with 90 of
  // 100 bytes in, a piece of 10 passes and one of 11 ends the transfer.
  if (t->maxBytes > 0 && t->got + len > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->got += len;
  if (t->sink) {
    if (!(*t->sink)(std::string_view(p, len))) {
      // Returning 0 for a piece that is not empty makes libcurl fail the transfer; the flag tells
      // this case from the size limit.
      t->sinkFailed = true;
      return 0;
    }
  } else {
    t->body.append(p, len);
  }
  return len;
}

// Sees one header line per call. Any line that is not blank clears the mark again, so after a
// redirect the header limit applies until the last block is complete.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // The blank line ends a header block (a redirect's or an interim one starts another).
  if (size * n <= 2 && (p[0] == '\r' || p[0] == '\n'))
    t->headerDone = true;
  else
    t->headerDone = false;
  return size * n;
}

// A nonzero result aborts the transfer, which is how a stop request takes effect while the calling
// thread is blocked in libcurl.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->stop.stop_requested()) return 1;
  // Measured from the start of the whole transfer, so connecting and redirects use up the same
  // allowance. Once body bytes have come, the limit no longer applies.
  if (t->headerLimit.count() > 0 && !t->headerDone && t->got == 0 &&
      std::chrono::steady_clock::now() - t->start > t->headerLimit) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string UserAgent() { return net::UserAgent(); }

// Blocks the calling thread until the transfer ends. The request must stay alive that long, as its
// sink is used by pointer. With a sink, the returned body is empty.
Result<HttpResponse> HttpGet(const HttpRequest& req) {
  net::Easy h = net::NewEasy();
  if (!h) return Fail(Err::Plain("curl: cannot start a transfer"));
  CURL* c = h.get();
  Transfer t;
  t.start = std::chrono::steady_clock::now();
  t.headerLimit = req.header;
  t.stop = req.stop;
  t.maxBytes = req.maxBytes;
  if (req.sink) t.sink = &req.sink;
  char errbuf[CURL_ERROR_SIZE] = {};

  net::HeaderList headers;
  headers.Add("Accept: " + req.accept);
  const std::string agent = UserAgent();

  if (!net::Setup(c, req.url, errbuf, agent, headers, {OnBody, OnHeader, OnProgress, &t})) {
    return Fail(apperr::Internal("bad update URL"));
  }
  // Holds redirect targets to the listed protocols too, so an answer cannot lead the transfer to
  // another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, net::kProtocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (req.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.total.count()));
  if (req.connect.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(req.connect.count()));
  // Both values are needed: the transfer fails when its speed stays below lowSpeed for
  // lowSpeedTime.
  if (req.lowSpeed > 0 && req.lowSpeedTime.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeed);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(req.lowSpeedTime.count()));
  }
  // Lets libcurl refuse by announced size, before the body is read; OnBody still counts, for
  // answers that announce none.
  if (req.maxBytes > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.maxBytes));

  CURLcode rc = curl_easy_perform(c);
  // The order matters: a header timeout and a stop both end as an abort by callback, so the header
  // flag must be tested before that code.
  if (rc != CURLE_OK) {
    if (rc == CURLE_URL_MALFORMAT) return Fail(apperr::Internal("bad update URL"));
    if (t.headerTimedOut) return Fail(Err::Plain("timeout awaiting response headers"));
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return Fail(Err::Plain("the answer is larger than " + std::to_string(req.maxBytes) + " bytes"));
    }
    if (t.sinkFailed) return Fail(Err::Plain("the answer could not be stored"));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Err::Plain("the transfer was cancelled"));
    // libcurl's detailed text goes first; the buffer starts zeroed, so an empty one means that the
    // general text for the code is used.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(Err::Plain(text));
  }
  HttpResponse out;
  // The status is passed on without a check here, so the caller has to tell a 200 from a 404.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

// Gives the code with its reason, as in "404 Not Found". A code outside the table, such as 299,
// becomes "299 status code 299".
std::string StatusLine(long code) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [k, reason] : kReasons) {
    if (k == code) return std::to_string(code) + " " + reason;
  }
  return std::to_string(code) + " status code " + std::to_string(code);
}

}  // namespace qv::updater
