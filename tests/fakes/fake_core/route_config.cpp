// Checks of the "dns" and "route" sections of the fake core's configuration.
#include <filesystem>

#include "core_config.h"

namespace rvpn::fake {

using nlohmann::json;

namespace {

const std::vector<std::string> kDnsTypes = {"https", "udp", "tcp", "tls", "local", "quic", "h3"};
const std::vector<std::string> kStrategies = {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
const std::vector<std::string> kActions = {"route",  "sniff",   "hijack-dns",
                                           "reject", "resolve", "route-options"};
// Keys of a rule that are no matchers of their own.
const std::vector<std::string> kRuleFields = {"action", "outbound", "server", "invert"};

// Every name in the rule's "rule_set" must match a tag returned by check_rule_sets. The check
// stops at the first unknown name.
Result<void> check_rule_set_refs(const json& rule, const std::vector<std::string>& rule_set_tags,
                                 const std::string& where) {
  auto refs = check::texts(rule, "rule_set", where);
  if (!refs) return make_error(refs.error());
  for (const auto& ref : *refs)
    if (!check::contains(rule_set_tags, ref)) return make_error(where + ": rule-set not found: " + ref);
  return {};
}

Result<void> check_local_rule_set(const json& rs, const std::string& where) {
  auto format = check::text(rs, "format", where, true);
  if (!format) return make_error(format.error());
  // Only these two formats are accepted.
  if (*format != "binary" && *format != "source") return make_error(where + ": unknown format: " + *format);
  auto path = check::text(rs, "path", where, true);
  if (!path) return make_error(path.error());
  if (auto r = check::path(*path, where); !r) return r;
  std::error_code ec;
  // The path must name an existing regular file. A directory or a failed status check gives the
  // same "no such file" error.
  if (!std::filesystem::is_regular_file(*path, ec))
    return make_error(where + ": open " + *path + ": no such file or directory");
  return {};
}

Result<void> check_dns_server(const json& s, const std::string& where,
                              const std::vector<std::string>& outbound_tags) {
  if (!s.is_object()) return make_error(where + ": not an object");
  auto type = check::text(s, "type", where, true);
  if (!type) return make_error(type.error());
  if (!check::contains(kDnsTypes, *type)) return make_error(where + ": unknown DNS server type: " + *type);
  // Every type except "local" needs a "server" address.
  if (*type != "local") {
    if (auto r = check::text(s, "server", where, true); !r) return make_error(r.error());
  }
  auto detour = check::text(s, "detour", where, false);
  if (!detour) return make_error(detour.error());
  // The detour is optional, but when it is given it must name a known outbound.
  if (!detour->empty() && !check::contains(outbound_tags, *detour))
    return make_error(where + ": detour outbound not found: " + *detour);
  return {};
}

Result<std::vector<std::string>> check_dns_servers(const json& dns,
                                                   const std::vector<std::string>& outbound_tags) {
  std::vector<std::string> tags;
  // A missing "servers" key counts as an empty list. That then fails the check for the fixed tags
  // below.
  const json& servers = dns.contains("servers") ? dns["servers"] : json::array();
  if (!servers.is_array()) return make_error("decode config: dns.servers is not a list");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string where = "initialize DNS server[" + std::to_string(i) + "]";
    // The server is checked before its tag is read, so a server that has both an unknown type and
    // no tag reports the type error.
    if (auto r = check_dns_server(servers[i], where, outbound_tags); !r) return make_error(r.error());
    auto tag = check::text(servers[i], "tag", where, true);
    if (!tag) return make_error(tag.error());
    // Tags must be unique. The list keeps them in configuration order for the rule and "final"
    // lookups in check_dns.
    if (check::contains(tags, *tag)) return make_error(where + ": duplicate tag: " + *tag);
    tags.push_back(*tag);
  }
  // Both tags must exist among the servers. A list holding only "dns-remote" fails with the error
  // about "dns-direct".
  for (const char* fixed : {"dns-remote", "dns-direct"})
    if (!check::contains(tags, fixed))
      return make_error(std::string("initialize DNS: missing tag \"") + fixed + "\"");
  return tags;
}

Result<RouteRule> read_route_rule(const json& rule, const std::string& where,
                                  const std::vector<std::string>& outbound_tags,
                                  const std::vector<std::string>& rule_set_tags) {
  if (!rule.is_object()) return make_error(where + ": not an object");
  RouteRule r;
  auto action = check::text(rule, "action", where, false);
  if (!action) return make_error(action.error());
  // A rule without an action is treated as "route".
  r.action = action->empty() ? "route" : *action;
  if (!check::contains(kActions, r.action)) return make_error(where + ": unknown action: " + r.action);
  // The outbound is demanded only for the "route" action, but whenever it is given it must name a
  // known outbound.
  auto outbound = check::text(rule, "outbound", where, r.action == "route");
  if (!outbound) return make_error(outbound.error());
  if (!outbound->empty() && !check::contains(outbound_tags, *outbound))
    return make_error(where + ": outbound not found: " + *outbound);
  r.outbound = *outbound;
  if (auto c = check_rule_set_refs(rule, rule_set_tags, where); !c) return make_error(c.error());
  auto suffixes = check::texts(rule, "domain_suffix", where);
  if (!suffixes) return make_error(suffixes.error());
  r.domain_suffix = std::move(*suffixes);
  // Every key that is not a known rule field, "domain_suffix" or "ip_is_private" marks the rule as
  // having other matchers. "rule_set" is not in kRuleFields, so {"rule_set": ["x"], "outbound":
  // "direct"} sets other_matchers.
  for (const auto& [key, value] : rule.items()) {
    if (key == "ip_is_private") {
      if (!value.is_boolean()) return make_error(where + ": ip_is_private is not a boolean");
      r.ip_is_private = value.get<bool>();
    } else if (key != "domain_suffix" && !check::contains(kRuleFields, key)) {
      r.other_matchers = true;
    }
  }
  return r;
}

Result<void> check_resolver(const json& route, const std::vector<std::string>& dns_tags) {
  // The resolver setting is optional; without it no check is made.
  if (!route.contains("default_domain_resolver")) return {};
  const json& v = route["default_domain_resolver"];
  std::string server;
  // Accepts either a bare tag or an object whose "server" is a string. Any other shape leaves the
  // name empty before the lookup.
  if (v.is_string()) {
    server = v.get<std::string>();
  } else if (v.is_object() && v.contains("server") && v["server"].is_string()) {
    server = v["server"].get<std::string>();
  }
  if (!check::contains(dns_tags, server))
    return make_error("initialize router: default_domain_resolver: DNS server not found: " + v.dump());
  return {};
}

}  // namespace

// Runs before check_dns and check_route, because both take the returned tags to resolve "rule_set"
// references.
Result<std::vector<std::string>> check_rule_sets(const json& route) {
  std::vector<std::string> tags;
  if (!route.is_object()) return make_error("decode config: route is not an object");
  const json& list = route.contains("rule_set") ? route["rule_set"] : json::array();
  if (!list.is_array()) return make_error("decode config: route.rule_set is not a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string where = "initialize rule-set[" + std::to_string(i) + "]";
    const json& rs = list[i];
    if (!rs.is_object()) return make_error(where + ": not an object");
    // Both values are fetched before either is checked, so a missing type is reported ahead of a
    // missing tag.
    auto type = check::text(rs, "type", where, true);
    auto tag = check::text(rs, "tag", where, true);
    if (!type) return make_error(type.error());
    if (!tag) return make_error(tag.error());
    // Uniqueness is checked before the type-specific checks, and a tag is recorded only after its
    // entry passes.
    if (check::contains(tags, *tag)) return make_error(where + ": duplicate tag: " + *tag);
    if (*type == "local") {
      if (auto r = check_local_rule_set(rs, where); !r) return make_error(r.error());
    } else if (*type == "remote") {
      // A remote rule set needs only a "url" here; its contents are not fetched.
      if (auto r = check::text(rs, "url", where, true); !r) return make_error(r.error());
    } else {
      return make_error(where + ": unknown rule-set type: " + *type);
    }
    tags.push_back(*tag);
  }
  return tags;
}

// Returns the DNS server tags, which check_route needs to check default_domain_resolver.
Result<std::vector<std::string>> check_dns(const json& root, const std::vector<std::string>& outbound_tags,
                                           const std::vector<std::string>& rule_set_tags) {
  if (!root.contains("dns") || !root["dns"].is_object())
    return make_error("initialize DNS: missing dns section");
  const json& dns = root["dns"];
  auto tags = check_dns_servers(dns, outbound_tags);
  if (!tags) return tags;
  const json& rules = dns.contains("rules") ? dns["rules"] : json::array();
  if (!rules.is_array()) return make_error("decode config: dns.rules is not a list");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string where = "initialize DNS rule[" + std::to_string(i) + "]";
    if (!rules[i].is_object()) return make_error(where + ": not an object");
    auto server = check::text(rules[i], "server", where, true);
    if (!server) return make_error(server.error());
    // Each DNS rule must name one of the servers declared above.
    if (!check::contains(*tags, *server)) return make_error(where + ": DNS server not found: " + *server);
    if (auto r = check_rule_set_refs(rules[i], rule_set_tags, where); !r) return make_error(r.error());
  }
  auto final_server = check::text(dns, "final", "initialize DNS", false);
  if (!final_server) return make_error(final_server.error());
  // "final" and "strategy" are optional. Each is checked only when it is given.
  if (!final_server->empty() && !check::contains(*tags, *final_server))
    return make_error("initialize DNS: final: DNS server not found: " + *final_server);
  auto strategy = check::text(dns, "strategy", "initialize DNS", false);
  if (!strategy) return make_error(strategy.error());
  if (!strategy->empty() && !check::contains(kStrategies, *strategy))
    return make_error("initialize DNS: unknown strategy: " + *strategy);
  return tags;
}

Result<void> check_route(const json& root, const std::vector<std::string>& outbound_tags,
                         const std::vector<std::string>& rule_set_tags,
                         const std::vector<std::string>& dns_tags, CoreConfig& out) {
  // A missing "route" section counts as an empty one, so no rules are read and the first outbound
  // becomes the final one.
  const json& route = root.contains("route") ? root["route"] : json::object();
  const json& rules = route.contains("rules") ? route["rules"] : json::array();
  if (!rules.is_array()) return make_error("decode config: route.rules is not a list");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto rule = read_route_rule(rules[i], "initialize route rule[" + std::to_string(i) + "]", outbound_tags,
                                rule_set_tags);
    if (!rule) return make_error(rule.error());
    // Rules are appended to out in configuration order. The first invalid rule stops the loop.
    out.rules.push_back(std::move(*rule));
  }
  auto final_tag = check::text(route, "final", "initialize router", false);
  if (!final_tag) return make_error(final_tag.error());
  if (!final_tag->empty() && !check::contains(outbound_tags, *final_tag))
    return make_error("initialize router: final outbound not found: " + *final_tag);
  // Falls back to the first outbound's tag, which requires out.outbounds to be filled and
  // non-empty before this call.
  out.route_final = final_tag->empty() ? out.outbounds.front().tag : *final_tag;
  // The resolver is checked last, after rules and the final outbound have been stored in out.
  return check_resolver(route, dns_tags);
}

}  // namespace rvpn::fake
