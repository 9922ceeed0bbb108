/*
 * Checks the subscription parsing helpers against tables of inputs and expected results. A body of
 * links must give the same servers whether it is plain or base64, in many encodings and spacings,
 * and a body that cannot be decoded gives empty text. A list holding only placeholder servers
 * becomes the error the first placeholder stands for, while any real server wins. The userinfo and
 * profile-title header readers are checked field by field, including overflow, duplicates and
 * non-ASCII input, with an absent header passed as an empty optional.
 */
#include "subscription.h"

#include <gtest/gtest.h>

#include "text.h"

namespace rvpn {
namespace {

// Every body form below must give back the names One and Two as the keys "one" and "two".
const std::string kTwoLinks = "vless://id@a.example:443#One\nvless://id@b.example:443#Two";

// Reduces servers to their keys, so a whole parse result compares in one EXPECT_EQ.
std::vector<std::string> keys_of(const std::vector<Server>& servers) {
  std::vector<std::string> keys;
  for (const auto& s : servers) keys.push_back(s.key);
  return keys;
}

TEST(SubscriptionLinkText, PlainAndBase64BodiesGiveTheSameServers) {
  const std::string b64 = base64_encode(kTwoLinks);
  std::string wrapped;  // broken into lines of 76 characters, as MIME encoders do
  // Each 76-character slice gets a CRLF, the last one too, so line breaks appear both inside the
  // text and at its end.
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  std::string url_safe = base64_encode(kTwoLinks + "\n?>?>>");  // forces "+" or "/" into the text
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Without this check the url-safe case could be plain standard base64 and prove nothing.
  ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
  std::string crlf = kTwoLinks;
  // The text has only one newline, so this gives a body with a single CRLF separator.
  crlf.replace(crlf.find('\n'), 1, "\r\n");

  const std::string bodies[] = {
      kTwoLinks,
      crlf,
      "\xEF\xBB\xBF" + kTwoLinks,  // byte-order mark
      "\n\t  " + kTwoLinks + "\n\n",
      b64,
      b64.substr(0, b64.find('=')),  // unpadded standard alphabet
      wrapped,
      "\xEF\xBB\xBF" + b64,
      url_safe,
      "\xE2\x80\x83" + b64 + "\xE3\x80\x80",  // Unicode spaces around
      // White space inside, early and in the last few characters, ASCII and not.
      b64.substr(0, 5) + "\v" + b64.substr(5, 20) + "\xC2\x85" + b64.substr(25),
      b64.substr(0, b64.size() - 2) + "\f" + b64.substr(b64.size() - 2),
  };
  for (const auto& body : bodies) {
    // The body is printed on failure to show which variant broke.
    EXPECT_EQ(keys_of(parse_subscription_body(body)), (std::vector<std::string>{"one", "two"})) << body;
  }
}

// The split literals below end each \x escape, because "\xFFb" would read as one hex escape;
// \xEF\xBF\xBD is the UTF-8 replacement character.
TEST(SubscriptionLinkText, UndecodableOrEmptyBodiesGiveNoLinks) {
  for (std::string body : {"", "   \n", "not base64 at all", "QR==", "%%%"}) {
    EXPECT_EQ(subscription_link_text(body), "") << body;
  }
  // Decoded bytes that are not UTF-8 still win, repaired.
  EXPECT_EQ(subscription_link_text(base64_encode("a\xFF"
                                                 "b")),
            "a\xEF\xBF\xBD"
            "b");
  // Invalid UTF-8 in a plain body is repaired before anything else.
  EXPECT_EQ(subscription_link_text("vless://x\xC0"), "vless://x\xEF\xBF\xBD");
}

// Only host, port and name are set, so the cases differ in these three fields alone.
Server placeholder(std::string host, std::uint16_t port, std::string name) {
  Server s;
  s.host = std::move(host);
  s.port = port;
  s.name = std::move(name);
  return s;
}

TEST(RealServers, PlaceholdersStandForTheirError) {
  const Server real = placeholder("real.example", 443, "Real");
  struct Case {
    std::vector<Server> list;
    std::string error;  // "" = success with the real servers
  };
  // Device-limit names match in any case and in both Russian and English. Other names become the
  // error, trimmed. A name that is blank or only repeats the host falls back to kNoServersText.
  const Case cases[] = {
      {{}, std::string(kNoServersText)},
      {{placeholder("0.0.0.0", 1, "🇷🇺 Лимит УСТРОЙСТВ")}, std::string(kDeviceLimitText)},
      {{placeholder("h", 1, "Too many DEVICES")}, std::string(kDeviceLimitText)},
      {{placeholder("::", 443, "bad HWID")}, std::string(kDeviceLimitText)},
      {{placeholder("localhost", 443, "  Подписка истекла  ")}, "Подписка истекла"},
      {{placeholder("127.0.0.1", 443, "127.0.0.1")}, std::string(kNoServersText)},
      {{placeholder("0.0.0.0", 0, " \t")}, std::string(kNoServersText)},
      // Only the first placeholder speaks.
      {{placeholder("0.0.0.0", 1, "Expired"), placeholder("0.0.0.0", 1, "device")}, "Expired"},
      {{placeholder("0.0.0.0", 1, "device"), real}, ""},
  };
  // An empty expected error means success, and the result must be exactly the real server, with
  // the placeholder dropped.
  for (const auto& c : cases) {
    auto r = real_servers(c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, std::vector<Server>{real});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SubscriptionUserinfo, ReadsEachNumberAloneAndRefusesNonAscii) {
  struct Case {
    std::optional<std::string> header;
    UserInfo info;
  };
  // Each key is read on its own, and a bad value zeroes only that field. Keys match
  // case-sensitively, and the last duplicate wins. Spaces, tabs and a leading plus are allowed. A
  // value past the uint64 range reads as zero. A single non-ASCII or DEL byte zeroes everything.
  // Fields are upload, download, total, expire.
  const Case cases[] = {
      {std::nullopt, {}},
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"upload=10; download=20; total=abc; expire=1700000000", {10, 20, 0, 1700000000}},
      {" upload = +5 ;\tdownload=\t7\t;;junk;=9;expire", {5, 7, 0, 0}},
      {"total=18446744073709551615", {0, 0, 18446744073709551615ull, 0}},
      {"total=18446744073709551616", {}},
      {"total=-1;upload=+;download=", {}},
      {"upload=1;upload=2;Upload=3", {2, 0, 0, 0}},
      {"upload=1;download=2ы", {}},  // a byte outside ASCII anywhere: all zero
      {"upload=1;download=2\x7f", {}},
      {"upload=1==2", {0, 0, 0, 0}},  // the number text is "=2"
  };
  for (const auto& c : cases) {
    // The view points into the case's string, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(parse_subscription_userinfo(h), c.info) << c.header.value_or("<none>");
  }
}

TEST(ProfileTitle, PlainOrBase64) {
  const std::string russian = "Моя подписка";
  // Only the exact lowercase "base64:" prefix is decoded, with blanks after it trimmed, padding
  // required and bad UTF-8 repaired. Other titles are kept verbatim, spaces included, when they
  // are printable ASCII, and are empty otherwise.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" My VPN ", " My VPN "},
      {"base64:" + base64_encode(russian), russian},
      {"base64:  " + base64_encode(russian) + "\t", russian},
      {"base64:" + base64_encode("a\xFF"), "a\xEF\xBF\xBD"},
      {"base64:!!!", ""},
      {"base64:QQ", ""},  // padding required
      {"BASE64:QQ==", "BASE64:QQ=="},
      {"Моя", ""},  // not printable ASCII
  };
  for (const auto& [header, title] : cases) {
    std::optional<std::string_view> h;
    if (header) h = *header;
    EXPECT_EQ(parse_profile_title(h), title) << header.value_or("<none>");
  }
}

}  // namespace
}  // namespace rvpn
