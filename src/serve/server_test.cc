/*
 * Drives the development server end to end over loopback sockets, checking its answers together
 * with the fake invoker's call count and the hub's reader count. The fixture starts the server on
 * a free port with a hub of its own. Well-formed requests go through httplib, malformed, partial
 * or silent ones through a plain socket, and event streams through a reader thread that can be
 * paused. Server and readers run on their own threads, so tests poll for a state with a deadline
 * instead of expecting it right after a call. A fixture test must call Start before it uses the
 * port, and teardown stops the server before joining its thread.
 */
#include "serve/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "serve/testing.h"

namespace qv::serve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Percent-encodes one byte, high four bits first: '/' is 0x2F and gives "%2F". The parameter is
// unsigned so that a byte from 0x80 up still indexes inside the table.
std::string fmt_hex(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// Fixed rather than random, so that the tests can build near misses from it: the wrong token in
// the refusal table differs from it in the last character alone.
constexpr const char* kToken = "test-token-0123456789";

// Polls pred every 2 ms on the calling thread. The predicate is tried before the clock is read, so
// a state that already holds succeeds at once. It must do its own locking for state shared with
// other threads, as the Reader's accessors do.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A plain socket to the server, for requests a client library would not send and
// for a reader that never reads.
class RawConn {
 public:
  // A rcvbuf of 0 keeps the system's default. A small one makes the server's writes block after
  // little data when nobody reads.
  explicit RawConn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the window the handshake offers depends on the buffer size.
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Bounds a direct recv on fd(), which the 100-continue check uses. ReadAll has a deadline of
    // its own through poll.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is not reported here; it shows as Send returning false.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  int fd() const { return fd_; }
  // True only when one call took the whole text. MSG_NOSIGNAL turns a write to a connection the
  // server has closed into an error return; otherwise SIGPIPE would end the test process. The
  // trickling test relies on this to see the close.
  bool Send(std::string_view s) {
    return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Everything until the server closes the connection, or until max has passed (an
  // event stream's pings would otherwise keep a reader waiting for ever).
  std::string ReadAll(std::chrono::milliseconds max = 10s) {
    std::string out;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + max;
    for (;;) {
      // The time left is computed anew in each round, so data that keeps arriving cannot push the
      // deadline back.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Running out of time leaves closed_ untouched, which is how callers tell a server that went
      // quiet from one that closed.
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close. An error such as a reset counts as closed too, since closing a
      // socket that still has unread request bytes can send a reset.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, size_t(n));
    }
    return out;
  }
  // Whether the last ReadAll ended because the server closed the connection.
  bool Closed() const { return closed_; }
  // Clearing fd_ makes a second call do nothing, rather than close a number the process may since
  // have given to another file.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Set by ReadAll and not cleared again, so it stays true for the rest of the object's life.
  bool closed_ = false;
};

// An event-stream reader on its own thread, collecting the data lines. A paused
// reader stops taking data from its socket until resumed, like a stalled browser tab.
class Reader {
 public:
  // Sends the test token unless headers name one; tokenless: none at all.
  explicit Reader(int port, httplib::Headers headers = {}, int rcvbuf = 0, bool tokenless = false,
                  std::string target = "/events") {
    // Headers is a multimap: without the check a token named by the test and the default one would
    // both be sent, and a repeated token is refused.
    if (!tokenless && !headers.contains("X-Quorvane-Token")) headers.emplace("X-Quorvane-Token", kToken);
    // Started in the constructor's body, when the mutex, the condition variable and the flags are
    // already initialized although t_ is declared before them. The arguments are captured by copy
    // because the constructor returns while the thread still uses them.
    t_ = std::thread([this, port, headers, rcvbuf, target] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(10s);
      // With a small receive buffer a paused reader pushes back on the server after little data.
      // The hook applies the option while httplib sets up the socket, before it connects.
      if (rcvbuf)
        cli.set_socket_options(
            [rcvbuf](socket_t sock) { ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf); });
      // Returns only when the stream ends. The first callback runs once the head has arrived, so
      // the status and headers can be read while the stream is open; the second runs for each
      // piece of the body.
      auto res = cli.Get(
          target, headers,
          [this](const httplib::Response& r) {
            std::lock_guard lk(mu_);
            status_ = r.status;
            allowOrigin_ = r.get_header_value("Access-Control-Allow-Origin");
            type_ = r.get_header_value("Content-Type");
            return true;
          },
          [this](const char* d, size_t n) {
            std::unique_lock lk(mu_);
            // Blocking here holds up httplib's read loop, so the socket is no longer drained and
            // its buffers fill. The wait releases mu_, which keeps the accessors usable meanwhile,
            // and stop_ also ends it, so a paused reader can be destroyed.
            cv_.wait(lk, [&] { return !paused_ || stop_; });
            buf_.append(d, n);
            // Pieces from the network do not line up with events, so text is kept until its blank
            // line arrives: "data: 1\n\ndata: 2" yields one block and leaves "data: 2" for the
            // next piece.
            for (size_t k; (k = buf_.find("\n\n")) != std::string::npos;) {
              std::string block = buf_.substr(0, k);
              buf_.erase(0, k + 2);
              // The prefix "data: " is six characters. A block starting with a colon is a
              // server-sent comment, such as the ping; other blocks are dropped.
              if (block.starts_with("data: "))
                data_.push_back(block.substr(6));
              else if (block.starts_with(":"))
                comments_++;
            }
            // False makes httplib give up the request. The flag is looked at only when bytes
            // arrive, so the destructor may have to wait for the next ping or event.
            return !stop_;
          });
      std::lock_guard lk(mu_);
      // After a cancelled or broken stream res holds an error, and the status taken from the head
      // stands.
      if (res && status_ == 0) status_ = res->status;
      if (res && body_.empty()) body_ = res->body;
      done_ = true;
    });
  }
  // stop_ is set under the lock so that the reader cannot miss it between testing the flag and
  // going to sleep. Joining comes last, because the thread uses the members until it ends.
  ~Reader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // Takes effect at the next piece of the body; a piece already being handled is finished first,
  // since both need the lock.
  void Pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Returns a copy, because the reader thread goes on appending once the lock is released.
  std::vector<std::string> Data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  // For polling: asking for Data() every 2 ms would copy the payloads, which are 64 KiB each in
  // the stall tests.
  size_t Count() {
    std::lock_guard lk(mu_);
    return data_.size();
  }
  // More than zero means that the stream is past its head and the server is writing to it, which
  // the hub's reader count alone does not show.
  int Comments() {
    std::lock_guard lk(mu_);
    return comments_;
  }
  // 0 until the response's head has arrived, so tests wait for a value other than 0.
  int Status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string AllowOrigin() {
    std::lock_guard lk(mu_);
    return allowOrigin_;
  }
  std::string Type() {
    std::lock_guard lk(mu_);
    return type_;
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::thread t_;
  // Guards the buffers, results and flags below, which the reader thread and the test both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_, body_, allowOrigin_, type_;
  std::vector<std::string> data_;
  int comments_ = 0;
  int status_ = 0;
  bool done_ = false;
  bool paused_ = false;
  bool stop_ = false;
};

// Leaves the unreserved URL characters alone and escapes the rest, '/' included, so a whole path
// fits in one query value. The loop variable is unsigned because isalnum is undefined for negative
// values.
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += char(c);
    else
      out += fmt_hex(c);
  }
  return out;
}

// The status code of a raw answer ("HTTP/1.1 413 ..." -> 413); 0 for none.
int StatusOf(std::string_view raw) {
  // The prefix is nine characters and the code three, hence the minimum of 12. Text that is not a
  // number also gives 0, through atoi.
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// Takes everything after the first blank line without looking at the framing, so it fits input
// that holds a single answer. An answer with no complete head gives an empty body.
std::string BodyOf(std::string_view raw) {
  size_t k = raw.find("\r\n\r\n");
  return k == std::string_view::npos ? "" : std::string(raw.substr(k + 4));
}

// SetUp prepares files and commands but does not start the server, so that each test can pass its
// own options to Start.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The folder is removed first
    // in case an earlier run with the same id left one behind.
    data_ = fs::temp_directory_path() / ("qv-serve-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    // Eight signature bytes and ten digits make 18 bytes, with the digit 0 at offset 8. The range
    // tests depend on these positions.
    std::ofstream(data_ / "logo.png", std::ios::binary) << std::string("\x89PNG\r\n\x1A\n", 8) << "0123456789";
    // A file inside the data folder that the local-file route must still refuse.
    std::ofstream(data_ / "crm.db") << "SQLite format 3";
    // The space in this result is deliberate: the envelope is expected to come out compact, as
    // {"ok":[1,2]}.
    inv_.Add("list", [](std::string_view) { return std::string("[1, 2]"); });
    // Empty arguments are not JSON, so they are echoed as null.
    inv_.Add("echo", [](std::string_view a) { return std::string(a.empty() ? "null" : a); });
    inv_.Add("contact_get", [](std::string_view) { return std::string("{\"id\":1}"); });
  }
  void TearDown() override {
    // srv_ is null when Start failed, and then there is no thread to join. Stop must come before
    // join, because Serve runs until it is stopped.
    if (srv_) {
      srv_->Stop();
      thread_.join();
    }
    fs::remove_all(data_);
  }

  // A failed assertion in here leaves Start only, not the test that called it.
  void Start(ServerOptions opt = {}) {
    hub_ = std::make_unique<EventHub>();
    opt.dataDir = data_.string();
    // Shortens the ping and, on the next line, the write timeout, but only where they equal the
    // defaults. A test that asks for exactly 2000 ms of ping therefore gets 50 ms as well; other
    // values are kept.
    if (opt.ping == ServerOptions{}.ping) opt.ping = 50ms;
    if (opt.writeTimeout == ServerOptions{}.writeTimeout) opt.writeTimeout = 300ms;
    if (opt.token.empty()) opt.token = kToken;
    // The port is bound when Listen returns, so port_ is valid before the serving thread has run.
    auto s = DevServer::Listen("127.0.0.1:0", inv_, *hub_, opt);
    ASSERT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
    port_ = srv_->Port();
    // Also checks that Serve ends without an error once teardown stops it.
    thread_ = std::thread([this] { EXPECT_TRUE(srv_->Serve()); });
  }

  // The default header goes out with each request of the client. Tests about a missing token clear
  // it with an empty set_default_headers.
  httplib::Client Cli() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    c.set_default_headers({{"X-Quorvane-Token", kToken}});
    return c;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The Host header's value followed by the token's header line.
  std::string HostAuth() const { return Host() + "\r\nX-Quorvane-Token: " + kToken; }

  fs::path data_;
  FakeInvoker inv_;
  std::unique_ptr<EventHub> hub_;
  // Declared after the hub and the invoker it was given references to, so it is destroyed before
  // them.
  std::unique_ptr<DevServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, InvokeAnswersTheEnvelope) {
  Start();
  auto cli = Cli();
  // A command that fails is still a 200, with the error inside the envelope. The path is unescaped
  // before the lookup: %6F is 'o', so ech%6F runs echo.
  struct Case {
    const char* path;
    const char* body;
    const char* want;
  } cases[] = {
      {"/invoke/list", "{}", R"({"ok":[1,2]})"},
      {"/invoke/echo", "", R"({"ok":null})"},
      {"/invoke/echo", "{\"a\": [1, \"b c\"]}", R"({"ok":{"a":[1,"b c"]}})"},
      {"/invoke/ech%6F", "[1]", R"({"ok":[1]})"},
      {"/invoke/no_such_command", "{}", R"({"err":{"code":"internal","message":"unknown command no_such_command"}})"},
      {"/invoke/", "{}", R"({"err":{"code":"internal","message":"unknown command "}})"},
  };
  for (const Case& c : cases) {
    auto r = cli.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.want) << c.path;
  }
  // The two unknown names count as well: the invoker is asked and reports them itself.
  EXPECT_EQ(inv_.calls, 6);
}

TEST_F(ServerTest, OnlyPostRunsCommands) {
  Start();
  auto cli = Cli();
  std::vector<httplib::Result> got;
  got.push_back(cli.Get("/invoke/list"));
  got.push_back(cli.Put("/invoke/list", "{}", "application/json"));
  got.push_back(cli.Delete("/invoke/list"));
  got.push_back(cli.Patch("/invoke/list", "{}", "application/json"));
  for (auto& r : got) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "POST only\n");
  }
  // A browser sends this before a cross-origin call that has a custom header. The answer must list
  // the token's header, or the browser would not let the page send it.
  auto pre = cli.Options("/invoke/contact_get",
                         {{"Origin", "http://localhost:1430"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:1430");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type, X-Quorvane-Token");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, OriginRulesForCommands) {
  Start();
  auto cli = Cli();
  // The refused origins are near misses: no port, https instead of http, a longer name that merely
  // begins with localhost, and "null", which browsers send for sandboxed pages. A refusal also
  // lacks the CORS header, so the page cannot read it.
  struct Case {
    const char* origin;  // nullptr: no Origin header
    int status;
    bool cors;
  } cases[] = {
      {nullptr, 200, false},
      {"http://localhost:5173", 200, true},
      {"http://127.0.0.1:1430", 200, true},
      {"http://[::1]:5173", 200, true},
      {"https://crm.example.com", 403, false},
      {"null", 403, false},
      {"http://localhost", 403, false},
      {"http://localhost.example.com:80", 403, false},
      {"https://localhost:5173", 403, false},
  };
  // Compared after each case, so a refused request that still ran its command is caught on the
  // spot. It ends at 4: one request without an Origin and three local ones.
  int wantCalls = 0;
  for (const Case& c : cases) {
    httplib::Headers h;
    if (c.origin) h.emplace("Origin", c.origin);
    auto r = cli.Post("/invoke/list", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.origin ? c.origin : "none");
    EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), c.cors) << (c.origin ? c.origin : "none");
    if (c.status == 200) wantCalls++;
    EXPECT_EQ(inv_.calls, wantCalls) << (c.origin ? c.origin : "none");
  }
}

TEST_F(ServerTest, EveryRequestButThePreflightCarriesTheToken) {
  Start();
  std::string logo = Encode((data_ / "logo.png").string());
  struct Route {
    std::string method, path;
    bool queryToken;  // the token may come in the query
  } routes[] = {{"POST", "/invoke/list", false}, {"GET", "/invoke/list", false},           {"GET", "/commands", false},
                {"GET", "/events", true},        {"GET", "/localfile?path=" + logo, true}, {"GET", "/nowhere", false}};
  // The wrong token has the right length and differs at the end, and the longer one begins with
  // the right token, so a comparison that stops early would fail here. Even the right token is
  // refused when it comes twice. Six routes with six variants make 36 refusals.
  struct Presented {
    const char* what;
    std::string header;  // header lines
    std::string query;   // appended to the target
  } refused[] = {
      {"nothing", "", ""},
      {"a wrong token", "X-Quorvane-Token: test-token-0123456788\r\n", ""},
      {"a longer token", std::string("X-Quorvane-Token: ") + kToken + "x\r\n", ""},
      {"an empty token", "X-Quorvane-Token: \r\n", ""},
      {"the token twice", std::string("X-Quorvane-Token: ") + kToken + "\r\nX-Quorvane-Token: " + kToken + "\r\n", ""},
      {"a wrong query token", "", "token=nope"},
  };
  for (const Route& r : routes) {
    for (const Presented& p : refused) {
      RawConn c(port_);
      // The local-file path already has a query, so there the token is joined with '&' instead of
      // '?'.
      std::string target =
          r.path + (p.query.empty() ? "" : (r.path.find('?') == std::string::npos ? "?" : "&") + p.query);
      // The body is announced but never sent: the refusal comes first.
      ASSERT_TRUE(c.Send(r.method + " " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + p.header +
                         "Origin: http://localhost:5173\r\nContent-Length: 100000000\r\n\r\n"));
      std::string got = c.ReadAll(3s);
      // Also expected for GET on a command and for an unknown path, which would otherwise give 405
      // and 404: the token is checked before the method and the route.
      EXPECT_EQ(StatusOf(got), 403) << r.method << " " << r.path << ", " << p.what << ": " << got;
      EXPECT_EQ(BodyOf(got), "missing or wrong token\n") << r.path << ", " << p.what;
      // The announced body was not read, so the server could not tell where a next request begins
      // and has to close.
      EXPECT_TRUE(c.Closed()) << r.path << ", " << p.what;
    }
    // The query parameter counts only where a browser cannot send a header.
    auto q = Cli();
    q.set_default_headers({});
    std::string target = r.path + (r.path.find('?') == std::string::npos ? "?" : "&") + "token=" + kToken;
    // An accepted stream does not end by itself, so a plain Get would sit until the stream closed.
    // The reader is tokenless to leave the query parameter as the only token.
    if (r.path == "/events") {
      Reader reader(port_, {}, 0, true, target);
      ASSERT_TRUE(WaitFor([&] { return reader.Status() != 0; }));
      EXPECT_EQ(reader.Status(), 200);
      continue;
    }
    auto got = r.method == "POST" ? q.Post(target, "{}", "application/json") : q.Get(target);
    ASSERT_TRUE(got);
    // Says only whether the token was accepted: 403 exactly on the routes that ignore the query
    // parameter, any other status elsewhere.
    EXPECT_EQ(got->status == 403, !r.queryToken) << target << " " << got->status;
  }
  // Includes the POST that had the right token in its query: it ran nothing either.
  EXPECT_EQ(inv_.calls, 0);

  // The preflight needs none and runs nothing; the call it allows carries it.
  auto bare = Cli();
  bare.set_default_headers({});
  auto pre = bare.Options("/invoke/list", {{"Origin", "http://127.0.0.1:5173"},
                                           {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "content-type,x-quorvane-token"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type, X-Quorvane-Token");
  EXPECT_EQ(inv_.calls, 0);
  auto ok = Cli().Post("/invoke/list", {{"Origin", "http://127.0.0.1:5173"}}, "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"ok":[1,2]})");
}

TEST(ServeToken, NewTokensAndComparison) {
  std::string a = NewToken(), b = NewToken();
  // 256 bits at 6 bits a character need 42.67 characters, so 43.
  EXPECT_EQ(a.size(), 43u);  // 32 bytes, base64 without padding
  EXPECT_NE(a, b);
  // None of these characters needs escaping in a URL, so the token can be put into a query as it
  // is.
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
  EXPECT_TRUE(TokenMatches(a, a));
  EXPECT_FALSE(TokenMatches(a, b));
  EXPECT_FALSE(TokenMatches(a, a.substr(0, 42)));
  EXPECT_FALSE(TokenMatches(a, a + "x"));
  // An empty token does not even match itself, so two absent values cannot pass for a valid one.
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST_F(ServerTest, RepeatedOriginIsRefused) {
  Start();
  RawConn c(port_);
  // The first Origin is an allowed one, so a server that looked at that line alone would run the
  // command.
  ASSERT_TRUE(c.Send("POST /invoke/list HTTP/1.1\r\nHost: " + HostAuth() +
                     "\r\nOrigin: http://localhost:5173\r\nOrigin: https://crm.example.com\r\nContent-Length: 2\r\n"
                     "Connection: close\r\n\r\n{}"));
  std::string got = c.ReadAll(3s);
  EXPECT_EQ(StatusOf(got), 400) << got;
  EXPECT_EQ(BodyOf(got), "bad request: repeated Origin\n");
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAndSilentOnesEndAtTheRequestDeadline) {
  ServerOptions opt;
  opt.maxConnections = 4;
  opt.requestTimeout = 500ms;
  // Far longer than the 4 s allowed below, so the test fails if silent new connections get the
  // idle time instead of the request deadline.
  opt.idleTimeout = 60s;
  Start(opt);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 4; i++) silent.push_back(std::make_unique<RawConn>(port_));
  // Accepted in order: the fifth finds the server full and is closed without an answer.
  std::this_thread::sleep_for(100ms);
  RawConn extra(port_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(extra.ReadAll(3s), "");
  EXPECT_TRUE(extra.Closed());
  // Shorter than the 500 ms request deadline, so it was the cap that closed the connection and not
  // its own silence.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // A connection that never sends its first request is closed at the request deadline,
  // not after the idle time of a kept-alive one; then there is room again.
  for (auto& c : silent) {
    c->ReadAll(5s);
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  auto r = Cli().Post("/invoke/list", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, AStreamsSlotIsFreeOnceItsClientGoes) {
  ServerOptions opt;
  opt.maxStreams = 2;
  opt.ping = 60s;  // no ping finds the gone clients
  Start(opt);
  // With two slots, a slot that was not given back would have a later round's stream refused, and
  // the reader count would not reach 2 again.
  for (int round = 0; round < 3; round++) {
    {
      RawConn a(port_), b(port_);
      // Goes over pointers because a copied RawConn would close the same descriptor a second time.
      for (RawConn* c : {&a, &b}) ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: " + HostAuth() + "\r\n\r\n"));
      ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 2; }));
      // The stream stays open, so the read ends by its 200 ms limit. The sockets close at the end
      // of this block, which is what the wait below must notice.
      EXPECT_EQ(StatusOf(a.ReadAll(200ms)), 200);
    }
    // 2 s is well below the 60 s ping, so the server has to see the close itself.
    ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 0; }, 2s)) << "round " << round;
  }
}

TEST_F(ServerTest, EveryRouteChecksTheHost) {
  Start();
  std::string port = std::to_string(port_);
  struct Route {
    std::string method, path;
  } routes[] = {{"POST", "/invoke/list"},
                {"GET", "/commands"},
                {"GET", "/events"},
                {"GET", "/localfile?path=" + (data_ / "logo.png").string()},
                {"GET", "/nowhere"}};
  // Another name, another port, no port, a name that merely begins with localhost, and, for the
  // empty string, no Host line at all.
  for (const std::string& host :
       std::vector<std::string>{"crm.example.com:" + port, "127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.1",
                                "localhost.example.com:" + port, ""}) {
    for (const Route& r : routes) {
      RawConn c(port_);
      std::string req = r.method + " " + r.path + " HTTP/1.1\r\n";
      if (!host.empty()) req += "Host: " + host + "\r\n";
      // No token is sent, yet the refusal is about the host: that check comes before the token's.
      req += "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ASSERT_TRUE(c.Send(req));
      std::string got = c.ReadAll(3s);
      EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403")) << host << " " << r.path;
      EXPECT_THAT(got, ::testing::EndsWith("host not allowed\n")) << host << " " << r.path;
    }
  }
  EXPECT_EQ(inv_.calls, 0);
  EXPECT_EQ(hub_->Readers(), 0u);

  // The host name is compared without regard to case.
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "LocalHost:" + port, Host()}) {
    auto r = Cli().Post("/invoke/list", {{"Host", host}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
  EXPECT_EQ(inv_.calls, 3);
}

TEST_F(ServerTest, CommandsListsSortedNames) {
  Start();
  std::vector<httplib::Result> got;
  got.push_back(Cli().Get("/commands"));
  // The route answers POST like GET. The names were added as list, echo, contact_get, so the order
  // expected below shows the sorting.
  got.push_back(Cli().Post("/commands", "", "application/json"));
  for (auto& r : got) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[\"contact_get\",\"echo\",\"list\"]\n");
  }
  auto r = Cli().Get("/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, RepliesAreNotCompressed) {
  Start();
  // Long and repetitive, so compression would pay, and the request offers it. A plain socket is
  // used because a client library might undo the encoding before the test could see it.
  inv_.Add("big", [](std::string_view) { return "\"" + std::string(100000, 'x') + "\""; });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /invoke/big HTTP/1.1\r\nHost: " + HostAuth() +
                     "\r\nAccept-Encoding: br, gzip\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll();
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Content-Encoding")));
  EXPECT_THAT(got, ::testing::HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("xxx\"}"));
}

TEST_F(ServerTest, BodyOverTheLimitRunsNothing) {
  ServerOptions opt;
  opt.maxBody = 1024;
  Start(opt);
  // 2000 letters and four characters of JSON make 2004 bytes against a limit of 1024.
  auto r = Cli().Post("/invoke/echo", "[\"" + std::string(2000, 'a') + "\"]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, EventsReachEveryReader) {
  Start();
  Reader a(port_, {{"Origin", "http://localhost:5173"}}), b(port_);
  // Both streams must be running before the first event is published, since both are expected to
  // hold the full list.
  ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 2 && a.Comments() > 0 && b.Comments() > 0; }));
  EXPECT_EQ(a.Status(), 200);
  EXPECT_EQ(a.Type(), "text/event-stream");
  EXPECT_EQ(a.AllowOrigin(), "http://localhost:5173");
  EXPECT_EQ(b.AllowOrigin(), "");

  // Four events go out and three arrive: the payload "{" is not valid JSON and is dropped without
  // ending the stream. An empty payload becomes null, and spaces are removed.
  hub_->Publish("views:counts", "[[1, 2]]");
  hub_->Publish("capture:dismiss", "");
  hub_->Publish("broken", "{");
  hub_->Publish("import:progress", R"({"done":4500,"total":4500})");
  std::vector<std::string> want = {R"({"event":"views:counts","payload":[[1,2]]})",
                                   R"({"event":"capture:dismiss","payload":null})",
                                   R"({"event":"import:progress","payload":{"done":4500,"total":4500}})"};
  ASSERT_TRUE(WaitFor([&] { return a.Count() >= 3 && b.Count() >= 3; }));
  EXPECT_EQ(a.Data(), want);
  EXPECT_EQ(b.Data(), want);
}

TEST_F(ServerTest, EventsRefuseForeignPages) {
  Start();
  Reader r(port_, {{"Origin", "https://crm.example.com"}});
  // A refusal is an ordinary response that ends, so the reader finishes by itself.
  ASSERT_TRUE(WaitFor([&] { return r.Done(); }));
  EXPECT_EQ(r.Status(), 403);
  EXPECT_EQ(hub_->Readers(), 0u);
}

// The number n of a data line {"event":…,"payload":{"n":n,…}}.
size_t EventNumber(const std::string& data) {
  // Searches the text instead of parsing the JSON. The key with its quotes and colon is four
  // characters, and stoul stops at the comma or brace after the digits. Without the key the result
  // is the largest size_t, which no event of these tests has.
  size_t at = data.find(R"("n":)");
  return at == std::string::npos ? size_t(-1) : std::stoul(data.substr(at + 4));
}

TEST_F(ServerTest, StalledReaderMissesLaterEventsWithoutSlowingOthers) {
  ServerOptions opt;
  opt.writeTimeout = 120s;  // the stall below must not end the stream
  Start(opt);
  Reader a(port_), b(port_), slow(port_, {}, 4096);
  ASSERT_TRUE(
      WaitFor([&] { return hub_->Readers() == 3 && a.Comments() > 0 && b.Comments() > 0 && slow.Comments() > 0; }));
  slow.Pause();

  // Numbered events in rounds: the live readers take every event of a round before
  // the next is published (so their queues never fill), while the paused reader's
  // socket fills, then its queue, and from then on it misses events. Stop once it
  // missed a whole round. Publish returns throughout: it never waits on the stalled
  // stream.
  const std::string pad(64 * 1024, 'x');
  // Well below the 64 events a queue holds, so a live reader that has caught up cannot miss any
  // within a round.
  const size_t kRound = 8;
  size_t sent = 0;
  bool missedRound = false;
  for (int round = 0; round < 500 && !missedRound; round++) {
    // The count covers the hub's readers together. Because the live ones are shown to have
    // received the round, a rise of 8 means that the paused one missed all of it.
    uint64_t before = hub_->MissedEvents();
    for (size_t k = 0; k < kRound; k++, sent++)
      hub_->Publish("bulk", R"({"n":)" + std::to_string(sent) + R"(,"pad":")" + pad + R"("})");
    ASSERT_TRUE(WaitFor([&] { return a.Count() == sent && b.Count() == sent; }, 30s)) << "round " << round;
    missedRound = hub_->MissedEvents() - before == kRound;
  }
  ASSERT_TRUE(missedRound);
  // The live readers got everything, so every missed event is the paused reader's.
  const size_t missed = hub_->MissedEvents();
  // What the paused reader has read or will still find in the buffers and its queue: with 160 sent
  // and 40 missed, 120 reach it.
  const size_t kept = sent - missed;

  // Once it reads again it gets what it kept, in order, and then later events again.
  slow.Resume();
  ASSERT_TRUE(WaitFor([&] { return slow.Count() >= kept; }, 60s)) << slow.Count() << " of " << kept;
  // Published once the backlog has been read, so the queue has room and the event must arrive.
  hub_->Publish("bulk", R"({"n":)" + std::to_string(sent) + "}");
  ASSERT_TRUE(WaitFor([&] { return slow.Count() > kept && a.Count() > sent && b.Count() > sent; }, 30s));
  std::vector<size_t> got;
  for (const std::string& d : slow.Data()) got.push_back(EventNumber(d));
  // Exactly one more than was kept: a missed event is not delivered late.
  ASSERT_EQ(got.size(), kept + 1);
  // Strictly rising, as sorted with no equal neighbours; gaps are allowed, since they are the
  // missed events.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  // A queue holds 64, so nothing is missed before the 65th event: the first 64 all
  // arrive. The round it missed whole does not; the event after resuming does.
  for (size_t n = 0; n < EventHub::kQueueCapacity; n++) EXPECT_EQ(got[n], n);
  // The last round has the numbers from sent - 8 to sent - 1 and was missed whole, so the newest
  // event kept before resuming is older than those.
  EXPECT_LT(got[kept - 1], sent - kRound);
  EXPECT_EQ(got.back(), sent);
  EXPECT_EQ(EventNumber(a.Data().back()), sent);
  EXPECT_EQ(hub_->MissedEvents(), missed);
  EXPECT_EQ(hub_->Readers(), 3u);
}

TEST_F(ServerTest, ConnectionThatNeverReadsIsClosedByTheWriteTimeout) {
  Start();  // with a short write timeout
  // A live reader paces the loop: a new round starts only when this one has received the last.
  Reader a(port_);
  RawConn stalled(port_, 4096);
  ASSERT_TRUE(stalled.Send("GET /events HTTP/1.1\r\nHost: " + HostAuth() + "\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 2; }));

  // Fill the stalled socket until its stream's write blocks; once it has been blocked
  // for the write timeout the connection is closed and its thread freed. Rounds the
  // stalled reader misses whole mean it is blocked: from then on publish slowly.
  std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
  const size_t kRound = 8;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ends when the count changes, which happens once the server has closed the stalled stream.
  while (hub_->Readers() == 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled stream still open after " << sent << " events";
    uint64_t before = hub_->MissedEvents();
    for (size_t k = 0; k < kRound; k++, sent++) hub_->Publish("bulk", payload);
    ASSERT_TRUE(WaitFor([&] { return a.Count() == sent; }, 30s)) << sent;
    // The stream is blocked by now and only time is needed: at 20 ms a round, the 300 ms write
    // timeout passes in about fifteen rounds.
    if (hub_->MissedEvents() - before == kRound) std::this_thread::sleep_for(20ms);
  }
  hub_->Publish("after", "1");
  // The other stream has outlived the closed one and lost nothing.
  ASSERT_TRUE(WaitFor([&] { return a.Count() == sent + 1; }, 30s));
  auto r = Cli().Post("/invoke/list", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ReaderThatWentAwayIsNoticed) {
  Start();
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: " + HostAuth() + "\r\n\r\n"));
    // The stream must be registered before the socket closes, or the wait for zero readers below
    // would pass without testing anything.
    ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return hub_->Readers() == 0; }, 5s));
}

TEST_F(ServerTest, OpenStreamsNeverStarveCommands) {
  ServerOptions opt;
  opt.maxStreams = 3;
  // Fewer than the three streams, so if a stream occupied a worker, the commands below could not
  // run.
  opt.workers = 2;
  Start(opt);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 3; i++) readers.push_back(std::make_unique<Reader>(port_));
  ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == 3; }));
  auto extra = Cli().Get("/events");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_EQ(extra->body, "too many event streams\n");

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&] {
      auto cli = Cli();
      for (int i = 0; i < 5; i++) {
        auto r = cli.Post("/invoke/list", "{}", "application/json");
        if (r && r->status == 200) ok++;
      }
    });
  for (auto& t : callers) t.join();
  // Four callers with five commands each. A call that failed or timed out would leave the count
  // short.
  EXPECT_EQ(ok, 20);
}

TEST_F(ServerTest, LocalFileRoute) {
  Start();
  auto cli = Cli();
  std::string logo = (data_ / "logo.png").string();
  auto r = cli.Get("/localfile?path=" + Encode(logo));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("\x89PNG\r\n\x1A\n", 8) + "0123456789");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "sandbox");

  // Ranges include both ends: bytes 8 to 11 are the first four digits after the signature. The
  // path goes unescaped here, and that is accepted too.
  auto part = cli.Get("/localfile?path=" + logo, {{"Range", "bytes=8-11"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "0123");

  // Being inside the folder is not enough, as crm.db shows, and the folder itself counts as
  // outside. A missing file gives 404 only for a path that would have been allowed.
  struct Case {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {(data_ / "crm.db").string(), 403, "not served from the data folder\n"},
      {(data_ / ".." / "etc").string(), 403, "outside the data folder\n"},
      {data_.string(), 403, "outside the data folder\n"},
      {(data_ / "missing.png").string(), 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto q = cli.Get("/localfile?path=" + Encode(c.path));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, c.status) << c.path;
    EXPECT_EQ(q->body, c.body) << c.path;
    // The protective headers come with refusals as well, not just with files.
    EXPECT_EQ(q->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(q->get_header_value("Content-Security-Policy"), "sandbox");
  }
  auto foreign = cli.Get("/localfile?path=" + logo, {{"Origin", "https://crm.example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "origin not allowed\n");
}

TEST_F(ServerTest, SlowAndIdleConnectionsNeverDelayCommands) {
  Start();
  // Heads that trickle in, connections that never send a byte, and every event stream
  // the server allows.
  std::vector<std::unique_ptr<RawConn>> slow;
  // 200 connections and the 32 default streams make 232 of the 256 allowed, which leaves room for
  // the calls below. Half of them send an unfinished head and half send nothing, far more than the
  // 16 workers.
  for (int i = 0; i < 200; i++) {
    slow.push_back(std::make_unique<RawConn>(port_));
    if (i % 2 == 0) {
      ASSERT_TRUE(slow.back()->Send("POST /invoke/contact_get HTTP/1.1\r\nHost: " + HostAuth() + "\r\n"));
    }
  }
  std::vector<std::unique_ptr<Reader>> streams;
  for (size_t i = 0; i < ServerOptions{}.maxStreams; i++) streams.push_back(std::make_unique<Reader>(port_));
  ASSERT_TRUE(WaitFor([&] { return hub_->Readers() == ServerOptions{}.maxStreams; }));

  for (int i = 0; i < 5; i++) {
    // A new client in each round opens a new connection, so accepting is timed as well as running
    // the command.
    auto cli = Cli();
    cli.set_connection_timeout(2s);
    cli.set_read_timeout(2s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Post("/invoke/contact_get", "{\"id\":1}", "application/json");
    ASSERT_TRUE(r) << "call " << i;
    EXPECT_EQ(r->body, R"({"ok":{"id":1}})");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

TEST_F(ServerTest, TricklingHeadIsCutAtTheRequestDeadline) {
  ServerOptions opt;
  opt.requestTimeout = 300ms;
  opt.idleTimeout = 300ms;
  Start(opt);
  RawConn trickle(port_), idle(port_);
  ASSERT_TRUE(trickle.Send("GET /commands HTTP/1.1\r\nHost: " + HostAuth() + "\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  // A header line every 50 ms would keep a per-read timeout from ever firing.
  bool open = true;
  // Up to 5 s of trickling against a deadline of 300 ms. The loop ends early once a send fails
  // because the server has closed.
  for (int i = 0; i < 100 && open; i++) {
    std::this_thread::sleep_for(50ms);
    open = trickle.Send("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  std::string got = trickle.ReadAll(3s);
  EXPECT_TRUE(trickle.Closed());
  EXPECT_EQ(got, "");  // nothing was ever answered
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A connection that never sends a request is closed after the idle time.
  idle.ReadAll(3s);
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, RefusalsComeBeforeTheBodyIsSent) {
  ServerOptions opt;
  opt.maxBody = 1024;
  Start(opt);
  // Left without the final blank line, so that each case can add its own headers.
  const std::string head =
      "POST /invoke/echo HTTP/1.1\r\nHost: " + HostAuth() + "\r\nContent-Type: application/json\r\n";
  // Chunk sizes are hexadecimal: 800 is 2048, over the limit of 1024 by itself, while 200 and 300
  // are 512 and 768, together 1280. The size line is enough for the refusal; the data of the chunk
  // that goes over is not sent.
  struct Case {
    const char* what;
    std::string request;  // sent whole; the body it announces is never sent
    int status;
  } cases[] = {
      {"length over the limit", head + "Content-Length: 2000\r\n\r\n", 413},
      {"length far over the limit", head + "Content-Length: 1000000000\r\n\r\n", 413},
      {"chunk over the limit", head + "Transfer-Encoding: chunked\r\n\r\n800\r\n", 413},
      {"chunks adding up over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'a') + "\r\n300\r\n", 413},
      {"foreign page", head + "Origin: https://crm.example.com\r\nContent-Length: 100000000\r\n\r\n", 403},
      {"foreign page, chunked", head + "Origin: https://crm.example.com\r\nTransfer-Encoding: chunked\r\n\r\n", 403},
      {"foreign page waiting to continue",
       head + "Origin: https://crm.example.com\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadAll(5s);
    // For the page waiting to continue this also shows that no 100 came first, since the first
    // status line is the one read.
    EXPECT_EQ(StatusOf(got), c.status) << c.what << ": " << got;
    EXPECT_TRUE(conn.Closed()) << c.what;
  }
  EXPECT_EQ(inv_.calls, 0);

  // Within the limit, a client that waits for the go-ahead gets it, then its answer.
  RawConn ok(port_);
  ASSERT_TRUE(ok.Send(head + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Zero-filled, and recv below is given one byte less, so the text is always terminated.
  char buf[64] = {};
  ASSERT_GT(::recv(ok.fd(), buf, sizeof buf - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
  // Closing the sending side afterwards checks that a client which has finished sending still gets
  // its answer.
  ASSERT_TRUE(ok.Send("[1]"));
  ::shutdown(ok.fd(), SHUT_WR);
  std::string got = ok.ReadAll(5s);
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_EQ(BodyOf(got), "{\"ok\":[1]}");
}

TEST_F(ServerTest, BrokenFramingIsAnsweredAtOnce) {
  Start();
  const std::string head = "POST /invoke/echo HTTP/1.1\r\nHost: " + HostAuth() + "\r\n";
  // Cases whose body end is contradictory or unreadable, plus a repeated Host and an unfinished
  // escape. A length must be plain digits, so a sign, a hex prefix or a list is refused. The
  // two-hosts request repeats the token as well, yet gets 400 and not 403.
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[1]"},
      {"two lengths in one", head + "Content-Length: 2, 3\r\n\r\n[1]"},
      {"hex length", head + "Content-Length: 0x2\r\n\r\n[1]"},
      {"signed length", head + "Content-Length: +2\r\n\r\n[1]"},
      {"negative length", head + "Content-Length: -1\r\n\r\n[1]"},
      {"length past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n[1]"},
      {"empty length", head + "Content-Length: \r\n\r\n[1]"},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n[1]"},
      {"coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n"},
      {"chunked and a length", head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\n[1]\r\n0\r\n\r\n"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n[1]\r\n0\r\n\r\n"},
      {"two hosts", "POST /invoke/echo HTTP/1.1\r\nHost: " + HostAuth() + "\r\nHost: " + HostAuth() +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"broken escape",
       "POST /invoke/ech%6 HTTP/1.1\r\nHost: " + HostAuth() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadAll(3s);
    EXPECT_EQ(StatusOf(got), 400) << c.what << ": " << got;
    EXPECT_TRUE(conn.Closed()) << c.what;
    // Well below the default request deadline of 15 s, so the answer did not come from waiting for
    // more bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.what;
  }
  EXPECT_EQ(inv_.calls, 0);
}

TEST_F(ServerTest, EmptyAndPipelinedRequests) {
  Start();
  inv_.Add("slow", [](std::string_view a) {
    // Long enough for the two echo requests sent behind it to overtake this one if the answers
    // were sent as they became ready.
    std::this_thread::sleep_for(100ms);
    return std::string(a);
  });
  // No body and no length is an empty body: answered at once, and the connection
  // stays open for the next request.
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send("POST /invoke/echo HTTP/1.1\r\nHost: " + HostAuth() + "\r\n\r\n"));
  // Takes the whole second, because the server keeps the connection open and ReadAll has to run
  // out of time.
  std::string first = conn.ReadAll(1s);
  EXPECT_FALSE(conn.Closed());
  EXPECT_EQ(StatusOf(first), 200) << first;
  EXPECT_EQ(BodyOf(first), R"({"ok":null})");

  // Three requests in one write are answered in the order sent, the slow one first.
  std::string three;
  for (const char* args : {"[1]", "[2]", "[3]"}) {
    // The digit in the arguments picks the variant: [1] goes to the slow command, and [3] asks to
    // close, which lets the next ReadAll end.
    three += std::string("POST /invoke/") + (args[1] == '1' ? "slow" : "echo") + " HTTP/1.1\r\nHost: " + HostAuth() +
             "\r\nContent-Length: 3\r\n" + (args[1] == '3' ? "Connection: close\r\n" : "") + "\r\n" + args;
  }
  ASSERT_TRUE(conn.Send(three));
  std::string got = conn.ReadAll(5s);
  EXPECT_TRUE(conn.Closed());
  std::vector<std::string> bodies;
  // Cuts each envelope at its first closing brace, which is enough because the results hold no
  // objects.
  for (size_t at = 0; (at = got.find("{\"ok\":", at)) != std::string::npos; at++)
    bodies.push_back(got.substr(at, got.find('}', at) - at + 1));
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"ok":[1]})", R"({"ok":[2]})", R"({"ok":[3]})"})) << got;
  // The first request and the three sent together.
  EXPECT_EQ(inv_.calls, 4);
}

TEST_F(ServerTest, LocalFileRangesAndConditionalRequests) {
  Start();
  std::string logo = (data_ / "logo.png").string();  // 18 bytes
  // The argument is whole header lines, each with its line end. Each call has its own connection,
  // closed after the answer, so ReadAll need not wait for its deadline. EXPECT is used because
  // ASSERT cannot return from a function that yields a value.
  auto get = [&](const std::string& headers) {
    RawConn c(port_);
    EXPECT_TRUE(c.Send("GET /localfile?path=" + Encode(logo) + " HTTP/1.1\r\nHost: " + HostAuth() + "\r\n" + headers +
                       "Connection: close\r\n\r\n"));
    return c.ReadAll(5s);
  };
  std::string whole = get("");
  ASSERT_EQ(StatusOf(whole), 200) << whole;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(whole, m, std::regex("Last-Modified: ([^\r]+)\r\n"))) << whole;
  // Sent back unchanged in the conditional cases, so the test need not format the file's time
  // itself.
  const std::string modified = m[1];

  // Offsets run from 0 to 17. "-2" means the last two bytes, 16 and 17, and "10-" runs to the end,
  // while a start of 18 is already past it and gives 416.
  struct Case {
    std::string headers;
    int status;
    std::string body;  // "*": not checked
    std::string contentRange;
  } cases[] = {
      {"Range: bytes=8-11\r\n", 206, "0123", "bytes 8-11/18"},
      {"Range: bytes=-2\r\n", 206, "89", "bytes 16-17/18"},
      {"Range: bytes=10-\r\n", 206, "23456789", "bytes 10-17/18"},
      {"Range: bytes=18-\r\n", 416, "invalid range: failed to overlap\n", "bytes */18"},
      {"Range: bytes=100-200\r\n", 416, "invalid range: failed to overlap\n", "bytes */18"},
      {"Range: bytes=5-2\r\n", 416, "invalid range\n", "bytes */18"},
      // Positions past 64 bits: an end that large is the file's end, a start past the end.
      {"Range: bytes=0-99999999999999999999999\r\n", 206, whole.substr(whole.size() - 18), "bytes 0-17/18"},
      {"Range: bytes=-99999999999999999999999\r\n", 206, whole.substr(whole.size() - 18), "bytes 0-17/18"},
      {"Range: bytes=99999999999999999999999-\r\n", 416, "invalid range: failed to overlap\n", "bytes */18"},
      {"If-Modified-Since: " + modified + "\r\n", 304, "", ""},
      {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "*", ""},
      {"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 412, "412 precondition failed\n", ""},
      {"Range: bytes=8-11\r\nIf-Range: " + modified + "\r\n", 206, "0123", "bytes 8-11/18"},
      {"Range: bytes=8-11\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "*", ""},
  };
  // The file's own date gives 304, and an old one the whole file. If-Range with the right date
  // keeps the range; with another it yields the whole file, so a client does not join parts of two
  // versions.
  for (const Case& c : cases) {
    std::string got = get(c.headers);
    EXPECT_EQ(StatusOf(got), c.status) << c.headers << got;
    if (c.body != "*") {
      EXPECT_EQ(BodyOf(got), c.body) << c.headers;
    }
    // An empty contentRange means not checked, not that the header must be absent.
    if (!c.contentRange.empty()) {
      EXPECT_THAT(got, ::testing::HasSubstr("Content-Range: " + c.contentRange + "\r\n"));
    }
  }

  // HEAD answers the headers alone, so the next answer on the connection follows at once.
  RawConn c(port_);
  ASSERT_TRUE(c.Send("HEAD /localfile?path=" + Encode(logo) + " HTTP/1.1\r\nHost: " + HostAuth() +
                     "\r\n\r\nHEAD /commands HTTP/1.1\r\nHost: " + HostAuth() +
                     "\r\n\r\nGET /commands HTTP/1.1\r\nHost: " + HostAuth() + "\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll(5s);
  std::vector<std::string> parts;
  // Splits the stream at the status lines. The search starts one past the current one, and the
  // last part runs to the end of the text.
  for (size_t at = 0, next; at < got.size(); at = next) {
    next = got.find("HTTP/1.1 ", at + 1);
    if (next == std::string::npos) next = got.size();
    parts.push_back(got.substr(at, next - at));
  }
  ASSERT_EQ(parts.size(), 3u) << got;
  // The length of the file that GET would send, although the answer ends with its head.
  EXPECT_THAT(parts[0], ::testing::HasSubstr("Content-Length: 18\r\n"));
  EXPECT_THAT(parts[0], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(parts[1], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(BodyOf(parts[2]), "[\"contact_get\",\"echo\",\"list\"]\n");
}

TEST(DevServerListen, LoopbackOnly) {
  FakeInvoker inv;
  EventHub hub;
  struct Case {
    const char* addr;
    const char* err;  // nullptr: listens
  } cases[] = {
      {":1430", "the dev server listens on loopback only, not :1430"},
      {"0.0.0.0:0", "the dev server listens on loopback only, not 0.0.0.0:0"},
      {"[::]:0", "the dev server listens on loopback only, not [::]:0"},
      {"localhost", "address localhost: missing port in address"},
      {"::1:0", "address ::1:0: too many colons in address"},
      {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"localhost:0", nullptr},
      {"127.0.0.2:0", nullptr},
  };
  for (const Case& c : cases) {
    auto s = DevServer::Listen(c.addr, inv, hub);
    if (c.err) {
      ASSERT_FALSE(s) << c.addr;
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      ASSERT_TRUE(s) << c.addr << ": " << s.error().Text();
      EXPECT_TRUE(IsLoopback((*s)->BoundAddr()));
      EXPECT_GT((*s)->Port(), 0);
    }
  }
  auto first = DevServer::Listen("localhost:0", inv, hub);
  ASSERT_TRUE(first);
  // BoundAddr gives the address the name resolved to, not the name.
  EXPECT_THAT((*first)->BoundAddr(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  // The first server still holds the port. The comparison stops after "bind: " because the rest is
  // the system's own text.
  auto second = DevServer::Listen(taken, inv, hub);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), ::testing::StartsWith("listen tcp " + taken + ": bind: "));
}

TEST(DevServerListen, ServeHTTPPrintsTheBannerAndEndsOnStop) {
  FakeInvoker inv;
  EventHub hub;
  ::testing::internal::CaptureStdout();
  Status st;
  {
    // st is written on this thread and read only after the jthread has been joined, so it needs no
    // lock.
    std::jthread t([&](std::stop_token stop) { st = ServeHTTP("localhost:0", inv, hub, stop); });
    std::this_thread::sleep_for(50ms);
  }  // the jthread asks to stop and joins
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st);
  // The banner names the token (new at each start) and the interface's address carrying it.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("Quorvane backend on http://127\\.0\\.0\\.1:([0-9]+)\n"
                                          "Token: ([A-Za-z0-9_-]{43})\n"
                                          "Interface: http://127\\.0\\.0\\.1:5173/\\?backend=http&backendUrl="
                                          "http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)&token=([A-Za-z0-9_-]{43})\n")))
      << out;
  // The port and the token each appear twice, and the copies in the interface's address must agree
  // with the lines above it. The address of the backend is percent-encoded there.
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], m[4]);

  // The program picks the banner's stream; nothing then reaches stdout.
  std::FILE* elsewhere = std::tmpfile();
  ASSERT_NE(elsewhere, nullptr);
  ::testing::internal::CaptureStdout();
  {
    // A new hub, because stopping a running server closes the one it was given.
    EventHub hub2;
    ServerOptions opt;
    opt.banner = elsewhere;
    // Declared after the options and the hub it captures by reference, so it is joined before they
    // are destroyed.
    std::jthread t([&](std::stop_token stop) { st = ServeHTTP("localhost:0", inv, hub2, stop, opt); });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(st);
  std::rewind(elsewhere);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, elsewhere), nullptr);
  EXPECT_TRUE(std::string_view(line).starts_with("Quorvane backend on http://127.0.0.1:")) << line;
  std::fclose(elsewhere);

  // A refused address makes ServeHTTP return by itself, so join ends without a stop request.
  std::jthread t2([&](std::stop_token stop) { st = ServeHTTP(":1430", inv, hub, stop); });
  t2.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the dev server listens on loopback only, not :1430");
}

TEST(IsLoopback, Addresses) {
  EXPECT_TRUE(IsLoopback("127.0.0.1:1430"));
  EXPECT_TRUE(IsLoopback("127.1.2.3:0"));
  EXPECT_TRUE(IsLoopback("[::1]:80"));
  // An IPv4 address written in IPv6 form is judged by the IPv4 address it holds.
  EXPECT_TRUE(IsLoopback("[::ffff:127.0.0.1]:80"));
  EXPECT_FALSE(IsLoopback("localhost:1430"));  // a name, not an IP
  EXPECT_FALSE(IsLoopback("0.0.0.0:1430"));
  EXPECT_FALSE(IsLoopback("[::]:1430"));
  EXPECT_FALSE(IsLoopback("10.0.0.1:1430"));
  // Without a port this is not a host-and-port address, so the answer is false although the IP is
  // loopback.
  EXPECT_FALSE(IsLoopback("127.0.0.1"));
}

}  // namespace
}  // namespace qv::serve
