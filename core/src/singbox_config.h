// The proxy core's configuration, built from the cached servers, the settings and the routing rules.
// Pure: touches no file, network or lock, and the same inputs always give the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"

namespace rvpn {

// Placeholders of the TUN-mode paths; the service puts its own paths in their place.
inline constexpr std::string_view kRulesPlaceholder = "{RULES}";
inline constexpr std::string_view kLogPlaceholder = "{LOG}";
inline constexpr std::string_view kCachePlaceholder = "{CACHE}";

// URL that the automatic group fetches to test its members; answers HTTP 204.
inline constexpr std::string_view kLatencyCheckUrl = "https://www.gstatic.com/generate_204";

// Input of one build. The caller fills it with copies of its state for one connection attempt; the
// builder keeps nothing of it. The mode is settings.mode.
struct ConfigInputs {
  std::vector<Server> servers;  // in subscription order
  Settings settings;
  RoutingRules routing;
  std::string rule_set_dir;                 // proxy mode: <data dir>/rules; TUN mode: "{RULES}"
  std::vector<std::string> available_tags;  // available_rule_set_tags of routing.direct_rule_sets
  std::string clash_secret;                 // bearer secret of the control API
  std::string log_path;                     // proxy mode: <data dir>/core.log; TUN mode: "{LOG}"
  std::string cache_path;                   // proxy mode: <data dir>/cache.db; TUN mode: "{CACHE}"
  std::uint16_t clash_port = 0;             // control API port on 127.0.0.1
  std::uint16_t mixed_port = 0;             // mixed inbound port on 127.0.0.1 (proxy mode)
  bool ipv6 = false;                        // the machine has IPv6 connectivity
};

// The whole configuration as one JSON object (keys print in byte order, empty lists as []).
// Texts taken from the inputs are made valid UTF-8 on the way in, so printing never throws.
nlohmann::json build_singbox_config(const ConfigInputs& in);

// config.json of proxy mode: two-space indentation, no line break at the end.
std::string config_text_pretty(const nlohmann::json& config);
// The `config` text of the service's start request: one line, no spaces.
std::string config_text_compact(const nlohmann::json& config);

}  // namespace rvpn
