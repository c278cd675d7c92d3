/*
 * Fans each published event out to the readers' queues. Publish encodes the text once and the
 * queues share that one string, which a reader then collects through Next. The hub's lock guards
 * the list of readers and each reader's lock guards its queue; where both are held, the hub's is
 * taken first. Unsubscribe and Close end a reader by setting its closed flag under its lock and
 * then waking it.
 */
#include "serve/events.h"

#include <algorithm>

#include "json/writer.h"
#include "serve/envelope.h"

namespace qv::serve {

Subscriber::Wait Subscriber::Next(std::vector<Message>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || closed_; });
  // Tested before the queue, so messages still waiting when the reader is ended are not delivered.
  if (closed_) return Wait::Closed;
  if (queue_.empty()) return Wait::Idle;
  for (auto& m : queue_) out.push_back(std::move(m));
  queue_.clear();
  return Wait::Messages;
}

uint64_t Subscriber::Missed() const {
  std::lock_guard lk(mu_);
  return missed_;
}

bool EventHub::Encode(std::string& out, std::string_view name, std::string_view payloadJSON) {
  std::string payload;
  if (payloadJSON.empty())
    payload = "null";
  else if (!AppendCompact(payload, payloadJSON))
    return false;
  // Cleared only once the payload is accepted, so a refused event leaves the caller's string as it
  // was.
  out.clear();
  json::Writer w(out);
  w.BeginObject().Member("event", name).Key("payload").Raw(payload).EndObject();
  return true;
}

void EventHub::Publish(std::string_view name, std::string_view payloadJSON) {
  std::string text;
  if (!Encode(text, name, payloadJSON)) return;
  auto msg = std::make_shared<const std::string>(std::move(text));
  // Held over the whole loop, so concurrent Publish calls reach the queues in one order.
  std::lock_guard lk(mu_);
  for (auto& s : subs_) {
    bool queued;
    {
      std::lock_guard slk(s->mu_);
      queued = s->queue_.size() < kQueueCapacity;
      if (queued)
        s->queue_.push_back(msg);
      else
        s->missed_++;
    }
    if (queued)
      s->cv_.notify_one();
    else
      missed_++;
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
  {
    std::lock_guard lk(mu_);
    std::erase(subs_, s);
  }
  {
    std::lock_guard slk(s->mu_);
    s->closed_ = true;
  }
  s->cv_.notify_one();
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

uint64_t EventHub::MissedEvents() const {
  std::lock_guard lk(mu_);
  return missed_;
}

}  // namespace qv::serve
