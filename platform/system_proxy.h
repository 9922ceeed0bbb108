// The desktop's system proxy, which proxy mode points at the proxy core's local port.
//
// Linux form: the GNOME proxy settings (GSettings schema org.gnome.system.proxy), which GNOME,
// GLib's proxy resolver and most browsers follow. The Windows form writes the user's Internet
// Settings; both keep the same meaning: an on/off switch, a server "host:port" and a bypass list,
// where switching off leaves the server and the bypass list in place.
//
// Threads: any thread may call, also several at once; calls of this module run one at a time.
// Each call opens its own GSettings objects under a private main context, so no GLib state of the
// caller's thread or of the GTK main loop is touched. Calls block for the settings backend's
// write (with dconf, a D-Bus round trip).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace rvpn {

// The schema holding the proxy settings; tests pass a schema that does not exist.
inline constexpr std::string_view kSystemProxySchema = "org.gnome.system.proxy";

// Every writing call below writes its values one after another; the first failing write ends
// the sequence (what was written before stays), and only when every write succeeded is the change
// pushed to the backend (`g_settings_sync`, which announces it to the desktop). Failure: a missing
// schema or a key that may not be written, as a text for the user.

// Switches the system proxy on (mode "manual") or off (mode "none").
Result<void> set_proxy_enable(bool on, std::string_view schema_id = kSystemProxySchema);

// Points the http and https proxies at host:port (host, then port, http first) and sets the bypass
// list from a Windows-style override list ("localhost;127.*;192.168.*;<local>"). Does not switch
// the proxy on.
Result<void> set_system_proxy(std::string_view host, std::uint16_t port, std::string_view override_list,
                              std::string_view schema_id = kSystemProxySchema);

// Proxy mode's switch-over as one sequence: mode "manual", then the server and the bypass list as
// `set_system_proxy` writes them, then one push of the whole change.
Result<void> enable_system_proxy(std::string_view host, std::uint16_t port, std::string_view override_list,
                                 std::string_view schema_id = kSystemProxySchema);

// "host:port" of the http proxy (port in decimal) while the mode is "manual" or "none"; none when
// the mode is "auto" (a configuration script decides, the host is not in use) or the schema is
// missing. The text is the one `reset_system_proxy` compares byte for byte.
std::optional<std::string> read_proxy_server(std::string_view schema_id = kSystemProxySchema);

// Switches the system proxy off when `read_proxy_server` is exactly "127.0.0.1:{port}", also when
// it is already off; the host, port and bypass list stay. Anything else is left alone. Never fails.
void reset_system_proxy(std::uint16_t port, std::string_view schema_id = kSystemProxySchema);

// The bypass list for GSettings from a Windows-style override list: entries split at ";" and
// trimmed, "<local>" dropped (GSettings has no such rule), address wildcards such as "10.*" or
// "172.16.*" turned into networks ("10.0.0.0/8", "172.16.0.0/16"), every other entry as it stands.
std::vector<std::string> ignore_hosts_from_override(std::string_view override_list);

}  // namespace rvpn
