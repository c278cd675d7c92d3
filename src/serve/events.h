#pragma once
// The event hub behind the development event stream: the backend publishes named
// events, every open stream gets them in order. Publishing never waits on a reader:
// each reader has a bounded queue, and a reader whose queue overflows is dropped
// (its stream ends and the browser reconnects) rather than slowing anyone else.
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
  // Waits up to timeout for queued messages and moves them into out.
  // Closed: the reader was dropped or the hub closed; out stays empty.
  Wait Next(std::vector<Message>& out, std::chrono::milliseconds timeout);
  bool Dropped() const;

 private:
  friend class EventHub;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  size_t bytes_ = 0;
  bool dropped_ = false;
  bool closed_ = false;
};

class EventHub {
 public:
  struct Limits {
    size_t queueMessages = 256;   // per reader
    size_t queueBytes = 16 << 20;  // per reader; a lone message may be larger
  };
  EventHub() : EventHub(Limits{}) {}
  explicit EventHub(Limits limits) : limits_(limits) {}

  // Hands an event to every reader. payloadJSON is the event's data as JSON text
  // (empty: null); data that is not one JSON value is dropped.
  void Publish(std::string_view name, std::string_view payloadJSON);

  // A new reader; nullptr when maxReaders are already open or the hub is closed.
  std::shared_ptr<Subscriber> Subscribe(size_t maxReaders);
  void Unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Ends every reader and refuses new ones (server shutdown).
  void Close();

  size_t Readers() const;
  // Readers dropped for falling behind, since the hub was made.
  uint64_t DroppedReaders() const;

  // {"event":name,"payload":data}; false when the data is not JSON.
  static bool Encode(std::string& out, std::string_view name, std::string_view payloadJSON);

 private:
  const Limits limits_;
  mutable std::mutex mu_;  // guards subs_, closed_ and dropped_
  std::vector<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace qv::serve
