/*
 * Checks the text helpers against literal expected strings: UTF-8 validation and repair, padded
 * standard Base64, percent encoding and decoding, and lower-case hex. A change in escaping,
 * padding or digit case shows up as a mismatch.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace rvpn {
namespace {

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // Each rejected byte becomes one three-byte replacement sequence, so the overlong pair gives two
  // and the four-byte case gives four. A sequence cut short gives a single one. The embedded zero
  // is valid, and it is built with an explicit length so the literal does not stop at it.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true, "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic
      {"\xF0\x9F\x87\xB7", true, "\xF0\x9F\x87\xB7"},                  // 4-byte
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},                                                                            // stray byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                                              // truncated at end
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},                                            // truncated inside
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  // One input byte yields two characters and two padding marks, and two bytes yield three
  // characters and one mark.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

TEST(Percent, EncodeDecodeRoundTrip) {
  EXPECT_EQ(percent_encode("\xD0\x9C\xD1\x81\xD0\xBA-1 a/b"), "%D0%9C%D1%81%D0%BA-1%20a%2Fb");
  // Lower-case hex digits decode too, and an escape cut short at the end stays as written.
  EXPECT_EQ(percent_decode("%D0%9C%d1%81x%2"), "\xD0\x9C\xD1\x81x%2");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape with non-hex digits stays literal, and decoding goes on after it.
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  const std::string raw = "key with spaces/\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA";
  EXPECT_EQ(percent_decode(percent_encode(raw)), raw);
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xff", 3)), "00abff");
}

}  // namespace
}  // namespace rvpn
