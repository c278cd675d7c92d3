/*
 * Runs the decoder over a table of inputs, checking either the decoded bytes or the exact error
 * text with its offset.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>

namespace qv::codec {
namespace {

TEST(Base64, DecodesAndNamesTheFirstBadByte) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"TWFu", "Man", ""},
      {"TWE=", "Ma", ""},
      {"TQ==", "M", ""},
      {"TW\r\nFu", "Man", ""},
      {"+/8=", "\xfb\xff", ""},
      {"TWFu!AAA", "", "illegal base64 data at input byte 4"},
      {"TWE", "", "illegal base64 data at input byte 0"},  // no padding
      {"TQ=", "", "illegal base64 data at input byte 3"},
      {"T===", "", "illegal base64 data at input byte 1"},
      {"TQ==TWFu", "", "illegal base64 data at input byte 4"},
      {"TQ=x", "", "illegal base64 data at input byte 2"},
      {"TW-u", "", "illegal base64 data at input byte 2"},  // the URL alphabet is not standard
  };
  // An empty err marks an input that must decode. Otherwise the offset counts raw input: in "TQ=x"
  // the first '=' at 2 is blamed, not the 'x', because its partner is missing.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace qv::codec
