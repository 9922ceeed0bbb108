// The fake core's reading of the configuration it is started with. It checks what a faulty
// configuration builder or sanitiser could get wrong, and is stricter than the real core where a
// fault of this system would otherwise pass unseen: the fixed tags ("auto", "proxy", "direct",
// "dns-remote", "dns-direct", "mixed-in" or "tun-in") must be there, every referenced outbound, DNS
// server and rule set must exist, local rule-set files must exist, no path may hold a backslash, and
// the control API must listen on 127.0.0.1 with a non-empty secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_log.h"
#include "result.h"

namespace rvpn::fake {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::info;
  bool timestamp = false;
  std::string output;  // empty: standard error
};

struct Outbound {
  std::string type;
  std::string tag;
  std::vector<std::string> members;  // selector and urltest only
  std::string default_member;        // selector only; empty when not given
};

// One route rule as far as the fake evaluates it for the `chains` of a connection.
struct RouteRule {
  std::string action;  // "route" when the rule routes
  std::string outbound;
  bool ip_is_private = false;
  std::vector<std::string> domain_suffix;
  bool other_matchers = false;  // rule sets, process names, ...: never match in the fake
};

struct CoreConfig {
  LogOptions log;
  std::optional<Endpoint> mixed;  // inbound "mixed-in"
  bool tun = false;               // inbound "tun-in"
  Endpoint api;
  std::string secret;
  std::vector<Outbound> outbounds;
  std::vector<RouteRule> rules;
  std::string route_final;
  std::string cache_path;

  const Outbound* outbound(std::string_view tag) const;
};

// Parses the text as one JSON object. The error is the reader's description.
Result<nlohmann::json> parse_config_text(std::string_view text);
// Reads only the "log" section, so that refusals of the rest can be written where it says.
Result<LogOptions> read_log_options(const nlohmann::json& root);
// Checks the whole configuration. Relative paths are taken from the working folder (the `-D` folder).
Result<CoreConfig> check_config(const nlohmann::json& root);

// Helpers shared by the checks of the sections.
namespace check {
Result<std::string> text(const nlohmann::json& obj, const char* key, const std::string& where, bool required);
Result<std::vector<std::string>> texts(const nlohmann::json& obj, const char* key, const std::string& where);
Result<std::uint16_t> port(const nlohmann::json& obj, const char* key, const std::string& where);
Result<void> path(const std::string& value, const std::string& where);
bool contains(const std::vector<std::string>& list, std::string_view value);
}  // namespace check

// DNS and route sections (route_config.cpp). `outbound_tags` are all outbound tags.
// Returns the DNS server tags.
Result<std::vector<std::string>> check_dns(const nlohmann::json& root,
                                           const std::vector<std::string>& outbound_tags,
                                           const std::vector<std::string>& rule_set_tags);
Result<std::vector<std::string>> check_rule_sets(const nlohmann::json& route);
Result<void> check_route(const nlohmann::json& root, const std::vector<std::string>& outbound_tags,
                         const std::vector<std::string>& rule_set_tags,
                         const std::vector<std::string>& dns_tags, CoreConfig& out);

}  // namespace rvpn::fake
