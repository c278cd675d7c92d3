#pragma once
// The development backend: the command protocol over HTTP on a loopback address.
//   POST /invoke/<name>  the envelope of the command (envelope.h)
//   GET  /events         server-sent events from the EventHub
//   GET  /localfile      files of the data folder (localfile.h)
//   *    /commands       the sorted command names
// Only loopback addresses are served, every request must name the server in its
// Host header (so a page on another name resolving to 127.0.0.1 gets nothing), and
// pages of other origins can neither run commands nor read events or files. Every
// request but the browser's preflight carries the server's token (header
// X-Quorvane-Token; /events and /localfile, which a browser asks for without custom
// headers, may carry it as the query parameter `token`): any local page or program
// could otherwise drive the backend and, through it, the user's files.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "serve/envelope.h"
#include "serve/events.h"

namespace qv::serve {

// Whether a host-and-port address names a loopback IP (127.0.0.0/8 or ::1).
bool IsLoopback(std::string_view hostPort);
// An Origin of a page served from this machine: "http://localhost:…", "http://127.0.0.1:…"
// or "http://[::1]:…".
bool IsLocalOrigin(std::string_view origin);

// The header that carries the token.
inline constexpr std::string_view kTokenHeader = "X-Quorvane-Token";
// 32 random bytes in URL-safe base64 without padding.
std::string NewToken();
// Whether a presented token equals the server's, compared in constant time.
bool TokenMatches(std::string_view want, std::string_view got);
// Writes the token to path (mode 0600, replaced whole) for the user's own scripts.
Status WriteTokenFile(const std::string& path, std::string_view token);

struct ServerOptions {
  std::string dataDir;  // the local-file route's folder; empty: config::DataDir()
  // The secret every request must carry; empty: a new random one (see DevServer::Token).
  std::string token;
  // Where ServeHTTP writes the token for scripts (mode 0600); empty: nowhere.
  std::string tokenFile;
  // Open event streams; more are refused. Each holds a thread of its own, never one
  // that commands need.
  size_t maxStreams = 32;
  // Threads running commands. Connections wait on the network without a thread, so
  // slow or idle clients, however many, never hold one.
  size_t workers = 16;
  // Threads moving bytes between sockets and requests.
  size_t ioThreads = 2;
  // A comment sent on an idle stream, which also finds readers that went away.
  std::chrono::milliseconds ping{2000};
  // How long a write may wait on a socket that takes nothing before the connection is
  // closed. A stream whose reader pauses only misses events past its queue; one whose
  // client never reads again is closed, and the browser reconnects if it was merely slow.
  std::chrono::milliseconds writeTimeout{5000};
  // The whole of a request, head and body, must arrive within this from its first byte.
  std::chrono::milliseconds requestTimeout{15000};
  // How long a kept-alive connection may wait for its next request (a new connection
  // has requestTimeout for its first one).
  std::chrono::milliseconds idleTimeout{120000};
  // Open connections; one more is closed at once, so idle sockets cannot use up the
  // process's descriptors.
  size_t maxConnections = 256;
  size_t maxBody = size_t(256) << 20;
  // Where ServeHTTP prints its "Quorvane backend on …" line; null: nowhere. The program
  // decides (the desktop program: stdout).
  std::FILE* banner = stdout;
};

class DevServer {
 public:
  // Binds addr ("host:port"; port 0 picks a free one). Fails with the listen error,
  // or "the dev server listens on loopback only, not <addr>" for any other address.
  static Result<std::unique_ptr<DevServer>> Listen(std::string_view addr, Invoker& inv, EventHub& hub,
                                                   ServerOptions opt = {});
  ~DevServer();  // stops and waits for Serve to return
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // The bound address, for example "127.0.0.1:1430" or "[::1]:1430".
  const std::string& BoundAddr() const { return bound_; }
  int Port() const { return port_; }
  // The token requests must carry.
  const std::string& Token() const;

  // Serves until Stop; an accept failure is an error.
  Status Serve();
  // Ends Serve (also when called before it). A running server closes its listener
  // and the hub, which ends every event stream.
  void Stop();

  struct Impl;  // the transport, private to server.cc

 private:
  explicit DevServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string bound_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool stopping_ = false;
};

// The development backend as the program runs it: listen on addr, write the token file,
// log and print "Quorvane backend on http://<bound address>" with the token and the
// interface's address on opt.banner, serve until stop is requested.
Status ServeHTTP(std::string_view addr, Invoker& inv, EventHub& hub, std::stop_token stop, ServerOptions opt = {});

}  // namespace qv::serve
