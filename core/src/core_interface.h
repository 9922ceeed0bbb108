// What this system relies on of the outside proxy core: its program name and command line, the
// fixed tags of the configuration it is given, the paths of its HTTP control API and the words that
// mark a failure in its log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rvpn::core {

// The core's executable in the programs' own folder. It is always started by this absolute path,
// never looked up through PATH, so a program of the same name elsewhere is never run.
inline constexpr std::string_view kExecutableName = "sing-box";
std::filesystem::path executable_path(const std::filesystem::path& program_dir);

// argv of a core start, program path first: <program> run -c <config> -D <dir>.
std::vector<std::string> run_argv(const std::filesystem::path& program, const std::filesystem::path& config,
                                  const std::filesystem::path& data_dir);

// Fixed tags of the configuration, by which the control API and the service address the core.
inline constexpr std::string_view kTagAuto = "auto";    // latency-tested group of servers
inline constexpr std::string_view kTagProxy = "proxy";  // selector that proxied traffic goes to
inline constexpr std::string_view kTagDirect = "direct";
inline constexpr std::string_view kTagDnsRemote = "dns-remote";
inline constexpr std::string_view kTagDnsDirect = "dns-direct";
inline constexpr std::string_view kTagMixedIn = "mixed-in";  // inbound of proxy mode
inline constexpr std::string_view kTagTunIn = "tun-in";      // inbound of TUN mode

// Control-API paths.
inline constexpr std::string_view kPathConnections = "/connections";
inline constexpr std::string_view kPathProxySelector = "/proxies/proxy";
inline constexpr std::string_view kPathAutoGroup = "/proxies/auto";
// "/proxies/{key}/delay?timeout=5000&url={url}". The key and the URL are percent-encoded (UTF-8
// bytes outside the unreserved set), so a key holding '/', '?', '#', spaces or Cyrillic letters
// still names exactly one outbound and the URL stays one query value.
std::string delay_path(std::string_view key, std::string_view url);

// A log line holding either word (exact capitals, anywhere) reports why the core failed to start.
inline constexpr std::string_view kLogFatal = "FATAL";
inline constexpr std::string_view kLogError = "ERROR";
bool is_failure_log_line(std::string_view line);

}  // namespace rvpn::core
