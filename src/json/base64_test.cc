#include "json/base64.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

// Decoding cases live with the attachment commands' tests; here the encoder and the round trip.
TEST(Base64, RoundTripsAndRefusesWhatIsNotStandardBase64) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\xfe"}) {
    std::string bytes(s);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(Base64Decode("+/8="), std::string("\xfb\xff"));
  // Unpadded, URL alphabet, white space and trailing text are refused.
  for (std::string_view bad : {"Zm9vYg", "-_8=", " Zm9v", "Zm9v!", "Zm9vYg==x"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::json
