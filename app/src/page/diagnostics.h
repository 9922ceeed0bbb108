// The page's `run_diagnostics`: a fixed series of connectivity checks run one after another, each
// giving a step {id, note, ok, title}, and one advice text chosen by the first failed step. No check
// makes the command fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "records.h"

namespace rvpn {

class App;

// What the checks reach. The defaults are the public targets; tests put local servers in.
struct DiagTargets {
  // A public DNS resolver (the default direct resolver of the routing rules), by TCP.
  std::string resolver_host = "8.8.8.8";
  std::uint16_t resolver_port = 53;
  // A large Russian web site, by TCP.
  std::string ru_site_host = "ya.ru";
  std::uint16_t ru_site_port = 443;
  // The name resolved while connected in TUN mode (looked up with its port).
  std::string search_host = "google.com";
  std::uint16_t search_port = 443;
  // The check address of a video site, answered with 204, and the name the notes show.
  std::string sites_url = "https://www.youtube.com/generate_204";
  std::string sites_name = "youtube.com";
  std::chrono::milliseconds tcp_deadline{4000};
  std::chrono::milliseconds dns_deadline{6000};
  std::chrono::milliseconds sites_timeout{10000};
};

// One step: a JSON object {id, note, ok, title}; `ok` none becomes null.
nlohmann::json check_item(std::string_view id, std::string_view title, std::optional<bool> ok,
                          std::string_view note);

// "%d.%m.%Y" of `unix_seconds` in the local time zone; none when it has no calendar date.
std::optional<std::string> format_local_date(std::optional<std::int64_t> unix_seconds);

// The server with the smallest measured latency, the earliest in `servers` on a tie; latencies of
// servers not in the list do not count.
std::optional<std::pair<std::string, std::uint32_t>> fastest_server(
    const std::vector<Server>& servers, const std::map<std::string, std::optional<std::uint32_t>>& pings);

// The advice for a list of steps: by the id of the first step whose `ok` is false.
std::string diag_hint(const nlohmann::json& steps);

// Runs the checks: internet, subscription (refreshes it), servers (measures latencies), DNS (only
// connected in TUN mode), sites (through the core's mixed port in proxy mode); answers
// {"hint", "steps"}.
boost::asio::awaitable<nlohmann::json> run_diagnostics(App& app, DiagTargets targets = {});

}  // namespace rvpn
