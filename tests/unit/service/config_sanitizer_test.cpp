#include "config_sanitizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace rvpn {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRules = "/srv/data/rules";
constexpr std::string_view kLog = "/srv/data/core.log";
constexpr std::string_view kCache = "/srv/data/cache.db";

Result<json> sanitize(std::string_view text) {
  return sanitize_config(text, kRules, kLog, kCache);
}

json sanitized(std::string_view text) {
  Result<json> r = sanitize(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

std::string fail_text(std::string_view text) {
  Result<json> r = sanitize(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

const std::string kApi =
    R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s3cret"}})";

TEST(ConfigSanitizer, EmptyObjectGetsOnlyTheServiceSections) {
  EXPECT_EQ(sanitized("{}"),
            json::parse(R"({"experimental":{"cache_file":{"enabled":true,"path":"/srv/data/cache.db"}},
      "log":{"level":"warn","output":"/srv/data/core.log","timestamp":true}})"));
}

TEST(ConfigSanitizer, RefusesInOrderOfItsChecks) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"", "настройки ядра: …"},
      {"{} {}", "настройки ядра: …"},
      {"[1]", "настройки ядра: не объект"},
      {"\"x\"", "настройки ядра: не объект"},
      {std::string(128, '[') + std::string(128, ']'), "настройки ядра: recursion limit…"},
      {R"({"inbounds":[{"type":"mixed"}]})", "служба запускает только режим TUN"},
      {R"({"inbounds":[{"type":"TUN"}]})", "служба запускает только режим TUN"},
      {R"({"inbounds":[{"type":"tun"},3]})", "служба запускает только режим TUN"},
      {R"({"inbounds":{"type":"mixed"}})", "служба запускает только режим TUN"},
      {R"({"outbounds":[{"type":"socks"}]})", "исходящий типа \"socks\" не разрешён"},
      {R"({"outbounds":[{"tag":"x"}]})", "исходящий типа null не разрешён"},
      {R"({"outbounds":[7]})", "исходящий типа null не разрешён"},
      {R"({"outbounds":[{"type":5}]})", "исходящий типа 5 не разрешён"},
      {R"({"outbounds":"direct"})", "исходящий типа null не разрешён"},
      {R"({"dns":{"servers":[{"type":"dhcp"}]}})", "недопустимый DNS-сервер"},
      {R"({"dns":{"servers":{"type":"udp"}}})", "недопустимый DNS-сервер"},
      {R"({"experimental":{"clash_api":null}})", "API ядра должен слушать 127.0.0.1"},
      {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","secret":"s"}}})",
       "API ядра должен слушать 127.0.0.1"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
       "API ядра должен быть защищён секретом"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":""}}})",
       "API ядра должен быть защищён секретом"},
      // The first fault in check order wins.
      {R"({"experimental":{"clash_api":null},"dns":{"servers":[{}]},"outbounds":[{}],"inbounds":[{}]})",
       "служба запускает только режим TUN"},
      {R"({"experimental":{"clash_api":null},"dns":{"servers":[{}]},"outbounds":[{}]})",
       "исходящий типа null не разрешён"},
      {R"({"experimental":{"clash_api":null},"dns":{"servers":[{}]}})", "недопустимый DNS-сервер"},
  };
  for (const auto& c : cases) {
    std::string got = fail_text(c.text);
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << c.text << " gave: " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(ConfigSanitizer, BoundsWhatItBuildsAndWhatItSays) {
  // A text of tiny values that parsing would blow up far beyond its size is refused unparsed.
  std::string empties = "[";
  for (int i = 0; i < 300000; ++i) empties += "{},";
  empties += "{}]";
  EXPECT_EQ(fail_text(empties), "настройки ядра: слишком большой текст");
  // A long token the parser stops at is not quoted whole.
  const std::string unterminated = "\"" + std::string(1u << 20, 'a');
  const std::string said = fail_text(unterminated);
  EXPECT_TRUE(said.starts_with("настройки ядра: ")) << said.substr(0, 200);
  EXPECT_LT(said.size(), 400u);
  // A configuration of the usual kind passes.
  std::string rules = R"({"route":{"rules":[{"domain_suffix":[)";
  for (int i = 0; i < 20000; ++i) rules += "\"site" + std::to_string(i) + ".example\",";
  rules += R"("last.example"]}]}})";
  EXPECT_TRUE(sanitize(rules).ok());
}

TEST(ConfigSanitizer, ControllerPortRules) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:9090", true},   {"127.0.0.1:+9090", true}, {"127.0.0.1:0", true},
      {"127.0.0.1:00080", true},  {"127.0.0.1:65535", true}, {"127.0.0.1:", false},
      {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},   {"127.0.0.1:+", false},
      {"127.0.0.1: 80", false},   {"127.0.0.1:80 ", false},  {"0.0.0.0:9090", false},
      {"127.0.0.10:80", false},
  };
  for (const auto& [controller, ok] : cases) {
    json in = {{"experimental",
                {{"clash_api", {{"external_controller", controller}, {"secret", "x"}, {"extra", 1}}}}}};
    Result<json> r = sanitize(in.dump());
    ASSERT_EQ(r.ok(), ok) << controller;
    if (ok) {
      EXPECT_EQ((*r)["experimental"]["clash_api"],
                (json{{"external_controller", controller}, {"secret", "x"}}));
    }
  }
}

TEST(ConfigSanitizer, ScrubsFileAndInterfaceKeysAtAnyDepth) {
  json out = sanitized(R"({
    "outbounds":[{"type":"vless","path":"/x","public_key":"pk","bind_interface":"eth0","tls":{"certificate":"c",
      "certificate_path":"/etc/shadow","key":"k","server_name":"s"},
      "transport":{"type":"ws","path":"/ws","inner":{"path":"/deep"}}},
      {"type":"vless","transport":{"path":"C:/x"}},{"type":"vless","transport":{"path":"a\\b"}},
      {"type":"vless","transport":{"path":"rel"}},{"type":"vless","transport":{"path":""}},
      {"type":"vless","transport":{"path":5}},{"type":"direct","list":[{"output":"o","_path":"p","ok":1}]}],
    "experimental":{"external_ui":"/ui","external_ui_download_url":"u","clash_api":{
      "external_controller":"127.0.0.1:1","secret":"s","external_ui":"/ui"}},
    "other":{"x":1}})");
  EXPECT_EQ(out["outbounds"], json::parse(R"([
    {"type":"vless","public_key":"pk","tls":{"server_name":"s"},"transport":{"type":"ws","path":"/ws","inner":{}}},
    {"type":"vless","transport":{}},{"type":"vless","transport":{}},{"type":"vless","transport":{}},
    {"type":"vless","transport":{}},{"type":"vless","transport":{}},{"type":"direct","list":[{"ok":1}]}])"));
  EXPECT_FALSE(out.contains("other"));
  EXPECT_EQ(out["experimental"]["clash_api"],
            (json{{"external_controller", "127.0.0.1:1"}, {"secret", "s"}}));
}

TEST(ConfigSanitizer, RebuildsRuleSetsInTheRulesFolder) {
  json out = sanitized(R"({"route":{"final":"proxy","rule_set":[
    {"type":"remote","tag":"geoip-ru","url":"https://x/geoip.srs","download_detour":"direct"},
    {"type":"local","tag":"a.b","path":"/etc/passwd"},{"type":"local","tag":"a/b"},{"type":"local"},
    {"tag":")" + std::string(65, 'a') +
                       R"("},{"tag":"geoip-ru"},5]}})");
  EXPECT_EQ(out["route"], json::parse(R"({"final":"proxy","rule_set":[
    {"format":"binary","path":"/srv/data/rules/geoip-ru.srs","tag":"geoip-ru","type":"local"},
    {"format":"binary","path":"/srv/data/rules/geoip-ru.srs","tag":"geoip-ru","type":"local"}]})"));

  EXPECT_EQ(sanitized(R"({"route":{}})")["route"], json::parse(R"({"rule_set":[]})"));
  EXPECT_EQ(sanitized(R"({"route":5})")["route"], json(5));
  Result<json> slash = sanitize_config(R"({"route":{"rule_set":[{"tag":"t"}]}})", "/r//", kLog, kCache);
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ((*slash)["route"]["rule_set"][0]["path"], "/r/t.srs");
}

TEST(ConfigSanitizer, RepeatedKeyCountsOnceWithItsLastValue) {
  json out = sanitized(R"({"outbounds":[{"type":"socks","type":"direct"}],"dns":{"final":"a","final":"b"}})");
  EXPECT_EQ(out["outbounds"], json::parse(R"([{"type":"direct"}])"));
  EXPECT_EQ(out["dns"], json::parse(R"({"final":"b"})"));
}

TEST(ConfigSanitizer, ClientTunConfigurationChangesOnlyItsPaths) {
  std::ifstream f(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  ASSERT_FALSE(text.empty());
  std::string expected = text;
  for (auto [from, to] :
       {std::pair{std::string_view("{RULES}"), kRules}, {"{LOG}", kLog}, {"{CACHE}", kCache}}) {
    for (std::size_t at; (at = expected.find(from)) != std::string::npos;)
      expected.replace(at, from.size(), to);
  }
  EXPECT_EQ(sanitized(text), json::parse(expected));
}

}  // namespace
}  // namespace rvpn
