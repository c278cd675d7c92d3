#include "apperr/ascii.h"

#include <gtest/gtest.h>

namespace qv::ascii {
namespace {

TEST(Ascii, FoldsOnlyTheLettersAToZ) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Host", "hOST", true}, {"localhost", "LOCALHOST", true}, {"", "", true}, {"a", "ab", false},
      {"[", "{", false},                                        // 0x5B and 0x7B differ by 32 but are not letters
      {"@", "`", false},      {"\xC3\x89", "\xC3\xA9", false},  // É and é: other bytes are left alone
      {"inf", "INF", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_EQ(ToLower("PDF.Jpg [Z] \xC3\x89"), "pdf.jpg [z] \xC3\x89");
}

}  // namespace
}  // namespace qv::ascii
