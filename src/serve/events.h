#pragma once
// The event hub behind the development event stream: the backend publishes named
// events, every open stream gets them in order. Publishing never waits on a reader:
// each reader has a queue of kQueueCapacity messages, and an event that finds a
// reader's queue full is missed by that reader alone (counted in Missed); the
// reader stays subscribed and gets later events once it has taken its queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::serve {

class EventHub;

// One encoded event, shared by every queue it sits in.
using Message = std::shared_ptr<const std::string>;

// One reader's queue of encoded messages.
class Subscriber {
 public:
  enum class Wait { Messages, Idle, Closed };
  // Waits up to timeout for queued messages and moves them all into out, which
  // empties the queue. Closed: the hub was closed; out stays empty.
  Wait Next(std::vector<Message>& out, std::chrono::milliseconds timeout);
  // Events this reader missed because its queue was full.
  uint64_t Missed() const;

 private:
  friend class EventHub;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  uint64_t missed_ = 0;
  bool closed_ = false;
};

class EventHub {
 public:
  // Messages a reader may have waiting; later events pass it by until it takes them.
  static constexpr size_t kQueueCapacity = 64;

  // Offers an event to every reader without waiting. payloadJSON is the event's data
  // as JSON text (empty: null); data that is not one JSON value is dropped.
  void Publish(std::string_view name, std::string_view payloadJSON);

  // A new reader; nullptr when maxReaders are already open or the hub is closed.
  std::shared_ptr<Subscriber> Subscribe(size_t maxReaders);
  // Removes the reader and ends its wait (Next answers Closed).
  void Unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Ends every reader and refuses new ones (server shutdown).
  void Close();

  size_t Readers() const;
  // Events missed by readers with a full queue since the hub was made, one per
  // reader and event.
  uint64_t MissedEvents() const;

  // {"event":name,"payload":data}; false when the data is not JSON.
  static bool Encode(std::string& out, std::string_view name, std::string_view payloadJSON);

 private:
  mutable std::mutex mu_;  // guards subs_, closed_ and missed_
  std::vector<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
  uint64_t missed_ = 0;
};

}  // namespace qv::serve
