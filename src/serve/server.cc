#include "serve/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "apperr/printf.h"
#include "config/paths.h"
#include "json/writer.h"
#include "log/log.h"
#include "serve/localfile.h"

namespace qv::serve {

namespace {

// Worker threads made on demand up to a ceiling: idle servers keep few threads,
// and event streams (one thread each for their whole life) never take the last ones.
class Workers : public httplib::TaskQueue {
 public:
  explicit Workers(size_t max) : max_(std::max<size_t>(max, 1)) {}
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { Run(); });
    else cv_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return !jobs_.empty() || stop_; });
      idle_--;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // touched under mu_ (shutdown joins after the last enqueue)
  size_t idle_ = 0;
  bool stop_ = false;
};

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address %s: %s", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::optional<int> ParsePort(std::string_view s) {
  int p = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || p < 0 || p > 65535) return std::nullopt;
  return p;
}

bool IsLoopbackIP(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The IP to listen on for a host: a literal as written, a name resolved (IPv4 first).
Result<std::string> ResolveHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Errorf("listen tcp: lookup %s: %s", host, gai_strerror(rc)));
  std::string pick;
  for (int want : {AF_INET, AF_INET6}) {
    for (addrinfo* a = res; a && pick.empty(); a = a->ai_next) {
      if (a->ai_family != want) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = want == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(want, src, buf, sizeof buf)) pick = buf;
    }
  }
  freeaddrinfo(res);
  if (pick.empty()) return Fail(Errorf("listen tcp: lookup %s: no address", host));
  return pick;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void SetText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// A body sent with its length and without compression: replies stay cheap to make
// however large, and the envelope keeps its plain content type.
void SendBody(httplib::Response& res, std::string body, const char* type) {
  if (body.empty()) {
    res.set_content("", type);
    return;
  }
  auto b = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(b->size(), type, [b](size_t off, size_t len, httplib::DataSink& sink) {
    return sink.write(b->data() + off, std::min(len, b->size() - off));
  });
}

void AllowLocalOrigin(const httplib::Request& req, httplib::Response& res) {
  std::string origin = req.get_header_value("Origin");
  if (!IsLocalOrigin(origin)) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
}

bool ForeignOrigin(const httplib::Request& req) {
  return req.has_header("Origin") && !IsLocalOrigin(req.get_header_value("Origin"));
}

}  // namespace

bool IsLoopback(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  return hp && IsLoopbackIP(hp->host);
}

bool IsLocalOrigin(std::string_view origin) {
  return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

DevServer::DevServer(Invoker& inv, EventHub& hub, ServerOptions opt)
    : inv_(inv), hub_(hub), opt_(std::move(opt)), svr_(std::make_unique<httplib::Server>()) {
  if (opt_.dataDir.empty()) opt_.dataDir = config::DataDir();
}

DevServer::~DevServer() {
  Stop();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !serving_; });
}

Result<std::unique_ptr<DevServer>> DevServer::Listen(std::string_view addr, Invoker& inv, EventHub& hub,
                                                     ServerOptions opt) {
  HostPort hp = QV_TRY(SplitHostPort(addr));
  auto port = ParsePort(hp.port);
  if (!port) return Fail(Errorf("listen tcp: address %s: invalid port", addr));
  auto notLoopback = [&] { return Fail(Errorf("the dev server listens on loopback only, not %s", addr)); };
  // An empty host means every interface; refuse before anything is bound.
  if (hp.host.empty()) return notLoopback();
  std::string ip = QV_TRY(ResolveHost(hp.host));
  if (!IsLoopbackIP(ip)) return notLoopback();

  std::unique_ptr<DevServer> s(new DevServer(inv, hub, std::move(opt)));
  s->Routes();
  errno = 0;
  int bound = -1;
  if (*port == 0) bound = s->svr_->bind_to_any_port(ip);
  else if (s->svr_->bind_to_port(ip, *port)) bound = *port;
  if (bound <= 0) {
    std::string why = errno ? std::strerror(errno) : "cannot bind";
    return Fail(Errorf("listen tcp %s: bind: %s", addr, why));
  }
  s->port_ = bound;
  s->host_ = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  s->bound_ = s->host_ + ":" + std::to_string(bound);
  if (!IsLoopback(s->bound_)) return notLoopback();
  return s;
}

bool DevServer::HostAllowed(std::string_view host) const {
  std::string_view name = host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    auto port = ParsePort(host.substr(colon + 1));
    if (!port || *port != port_) return false;
    name = host.substr(0, colon);
  } else if (port_ != 80) {
    return false;
  }
  return EqualFold(name, host_) || EqualFold(name, "localhost");
}

void DevServer::Routes() {
  httplib::Server& svr = *svr_;
  svr.new_task_queue = [this] { return new Workers(opt_.maxStreams + opt_.workers); };
  svr.set_payload_max_length(opt_.maxBody);
  // A stream blocked on a client that stopped reading is closed after this, which
  // gives its thread back to the pool (its missed events are the hub's business).
  svr.set_write_timeout(opt_.writeTimeout);
  // Replies and events go out in several small writes; without this each waits
  // for the peer's delayed acknowledgement (tens of milliseconds).
  svr.set_tcp_nodelay(true);
  // The page keeps its connections; the library would close each after five requests.
  svr.set_keep_alive_max_count(1000);
  // The library's default is SO_REUSEPORT, which lets a second server share the
  // port and silently take half of the requests; a taken port must fail instead.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // Every request names this server, whatever the route: a page on another name that
  // resolves here (DNS rebinding) gets nothing. Streams and files also refuse pages of
  // other origins; refused requests reach no handler.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req.get_header_value("Host"))) {
      SetText(res, 403, "host not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if ((req.path == "/events" || req.path == "/localfile") && ForeignOrigin(req)) {
      SetText(res, 403, "origin not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty() && !res.has_header("Content-Type")) SetText(res, 404, "404 page not found");
  });

  const std::string invoke = R"(/invoke/(.*))";
  svr.Post(invoke, [this](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    // No other web page may drive the backend.
    if (ForeignOrigin(req)) {
      SetText(res, 403, "origin not allowed");
      return;
    }
    SendBody(res, InvokeJSON(inv_, req.matches[1].str(), req.body), "application/json");
  });
  svr.Options(invoke, [](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    res.status = 200;
  });
  auto postOnly = [](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    SetText(res, 405, "POST only");
  };
  svr.Get(invoke, postOnly).Put(invoke, postOnly).Delete(invoke, postOnly).Patch(invoke, postOnly);

  svr.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    auto sub = hub_.Subscribe(opt_.maxStreams);
    if (!sub) {
      SetText(res, 503, "too many event streams");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, started = false, batch = std::vector<Message>(), buf = std::string()](
            size_t, httplib::DataSink& sink) mutable {
          if (!started) {
            started = true;
            return sink.write(": ok\n\n", 6);
          }
          batch.clear();
          switch (sub->Next(batch, opt_.ping)) {
            case Subscriber::Wait::Closed: return false;
            case Subscriber::Wait::Idle: return sink.write(": ping\n\n", 8);
            case Subscriber::Wait::Messages: break;
          }
          buf.clear();
          for (const Message& m : batch) {
            buf += "data: ";
            buf += *m;
            buf += "\n\n";
          }
          return sink.write(buf.data(), buf.size());
        },
        [this, sub](bool) { hub_.Unsubscribe(sub); });
  });

  svr.Get("/localfile", [this](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    for (const auto& [k, v] : LocalFileHeaders()) res.set_header(k, v);
    LocalFile f = OpenLocalFile(opt_.dataDir, req.get_param_value("path"));
    if (f.status != 200) {
      SetText(res, f.status, f.text);
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (!f.disposition.empty()) res.set_header("Content-Disposition", f.disposition);
    if (f.size == 0) {
      res.set_content("", f.contentType);
      return;
    }
    auto fd = std::make_shared<Fd>(std::move(f.fd));
    res.set_content_provider(f.size, f.contentType, [fd](size_t off, size_t len, httplib::DataSink& sink) {
      char buf[64 * 1024];
      ssize_t n = ::pread(fd->get(), buf, std::min(len, sizeof buf), off_t(off));
      return n > 0 && sink.write(buf, size_t(n));
    });
  });

  auto commands = [this](const httplib::Request& req, httplib::Response& res) {
    AllowLocalOrigin(req, res);
    std::vector<std::string> names = inv_.Names();
    std::sort(names.begin(), names.end());
    std::string out = json::Encode(names);
    out += '\n';
    SendBody(res, std::move(out), "application/json");
  };
  svr.Get("/commands", commands).Post("/commands", commands).Put("/commands", commands);
  svr.Delete("/commands", commands).Patch("/commands", commands).Options("/commands", commands);
}

Status DevServer::Serve() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Ok();
    serving_ = true;
  }
  bool ok = svr_->listen_after_bind();
  bool stopped;
  {
    std::lock_guard lk(mu_);
    serving_ = false;
    stopped = stopping_;
  }
  cv_.notify_all();
  if (!ok && !stopped) return Fail(Errorf("dev server %s: accept failed", bound_));
  return Ok();
}

void DevServer::Stop() {
  bool serving;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    serving = serving_;
  }
  if (!serving) return;  // no stream of this server exists; the hub stays usable
  hub_.Close();
  // stop() only acts once the accept loop runs; Serve may have only just begun.
  for (;;) {
    if (svr_->is_running()) {
      svr_->stop();
      return;
    }
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, std::chrono::milliseconds(1), [&] { return !serving_; })) return;
  }
}

Status ServeHTTP(std::string_view addr, Invoker& inv, EventHub& hub, std::stop_token stop, ServerOptions opt) {
  auto srv = QV_TRY(DevServer::Listen(addr, inv, hub, std::move(opt)));
  std::stop_callback onStop(stop, [&] { srv->Stop(); });
  log::Info("dev backend listening", {{"addr", srv->BoundAddr()}});
  std::printf("Quorvane backend on http://%s\n", srv->BoundAddr().c_str());
  std::fflush(stdout);
  return srv->Serve();
}

}  // namespace qv::serve
