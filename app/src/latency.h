// Server latency: by the proxy core's own delay test while connected, by a plain TCP connection
// while no core runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace rvpn {

class App;

// A direct probe gives up after this long (resolution and every connection attempt together).
inline constexpr std::chrono::seconds kTcpProbeDeadline{4};

// Milliseconds (at least 1) until a TCP connection to host:port was made, trying each address the
// resolver gives in turn; none when the deadline passed, nothing resolved or every attempt failed.
// Resolution runs off the runtime's worker threads.
boost::asio::awaitable<std::optional<std::uint32_t>> tcp_probe(
    std::string host, std::uint16_t port, std::chrono::milliseconds deadline = kTcpProbeDeadline);

// The `delay` of a core's delay-test reply: a positive integer that fits 32 bits; none otherwise.
std::optional<std::uint32_t> delay_from_reply(std::string_view body);

// One probe: through the core's control API when `via_core`, else tcp_probe.
boost::asio::awaitable<std::pair<std::string, std::optional<std::uint32_t>>> probe_delay(
    std::string key, std::string host, std::uint16_t port, bool via_core, std::shared_ptr<App> app);

}  // namespace rvpn
