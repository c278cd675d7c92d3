#pragma once
// Server-sent events read incrementally: bytes go in as the transport delivers them, cut
// anywhere, and each event comes out as soon as its blank line has arrived.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ai {

struct SseEvent {
  std::optional<std::string> Event;  // only when an `event:` line preceded the data
  std::string Data;                  // the data lines joined with a line feed
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  // The events completed by chunk, in order (often none).
  std::vector<SseEvent> Push(std::string_view chunk);
  // As Push, appending to out.
  void Push(std::string_view chunk, std::vector<SseEvent>& out);
  // After the body has ended: the event still held, if any.
  std::optional<SseEvent> Finish();

 private:
  void Line(std::string_view line, std::vector<SseEvent>& out);
  void Dispatch(std::vector<SseEvent>& out);

  std::string pending_;  // bytes after the last line feed
  size_t scanned_ = 0;   // of pending_, known to hold no line feed
  std::optional<std::string> event_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace qv::ai
