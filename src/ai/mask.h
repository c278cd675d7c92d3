#pragma once
// Personal data kept on this machine: with aiHidePersonal on, e-mail addresses, phone numbers
// and street addresses go to a model vendor only as placeholders ("[email 1]", "[phone 2]",
// "[address 1]"), and the real values are put back into everything that comes back. One Masker
// per model request; patterns are RE2 (leftmost-first, ASCII \d \s \b), compiled once.
#include <map>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::ai {

// "email", "phone", "address" or empty for a member name.
std::string_view FieldKind(std::string_view name);

class Masker {
 public:
  // The placeholder of value, made on first sight (numbered per kind from 1).
  std::string Placeholder(std::string_view kind, std::string_view value);
  // text with every e-mail, street address and phone number replaced.
  std::string Mask(std::string_view text);
  // A masked copy: texts under a member whose name has a kind are replaced whole; other texts
  // are masked by pattern; numbers, booleans and member names stay.
  json::Value MaskValue(const json::Value& v, std::string_view field = {});
  // text with this masker's placeholders replaced by their values; others stay as written.
  std::string Unmask(std::string_view text) const;
  json::Value UnmaskValue(const json::Value& v) const;
  // True when it made no placeholder yet.
  bool Empty() const { return byValue_.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> byValue_;
  std::map<std::string, std::string, std::less<>> byPlaceholder_;
  std::map<std::string, int, std::less<>> counts_;
};

// Streamed model text: shows what it can at once, holding back only an unfinished placeholder
// (at most 19 bytes after a "[").
class StreamUnmasker {
 public:
  std::string Push(const Masker& m, std::string_view piece);
  std::string Flush(const Masker& m);

 private:
  std::string held_;
};

}  // namespace qv::ai
