// Constants of the client that several modules share.
#pragma once

#include <string_view>

namespace rvpn {

// The client's version text: page state, reports, the update check and the HTTP user agent.
inline constexpr std::string_view kAppVersion = "0.1.1-alpha";

// The back-end web origin (scheme and host, no path, no trailing "/"); set at build time.
#ifndef RVPN_ORIGIN
#define RVPN_ORIGIN "https://rorevoru.example"
#endif
inline constexpr std::string_view kServiceOrigin = RVPN_ORIGIN;

}  // namespace rvpn
