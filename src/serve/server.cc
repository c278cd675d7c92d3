#include "serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apperr/ascii.h"
#include "apperr/printf.h"
#include "config/paths.h"
#include "json/writer.h"
#include "log/log.h"
#include "serve/localfile.h"

namespace qv::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Threads made on demand up to a ceiling, joined by Shutdown.
class Workers {
 public:
  explicit Workers(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~Workers() { Shutdown(); }
  void Post(std::move_only_function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_)
      threads_.emplace_back([this] { Run(); });
    else
      cv_.notify_one();
  }
  void Shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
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
      fn = nullptr;  // what the job holds goes before the next one starts
      lk.lock();
    }
  }
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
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
      const void* src = want == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(want, src, buf, sizeof buf)) pick = buf;
    }
  }
  freeaddrinfo(res);
  if (pick.empty()) return Fail(Errorf("listen tcp: lookup %s: no address", host));
  return pick;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (and '+' as a space in a query); nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a query string; empty when absent or undecodable.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = Unescape(pair.substr(eq + 1), true);
    return v ? *v : "";
  }
  return "";
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// The token a request presents: the header, or for the routes a browser asks for without
// custom headers, the query parameter. A repeated header presents none.
bool TokenPresented(const http::fields& f, std::string_view want, std::string_view path, std::string_view query) {
  const beast::string_view name(kTokenHeader.data(), kTokenHeader.size());
  size_t n = f.count(name);
  if (n > 1) return false;
  if (n == 1) return TokenMatches(want, View(f[name]));
  if (path == "/events" || path == "/localfile") return TokenMatches(want, QueryValue(query, "token"));
  return false;
}

bool ForeignOrigin(const http::fields& f) {
  auto it = f.find(http::field::origin);
  return it != f.end() && !IsLocalOrigin(View(it->value()));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kHeaderLimit = 64 * 1024;
// What is read and dropped from a refused request before its connection closes, so
// the refusal reaches a client that is still sending.
constexpr size_t kDrainLimit = 1 << 20;
constexpr auto kDrainTime = 1s;
constexpr size_t kFilePiece = 64 * 1024;

class Conn;

}  // namespace

bool IsLoopback(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  return hp && IsLoopbackIP(hp->host);
}

bool IsLocalOrigin(std::string_view origin) {
  return origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:") ||
         origin.starts_with("http://[::1]:");
}

std::string NewToken() {
  unsigned char b[32];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(r);
  }
  if (got < sizeof b) {  // no getrandom: the library's own source of entropy
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

bool TokenMatches(std::string_view want, std::string_view got) {
  if (want.empty()) return false;
  // Every byte of want is looked at whatever got holds, so the time tells nothing of it.
  unsigned diff = want.size() != got.size() ? 1u : 0u;
  for (size_t i = 0; i < want.size(); i++) {
    unsigned char g = i < got.size() ? static_cast<unsigned char>(got[i]) : 0;
    diff |= static_cast<unsigned char>(want[i]) ^ g;
  }
  return diff == 0;
}

Status WriteTokenFile(const std::string& path, std::string_view token) {
  auto fail = [&](std::string_view op, const std::string& p) {
    return Fail(Err::Path(std::string(op) + " " + p + ": " + std::strerror(errno)));
  };
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", tmp);
  std::string text = std::string(token) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = fail(ok ? "rename" : "write", tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  return Ok();
}

struct DevServer::Impl {
  Impl(Invoker& inv, EventHub& hub, ServerOptions opt)
      : inv(inv), hub(hub), opt(std::move(opt)), commands(this->opt.workers), streams(this->opt.maxStreams) {}

  bool HostAllowed(std::string_view h) const;
  void Accept();
  void Shutdown();  // on the io context

  Invoker& inv;
  EventHub& hub;
  ServerOptions opt;
  std::string host;  // bound IP as written in a Host header ("127.0.0.1", "[::1]")
  int port = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  Workers commands;
  Workers streams;

  std::mutex mu;  // guards conns, closing, failed and refusedLogged
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool closing = false;
  bool failed = false;
  bool refusedLogged = false;
};

namespace {

// One client connection. Every step runs on the connection's strand; the connection
// holds no thread while it waits for the network. Requests are answered one after
// another, in the order they came.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Impl = DevServer::Impl;
  Conn(Impl& s, tcp::socket sock) : s_(s), stream_(std::move(sock)) {}
  ~Conn() {
    std::lock_guard lk(s_.mu);
    s_.conns.erase(this);
  }

  // A new connection has the request deadline for its first request, not the idle time of
  // a kept-alive one: a socket that never speaks is closed soon.
  void Start() { ReadHead(); }

  void Abort() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  asio::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  const ServerOptions& Opt() const { return s_.opt; }

  // Waits for the first byte of the next request (pipelined bytes may already be here).
  void WaitRequest() {
    if (buf_.size() > 0) return ReadHead();
    stream_.expires_after(Opt().idleTimeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Abort();
      self->buf_.commit(n);
      self->ReadHead();
    });
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // decided once the head is checked
    origin_.clear();
    // One deadline for the whole request, head and body, however slowly it trickles.
    stream_.expires_after(Opt().requestTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return Malformed(ec);
    const auto& req = parser_->get();
    version_ = req.version();
    keep_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    bodyLeft_ = !parser_->is_done();

    if (req.count(http::field::host) > 1) return Text(400, "bad request: repeated Host");
    // Which of two Origins a check would read is a guess; a browser sends one.
    if (req.count(http::field::origin) > 1) return Text(400, "bad request: repeated Origin");
    if (!s_.HostAllowed(View(req[http::field::host]))) return Text(403, "host not allowed");
    if (auto te = req.find(http::field::transfer_encoding); te != req.end()) {
      // Only plain chunking is understood; any other coding would leave the body's end a guess.
      if (!parser_->chunked() || !beast::iequals(te->value(), "chunked"))
        return Text(400, "bad request: unsupported transfer encoding");
    }
    if (auto o = req.find(http::field::origin); o != req.end() && IsLocalOrigin(View(o->value())))
      origin_ = std::string(View(o->value()));

    std::string_view target = View(req.target());
    size_t q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    auto path = Unescape(target.substr(0, q), false);
    if (!path || !path->starts_with("/")) return Text(400, "bad request: invalid request target");
    http::verb m = req.method();

    // The browser's preflight carries no custom header; it runs nothing and only tells a
    // local page that it may send the token.
    bool preflight = path->starts_with("/invoke/") && m == http::verb::options;
    if (!preflight && !TokenPresented(req, s_.opt.token, *path, query)) return Text(403, "missing or wrong token");

    if (path->starts_with("/invoke/")) {
      if (preflight) return Text(200, "", {}, false);
      if (m != http::verb::post) return Text(405, "POST only");
      // Refused before a byte of the body is read: no other web page may drive the
      // backend, nor make it buffer a body it will not run.
      if (ForeignOrigin(req)) return Text(403, "origin not allowed");
      if (auto n = parser_->content_length(); n && *n > Opt().maxBody) return Text(413, "request body too large");
      name_ = path->substr(8);
      return ReadBody();
    }
    if (*path == "/events" && m == http::verb::get) {
      if (ForeignOrigin(req)) return Text(403, "origin not allowed");
      return OpenStream();
    }
    if (*path == "/localfile" && (m == http::verb::get || m == http::verb::head)) {
      if (ForeignOrigin(req)) return Text(403, "origin not allowed");
      return SendFile(QueryValue(query, "path"), m == http::verb::head);
    }
    if (*path == "/commands") {
      std::vector<std::string> names = s_.inv.Names();
      std::sort(names.begin(), names.end());
      std::string out = json::Encode(names);
      out += '\n';
      return Send(200, std::move(out), "application/json", {});
    }
    Text(404, "404 page not found");
  }

  // A request the parser refused, or a connection that ended or ran out of time.
  void Malformed(beast::error_code ec) {
    // Only the parser's refusals get an answer; a client gone or out of time gets none.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message)
      return Abort();
    keep_ = false;
    head_ = false;
    version_ = 11;
    if (ec == http::error::header_limit) return Text(431, "request header too large");
    if (ec == http::error::body_limit) return Text(413, "request body too large");
    Text(400, "bad request: " + ec.message());
  }

  void ReadBody() {
    parser_->body_limit(Opt().maxBody);
    auto expect = parser_->get().find(http::field::expect);
    if (bodyLeft_ && expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Abort();
                          self->ReadBodyNow();
                        });
      return;
    }
    ReadBodyNow();
  }

  void ReadBodyNow() {
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Malformed(ec);
      self->bodyLeft_ = false;
      self->Run();
    });
  }

  // The command runs on a worker; the connection waits without a thread.
  void Run() {
    std::string body = std::move(parser_->get().body());
    parser_.reset();
    auto tracked = asio::make_work_guard(s_.ioc);
    s_.commands.Post([self = shared_from_this(), tracked = std::move(tracked), body = std::move(body)]() mutable {
      std::string out = InvokeJSON(self->s_.inv, self->name_, body);
      body = std::string();
      asio::post(self->Executor(),
                 [self, out = std::move(out)]() mutable { self->Send(200, std::move(out), "application/json", {}); });
    });
  }

  void Text(int status, std::string_view text, Fields extra = {}, bool withText = true) {
    extra.emplace_back("X-Content-Type-Options", "nosniff");
    Send(status, withText ? std::string(text) + "\n" : std::string(), withText ? "text/plain; charset=utf-8" : "",
         std::move(extra));
  }

  void Headers(http::fields& f, const Fields& extra) {
    if (!origin_.empty()) {
      f.set("Access-Control-Allow-Origin", origin_);
      f.set("Access-Control-Allow-Headers", "Content-Type, X-Quorvane-Token");
      f.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    }
    for (const auto& [k, v] : extra) f.set(k, v);
  }

  // A body the request still carries is not read: the connection closes after the answer.
  bool KeepAfter() const { return keep_ && !bodyLeft_; }

  void Send(int status, std::string body, std::string_view type, const Fields& extra) {
    auto res = std::make_shared<http::response<http::string_body>>(http::int_to_status(unsigned(status)), version_);
    Headers(*res, extra);
    if (!type.empty()) res->set(http::field::content_type, beast::string_view(type.data(), type.size()));
    res->body() = std::move(body);
    res->keep_alive(KeepAfter());
    res->prepare_payload();
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    if (head_) {  // the length of the answer, not the answer
      stream_.expires_after(Opt().writeTimeout);
      http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
        if (ec) return self->Abort();
        self->Next();
      });
      return;
    }
    WriteSome(res, sr);
  }

  // Each step of a write has writeTimeout to make progress.
  template <class Msg, class Ser>
  void WriteSome(std::shared_ptr<Msg> msg, std::shared_ptr<Ser> sr) {
    stream_.expires_after(Opt().writeTimeout);
    http::async_write_some(stream_, *sr, [self = shared_from_this(), msg, sr](beast::error_code ec, size_t) {
      if (ec) return self->Abort();
      if (!sr->is_done()) return self->WriteSome(msg, sr);
      self->Next();
    });
  }

  void Next() {
    if (KeepAfter()) return WaitRequest();
    Linger();
  }

  // Closes after the answer has left: the sending side first, then whatever the client
  // still sends is read and dropped for a moment, so the answer is not lost to a reset.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Abort();
    buf_.consume(buf_.size());
    stream_.expires_after(kDrainTime);
    Drain(0);
  }
  void Drain(size_t got) {
    if (got > kDrainLimit) return Abort();
    stream_.async_read_some(buf_.prepare(16384), [self = shared_from_this(), got](beast::error_code ec, size_t n) {
      if (ec) return self->Abort();
      self->buf_.consume(self->buf_.size());
      self->Drain(got + n);
    });
  }

  // ---- the local-file route

  void SendFile(const std::string& pathParam, bool head) {
    Fields extra(LocalFileHeaders().begin(), LocalFileHeaders().end());
    LocalFile f = OpenLocalFile(Opt().dataDir, pathParam);
    if (f.status != 200) return Text(f.status, f.text, std::move(extra));
    const auto& req = parser_->get();
    FileConditions c{View(req[http::field::range]), View(req[http::field::if_range]),
                     View(req[http::field::if_modified_since]), View(req[http::field::if_unmodified_since]), true};
    FileAnswer a = LocalFileAnswer(f.size, f.mtime, c);
    extra.emplace_back("Cache-Control", "no-store");
    extra.insert(extra.end(), a.headers.begin(), a.headers.end());
    if (a.status == 412 || a.status == 416) return Text(a.status, a.text, std::move(extra));

    auto res = std::make_shared<http::response<http::empty_body>>(http::int_to_status(unsigned(a.status)), version_);
    Headers(*res, extra);
    if (a.status != 304) {
      res->set(http::field::content_type, f.contentType);
      if (!f.disposition.empty()) res->set(http::field::content_disposition, f.disposition);
      res->content_length(a.length);
    }
    res->keep_alive(KeepAfter());
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(Opt().writeTimeout);
    http::async_write_header(stream_, *sr,
                             [self = shared_from_this(), res, sr, fd = std::make_shared<Fd>(std::move(f.fd)), a, head](
                                 beast::error_code ec, size_t) {
                               if (ec) return self->Abort();
                               if (head || a.status == 304) return self->Next();
                               self->FilePiece(fd, a.offset, a.length);
                             });
  }

  void FilePiece(std::shared_ptr<Fd> fd, uint64_t off, uint64_t left) {
    if (left == 0) return Next();
    auto piece = std::make_shared<std::vector<char>>(std::min<uint64_t>(left, kFilePiece));
    ssize_t n = ::pread(fd->get(), piece->data(), piece->size(), off_t(off));
    if (n <= 0) return Abort();  // the file shrank: the promised length cannot be kept
    stream_.expires_after(Opt().writeTimeout);
    asio::async_write(stream_, asio::buffer(piece->data(), size_t(n)),
                      [self = shared_from_this(), fd, piece, off, left](beast::error_code ec, size_t w) {
                        if (ec) return self->Abort();
                        self->FilePiece(fd, off + w, left - w);
                      });
  }

  // ---- the event stream

  void OpenStream() {
    auto sub = s_.hub.Subscribe(Opt().maxStreams);
    if (!sub) return Text(503, "too many event streams");
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
    Headers(*res, {});
    res->set(http::field::content_type, "text/event-stream");
    res->set(http::field::cache_control, "no-cache");
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(Opt().writeTimeout);
    http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr, sub](beast::error_code ec, size_t) {
      if (ec) {
        self->s_.hub.Unsubscribe(sub);
        return self->Abort();
      }
      auto tracked = asio::make_work_guard(self->s_.ioc);
      self->s_.streams.Post([self, sub, tracked = std::move(tracked)] { self->Stream(sub); });
      self->WatchReader(sub);
    });
  }

  // A stream's client sends nothing more; reading tells at once when it goes away, so its
  // slot is free before the next ping would find out. Reads the socket itself, beside the
  // stream's own write deadlines.
  void WatchReader(std::shared_ptr<Subscriber> sub) {
    auto buf = std::make_shared<std::array<char, 512>>();
    stream_.socket().async_read_some(asio::buffer(*buf),
                                     [self = shared_from_this(), sub, buf](beast::error_code ec, size_t) {
                                       if (!ec) return self->WatchReader(sub);  // stray bytes are dropped
                                       self->s_.hub.Unsubscribe(sub);
                                     });
  }

  // Runs on a stream thread for the stream's life: waits for events and hands each
  // batch to the strand to write, one write at a time.
  void Stream(const std::shared_ptr<Subscriber>& sub) {
    std::vector<Message> batch;
    std::string text;
    bool ok = WriteChunk(": ok\n\n");
    while (ok) {
      batch.clear();
      switch (sub->Next(batch, Opt().ping)) {
        case Subscriber::Wait::Closed: ok = false; continue;
        case Subscriber::Wait::Idle: ok = WriteChunk(": ping\n\n"); continue;
        case Subscriber::Wait::Messages: break;
      }
      text.clear();
      for (const Message& m : batch) {
        text += "data: ";
        text += *m;
        text += "\n\n";
      }
      ok = WriteChunk(text);
    }
    s_.hub.Unsubscribe(sub);
    asio::post(Executor(), [self = shared_from_this()] { self->Abort(); });
  }

  bool WriteChunk(std::string_view data) {
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk += data;
    chunk += "\r\n";
    std::promise<bool> done;
    auto fut = done.get_future();
    asio::post(Executor(), [self = shared_from_this(), &chunk, &done] {
      self->stream_.expires_after(self->Opt().writeTimeout);
      asio::async_write(self->stream_, asio::buffer(chunk),
                        [&done](beast::error_code ec, size_t) { done.set_value(!ec); });
    });
    return fut.get();
  }

  Impl& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_ = false;
  bool bodyLeft_ = false;  // the request's body has not been read
  bool head_ = false;      // a HEAD request: headers only
  std::string origin_;     // the request's Origin when it is a local one
  std::string name_;       // the command of an /invoke/ request
};

bool TransientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPERM || ec.value() == EPROTO ||
         ec.value() == EINTR;
}

}  // namespace

bool DevServer::Impl::HostAllowed(std::string_view h) const {
  std::string_view name = h;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) {
    auto p = ParsePort(h.substr(colon + 1));
    if (!p || *p != port) return false;
    name = h.substr(0, colon);
  } else if (port != 80) {
    return false;
  }
  return ascii::EqualFold(name, host) || ascii::EqualFold(name, "localhost");
}

void DevServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    std::unique_lock lk(mu);
    if (closing) return;
    if (ec) {
      if (!TransientAcceptError(ec)) {
        log::Error("dev server accept failed", {{"err", ec.message()}});
        failed = true;
        lk.unlock();
        return Shutdown();
      }
      // Out of descriptors or similar: try again shortly rather than spin.
      retry.expires_after(50ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    beast::error_code ignored;
    if (conns.size() >= opt.maxConnections) {
      // Full: closed at once rather than left waiting for a slot.
      bool first = !refusedLogged;
      refusedLogged = true;
      lk.unlock();
      sock.close(ignored);
      if (first) log::Warn("dev server connection limit reached", {{"count", int64_t(opt.maxConnections)}});
      return Accept();
    }
    // Replies and events go out in several small writes; without this each waits
    // for the peer's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    conns.emplace(c.get(), c);
    lk.unlock();
    asio::dispatch(c->Executor(), [c] { c->Start(); });
    Accept();
  });
}

void DevServer::Impl::Shutdown() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(mu);
    closing = true;
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  for (auto& c : open) asio::post(c->Executor(), [c] { c->Abort(); });
}

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& DevServer::Token() const { return impl_->opt.token; }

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

  if (opt.dataDir.empty()) opt.dataDir = config::DataDir();
  if (opt.token.empty()) opt.token = NewToken();
  auto impl = std::make_unique<Impl>(inv, hub, std::move(opt));
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %s", addr, ec.message()));
  tcp::endpoint ep(address, uint16_t(*port));
  tcp::acceptor& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Address reuse lets a restart bind while old connections linger; a port another
  // server holds still fails (no SO_REUSEPORT).
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp %s: bind: %s", addr, ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: listen: %s", addr, ec.message()));
  int bound = acc.local_endpoint(ec).port();
  if (ec) return Fail(Errorf("listen tcp %s: %s", addr, ec.message()));

  impl->port = bound;
  impl->host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::unique_ptr<DevServer> s(new DevServer(std::move(impl)));
  s->port_ = bound;
  s->bound_ = s->impl_->host + ":" + std::to_string(bound);
  if (!IsLoopback(s->bound_)) return notLoopback();
  return s;
}

Status DevServer::Serve() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Ok();
    serving_ = true;
  }
  Impl& s = *impl_;
  s.Accept();
  std::vector<std::thread> io;
  for (size_t i = 1; i < std::max<size_t>(s.opt.ioThreads, 1); i++) io.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();  // until the listener and every connection, command and stream are done
  for (auto& t : io) t.join();
  s.commands.Shutdown();
  s.streams.Shutdown();
  bool failed;
  {
    std::lock_guard lk(s.mu);
    failed = s.failed;
  }
  bool stopped;
  {
    std::lock_guard lk(mu_);
    serving_ = false;
    stopped = stopping_;
  }
  cv_.notify_all();
  if (failed && !stopped) return Fail(Errorf("dev server %s: accept failed", bound_));
  return Ok();
}

void DevServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!serving_) return;  // no stream of this server exists; the hub stays usable
  }
  impl_->hub.Close();
  asio::post(impl_->ioc, [s = impl_.get()] { s->Shutdown(); });
}

namespace {
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
std::string Seconds(std::chrono::milliseconds d) {
  return std::to_string(d.count() / 1000) + (d.count() % 1000 ? "." + std::to_string(d.count() % 1000) : "") + "s";
}
}  // namespace

Status ServeHTTP(std::string_view addr, Invoker& inv, EventHub& hub, std::stop_token stop, ServerOptions opt) {
  std::FILE* banner = opt.banner;
  std::string tokenFile = opt.tokenFile;
  const int64_t maxConns = int64_t(opt.maxConnections), maxStreams = int64_t(opt.maxStreams);
  const std::string request = Seconds(opt.requestTimeout), idle = Seconds(opt.idleTimeout);
  auto srv = QV_TRY(DevServer::Listen(addr, inv, hub, std::move(opt)));
  std::stop_callback onStop(stop, [&] { srv->Stop(); });
  if (!tokenFile.empty()) {
    // Only scripts read it; the banner still shows the token.
    if (Status w = WriteTokenFile(tokenFile, srv->Token()); !w) {
      log::Warn("serve token file not written", {{"err", w.error()}});
      tokenFile.clear();
    }
  }
  // The address only: the token is never logged.
  log::Info("dev backend listening", {{"addr", srv->BoundAddr()}});
  log::Info("dev backend limits", {{"count", maxConns}, {"request", request}, {"idle", idle}, {"streams", maxStreams}});
  if (banner) {
    std::string base = "http://" + srv->BoundAddr();
    std::fprintf(banner, "Quorvane backend on %s\n", base.c_str());
    std::fprintf(banner, "Token: %s%s%s\n", srv->Token().c_str(), tokenFile.empty() ? "" : " (also in ",
                 tokenFile.empty() ? "" : (tokenFile + ")").c_str());
    std::fprintf(banner, "Interface: http://127.0.0.1:5173/?backend=http&backendUrl=%s&token=%s\n",
                 QueryEscape(base).c_str(), QueryEscape(srv->Token()).c_str());
    std::fflush(banner);
  }
  return srv->Serve();
}

}  // namespace qv::serve
