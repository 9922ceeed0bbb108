// The service's check and rewrite of a proxy-core configuration received from a client. The service
// runs the core as root while the configuration comes from an unprivileged user, so the rewrite lets
// the core open nothing but the TUN interface, talk only through a short list of outbound and DNS
// server kinds, serve its control API only on 127.0.0.1 behind a secret, and read or write no file
// but the service's own log, cache and rule sets.
//
// Pure: no I/O, no shared state; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace rvpn {

// Largest configuration text the sanitiser parses: everything of a request line fits.
inline constexpr std::size_t kMaxConfigTextBytes = 32u << 20;
// What parsing a configuration may build at most (an estimate from its text, see the sanitiser):
// a bigger one is refused like a text over the size limit.
inline constexpr std::size_t kMaxParsedConfigBytes = 64u << 20;

// The rewritten configuration (keys in byte order, ready for `dump(2)`), or the Russian text that
// refuses it. `rules_dir`, `log_file` and `cache_file` are the service's own paths as text. A key
// written twice in one object counts once, with its last value. Keys are matched the way the core
// reads them, without regard to letter case (the Kelvin sign and the long s count as "k" and "s");
// an object in which several keys match one that the sanitiser reads ("type", "tag", a section, ...)
// is refused, since which of them the core takes depends on an order parsing does not keep.
Result<nlohmann::json> sanitize_config(std::string_view text, std::string_view rules_dir,
                                       std::string_view log_file, std::string_view cache_file);

// Removes, at any depth, every key that names a file, certificate or network interface: "output",
// "key", "certificate", "bind_interface", any key ending in "_path" or beginning with "external_ui",
// and "path" except an absolute URL path ("/...", without "\" or ":") directly in a "transport"
// object; all matched without regard to letter case, like the core matches them. `transport` is
// true only for the object that is the direct value of a "transport" key.
void scrub_keys(nlohmann::json& value, bool transport);

}  // namespace rvpn
