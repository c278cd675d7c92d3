/*
 * Turns a byte stream into events. Push adds each chunk to pending_ and hands finished lines to
 * Line, which gathers name and data; an empty line makes Dispatch move them out as one event. An
 * unfinished line waits in pending_ for the next Push, so the cuts between chunks do not matter.
 * Finish comes after the last chunk.
 */
#include "ai/sse.h"

#include <cstring>

#include "apperr/utf8.h"

namespace qv::ai {

namespace {

// line with each run of ill-formed UTF-8 replaced by one U+FFFD.
void AppendValid(std::string& out, std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    // ASCII runs are the common case.
    size_t j = i;
    while (j < line.size() && static_cast<unsigned char>(line[j]) < 0x80) j++;
    out.append(line.data() + i, j - i);
    i = j;
    if (i >= line.size()) break;
    utf8::Rune r = utf8::Decode(line, i);
    if (r.ok) {
      out.append(line.data() + i, r.len);
      i += r.len;
      continue;
    }
    while (i < line.size()) {
      utf8::Rune bad = utf8::Decode(line, i);
      if (bad.ok) break;
      i += bad.len;
    }
    utf8::Append(out, utf8::kReplacement);
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (!r.ok) return false;
    i += r.len;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<SseEvent> SseParser::Push(std::string_view chunk) {
  std::vector<SseEvent> out;
  Push(chunk, out);
  return out;
}

void SseParser::Push(std::string_view chunk, std::vector<SseEvent>& out) {
  pending_.append(chunk);
  size_t start = 0;
  const char* base = pending_.data();
  // Earlier calls have searched the bytes before scanned_, so a long line that comes in small
  // chunks is not searched again from its start.
  size_t from = scanned_;
  while (true) {
    const void* nl = std::memchr(base + from, '\n', pending_.size() - from);
    if (!nl) break;
    size_t at = static_cast<const char*>(nl) - base;
    std::string_view line(base + start, at - start);
    // The CR goes only once its line feed is here, so a pair cut between two chunks is still one
    // line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Line(line, out);
    start = at + 1;
    from = start;
  }
  // Erased after the loop, because the views given to Line point into pending_.
  if (start > 0) pending_.erase(0, start);
  scanned_ = pending_.size();
}

void SseParser::Line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    Dispatch(out);
    return;
  }
  std::string fixed;
  std::string_view l = raw;
  if (!ValidUTF8(raw)) {
    AppendValid(fixed, raw);
    l = fixed;
  }
  if (StartsWith(l, "data:")) {
    l.remove_prefix(5);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    // The flag decides, not the text: a lone empty data line still makes an event, and a, empty, b
    // join with two line feeds.
    if (hasData_) data_.push_back('\n');
    data_.append(l);
    hasData_ = true;
  } else if (StartsWith(l, "event:")) {
    event_ = std::string(TrimSpace(l.substr(6)));
  }
  // Comments, id:, retry:, other fields and bare names add nothing.
}

void SseParser::Dispatch(std::vector<SseEvent>& out) {
  if (hasData_) {
    out.push_back(SseEvent{std::move(event_), std::move(data_)});
    data_.clear();
    hasData_ = false;
  }
  // Dropped even without data, or the name would stick to the next event.
  event_.reset();
}

std::optional<SseEvent> SseParser::Finish() {
  std::vector<SseEvent> out;
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    scanned_ = 0;
    // The first line feed ends the unfinished line, the second dispatches the event.
    rest += "\n\n";
    Push(rest, out);
  } else if (hasData_) {
    Dispatch(out);
  }
  if (out.empty()) return std::nullopt;
  return std::move(out.back());
}

}  // namespace qv::ai
