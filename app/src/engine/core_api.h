// Requests to the proxy core's local control API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace rvpn {

// Each control-API call, connection and body included, gets this long.
inline constexpr std::chrono::milliseconds kCoreApiTimeout{8000};

// An unsent request for "http://127.0.0.1:{port}{path}" (path as given, query included) carrying
// "Authorization: Bearer {secret}" and the 8-second time-out. The caller may add a body, then sends
// it on the shared client; a reply of any status is a reply. Paths: core_interface.h.
HttpRequest core_api_request(std::uint16_t port, std::string_view secret, std::string_view method,
                             std::string_view path);

}  // namespace rvpn
