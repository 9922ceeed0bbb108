// The reader of JSON answers from the network: bounded in depth and in values, and linear in time,
// whatever a server sends.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace rvpn {

// JSON from the network may nest this deep; deeper answers count as not JSON.
inline constexpr int kMaxNetworkJsonDepth = 128;
// A network answer may hold at most this many values and keys, far more than any answer the client
// reads (a core's group naming every server of a subscription is the largest): a tree of tiny values
// costs time and memory per value, and the cap keeps reading any answer to milliseconds.
inline constexpr std::size_t kMaxNetworkJsonValues = 1u << 16;

// One JSON value from a network answer, read in time linear in the text: an error when the text is not
// exactly one JSON value with only white space around it (a UTF-8 byte-order mark allowed), nests
// deeper than kMaxNetworkJsonDepth or holds more than kMaxNetworkJsonValues values and keys.
Result<nlohmann::json> read_network_json(std::string_view text);
// The same value, null when it cannot be read.
nlohmann::json parse_network_json(std::string_view text);

}  // namespace rvpn
