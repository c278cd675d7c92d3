#pragma once
// UTF-8 decoding and encoding for every module. A well-formed sequence is the
// shortest form of a code point up to U+10FFFF that is not a surrogate; any other
// bytes are ill-formed and read as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// How many bytes of an ill-formed sequence one U+FFFD stands for.
enum class Ill : uint8_t {
  Byte,     // each byte on its own (the rule of the JSON decoder and of %q)
  Subpart,  // the longest start of a well-formed sequence (ICU's U8_NEXT)
};

struct Rune {
  char32_t cp = 0;  // U+FFFD when ill-formed
  size_t len = 1;   // bytes read, at least one
  bool ok = true;   // false: the bytes at i start no well-formed sequence
};

// The character starting at s[i]; i must be below s.size().
Rune Decode(std::string_view s, size_t i, Ill ill = Ill::Byte);

// Appends the UTF-8 form of a code point (a scalar value).
void Append(std::string& out, char32_t cp);

// s with its ill-formed bytes replaced by U+FFFD.
std::string ReplaceIllFormed(std::string_view s, Ill ill = Ill::Byte);

}  // namespace qv::utf8
