/*
 * Tests strict base64 decoding, which accepts text only in its one canonical form for the chosen
 * alphabet and padding mode and otherwise returns nullopt, along with round trips through
 * base64_encode and the lenient base64_decode_any.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include "text.h"

namespace rvpn {
namespace {

constexpr auto kStd = Base64Alphabet::standard;
constexpr auto kUrl = Base64Alphabet::url_safe;
constexpr auto kPad = Base64Padding::required;
constexpr auto kNoPad = Base64Padding::forbidden;

// Two characters carry 12 bits, of which one byte uses 8; strict decoding refuses the text when
// the 4 leftover bits are not zero, which is why "QR==" and "QR" fail.
TEST(Base64DecodeStrict, AcceptsOnlyCanonicalText) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", kStd, kPad, ""},
      {"", kUrl, kNoPad, ""},
      {"QQ==", kStd, kPad, "A"},
      {"QUI=", kStd, kPad, "AB"},
      {"QUJD", kStd, kPad, "ABC"},
      {"QQ", kStd, kNoPad, "A"},
      {"QUI", kUrl, kNoPad, "AB"},
      {"QQ", kStd, kPad, std::nullopt},        // padding missing
      {"QQ=", kStd, kPad, std::nullopt},       // padding short
      {"QQ==", kStd, kNoPad, std::nullopt},    // padding refused
      {"QUJD====", kStd, kPad, std::nullopt},  // a group of padding alone
      {"Q===", kStd, kPad, std::nullopt},
      {"QQ=A", kStd, kPad, std::nullopt},  // "=" inside
      {"QR==", kStd, kPad, std::nullopt},  // non-zero unused bits
      {"QUJ=", kStd, kPad, std::nullopt},
      {"QR", kStd, kNoPad, std::nullopt},
      {"Q", kStd, kNoPad, std::nullopt},  // one character carries no byte
      {"QUJDR", kStd, kNoPad, std::nullopt},
      {"+/+/", kStd, kPad, "\xFB\xFF\xBF"},
      {"+/+/", kUrl, kPad, std::nullopt},
      {"-_-_", kUrl, kPad, "\xFB\xFF\xBF"},
      {"-_-_", kStd, kPad, std::nullopt},
      {"QU JD", kStd, kPad, std::nullopt},  // white space is the caller's to remove
      {std::string("QU\0D", 4), kStd, kPad, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text, c.alphabet, c.padding), c.bytes) << c.text;
  }
}

// Covers lengths 0 to 63, so every remainder of length modulo 3 appears; each length is decoded
// both padded and with the '=' cut off.
TEST(Base64DecodeStrict, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode_strict(text, kStd, kPad), bytes);
    // When the text has no '=', find returns npos and substr keeps the whole text.
    std::string bare = text.substr(0, text.find('='));
    EXPECT_EQ(base64_decode_strict(bare, kStd, kNoPad), bytes);
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

// Each text is tried with the standard and url-safe alphabets, padded and unpadded; "+_8=" mixes
// the two alphabets and fits neither.
TEST(Base64DecodeAny, TriesTheFourVariantsInOrder) {
  EXPECT_EQ(base64_decode_any("+/8="), "\xFB\xFF");
  EXPECT_EQ(base64_decode_any("+/8"), "\xFB\xFF");
  EXPECT_EQ(base64_decode_any("-_8="), "\xFB\xFF");
  EXPECT_EQ(base64_decode_any("-_8"), "\xFB\xFF");
  EXPECT_EQ(base64_decode_any("+_8="), std::nullopt);  // alphabets are not mixed
  EXPECT_EQ(base64_decode_any("not base64!"), std::nullopt);
}

}  // namespace
}  // namespace rvpn
