#pragma once
// A cursor over JSON text for readers that take one value at a time (the binder reads argument
// records straight from the text this way, without a tree). Its failures are the parser's: the
// same texts at the same places, so the two readings of a text fail alike. After a failure
// every call fails at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.h"

namespace qv::json::detail {

class Stream {
 public:
  explicit Stream(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool Failed() const { return failed_; }
  const std::string& Error() const { return err_; }

  // Skips white space before a value: the value's first byte, or -1 when the text ends there
  // (a failure) or after a failure.
  int ValueStart();

  // At 'n': the literal null.
  bool Null();
  // At '"': the string, decoded, into out (replacing what it held).
  bool String(std::string& out);
  // A whole value as a tree (objects keep one member per key unless keepRepeats).
  bool Read(Value& out, bool keepRepeats = false);
  // A whole value, checked and dropped.
  bool Skip();

  // At '{': enters the object.
  bool Object();
  // The next member's key into key, the cursor then at its value: true. False at the object's
  // end (the '}' taken) or on failure. first: right after Object().
  bool NextKey(bool first, std::string& key);
  // At '[': enters the array.
  bool Array();
  // Whether another element follows (the cursor then at it); false at the array's end (the
  // ']' taken) or on failure. first: right after Array().
  bool NextItem(bool first);

  // Only white space is left.
  bool End();

  // Where the cursor is, to read a value again from its start.
  struct Mark {
    const char* at;
    int depth;
  };
  Mark Here() const { return {p_, depth_}; }
  size_t Offset() const { return size_t(p_ - begin_); }
  void Back(Mark m) {
    p_ = m.at;
    depth_ = m.depth;
  }

  // The keys of the objects being read, for finding a repeated key (SeenKeys).
  std::vector<std::string> keys;

 private:
  bool AtEnd() const { return p_ == end_; }
  unsigned char Cur() const { return AtEnd() ? ' ' : static_cast<unsigned char>(*p_); }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Syntax(unsigned char c, std::string_view context);
  bool Truncated();
  bool Enter(char c);
  bool Key(std::string& key);
  bool Literal(std::string_view word);
  bool Number(std::string_view& literal, bool& isFloat);
  bool Str(std::string* out);
  bool Hex4(uint32_t& r);
  bool PeekLowSurrogate(uint32_t& lo) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;  // arrays and objects open around the cursor
  bool failed_ = false;
  std::string err_;
};

// The keys met in one object, to tell whether one comes again. Kept on the stream's stack, so
// reading an object's members allocates nothing for short keys.
class SeenKeys {
 public:
  explicit SeenKeys(Stream& in) : keys_(in.keys), base_(in.keys.size()) {}
  ~SeenKeys() { keys_.resize(base_); }
  SeenKeys(const SeenKeys&) = delete;
  SeenKeys& operator=(const SeenKeys&) = delete;
  // True when key was met before in this object; otherwise it is noted.
  bool Again(const std::string& key);

 private:
  std::vector<std::string>& keys_;
  size_t base_;
  std::unique_ptr<std::unordered_set<std::string>> many_;  // all the keys, once there are many
};

// The kind name (as Value::KindName gives it) of a value starting with byte c.
std::string_view KindAhead(int c);

}  // namespace qv::json::detail
