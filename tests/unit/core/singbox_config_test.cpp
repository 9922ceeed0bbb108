/*
 * Checks that build_singbox_config turns a ConfigInputs value into the core's JSON configuration.
 * Two golden tests pin the whole output text: the tun example in compact form and the proxy
 * example in pretty form. Each other test copies example_inputs, changes one or two inputs, and
 * inspects the affected part of the tree, looking outbounds up by tag through outbound(). The last
 * test covers the core_interface helpers for the command line, the control-API delay path and the
 * failure-log check. Tests share no state: every case builds fresh inputs.
 */
#include "singbox_config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core_interface.h"

namespace rvpn {
namespace {

using json = nlohmann::json;

// Used only for proxy-mode inputs; tun-mode inputs put the placeholder constants in these paths
// instead, so the two golden files differ there.
const char* const kDataDir = "/home/user/.local/share/example.rorevoru.vpn";

// Fills only key, name, host, port, uuid, network and security; every other field keeps its Server
// default, which later tests rely on (for example the empty public_key and short_id in a bare
// reality block).
Server make_server(std::string key, std::string name, std::string network, std::string security) {
  Server s;
  s.key = std::move(key);
  s.name = std::move(name);
  // Reads s.key rather than the parameter, which has already been moved from; key "a" gives host
  // "host-of-a" and uuid "uuid-of-a".
  s.host = "host-of-" + s.key;
  s.port = 443;
  s.uuid = "uuid-of-" + s.key;
  s.network = std::move(network);
  s.security = std::move(security);
  return s;
}

// The inputs of the documented example: an XHTTP + REALITY server, an LTE TCP + TLS server, an
// application excluded from the VPN, one always-proxied domain, and both default rule sets on disk.
ConfigInputs example_inputs(Mode mode) {
  ConfigInputs in;
  // Key and name hold non-ASCII UTF-8 bytes, so both golden files carry non-ASCII outbound tags
  // and names.
  Server n = make_server("\xD0\x9D\xD0\xB8\xD0\xB4\xD0\xB5\xD1\x80\xD0\xBB\xD0\xB0\xD0\xBD\xD0\xB4\xD1\x8B",
                         "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 Amsterdam", "xhttp", "reality");
  n.country = "NL";
  n.host = "nl.example.net";
  n.uuid = "11111111-2222-3333-4444-555555555555";
  n.sni = "www.example.com";
  n.public_key = "pubKeyN";
  n.short_id = "ab12";
  Server m = make_server("moscow-lte", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 LTE", "tcp", "tls");
  m.host = "198.51.100.7";
  m.port = 8443;
  m.uuid = "66666666-7777-8888-9999-000000000000";
  m.sni = "m.example.net";
  m.fingerprint = "firefox";
  in.servers = {n, m};
  in.settings.mode = mode;
  // The empty entry is dropped from process_name when the rule is built, as the ApplicationFilter
  // cases show.
  in.settings.app_filter = {FilterMode::except, {"game.exe", ""}};
  in.settings.always_proxy = {"example.org"};
  in.routing.direct_domain_suffix = {"ru"};
  in.available_tags = {"geosite-category-ru", "geoip-ru"};
  in.clash_secret = "0123456789abcdef0123456789abcdef";
  in.clash_port = 19190;
  in.mixed_port = 12080;
  // Tun inputs use the placeholder constants for the rule-set folder, log and cache; proxy inputs
  // use real paths under kDataDir.
  if (mode == Mode::tun) {
    in.rule_set_dir = kRulesPlaceholder;
    in.log_path = kLogPlaceholder;
    in.cache_path = kCachePlaceholder;
  } else {
    in.rule_set_dir = std::string(kDataDir) + "/rules";
    in.log_path = std::string(kDataDir) + "/core.log";
    in.cache_path = std::string(kDataDir) + "/cache.db";
  }
  return in;
}

std::string golden(const std::string& name) {
  // Read in binary mode so the comparison is byte for byte, line endings included; a missing file
  // reads as "" and so fails the comparison rather than throwing.
  std::ifstream f(std::string(RVPN_TEST_DATA_DIR) + "/config/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Linear search by tag. It throws when no outbound matches, so a missing outbound fails the test
// with a message. The returned reference points into config, which must outlive it.
const json& outbound(const json& config, std::string_view tag) {
  for (const json& o : config["outbounds"]) {
    if (o["tag"] == tag) return o;
  }
  throw std::runtime_error("no outbound " + std::string(tag));
}

TEST(SingboxConfigGolden, TunModeIsTheCompactExample) {
  EXPECT_EQ(config_text_compact(build_singbox_config(example_inputs(Mode::tun))), golden("tun_example.json"));
}

TEST(SingboxConfigGolden, ProxyModeIsThePrettyTwin) {
  EXPECT_EQ(config_text_pretty(build_singbox_config(example_inputs(Mode::proxy))),
            golden("proxy_example.json"));
}

TEST(SingboxConfig, NoServers) {
  ConfigInputs in = example_inputs(Mode::tun);
  in.servers.clear();
  in.settings.server = "moscow-lte";
  const json c = build_singbox_config(in);
  // With no servers, only the auto, proxy and direct groups remain, in that order.
  ASSERT_EQ(c["outbounds"].size(), 3u);
  EXPECT_EQ(outbound(c, "auto")["outbounds"].dump(), "[]");
  EXPECT_EQ(outbound(c, "proxy")["outbounds"], json::array({"auto"}));
  // A configured server that is not in the list falls back to "auto" as the default.
  EXPECT_EQ(outbound(c, "proxy")["default"], "auto");
  EXPECT_EQ(c["outbounds"][2], json({{"tag", "direct"}, {"type", "direct"}}));
}

// Any name containing "lte" in any letter case ("Fast lte", "LtE two") is left out of the auto
// group. When every server is such a server, all of them go in. The proxy selector lists "auto"
// and then every key in input order.
TEST(SingboxConfig, AutomaticGroupLeavesOutLteUnlessAllAreLte) {
  ConfigInputs in = example_inputs(Mode::tun);
  in.servers = {make_server("a", "Fast lte", "tcp", ""), make_server("b", "Plain", "tcp", ""),
                make_server("c", "LtE two", "tcp", "")};
  json c = build_singbox_config(in);
  EXPECT_EQ(outbound(c, "auto")["outbounds"], json::array({"b"}));
  EXPECT_EQ(outbound(c, "proxy")["outbounds"], json::array({"auto", "a", "b", "c"}));
  // Removing "b" leaves only LTE servers, so auto takes both "a" and "c".
  in.servers.erase(in.servers.begin() + 1);
  c = build_singbox_config(in);
  EXPECT_EQ(outbound(c, "auto")["outbounds"], json::array({"a", "c"}));
}

TEST(SingboxConfig, SelectorDefault) {
  struct Case {
    std::string server, expected;
  };
  // Only an exact-case key of an existing server is kept. "auto", "", an unknown key and
  // "MOSCOW-LTE" all give "auto".
  const Case cases[] = {
      {"auto", "auto"}, {"", "auto"}, {"gone", "auto"}, {"MOSCOW-LTE", "auto"}, {"moscow-lte", "moscow-lte"}};
  for (const Case& c : cases) {
    ConfigInputs in = example_inputs(Mode::proxy);
    in.settings.server = c.server;
    EXPECT_EQ(outbound(build_singbox_config(in), "proxy")["default"], c.expected) << c.server;
  }
}

// Network and security are matched case-sensitively. "XHTTP", "TLS", "none" and empty values give
// a bare vless outbound with no tls, transport or flow.
TEST(SingboxConfig, SecurityAndNetworkVariants) {
  Server x = make_server("x", "x", "xhttp", "tls");
  x.flow = "xtls-rprx-vision";
  x.path = "/p";
  x.mode = "packet-up";
  x.http_host = "cdn.example.com";
  const Server variants[] = {x, make_server("r", "r", "grpc", "reality"), make_server("e", "e", "", ""),
                             make_server("n", "n", "XHTTP", "none"), make_server("o", "o", "tcp", "TLS")};
  ConfigInputs in = example_inputs(Mode::tun);
  in.servers.assign(std::begin(variants), std::end(variants));
  const json c = build_singbox_config(in);
  EXPECT_EQ(outbound(c, "x")["flow"], "xtls-rprx-vision");
  EXPECT_EQ(
      outbound(c, "x")["transport"].dump(),
      R"({"host":"cdn.example.com","mode":"packet-up","path":"/p","type":"xhttp","x_padding_bytes":"100-1000"})");
  EXPECT_FALSE(outbound(c, "x")["tls"].contains("reality"));
  // A reality server without public_key or short_id still gets an enabled reality block with empty
  // texts and an empty server_name; grpc produces no transport.
  EXPECT_EQ(outbound(c, "r")["tls"]["reality"].dump(), R"({"enabled":true,"public_key":"","short_id":""})");
  EXPECT_EQ(outbound(c, "r")["tls"]["server_name"], "");
  EXPECT_FALSE(outbound(c, "r").contains("transport"));
  for (const char* tag : {"e", "n", "o"}) {
    const json& o = outbound(c, tag);
    EXPECT_FALSE(o.contains("tls")) << tag;
    EXPECT_FALSE(o.contains("transport")) << tag;
    EXPECT_FALSE(o.contains("flow")) << tag;
    EXPECT_EQ(o["type"], "vless") << tag;
    // The port must be emitted as an unsigned JSON number.
    EXPECT_TRUE(o["server_port"].is_number_unsigned()) << tag;
  }
}

TEST(SingboxConfig, FiltersOffDropEveryUserAndDomesticRule) {
  // With filters off, both modes keep only sniffing, private addresses direct and, in tun mode,
  // DNS hijacking. The app filter and always_direct are ignored, and no DNS rules or rule sets are
  // emitted.
  for (Mode mode : {Mode::tun, Mode::proxy}) {
    ConfigInputs in = example_inputs(mode);
    in.settings.filters = false;
    in.settings.app_filter = {FilterMode::only, {"game.exe"}};
    in.settings.always_direct = {"bank.example"};
    const json c = build_singbox_config(in);
    const std::string expected_rules =
        mode == Mode::tun
            ? R"([{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},{"ip_is_private":true,"outbound":"direct"}])"
            : R"([{"action":"sniff"},{"ip_is_private":true,"outbound":"direct"}])";
    EXPECT_EQ(c["route"]["rules"].dump(), expected_rules);
    EXPECT_EQ(c["dns"]["rules"].dump(), "[]");
    EXPECT_EQ(c["route"]["rule_set"].dump(), "[]");
    EXPECT_EQ(c["route"]["final"], "proxy");
    EXPECT_EQ(c["dns"]["final"], "dns-remote");
  }
}

TEST(SingboxConfig, ApplicationFilter) {
  struct Case {
    Mode mode;
    FilterMode filter;
    std::vector<std::string> apps;
    std::string process_rule;  // "" when there is none
    const char* route_final;
    const char* dns_final;
  };
  // Only tun mode emits a process rule. "only" sends the listed apps to proxy and makes both
  // finals direct. "except" sends them direct. A list with no non-empty name behaves like "all".
  // Proxy mode never filters by application.
  const Case cases[] = {
      {Mode::tun,
       FilterMode::only,
       {"a.exe", "", "b.exe"},
       R"({"outbound":"proxy","process_name":["a.exe","b.exe"]})",
       "direct",
       "dns-direct"},
      {Mode::tun, FilterMode::only, {"", ""}, "", "proxy", "dns-remote"},
      {Mode::tun, FilterMode::only, {}, "", "proxy", "dns-remote"},
      {Mode::tun,
       FilterMode::except,
       {"a.exe"},
       R"({"outbound":"direct","process_name":["a.exe"]})",
       "proxy",
       "dns-remote"},
      {Mode::tun, FilterMode::all, {"a.exe"}, "", "proxy", "dns-remote"},
      {Mode::proxy, FilterMode::only, {"a.exe"}, "", "proxy", "dns-remote"},
      {Mode::proxy, FilterMode::except, {"a.exe"}, "", "proxy", "dns-remote"},
  };
  for (const Case& k : cases) {
    ConfigInputs in = example_inputs(k.mode);
    in.settings.app_filter = {k.filter, k.apps};
    const json c = build_singbox_config(in);
    std::string found;
    for (const json& r : c["route"]["rules"]) {
      // Keeps the last rule that names processes; found stays "" when there is none.
      if (r.contains("process_name")) found = r.dump();
    }
    // The case index comes from the pointer difference to the array start.
    const std::string label = "case " + std::to_string(&k - cases);
    EXPECT_EQ(found, k.process_rule) << label;
    EXPECT_EQ(c["route"]["final"], k.route_final) << label;
    EXPECT_EQ(c["dns"]["final"], k.dns_final) << label;
  }
}

TEST(SingboxConfig, UserDomainListsAndDomesticRules) {
  ConfigInputs in = example_inputs(Mode::proxy);
  in.settings.always_proxy = {"p.example"};
  in.settings.always_direct = {"d.example"};
  in.routing.direct_domain_suffix = {"ru", "su"};
  in.routing.direct_ip_cidr = {"5.0.0.0/8"};
  json c = build_singbox_config(in);
  // Route rules come in this order: sniff, private IPs, always_proxy, always_direct, domestic
  // suffixes, domestic CIDRs, then rule sets.
  EXPECT_EQ(
      c["route"]["rules"].dump(),
      R"([{"action":"sniff"},{"ip_is_private":true,"outbound":"direct"},)"
      R"({"domain_suffix":["p.example"],"outbound":"proxy"},{"domain_suffix":["d.example"],"outbound":"direct"},)"
      R"({"domain_suffix":["ru","su"],"outbound":"direct"},{"ip_cidr":["5.0.0.0/8"],"outbound":"direct"},)"
      R"({"outbound":"direct","rule_set":["geosite-category-ru","geoip-ru"]}])");
  // In DNS, always_direct and the domestic suffixes merge into one dns-direct rule. Only the
  // geosite rule set resolves directly; geoip-ru has no DNS rule.
  EXPECT_EQ(c["dns"]["rules"].dump(), R"([{"domain_suffix":["p.example"],"server":"dns-remote"},)"
                                      R"({"domain_suffix":["d.example","ru","su"],"server":"dns-direct"},)"
                                      R"({"rule_set":["geosite-category-ru"],"server":"dns-direct"}])");

  // With ru_direct off, domestic suffixes, CIDRs and rule sets all go, leaving four route rules.
  in.settings.ru_direct = false;
  c = build_singbox_config(in);
  EXPECT_EQ(
      c["dns"]["rules"].dump(),
      R"([{"domain_suffix":["p.example"],"server":"dns-remote"},{"domain_suffix":["d.example"],"server":"dns-direct"}])");
  EXPECT_EQ(c["route"]["rule_set"].dump(), "[]");
  EXPECT_EQ(c["route"]["rules"].size(), 4u);
}

TEST(SingboxConfig, RuleSetsNeedAValidAvailableTag) {
  ConfigInputs in = example_inputs(Mode::tun);
  // A rule set is defined only when its tag is in available_tags and is a valid tag. "bad tag" is
  // dropped though it is available, "missing" is dropped as unavailable, and duplicates are kept.
  in.routing.direct_rule_sets = {{"geosite-x", "u"}, {"geosite", "u"}, {"Geosite-y", "u"}, {"geoip-ru", "u"},
                                 {"geosite-x", "u"}, {"bad tag", "u"}, {"missing", "u"},   {"geosit", "u"}};
  in.available_tags = {"geosite-x", "geosite", "Geosite-y", "geoip-ru", "bad tag", "geosit"};
  json c = build_singbox_config(in);
  std::vector<std::string> defined;
  for (const json& r : c["route"]["rule_set"]) defined.push_back(r["tag"]);
  EXPECT_EQ(defined, (std::vector<std::string>{"geosite-x", "geosite", "Geosite-y", "geoip-ru", "geosite-x",
                                               "geosit"}));
  // DNS takes only tags starting with lowercase "geosite", so "Geosite-y", "geosit" and "geoip-ru"
  // are left out.
  EXPECT_EQ(c["dns"]["rules"].back().dump(),
            R"({"rule_set":["geosite-x","geosite","geosite-x"],"server":"dns-direct"})");

  // With no available tags, no rule set appears in route or DNS rules.
  in.available_tags.clear();
  c = build_singbox_config(in);
  EXPECT_EQ(c["route"]["rule_set"].dump(), "[]");
  for (const json& r : c["route"]["rules"]) EXPECT_FALSE(r.contains("rule_set")) << r.dump();
  for (const json& r : c["dns"]["rules"]) EXPECT_FALSE(r.contains("rule_set")) << r.dump();
}

TEST(SingboxConfig, RuleSetFolderWithTrailingSeparators) {
  ConfigInputs in = example_inputs(Mode::proxy);
  in.rule_set_dir = "/data/rules//";
  // Trailing separators are trimmed before the file name "<tag>.srs" is appended. The second rule
  // set is geoip-ru.
  EXPECT_EQ(build_singbox_config(in)["route"]["rule_set"][1]["path"], "/data/rules/geoip-ru.srs");
  in.rule_set_dir = "C:\\data\\rules\\\\/";
  // A folder with backslashes is joined with a backslash, whatever separators trailed it.
  EXPECT_EQ(build_singbox_config(in)["route"]["rule_set"][1]["path"], "C:\\data\\rules\\geoip-ru.srs");
}

TEST(SingboxConfig, Ipv6) {
  ConfigInputs in = example_inputs(Mode::tun);
  in.ipv6 = true;
  json c = build_singbox_config(in);
  // IPv6 adds a second address to the tun inbound.
  EXPECT_EQ(c["inbounds"][0]["address"], json::array({"172.19.0.1/30", "fdfe:dcba:9877::1/126"}));
  // The DNS strategy stays prefer_ipv4 in both modes, and the proxy inbound has no address at all.
  EXPECT_EQ(c["dns"]["strategy"], "prefer_ipv4");
  in.settings.mode = Mode::proxy;
  c = build_singbox_config(in);
  EXPECT_FALSE(c["inbounds"][0].contains("address"));
  EXPECT_EQ(c["dns"]["strategy"], "prefer_ipv4");
}

TEST(SingboxConfig, InvalidUtf8FromTheSystemStillPrints) {
  ConfigInputs in = example_inputs(Mode::proxy);
  in.log_path = "/home/\xFF/core.log";
  in.servers[0].key = "k\xC3";
  const json c = build_singbox_config(in);
  // Invalid bytes from the system, such as a stray 0xFF or the cut lead byte 0xC3, become the
  // replacement character. This lets dump(), which throws on invalid UTF-8 by default, succeed.
  EXPECT_EQ(c["log"]["output"], "/home/\xEF\xBF\xBD/core.log");
  EXPECT_EQ(c["outbounds"][0]["tag"], "k\xEF\xBF\xBD");
  EXPECT_NO_THROW(c.dump());
  // Pretty and compact text differ only in white space.
  EXPECT_EQ(json::parse(config_text_pretty(c)), json::parse(config_text_compact(c)));
}

TEST(CoreInterface, CommandLineAndControlPaths) {
  const std::filesystem::path program = core::executable_path("/opt/rorevoru");
  EXPECT_EQ(program, "/opt/rorevoru/sing-box");
  // A relative folder still yields an absolute executable path.
  EXPECT_TRUE(core::executable_path("relative/dir").is_absolute());
  EXPECT_EQ(core::run_argv(program, "/d/config.json", "/d"),
            (std::vector<std::string>{"/opt/rorevoru/sing-box", "run", "-c", "/d/config.json", "-D", "/d"}));
  // Keys are the configuration's outbound tags and may hold Cyrillic letters, spaces or '/'.
  EXPECT_EQ(core::delay_path("\xD0\x9C\xD1\x81\xD0\xBA 1/2", kLatencyCheckUrl),
            "/proxies/%D0%9C%D1%81%D0%BA%201%2F2/"
            "delay?timeout=5000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
  // The tag and the URL are each percent-encoded, '/', ' ', '?', '=' and '&' included, and the
  // timeout is fixed at 5000.
  EXPECT_EQ(core::delay_path("de-1", "https://x.test/a?b=c&d"),
            "/proxies/de-1/delay?timeout=5000&url=https%3A%2F%2Fx.test%2Fa%3Fb%3Dc%26d");
  EXPECT_TRUE(core::is_failure_log_line("+0300 2026-01-01 FATAL[0000] start service: bad"));
  EXPECT_TRUE(core::is_failure_log_line("ERROR dns: x"));
  // Only the uppercase words FATAL and ERROR mark a failure line.
  EXPECT_FALSE(core::is_failure_log_line("error fatal Warn"));
}

}  // namespace
}  // namespace rvpn
