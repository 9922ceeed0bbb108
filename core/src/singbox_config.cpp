/*
 * Builds the proxy-core configuration as a JSON tree from ConfigInputs and dumps it as pretty or
 * compact text. effective_settings first drops the filter-based choices when filters are off; the
 * outbounds, route rules, DNS rules and inbound are then derived from that copy.
 * build_singbox_config collects the local rule-set tags first, because both route and DNS rules
 * refer to them, and computes the route rules before the DNS section, because only_apps decides
 * the final target of both. User texts pass through to_valid_utf8, while fixed tags are copied as
 * they are.
 */
#include "singbox_config.h"

#include <string>

#include "core_interface.h"
#include "normalize.h"
#include "rule_sets.h"
#include "text.h"

namespace rvpn {
namespace {

using json = nlohmann::json;

// For texts from the inputs: repaired to valid UTF-8, so the tree never holds bytes the dump would
// have to replace.
json text(std::string_view s) {
  return json(to_valid_utf8(s));
}

// An empty value takes the default, e.g. an empty path gives "/".
json text_or(std::string_view s, std::string_view fallback) {
  return text(s.empty() ? fallback : s);
}

json text_list(const std::vector<std::string>& list) {
  json arr = json::array();
  for (const std::string& s : list) arr.push_back(text(s));
  return arr;
}

// For fixed internal tag names, copied without UTF-8 repair.
json tag(std::string_view t) {
  return json(std::string(t));
}

// With the filters off there are no application, user-domain or domestic-direct rules.
Settings effective_settings(const Settings& s) {
  // Works on a copy, so the caller's settings keep their filter choices.
  Settings e = s;
  if (!s.filters) {
    e.app_filter = AppFilter{};
    e.always_proxy.clear();
    e.always_direct.clear();
    e.ru_direct = false;
  }
  return e;
}

json server_outbound(const Server& s) {
  json o = json::object();
  o["type"] = "vless";
  o["tag"] = text(s.key);
  o["server"] = text(s.host);
  o["server_port"] = s.port;
  o["uuid"] = text(s.uuid);
  // Flow is written only when set; a transport block is added only for "xhttp".
  if (!s.flow.empty()) o["flow"] = text(s.flow);
  if (s.network == "xhttp") {
    json t = {{"type", "xhttp"},
              {"path", text_or(s.path, "/")},
              {"mode", text_or(s.mode, "auto")},
              {"x_padding_bytes", "100-1000"}};
    if (!s.http_host.empty()) t["host"] = text(s.http_host);
    o["transport"] = std::move(t);
  }
  // Any other security value leaves the outbound without TLS; only "reality" adds the reality
  // block with its key and short id.
  if (s.security == "reality" || s.security == "tls") {
    json tls = {{"enabled", true},
                {"server_name", text(s.sni)},
                {"utls", {{"enabled", true}, {"fingerprint", text_or(s.fingerprint, "chrome")}}}};
    if (s.security == "reality") {
      tls["reality"] = {
          {"enabled", true}, {"public_key", text(s.public_key)}, {"short_id", text(s.short_id)}};
    }
    o["tls"] = std::move(tls);
  }
  return o;
}

// Output order: one vless outbound per server, then the automatic urltest group, the proxy
// selector and direct.
json outbounds(const std::vector<Server>& servers, const Settings& e) {
  json list = json::array();
  json keys = json::array();
  json members = json::array();  // the automatic group: servers without LTE in their name
  bool chosen_exists = false;
  for (const Server& s : servers) {
    list.push_back(server_outbound(s));
    keys.push_back(text(s.key));
    if (!is_lte_server_name(s.name)) members.push_back(text(s.key));
    chosen_exists = chosen_exists || s.key == e.server;
  }
  // When every server name has LTE in it, the automatic group takes all servers rather than none.
  if (members.empty()) members = keys;
  list.push_back({{"type", "urltest"},
                  {"tag", tag(core::kTagAuto)},
                  {"outbounds", std::move(members)},
                  {"url", tag(kLatencyCheckUrl)},
                  {"interval", "3m"},
                  {"tolerance", 50u}});
  json selector_members = json::array({tag(core::kTagAuto)});
  for (json& k : keys) selector_members.push_back(std::move(k));
  // The chosen server becomes the selector default only when it is in the list; otherwise the
  // automatic group is. E.g. servers A and "B LTE" with server "C" give members [A], a selector of
  // [auto, A, B] and default auto.
  const bool use_chosen = e.server != core::kTagAuto && chosen_exists;
  list.push_back({{"type", "selector"},
                  {"tag", tag(core::kTagProxy)},
                  {"outbounds", std::move(selector_members)},
                  {"default", use_chosen ? text(e.server) : tag(core::kTagAuto)},
                  {"interrupt_exist_connections", true}});
  list.push_back({{"type", "direct"}, {"tag", tag(core::kTagDirect)}});
  return list;
}

// Gives one rule {match_key: match, "outbound": outbound}.
json rule_to(const char* match_key, json match, std::string_view outbound) {
  return {{match_key, std::move(match)}, {"outbound", tag(outbound)}};
}

// Route rules; sets only_apps when the application filter sends only the listed programs through
// the proxy, which turns the finals of route and DNS to direct.
json route_rules(const ConfigInputs& in, const Settings& e, const json& local_tags, bool& only_apps) {
  const bool tun = e.mode == Mode::tun;
  json rules = json::array();
  rules.push_back({{"action", "sniff"}});
  if (tun) rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  rules.push_back({{"ip_is_private", true}, {"outbound", tag(core::kTagDirect)}});
  only_apps = false;
  // Application rules exist only in TUN mode; empty names are dropped, and if none remain no rule
  // is added and only_apps stays false.
  if (tun) {
    json apps = json::array();
    for (const std::string& a : e.app_filter.apps) {
      if (!a.empty()) apps.push_back(text(a));
    }
    if (!apps.empty() && e.app_filter.mode == FilterMode::except) {
      rules.push_back(rule_to("process_name", std::move(apps), core::kTagDirect));
    } else if (!apps.empty() && e.app_filter.mode == FilterMode::only) {
      rules.push_back(rule_to("process_name", std::move(apps), core::kTagProxy));
      only_apps = true;
    }
  }
  if (!e.always_proxy.empty())
    rules.push_back(rule_to("domain_suffix", text_list(e.always_proxy), core::kTagProxy));
  if (!e.always_direct.empty()) {
    rules.push_back(rule_to("domain_suffix", text_list(e.always_direct), core::kTagDirect));
  }
  if (e.ru_direct) {
    const RoutingRules& r = in.routing;
    if (!r.direct_domain_suffix.empty()) {
      rules.push_back(rule_to("domain_suffix", text_list(r.direct_domain_suffix), core::kTagDirect));
    }
    if (!r.direct_ip_cidr.empty())
      rules.push_back(rule_to("ip_cidr", text_list(r.direct_ip_cidr), core::kTagDirect));
    // local_tags is empty unless ru_direct held in build_singbox_config, so this adds a rule only
    // when domestic rule sets were found.
    if (!local_tags.empty()) rules.push_back(rule_to("rule_set", local_tags, core::kTagDirect));
  }
  return rules;
}

json dns_rules(const ConfigInputs& in, const Settings& e, const json& local_tags) {
  json rules = json::array();
  if (!e.always_proxy.empty()) {
    rules.push_back({{"domain_suffix", text_list(e.always_proxy)}, {"server", tag(core::kTagDnsRemote)}});
  }
  // User direct domains and domestic suffixes go into one rule that resolves through the direct
  // DNS server.
  json direct = text_list(e.always_direct);
  if (e.ru_direct) {
    for (const std::string& s : in.routing.direct_domain_suffix) direct.push_back(text(s));
  }
  if (!direct.empty())
    rules.push_back({{"domain_suffix", std::move(direct)}, {"server", tag(core::kTagDnsDirect)}});
  json geosite = json::array();
  for (const json& t : local_tags) {
    // Only rule-set tags starting with "geosite" get a DNS rule; get_ref needs every tag to be a
    // string.
    if (t.get_ref<const std::string&>().starts_with("geosite")) geosite.push_back(t);
  }
  if (!geosite.empty())
    rules.push_back({{"rule_set", std::move(geosite)}, {"server", tag(core::kTagDnsDirect)}});
  return rules;
}

json inbound(const ConfigInputs& in, const Settings& e) {
  if (e.mode == Mode::proxy) {
    return {{"type", "mixed"},
            {"tag", tag(core::kTagMixedIn)},
            {"listen", "127.0.0.1"},
            {"listen_port", in.mixed_port}};
  }
  // TUN mode: a fixed IPv4 /30, with an IPv6 /126 added only when IPv6 is on.
  json address = json::array({"172.19.0.1/30"});
  if (in.ipv6) address.push_back("fdfe:dcba:9877::1/126");
  return {
      {"type", "tun"}, {"tag", tag(core::kTagTunIn)}, {"interface_name", "RorevORU"}, {"address", address},
      {"mtu", 9000u},  {"auto_route", true},          {"strict_route", true},         {"stack", "mixed"}};
}

}  // namespace

json build_singbox_config(const ConfigInputs& in) {
  const Settings e = effective_settings(in.settings);
  json rule_sets = json::array();
  json local_tags = json::array();
  if (e.ru_direct) {
    for (json& entry :
         local_rule_set_entry(in.routing.direct_rule_sets, in.available_tags, in.rule_set_dir)) {
      // The tag is taken before the entry is moved into the rule-set list.
      local_tags.push_back(entry["tag"]);
      rule_sets.push_back(std::move(entry));
    }
  }
  bool only_apps = false;
  // Must run before the DNS section: only_apps sets the final of both DNS and route.
  json rules = route_rules(in, e, local_tags, only_apps);
  json dns_servers = json::array();
  dns_servers.push_back({{"type", "https"},
                         {"tag", tag(core::kTagDnsRemote)},
                         {"server", text(in.routing.dns_remote)},
                         {"detour", tag(core::kTagProxy)}});
  dns_servers.push_back(
      {{"type", "udp"}, {"tag", tag(core::kTagDnsDirect)}, {"server", text(in.routing.dns_direct)}});

  json config = json::object();
  config["log"] = {{"level", "warn"}, {"timestamp", true}, {"output", text(in.log_path)}};
  config["dns"] = {{"servers", std::move(dns_servers)},
                   {"rules", dns_rules(in, e, local_tags)},
                   {"final", tag(only_apps ? core::kTagDnsDirect : core::kTagDnsRemote)},
                   {"strategy", in.ipv6 ? "prefer_ipv4" : "ipv4_only"}};
  config["inbounds"] = json::array({inbound(in, e)});
  config["outbounds"] = outbounds(in.servers, e);
  config["route"] = {{"rules", std::move(rules)},
                     {"rule_set", std::move(rule_sets)},
                     {"final", tag(only_apps ? core::kTagDirect : core::kTagProxy)},
                     {"auto_detect_interface", true},
                     {"default_domain_resolver", tag(core::kTagDnsDirect)}};
  config["experimental"] = {{"clash_api",
                             {{"external_controller", "127.0.0.1:" + std::to_string(in.clash_port)},
                              {"secret", text(in.clash_secret)}}},
                            {"cache_file", {{"enabled", true}, {"path", text(in.cache_path)}}}};
  return config;
}

std::string config_text_pretty(const nlohmann::json& config) {
  // Both dumps use the replace handler, so invalid UTF-8 becomes U+FFFD instead of throwing;
  // indent 2 here, -1 (one line) in the compact form.
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string config_text_compact(const nlohmann::json& config) {
  return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace rvpn
