/*
 * Tests the decoder, the encoder and the replacement function on raw byte strings, including
 * sequences at the edges of what UTF-8 allows and ones that are cut short. The two Ill modes are
 * checked side by side, since they differ only in how many bytes a fault covers.
 */
#include "apperr/utf8.h"

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  struct {
    std::string_view in;
    char32_t cp;
    bool ok;
    size_t byteLen;     // Ill::Byte
    size_t subpartLen;  // Ill::Subpart
  } cases[] = {
      {"A", U'A', true, 1, 1},
      {"\xC3\xA9", U'é', true, 2, 2},
      {"\xE2\x82\xAC", U'€', true, 3, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, true, 4, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, true, 4, 4},
      {"\xEF\xBF\xBD", 0xFFFD, true, 3, 3},             // a real U+FFFD is well-formed
      {"\x80", kReplacement, false, 1, 1},              // stray continuation byte
      {"\xC0\xAF", kReplacement, false, 1, 1},          // overlong lead
      {"\xE0\x80\x80", kReplacement, false, 1, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacement, false, 1, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, false, 1, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, false, 1, 1},
      {"\xE2\x82", kReplacement, false, 1, 2},  // cut short
      {"\xE2\x82x", kReplacement, false, 1, 2},
      {"\xF0\x9F\x98", kReplacement, false, 1, 3},
      {"\xC3", kReplacement, false, 1, 1},
  };
  // Both modes must agree on the code point; only the length may differ. A fault in the second
  // byte gives length 1 in both, because only the lead byte was acceptable.
  for (const auto& c : cases) {
    Rune b = Decode(c.in, 0);
    EXPECT_EQ(b.cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(b.ok, c.ok) << testing::PrintToString(c.in);
    EXPECT_EQ(b.len, c.byteLen) << testing::PrintToString(c.in);
    Rune s = Decode(c.in, 0, Ill::Subpart);
    EXPECT_EQ(s.cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(s.len, c.subpartLen) << testing::PrintToString(c.in);
  }
  // Decoding starts at the given index, not at the start of the string.
  EXPECT_EQ(Decode("x\xC3\xA9", 1).cp, U'é');
}

TEST(Utf8, AppendWritesEachLength) {
  std::string out;
  for (char32_t cp : {char32_t(0), U'A', U'é', U'€', char32_t(0x1F600), char32_t(0x10FFFF)}) Append(out, cp);
  // The length 15 is 1+1+2+3+4+4 bytes; it must be given because the text begins with a zero byte,
  // which would otherwise end the literal.
  EXPECT_EQ(out, std::string("\0A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 15));
}

TEST(Utf8, ReplaceIllFormedPerByteOrPerSubpart) {
  EXPECT_EQ(ReplaceIllFormed("plain é"), "plain é");
  // The literals are split so that "b" is not read as another hex digit of \xFF. The cut-off E2 82
  // gives two replacements here and one under Subpart.
  EXPECT_EQ(ReplaceIllFormed("a\xFF"
                             "b\xE2\x82"),
            "a\uFFFD"
            "b\uFFFD\uFFFD");
  EXPECT_EQ(ReplaceIllFormed("a\xFF"
                             "b\xE2\x82",
                             Ill::Subpart),
            "a\uFFFD"
            "b\uFFFD");
  // A surrogate's three bytes fail one by one, and the euro sign right after them is still read
  // whole.
  EXPECT_EQ(ReplaceIllFormed("\xED\xA0\x80€"), "\uFFFD\uFFFD\uFFFD€");
  EXPECT_EQ(ReplaceIllFormed(""), "");
}

}  // namespace
}  // namespace qv::utf8
