#pragma once
// Tests only: a loopback stand-in for the model vendors' HTTP APIs. It records every request
// (method, path, headers, body) and answers each with the next scripted reply for its path:
// a status, pieces of body written with pauses between them, and an ending (complete, held
// open until the server goes, or cut without the closing chunk). Nothing reaches the network.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::ai::testing {

struct Piece {
  std::string Bytes;
  std::chrono::milliseconds PauseBefore{0};
};

enum class End { Complete, HoldOpen, Cut };

struct Script {
  int Status = 200;
  std::vector<Piece> Pieces;
  End Ending = End::Complete;
  std::string ContentType = "text/event-stream";
};

// A whole body in one piece.
inline Script Body(int status, std::string body, std::string contentType = "application/json") {
  return Script{status, {Piece{std::move(body)}}, End::Complete, std::move(contentType)};
}

// Server-sent events, one piece per event: "data: <json>\n\n".
inline Script Events(const std::vector<std::string>& datas, End end = End::Complete) {
  Script s;
  for (const auto& d : datas) s.Pieces.push_back(Piece{"data: " + d + "\n\n"});
  s.Ending = end;
  return s;
}

struct Recorded {
  std::string Method, Path, Body;
  httplib::Headers Headers;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
  size_t HeaderCount(const std::string& name) const { return Headers.count(name); }
};

class FakeVendor {
 public:
  FakeVendor() {
    srv_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeVendor() {
    stopping_ = true;
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  // Queues the reply to the next request for path.
  void Add(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[path].push_back(std::move(s));
  }
  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Root() + path; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Script s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(Recorded{req.method, req.path, req.body, req.headers});
      auto& q = scripts_[req.path];
      if (q.empty()) {
        res.status = 404;
        res.set_content("no script for " + req.path, "text/plain");
        return;
      }
      s = std::move(q.front());
      q.pop_front();
    }
    res.status = s.Status;
    auto script = std::make_shared<Script>(std::move(s));
    res.set_chunked_content_provider(script->ContentType, [this, script](size_t, httplib::DataSink& sink) {
      for (const Piece& p : script->Pieces) {
        if (p.PauseBefore.count() > 0) std::this_thread::sleep_for(p.PauseBefore);
        if (!sink.write(p.Bytes.data(), p.Bytes.size())) return false;
      }
      switch (script->Ending) {
        case End::Complete: sink.done(); return true;
        case End::HoldOpen:
          while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;
        case End::Cut: return false;
      }
      return false;
    });
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::vector<Recorded> requests_;
};

}  // namespace qv::ai::testing
