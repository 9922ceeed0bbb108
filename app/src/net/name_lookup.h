// Name lookups on the event loop (c-ares): a lookup holds no thread, so any number of them can run
// at once without holding up the loop, and none outlives its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace rvpn {

// Where lookups go. By default the system's own configuration: /etc/hosts and the name servers of
// /etc/resolv.conf (its search list and options included), in the order /etc/nsswitch.conf gives.
struct LookupConfig {
  // When not empty, these name servers in place of resolv.conf's: "127.0.0.1:5353,[::1]:53".
  std::string servers;
};

// The IPv4 and IPv6 addresses of `host` with `port` set, in the order the system resolver sorts
// them (an address literal gives itself); empty when the name does not resolve, the lookup fails or
// `limit` passes first. The queries of lookups that ended at their limit are stopped, and their
// sockets closed, as soon as no lookup of the event loop is in progress.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit, LookupConfig config = {});

}  // namespace rvpn
