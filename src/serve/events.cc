#include "serve/events.h"

#include <algorithm>

#include "json/writer.h"
#include "serve/envelope.h"

namespace qv::serve {

Subscriber::Wait Subscriber::Next(std::vector<Message>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || dropped_ || closed_; });
  if (dropped_ || closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Idle;
  for (auto& m : queue_) out.push_back(std::move(m));
  queue_.clear();
  bytes_ = 0;
  return Wait::Messages;
}

bool Subscriber::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

bool EventHub::Encode(std::string& out, std::string_view name, std::string_view payloadJSON) {
  std::string payload;
  if (payloadJSON.empty()) payload = "null";
  else if (!AppendCompact(payload, payloadJSON)) return false;
  out.clear();
  json::Writer w(out);
  w.BeginObject().Member("event", name).Key("payload").Raw(payload).EndObject();
  return true;
}

void EventHub::Publish(std::string_view name, std::string_view payloadJSON) {
  std::string text;
  if (!Encode(text, name, payloadJSON)) return;
  auto msg = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lk(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscriber& s = **it;
    bool drop = false;
    {
      std::lock_guard slk(s.mu_);
      bool full = s.queue_.size() >= limits_.queueMessages ||
                  (!s.queue_.empty() && s.bytes_ + msg->size() > limits_.queueBytes);
      if (full) {
        s.dropped_ = true;
        s.queue_.clear();
        s.bytes_ = 0;
        drop = true;
      } else {
        s.queue_.push_back(msg);
        s.bytes_ += msg->size();
      }
    }
    s.cv_.notify_one();
    if (drop) {
      dropped_++;
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Subscriber> EventHub::Subscribe(size_t maxReaders) {
  std::lock_guard lk(mu_);
  if (closed_ || subs_.size() >= maxReaders) return nullptr;
  auto s = std::make_shared<Subscriber>();
  subs_.push_back(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lk(mu_);
  std::erase(subs_, s);
}

void EventHub::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& s : subs_) {
    {
      std::lock_guard slk(s->mu_);
      s->closed_ = true;
    }
    s->cv_.notify_one();
  }
  subs_.clear();
}

size_t EventHub::Readers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

uint64_t EventHub::DroppedReaders() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace qv::serve
