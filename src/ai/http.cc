#include "ai/http.h"

#include <memory>
#include <optional>

#include "ai/llm.h"
#include "apperr/error.h"
#include "net/curl.h"

namespace qv::ai {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  const OnChunk* onChunk = nullptr;
  bool headDone = false;
  bool streaming = false;  // a 2xx answer handed to onChunk
  bool cancelled = false;
  std::optional<Err> chunkErr;
  HttpReply reply;
};

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  // The blank line ends a header block; an interim (1xx) block is followed by another.
  if (len <= 2 && (len == 0 || p[0] == '\r' || p[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->headDone = true;
      t->reply.Status = code;
      t->streaming = t->onChunk && *t->onChunk && code >= 200 && code <= 299;
    }
  }
  return len;
}

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->headDone) {  // HTTP/0.9-like answers without a header block
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->headDone = true;
    t->reply.Status = code;
    t->streaming = t->onChunk && *t->onChunk && code >= 200 && code <= 299;
  }
  if (t->streaming) {
    if (Status st = (*t->onChunk)(std::string_view(p, len)); !st) {
      t->chunkErr = std::move(st).error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->reply.Body.append(p, len);
  }
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Exchange {
  const std::string* url;
  const std::string* postBody = nullptr;  // null: GET
  const Headers* headers;
  const OnChunk* onChunk = nullptr;
  bool keepPartial = false;  // a body failure keeps what was read
};

Result<HttpReply> Perform(std::stop_token stop, const HttpLimits& limits, const Exchange& x) {
  net::Easy easy = net::NewEasy();
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Fail(apperr::Internal("curl: cannot start a transfer"));
  CURL* c = easy.get();

  net::HeaderList list;
  bool ok = true;
  if (x.postBody) ok = ok && list.Add("Content-Type: application/json");
  ok = ok && list.Add("Expect:");  // no 100-continue round trip before the body
  for (const auto& [name, value] : *x.headers) {
    if (!SafeHeaderValue(name) || !SafeHeaderValue(value) || name.find(':') != std::string::npos) {
      return Fail(apperr::Internal("a request header holds a line break"));
    }
    ok = ok && list.Add(name + ": " + value);
  }
  if (!ok) return Fail(apperr::Internal("curl: cannot build the request headers"));
  const std::string agent = UserAgent();

  Transfer t;
  t.easy = c;
  t.stop = stop;
  t.onChunk = x.onChunk;
  char errbuf[CURL_ERROR_SIZE] = {};

  if (!net::Setup(c, *x.url, errbuf, agent, list, {OnBody, OnHeader, OnProgress, &t})) {
    return Fail(apperr::Internal("bad request URL"));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(limits.KeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, long(limits.KeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.Connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.Total.count()));
  if (x.postBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, x.postBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(x.postBody->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return Fail(apperr::Internal("curl: cannot start a transfer"));
  CURLcode rc = CURLE_OK;
  {
    // A stop wakes the wait below at once; the progress callback then ends the transfer.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        t.cancelled = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
    }
  }
  curl_multi_remove_handle(m, c);

  if (t.chunkErr) return Fail(std::move(*t.chunkErr));
  if (rc == CURLE_OK) return std::move(t.reply);
  if (t.headDone && x.keepPartial) return std::move(t.reply);
  std::string text;
  if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK)
    text = "the request was cancelled";
  else if (errbuf[0])
    text = errbuf;
  else
    text = curl_easy_strerror(rc);
  return Fail(NetworkError(text, !t.headDone, rc == CURLE_OPERATION_TIMEDOUT));
}

}  // namespace

std::string UserAgent() { return net::UserAgent(); }

Result<HttpReply> PostJSON(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                           const json::Value& body, const Headers& headers, const OnChunk& onChunk) {
  const std::string text = json::Encode(body);
  Exchange x{&url, &text, &headers, &onChunk, false};
  return Perform(std::move(stop), limits, x);
}

Result<HttpReply> GetText(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                          const Headers& headers) {
  Exchange x{&url, nullptr, &headers, nullptr, true};
  return Perform(std::move(stop), limits, x);
}

Status SseStream::Chunk(std::string_view bytes) {
  events_.clear();
  parser_.Push(bytes, events_);
  for (const SseEvent& e : events_) QV_TRY(onEvent_(e));
  return {};
}

Status SseStream::Finish() {
  if (auto e = parser_.Finish()) return onEvent_(*e);
  return {};
}

Result<HttpReply> PostStream(std::stop_token stop, const HttpLimits& limits, const std::string& url,
                             const json::Value& body, const Headers& headers, const OnEvent& onEvent) {
  SseStream s(onEvent);
  const OnChunk chunk = s.AsChunk();
  HttpReply r = QV_TRY(PostJSON(std::move(stop), limits, url, body, headers, chunk));
  if (r.Status >= 200 && r.Status <= 299) QV_TRY(s.Finish());
  return r;
}

}  // namespace qv::ai
