/*
 * Tests for sanitize_config, which parses a configuration text for the proxy core and either
 * refuses it with an error text or returns a rewritten JSON that points the log, cache and rule
 * sets at folders the service owns. Every test goes through one of three helpers that pass the
 * same three fixed paths: sanitize returns the raw Result, sanitized expects acceptance, and
 * fail_text expects refusal. Later tests use a small model of how the core folds letter case
 * (core_folded, as_core_reads) to compare outputs the way the core would read them. With that
 * model they check that respelling keys never changes what the core ends up reading.
 */
#include "config_sanitizer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace rvpn {
namespace {

using json = nlohmann::json;

// Rules folder, log file and cache file for every call. The expected JSON literals below repeat
// these exact strings, so changing a constant means editing those literals too.
constexpr std::string_view kRules = "/srv/data/rules";
constexpr std::string_view kLog = "/srv/data/core.log";
constexpr std::string_view kCache = "/srv/data/cache.db";

// Argument order is text, rules folder, log file, cache file, as the expected outputs show: log
// output equals kLog and cache_file.path equals kCache.
Result<json> sanitize(std::string_view text) {
  return sanitize_config(text, kRules, kLog, kCache);
}

// On refusal, records a failure that shows both the input and the error. It then returns a null
// json, so the caller gets a mismatch instead of dereferencing a failed Result.
json sanitized(std::string_view text) {
  Result<json> r = sanitize(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json();
}

// On acceptance, records a failure and returns an empty string, so a following equality check
// fails too.
std::string fail_text(std::string_view text) {
  Result<json> r = sanitize(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

const std::string kApi =
    R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s3cret"}})";

// With nothing to keep, the output has only the forced sections: log at level warn with timestamps
// to the service log, and an enabled cache file at the service path. There is no route, inbounds
// or clash_api.
TEST(ConfigSanitizer, EmptyObjectGetsOnlyTheServiceSections) {
  EXPECT_EQ(sanitized("{}"),
            json::parse(R"({"experimental":{"cache_file":{"enabled":true,"path":"/srv/data/cache.db"}},
      "log":{"level":"warn","output":"/srv/data/core.log","timestamp":true}})"));
}

// The last three cases pin the order of checks: parse, object, inbounds, outbounds, DNS servers,
// then clash_api. Each of them drops the earliest fault and expects the next one to be reported.
TEST(ConfigSanitizer, RefusesInOrderOfItsChecks) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or a prefix when it ends in "…"
  };
  // Inbound types are compared exactly, so "TUN" is refused. A non-object entry, or inbounds that
  // is not an array, is refused as well. A missing or non-string outbound type is shown in the
  // message as its JSON dump (null, 5). A clash_api of null is refused, not treated as absent.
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
    // "…" is three bytes in UTF-8, so the prefix drops three bytes and not one. "настройки ядра:
    // …" becomes "настройки ядра: ".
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
  // 300000 copies of "{}," plus "{}]" give 300001 empty objects in about 900 KB. The accepted
  // rules text at the end holds 20001 strings in roughly 390 KB.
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
    // The "extra" key shows that the accepted clash_api is rebuilt with only external_controller
    // and secret.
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

// Dropped keys include bind_interface, output, _path, the tls certificate and key fields, and
// external_ui with its download URL. A plain "path" is also dropped, except directly inside a
// transport. Matching is by whole key: public_key and server_name stay.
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
  // A transport path survives only as a string starting with '/'. "C:/x", "a\\b", "rel", "" and 5
  // all go. The nested inner.path goes too, because it is not the transport's own key.
  EXPECT_EQ(out["outbounds"], json::parse(R"([
    {"type":"vless","public_key":"pk","tls":{"server_name":"s"},"transport":{"type":"ws","path":"/ws","inner":{}}},
    {"type":"vless","transport":{}},{"type":"vless","transport":{}},{"type":"vless","transport":{}},
    {"type":"vless","transport":{}},{"type":"vless","transport":{}},{"type":"direct","list":[{"ok":1}]}])"));
  // An unknown top-level section is dropped, while unknown nested keys such as "list" and "ok"
  // stay.
  EXPECT_FALSE(out.contains("other"));
  EXPECT_EQ(out["experimental"]["clash_api"],
            (json{{"external_controller", "127.0.0.1:1"}, {"secret", "s"}}));
}

// Each surviving rule-set entry is rebuilt as a local binary file at <rules>/<tag>.srs, and url
// and download_detour are dropped. Entries are skipped when the tag has a dot or slash, the tag is
// missing, the tag is 65 characters, or the entry is not an object. The repeated tag geoip-ru is
// kept twice.
TEST(ConfigSanitizer, RebuildsRuleSetsInTheRulesFolder) {
  json out = sanitized(R"({"route":{"final":"proxy","rule_set":[
    {"type":"remote","tag":"geoip-ru","url":"https://x/geoip.srs","download_detour":"direct"},
    {"type":"local","tag":"a.b","path":"/etc/passwd"},{"type":"local","tag":"a/b"},{"type":"local"},
    {"tag":")" + std::string(65, 'a') +
                       R"("},{"tag":"geoip-ru"},5]}})");
  EXPECT_EQ(out["route"], json::parse(R"({"final":"proxy","rule_set":[
    {"format":"binary","path":"/srv/data/rules/geoip-ru.srs","tag":"geoip-ru","type":"local"},
    {"format":"binary","path":"/srv/data/rules/geoip-ru.srs","tag":"geoip-ru","type":"local"}]})"));

  // A route object without rule_set gains an empty one. A non-object route passes through
  // unchanged.
  EXPECT_EQ(sanitized(R"({"route":{}})")["route"], json::parse(R"({"rule_set":[]})"));
  EXPECT_EQ(sanitized(R"({"route":5})")["route"], json(5));
  // Trailing slashes on the rules folder collapse: "/r//" with tag t gives "/r/t.srs".
  Result<json> slash = sanitize_config(R"({"route":{"rule_set":[{"tag":"t"}]}})", "/r//", kLog, kCache);
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ((*slash)["route"]["rule_set"][0]["path"], "/r/t.srs");
}

TEST(ConfigSanitizer, RepeatedKeyCountsOnceWithItsLastValue) {
  // Duplicate keys keep their last value, so the outbound is checked as "direct" and passes. The
  // output has one "type" and one "final".
  json out = sanitized(R"({"outbounds":[{"type":"socks","type":"direct"}],"dns":{"final":"a","final":"b"}})");
  EXPECT_EQ(out["outbounds"], json::parse(R"([{"type":"direct"}])"));
  EXPECT_EQ(out["dns"], json::parse(R"({"final":"b"})"));
}

// The proxy core matches keys without regard to letter case; besides ASCII, its case folding takes
// the Kelvin sign to "k" and the long s to "s".
std::string core_folded(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    if (key.substr(i).starts_with("\u212A")) {
      out += 'k';
      i += std::string_view("\u212A").size();
    } else if (key.substr(i).starts_with("\u017F")) {
      out += 's';
      i += std::string_view("\u017F").size();
    } else {
      // Any other byte is lowered on its own. Other multibyte letters pass through byte by byte,
      // unchanged apart from this.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i++])));
    }
  }
  return out;
}

// Upper case, with every "k" and "s" written as the non-ASCII letter the core folds to it.
std::string exotic_case(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == 'k') {
      out += "\u212A";
    } else if (c == 's') {
      out += "\u017F";
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// ASCII only. Bytes of non-ASCII letters are left as they are.
std::string upper_case(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// `value` with every key rewritten by `spell`.
json respelled(const json& value, std::string (*spell)(std::string_view)) {
  if (value.is_array()) {
    json out = json::array();
    for (const json& e : value) out.push_back(respelled(e, spell));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  // If two keys respell to the same string, the one visited later overwrites the earlier.
  for (auto it = value.begin(); it != value.end(); ++it) out[spell(it.key())] = respelled(*it, spell);
  return out;
}

// `value` as the core reads it: every key folded. Two keys of one object that the core would read
// as one must not both be there.
json as_core_reads(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const json& e : value) out.push_back(as_core_reads(e));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string key = core_folded(it.key());
    // A collision here means the sanitizer wrote two keys that the core would merge, which the
    // tests treat as a failure.
    EXPECT_FALSE(out.contains(key)) << "two keys read as " << key << " in " << value.dump();
    out[key] = as_core_reads(*it);
  }
  return out;
}

// What the service writes for a configuration, as the core reads it; or its refusal.
std::string core_reads(std::string_view text) {
  Result<json> r = sanitize(text);
  // Refusals are prefixed so that an accepted output and a refusal can never compare equal.
  return r.ok() ? as_core_reads(*r).dump() : "refused: " + r.error();
}

// Each row's key in lower case sets the expected reading. Every variant must give the same
// reading, whether that is the same output or the same refusal.
TEST(ConfigSanitizer, KeysInAnotherLetterCaseAreHandledLikeTheirLowerCase) {
  struct Row {
    std::string_view where;  // "@" stands for the key
    std::string_view key;
    std::vector<std::string_view> variants;
  };
  const Row rows[] = {
      {R"({"outbounds":[{"type":"vless","tls":{"@":"/etc/shadow"}}]})",
       "certificate_path",
       {"Certificate_Path", "CERTIFICATE_PATH"}},
      {R"({"outbounds":[{"type":"vless","tls":{"@":"/etc/shadow"}}]})",
       "key_path",
       {"Key_Path", "\u212Aey_path"}},
      {R"({"outbounds":[{"type":"vless","tls":{"@":"pem"}}]})", "key", {"Key", "KEY", "\u212Aey"}},
      {R"({"outbounds":[{"type":"vless","tls":{"@":"pem"}}]})", "certificate", {"Certificate"}},
      {R"({"outbounds":[{"type":"vless","@":"eth0"}]})", "bind_interface", {"Bind_Interface"}},
      {R"({"route":{"geoip":{"@":"/etc/cron.d/x"}}})", "path", {"Path", "PATH"}},
      {R"({"route":{"x":{"@":"/etc/cron.d/x"}}})", "_path", {"_PATH"}},
      {R"({"dns":{"x":{"@":"/etc/x"}}})", "output", {"Output"}},
      {R"({"route":{"@":"/ui"}})", "external_ui", {"External_UI"}},
      {R"({"route":{"@":"u"}})", "external_ui_download_url", {"EXTERNAL_UI_download_url"}},
      {R"({"outbounds":[{"type":"vless","@":{"path":"/ws"}}]})",
       "transport",
       {"Transport", "TRAN\u017FPORT"}},
      {R"({"outbounds":[{"type":"vless","transport":{"@":"/ws"}}]})", "path", {"Path"}},
      {R"({"outbounds":[{"type":"vless","transport":{"@":"C:/x"}}]})", "path", {"PATH"}},
      {R"({"@":{"level":"debug","output":"/etc/x"}})", "log", {"Log", "LOG"}},
      {R"({"@":[{"type":"mixed"}]})", "inbounds", {"Inbounds", "INBOUND\u017F"}},
      {R"({"inbounds":[{"@":"tun"}]})", "type", {"Type"}},
      {R"({"inbounds":[{"@":"mixed"}]})", "type", {"TYPE"}},
      {R"({"@":[{"type":"socks"}]})", "outbounds", {"Outbounds"}},
      {R"({"outbounds":[{"@":"socks"}]})", "type", {"Type"}},
      {R"({"outbounds":[{"@":"direct"}]})", "type", {"TYPE"}},
      {R"({"@":{"servers":[{"type":"dhcp"}]}})", "dns", {"DNS", "Dn\u017F"}},
      {R"({"dns":{"@":[{"type":"dhcp"}]}})", "servers", {"Servers"}},
      {R"({"dns":{"servers":[{"@":"dhcp"}]}})", "type", {"Type"}},
      {R"({"@":{"rule_set":[{"type":"remote","tag":"t","url":"https://x"}]}})", "route", {"Route"}},
      {R"({"route":{"@":[{"type":"remote","tag":"t","url":"https://x"}]}})", "rule_set", {"Rule_Set"}},
      {R"({"route":{"rule_set":[{"type":"remote","@":"t","url":"https://x"}]}})", "tag", {"Tag"}},
      {R"({"@":{"clash_api":{"external_controller":"0.0.0.0:1","secret":"s"}}})",
       "experimental",
       {"Experimental"}},
      {R"({"experimental":{"@":{"external_controller":"0.0.0.0:1","secret":"s"}}})",
       "clash_api",
       {"Clash_API", "CLA\u017FH_API"}},
      {R"({"experimental":{"clash_api":{"@":"0.0.0.0:1","secret":"s"}}})",
       "external_controller",
       {"External_Controller"}},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1","@":"s"}}})",
       "secret",
       {"Secret", "\u017Fecret"}},
      {R"({"experimental":{"@":{"enabled":false,"path":"/etc/x"}}})", "cache_file", {"Cache_File"}},
  };
  // Replaces only the first '@'. Each where string has exactly one.
  auto with_key = [](std::string_view where, std::string_view key) {
    std::string text(where);
    text.replace(text.find('@'), 1, key);
    return text;
  };
  for (const Row& row : rows) {
    const std::string expected = core_reads(with_key(row.where, row.key));
    for (std::string_view variant : row.variants) {
      EXPECT_EQ(core_reads(with_key(row.where, variant)), expected) << with_key(row.where, variant);
    }
  }
}

TEST(ConfigSanitizer, RespellingTheKeysChangesNothing) {
  // Every kind of key the service removes or rewrites, at several depths.
  const json hostile = json::parse(R"({
    "log":{"level":"trace","output":"/etc/passwd"},
    "inbounds":[{"type":"tun","interface_name":"tun0","bind_interface":"eth0"}],
    "outbounds":[{"type":"vless","tag":"p","tls":{"enabled":true,"certificate":"c","certificate_path":"/etc/shadow",
      "key":"k","key_path":"/etc/ssh/ssh_host_ed25519_key"},"transport":{"type":"ws","path":"/ws"}},
      {"type":"vless","tag":"q","transport":{"type":"ws","path":"C:/x"}},{"type":"direct","tag":"d"}],
    "dns":{"servers":[{"type":"udp","server":"8.8.8.8","bind_interface":"eth0"}]},
    "route":{"geoip":{"path":"/etc/cron.d/x"},"rule_set":[{"type":"remote","tag":"geoip-ru","url":"https://x"},
      {"type":"local","tag":"../x","path":"/etc/shadow"}]},
    "experimental":{"external_ui":"/ui","clash_api":{"external_controller":"127.0.0.1:9090","secret":"s3cret",
      "external_ui":"/ui"},"cache_file":{"enabled":true,"path":"/etc/cron.d/y"}},
    "ntp":{"enabled":true}})");
  // An unreadable file leaves the text empty, and json::parse then throws, which fails the test.
  std::ifstream f(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
  std::stringstream client;
  client << f.rdbuf();
  // Each configuration must be accepted before its respellings are compared.
  for (const json& config : {hostile, json::parse(client.str())}) {
    const std::string written = core_reads(config.dump());
    ASSERT_FALSE(written.starts_with("refused")) << written;
    // What the service wrote, every key in lower case, sent again; then in other spellings, and the
    // original in them too.
    const json rewritten = json::parse(written);
    // Sanitizing the output again must change nothing, as the core reads it.
    EXPECT_EQ(core_reads(rewritten.dump()), written);
    for (auto spell : {upper_case, exotic_case}) {
      EXPECT_EQ(core_reads(respelled(rewritten, spell).dump()), written);
      // The original, respelled, must also reach the same reading, so every removal and rewrite
      // applies in any case spelling.
      EXPECT_EQ(core_reads(respelled(config, spell).dump()), written) << respelled(config, spell).dump();
    }
  }
}

// Where the sanitizer reads a key's value, two spellings the core would merge are refused rather
// than guessed. The message names the pair in byte order: "Type" comes before "type" because 'T'
// is 0x54 and 't' is 0x74. "secret" comes before its long-s spelling, whose first byte is 0xC5.
TEST(ConfigSanitizer, KeysTheCoreWouldReadAsOneAreRefusedWhereTheyAreRead) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"inbounds":[{"type":"tun","Type":"mixed"}]})", R"("Type" и "type")"},
      {R"({"Inbounds":[{"type":"mixed"}],"inbounds":[]})", R"("Inbounds" и "inbounds")"},
      {R"({"outbounds":[{"type":"direct","TYPE":"socks"}]})", R"("TYPE" и "type")"},
      {R"({"DNS":{"servers":[{"type":"dhcp"}]},"dns":{}})", R"("DNS" и "dns")"},
      {R"({"dns":{"SERVERS":[{"type":"dhcp"}],"servers":[]}})", R"("SERVERS" и "servers")"},
      {R"({"dns":{"servers":[{"TYPE":"dhcp","type":"udp"}]}})", R"("TYPE" и "type")"},
      {R"({"Route":{},"route":{}})", R"("Route" и "route")"},
      {R"({"route":{"Rule_Set":[{"tag":"x"}],"rule_set":[]}})", R"("Rule_Set" и "rule_set")"},
      {R"({"route":{"rule_set":[{"tag":"a","Tag":"b"}]}})", R"("Tag" и "tag")"},
      {R"({"Experimental":{},"experimental":{}})", R"("Experimental" и "experimental")"},
      {R"({"experimental":{"Clash_Api":{"external_controller":"0.0.0.0:1","secret":"s"},)"
       R"("clash_api":{"external_controller":"127.0.0.1:1","secret":"s"}}})",
       R"("Clash_Api" и "clash_api")"},
      {R"({"experimental":{"clash_api":{"External_Controller":"0.0.0.0:1",)"
       R"("external_controller":"127.0.0.1:1","secret":"s"}}})",
       R"("External_Controller" и "external_controller")"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1","secret":"s","\u017Fecret":""}}})",
       "\"secret\" и \"\u017Fecret\""},
  };
  for (const auto& [text, keys] : refused)
    EXPECT_EQ(fail_text(text), "настройки ядра: ключи " + std::string(keys) + " совпадают без учёта регистра")
        << text;

  // Where keys are only removed or replaced, every spelling goes and nothing is refused; a transport
  // keeps each spelling of its path that is a URL path, so the core finds one whichever it takes.
  json out = sanitized(
      R"({"LOG":{"output":"/x"},"Log":5,"log":{},"outbounds":[{"type":"vless",)"
      R"("tls":{"key_path":"/a","Key_Path":"/b"},"transport":{"path":"/ok","Path":"C:/x","PATH":"/b"}}]})");
  // All spellings of log are replaced by one forced log section, and both key_path spellings leave
  // an empty tls. The transport keeps "/ok" and "/b" but loses "C:/x".
  EXPECT_EQ(out, json::parse(R"({"experimental":{"cache_file":{"enabled":true,"path":"/srv/data/cache.db"}},
      "log":{"level":"warn","output":"/srv/data/core.log","timestamp":true},
      "outbounds":[{"type":"vless","tls":{},"transport":{"PATH":"/b","path":"/ok"}}]})"));
}

// The data file holds {RULES}, {LOG} and {CACHE} placeholders. Its sanitized form must equal the
// file with only those substituted, so the file must already be in the shape the sanitizer writes.
TEST(ConfigSanitizer, ClientTunConfigurationChangesOnlyItsPaths) {
  std::ifstream f(std::string(RVPN_TEST_DATA_DIR) + "/config/tun_example.json");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  ASSERT_FALSE(text.empty());
  std::string expected = text;
  for (auto [from, to] :
       {std::pair{std::string_view("{RULES}"), kRules}, {"{LOG}", kLog}, {"{CACHE}", kCache}}) {
    // Replaces every occurrence. No replacement contains a placeholder, so the loop ends.
    for (std::size_t at; (at = expected.find(from)) != std::string::npos;)
      expected.replace(at, from.size(), to);
  }
  EXPECT_EQ(sanitized(text), json::parse(expected));
}

}  // namespace
}  // namespace rvpn
