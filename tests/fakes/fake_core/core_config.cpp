/*
 * Validates a parsed JSON configuration for the fake core and keeps the parts it acts on: the
 * mixed endpoint or tun flag, outbounds with members and defaults, the control API address and
 * secret, the cache path and log options. check_config runs the sections in a fixed order
 * (top-level keys, log, inbounds, outbounds, rule sets, DNS, route, experimental) and passes
 * outbound, rule-set and DNS tags forward so later sections can be checked against them. The first
 * failure is returned as a message prefixed with the stage where it was found. The check helpers
 * type-check single fields.
 */
#include "core_config.h"

#include <cstdio>
#include <filesystem>

#include <boost/asio/ip/address.hpp>

namespace rvpn::fake {

using nlohmann::json;

namespace check {

// An absent optional key yields an empty string, the same as an empty value; a required key must
// be present, a string and non-empty.
Result<std::string> text(const json& obj, const char* key, const std::string& where, bool required) {
  if (!obj.contains(key)) {
    if (required) return make_error(where + ": missing " + key);
    return std::string();
  }
  if (!obj[key].is_string()) return make_error(where + ": " + key + " is not a string");
  std::string v = obj[key].get<std::string>();
  if (required && v.empty()) return make_error(where + ": empty " + key);
  return v;
}

// A single string counts as a one-element list; an absent key gives an empty list, which callers
// reject where members are needed.
Result<std::vector<std::string>> texts(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  if (!obj.contains(key)) return out;
  const json& v = obj[key];
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return make_error(where + ": " + key + " is not a list of strings");
  for (const auto& e : v) {
    if (!e.is_string()) return make_error(where + ": " + key + " is not a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Must be an unsigned JSON integer, so a negative or fractional number reports as missing; e.g.
// 8080 passes while 0 and 70000 are out of range.
Result<std::uint16_t> port(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || !obj[key].is_number_unsigned()) return make_error(where + ": missing " + key);
  auto v = obj[key].get<std::uint64_t>();
  if (v == 0 || v > 65535) return make_error(where + ": " + key + " out of range");
  return static_cast<std::uint16_t>(v);
}

// Every path this system writes for the core on Linux is a POSIX path: a backslash means a path
// joined by Windows rules reached the Linux form.
Result<void> path(const std::string& value, const std::string& where) {
  if (value.find('\\') != std::string::npos) return make_error(where + ": path with a backslash: " + value);
  return {};
}

// Linear search, used on short tag lists.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& e : list)
    if (e == value) return true;
  return false;
}

}  // namespace check

namespace {

// Any top-level key outside this list fails the whole config.
const std::vector<std::string> kTopLevel = {"log",      "dns",       "ntp",   "certificate", "endpoints",
                                            "inbounds", "outbounds", "route", "services",    "experimental"};
// Of these types, only vless and the two group types get further field checks.
const std::vector<std::string> kOutboundTypes = {"direct", "block",  "selector",    "urltest", "vless",
                                                 "vmess",  "trojan", "shadowsocks", "socks",   "http"};

// make_address accepts only IPv4 or IPv6 literals, so a host name such as "localhost" is rejected.
Result<void> check_mixed(const json& in, const std::string& where, CoreConfig& out) {
  auto listen = check::text(in, "listen", where, true);
  if (!listen) return make_error(listen.error());
  boost::system::error_code ec;
  boost::asio::ip::make_address(*listen, ec);
  if (ec) return make_error(where + ": listen is not an IP address: " + *listen);
  auto port = check::port(in, "listen_port", where);
  if (!port) return make_error(port.error());
  out.mixed = Endpoint{*listen, *port};
  return {};
}

// A missing inbounds key is read as an empty list, which then fails the final mixed-or-tun check.
Result<void> check_inbounds(const json& root, CoreConfig& out) {
  std::vector<std::string> tags;
  const json& list = root.contains("inbounds") ? root["inbounds"] : json::array();
  if (!list.is_array()) return make_error("decode config: inbounds is not a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string where = "initialize inbound[" + std::to_string(i) + "]";
    const json& in = list[i];
    if (!in.is_object()) return make_error(where + ": not an object");
    auto type = check::text(in, "type", where, true);
    auto tag = check::text(in, "tag", where, true);
    if (!type) return make_error(type.error());
    if (!tag) return make_error(tag.error());
    // The duplicate check comes before the type and tag pairing, so a second "mixed-in" reports a
    // duplicate tag.
    if (check::contains(tags, *tag)) return make_error(where + ": duplicate inbound tag: " + *tag);
    tags.push_back(*tag);
    if (*type == "mixed" && *tag == "mixed-in") {
      if (auto r = check_mixed(in, where, out); !r) return r;
    } else if (*type == "tun" && *tag == "tun-in") {
      // The tun inbound needs only a non-empty address array; its entries are not examined.
      if (!in.contains("address") || !in["address"].is_array() || in["address"].empty())
        return make_error(where + ": missing address");
      out.tun = true;
    } else {
      return make_error(where + ": unexpected inbound " + *type + "[" + *tag + "]");
    }
  }
  if (!out.mixed && !out.tun)
    return make_error("initialize inbounds: missing tag \"mixed-in\" or \"tun-in\"");
  return {};
}

Result<Outbound> read_outbound(const json& ob, const std::string& where) {
  if (!ob.is_object()) return make_error(where + ": not an object");
  auto type = check::text(ob, "type", where, true);
  auto tag = check::text(ob, "tag", where, true);
  if (!type) return make_error(type.error());
  if (!tag) return make_error(tag.error());
  if (!check::contains(kOutboundTypes, *type)) return make_error(where + ": unknown outbound type: " + *type);
  // Aggregate order is type, tag, members, default_member.
  Outbound o{*type, *tag, {}, {}};
  if (o.type == "vless") {
    for (const char* key : {"server", "uuid"}) {
      if (auto r = check::text(ob, key, where, true); !r) return make_error(r.error());
    }
    if (auto p = check::port(ob, "server_port", where); !p) return make_error(p.error());
  }
  if (o.type == "selector" || o.type == "urltest") {
    auto members = check::texts(ob, "outbounds", where);
    if (!members) return make_error(members.error());
    // A group with no members, the key absent or an empty list, is rejected.
    if (members->empty()) return make_error(where + ": missing tags");
    o.members = std::move(*members);
    auto def = check::text(ob, "default", where, false);
    if (!def) return make_error(def.error());
    o.default_member = *def;
  }
  return o;
}

// Runs after every outbound is read, so members may name outbounds listed later; then the tags
// auto, proxy and direct must exist with the types paired with them.
Result<void> check_groups(const CoreConfig& cfg, const std::vector<std::string>& tags) {
  for (const auto& o : cfg.outbounds) {
    std::string where = "initialize outbound/" + o.type + "[" + o.tag + "]";
    for (const auto& m : o.members)
      if (!check::contains(tags, m)) return make_error(where + ": outbound not found: " + m);
    if (!o.default_member.empty() && !check::contains(o.members, o.default_member))
      return make_error(where + ": default outbound not found: " + o.default_member);
  }
  for (auto [tag, type] : {std::pair{"auto", "urltest"}, {"proxy", "selector"}, {"direct", "direct"}}) {
    const Outbound* o = cfg.outbound(tag);
    if (o == nullptr) return make_error(std::string("initialize outbounds: missing tag \"") + tag + "\"");
    if (o->type != type)
      return make_error(std::string("initialize outbounds: \"") + tag + "\" is not " + type);
  }
  return {};
}

// Returns the outbound tags so DNS and route checks can test their references.
Result<std::vector<std::string>> check_outbounds(const json& root, CoreConfig& out) {
  std::vector<std::string> tags;
  const json& list = root.contains("outbounds") ? root["outbounds"] : json::array();
  if (!list.is_array()) return make_error("decode config: outbounds is not a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto o = read_outbound(list[i], "initialize outbound[" + std::to_string(i) + "]");
    if (!o) return make_error(o.error());
    if (check::contains(tags, o->tag)) return make_error("initialize outbounds: duplicate tag: " + o->tag);
    tags.push_back(o->tag);
    out.outbounds.push_back(std::move(*o));
  }
  if (auto r = check_groups(out, tags); !r) return make_error(r.error());
  return tags;
}

Result<void> check_controller(const json& api, CoreConfig& out) {
  const std::string where = "start clash-server";
  auto controller = check::text(api, "external_controller", where, true);
  if (!controller) return make_error(controller.error());
  constexpr std::string_view prefix = "127.0.0.1:";
  std::string_view port_text =
      std::string_view(*controller).substr(std::min(controller->size(), prefix.size()));
  unsigned port = 0;
  bool digits = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    digits = digits && c >= '0' && c <= '9';
    // At most five digits, so the sum stays below 100000 and cannot overflow unsigned.
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (controller->rfind(prefix, 0) != 0 || !digits || port == 0 || port > 65535)
    return make_error(where + ": external_controller must be 127.0.0.1:<port>, not " + *controller);
  out.api = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(port)};
  auto secret = check::text(api, "secret", where, true);
  if (!secret) return make_error(secret.error());
  out.secret = *secret;
  return {};
}

Result<void> check_experimental(const json& root, CoreConfig& out) {
  if (!root.contains("experimental") || !root["experimental"].is_object())
    return make_error("start clash-server: missing experimental.clash_api");
  const json& ex = root["experimental"];
  if (!ex.contains("clash_api") || !ex["clash_api"].is_object())
    return make_error("start clash-server: missing experimental.clash_api");
  if (auto r = check_controller(ex["clash_api"], out); !r) return r;
  // cache_file is optional, and so is its path; an empty path passes the backslash check.
  if (ex.contains("cache_file")) {
    const json& cache = ex["cache_file"];
    if (!cache.is_object()) return make_error("initialize cache-file: not an object");
    auto path = check::text(cache, "path", "initialize cache-file", false);
    if (!path) return make_error(path.error());
    if (auto r = check::path(*path, "initialize cache-file"); !r) return r;
    out.cache_path = *path;
  }
  return {};
}

}  // namespace

// Returns the first match as a pointer into outbounds, valid only while that vector is unchanged.
const Outbound* CoreConfig::outbound(std::string_view tag) const {
  for (const auto& o : outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

// json::parse throws on malformed text; the exception's message becomes the error.
Result<json> parse_config_text(std::string_view text) {
  try {
    json root = json::parse(text);
    if (!root.is_object()) return make_error("not a JSON object");
    return root;
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
}

// Absent keys keep the LogOptions defaults; disabled and timestamp must be booleans, level must
// parse, and output must contain no backslash, an empty output passing.
Result<LogOptions> read_log_options(const json& root) {
  LogOptions opt;
  if (!root.contains("log")) return opt;
  const json& log = root["log"];
  if (!log.is_object()) return make_error("decode config: log is not an object");
  // Each pair names a key and the field it sets, so one loop checks both booleans.
  for (auto [key, field] : {std::pair{"disabled", &opt.disabled}, {"timestamp", &opt.timestamp}}) {
    if (!log.contains(key)) continue;
    if (!log[key].is_boolean())
      return make_error(std::string("decode config: log.") + key + " is not a boolean");
    *field = log[key].get<bool>();
  }
  auto level = check::text(log, "level", "decode config: log", false);
  if (!level) return make_error(level.error());
  if (!level->empty()) {
    auto parsed = parse_log_level(*level);
    if (!parsed) return make_error("decode config: log: unknown level: " + *level);
    opt.level = *parsed;
  }
  auto output = check::text(log, "output", "decode config: log", false);
  if (!output) return make_error(output.error());
  if (auto r = check::path(*output, "decode config: log.output"); !r) return make_error(r.error());
  opt.output = *output;
  return opt;
}

Result<CoreConfig> check_config(const json& root) {
  CoreConfig out;
  // Top-level keys are checked first, so an unknown field is reported before any other error.
  for (const auto& [key, value] : root.items())
    if (!check::contains(kTopLevel, key))
      return make_error("decode config: json: unknown field \"" + key + "\"");
  auto log = read_log_options(root);
  if (!log) return make_error(log.error());
  out.log = *log;
  if (auto r = check_inbounds(root, out); !r) return make_error(r.error());
  auto outbound_tags = check_outbounds(root, out);
  if (!outbound_tags) return make_error(outbound_tags.error());
  // A missing route is read as an empty object, leaving the route and rule-set checks to decide
  // what that means.
  const json& route = root.contains("route") ? root["route"] : json::object();
  auto rule_sets = check_rule_sets(route);
  if (!rule_sets) return make_error(rule_sets.error());
  auto dns_tags = check_dns(root, *outbound_tags, *rule_sets);
  if (!dns_tags) return make_error(dns_tags.error());
  if (auto r = check_route(root, *outbound_tags, *rule_sets, *dns_tags, out); !r)
    return make_error(r.error());
  if (auto r = check_experimental(root, out); !r) return make_error(r.error());
  return out;
}

}  // namespace rvpn::fake
