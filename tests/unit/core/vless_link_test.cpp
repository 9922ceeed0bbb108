#include "vless_link.h"

#include <gtest/gtest.h>

namespace rvpn {
namespace {

// One link, and either the error it gives or the fields it fills ("" = not checked).
struct LinkCase {
  std::string line;
  std::string error;
  std::string host = "";
  int port = -1;
  std::string name = "";
  std::string country = "";
};

TEST(ParseVlessLink, ErrorsAndFieldsFollowTheCheckOrder) {
  const LinkCase cases[] = {
      {"VLESS://id@h:1", "не vless"},
      {"vmess://id@h:1", "не vless"},
      {"vless://idh:1", "нет @"},
      {"vless://h:1#a@b", "нет @"},    // "@" only in the fragment
      {"vless://h:1?x=a@b", "нет @"},  // "@" only in the query
      {"vless://id@[2001:db8::1]", "плохой IPv6"},
      {"vless://id@[2001:db8::1]443", "плохой IPv6"},
      {"vless://id@host", "нет порта"},
      {"vless://id@", "нет порта"},
      {"vless://id@host:", "плохой порт"},
      {"vless://id@host:+", "плохой порт"},
      {"vless://id@host:-1", "плохой порт"},
      {"vless://id@host:65536", "плохой порт"},
      {"vless://id@host:44a", "плохой порт"},
      {"vless://id@host:443/ws?type=tcp", "плохой порт"},  // a path is no part of the port
      {"vless://@host:443", "нет uuid или адреса"},
      {"vless://id@:443", "нет uuid или адреса"},
      {"vless://id@[]:443", "нет uuid или адреса"},
      // The port is checked before the user part and host.
      {"vless://@:x", "плохой порт"},
      // Transport before security, and the empty-uuid check before both.
      {"vless://@h:1?type=ws&security=bad", "нет uuid или адреса"},
      {"vless://id@h:1?type=ws&security=bad", "транспорт ws не поддерживается"},
      {"vless://id@h:1?type=grpc", "транспорт grpc не поддерживается"},
      {"vless://id@h:1?type=TCP", "транспорт TCP не поддерживается"},
      {"vless://id@h:1?type=xhttp&mode=stream", "режим XHTTP stream не поддерживается"},
      {"vless://id@h:1?type=splithttp&mode=%41uto", "режим XHTTP Auto не поддерживается"},
      {"vless://id@h:1?security=xtls", "защита xtls не поддерживается"},
      {"vless://id@h:1?security=tls&security=TLS", "защита TLS не поддерживается"},
      // Accepted forms.
      {"vless://id@[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"vless://id@2001:db8::1:443", "", "2001:db8::1", 443},
      {"vless://id@host:0", "", "host", 0},
      {"vless://id@host:+443", "", "host", 443},
      {"vless://id@host:00443", "", "host", 443},
      {"vless://id@host:65535", "", "host", 65535},
      {"vless://id@host:443/?type=tcp", "", "host", 443},
      {"vless://id@host:443///", "", "host", 443},
      {"vless://id@1.2.3.4:443", "", "1.2.3.4", 443, "1.2.3.4"},
      {"vless://id@Host.Example:1#%20%20", "", "Host.Example", 1, "Host.Example"},
      {"vless://id@h:1#%F0%9F%87%A9%F0%9F%87%AA%20Germany", "", "h", 1, "Germany", "DE"},
      {"vless://id@h:1#%F0%9F%87%A9%F0%9F%87%AA", "", "h", 1, "h", "DE"},
      {"vless://id@h:1#%F0%9F%87%A9x", "", "h", 1, "\xF0\x9F\x87\xA9x", ""},  // one symbol is no flag
      {"vless://id@h:1#a%F0b", "", "h", 1,
       "a\xEF\xBF\xBD"
       "b"},
      {"vless://id@h:1#%zz+1", "", "h", 1, "%zz+1"},
      {"vless://id@h:1#x#y", "", "h", 1, "x#y"},
  };
  for (const auto& c : cases) {
    Result<Server> r = parse_vless_link(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error(), c.error) << c.line;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
    EXPECT_EQ(r->key, "");
    EXPECT_EQ(r->host, c.host) << c.line;
    EXPECT_EQ(r->port, c.port) << c.line;
    if (!c.name.empty()) {
      EXPECT_EQ(r->name, c.name) << c.line;
    }
    EXPECT_EQ(r->country, c.country) << c.line;
  }
}

TEST(ParseVlessLink, QueryKeysFillTheirFieldsAndTheLastPieceWins) {
  Result<Server> r = parse_vless_link(
      "vless://a%2Bb%20@srv.example:8443?security=tls&security=reality&sni=one&serverName=two&fp=chrome"
      "&pbk=PK&sid=ab&flow=xtls-rprx-vision&type=splithttp&mode=stream-one&path=%2Fp%3Fq&host=h.example"
      "&SNI=ignored&Type=ws&&novalue&extra=1#name");
  ASSERT_TRUE(r.ok()) << r.error();
  Server want;
  want.name = "name";
  want.host = "srv.example";
  want.port = 8443;
  want.uuid = "a+b ";  // decoded, "+" kept, not trimmed
  want.flow = "xtls-rprx-vision";
  want.security = "reality";
  want.sni = "two";
  want.fingerprint = "chrome";
  want.public_key = "PK";
  want.short_id = "ab";
  want.network = "xhttp";
  want.path = "/p?q";
  want.http_host = "h.example";
  want.mode = "stream-one";
  EXPECT_EQ(*r, want);

  EXPECT_EQ(parse_vless_link("vless://id@h:1?serverName=two&sni=one")->sni, "one");
  // tcp keeps any mode unchecked; "raw" and the absent type are tcp; "none" stays apart from "".
  auto tcp = parse_vless_link("vless://id@h:1?type=raw&mode=whatever&security=none");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->network, "tcp");
  EXPECT_EQ(tcp->mode, "whatever");
  EXPECT_EQ(tcp->security, "none");
  EXPECT_EQ(parse_vless_link("vless://id@h:1")->network, "tcp");
  EXPECT_EQ(parse_vless_link("vless://id@h:1")->security, "");
  EXPECT_TRUE(parse_vless_link("vless://id@h:1?type=xhttp&mode=packet-up").ok());
}

TEST(ServerKeyBase, LettersOfAnyScriptAndNumbersStayEverythingElseIsADash) {
  const std::pair<std::string, std::string> cases[] = {
      {"Germany", "germany"},       {"1.2.3.4", "1-2-3-4"}, {"2001:db8::1", "2001-db8--1"},
      {"★★★ --- ★", "server"},      {"", "server"},         {"  Москва №1 ", "москва--1"},
      {"Straße Ⅻ ½", "straße-ⅻ-½"},  // Nl and No count as numbers
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},        // full lower-casing with the final sigma
      {"-Auto-", "auto"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(server_key_base(name), key) << name;
}

TEST(ParseServerLinks, KeysAreUniqueAvoidReservedTagsAndSkipBadLines) {
  const std::string text =
      "vless://id@a:1#%F0%9F%87%A9%F0%9F%87%AA%20Germany\r\n"
      "  \tvless://id@b:2#Germany  \r\n"
      "VLESS://id@skipped:3#Germany\n"
      "\r\n"
      "vless://id@c:3#Germany-2\n"  // its own base, germany-2, is taken already
      "vless://id@d:4#Auto\n"
      "vless://id@e:5#direct\n"
      "vless://id@f:6#proxy-2\n"
      "vless://id@g:7#Proxy\n"
      "vless://id@h:8#★\n"
      "vless://id@i:9#☆\n"
      "vless://id@0.0.0.0:1#Germany\n"
      "vless://id@j:10#Germany\n";
  std::vector<std::string> keys;
  for (const Server& s : parse_server_links(text)) keys.push_back(s.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"germany", "germany-2", "germany-2-2", "auto-2", "direct-2", "proxy-2",
                                      "proxy-3", "server", "server-2", "germany-3", "germany-4"}));
}

TEST(ParseServerLinks, ManyClashingNamesKeepTheirCounters) {
  // 300 names, each three times, interleaved, and a name that takes a counter's key first.
  std::string text = "vless://id@h:1#n7-2\n";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) text += "vless://id@h:1#n" + std::to_string(i) + "\n";
  }
  const std::vector<Server> servers = parse_server_links(text);
  ASSERT_EQ(servers.size(), 901u);
  EXPECT_EQ(servers[0].key, "n7-2");
  for (int i = 0; i < 300; ++i) {
    const std::string base = "n" + std::to_string(i);
    const bool taken = i == 7;  // n7-2 went to the first line
    EXPECT_EQ(servers[1 + i].key, base);
    EXPECT_EQ(servers[301 + i].key, base + (taken ? "-3" : "-2"));
    EXPECT_EQ(servers[601 + i].key, base + (taken ? "-4" : "-3"));
  }
}

TEST(ParseServerLinks, LinelessBodiesReserveLittle) {
  // Room is kept for the servers a body can hold, not for every line: a megabyte of line feeds must
  // not reserve half a gigabyte of records.
  const std::string blank(1 << 20, '\n');
  const std::vector<Server> servers = parse_server_links(blank);
  EXPECT_TRUE(servers.empty());
  EXPECT_LE(servers.capacity(), blank.size() / 14 + 1);
}

TEST(ParseServerLinks, LineEndsAndLastLine) {
  EXPECT_EQ(parse_server_links("vless://id@a:1\nvless://id@b:2\n").size(), 2u);
  EXPECT_EQ(parse_server_links("vless://id@a:1\r\nvless://id@b:2").size(), 2u);
  // A lone carriage return does not end a line: the two links are one (odd) line.
  EXPECT_EQ(parse_server_links("vless://id@a:1\rvless://id@b:2").size(), 1u);
  EXPECT_TRUE(parse_server_links("").empty());
}

}  // namespace
}  // namespace rvpn
