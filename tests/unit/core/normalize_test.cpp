#include "normalize.h"

#include <gtest/gtest.h>

#include <vector>

namespace rvpn {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(NormalizeDomain, CanonicalFormOrNone) {
  struct Case {
    string in;
    optional<string> out;
  };
  const Case cases[] = {
      {"HTTPS://Www.Example.COM:8443/path?q=1#frag", "www.example.com"},
      {"  example.com\t\n", "example.com"},
      {"\xE3\x80\x80"
       "example.com\xC2\xA0",
       "example.com"},  // ideographic space, no-break space
      {"*.example.com", "example.com"},
      {"*.*.example.com", "example.com"},
      {"..example.com..", "example.com"},
      {"http://example.com/", "example.com"},
      {"example.com?x", "example.com"},
      {"example.com#x", "example.com"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
       "xn--e1afmkfd.xn--p1ai"},  // пример.рф
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4",
       "xn--e1afmkfd.xn--p1ai"},    // upper case
      {"a\xC2\xB2.com", "a2.com"},  // superscript two is numeric, maps to 2
      {"stra\xC3\x9F"
       "e.de",
       "xn--strae-oqa.de"},              // non-transitional: sharp s kept
      {"\xC4\xB0stanbul.com", nullopt},  // İ lower-cases to i + combining dot
      {"192.168.0.1", "192.168.0.1"},
      {"[::1]:80", nullopt},
      {"localhost", nullopt},
      {"ru", nullopt},
      {"my_host.com", nullopt},
      {"exa mple.com", nullopt},
      {"user@example.com", nullopt},
      {"exa%41mple.com", nullopt},
      {"https://", nullopt},
      {"", nullopt},
      {"   ", nullopt},
      {"...", nullopt},
      {"https://http://example.com", "example.com"},
      {"http://https://example.com", nullopt},  // cut at the second scheme's ':' leaves "https"
      {"-example-.com", "-example-.com"},       // hyphen rules are not applied
      {"ab--cd.com", "ab--cd.com"},
      {"a..b.com", "a..b.com"},                              // empty inner label is kept
      {string(70, 'a') + ".com", string(70, 'a') + ".com"},  // no DNS length check
      {"xn--zz.com", nullopt},                               // invalid Punycode
      {"\xD7\x90"
       "a.com",
       nullopt},  // Hebrew then Latin letter: Bidi rule fails
      {"\xD7\x90"
       "1.com",
       "xn--1-zhc.com"},  // Hebrew letter then digit is a valid RTL label
      {"a\xE2\x80\x8D"
       "b.com",
       nullopt},  // zero-width joiner is not alphanumeric
      {"ex\xFF"
       "ample.com",
       nullopt},  // ill-formed UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_domain(c.in), c.out) << "input: " << c.in;
    // A canonical form normalises to itself.
    if (c.out) {
      EXPECT_EQ(normalize_domain(*c.out), c.out) << "input: " << c.in;
    }
  }
}

// Letter-like characters that the IDNA mapping turns into a space, brackets or a comma: the result
// would be no host name, so the entry is refused.
TEST(NormalizeDomain, CharactersMappedToPunctuationAreRefused) {
  std::vector<char32_t> points = {0x037A};
  for (char32_t c = 0x2474; c <= 0x2487; ++c) points.push_back(c);
  for (char32_t c = 0x3220; c <= 0x3229; ++c) points.push_back(c);
  for (char32_t c = 0xFC5E; c <= 0xFC63; ++c) points.push_back(c);
  for (char32_t c = 0xFE70; c <= 0xFE7E; c += 2) points.push_back(c);
  for (char32_t c = 0x1F101; c <= 0x1F10A; ++c) points.push_back(c);
  ASSERT_EQ(points.size(), 55u);
  for (char32_t c : points) {
    for (const string& entry : {string_from_chars({c}) + ".com", "a" + string_from_chars({c}) + ".com"}) {
      EXPECT_EQ(normalize_domain(entry), nullopt) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(NormalizeAppName, FileNameOrNone) {
  struct Case {
    string in;
    optional<string> out;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Game\\Game.exe", "Game.exe"},
      {"/usr/games/My Game.EXE", "My Game.EXE"},
      {"  telegram.exe  ", "telegram.exe"},
      {"dir\\ spaced.exe \t", "spaced.exe"},
      {"a.exe", "a.exe"},
      {".exe", nullopt},
      {"C:\\Games\\", nullopt},
      {"game.exe.txt", nullopt},
      {"", nullopt},
      // Linux programs: an executable file whatever its name, short of a file-type extension.
      {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr"},
      {"  Telegram  ", "Telegram"},
      {"/usr/bin/python3.11", "python3.11"},
      {"/opt/My Tool/My Tool", "My Tool"},
      {"notes.txt", nullopt},
      {"/home/u/run.sh", nullopt},
      {"Desktop\\App.lnk", nullopt},
      {"/usr/bin/", nullopt},
      {"..", nullopt},
      {".", nullopt},
      {"bad\nname", nullopt},
      {"del\x7Fname", nullopt},
      {string(255, 'p'), string(255, 'p')},
      {string(256, 'p'), nullopt},
      {"\xD0\x98\xD0\x93\xD0\xA0\xD0\x90.\xD0\x95XE",
       nullopt},  // Cyrillic Е is not e, and ЕXE is an extension
      {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.exe", "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_app_name(c.in), c.out) << "input: " << c.in;
}

TEST(ServerNames, LteByFullUpperCase) {
  EXPECT_TRUE(is_lte_server_name("Moscow LTE"));
  EXPECT_TRUE(is_lte_server_name("moscow lte"));
  EXPECT_TRUE(is_lte_server_name("Vaulted"));         // inside a longer word
  EXPECT_TRUE(is_lte_server_name("\xEF\xAC\x82te"));  // the ﬂ ligature upper-cases to FL
  EXPECT_FALSE(is_lte_server_name("L T E"));
  EXPECT_FALSE(is_lte_server_name("\xD0\x9B\xD0\xA2\xD0\x95"));  // Cyrillic ЛТЕ
  EXPECT_FALSE(is_lte_server_name(""));
}

TEST(ServerNames, Placeholders) {
  const auto server = [](string host, std::uint16_t port) {
    Server s;
    s.host = std::move(host);
    s.port = port;
    return s;
  };
  EXPECT_TRUE(is_placeholder_server(server("example.com", 0)));
  EXPECT_TRUE(is_placeholder_server(server("example.com", 1)));
  for (const char* host : {"::", "127.0.0.1", "localhost", "0.0.0.0"}) {
    EXPECT_TRUE(is_placeholder_server(server(host, 2))) << host;
  }
  EXPECT_FALSE(is_placeholder_server(server("example.com", 443)));
  EXPECT_FALSE(is_placeholder_server(server("LOCALHOST", 443)));
  EXPECT_FALSE(is_placeholder_server(server("127.0.0.2", 443)));
}

TEST(ServerLinkHelpers, FlagsAndCharacters) {
  const std::vector<char32_t> ru_flag = {0x1F1F7, 0x1F1FA};
  EXPECT_EQ(flag_to_country(ru_flag), "RU");
  EXPECT_EQ(flag_to_country({U'A'}), "?");
  EXPECT_EQ(flag_to_country({0x1F1A4}), "?");              // one below the lowest valid result
  EXPECT_EQ(flag_to_country({0x1F1A5}), string(1, '\0'));  // 0 is a scalar value
  EXPECT_EQ(flag_to_country({0xD800 + 127397}), "?");      // surrogate
  EXPECT_EQ(flag_to_country({}), "");

  const string name = "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
  const std::vector<char32_t> chars = chars_of_str(name);
  ASSERT_EQ(chars.size(), 9u);
  EXPECT_EQ(chars[0], 0x1F1F7u);
  EXPECT_EQ(chars[3], U'\x041C');
  EXPECT_EQ(string_from_chars(chars), name);
  EXPECT_EQ(string_from_chars({chars.begin() + 3, chars.end()}),
            "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0");
  EXPECT_EQ(chars_of_str("a\xFF"
                         "b"),
            (std::vector<char32_t>{U'a', 0xFFFD, U'b'}));
  EXPECT_EQ(string_from_chars({0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(xhttp_network(), "xhttp");
}

}  // namespace
}  // namespace rvpn
