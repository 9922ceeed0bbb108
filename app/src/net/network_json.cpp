/*
 * Reads network JSON through parse_json_tree under the depth and value caps; parse_network_json
 * turns any read error into JSON null.
 */
#include "net/network_json.h"

#include <utility>

#include "strict_json.h"

namespace rvpn {

Result<nlohmann::json> read_network_json(std::string_view text) {
  return parse_json_tree(text, kMaxNetworkJsonDepth, kMaxNetworkJsonValues);
}

nlohmann::json parse_network_json(std::string_view text) {
  Result<nlohmann::json> value = read_network_json(text);
  if (!value) return nullptr;
  return std::move(value).value();
}

}  // namespace rvpn
