/*
 * Tests Blake2b512 against fixed digests and Verify against keys and signature files created
 * during the test. Split takes a good signature file apart and Join rebuilds it after chosen lines
 * were altered, which aims a case at a particular step of Verify. Why reduces a Status to its
 * message, so success and the different refusals can be compared as plain strings.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "updater/testing.h"

namespace qv::updater {
namespace {

using namespace testing;

constexpr const char* kBad = "The update's signature is not valid, so it was not installed";
constexpr const char* kOtherKey = "The update was signed with a different key, so it was not installed";

std::string Hex(const std::array<unsigned char, 64>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // High half first: the byte 0xba gives index 11, "b", and then index 10, "a".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The message of a failed verification ("" when it verified).
std::string Why(const Status& st) {
  if (st) return "";
  // Checked here so that each failure passing through Why must also carry the code "internal".
  EXPECT_TRUE(apperr::HasCode(st.error(), "internal")) << st.error().Text();
  return st.error().Text();
}

// The lines of a signature file, and back.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text. With one, the loop stops right
    // after it, so "a\nb\n" gives two lines and no empty third.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}
// The separator also follows the last line, so joining the lines of a file that ends in a newline
// restores it exactly.
std::string Join(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(sep);
  return out;
}

class VerifyTest : public TempDir {};

TEST(Blake2b512Test, ReferenceValues) {
  std::string b128, b129;
  // Bytes 0 to 127 go into b128 and the single byte 128 into b129, which then gets b128 put in
  // front. The inputs are thus exactly one 128-byte BLAKE2b block and one byte more.
  for (int i = 0; i < 129; i++) (i < 128 ? b128 : b129) += char(i);
  b129 = b128 + b129;
  EXPECT_EQ(Hex(Blake2b512("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b14"
            "48b755d56f701afe9be2ce");
  EXPECT_EQ(Hex(Blake2b512(b128)),
            "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f"
            "10a039806c5dcc0da3d115");
  EXPECT_EQ(Hex(Blake2b512(b129)),
            "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a57207898bc57d76a1bcf"
            "3566292c20c683a5c4648f");
  // RFC 7693, appendix A.
  EXPECT_EQ(Hex(Blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8db"
            "f1925ab92386edd4009923");
}

TEST_F(VerifyTest, SignaturesOfBothFormsAndTheirFaults) {
  Keys keys(dir_, "maker"), other(dir_, "other");
  const std::string archive = "the update archive\x01\x02";
  const std::string ed = keys.SignatureFile(archive);            // "ED": over the digest
  const std::string legacy = keys.SignatureFile(archive, true);  // "Ed": over the bytes
  auto lines = Split(ed);
  // Fatal, because the edits below index all four lines.
  ASSERT_EQ(lines.size(), 4u);

  // "ED" read as "Ed": same key id, same signature, other algorithm.
  auto asLegacy = lines;
  {
    std::string raw = *json::Base64Decode(lines[1]);
    ASSERT_EQ(raw.substr(0, 2), "ED");
    // Verify now checks the signature against the archive's bytes, although it was made over their
    // digest, so it has to fail.
    raw[1] = 'd';
    asLegacy[1] = json::Base64Encode(raw);
  }
  auto unknownAlg = lines;
  {
    std::string raw = *json::Base64Decode(lines[1]);
    // The key id in bytes 2 to 9 is untouched, so the file passes the key comparison and is
    // refused for its algorithm.
    raw[0] = 'X';
    unknownAlg[1] = json::Base64Encode(raw);
  }
  auto changedComment = lines;
  // The archive's own signature still holds; only the global signature can reveal this change.
  changedComment[2] = "trusted comment: timestamp:2 file:update";
  auto emptyComment = lines;
  // Trimming removes the final space, so the line no longer starts with the full prefix and is
  // refused before any signature is checked.
  emptyComment[2] = "trusted comment: ";
  auto shortSig = lines;
  shortSig[1] = json::Base64Encode(json::Base64Decode(lines[1])->substr(0, 73));
  auto badGlobal = lines;
  // Valid base64 of the wrong length, so the size check refuses it and not the decoder.
  badGlobal[3] = json::Base64Encode(std::string(63, 'g'));
  auto noUntrusted = lines;
  noUntrusted[0] = "comment: x";
  std::vector<std::string> three(lines.begin(), lines.begin() + 3);
  auto padded = lines;
  for (auto& l : padded) l = "   " + l;

  struct Case {
    const char* name;
    std::string file;  // the signature file; the feed carries it in base64
    std::string archive;
    std::string want;
  };
  const Case cases[] = {
      {"ED", ed, archive, ""},
      {"Ed", legacy, archive, ""},
      {"CR LF", Join(lines, "\r\n"), archive, ""},
      {"leading blanks, trailing blank lines", Join(padded) + "\n \n\n", archive, ""},
      {"extra lines after the fourth", Join(lines) + "more\nlines\n", archive, ""},
      {"other archive", ed, archive + "!", kBad},
      {"other archive, Ed", legacy, archive + "!", kBad},
      {"ED read as Ed", Join(asLegacy), archive, kBad},
      {"unknown algorithm", Join(unknownAlg), archive, kBad},
      {"three lines", Join(three), archive, kBad},
      {"no untrusted comment", Join(noUntrusted), archive, kBad},
      {"empty trusted comment", Join(emptyComment), archive, kBad},
      {"changed trusted comment", Join(changedComment), archive, kBad},
      {"signature of 73 bytes", Join(shortSig), archive, kBad},
      {"global signature of 63 bytes", Join(badGlobal), archive, kBad},
      {"another key", other.SignatureFile(archive), archive, kOtherKey},
      // The key is compared before the algorithm is looked at.
      {"another key, unknown algorithm",
       [&] {
         // A file with both faults must report the other key, which fixes the order of the two
         // checks.
         auto l = Split(other.SignatureFile(archive));
         std::string raw = *json::Base64Decode(l[1]);
         raw[0] = 'X';
         l[1] = json::Base64Encode(raw);
         return Join(l);
       }(),
       archive, kOtherKey},
  };
  for (const Case& c : cases) {
    // The public key is always the maker's, so files signed by other have a key id that does not
    // match.
    EXPECT_EQ(Why(Verify(c.archive, json::Base64Encode(c.file), keys.Key())), c.want) << c.name;
  }
  // The feed's text may carry white space around the base64.
  EXPECT_EQ(Why(Verify(archive, "  " + json::Base64Encode(ed) + "\n", keys.Key())), "");
  EXPECT_EQ(Why(Verify(archive, "not base64!", keys.Key())), kBad);
}

TEST_F(VerifyTest, BadKeys) {
  Keys keys(dir_, "maker");
  const std::string archive = "bytes";
  const std::string sig = keys.Sign(archive);
  auto keyLines = Split(ReadFile(keys.pub));
  std::string keyRaw = *json::Base64Decode(keyLines[1]);
  std::string notEd = keyRaw;
  // "ED" is accepted as a signature's algorithm but not at the start of a key.
  notEd[1] = 'D';
  // The entries fail at different steps: the outer base64, a text with no lines left, a key of 41
  // bytes instead of 42, the wrong leading letters, and the base64 of the key line.
  for (const std::string& key : {std::string("not base64!"), std::string(""), json::Base64Encode("\n\n"),
                                 json::Base64Encode(keyLines[0] + "\n" + json::Base64Encode(keyRaw.substr(0, 41))),
                                 json::Base64Encode(keyLines[0] + "\n" + json::Base64Encode(notEd)),
                                 json::Base64Encode(keyLines[0] + "\nnot base64")}) {
    EXPECT_EQ(Why(Verify(archive, sig, key)), "bad updater public key") << key;
  }
  // A bad key is reported before the signature is read.
  EXPECT_EQ(Why(Verify(archive, "", "")), "bad updater public key");
  // The comment line is not read: the key line alone works.
  EXPECT_EQ(Why(Verify(archive, sig, json::Base64Encode(keyLines[1]))), "");
}

}  // namespace
}  // namespace qv::updater
