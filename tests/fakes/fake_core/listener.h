// Opening the fake core's listening sockets, with the error texts the real core prints.
#pragma once

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_config.h"
#include "result.h"

namespace rvpn::fake {

// Completion token of the fake's socket operations: errors come back as values, never thrown.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Opens, binds and listens `acceptor` on `ep`. `where` is the start-up step that names the
// listener in the failure text ("start service: ...: listen tcp host:port").
Result<void> open_listener(boost::asio::ip::tcp::acceptor& acceptor, const Endpoint& ep,
                           const std::string& where);

}  // namespace rvpn::fake
