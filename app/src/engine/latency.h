// Server latency: by the proxy core's own delay test while connected, by a plain TCP connection
// while no core runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace rvpn {

class App;

// A direct probe gives up after this long (resolution and every connection attempt together).
inline constexpr std::chrono::seconds kTcpProbeDeadline{4};

// The addresses of host:port for a TCP connection, in the resolver's order; empty when nothing
// resolved within `limit`, which the lookup itself keeps.
using TcpResolve = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit)>;

// The system's resolver configuration, looked up on the event loop (lookup_host).
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> system_resolve(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit);

// Milliseconds (at least 1) until a TCP connection to host:port was made, trying each address the
// resolver gives in turn; none when the deadline passed, nothing resolved or every attempt failed.
// The deadline covers the lookup and every attempt. An address literal needs no lookup; a name's
// lookup runs on the event loop beside every other, so the probes of a run never queue behind each
// other's lookups, hold no thread each, and a lookup that hangs ends the probe at its deadline.
boost::asio::awaitable<std::optional<std::uint32_t>> tcp_probe(
    std::string host, std::uint16_t port, std::chrono::milliseconds deadline = kTcpProbeDeadline,
    TcpResolve resolve = system_resolve);

// The `delay` of a core's delay-test reply: a positive integer that fits 32 bits; none otherwise.
std::optional<std::uint32_t> delay_from_reply(std::string_view body);

// One probe: through the core's control API when `via_core`, else tcp_probe.
boost::asio::awaitable<std::pair<std::string, std::optional<std::uint32_t>>> probe_delay(
    std::string key, std::string host, std::uint16_t port, bool via_core, std::shared_ptr<App> app);

}  // namespace rvpn
